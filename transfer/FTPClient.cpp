#include "transfer/FTPClient.h"

#include <algorithm>
#include <chrono>
#include <span>
#include "core/XMLDocument.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Strings.h"

namespace {
const char* const MODULE = "FTPClient";
constexpr DWORD EVT_PARAMETER_MISSING = 0xC00003E9;  // (parameter)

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

SOCKET DefaultConnect(const SOCKADDR_IP& remote, DWORD milliseconds)
{
    return ConnectTcp(remote, milliseconds);
}
}  // namespace

const FTPSocketCalls& FTPSocketCalls::Platform()
{
    static const FTPSocketCalls calls{&DefaultResolve, &DefaultLookup, &DefaultConnect};
    return calls;
}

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

CStatus CFTPClient::GetClientStatus() const
{
    std::lock_guard<std::mutex> lock(m_replyLock);
    return m_clientStatus;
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
        m_lastUnexpected.clear();
        m_finalPending = false;
        m_threadEnded = false;
    }
    // The login texts go into commands: refuse what would end a command early before connecting.
    if (!IsSafeCommandText(m_effective.User) || !IsSafeCommandText(m_effective.Password))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    // The client logs in only as a user the request or the server's settings name: an empty USER
    // earns a reply (501, 530) that does not say what is missing.
    if (m_effective.User.empty())
        return Fail(__LINE__, EVT_PARAMETER_MISSING,
                    L"User for the FTP server " + m_effective.Server +
                        L" (ftp://user:password@server/... or the server's User setting)");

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

    SOCKET s = m_sockets->connectTcp(chosen, m_connectTimeout);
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
    m_reader.Reset();
    m_readControl = true;
    m_stop.Reset();
    m_startTransfer.Reset();
    m_exit.Reset();
    m_done.Set();
    if (!m_thread.Start([this] { ThreadBody(); }))
    {
        {
            std::lock_guard<std::mutex> lock(m_replyLock);
            m_threadEnded = true;
        }
        CloseSocket(m_control);
        m_control = INVALID_SOCKET;
        return OsFail(__LINE__, ERROR_NOT_ENOUGH_MEMORY);
    }
    return Login();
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
    return status;
}

CStatus CFTPClient::Disconnect()
{
    if (m_thread.Joinable() && m_thread.Id() == std::this_thread::get_id())
        return Fail(__LINE__, EVT_UNSUPPORTED_OPERATION, L"Disconnect on the I/O thread");
    if (m_control == INVALID_SOCKET)
        return CStatus();
    CStatus result;
    bool alive;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        alive = m_clientStatus.IsOK() && !m_threadEnded;
    }
    if (alive)
    {
        result = SendCommand(L"QUIT");
        if (result.IsOK())
            result = AwaitResponse(221, true);
    }
    // The I/O thread may be waiting on these sockets: wake it, let it go, then close them.
    ShutdownSocket(m_control, SD_BOTH);
    SOCKET transfer = m_transfer.load();
    if (transfer != INVALID_SOCKET)
        ShutdownSocket(transfer, SD_BOTH);
    m_exit.Set();
    m_thread.Join();
    CStatus closed = CloseSockets();
    if (result.IsOK())
        result = closed;
    // The hash thread may still read the receive buffers.
    CStatus stopped = CFileHash::Stop();
    if (result.IsOK())
        result = stopped;
    FreeTransferBuffers();
    CloseUploadFile();
    m_transferActive = false;
    m_direction = Direction::None;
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
    if (line.compare(0, 5, "PASS ") == 0)
        Trace(L"FTP >>> %hs", "PASS");
    else
        Trace(L"FTP >>> %hs", line.c_str());
    line += "\r\n";
    if (SendAll(m_control, line.data(), line.size()) != 0)
        return CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
    return CStatus();
}

CStatus CFTPClient::TakeReply(int expected, bool wait, bool join, FTPReply& taken)
{
    std::unique_lock<std::mutex> lock(m_replyLock);
    if (wait && m_clientStatus.IsOK())
    {
        // A command after a transfer waits until its final reply has been handled.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_replyTimeout);
        while (m_finalPending && m_clientStatus.IsOK())
        {
            if (m_replyArrived.wait_until(lock, deadline) == std::cv_status::timeout && m_finalPending &&
                m_clientStatus.IsOK())
                return NetFail(__LINE__, WSAETIMEDOUT);
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_replyTimeout);
    for (;;)
    {
        while (!m_replies.empty() && m_replies.front().code == m_lastCode && m_lastCode != expected)
            m_replies.pop_front();
        if (!m_replies.empty())
            break;
        if (!m_clientStatus.IsOK())
            return m_clientStatus;
        if (m_replyArrived.wait_until(lock, deadline) == std::cv_status::timeout && m_replies.empty() &&
            m_clientStatus.IsOK())
            return NetFail(__LINE__, WSAETIMEDOUT);
    }
    taken = std::move(m_replies.front());
    m_replies.pop_front();
    if (join)
    {
        while (!m_replies.empty() && m_replies.front().code == taken.code)
        {
            if (taken.code != expected)
            {
                if (!taken.text.empty() && !m_replies.front().text.empty())
                    taken.text += L".  ";
                taken.text += m_replies.front().text;
            }
            m_replies.pop_front();
        }
    }
    m_lastCode = taken.code;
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
    std::unique_lock<std::mutex> lock(m_replyLock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_replyTimeout);
    for (;;)
    {
        while (!m_replies.empty() && m_replies.front().code == 230 && m_lastCode == 230)
            m_replies.pop_front();
        if (!m_replies.empty())
            return m_replies.front().code;
        if (!m_clientStatus.IsOK())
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
    SOCKET s = m_sockets->connectTcp(target, m_connectTimeout);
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
    if (m_passive)
    {
        m_transfer = m_data;
        return CStatus();
    }
    auto deadline = GetTickCount64() + m_replyTimeout;
    for (;;)
    {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return NetFail(__LINE__, WSAETIMEDOUT);
        int ready = WaitReadable(m_data, static_cast<DWORD>(deadline - now));
        if (ready == SOCKET_ERROR)
            return CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
        if (ready == 0)
            return NetFail(__LINE__, WSAETIMEDOUT);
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

CStatus CFTPClient::PrepareBuffers()
{
    for (ReceiveBuffer& b : m_buffers)
    {
        if (!b.storage)
        {
            b.storage.reset(new (std::nothrow) BYTE[BufferSize]);
            if (!b.storage)
                return CErrorGenMemory(MODULE, __LINE__)(BufferSize);
        }
    }
    m_currentBuffer = 0;
    m_uploadBuffer = 0;
    m_transferredLength = 0;
    m_uploadOffset = 0;
    m_pendingSend = 0;
    m_pendingSent = 0;
    m_done.Reset();
    return CStatus();
}

void CFTPClient::FreeTransferBuffers()
{
    for (ReceiveBuffer& b : m_buffers)
    {
        // A buffer the hash still reads is kept until it is released.
        if (b.freeEvent.IsSet())
            b.storage.reset();
    }
}

// ---- transfers

CStatus CFTPClient::StartTransfer(Direction direction)
{
    m_direction = direction;
    m_transferActive = true;
    m_startTransfer.Set();
    return CStatus();
}

CStatus CFTPClient::ReadFile(const std::wstring& remote, const std::wstring& local, ULONGLONG size,
                             TRANSFER_PROGRESS progress, TRANSFER_COMPLETION completion,
                             CTransaction::COperation* operation)
{
    if (!IsSafeCommandText(remote))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    m_expectedLength = size;
    m_progress = progress;
    m_completion = completion;
    m_operation = operation;
    ResetCheckValues();
    CStatus status = CFileHash::Start(m_hashAlgorithm);
    if (status.IsOK())
        status = OpenDataConnection();
    if (status.IsOK())
        status = PrepareBuffers();
    if (status.IsOK())
        status = SendCommand(L"TYPE I");
    if (status.IsOK())
        status = AwaitResponse(200, true);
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
    if (status.IsOK())
        return StartTransfer(Direction::Download);
    m_completion = nullptr;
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
    m_expectedLength = size;
    m_progress = progress;
    m_completion = completion;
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
            status = PrepareBuffers();
        if (status.IsOK())
            status = SendCommand(L"TYPE I");
        if (status.IsOK())
            status = AwaitResponse(200, true);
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
    if (status.IsOK())
        status = AcceptDataConnection();
    if (status.IsOK())
        return StartTransfer(Direction::Upload);
    m_completion = nullptr;
    m_done.Set();
    ::CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    CloseDataConnection().Ignored();
    return status;
}

CStatus CFTPClient::StopTransfer()
{
    m_completion = nullptr;  // a stopped transfer never reports its end
    if (m_transferActive)
        m_stop.Set();
    if (m_thread.Joinable() && m_thread.Id() == std::this_thread::get_id())
        return CStatus();
    if (m_done.Wait(m_replyTimeout) != WAIT_OBJECT_0)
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
        ULONGLONG now = GetTickCount64();
        int ready = now >= deadline ? 0 : WaitReadable(s, static_cast<DWORD>(deadline - now));
        if (ready == 0)
            return NetFail(__LINE__, WSAETIMEDOUT);
        if (ready == SOCKET_ERROR)
            return CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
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

CStatus CFTPClient::FileStatus(const std::wstring& path, bool& exists)
{
    std::wstring listing;
    bool listed = false;
    CStatus status = ListStatus(L"NLST", path, listing, listed);
    exists = status.IsOK() && listed && listing.find_first_not_of(L" \r\n\t") != std::wstring::npos;
    return status;
}

CStatus CFTPClient::FileStatus(const std::wstring& path, ULONGLONG& size)
{
    std::wstring listing;
    bool listed = false;
    CStatus status = ListStatus(L"LIST", path, listing, listed);
    if (!status.IsOK())
        return status;
    if (!listed || listing.find_first_not_of(L" \r\n\t") == std::wstring::npos)
        return Fail(__LINE__, EVT_FTP_FILE_NOT_LISTED, path);
    return InterpretStatus(listing, size);
}

CStatus CFTPClient::InterpretStatus(const std::wstring& listing, ULONGLONG& size)
{
    return InterpretListingSize(listing, size);
}

CStatus CFTPClient::CreatePath(const std::wstring& path)
{
    if (!IsSafeCommandText(path))
        return OsFail(__LINE__, ERROR_INVALID_PARAMETER);
    std::vector<std::wstring> pieces;
    size_t i = 0;
    while (i <= path.size())
    {
        size_t end = path.find(L'/', i);
        if (end == std::wstring::npos)
            end = path.size();
        if (end > i)
            pieces.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    // A path ending in "/" names its last folder as the file.
    if (!path.empty() && path.back() == L'/' && !pieces.empty())
        pieces.back().clear();
    std::wstring prefix = !path.empty() && path[0] == L'/' ? L"/" : L"";
    CStatus status;
    for (size_t p = 0; status.IsOK() && p + 1 < pieces.size(); ++p)
    {
        if (pieces[p].empty())
            continue;
        if (!prefix.empty() && prefix.back() != L'/')
            prefix += L'/';
        prefix += pieces[p];
        status = SendCommand(L"MKD %s", prefix.c_str());
        if (!status.IsOK())
            break;
        int code = PeekResponse();
        if (code == 257)
            status = AwaitResponse(257, true);
        else if (code == 550)
            status = AwaitResponse(550, true);  // taken as existing
        else
            status = AwaitResponse(250, true);
    }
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
