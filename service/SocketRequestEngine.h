// The request engine that listens on a TCP port, and one accepted client connection. Together
// they turn a connection's byte stream into messages (one XML document each) and carry replies
// back; they know nothing of the request grammar: a derived engine makes connections of its own
// kind, and a derived connection receives each framed message and sends the replies.
//
// A connection is held by its receive thread for as long as it reads; requests made from its
// messages hold it only weakly (and for the moment of a send). When the receive thread ends, the
// connection is closed and, once nothing holds it, destroyed, which closes the descriptor; a
// reply for a client that has gone is dropped. Closing is a shutdown of the socket; the
// descriptor itself is closed only by the destructor, so a descriptor another thread is using is
// never reused under it.
//
// Replies never wait on a client: a send writes what the socket takes at once, and the rest
// waits on the connection, where the engine's reply thread writes it as the client reads.
//
// Lock order: the connection-set lock may be held while a connection's lock is taken; the reply
// thread's lock before a connection's send-queue lock, which comes before the connection's lock.
// No lock is held while waiting for a thread, an event or the network.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "platform/Sockets.h"
#include "platform/Sync.h"
#include "service/RequestEngine.h"

class CResponse;
class CSocketRequestEngine;

class CSocketConnection
{
public:
    typedef std::chrono::steady_clock Clock;

    // The receive buffer's size between messages; it grows as a message needs.
    static constexpr size_t INITIAL_BUFFER_BYTES = 4096;
    // A message larger than this is answered with a Fault and the connection is closed.
    static constexpr size_t MAX_MESSAGE_BYTES = 16u * 1024 * 1024;
    // A message that fails the document-complete test is handed on after this much quiet.
    static constexpr DWORD QUIET_MILLISECONDS = 100;
    // After the client closed its side, a reply being built may still be sent this long.
    static constexpr DWORD REPLY_WAIT_MILLISECONDS = 10000;
    // A client that takes no byte of a reply for this long, or needs longer than the base time
    // plus one second per 64 KiB for a whole reply, has stopped reading: its connection is
    // closed (SetSendLimits changes both, for tests).
    static constexpr DWORD SEND_STALL_MILLISECONDS = 5000;
    static constexpr DWORD SEND_BASE_MILLISECONDS = 30000;
    // Replies waiting on a connection (the one going out included): at most this many, holding
    // at most this many bytes (one reply larger than that may wait alone). A reply past either
    // bound closes the connection: its client does not read.
    static constexpr size_t MAX_QUEUED_REPLIES = 64;
    static constexpr size_t MAX_QUEUED_BYTES = 64u * 1024 * 1024;

    // Takes the accepted socket over and enters the connection into the engine's set.
    CSocketConnection(CSocketRequestEngine* engine, SOCKET socket, const SOCKADDR_IN4& peer, int peerLength);
    // Closes the socket, drops unsent replies and leaves the set (when still in it).
    virtual ~CSocketConnection();
    CSocketConnection(const CSocketConnection&) = delete;
    CSocketConnection& operator=(const CSocketConnection&) = delete;

    // The bytes of one framed message, valid during the call only. Runs on the receive thread,
    // which reads nothing more until it returns.
    virtual void OnMessage(const char* data, size_t count) = 0;
    // Sends exactly the bytes given (a derived connection adds its line end and calls this one)
    // and never waits for the client: what the socket does not take at once waits on the
    // connection, and the engine's reply thread writes it as the client reads (within the time
    // limits above). Replies go out whole and in the order of the calls. A reply past the
    // queue's bounds closes the connection and fails, as does a send on a closed connection; a
    // queued reply that is dropped later (the connection closed) fails silently. Closes the
    // connection once the reply is out when close-on-response is set; sets the reply event when
    // nothing is left to send.
    virtual CStatus Send(const std::string& text);
    // The same for a text the caller gives up (what waits is moved, not copied).
    CStatus Send(std::string&& text);
    // Replies not yet fully sent (the one going out included).
    size_t QueuedReplies();

    // Shuts the socket down (another thread's receive wakes up). 0, or SOCKET_ERROR with the
    // socket error code left for the caller. Closing a closed connection does nothing.
    int Close();
    bool IsOpen();
    // "ServerIPAddress", "ServerPort", "ClientIPAddress", "ClientPort" into the response.
    CStatus AddConnectionVariables(CResponse& response);
    // Waiting for its client's next message (or first byte), owing it nothing and sending
    // nothing: the idle limit runs, and the connection may be closed to make room.
    bool IsIdle();

    void SetCloseOnResponse(bool close) { m_closeOnResponse.store(close); }
    bool GetCloseOnResponse() const { return m_closeOnResponse.load(); }
    CSocketRequestEngine* GetEngine() const { return m_engine; }
    const SOCKADDR_IN4& PeerAddress() const { return m_peer; }
    int PeerAddressLength() const { return m_peerLength; }

    // The framing rule: the first element tag's text (name and attributes) equals the text of
    // the last end tag; declarations and comments at either end are skipped.
    static bool IsDocumentComplete(const char* data, size_t count);

protected:
    // Whether a request made from the connection's messages still owes its client a reply (the
    // base knows of none). Such a connection is not idle, however long its client is silent.
    virtual bool OwesReplies() { return false; }
    // The connection did something for its client now; its idle time counts from here.
    void Touch() { m_lastActivity.store(Clock::now().time_since_epoch().count()); }
    // A message came, or a reply starts to go: stamped before the client can see it, so
    // connections answered one after the other keep that order (see m_spokeOrder).
    void MarkSpoke();
    // During OnMessage: the part of the engine's request budget that the message took while it
    // was read (null when it took none), for the request to hold on.
    CRequestBudget::CSharePtr TakeMessageShare() { return std::move(m_messageShare); }

    std::atomic<bool> m_closeOnResponse{false};

private:
    friend class CSocketRequestEngine;

    void ReceiveLoop();
    // Waits for the next message's first byte, within the first-byte limit (first) or the idle
    // limit; false when the limit passed.
    bool WaitForMessage(bool first);
    CStatus SendReply(const std::string& text, std::string* movable);
    void LogReadFailure();
    // Answers a message that is not read to its end (too large, no room in the request budget,
    // no memory for it: a Fault of why) and closes the connection once the answer is out.
    void AnswerUnreadMessage(CStatus failure);
    // Closes the connection now, or once the replies queued so far are out (or dropped).
    void CloseWhenSent();
    // A whole reply is out (queue lock held): close-on-response, the reply event.
    void ReplySentLocked();
    // Drops every queued reply (queue lock held).
    void DropQueueLocked();
    // The reply thread's turn (its lock held): writes what the socket takes. False when nothing
    // is left to send (all out, or dropped with the connection closed); else the time by which
    // this connection must be looked at again.
    bool FlushSome(Clock::time_point now, Clock::time_point& deadline);
    Clock::time_point ReplyDeadline(Clock::time_point from, size_t bytes) const;

    CSocketRequestEngine* const m_engine;
    const SOCKET m_socket;
    const SOCKADDR_IN4 m_peer;
    const int m_peerLength;
    CCriticalSection m_lock;  // guards m_open against a concurrent close, and the local address
    bool m_open = true;
    bool m_localKnown = false;
    SOCKADDR_IN4 m_local{};
    // Reset while a message is handled, set when a send leaves nothing queued.
    CEvent m_replyEvent{true, true};
    // The send side (before m_lock): the replies not yet fully written, in order; the first has
    // m_frontSent bytes out. m_lastProgress: the client last took a byte; m_replyDeadline: the
    // first reply must be out by then.
    std::mutex m_queueLock;
    std::deque<std::string> m_queued;
    size_t m_frontSent = 0;
    size_t m_queuedBytes = 0;
    bool m_closeWhenSent = false;
    Clock::time_point m_lastProgress;
    Clock::time_point m_replyDeadline;
    std::atomic<bool> m_inSet{false};
    // Handed to the engine's reply thread at least once.
    std::atomic<bool> m_flushWanted{false};
    // Set by the receive thread while it waits for a message's first byte; the last time the
    // connection did something for its client (see Touch).
    std::atomic<bool> m_betweenMessages{false};
    std::atomic<Clock::rep> m_lastActivity{Clock::now().time_since_epoch().count()};
    // Which idle connection makes room at a limit: the one that spoke with its client least
    // recently. Not m_lastActivity, which is also set after a reply is out: a thread that gets
    // back late from an early reply would make its connection look younger than one its client
    // opened afterwards.
    std::atomic<uint64_t> m_spokeOrder;
    // The peer's IPv4 address (host order), for the per-address count.
    const DWORD m_peerAddress;
    // The request budget the message being read holds (receive thread only).
    CRequestBudget::CSharePtr m_messageShare;
};

class CSocketRequestEngine : public CRequestEngine
{
public:
    CSocketRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider, const CAddInProviderTable* addIns);
    CSocketRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider, const CAddInProviderTable* addIns,
                         CArchiveServiceClient& client);
    // Stops. A derived engine stops in its own destructor, before its part of the object goes.
    ~CSocketRequestEngine() override;

    // Binds, listens and starts the accept thread; with port 0 it does nothing and succeeds.
    CStatus Start() override;
    // Aborts the requests of the archive-service client, closes the listener, then every
    // connection, waits for their receive threads (each drops, within moments, the message it
    // is reading or making into a request), then stops the job side.
    void Stop() override;
    // The listener and every connection are closed first (their threads are joined by Stop).
    void StopTakingWork() override;
    // True while the listening socket is open.
    bool IsRunning() override;
    // A new connection of the derived kind for an accepted socket (which it takes over), or null
    // when it cannot be made (the socket then stays the caller's).
    virtual std::shared_ptr<CSocketConnection> CreateConnection(SOCKET socket, const SOCKADDR_IN4& peer,
                                                                int peerLength) = 0;

    // The port to listen on (0: no listener). Set before Start.
    void SetPort(WORD port)
    {
        m_port = port;
        m_anyPort = false;
    }
    WORD GetPort() const { return m_port; }
    // Listen on a port the system chooses (tests, benchmarks); ListeningPort tells which.
    void SetAnyPort() { m_anyPort = true; }
    // The local address to bind, host order (default: every interface).
    void SetBindAddress(DWORD address) { m_bindAddress = address; }
    // The port actually listened on, 0 while not listening.
    WORD ListeningPort() const { return m_listeningPort.load(); }
    // Connections whose receive thread still runs (and any made outside the accept loop that
    // something still holds).
    size_t ConnectionCount();
    // Each connection costs a receive thread: beyond this many, a new connection is closed at
    // once (the client reads its end) until one of the others has ended. One peer address may
    // hold at most its own share of them.
    static constexpr size_t DEFAULT_MAX_CONNECTIONS = 256;
    static constexpr size_t DEFAULT_MAX_CONNECTIONS_PER_ADDRESS = 64;
    void SetMaxConnections(size_t count) { m_maxConnections.store(count); }
    void SetMaxConnectionsPerAddress(size_t count) { m_maxPerAddress.store(count); }
    // Connections closed at once because the others were at a limit.
    size_t RefusedConnections() const { return m_refused.load(); }
    // Refusals are logged (warning 0x80000FB2) at most once in this many milliseconds, with
    // the count since the last entry.
    static constexpr DWORD REFUSAL_LOG_MILLISECONDS = 60000;

    // A connection that has not sent its first byte within this limit is closed: it holds a
    // receive thread, and nothing of it waits for an answer.
    static constexpr DWORD DEFAULT_FIRST_BYTE_MILLISECONDS = 60000;
    void SetFirstByteLimit(DWORD milliseconds) { m_firstByteLimit.store(milliseconds); }
    // Connections closed because their first byte never came.
    size_t SilentConnectionsClosed() const { return m_silentClosed.load(); }
    // The idle limit between messages is the engine's setting (IdleConnectionSeconds). At a
    // connection limit the idle connection that spoke with its client least recently (of the new
    // one's address, for its share) is closed to make room; only busy connections make a new one
    // wait outside.
    size_t IdleConnectionsClosed() const { return m_idleClosed.load(); }
    // Connections idle now (see CSocketConnection::IsIdle).
    size_t IdleConnections();
    size_t IdleConnectionsEvicted() const { return m_idleEvicted.load(); }
    // Times the idle limit of a connection passed while it still owed its client a reply or had
    // one waiting to go out (it stays open).
    size_t BusyAtIdleLimit() const { return m_busyAtIdleLimit.load(); }

    // The time limits of a client taking its replies (see CSocketConnection), for tests.
    void SetSendLimits(DWORD stallMilliseconds, DWORD baseMilliseconds)
    {
        m_sendStall.store(stallMilliseconds);
        m_sendBase.store(baseMilliseconds);
    }
    // Connections closed because their client stopped taking its replies.
    size_t StalledConnectionsClosed() const { return m_stalledClosed.load(); }
    // Messages handed on by every connection so far.
    size_t MessagesReceived() const { return m_messages.load(); }
    // Bytes of replies waiting on every connection together; a reply that would take it past
    // this bound (while anything waits) closes its connection.
    static constexpr size_t MAX_QUEUED_BYTES_TOTAL = 256u * 1024 * 1024;
    size_t QueuedReplyBytes() const { return m_queuedBytesTotal.load(); }

private:
    friend class CSocketConnection;
    // The transport's part of a stop: no connection is taken, every connection is closed.
    void CloseTransport();
    void AcceptLoop(SOCKET listener);
    bool StartReceiver(const std::shared_ptr<CSocketConnection>& connection);
    void RegisterConnection(CSocketConnection* connection);
    void UnregisterConnection(CSocketConnection* connection);
    void ReapReceivers();
    void Backoff();
    // Whether a new connection from the address is refused (a limit reached and no idle
    // connection to close instead); logs the refusal now and then.
    bool RefuseNewConnection(DWORD address);

    // The reply thread: writes the replies that waited on their connections.
    void WantFlush(CSocketConnection* connection);
    void ForgetFlush(CSocketConnection* connection);
    void FlushLoop();
    void StopFlushing();

    WORD m_port = 0;
    bool m_anyPort = false;
    DWORD m_bindAddress = SOCKET_ADDRESS_ANY;
    std::atomic<WORD> m_listeningPort{0};
    std::atomic<size_t> m_maxConnections{DEFAULT_MAX_CONNECTIONS};
    std::atomic<size_t> m_maxPerAddress{DEFAULT_MAX_CONNECTIONS_PER_ADDRESS};
    std::atomic<size_t> m_refused{0};
    std::atomic<DWORD> m_firstByteLimit{DEFAULT_FIRST_BYTE_MILLISECONDS};
    std::atomic<size_t> m_silentClosed{0};
    std::atomic<size_t> m_idleClosed{0};
    std::atomic<size_t> m_idleEvicted{0};
    std::atomic<size_t> m_busyAtIdleLimit{0};
    std::atomic<DWORD> m_sendStall{CSocketConnection::SEND_STALL_MILLISECONDS};
    std::atomic<DWORD> m_sendBase{CSocketConnection::SEND_BASE_MILLISECONDS};
    std::atomic<size_t> m_stalledClosed{0};
    std::atomic<size_t> m_messages{0};
    std::atomic<size_t> m_queuedBytesTotal{0};
    // Refusals not logged yet, and when the last entry was written (accept thread only).
    size_t m_refusalsUnlogged = 0;
    ULONGLONG m_lastRefusalLog = 0;
    bool m_refusalLogged = false;

    CCriticalSection m_listenLock;  // guards the listener and the accept thread
    SOCKET m_listener = INVALID_SOCKET;
    std::atomic<bool> m_listening{false};
    std::unique_ptr<CThread> m_acceptThread;

    // The connection set and the receive threads, guarded by the connection-set lock.
    std::mutex m_setLock;
    std::set<CSocketConnection*> m_connections;
    std::map<DWORD, size_t> m_perAddress;  // open connections per peer address
    std::list<std::unique_ptr<CThread>> m_receivers;
    std::vector<CThread*> m_endedReceivers;

    // The reply thread and the connections it writes to, guarded by m_flushLock.
    std::mutex m_flushLock;
    std::set<CSocketConnection*> m_flushing;
    std::unique_ptr<CThread> m_flushThread;
    bool m_flushStopped = false;
    CPollEvent m_flushWake{false, false};

    CEvent m_transportStop{true, false};
    // Set with m_transportStop: the receive threads' reads and document work end (see
    // CXMLStopScope), and what they were reading is dropped.
    std::atomic<bool> m_transportStopping{false};
};
