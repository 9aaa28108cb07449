/*
 * Framed TCP transport shared by the service proxies and the callback server. A frame is three
 * little-endian 16-bit words (packet id, interface id, method id), then a little-endian 32-bit
 * body length, then the body; each send or receive runs against one deadline for the whole frame.
 * Platform socket calls go through a table of function objects filled by cvSocketCalls::Platform.
 * The OrThrow methods throw cvException; Connect, Send and Receive catch it and pass it to Failed,
 * which rethrows for an endpoint built with rethrow and otherwise logs it and returns its code.
 * Any failure in connect, send or receive drops the socket, and a separate handle lock lets
 * another thread shut it down while a call is blocked.
 */
#include "partner/cvAPI/cvSocketBase.h"
#include <algorithm>
#include "partner/CorvaneLog/CorvaneLog.h"
#include "partner/cvUtils/Instancing.h"
#include "partner/cvUtils/TcpComms.h"
#include "platform/Strings.h"
#include "platform/WinError.h"

namespace {

constexpr char kModule[] = "cvSocketBase";
constexpr wchar_t kSource[] = L"Wendle_API";
constexpr int kNoBufsTries = 10;  // the 10th WSAENOBUFS of a frame fails
// Per-wait limit inside a send, and the socket's send timeout set on connect, in milliseconds.
constexpr DWORD kSendTimeout = 5000;
// Milliseconds slept between WSAENOBUFS retries.
constexpr DWORD kNoBufsPause = 10;

std::wstring SocketErrorText()
{
    return L"error " + std::to_wstring(WSAGetLastError());
}

[[noreturn]] void Throw(int line, const std::wstring& message, int32_t code)
{
    throw cvException(kModule, line, message, code);
}

}  // namespace

cvSocketCalls cvSocketCalls::Platform()
{
    cvSocketCalls calls;
    calls.open = [] { return OpenTcpSocket(SOCKET_FAMILY_INET); };
    calls.resolve = [](const std::string& host, std::vector<SOCKADDR_IP>& ipv4) {
        int code = ::ResolveHost(host, &ipv4, nullptr);
        // A lookup that succeeds but yields no IPv4 address is turned into a failure with
        // WSANO_DATA set, so the caller's error text carries a code.
        if (code == 0 && ipv4.empty())
        {
            code = WSANO_DATA;
            WSASetLastError(code);
        }
        return code;
    };
    calls.setSendTimeout = [](SOCKET socket, DWORD milliseconds) { return SetSocketTimeouts(socket, 0, milliseconds); };
    calls.connect = [](SOCKET socket, const SOCKADDR_IP& remote, DWORD milliseconds) {
        return ConnectSocket(socket, remote, milliseconds);
    };
    // Reports the full length on success, so the caller counts the whole chunk as sent, and
    // SOCKET_ERROR otherwise.
    calls.send = [](SOCKET socket, const void* data, size_t length, DWORD milliseconds) {
        // Each wait for progress keeps the per-call limit; the frame's deadline bounds the whole.
        return SendAllWithin(socket, data, length, kSendTimeout, milliseconds) == 0 ? static_cast<int>(length)
                                                                                     : SOCKET_ERROR;
    };
    calls.receive = [](SOCKET socket, void* buffer, size_t length) { return ReceiveSome(socket, buffer, length); };
    calls.waitReadable = [](SOCKET socket, DWORD milliseconds) { return WaitReadable(socket, milliseconds); };
    // Both directions are shut down before the handle is closed.
    calls.close = [](SOCKET socket) {
        ShutdownSocket(socket, SD_BOTH);
        CloseSocket(socket);
    };
    // Shutdown alone leaves the handle open: blocked calls fail, but the handle stays valid until
    // Close.
    calls.shutdown = [](SOCKET socket) { ShutdownSocket(socket, SD_BOTH); };
    return calls;
}

// rethrow decides whether failures leave Connect, Send and Receive as exceptions or as logged
// codes.
cvSocketBase::cvSocketBase(uint16_t interfaceId, unsigned port, bool rethrow)
    : m_calls(cvSocketCalls::Platform()), m_interfaceId(interfaceId), m_port(port), m_rethrow(rethrow)
{
}

cvSocketBase::~cvSocketBase()
{
    Close();
}

// Runs under the handle lock so it cannot race a Shutdown from another thread; a second call finds
// INVALID_SOCKET and only clears the flag. The host is kept for error messages.
void cvSocketBase::Drop()
{
    CAutoLock lock(m_handleLock);
    if (m_socket != INVALID_SOCKET)
        m_calls.close(m_socket);
    m_socket = INVALID_SOCKET;
    m_connected = false;
}

void cvSocketBase::SetSocket(SOCKET socket)
{
    CAutoLock lock(m_handleLock);
    m_socket = socket;
}

// Takes only the handle lock, never a caller's lock, so it can wake a call blocked on the socket;
// a table without a shutdown call makes this a no-op.
void cvSocketBase::Shutdown()
{
    CAutoLock lock(m_handleLock);
    if (m_socket != INVALID_SOCKET && m_calls.shutdown)
        m_calls.shutdown(m_socket);
}

// Unlike Drop, this also forgets the host.
void cvSocketBase::Close()
{
    Drop();
    m_host.clear();
}

// Logged at level 4 with the module and line where the exception was thrown.
int32_t cvSocketBase::Failed(const cvException& failure)
{
    if (m_rethrow)
        throw failure;
    CL_WriteLog(4, kSource, L"(cvCOM) %s, at %s (%d)", failure.Message().c_str(), failure.Module().c_str(),
                static_cast<int>(failure.Line()));
    return failure.Code();
}

int32_t cvSocketBase::Connect(const std::wstring& text)
{
    try
    {
        ConnectOrThrow(text);
        return 0;
    }
    catch (const cvException& failure)
    {
        return Failed(failure);
    }
}

int32_t cvSocketBase::Send(uint16_t methodId, const std::vector<uint8_t>& body)
{
    try
    {
        SendOrThrow(methodId, body);
        return 0;
    }
    catch (const cvException& failure)
    {
        return Failed(failure);
    }
}

int32_t cvSocketBase::Receive(uint16_t& methodId, std::vector<uint8_t>& body)
{
    try
    {
        ReceiveOrThrow(methodId, body);
        return 0;
    }
    catch (const cvException& failure)
    {
        return Failed(failure);
    }
}

void cvSocketBase::ConnectOrThrow(const std::wstring& text)
{
    // Dropping first means a connect never leaves an older connection open.
    Drop();
    m_host.clear();
    std::wstring host;
    unsigned port = m_port;
    // m_port is the default when the text names no port; the port found replaces it, so the next
    // connect defaults to that port.
    cvUtils::TcpComms::getHostAndPort(text, m_port, host, port);
    m_host = host;
    m_port = port;

    cvUtils::Instancing::descriptionOfPort(port);  // throws for a port without a service
    std::wstring to = cvUtils::TcpComms::descriptionOfConnectionTo(host, port);
    CL_WriteLog(7, kSource, L"(cvCOM) Connecting to %s...", to.c_str());
    // Only the low 16 bits would reach the connect: a larger port would silently reach another.
    if (port > 65535)
        Throw(__LINE__, L"Failed trying to connect to " + to + L" - port " + std::to_wstring(port) + L" is out of range",
              CV_E_CONNECT);

    SOCKET socket = m_calls.open();
    if (socket == INVALID_SOCKET)
        Throw(__LINE__, L"Unable to create a new socket - " + SocketErrorText(), CV_E_SOCKET_CREATE);
    // Stored before the connect, so Shutdown from another thread can reach a socket that is still
    // connecting.
    SetSocket(socket);
    try
    {
        DWORD address = ResolveHost(host);
        // ResolveHost reports any failure as address 0.
        if (address == 0)
            Throw(__LINE__, L"Unable to resolve host \"" + host + L"\" - " + SocketErrorText(), CV_E_RESOLVE);
        m_calls.setSendTimeout(socket, kSendTimeout);
        SOCKADDR_IP remote = MakeSocketAddressIp(address, static_cast<WORD>(port));
        if (m_calls.connect(socket, remote, m_connectTimeout) != 0)
        {
            std::wstring error = SocketErrorText();
            Throw(__LINE__,
                  L"Failed trying to connect to " +
                      cvUtils::TcpComms::descriptionOfConnectionTo(WideFromUtf8(SocketAddressText(remote)), port) +
                      L" - " + error,
                  CV_E_CONNECT);
        }
    }
    catch (...)
    {
        // Any failure here closes the new socket before the exception leaves, so m_socket is
        // INVALID_SOCKET and m_connected stays false.
        Drop();
        throw;
    }
    // Set only after connect has returned 0.
    m_connected = true;
    CL_WriteLog(7, kSource, L"(cvCOM) Successfully connected to %s", to.c_str());
}

DWORD cvSocketBase::ResolveHost(const std::wstring& host)
{
    std::string narrow = Utf8FromWide(host);
    // A dotted address is taken as it is; anything else, a name beginning with a digit included,
    // is looked up.
    SOCKADDR_IP numeric;
    if (!narrow.empty() && narrow[0] >= '0' && narrow[0] <= '9' && ParseSocketAddress(narrow, 0, &numeric) &&
        numeric.family == SOCKET_FAMILY_INET)
        return SocketAddressIPv4(numeric);
    std::vector<SOCKADDR_IP> found;
    if (narrow.empty() || m_calls.resolve(narrow, found) != 0 || found.empty())
    {
        // An empty host is never looked up; WSAHOST_NOT_FOUND is set so the log still shows a
        // code.
        if (narrow.empty())
            WSASetLastError(WSAHOST_NOT_FOUND);
        std::wstring error = SocketErrorText();
        CL_WriteLog(3, kSource, L"(cvCOM) Unable to resolve host \"%s\" - %s", host.c_str(), error.c_str());
        return 0;
    }
    // Each resolved address is logged as a warning, and only the first one is used.
    if (found.size() > 1)
    {
        for (const SOCKADDR_IP& address : found)
        {
            std::wstring dotted = WideFromUtf8(SocketAddressText(address));
            CL_WriteLog(4, kSource, L"[cvCOM Warning]: Resolved \"%s\" to %s", host.c_str(), dotted.c_str());
        }
        CL_WriteLog(4, kSource, L"[cvCOM Warning]: Resolved host \"%s\" to %d IP addresse(s) - we're only using first one!",
                    host.c_str(), static_cast<int>(found.size()));
    }
    return SocketAddressIPv4(found[0]);
}

void cvSocketBase::SendOrThrow(uint16_t methodId, const std::vector<uint8_t>& body)
{
    if (m_socket == INVALID_SOCKET)
        Throw(__LINE__, L"Cannot send - not currently connected", CV_E_NOT_CONNECTED);
    try
    {
        // A body beyond 0xFFFFFFFF bytes cannot be described by the 32-bit length, so it fails
        // with WSAEMSGSIZE.
        if (body.size() > 0xFFFFFFFFu)
        {
            WSASetLastError(WSAEMSGSIZE);
            Throw(__LINE__, L"Could not send data (" + SocketErrorText() + L")", CV_E_SEND);
        }
        std::vector<uint8_t> frame(CV_HEADER_SIZE + body.size());
        uint32_t length = static_cast<uint32_t>(body.size());
        // Written low byte first, e.g. method 233 becomes E9 00 and a length of 300 becomes 2C 01
        // 00 00.
        const uint16_t words[3] = {CV_PACKET_ID, m_interfaceId, methodId};
        for (int i = 0; i < 3; ++i)
        {
            frame[2 * i] = static_cast<uint8_t>(words[i]);
            frame[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        }
        for (int i = 0; i < 4; ++i)
            frame[6 + i] = static_cast<uint8_t>(length >> (8 * i));
        std::copy(body.begin(), body.end(), frame.begin() + CV_HEADER_SIZE);

        // A peer that takes a byte now and then must not hold the sending thread: the whole frame
        // goes out within the frame time, as a received one must arrive.
        const ULONGLONG deadline = GetTickCount64() + m_frameTimeout;
        size_t sent = 0;
        // Counts WSAENOBUFS over the whole frame rather than in a row, since progress does not
        // reset it.
        int noBufs = 0;
        while (sent < frame.size())
        {
            // At most CV_SEND_CHUNK bytes go to each send call.
            size_t chunk = std::min(CV_SEND_CHUNK, frame.size() - sent);
            ULONGLONG now = GetTickCount64();
            int result = SOCKET_ERROR;
            // A passed deadline is never retried: WSAETIMEDOUT is set and the loop throws below.
            if (now >= deadline)
                WSASetLastError(WSAETIMEDOUT);
            else
                result = m_calls.send(m_socket, frame.data() + sent, chunk, static_cast<DWORD>(deadline - now));
            if (result > 0)
            {
                // Capped at the chunk, so an oversized count cannot move past the frame.
                sent += static_cast<size_t>(std::min<size_t>(static_cast<size_t>(result), chunk));
                continue;
            }
            if (result == SOCKET_ERROR && WSAGetLastError() == WSAENOBUFS && ++noBufs < kNoBufsTries)
            {
                CL_WriteLog(5, kSource, L"(cvCOM) Could not send data - WSAENOBUFS retrying");
                Sleep(kNoBufsPause);
                continue;
            }
            // A result of 0 or any other non-error without progress is reported as a reset, so the
            // message carries a code.
            if (result != SOCKET_ERROR)
                WSASetLastError(WSAECONNRESET);
            Throw(__LINE__, L"Could not send data (" + SocketErrorText() + L")", CV_E_SEND);
        }
    }
    catch (...)
    {
        // Part of the frame may already be on the wire and the stream cannot be realigned, so the
        // socket is dropped.
        Drop();
        throw;
    }
}

// methodId is in and out: 0 accepts any method, and any other value must match. The received id is
// written back before the check, so the caller sees it even after CV_E_METHOD_ID.
void cvSocketBase::ReceiveOrThrow(uint16_t& methodId, std::vector<uint8_t>& body)
{
    if (m_socket == INVALID_SOCKET)
        Throw(__LINE__, L"Cannot send - not currently connected", CV_E_NOT_CONNECTED);
    try
    {
        // One deadline covers both header and body, as on sending.
        ULONGLONG deadline = GetTickCount64() + m_frameTimeout;
        // One read within the frame's time: bytes, 0 (closed) or SOCKET_ERROR.
        auto readSome = [&](uint8_t* into, size_t count) {
            ULONGLONG now = GetTickCount64();
            DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
            // Waits only for the time left: 0 from the wait becomes a timeout, and a negative
            // value a socket error.
            int ready = m_calls.waitReadable(m_socket, left);
            if (ready == 0)
            {
                WSASetLastError(WSAETIMEDOUT);
                return SOCKET_ERROR;
            }
            if (ready < 0)
                return SOCKET_ERROR;
            // A closed connection reports no error of its own: no older code is shown with it.
            WSASetLastError(0);
            return m_calls.receive(m_socket, into, count);
        };

        uint8_t header[CV_HEADER_SIZE];
        size_t got = 0;
        int noBufs = 0;
        while (got < CV_HEADER_SIZE)
        {
            int result = readSome(header + got, CV_HEADER_SIZE - got);
            if (result > 0)
            {
                got += static_cast<size_t>(result);
                continue;
            }
            // WSAENOBUFS while reading the header is retried as on sending; a close, a timeout or
            // any other error ends in CV_E_RESET.
            if (result == SOCKET_ERROR && WSAGetLastError() == WSAENOBUFS && ++noBufs < kNoBufsTries)
            {
                CL_WriteLog(5, kSource, L"recv returned error WSAENOBUFS -- retrying");
                Sleep(kNoBufsPause);
                continue;
            }
            m_connected = false;
            std::wstring error = SocketErrorText();
            Throw(__LINE__,
                  L"Connection with " + cvUtils::TcpComms::descriptionOfConnectionFrom(m_host, m_port) +
                      L" was reset (recv returned " + std::to_wstring(result) + L", error \"" + error + L"\")",
                  CV_E_RESET);
        }
        // Decoded low byte first, matching the way SendOrThrow writes them.
        uint16_t packetId = static_cast<uint16_t>(header[0] | (header[1] << 8));
        uint16_t interfaceId = static_cast<uint16_t>(header[2] | (header[3] << 8));
        uint16_t received = static_cast<uint16_t>(header[4] | (header[5] << 8));
        uint32_t length = static_cast<uint32_t>(header[6]) | (static_cast<uint32_t>(header[7]) << 8) |
                          (static_cast<uint32_t>(header[8]) << 16) | (static_cast<uint32_t>(header[9]) << 24);
        // Checked in order, packet id, interface id, method id, then length, before any body byte
        // is read.
        if (packetId != CV_PACKET_ID)
            Throw(__LINE__, std::to_wstring(packetId) + L" is not an cvCOM Corvane id, expected " + std::to_wstring(CV_PACKET_ID),
                  CV_E_PACKET_ID);
        if (interfaceId != m_interfaceId)
            Throw(__LINE__,
                  std::to_wstring(interfaceId) + L" is the wrong interface id, expected " + std::to_wstring(m_interfaceId),
                  CV_E_INTERFACE_ID);
        uint16_t expected = methodId;
        methodId = received;
        if (expected != 0 && expected != received)
            Throw(__LINE__, std::to_wstring(received) + L" is the wrong method id, expected " + std::to_wstring(expected),
                  CV_E_METHOD_ID);
        // The limit is checked before the body is allocated, so a bad length cannot cause a huge
        // allocation.
        if (length > CV_MAX_BODY)
            Throw(__LINE__,
                  L"Packet body of " + std::to_wstring(length) + L" bytes is larger than the limit of " +
                      std::to_wstring(CV_MAX_BODY) + L" bytes",
                  CV_E_SHORT_BODY);

        body.assign(length, 0);
        size_t have = 0;
        while (have < length)
        {
            int result = readSome(body.data() + have, length - have);
            if (result >= 1)
            {
                have += static_cast<size_t>(result);
                continue;
            }
            // A timeout mid-body counts as a reset; a close or other error is a short body, e.g. a
            // length of 100 with 40 read gives "need another 60 (out of 100)".
            if (result == SOCKET_ERROR && WSAGetLastError() == WSAETIMEDOUT)
            {
                std::wstring error = SocketErrorText();
                Throw(__LINE__,
                      L"Connection with " + cvUtils::TcpComms::descriptionOfConnectionFrom(m_host, m_port) +
                          L" was reset (recv returned " + std::to_wstring(result) + L", error \"" + error + L"\")",
                      CV_E_RESET);
            }
            Throw(__LINE__,
                  L"Didn't receive all of packet body, need another " + std::to_wstring(length - have) + L" (out of " +
                      std::to_wstring(length) + L") bytes",
                  CV_E_SHORT_BODY);
        }
    }
    catch (...)
    {
        // Any failure, a bad header included, drops the socket, because the rest of the stream
        // cannot be framed again.
        Drop();
        throw;
    }
}

// Server endpoints rethrow, so their failures reach the receiver's loop as exceptions.
cvSocketServer::cvSocketServer(uint16_t interfaceId, unsigned port) : cvSocketBase(interfaceId, port, true) {}

cvSocketServer::~cvSocketServer()
{
    // A derived class stops its receiver before its own parts go; this is the last guard.
    m_stop = true;
    // Shutdown wakes a receiver blocked in a read so that Join can return; Close runs only once
    // the receiver has ended.
    Shutdown();
    m_receiver.Join();
    Close();
}
