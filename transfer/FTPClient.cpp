#include "transfer/FTPClient.h"

#include <algorithm>
#include <chrono>
#include <span>
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "transfer/LocalPaths.h"

namespace {
const char* const MODULE = "FTPClient";
constexpr DWORD EVT_PARAMETER_MISSING = 0xC00003E9;  // (parameter)

// The commands the client sends on its own: none of them leaves the session in another state
// than TYPE, which the client tracks. Any other command (CWD, SITE, ...) may, so a connection
// that carried one is never handed to another operation.
bool KeepsSession(const std::string& line)
{
    static const char* const verbs[] = {"USER", "PASS", "TYPE", "PASV", "EPSV", "PORT", "EPRT", "RETR",
                                        "STOR", "LIST", "NLST", "SIZE", "MDTM", "MLST", "FEAT", "MKD",
                                        "RNFR", "RNTO", "DELE", "QUIT", "NOOP", "ABOR"};
    std::string verb = line.substr(0, line.find(' '));
    for (char& c : verb)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const char* known : verbs)
        if (verb == known)
            return true;
    return false;
}

bool SameAddress(const SOCKADDR_IP& a, const SOCKADDR_IP& b)
{
    if (a.family != b.family)
        return false;
    size_t bytes = a.family == SOCKET_FAMILY_INET ? 4 : 16;
    return std::equal(a.address, a.address + bytes, b.address);
}

int DefaultResolve(const std::string& host, std::vector<SOCKADDR_IP>* ipv4, std::vector<SOCKADDR_IP>* ipv6)
{
    return ResolveHost(host, ipv4, ipv6);
}

int DefaultLookup(const std::string& service, const char* protocol, WORD* port)
{
    return LookupServicePort(service, protocol, port);
}

SOCKET DefaultConnect(const SOCKADDR_IP& remote, DWORD milliseconds, int cancelDescriptor)
{
    return ConnectTcp(remote, milliseconds, cancelDescriptor);
}
}  // namespace

const FTPSocketCalls& FTPSocketCalls::Platform()
{
    static const FTPSocketCalls calls{&DefaultResolve, &DefaultLookup, &DefaultConnect};
    return calls;
}

// ---- the I/O thread and events of a connection

// A thread that runs the I/O loop of one connection after another: a connection handed to the
// pool keeps its thread and events, so the next operation starts neither.
class CFTPClient::Resources
{
public:
    Resources() { m_thread.Start([this] { Serve(); }); }
    ~Resources()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.Join();
    }
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;

    bool Valid() const { return m_thread.Joinable() && events.Valid(); }
    std::thread::id ThreadId() const { return m_thread.Id(); }
    // Runs the loop on the thread; the thread must be idle.
    void Run(std::function<void()> loop)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_loop = std::move(loop);
            m_busy = true;
        }
        m_wake.notify_all();
    }
    // Waits until the loop given to Run has returned.
    void WaitIdle()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_idle.wait(lock, [this] { return !m_busy; });
    }

    Events events;

private:
    void Serve()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;)
        {
            m_wake.wait(lock, [this] { return m_quit || m_loop; });
            if (!m_loop)
                return;
            std::function<void()> loop = std::move(m_loop);
            m_loop = nullptr;
            lock.unlock();
            loop();
            lock.lock();
            m_busy = false;
            m_idle.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::function<void()> m_loop;
    bool m_busy = false;
    bool m_quit = false;
    CThread m_thread;  // last: started once the members above exist
};

bool SameLogin(const CConnectionParams& a, const CConnectionParams& b)
{
    return a.Protocol == b.Protocol && a.Server == b.Server && a.Port == b.Port && a.User == b.User &&
           a.Password == b.Password;
}

// ---- the connection pool

CFTPConnectionPool::~CFTPConnectionPool()
{
    Close();
}

void CFTPConnectionPool::Expired(std::vector<Idle>& out)
{
    const ULONGLONG now = GetTickCount64();
    for (auto it = m_idle.begin(); it != m_idle.end();)
    {
        if (now - it->since >= MaxIdleMilliseconds)
        {
            out.push_back(std::move(*it));
            it = m_idle.erase(it);
        }
        else
            ++it;
    }
}

bool CFTPConnectionPool::Take(const CConnectionParams& params, bool passive, Idle& idle)
{
    std::vector<Idle> expired;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Expired(expired);
        // The one given last has waited least.
        for (size_t i = m_idle.size(); i-- > 0;)
        {
            if (m_idle[i].passive == passive && SameLogin(m_idle[i].params, params))
            {
                idle = std::move(m_idle[i]);
                m_idle.erase(m_idle.begin() + static_cast<std::ptrdiff_t>(i));
                found = true;
                break;
            }
        }
    }
    EndAll(expired);
    return found;
}

bool CFTPConnectionPool::Give(Idle& idle)
{
    std::vector<Idle> expired;
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Expired(expired);
        if (!m_closed && m_idle.size() < MaxIdle)
        {
            idle.since = GetTickCount64();
            m_idle.push_back(std::move(idle));
            idle.control = INVALID_SOCKET;
            kept = true;
        }
    }
    EndAll(expired);
    if (kept && m_kept)
        m_kept();
    return kept;
}

void CFTPConnectionPool::Close()
{
    std::vector<Idle> all;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
        all.swap(m_idle);
    }
    EndAll(all);
}

size_t CFTPConnectionPool::IdleCount() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_idle.size();
}

void CFTPConnectionPool::End(Idle& idle)
{
    std::vector<Idle> one;
    one.push_back(std::move(idle));
    EndAll(one);
    idle.control = INVALID_SOCKET;
    idle.resources.reset();
}

void CFTPConnectionPool::EndAll(std::vector<Idle>& idles)
{
    // The servers see their sessions end as asked for; their goodbyes are waited for briefly,
    // all within one StopLimit, and never during a stop.
    static const char quit[] = "QUIT\r\n";
    const bool polite = !PeerAbortInForce();
    const ULONGLONG deadline = GetTickCount64() + CFTPClient::StopLimit;
    std::vector<bool> asked(idles.size(), false);
    for (size_t i = 0; polite && i < idles.size(); ++i)
        asked[i] = idles[i].control != INVALID_SOCKET &&
                   SendAllWithin(idles[i].control, quit, sizeof quit - 1, CFTPClient::StopLimit,
                                 CFTPClient::StopLimit) == 0;
    for (size_t i = 0; i < idles.size(); ++i)
    {
        Idle& idle = idles[i];
        if (idle.control == INVALID_SOCKET)
            continue;
        const ULONGLONG now = GetTickCount64();
        if (asked[i] && now < deadline)
        {
            SOCKET_WAIT wait{idle.control, SOCKET_WAIT_READ, 0};
            POLLABLE_WAIT abort{PeerAbortDescriptor(), false};
            WaitSockets(std::span<SOCKET_WAIT>(&wait, 1), std::span<POLLABLE_WAIT>(&abort, 1),
                        static_cast<DWORD>(deadline - now));
        }
        ShutdownSocket(idle.control, SD_BOTH);
        CloseSocket(idle.control);
        idle.control = INVALID_SOCKET;
        idle.resources.reset();  // its thread ends
    }
}

// ---- the client

CFTPClient::CFTPClient(CTransaction* transaction) : m_transaction(transaction), m_sockets(&FTPSocketCalls::Platform())
{
    m_configured.Port = L"ftp";
    m_effective = m_configured;
    m_sleeper = [](DWORD ms) { ::Sleep(ms); };
}

CFTPClient::~CFTPClient()
{
    Disconnect().Ignored();  // nothing may run on after the client; a failed QUIT still closed all
}

// ---- errors and trace

CStatus CFTPClient::Fail(int line, DWORD event, const std::wstring& a, const std::wstring& b)
{
    if (a.empty() && b.empty())
        return CErrorGenMessage(MODULE, static_cast<DWORD>(line))(event);
    if (b.empty())
        return CErrorGenMessage(MODULE, static_cast<DWORD>(line))(event, a);
    return CErrorGenMessage(MODULE, static_cast<DWORD>(line))(event, a, b);
}

CStatus CFTPClient::NetFail(int line, int wsaCode)
{
    return CErrorNumber::NetError(MODULE, static_cast<DWORD>(line), EVT_NETWORK_ERROR_OBJECT,
                                  static_cast<DWORD>(wsaCode), m_effective.Server.c_str());
}

CStatus CFTPClient::OsFail(int line, DWORD code)
{
    return CErrorNumber::OsError(MODULE, static_cast<DWORD>(line), code);
}

void CFTPClient::Trace(const wchar_t* format, ...)
{
    if (!m_transaction)
        return;
    va_list args;
    va_start(args, format);
    m_transaction->vaTrace(format, args);
    va_end(args);
}

// ---- settings

void CFTPClient::SetConfiguredParams(const CConnectionParams& params)
{
    m_configured = params;
    m_effective = params;
}

CStatus CFTPClient::Initialise(const CFTPClient& client)
{
    m_configured = client.m_configured;
    m_effective = client.m_effective;
    m_passive = client.m_passive;
    m_pool = client.m_pool;
    return CStatus();
}

CStatus CFTPClient::Initialise(CXMLNode& settings)
{
    CStatus status;
    if (status.IsOK() && settings.ParameterExists("Server"))
        status = settings.GetParameter("Server", m_configured.Server);
    if (status.IsOK() && settings.ParameterExists("Port"))
        status = settings.GetParameter("Port", m_configured.Port);
    if (status.IsOK() && settings.ParameterExists("User"))
        status = settings.GetParameter("User", m_configured.User);
    if (status.IsOK() && settings.ParameterExists("Password"))
        status = settings.GetParameter("Password", m_configured.Password);
    if (status.IsOK() && settings.ParameterExists("Passive"))
        status = settings.GetParameter("Passive", m_passive);
    if (status.IsOK())
        m_effective = m_configured;
    return status;
}

bool CFTPClient::IsConnected() const
{
    std::lock_guard<std::mutex> lock(m_replyLock);
    return m_control != INVALID_SOCKET && !m_threadEnded;
}

bool CFTPClient::ReachedServer(SOCKADDR_IP& address) const
{
    if (m_control == INVALID_SOCKET || m_controlPeer.family == 0)
        return false;
    address = m_controlPeer;
    return true;
}

CStatus CFTPClient::GetClientStatus() const
{
    std::lock_guard<std::mutex> lock(m_replyLock);
    return m_clientStatus;
}

FTPFeatures CFTPClient::GetFeatures() const
{
    return m_features;
}

bool CFTPClient::Events::Valid() const
{
    for (const CPollEvent& event : free)
        if (!event.IsValid())
            return false;
    return stop.IsValid() && startTransfer.IsValid() && exit.IsValid();
}

bool CFTPClient::AbortRequested() const
{
    return PeerAbortInForce();
}

CStatus CFTPClient::AbortFailure(int line)
{
    return NetFail(line, WSAEINTR);
}

CStatus CFTPClient::WaitReadableUntil(SOCKET socket, ULONGLONG deadline)
{
    for (;;)
    {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return NetFail(__LINE__, WSAETIMEDOUT);
        SOCKET_WAIT wait{socket, SOCKET_WAIT_READ, 0};
        POLLABLE_WAIT abort{PeerAbortDescriptor(), false};
        int ready = WaitSockets(std::span<SOCKET_WAIT>(&wait, 1), std::span<POLLABLE_WAIT>(&abort, 1),
                                static_cast<DWORD>(deadline - now));
        if (ready == SOCKET_ERROR)
            return CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
        if (abort.ready)
            return AbortFailure(__LINE__);
        if (wait.found != 0)
            return CStatus();
    }
}

// ---- connection

CStatus CFTPClient::Connect(const CConnectionParams& params)
{
    if (m_control != INVALID_SOCKET)
        return CStatus();
    const CConnectionParams passed = params;  // may be m_effective itself (an operation's Start)
    m_effective = m_configured;
    m_effective.Overwrite(passed);
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        m_clientStatus = CStatus();
        m_replies.clear();
        m_lastCode = 0;
        m_lastOpen = false;
        m_lastUnexpected.clear();
        m_finalPending = false;
        m_threadEnded = true;
        m_collectLines = false;
        m_collected.clear();
    }
    m_answered = false;
    m_loggedIn = false;
    m_reusable = true;
    m_binary = false;
    m_features = FTPFeatures();
    // The login texts go into commands: refuse what would end a command early before connecting.
    if (!IsSafeCommandText(m_effective.User) || !IsSafeCommandText(m_effective.Password))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    // The client logs in only as a user the request or the server's settings name: an empty USER
    // earns a reply (501, 530) that does not say what is missing.
    if (m_effective.User.empty())
        return Fail(__LINE__, EVT_PARAMETER_MISSING,
                    L"User for the FTP server " + m_effective.Server +
                        L" (ftp://user:password@server/... or the server's User setting)");
    if (AbortRequested())
        return AbortFailure(__LINE__);

    // A connection of the same transaction, made with these very parameters, saves the login.
    CFTPConnectionPool::Idle idle;
    while (m_pool && m_pool->Take(m_effective, m_passive, idle))
    {
        if (Adopt(idle))
            return StartConnection();
        CFTPConnectionPool::End(idle);
    }

    WORD port = 0;
    std::string portText = Utf8FromWide(m_effective.Port);
    if (m_sockets->lookupServicePort(portText, "tcp", &port) != 0)
        return OsFail(__LINE__, static_cast<DWORD>(WSAGetLastError()));
    std::vector<SOCKADDR_IP> ipv4, ipv6;
    int rc = m_sockets->resolveHost(Utf8FromWide(m_effective.Server), &ipv4, &ipv6);
    if (rc != 0)
        return OsFail(__LINE__, static_cast<DWORD>(rc));
    std::vector<SOCKADDR_IP> answer(ipv4);
    answer.insert(answer.end(), ipv6.begin(), ipv6.end());
    SOCKADDR_IP chosen{};
    if (!ChooseServerAddress(answer, chosen))
        return Fail(__LINE__, EVT_FTP_HOST_UNRESOLVED, m_effective.Server, m_effective.Port);
    chosen.port = port;

    SOCKET s = m_sockets->connectTcp(chosen, m_connectTimeout, PeerAbortDescriptor());
    if (s == INVALID_SOCKET)
        return CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
    if (GetSocketLocalAddress(s, &m_controlLocal) != 0 || GetSocketPeerAddress(s, &m_controlPeer) != 0)
    {
        CStatus failure = CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
        CloseSocket(s);
        return failure;
    }
    // A server that stops reading cannot hold a command's send for ever.
    SetSocketTimeouts(s, 0, m_replyTimeout);
    m_control = s;
    CStatus status = StartConnection();
    if (status.IsOK())
        status = Login();
    // A refused login leaves nothing connected: a later Connect would take the open socket for a
    // logged-in session.
    if (!status.IsOK())
        Disconnect().Ignored();
    return status;
}

bool CFTPClient::Adopt(CFTPConnectionPool::Idle& idle)
{
    // Nothing may wait unread: a server that spoke while nobody listened (a time-out notice, or
    // its close) has left the session.
    if (WaitReadable(idle.control, 0) != 0)
        return false;
    m_control = idle.control;
    idle.control = INVALID_SOCKET;
    m_controlLocal = idle.local;
    m_controlPeer = idle.peer;
    m_features = idle.features;
    m_binary = idle.binary;
    m_answered = true;
    m_loggedIn = true;
    std::shared_ptr<Resources> resources = std::static_pointer_cast<Resources>(idle.resources);
    idle.resources.reset();
    if (resources)
    {
        std::lock_guard<std::mutex> lock(m_eventsLock);
        m_resources = resources;
    }
    return true;
}

bool CFTPClient::OnIoThread() const
{
    return m_ioThread.load() == std::this_thread::get_id();
}

CStatus CFTPClient::StartConnection()
{
    std::shared_ptr<Resources> resources;
    {
        std::lock_guard<std::mutex> lock(m_eventsLock);
        resources = m_resources;  // an adopted connection's
    }
    if (!resources)
    {
        resources.reset(new (std::nothrow) Resources);
        if (!resources || !resources->Valid())
        {
            DWORD error = resources ? GetLastError() : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
            CloseSockets().Ignored();
            return OsFail(__LINE__, error != 0 ? error : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        }
    }
    // Kept from an earlier connection they were left as its loop ended: the exit set, every
    // buffer released by the hash.
    resources->events.exit.Reset();
    resources->events.stop.Reset();
    resources->events.startTransfer.Reset();
    {
        std::lock_guard<std::mutex> lock(m_eventsLock);
        m_resources = resources;
        m_events = std::shared_ptr<Events>(resources, &resources->events);
    }
    m_ioThread = resources->ThreadId();
    m_reader.Reset();
    m_readControl = true;
    m_done.Set();
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        m_threadEnded = false;
    }
    resources->Run([this] { ThreadBody(); });
    return CStatus();
}

CStatus CFTPClient::Login()
{
    CStatus status = AwaitResponse(220, true);
    if (status.IsOK())
        status = SendCommand(L"USER %s", m_effective.User.c_str());
    while (status.IsOK() && PeekResponse() == 220)
        status = AwaitResponse(220, true);
    if (status.IsOK() && PeekResponse() != 230)
    {
        status = AwaitResponse(331, true);
        if (status.IsOK())
            status = SendCommand(L"PASS %s", m_effective.Password.c_str());
    }
    if (status.IsOK())
        status = AwaitResponse(230, true);
    m_loggedIn = status.IsOK();
    return status;
}

CStatus CFTPClient::Disconnect()
{
    if (OnIoThread())
        return Fail(__LINE__, EVT_UNSUPPORTED_OPERATION, L"Disconnect on the I/O thread");
    if (m_control == INVALID_SOCKET)
        return CStatus();
    // A transfer still under way is stopped first: it never reports its end after this.
    if (!m_done.IsSet())
        StopTransfer().Ignored();
    if (GiveToPool())
        return CStatus();
    CStatus result;
    bool alive;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        alive = m_clientStatus.IsOK() && !m_threadEnded;
    }
    // Only a server that has answered at all is told goodbye, and only briefly: the connection
    // is closed either way.
    if (alive && m_answered && !AbortRequested())
    {
        result = SendCommand(L"QUIT");
        FTPReply reply;
        if (result.IsOK())
            result = TakeReply(221, true, true, reply, StopLimit);
        if (!result.IsOK() && result.ErrorCode() == static_cast<DWORD>(WSAETIMEDOUT))
            result = CStatus();
    }
    CStatus closed = CloseConnection();
    if (result.IsOK())
        result = closed;
    return result;
}

bool CFTPClient::GiveToPool()
{
    if (!m_pool || !m_reusable || !m_loggedIn || m_transferActive || !m_done.IsSet() || AbortRequested() ||
        m_data != INVALID_SOCKET || m_transfer.load() != INVALID_SOCKET)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        if (!m_clientStatus.IsOK() || m_threadEnded || m_finalPending || !m_replies.empty())
            return false;
    }
    // The I/O loop ends; whatever it has not read stays in the socket, where Adopt sees it.
    EndLoop();
    bool clean;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        clean = m_replies.empty() && !m_reader.HasPartial();
    }
    CFTPConnectionPool::Idle idle;
    idle.params = m_effective;
    idle.passive = m_passive;
    idle.control = m_control;
    idle.local = m_controlLocal;
    idle.peer = m_controlPeer;
    idle.features = m_features;
    idle.binary = m_binary;
    m_control = INVALID_SOCKET;
    // The hash and the check values have let go of the buffers (their events are set) once
    // they are stopped.
    CFileHash::Stop().Ignored();
    EndCheckFeeder().Ignored();
    {
        // Once given, the thread may run another client's loop at once: nothing of this client
        // (a stop, the exit below) may reach its events after this.
        std::lock_guard<std::mutex> lock(m_eventsLock);
        if (m_resources && m_resources->events.Valid())
            idle.resources = m_resources;
        m_events.reset();
        m_resources.reset();
    }
    m_ioThread = std::thread::id();
    if (!clean || !m_pool->Give(idle))
        CFTPConnectionPool::End(idle);
    CloseConnection().Ignored();  // nothing of the connection is left but the buffers
    return true;
}

void CFTPClient::EndLoop()
{
    std::shared_ptr<Resources> resources;
    {
        std::lock_guard<std::mutex> lock(m_eventsLock);
        resources = m_resources;
    }
    if (!resources)
        return;
    resources->events.exit.Set();
    resources->WaitIdle();
    m_ioThread = std::thread::id();
}

CStatus CFTPClient::CloseConnection()
{
    // The I/O thread may be waiting on the control socket: wake it, let it go, then close the
    // sockets. The transfer socket is left to the thread while its loop runs (its exit event
    // wakes it): the thread may close it at any moment, and its number may at once belong to
    // another connection, which a shutdown from here would end.
    if (m_control != INVALID_SOCKET)
        ShutdownSocket(m_control, SD_BOTH);
    if (m_closingObserver)
        m_closingObserver();
    EndLoop();
    CStatus result = CloseSockets();
    // The hash and check-value threads may still read the receive buffers.
    CStatus stopped = CFileHash::Stop();
    EndCheckFeeder().Ignored();  // a transfer's failure went to its completion
    if (result.IsOK())
        result = stopped;
    FreeTransferBuffers();
    CloseUploadFile();
    m_transferActive = false;
    m_direction = Direction::None;
    m_loggedIn = false;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        m_threadEnded = true;
    }
    std::shared_ptr<Resources> resources;
    {
        std::lock_guard<std::mutex> lock(m_eventsLock);
        m_events.reset();
        resources.swap(m_resources);
    }
    resources.reset();  // a thread nobody keeps ends here
    return result;
}

CStatus CFTPClient::CloseSockets()
{
    CStatus status = CloseDataConnection();
    if (m_control != INVALID_SOCKET)
    {
        if (CloseSocket(m_control) != 0 && status.IsOK())
            status = CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
        m_control = INVALID_SOCKET;
    }
    return status;
}

// ---- commands and replies

CStatus CFTPClient::SendCommand(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    CStatus status = vaSendCommand(format, args);
    va_end(args);
    return status;
}

CStatus CFTPClient::vaSendCommand(const wchar_t* format, va_list args)
{
    std::wstring text = FormatVW(format, args);
    if (!IsSafeCommandText(text))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        if (!m_clientStatus.IsOK())
            return m_clientStatus;
    }
    if (m_control == INVALID_SOCKET)
        return Fail(__LINE__, EVT_FTP_CONNECTION_ENDED);
    std::string line = Utf8FromWide(text);
    if (!KeepsSession(line))
        m_reusable = false;
    if (line.compare(0, 4, "TYPE") == 0)
        m_binary = false;  // EnsureBinary sets it again on the 200
    if (line.compare(0, 5, "PASS ") == 0)
        Trace(L"FTP >>> %hs", "PASS");
    else
        Trace(L"FTP >>> %hs", line.c_str());
    line += "\r\n";
    if (SendAll(m_control, line.data(), line.size()) != 0)
        return CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
    return CStatus();
}

CStatus CFTPClient::TakeReply(int expected, bool wait, bool join, FTPReply& taken, DWORD limit)
{
    const DWORD timeout = limit != 0 ? limit : m_replyTimeout.load();
    // The I/O thread never waits here: it is the one that reads the replies.
    const bool onThread = OnIoThread();
    std::unique_lock<std::mutex> lock(m_replyLock);
    if (wait && m_clientStatus.IsOK())
    {
        // A command after a transfer waits until its final reply has been handled.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        while (m_finalPending && m_clientStatus.IsOK())
        {
            if (m_replyArrived.wait_until(lock, deadline) == std::cv_status::timeout && m_finalPending &&
                m_clientStatus.IsOK())
                return NetFail(__LINE__, WSAETIMEDOUT);
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;)
    {
        // Only the rest of a reply left open: two commands refused alike (two RMD with 550)
        // each get a reply of their own.
        while (m_lastOpen && !m_replies.empty() && m_replies.front().code == m_lastCode && m_lastCode != expected)
        {
            m_lastOpen = m_replies.front().continued;
            m_replies.pop_front();
        }
        if (!m_replies.empty())
            break;
        if (!m_clientStatus.IsOK())
            return m_clientStatus;
        if (onThread)
            return NetFail(__LINE__, WSAETIMEDOUT);
        if (m_replyArrived.wait_until(lock, deadline) == std::cv_status::timeout && m_replies.empty() &&
            m_clientStatus.IsOK())
            return NetFail(__LINE__, WSAETIMEDOUT);
    }
    taken = std::move(m_replies.front());
    m_replies.pop_front();
    // 421: the server closes the session; its socket may not have ended yet, so it must not
    // look idle and reusable to the pool in the meantime.
    if (taken.code == 421)
        m_reusable = false;
    if (join)
    {
        // The lines of one reply go together, up to the last line of a multi-line reply.
        bool more = taken.continued;
        for (;;)
        {
            while (!m_replies.empty() && m_replies.front().code == taken.code)
            {
                if (taken.code != expected)
                {
                    if (!taken.text.empty() && !m_replies.front().text.empty())
                        taken.text += L".  ";
                    taken.text += m_replies.front().text;
                }
                more = m_replies.front().continued;
                m_replies.pop_front();
            }
            if (!more || !m_replies.empty() || !m_clientStatus.IsOK() || onThread)
                break;
            if (m_replyArrived.wait_until(lock, deadline) == std::cv_status::timeout && m_replies.empty() &&
                m_clientStatus.IsOK())
                return NetFail(__LINE__, WSAETIMEDOUT);
        }
        taken.continued = false;
    }
    m_lastCode = taken.code;
    m_lastOpen = taken.continued;
    if (taken.code != expected)
    {
        m_lastUnexpected = FormatReply(taken.code, taken.text);
        std::wstring unexpected = m_lastUnexpected;
        lock.unlock();
        return Fail(__LINE__, EVT_FTP_UNEXPECTED_REPLY, std::to_wstring(expected), unexpected);
    }
    return CStatus();
}

CStatus CFTPClient::AwaitResponse(int expected, bool wait)
{
    FTPReply reply;
    return TakeReply(expected, wait, true, reply);
}

int CFTPClient::PeekResponse()
{
    const bool onThread = OnIoThread();
    std::unique_lock<std::mutex> lock(m_replyLock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_replyTimeout);
    for (;;)
    {
        while (!m_replies.empty() && m_replies.front().code == 230 && m_lastCode == 230)
            m_replies.pop_front();
        if (!m_replies.empty())
            return m_replies.front().code;
        if (!m_clientStatus.IsOK() || onThread)
            return 0;
        if (m_replyArrived.wait_until(lock, deadline) == std::cv_status::timeout && m_replies.empty())
            return 0;
    }
}

bool CFTPClient::RepliesQueued()
{
    std::lock_guard<std::mutex> lock(m_replyLock);
    return !m_replies.empty();
}

// ---- data connections

CStatus CFTPClient::OpenDataConnection()
{
    if (m_transfer.load() != INVALID_SOCKET)
        return CStatus();
    bool ipv6 = m_controlLocal.family == SOCKET_FAMILY_INET6;
    if (!m_passive)
    {
        CStatus status;
        if (m_data == INVALID_SOCKET)
        {
            // Bound to the control connection's own address: the server is the only peer meant.
            SOCKADDR_IP local = m_controlLocal;
            local.port = 0;
            SOCKET listener = ListenTcp(local, 1);
            if (listener == INVALID_SOCKET)
                return CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
            m_data = listener;
        }
        SOCKADDR_IP bound{};
        if (GetSocketLocalAddress(m_data, &bound) != 0)
            return CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
        if (!ipv6)
            status = SendCommand(L"PORT %d,%d,%d,%d,%d,%d", bound.address[0], bound.address[1], bound.address[2],
                                 bound.address[3], bound.port >> 8, bound.port & 0xFF);
        else
            status = SendCommand(L"EPRT |2|%hs|%d|", SocketAddressText(bound).c_str(), bound.port);
        if (status.IsOK())
            status = AwaitResponse(200, true);
        return status;
    }
    if (m_passiveConnected)
        return CStatus();
    CStatus status = SendCommand(ipv6 ? L"EPSV" : L"PASV");
    FTPReply reply;
    if (status.IsOK())
        status = TakeReply(ipv6 ? 229 : 227, true, false, reply);
    WORD port = 0;
    if (status.IsOK() && ipv6)
        status = ParseExtendedPassiveReply(reply.text, port);
    else if (status.IsOK())
    {
        BYTE address[4];
        status = ParsePassiveReply(reply.text, address, port);
    }
    if (!status.IsOK())
        return status;
    // The data connection goes to the server we are talking to, whatever address the reply names.
    SOCKADDR_IP target = m_controlPeer;
    target.port = port;
    SOCKET s = m_sockets->connectTcp(target, m_connectTimeout, PeerAbortDescriptor());
    if (s == INVALID_SOCKET)
        return CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
    m_data = s;
    m_passiveConnected = true;
    return CStatus();
}

CStatus CFTPClient::AwaitTransferStart(bool wait)
{
    if (PeekResponse() == 125)
        return AwaitResponse(125, wait);
    return AwaitResponse(150, wait);
}

CStatus CFTPClient::AcceptDataConnection()
{
    if (m_transfer.load() != INVALID_SOCKET)
        return CStatus();
    CStatus status = AwaitTransferStart(true);
    if (!status.IsOK())
        return status;
    return TakeTransferSocket();
}

CStatus CFTPClient::TakeTransferSocket()
{
    CStatus status;
    if (m_passive)
    {
        m_transfer = m_data;
        return CStatus();
    }
    const ULONGLONG deadline = GetTickCount64() + m_replyTimeout;
    for (;;)
    {
        status = WaitReadableUntil(m_data, deadline);
        if (!status.IsOK())
            return status;
        SOCKADDR_IP peer{};
        SOCKET s = AcceptTcp(m_data, &peer);
        if (s == INVALID_SOCKET)
        {
            if (IsTransientAcceptError(WSAGetLastError()))
                continue;
            return CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
        }
        if (!SameAddress(peer, m_controlPeer))
        {
            // Only the server may deliver the data; anyone else is turned away.
            CloseSocket(s);
            continue;
        }
        m_transfer = s;
        return CStatus();
    }
}

CStatus CFTPClient::CloseDataConnection()
{
    SOCKET transfer = m_transfer.exchange(INVALID_SOCKET);
    SOCKET data = m_data;
    m_data = INVALID_SOCKET;
    CStatus status;
    if (transfer != INVALID_SOCKET)
    {
        ShutdownSocket(transfer, SD_BOTH);
        if (CloseSocket(transfer) != 0)
            status = CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
    }
    if (data != INVALID_SOCKET && data != transfer)
    {
        if (CloseSocket(data) != 0 && status.IsOK())
            status = CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
    }
    m_passiveConnected = false;
    return status;
}

CStatus CFTPClient::PrepareBuffers(int count)
{
    // A small file gets buffers of its size (in pages): a clip of many small files would
    // otherwise take and give back 512 KiB per file.
    const ULONGLONG expected = m_expectedLength.load();
    const DWORD length = expected >= BufferSize ? BufferSize : static_cast<DWORD>((expected + 4096) / 4096 * 4096);
    for (int i = 0; i < ReceiveBuffers; ++i)
    {
        ReceiveBuffer& b = m_buffers[i];
        if (b.storage && (b.length != length || i >= count))
            b.storage.reset();
        if (!b.storage && i < count)
        {
            b.storage.reset(new (std::nothrow) BYTE[length]);
            if (!b.storage)
                return CErrorGenMemory(MODULE, __LINE__)(length);
            b.length = length;
        }
    }
    m_bufferLength = length;
    m_currentBuffer = 0;
    m_transferredLength = 0;
    m_uploadOffset = 0;
    m_pendingSend = 0;
    m_pendingSent = 0;
    m_done.Reset();
    return CStatus();
}

void CFTPClient::FreeTransferBuffers()
{
    std::shared_ptr<Events> events;
    {
        std::lock_guard<std::mutex> lock(m_eventsLock);
        events = m_events;
    }
    for (int i = 0; i < ReceiveBuffers; ++i)
    {
        // A buffer the hash still reads is kept until it is released (without events the hash
        // has been stopped).
        if (!events || events->free[i].IsSet())
            m_buffers[i].storage.reset();
    }
}

// ---- transfers

CStatus CFTPClient::StartTransfer(Direction direction)
{
    std::shared_ptr<Events> events;
    {
        std::lock_guard<std::mutex> lock(m_eventsLock);
        events = m_events;
    }
    m_direction = direction;
    // A stop asked for as the previous transfer ended is no stop of this one.
    if (events)
        events->stop.Reset();
    m_transferActive = true;
    if (events)
        events->startTransfer.Set();
    return CStatus();
}

CFTPClient::Handover CFTPClient::HandOverCompletion(TRANSFER_COMPLETION completion, CStatus& refusal)
{
    m_completion = completion;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        if (!m_threadEnded && m_clientStatus.IsOK())
            return Handover::Taken;  // an end from here on is the thread's to report
        refusal = m_clientStatus.IsOK() ? CStatus(Fail(__LINE__, EVT_FTP_CONNECTION_ENDED)) : m_clientStatus;
    }
    if (m_completion.exchange(nullptr) != nullptr)
        return Handover::Refused;
    refusal.Ignored();
    return Handover::Reported;
}

CStatus CFTPClient::EnsureBinary()
{
    if (m_binary)
        return CStatus();
    CStatus status = SendCommand(L"TYPE I");
    if (status.IsOK())
        status = AwaitResponse(200, true);
    m_binary = status.IsOK();
    return status;
}

CStatus CFTPClient::ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                             TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                             CTransaction::COperation* operation)
{
    if (!IsSafeCommandText(remote))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    m_expectedLength = size;
    m_progress = progress;
    m_operation = operation;
    ResetCheckValues();
    CStatus status = CFileHash::Start(m_hashAlgorithm);
    if (status.IsOK())
        status = OpenDataConnection();
    if (status.IsOK())
        status = PrepareBuffers(ReceiveBuffers);
    if (status.IsOK())
        status = EnsureBinary();
    // The local file first: a refused local file leaves no transfer running on the server.
    bool created = false;
    if (status.IsOK())
    {
        HANDLE file = ::CreateFileW(local.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL);
        if (file == INVALID_HANDLE_VALUE)
            status = OsFail(__LINE__, GetLastError());
        else
        {
            SetLocalHandle(file);
            created = true;
        }
    }
    if (status.IsOK())
        status = SendCommand(L"RETR %s", remote.c_str());
    if (status.IsOK())
        status = AcceptDataConnection();
    // The archive's check-value records run behind the writes on a thread of their own, so
    // they overlap the network; a file of one buffer needs no thread.
    if (status.IsOK() && size > m_bufferLength && ArchiveWantsCheckValuesNow())
        StartCheckFeeder();
    if (status.IsOK())
    {
        switch (HandOverCompletion(completion, status))
        {
        case Handover::Taken:
            return StartTransfer(Direction::Download);
        case Handover::Reported:
            return CStatus();  // the operation is completed from that report; nothing here is ours now
        case Handover::Refused:
            EndCheckFeeder().Ignored();
            break;
        }
    }
    m_done.Set();
    if (created)
        RollbackLocalFile(local).Ignored();  // the failure to report is the transfer's
    CloseDataConnection().Ignored();
    return status;
}

CStatus CFTPClient::WriteFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                              TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                              CTransaction::COperation* operation)
{
    if (!IsSafeCommandText(remote))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    m_storeBegun = false;
    m_expectedLength = size;
    m_progress = progress;
    m_operation = operation;
    HANDLE file = ::CreateFileW(local.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return OsFail(__LINE__, GetLastError());
    SetLocalHandle(file);
    CStatus status;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        status = OpenDataConnection();
        if (status.IsOK())
            status = PrepareBuffers(0);  // each step reads the file as it sends (SendFileSome)
        if (status.IsOK())
            status = EnsureBinary();
        if (status.IsOK())
            status = SendCommand(L"STOR %s", remote.c_str());
        if (!status.IsOK() || attempt == 1)
            break;
        int code = PeekResponse();
        if (code != 451 && code != 550 && code != 553)
            break;
        // Taken to mean a missing folder: make it and try once more.
        status = AwaitResponse(code, true);
        if (status.IsOK())
            status = CloseDataConnection();
        if (status.IsOK())
            status = CreatePath(remote);
        if (!status.IsOK())
            break;
    }
    // Once the server has answered the STOR with its preliminary reply it writes the file, even
    // when the data connection then fails.
    if (status.IsOK() && m_transfer.load() == INVALID_SOCKET)
    {
        status = AwaitTransferStart(true);
        m_storeBegun = status.IsOK();
        if (status.IsOK())
            status = TakeTransferSocket();
    }
    if (status.IsOK())
    {
        switch (HandOverCompletion(completion, status))
        {
        case Handover::Taken:
            return StartTransfer(Direction::Upload);
        case Handover::Reported:
            return CStatus();  // as for a download
        case Handover::Refused:
            break;
        }
    }
    m_done.Set();
    ::CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    CloseDataConnection().Ignored();
    return status;
}

CStatus CFTPClient::StopTransfer()
{
    m_completion = nullptr;  // a stopped transfer never reports its end
    std::shared_ptr<Events> events;
    {
        std::lock_guard<std::mutex> lock(m_eventsLock);
        events = m_events;
    }
    if (m_transferActive && events)
        events->stop.Set();
    if (OnIoThread())
        return CStatus();
    // The I/O thread aborts the transfer and gives the server StopLimit for its final reply;
    // without one it ends the connection. Either sets done.
    if (m_done.Wait(2 * StopLimit) != WAIT_OBJECT_0)
        return NetFail(__LINE__, WSAETIMEDOUT);
    return CStatus();
}

CStatus CFTPClient::CheckTransferLength()
{
    ULONGLONG expected = m_expectedLength;
    ULONGLONG transferred = m_transferredLength;
    if (expected != transferred)
        return Fail(__LINE__, EVT_FTP_TRANSFER_LENGTH, FormatW(L"%I64u", expected), FormatW(L"%I64u", transferred));
    return CStatus();
}

// ---- listings and file commands

CStatus CFTPClient::ReadListing(std::wstring& listing)
{
    // A listing is only read for its first lines: what passes the limit is received and dropped.
    // The whole listing must arrive within the reply time-out, or a server that trickles bytes
    // would hold the caller for good.
    constexpr size_t Limit = 1 << 20;
    std::string bytes;
    char chunk[4096];
    SOCKET s = m_transfer.load();
    const ULONGLONG deadline = GetTickCount64() + m_replyTimeout;
    for (;;)
    {
        CStatus status = WaitReadableUntil(s, deadline);
        if (!status.IsOK())
            return status;
        int n = ReceiveSome(s, chunk, sizeof chunk);
        if (n == SOCKET_ERROR)
            return CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
        if (n == 0)
            break;
        if (bytes.size() < Limit)
            bytes.append(chunk, std::min<size_t>(static_cast<size_t>(n), Limit - bytes.size()));
    }
    listing = WideFromUtf8(bytes);
    return CStatus();
}

CStatus CFTPClient::ListStatus(const wchar_t* verb, const std::wstring& path, std::wstring& listing, bool& listed)
{
    listed = false;
    listing.clear();
    if (!IsSafeCommandText(path))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    CStatus status = OpenDataConnection();
    if (status.IsOK())
        status = SendCommand(L"%s %s", verb, path.c_str());
    if (!status.IsOK())
    {
        CloseDataConnection().Ignored();
        return status;
    }
    int code = PeekResponse();
    if (code == 125 || code == 150)
    {
        status = AcceptDataConnection();
        bool accepted = status.IsOK();
        if (status.IsOK())
            status = ReadListing(listing);
        CStatus closed = CloseDataConnection();
        if (status.IsOK())
            status = closed;
        if (!status.IsOK())
        {
            // A listing cut short still gets its final reply (426 most often): taken, whatever its
            // code, so the next command reads its own.
            if (accepted && closed.IsOK())
            {
                int last = PeekResponse();
                if (last != 0)
                    AwaitResponse(last, true).Ignored();
            }
            listing.clear();
            return status;
        }
        code = PeekResponse();
        if (code == 226)
        {
            status = AwaitResponse(226, true);
            listed = true;
        }
        else if (code == 550)
            status = AwaitResponse(550, true);
        else
            status = AwaitResponse(226, true);
        return status;
    }
    if (code == 550)
    {
        status = AwaitResponse(550, true);
        CloseDataConnection().Ignored();  // the server's refusal is the answer
        return status;
    }
    status = AwaitResponse(150, true);
    CloseDataConnection().Ignored();
    return status;
}

CStatus CFTPClient::EnsureFeatures()
{
    if (m_features.known)
        return CStatus();
    FTPReply reply;
    std::vector<std::wstring> lines;
    CStatus status = InnerLinesCommand(L"FEAT", std::wstring(), reply, lines);
    if (!status.IsOK())
        return status;
    // A server without FEAT (500, 502) offers nothing beyond RFC 959.
    m_features = reply.code == 211 ? ParseFeatures(lines) : FTPFeatures();
    m_features.known = true;
    return CStatus();
}

CStatus CFTPClient::InnerLinesCommand(const wchar_t* verb, const std::wstring& argument, FTPReply& reply,
                                      std::vector<std::wstring>& lines)
{
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        m_collectLines = true;
        m_collected.clear();
    }
    CStatus status = argument.empty() ? SendCommand(L"%s", verb) : SendCommand(L"%s %s", verb, argument.c_str());
    if (status.IsOK())
    {
        // Whatever the code: the caller decides what it means.
        int code = PeekResponse();
        status = TakeReply(code, true, true, reply);
    }
    std::lock_guard<std::mutex> lock(m_replyLock);
    m_collectLines = false;
    lines.swap(m_collected);
    m_collected.clear();
    return status;
}

namespace {
// The reply codes of a server that does not know a command (or its argument form).
bool Unknown(int code)
{
    return code == 500 || code == 501 || code == 502 || code == 504;
}
}  // namespace

CStatus CFTPClient::MlstStatus(const std::wstring& path, bool& handled, bool& exists, bool& isFile, bool& hasSize,
                               ULONGLONG& size, std::wstring* modify)
{
    handled = exists = isFile = hasSize = false;
    FTPReply reply;
    std::vector<std::wstring> lines;
    CStatus status = InnerLinesCommand(L"MLST", path, reply, lines);
    if (!status.IsOK())
        return status;
    if (reply.code == 250)
    {
        for (const std::wstring& line : lines)
        {
            std::wstring type;
            if (!ParseMlstFacts(line, type, hasSize, size))
                continue;
            handled = true;
            exists = true;
            isFile = type.empty() || type == L"file";
            if (modify && !ParseMlstFact(line, L"modify", *modify))
                modify->clear();
            return CStatus();
        }
        return CStatus();  // no facts: the caller asks another way
    }
    if (reply.code == 550)
    {
        handled = true;
        return CStatus();
    }
    if (Unknown(reply.code))
    {
        m_features.mlst = false;
        return CStatus();
    }
    std::wstring text = FormatReply(reply.code, reply.text);
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        m_lastUnexpected = text;
    }
    return Fail(__LINE__, EVT_FTP_UNEXPECTED_REPLY, L"250", text);
}

CStatus CFTPClient::SizeStatus(const wchar_t* verb, const std::wstring& path, bool& handled, bool& exists,
                               ULONGLONG& size, std::wstring* text)
{
    handled = exists = false;
    const bool sizeQuery = std::wstring(verb) == L"SIZE";
    // Some servers refuse SIZE in ASCII mode.
    CStatus status = sizeQuery ? EnsureBinary() : CStatus();
    if (status.IsOK())
        status = SendCommand(L"%s %s", verb, path.c_str());
    FTPReply reply;
    if (status.IsOK())
        status = TakeReply(PeekResponse(), true, true, reply);
    if (!status.IsOK())
        return status;
    if (reply.code == 213)
    {
        if (sizeQuery && !ParseSizeReply(reply.text, size))
            return CStatus();  // not a number: the caller asks another way
        handled = exists = true;
        if (text)
            *text = reply.text;
        return CStatus();
    }
    if (reply.code == 550)
    {
        handled = true;
        return CStatus();
    }
    if (Unknown(reply.code))
    {
        (sizeQuery ? m_features.size : m_features.mdtm) = false;
        return CStatus();
    }
    std::wstring unexpected = FormatReply(reply.code, reply.text);
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        m_lastUnexpected = unexpected;
    }
    return Fail(__LINE__, EVT_FTP_UNEXPECTED_REPLY, L"213", unexpected);
}

CStatus CFTPClient::FileStatus(const std::wstring& path, bool& exists)
{
    exists = false;
    if (!IsSafeCommandText(path))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    // A listing's argument is a pattern to many servers: the commands that name one file come
    // first, where the server has them.
    CStatus status = EnsureFeatures();
    if (!status.IsOK())
        return status;
    bool handled = false;
    if (m_features.mlst)
    {
        bool isFile = false, hasSize = false;
        ULONGLONG size = 0;
        status = MlstStatus(path, handled, exists, isFile, hasSize, size);
        if (!status.IsOK() || handled)
            return status;
    }
    for (const wchar_t* verb : {L"SIZE", L"MDTM"})
    {
        if (!(verb[0] == L'S' ? m_features.size : m_features.mdtm))
            continue;
        ULONGLONG size = 0;
        status = SizeStatus(verb, path, handled, exists, size);
        if (!status.IsOK() || handled)
            return status;
    }
    std::wstring listing;
    bool listed = false;
    status = ListStatus(L"NLST", path, listing, listed);
    exists = status.IsOK() && listed && ListingNamesPath(listing, path);
    return status;
}

CStatus CFTPClient::FileStatus(const std::wstring& path, ULONGLONG& size)
{
    if (!IsSafeCommandText(path))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    CStatus status = EnsureFeatures();
    if (!status.IsOK())
        return status;
    bool handled = false, exists = false;
    if (m_features.mlst)
    {
        bool isFile = false, hasSize = false;
        ULONGLONG found = 0;
        status = MlstStatus(path, handled, exists, isFile, hasSize, found);
        if (!status.IsOK())
            return status;
        if (handled && (!exists || !isFile))
            return Fail(__LINE__, EVT_FTP_FILE_NOT_LISTED, path);
        if (handled && hasSize)
        {
            size = found;
            return CStatus();
        }
    }
    if (m_features.size)
    {
        ULONGLONG found = 0;
        status = SizeStatus(L"SIZE", path, handled, exists, found);
        if (!status.IsOK())
            return status;
        if (handled && !exists)
            return Fail(__LINE__, EVT_FTP_FILE_NOT_LISTED, path);
        if (handled)
        {
            size = found;
            return CStatus();
        }
    }
    std::wstring listing;
    bool listed = false;
    status = ListStatus(L"LIST", path, listing, listed);
    if (!status.IsOK())
        return status;
    // Only the line that names the file counts: a pattern may have listed others.
    std::wstring line;
    if (!listed || !FindListingLine(listing, path, line))
        return Fail(__LINE__, EVT_FTP_FILE_NOT_LISTED, path);
    return InterpretStatus(line, size);
}

CStatus CFTPClient::FileIdentity(const std::wstring& path, bool& exists, ULONGLONG& size, std::wstring& stamp)
{
    exists = false;
    size = 0;
    stamp.clear();
    if (!IsSafeCommandText(path))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    CStatus status = EnsureFeatures();
    if (!status.IsOK())
        return status;
    bool handled = false;
    if (m_features.mlst)
    {
        bool isFile = false, hasSize = false;
        std::wstring modify;
        status = MlstStatus(path, handled, exists, isFile, hasSize, size, &modify);
        if (!status.IsOK() || (handled && !exists))
            return status;
        if (handled && !isFile)
        {
            stamp = L"type=folder";
            return CStatus();
        }
        if (handled && hasSize && !modify.empty())
        {
            stamp = L"modify=" + modify;
            return CStatus();
        }
    }
    if (m_features.size && m_features.mdtm)
    {
        status = SizeStatus(L"SIZE", path, handled, exists, size);
        if (!status.IsOK() || (handled && !exists))
            return status;
        std::wstring text;
        bool timed = false, there = false;
        ULONGLONG unused = 0;
        if (handled)
            status = SizeStatus(L"MDTM", path, timed, there, unused, &text);
        if (!status.IsOK())
            return status;
        if (timed && there && !text.empty())
        {
            stamp = L"mdtm=" + text;
            return CStatus();
        }
        if (timed && !there)
        {
            exists = false;  // gone between the two questions
            return CStatus();
        }
    }
    // The line of a listing: its size and its date as the server writes them.
    std::wstring listing, line;
    bool listed = false;
    status = ListStatus(L"LIST", path, listing, listed);
    if (!status.IsOK())
        return status;
    exists = listed && FindListingLine(listing, path, line);
    if (!exists)
        return CStatus();
    status = InterpretListingSize(line, size);
    if (status.IsOK())
        stamp = L"list=" + ListingLineDate(line);
    return status;
}

CStatus CFTPClient::InterpretStatus(const std::wstring& listing, ULONGLONG& size)
{
    return InterpretListingSize(listing, size);
}

std::vector<std::wstring> CFTPClient::FolderPrefixes(const std::wstring& path)
{
    std::vector<std::wstring> pieces = SplitPieces(path, L"/");
    // A path ending in "/" names its last folder as the file.
    if (!path.empty() && path.back() == L'/' && !pieces.empty())
        pieces.back().clear();
    std::vector<std::wstring> prefixes;
    std::wstring prefix = !path.empty() && path[0] == L'/' ? L"/" : L"";
    for (size_t p = 0; p + 1 < pieces.size(); ++p)
    {
        if (pieces[p].empty())
            continue;
        if (!prefix.empty() && prefix.back() != L'/')
            prefix += L'/';
        prefix += pieces[p];
        prefixes.push_back(prefix);
    }
    return prefixes;
}

CStatus CFTPClient::CreatePath(const std::wstring& path)
{
    if (!IsSafeCommandText(path))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    CStatus status;
    for (const std::wstring& prefix : FolderPrefixes(path))
    {
        status = SendCommand(L"MKD %s", prefix.c_str());
        if (!status.IsOK())
            break;
        int code = PeekResponse();
        if (code == 257)
        {
            status = AwaitResponse(257, true);
            if (status.IsOK())
            {
                m_madeFolders.push_back(prefix);
                if (m_folderMade)
                    m_folderMade(prefix);
            }
        }
        else if (code == 550)
            status = AwaitResponse(550, true);  // taken as existing
        else
            status = AwaitResponse(250, true);
        if (!status.IsOK())
            break;
    }
    return status;
}

CStatus CFTPClient::RemoveFolder(const std::wstring& path, bool& removed)
{
    removed = false;
    if (!IsSafeCommandText(path))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    CStatus status = SendCommand(L"RMD %s", path.c_str());
    if (!status.IsOK())
        return status;
    int code = PeekResponse();
    if (code >= 500 && code < 600)
        return AwaitResponse(code, true);
    status = AwaitResponse(250, true);
    removed = status.IsOK();
    return status;
}

CStatus CFTPClient::RenameFile(const std::wstring& from, const std::wstring& to)
{
    if (!IsSafeCommandText(from) || !IsSafeCommandText(to))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    CStatus status = SendCommand(L"RNFR %s", from.c_str());
    if (status.IsOK())
        status = AwaitResponse(350, true);
    if (status.IsOK())
        status = SendCommand(L"RNTO %s", to.c_str());
    if (status.IsOK())
    {
        int code = PeekResponse();
        if (code == 451 || code == 550 || code == 553)
        {
            status = AwaitResponse(code, true);
            if (status.IsOK())
                status = CreatePath(to);
            if (status.IsOK())
                status = SendCommand(L"RNFR %s", from.c_str());
            if (status.IsOK())
                status = AwaitResponse(350, true);
            if (status.IsOK())
                status = SendCommand(L"RNTO %s", to.c_str());
        }
    }
    if (status.IsOK())
        status = AwaitResponse(250, true);
    return status;
}

CStatus CFTPClient::DeleteFileW(const std::wstring& path)
{
    if (!IsSafeCommandText(path))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    CStatus status = SendCommand(L"DELE %s", path.c_str());
    if (!status.IsOK())
        return status;
    int code = PeekResponse();
    if (code == 250)
        return AwaitResponse(250, true);
    if (code != 550)
        return AwaitResponse(250, true);
    FTPReply refusal;
    status = TakeReply(550, true, true, refusal);
    if (!status.IsOK())
        return status;
    // Servers answer 550 for a missing file and for a refused one alike: only a file that is
    // gone counts as deleted.
    bool exists = false;
    status = FileStatus(path, exists);
    if (status.IsOK() && exists)
    {
        std::wstring reply = FormatReply(550, refusal.text);
        {
            std::lock_guard<std::mutex> lock(m_replyLock);
            m_lastUnexpected = reply;
        }
        return Fail(__LINE__, EVT_FTP_UNEXPECTED_REPLY, L"250", reply);
    }
    return status;
}
