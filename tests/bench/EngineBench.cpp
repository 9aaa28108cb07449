// Throughput of the request engine and its transport (a benchmark, not a test):
//   submissions per second of requests that are done at once, without and with job identifiers;
//   round trips per second of an echoed message on loopback through the socket engine, next to a
//   raw TCP echo of the same size, for one and for several clients.
// Usage: EngineBench [submissions] [round trips per client] [message bytes]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "core/Request.h"
#include "platform/Sockets.h"
#include "service/RequestEngine.h"
#include "service/Response.h"
#include "service/SocketRequestEngine.h"

namespace
{
// A steady clock keeps the timings from jumping if the wall clock is changed during a run.
typedef std::chrono::steady_clock Clock;

// Returns the seconds elapsed since the given point as a fraction, for example 0.25 for a quarter
// second.
double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Counts finished requests and wakes the waiting benchmark at the end.
struct Finish
{
    // Finished requests so far; finishing threads add to it without holding the lock.
    std::atomic<long> done{0};
    // Must be set before the first One call, since only the call that brings done exactly to
    // target sends the wake-up.
    long target = 0;
    std::mutex lock;
    std::condition_variable all;
    void One()
    {
        // fetch_add returns the count from before the addition, so the new count is that value
        // plus one. With target 3, the third call sees 2 + 1 == 3 and is the only one that
        // notifies. Taking the lock before notifying means the waiter cannot miss the wake-up
        // between testing its predicate and going to sleep.
        if (done.fetch_add(1) + 1 == target)
        {
            std::lock_guard<std::mutex> guard(lock);
            all.notify_all();
        }
    }
    void Wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is tested before sleeping, so Wait returns at once if every request
        // already finished. With a target of 0 it also returns at once.
        all.wait(guard, [this] { return done.load() >= target; });
    }
};

// The least a request can be: done at once, reported by counting.
class LeanRequest : public CRequest, public CEngineRequest
{
public:
    // jobID is empty when the submission benchmark runs without job identifiers.
    LeanRequest(CRequestEngine& engine, Finish& finish, std::wstring jobID)
        : m_engine(engine), m_finish(finish), m_jobID(std::move(jobID))
    {
        RequestType = REQUEST_NOTHING;
    }
    CRequest* Request() override { return this; }
    // Finishes in one step: done is set and the default status is returned.
    CStatus Process(bool* done) override
    {
        *done = true;
        return CStatus();
    }
    void GetOperations(std::vector<CTransaction::COperation*>&) override {}
    LONG GetPriority() override { return 0; }
    std::wstring GetExternalID() override { return std::wstring(); }
    void ClearExternalID() override {}
    void ReleasePlugins() override {}
    // Counts one finished request. OnJobComplete counts the same way, and Wait returns once these
    // calls together reach the target.
    CStatus ReportOwnResult() override
    {
        m_finish.One();
        return CStatus();
    }

    std::wstring GetJobID() override { return m_jobID; }
    // A failure hands the request back to the engine the same way a finished pipeline does.
    void Fail(CStatus) override { m_engine.FinishRequest(this); }
    CStatus AdvancePipeline() override { return m_engine.FinishRequest(this); }
    CStatus ReportResult(CResponse&) override { return CStatus(); }
    VARIABLE_MAP GetJobVariables() override { return VARIABLE_MAP(); }
    CStatus AddConnectionVariables(CResponse&) override { return CStatus(); }
    bool IsAssetMetadataFile(const std::wstring&) override { return false; }
    // Each operation call is passed straight to the engine, so the request keeps no operations of
    // its own.
    CStatus AddOperation(bool, CTransaction::COperation* operation) override
    {
        return m_engine.AddOperation(operation);
    }
    CStatus OperationComplete(CTransaction::COperation* operation, const CStatus*) override
    {
        return m_engine.QueueCompletedOperation(operation);
    }
    CStatus RedispatchOperation(CTransaction::COperation* operation) override
    {
        return m_engine.RedispatchOperation(operation);
    }
    CStatus RemoveOperation(CTransaction::COperation* operation) override
    {
        return m_engine.RemoveOperation(operation);
    }
    void OperationStarted() override {}
    void OperationStopped() override {}
    bool HasRunningOperations() override { return false; }
    void Trace(const wchar_t*, ...) override {}
    void vaTrace(const wchar_t*, va_list) override {}
    CStatus GetArchiveRoot(std::wstring&) override { return CStatus(); }
    CStatus ArchiveControl(HANDLE, DWORD, const void*, DWORD, void*, DWORD, DWORD*) override { return CStatus(); }
    CStatus CommitMetadata(const std::vector<CTransaction::COperation*>&) override { return CStatus(); }
    CStatus OnJobComplete() override
    {
        m_finish.One();
        return CStatus();
    }
// Expands to one Execute override per request kind, each finishing at once like Process. The
// #undef after the list keeps the macro from leaking into the rest of the file.
#define LEAN_EXECUTE(name)                   \
    CStatus name(bool* done) override        \
    {                                        \
        *done = true;                        \
        return CStatus();                    \
    }
    LEAN_EXECUTE(ExecuteArchive)
    LEAN_EXECUTE(ExecuteMove)
    LEAN_EXECUTE(ExecuteRestore)
    LEAN_EXECUTE(ExecuteDelete)
    LEAN_EXECUTE(ExecuteListObjects)
    LEAN_EXECUTE(ExecuteSearchObjects)
    LEAN_EXECUTE(ExecuteObjectExists)
    LEAN_EXECUTE(ExecuteObjectLocation)
    LEAN_EXECUTE(ExecuteListJobs)
    LEAN_EXECUTE(ExecuteListFileGroups)
    LEAN_EXECUTE(ExecuteListVolumeSets)
    LEAN_EXECUTE(ExecuteGetStatus)
    LEAN_EXECUTE(ExecuteCancelJob)
    LEAN_EXECUTE(ExecuteSystemStatus)
    LEAN_EXECUTE(ExecuteShutdown)
    LEAN_EXECUTE(ExecuteEcho)
    LEAN_EXECUTE(ExecuteNothing)
#undef LEAN_EXECUTE

private:
    CRequestEngine& m_engine;
    Finish& m_finish;
    std::wstring m_jobID;
};

// The archive information, answered at once.
class InstantArchive : public CArchiveServiceClient
{
public:
    // Zeroes the whole output buffer and reports all of it as returned. It stores the value 0x42
    // at byte offset 260, but only when the buffer holds at least 264 bytes, that is 260 plus the
    // four bytes of the DWORD.
    BOOL DeviceIoControl(HANDLE, DWORD, const void*, DWORD, void* out, DWORD outLength, DWORD* returned) override
    {
        std::memset(out, 0, outLength);
        DWORD number = 0x42;
        if (outLength >= 264)
            std::memcpy(static_cast<char*>(out) + 260, &number, sizeof(number));
        if (returned)
            *returned = outLength;
        return TRUE;
    }
};

class BenchEngine : public CSocketRequestEngine
{
public:
    explicit BenchEngine(CArchiveServiceClient& client) : CSocketRequestEngine(0, nullptr, nullptr, client) {}
    // Stops the engine before the archive client passed to it is destroyed. Every caller declares
    // the archive before the engine, so the engine is destroyed first.
    ~BenchEngine() override { Stop(); }
    // Each accepted socket gets an EchoConnection, so every round trip measures the engine's
    // transport and not any request handling.
    std::shared_ptr<CSocketConnection> CreateConnection(SOCKET socket, const SOCKADDR_IN4& peer, int length) override;
};

// Echoes every message back with CR LF, as a reply would go.
class EchoConnection : public CSocketConnection
{
public:
    using CSocketConnection::CSocketConnection;
    // Answers through this class's Send, so each echoed message ends with CR LF.
    void OnMessage(const char* data, size_t count) override { Send(std::string(data, count)); }
    // The CR LF is the end marker that RoundTrips reads up to.
    CStatus Send(const std::string& text) override { return CSocketConnection::Send(text + "\r\n"); }
};

std::shared_ptr<CSocketConnection> BenchEngine::CreateConnection(SOCKET socket, const SOCKADDR_IN4& peer, int length)
{
    return std::make_shared<EchoConnection>(this, socket, peer, length);
}

void BenchSubmissions(long count, bool jobs)
{
    InstantArchive archive;
    BenchEngine engine(archive);
    Finish finish;
    // The target is set before any submission, so no request can finish before Finish knows when
    // to notify.
    finish.target = count;
    auto start = Clock::now();
    for (long i = 0; i < count; ++i)
    {
        std::wstring jobID;
        // With jobs, each request gets an identifier from MakeJobID before it is submitted; a
        // failure stops the benchmark without printing a figure.
        if (jobs && !engine.MakeJobID(jobID).IsOK())
        {
            std::fprintf(stderr, "no job identifier\n");
            return;
        }
        // The engine receives shared ownership of the request, so the request outlives this loop
        // iteration.
        auto request = std::make_shared<LeanRequest>(engine, finish, jobID);
        CResponse response;
        CStatus status = engine.SubmitRequest(request, response);
        if (!status.IsOK())
        {
            std::fprintf(stderr, "submission refused: %08X\n", status.ErrorEvent());
            return;
        }
    }
    // The clock stops only after every submitted request has reported finishing, so the figure
    // includes processing and not just submission.
    finish.Wait();
    double seconds = Seconds(start);
    std::printf("submissions (%s): %ld in %.3f s = %.0f/s\n", jobs ? "jobs" : "without job", count, seconds,
                count / seconds);
}

// One client's round trips: send the message, read up to the reply's CR LF.
bool RoundTrips(WORD port, const std::string& message, long count)
{
    SOCKET socket = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
    if (socket == INVALID_SOCKET)
        return false;
    SetSocketTimeouts(socket, 30000, 30000);
    // The 64 spare bytes let a reply of the message plus CR LF fit without growing the buffer. For
    // example, a 256-byte message gets a 320-byte buffer for a 258-byte reply.
    std::vector<char> buffer(message.size() + 64);
    bool ok = true;
    for (long i = 0; ok && i < count; ++i)
    {
        ok = SendAll(socket, message.data(), message.size()) == 0;
        // have restarts at zero each round trip, so each reply overwrites the last one. The next
        // message is sent only after the full reply has arrived.
        size_t have = 0;
        // Keeps reading until the last two bytes received are CR LF, however many pieces the reply
        // arrives in.
        while (ok && (have < 2 || buffer[have - 2] != '\r' || buffer[have - 1] != '\n'))
        {
            // If the buffer fills before the end marker appears, its size doubles so the next read
            // has room.
            if (have == buffer.size())
                buffer.resize(buffer.size() * 2);
            int received = ReceiveSome(socket, buffer.data() + have, buffer.size() - have);
            // A receive of zero or less ends this client's round trips and reports failure.
            ok = received > 0;
            if (ok)
                have += static_cast<size_t>(received);
        }
    }
    CloseSocket(socket);
    return ok;
}

// A raw echo server: one thread per connection, each read sent back at once with CR LF.
class RawEcho
{
public:
    RawEcho()
    {
        // Port 0 lets the system choose a free loopback port, which is then read back from the
        // listener's local address.
        m_listener = ListenTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, 0), 0);
        SOCKADDR_IN4 local;
        int length = sizeof(local);
        GetSocketLocalAddress(m_listener, &local, &length);
        m_port = SocketAddressPort(local);
        // The accept thread starts last, after the port has been recorded.
        m_accept = std::thread([this] { Accept(); });
    }
    ~RawEcho()
    {
        ShutdownSocket(m_listener, SD_BOTH);
        // The accept thread is joined before the connection threads, because only the accept
        // thread appends to m_threads.
        m_accept.join();
        for (auto& thread : m_threads)
            thread.join();
        CloseSocket(m_listener);
    }
    WORD Port() const { return m_port; }

private:
    void Accept()
    {
        for (;;)
        {
            SOCKET socket = AcceptTcp(m_listener, nullptr, nullptr);
            if (socket == INVALID_SOCKET)
                return;
            m_threads.emplace_back([socket] {
                // Reads leave two bytes free at the end, so the CR LF always fits after the data.
                // A 65534-byte read puts '\r' at 65534 and '\n' at 65535.
                std::vector<char> buffer(65536);
                for (;;)
                {
                    int received = ReceiveSome(socket, buffer.data(), buffer.size() - 2);
                    if (received <= 0)
                        break;
                    buffer[received] = '\r';
                    buffer[received + 1] = '\n';
                    if (SendAll(socket, buffer.data(), static_cast<size_t>(received) + 2) != 0)
                        break;
                }
                CloseSocket(socket);
            });
        }
    }
    SOCKET m_listener;
    WORD m_port = 0;
    std::thread m_accept;
    std::vector<std::thread> m_threads;
};

void BenchRoundTrips(const char* name, WORD port, const std::string& message, long perClient, int clients)
{
    std::atomic<int> failures{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            if (!RoundTrips(port, message, perClient))
                failures.fetch_add(1);
        });
    for (auto& thread : threads)
        thread.join();
    double seconds = Seconds(start);
    // The total counts every planned round trip, for example 5000 × 4 = 20000, even when a client
    // failed. A failure is flagged in the printed line instead.
    long total = perClient * clients;
    std::printf("round trips (%s, %d client%s, %zu bytes): %ld in %.3f s = %.0f/s%s\n", name, clients,
                clients == 1 ? "" : "s", message.size(), total, seconds, total / seconds,
                failures.load() ? " (FAILED)" : "");
}
}  // namespace

int main(int argc, char** argv)
{
    // atol and strtoul give 0 for text that is not a number.
    long submissions = argc > 1 ? std::atol(argv[1]) : 100000;
    long roundTrips = argc > 2 ? std::atol(argv[2]) : 5000;
    size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 256;

    BenchSubmissions(submissions, false);
    BenchSubmissions(submissions, true);

    // A document that passes the framing test at once, padded to the asked size.
    std::string message = "<Request><Echo>";
    std::string tail = "</Echo></Request>";
    // Padding is added only when the asked size is larger than the two tags together, 15 + 17 = 32
    // bytes. At the default 256 bytes, 224 'x' characters are inserted; at 32 bytes or fewer, the
    // message is the bare 32-byte document.
    if (bytes > message.size() + tail.size())
        message.append(bytes - message.size() - tail.size(), 'x');
    message += tail;

    InstantArchive archive;
    BenchEngine engine(archive);
    engine.SetBindAddress(SOCKET_ADDRESS_LOOPBACK);
    // The engine binds to any free port, and ListeningPort reports the one it received after
    // Start.
    engine.SetAnyPort();
    if (!engine.Start().IsOK())
    {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    // RawEcho is declared after the engine, so it is torn down first.
    RawEcho raw;
    // The engine and the raw echo server alternate for each client count, both using the same
    // message.
    for (int clients : {1, 4})
    {
        BenchRoundTrips("engine", engine.ListeningPort(), message, roundTrips, clients);
        BenchRoundTrips("raw echo", raw.Port(), message, roundTrips, clients);
    }
    return 0;
}
