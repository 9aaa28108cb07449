// The archive service daemon: serves the archive service's control codes on an AF_UNIX
// SOCK_SEQPACKET socket, answering each request from a handler (the volume simulation) on a pool
// of worker threads, so answers can leave in any order. A call that cannot wait is answered by the
// connection's reader itself (see QuickHandler). Test switches bend its answers.
//
// What one peer can make it spend is bounded: connections (each has one reader thread and two
// descriptors), requests in flight per connection (its reader stops reading at the cap), and the
// time an answer may wait for room in a peer's socket (the peer is dropped after it). Answers
// never block a worker: what does not fit goes to the connection's outbox, which its reader
// sends as the peer makes room. Jobs of a connection that has ended are never worked.
#pragma once
#include <atomic>
#include <cstdarg>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavarchived {

// Answers one control code: 0 or a Windows error code; *returned gets the bytes written to out.
using Handler = std::function<uint32_t(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                                       uint32_t* returned)>;

// Answers a call at once when it cannot wait (no delay, no slow work): true with *result set as
// Handler returns it. False when the call could wait, with nothing done: the pool answers it then.
using QuickHandler = std::function<bool(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                                        uint32_t* returned, uint32_t* result)>;

struct Options
{
    std::string socketPath;              // empty: TAVRENN_PIPE or its default
    unsigned threads = 4;                // worker pool size
    std::string logPath;                 // empty: stderr
    uint64_t logLimitBytes = 64ull << 20; // a log file past this is moved to FILE.1 and begun anew
    std::vector<uint32_t> allowedUids;   // peers accepted besides root and the daemon's own user
    unsigned maxConnections = 64;        // connections served at once; more are closed at once
    unsigned maxInFlight = 32;           // requests of one connection read but not yet answered
    unsigned sendTimeoutMs = 5000;       // a peer whose socket stays full this long is dropped

    // Test switches.
    bool ntStatus = false;               // report failures as NT statuses
    bool oldArchiveInfo = false;         // 0x93000 answers only the 816-byte form, 87 for any other length
    std::map<uint32_t, int32_t> fixedStatus;  // code -> status answered without data
    unsigned reverseBatch = 0;           // hold answers per connection until this many, send them reversed
    unsigned dropEvery = 0;              // every N-th answer is never sent
    unsigned closeAfter = 0;             // a connection is closed when its N-th request arrives
    unsigned notifyEvery = 0;            // a notification goes out before every N-th answer
    unsigned oversizeEvery = 0;          // every N-th answer carries more data than the caller can take
    unsigned badLengthEvery = 0;         // every N-th answer declares more data than it carries
    unsigned wrongIdEvery = 0;           // every N-th answer is preceded by a copy with an id nobody waits for
};

// Reads the command line (arguments after the program name). False with a reason on a bad argument.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);
std::string Usage();

// The codes the service answers; everything else gets ERROR_INVALID_PARAMETER.
bool IsAnsweredCode(uint32_t code);

struct Counters
{
    uint64_t connections = 0;
    uint64_t refusedPeers = 0;
    uint64_t requests = 0;       // well-formed requests
    uint64_t badMessages = 0;    // messages that broke the layout
    uint64_t answers = 0;        // answers sent
    uint64_t dropped = 0;        // answers held back by the drop switch
    uint64_t notifications = 0;
    uint64_t refusedConnections = 0;  // closed at once: the connection cap was reached
    uint64_t droppedPeers = 0;        // closed because their socket stayed full
    uint64_t skippedJobs = 0;         // requests of ended connections that were never worked
    uint64_t acceptPauses = 0;        // accepting paused for want of descriptors
    uint64_t closedConnections = 0;   // connections whose reader has ended
};

class CArchiveDaemon
{
public:
    // Without a quick handler every call goes to the pool.
    CArchiveDaemon(Options options, Handler handler, QuickHandler quick = nullptr);
    ~CArchiveDaemon();
    CArchiveDaemon(const CArchiveDaemon&) = delete;
    CArchiveDaemon& operator=(const CArchiveDaemon&) = delete;

    // Binds and listens, then serves on its own threads. False with a reason on failure.
    bool Start(std::string& error);
    // Stops accepting, closes every connection, joins every thread, removes the socket file.
    void Stop();

    const std::string& SocketPath() const { return m_options.socketPath; }
    Counters GetCounters() const;

private:
    struct Connection;
    struct Job
    {
        std::shared_ptr<Connection> connection;
        std::vector<uint8_t> message;
    };

    void AcceptLoop();
    void ReadLoop(std::shared_ptr<Connection> connection);
    void WorkLoop();
    void Work(Job& job);
    bool AnswerNow(const std::shared_ptr<Connection>& connection, const uint8_t* message, size_t size,
                   const char* requestLine);
    bool Answer(uint32_t code, const uint8_t* input, uint32_t inputLength, uint32_t outputLength, bool now,
                int32_t& status, std::vector<uint8_t>& data);
    bool CallHandler(bool now, uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                     uint32_t* returned, uint32_t& result);
    void Deliver(const std::shared_ptr<Connection>& connection, uint32_t id, int32_t status,
                 std::vector<uint8_t> data, uint32_t outputLength, const char* requestLine = nullptr);
    struct Outgoing;
    void Queue(Connection& connection, std::vector<Outgoing> messages);
    bool Flush(Connection& connection);
    int SendNow(Connection& connection, const std::vector<uint8_t>& message);
    void AnswerLeft(Connection& connection);
    void CloseConnection(Connection& connection);
    void ReapConnections(bool all);
    void WakeAcceptor();
    // wait: block until a message comes (only while nothing of the connection is in flight).
    bool ReadOne(const std::shared_ptr<Connection>& connection, bool wait);
    bool PeerAllowed(int fd, uint32_t& uid) const;
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Logs a line after an earlier one (none: null), both in one write.
    void LogAfter(const char* earlier, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void LogLines(const char* earlier, const char* format, va_list args);

    Options m_options;
    Handler m_handler;
    QuickHandler m_quick;
    int m_listen = -1;
    int m_stopPipe[2] = {-1, -1};  // wakes the accept loop: a stop, or a connection that ended
    unsigned long m_socketInode = 0;
    bool m_started = false;
    FILE* m_log = nullptr;
    uint64_t m_logBytes = 0;  // under m_logLock: what the open log file holds
    std::mutex m_logLock;

    std::thread m_acceptThread;
    std::vector<std::thread> m_workers;

    std::mutex m_lock;  // guards the queue, the connection list and m_stopping
    std::condition_variable m_queueSignal;
    std::deque<Job> m_queue;
    bool m_stopping = false;
    std::list<std::shared_ptr<Connection>> m_connections;
    uint64_t m_nextConnection = 1;

    std::atomic<uint64_t> m_answerSerial{0};
    mutable std::mutex m_countLock;
    Counters m_counters;
};

}  // namespace tavarchived
