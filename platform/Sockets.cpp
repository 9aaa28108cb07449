/*
 * Wraps POSIX sockets behind a Windows-socket style interface: calls return SOCKET_ERROR or
 * INVALID_SOCKET and set the last socket error from errno. Every socket made while a thread has a
 * CNetworkScopeUse in force joins that scope in a shared map under one lock, so Cancel can shut
 * all of them down and CloseSocket takes them out again. SOCKADDR_IN4 keeps the port in network
 * order like sockaddr_in, while SOCKADDR_IP keeps it in host order and holds either family. Calls
 * a signal interrupts are retried, except close, and timed waits run to deadlines on the monotonic
 * clock.
 */
#include "platform/Sockets.h"
#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include "platform/WinError.h"

// Both IPv4 forms keep the port in network byte order; only their sizes are checked here, and the
// fields are copied one by one below.
static_assert(sizeof(SOCKADDR_IN4) == sizeof(sockaddr_in), "SOCKADDR_IN4 mirrors sockaddr_in");

// Maps the current errno to the last socket error; callers pair it with SOCKET_ERROR or
// INVALID_SOCKET through the comma operator.
static int Fail()
{
    return SetLastSocketErrorFromErrno(errno);
}

// ---- network scopes ----------------------------------------------------------------------------

namespace
{
// Every socket that belongs to a scope, by descriptor. A scope's sockets are shut down under this
// lock, and a descriptor leaves the map under it before it is closed.
std::mutex g_scopeLock;
// A descriptor maps to at most one scope; a descriptor number the system hands out again
// overwrites any old entry in Adopt.
std::unordered_map<int, CNetworkScope*> g_scoped;
// The map's size, read without the lock: closing a socket costs nothing while no scope is used.
std::atomic<size_t> g_scopedCount{0};
// The scope set by the innermost CNetworkScopeUse on this thread, or null; only sockets created
// while it is set are tracked.
thread_local CNetworkScope* t_scope = nullptr;

// A new descriptor joins the calling thread's scope. false when that scope has been cancelled:
// the descriptor is closed and the last error is WSAECONNABORTED.
bool Adopt(int fd)
{
    CNetworkScope* scope = t_scope;
    if (!scope)
        return true;
    {
        std::lock_guard<std::mutex> lock(g_scopeLock);
        // The cancel flag is read under the same lock Cancel holds, so a socket is either in the
        // map before Cancel walks it or sees the flag and is closed here.
        if (!scope->IsCancelled())
        {
            g_scoped[fd] = scope;
            g_scopedCount.store(g_scoped.size());
            return true;
        }
    }
    // Closed outside the lock; the descriptor never entered the map, so there is nothing to
    // forget.
    close(fd);
    WSASetLastError(WSAECONNABORTED);
    return false;
}

void Forget(int fd)
{
    // With no tracked socket anywhere, the lock and the lookup are skipped.
    if (g_scopedCount.load() == 0)
        return;
    std::lock_guard<std::mutex> lock(g_scopeLock);
    // Only an erased entry changes the count; a descriptor that was never tracked changes nothing.
    if (g_scoped.erase(fd))
        g_scopedCount.store(g_scoped.size());
}

// Closes a descriptor this file opened, on a failure path (the last error stays as it was).
void Discard(int fd)
{
    // The entry goes first, so a Cancel cannot shut down this number after close has freed it for
    // reuse by another socket.
    Forget(fd);
    close(fd);
}
}  // namespace

// Drops every entry of this scope without closing the descriptors; they stay open but untracked,
// and a later CloseSocket on them finds nothing to erase.
CNetworkScope::~CNetworkScope()
{
    std::lock_guard<std::mutex> lock(g_scopeLock);
    for (auto it = g_scoped.begin(); it != g_scoped.end();)
        it = it->second == this ? g_scoped.erase(it) : std::next(it);
    g_scopedCount.store(g_scoped.size());
}

void CNetworkScope::Cancel()
{
    std::lock_guard<std::mutex> lock(g_scopeLock);
    // Set under the lock, so Adopt refuses every later socket; shutdown rather than close wakes
    // threads blocked on these sockets and leaves the descriptors for their owners to close.
    m_cancelled.store(true);
    for (const auto& [fd, scope] : g_scoped)
        if (scope == this)
            shutdown(fd, SHUT_RDWR);
}

// Walks the whole map, so the cost grows with every tracked socket of every scope.
size_t CNetworkScope::SocketCount() const
{
    std::lock_guard<std::mutex> lock(g_scopeLock);
    size_t count = 0;
    for (const auto& entry : g_scoped)
        count += entry.second == this ? 1 : 0;
    return count;
}

// Saves the thread's previous scope so uses nest; a null scope stops tracking until this object is
// destroyed.
CNetworkScopeUse::CNetworkScopeUse(CNetworkScope* scope) : m_previous(t_scope)
{
    t_scope = scope;
}

CNetworkScopeUse::~CNetworkScopeUse()
{
    // Restoring the saved scope needs the uses on a thread to end in the reverse order of their
    // creation.
    t_scope = m_previous;
}

// ---- addresses and sockets ----------------------------------------------------------------------

static void ToNative(const SOCKADDR_IN4& from, sockaddr_in& to)
{
    // Zeroed first so sin_zero is zero; port and address are already in network order and copied
    // as they are.
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = from.port;
    std::memcpy(&to.sin_addr, from.address, 4);
}

SOCKADDR_IN4 MakeSocketAddress(DWORD address, WORD port)
{
    SOCKADDR_IN4 result;
    std::memset(&result, 0, sizeof(result));
    result.family = SOCKET_FAMILY_INET;
    result.port = htons(port);
    DWORD network = htonl(address);
    std::memcpy(result.address, &network, 4);
    return result;
}

WORD SocketAddressPort(const SOCKADDR_IN4& address)
{
    return ntohs(address.port);
}

// Creates the socket, tracks it in the thread's scope, then sets SO_REUSEADDR, binds and listens;
// a failing step closes the socket and keeps that step's error.
SOCKET ListenTcp(const SOCKADDR_IN4& local, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        Fail();
        return INVALID_SOCKET;
    }
    if (!Adopt(fd))
        return INVALID_SOCKET;
    int on = 1;
    sockaddr_in native;
    ToNative(local, native);
    // SO_REUSEADDR lets a restarted listener bind a port whose old connections are still in
    // TIME_WAIT; a backlog of zero or less asks for SOMAXCONN.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&native), sizeof(native)) != 0 ||
        listen(fd, backlog > 0 ? backlog : SOMAXCONN) != 0)
    {
        // errno is saved before Discard, whose close could overwrite it.
        int err = errno;
        Discard(fd);
        SetLastSocketErrorFromErrno(err);
        return INVALID_SOCKET;
    }
    return fd;
}

// Retries an accept a signal interrupted; the new socket joins the calling thread's scope, not the
// listener's.
SOCKET AcceptTcp(SOCKET listener, SOCKADDR_IN4* peer, int* length)
{
    sockaddr_in native;
    socklen_t nativeLength = sizeof(native);
    std::memset(&native, 0, sizeof(native));
    int fd;
    do
        fd = accept4(listener, reinterpret_cast<sockaddr*>(&native), &nativeLength, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        Fail();
        return INVALID_SOCKET;
    }
    if (!Adopt(fd))
        return INVALID_SOCKET;
    if (peer)
    {
        std::memset(peer, 0, sizeof(*peer));
        // Family and port are copied as the system gave them, so the port stays in network order;
        // length reports the address length the system returned.
        peer->family = native.sin_family;
        peer->port = native.sin_port;
        std::memcpy(peer->address, &native.sin_addr, 4);
    }
    if (length)
        *length = static_cast<int>(nativeLength);
    return fd;
}

// Compares against the mapped codes of errors that belong to one attempt or to a passing shortage
// (descriptors, memory, a peer gone before the accept finished, network trouble) rather than to
// the listener, so an accept loop can go on after them.
bool IsTransientAcceptError(int wsaCode)
{
    static const int transient[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO,
                                    EPERM,  ETIMEDOUT, ENETDOWN, EHOSTUNREACH, ENETUNREACH};
    for (int err : transient)
        if (WsaErrorFromErrno(err) == wsaCode)
            return true;
    return false;
}

// Blocks without a time limit, retrying a connect a signal interrupted; on failure the socket is
// closed and the connect's error becomes the last error.
SOCKET ConnectTcp(const SOCKADDR_IN4& remote)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        Fail();
        return INVALID_SOCKET;
    }
    if (!Adopt(fd))
        return INVALID_SOCKET;
    sockaddr_in native;
    ToNative(remote, native);
    int rc;
    do
        rc = connect(fd, reinterpret_cast<sockaddr*>(&native), sizeof(native));
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
        int err = errno;
        Discard(fd);
        SetLastSocketErrorFromErrno(err);
        return INVALID_SOCKET;
    }
    return fd;
}

// Loops over partial sends until every byte is out, as long as the socket's send timeout allows;
// MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and a zero length returns 0 at
// once.
int SendAll(SOCKET socket, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0)
    {
        ssize_t sent = send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent < 0)
        {
            if (errno == EINTR)
                continue;
            return Fail(), SOCKET_ERROR;
        }
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return 0;
}

// Non-blocking sends under two limits: one wait for room lasts at most stallMilliseconds, and the
// total deadline is checked only when the buffer is full. With stall 5000 and total 30000, a peer
// that stops reading fails after 5 s, while one that drains slowly can go on until the first full
// buffer after 30 s, which fails with WSAETIMEDOUT.
int SendAllWithin(SOCKET socket, const void* data, size_t length, DWORD stallMilliseconds, DWORD totalMilliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(totalMilliseconds);
    const char* bytes = static_cast<const char*>(data);
    while (length > 0)
    {
        ssize_t sent = send(socket, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Fail(), SOCKET_ERROR;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            // left turns negative once the deadline has passed; then no poll is made and rc stays
            // 0, which reports a timeout.
            const long long wait = std::min<long long>(stallMilliseconds, left);
            int rc = 0;
            if (wait > 0)
            {
                pollfd entry{socket, POLLOUT, 0};
                do
                    rc = poll(&entry, 1, static_cast<int>(wait));
                while (rc < 0 && errno == EINTR);
                if (rc < 0)
                    return Fail(), SOCKET_ERROR;
            }
            // The poll timing out means no room came within the stall limit.
            if (rc == 0)
            {
                WSASetLastError(WSAETIMEDOUT);
                return SOCKET_ERROR;
            }
            // Room was signalled; POLLERR or POLLHUP also end the poll, and the next send then
            // reports the socket's error.
            continue;
        }
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return 0;
}

// One non-blocking send: returns the bytes taken, possibly fewer than length, or SOCKET_ERROR with
// a would-block error when the buffer is full.
int SendSome(SOCKET socket, const void* data, size_t length)
{
    ssize_t sent;
    do
        sent = send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return Fail(), SOCKET_ERROR;
    return static_cast<int>(sent);
}

// Blocking receive; 0 means the peer closed its side, and a receive timeout comes back as
// SOCKET_ERROR.
int ReceiveSome(SOCKET socket, void* buffer, size_t length)
{
    ssize_t received;
    do
        received = recv(socket, buffer, length, 0);
    while (received < 0 && errno == EINTR);
    if (received < 0)
        return Fail(), SOCKET_ERROR;
    return static_cast<int>(received);
}

// 1 when poll reports any event on the socket, an error or hang-up included, 0 on timeout; a wait
// retried after a signal starts its full timeout again.
int WaitReadable(SOCKET socket, DWORD milliseconds)
{
    pollfd entry{socket, POLLIN, 0};
    int rc;
    do
        rc = poll(&entry, 1, milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds));
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return Fail(), SOCKET_ERROR;
    return rc > 0 ? 1 : 0;
}

// FIONREAD gives the bytes queued for reading; a negative answer is reported as 0.
int BytesWaiting(SOCKET socket, DWORD* count)
{
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0)
        return Fail(), SOCKET_ERROR;
    *count = waiting > 0 ? static_cast<DWORD>(waiting) : 0;
    return 0;
}

// Splits milliseconds into seconds and microseconds, so 2500 gives 2 s and 500000 µs; 0 means the
// calls never time out.
int SetSocketTimeouts(SOCKET socket, DWORD receiveMilliseconds, DWORD sendMilliseconds)
{
    timeval receive{static_cast<time_t>(receiveMilliseconds / 1000),
                    static_cast<suseconds_t>((receiveMilliseconds % 1000) * 1000)};
    timeval send{static_cast<time_t>(sendMilliseconds / 1000),
                 static_cast<suseconds_t>((sendMilliseconds % 1000) * 1000)};
    if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof(receive)) != 0 ||
        setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof(send)) != 0)
        return Fail(), SOCKET_ERROR;
    return 0;
}

// When on, small writes go out at once instead of being held back by Nagle's algorithm.
int SetSocketNoDelay(SOCKET socket, bool on)
{
    int value = on ? 1 : 0;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0)
        return Fail(), SOCKET_ERROR;
    return 0;
}

int ShutdownSocket(SOCKET socket, int how)
{
    // Any value other than SD_RECEIVE or SD_SEND shuts both directions.
    int native = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
    if (shutdown(socket, native) != 0)
        return Fail(), SOCKET_ERROR;
    return 0;
}

int CloseSocket(SOCKET socket)
{
    // Leaves the scope map before close, in the same order and for the same reason as Discard.
    Forget(socket);
    // The descriptor is gone after close whatever it reports, so EINTR is not retried.
    if (close(socket) != 0 && errno != EINTR)
        return Fail(), SOCKET_ERROR;
    return 0;
}

// Reads into sockaddr_storage so any family fits; only an IPv4 address fills port and address,
// another family leaves them zero with its family set. The port stays in network order.
int GetSocketLocalAddress(SOCKET socket, SOCKADDR_IN4* address, int* length)
{
    sockaddr_storage native;
    socklen_t nativeLength = sizeof(native);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&native), &nativeLength) != 0)
        return Fail(), SOCKET_ERROR;
    std::memset(address, 0, sizeof(*address));
    address->family = native.ss_family;
    if (native.ss_family == AF_INET)
    {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&native);
        address->port = in->sin_port;
        std::memcpy(address->address, &in->sin_addr, 4);
    }
    if (length)
        *length = static_cast<int>(nativeLength);
    return 0;
}

// ---- Addresses of either family, names, time-limited connects, UDP and waits ----

static_assert(sizeof(sockaddr_in6) <= sizeof(sockaddr_storage), "native addresses fit");

// Returns the length bind and connect need; every family other than IPv6 is written as IPv4, and
// the host-order port is converted here.
static socklen_t ToNative(const SOCKADDR_IP& from, sockaddr_storage& to)
{
    std::memset(&to, 0, sizeof(to));
    if (from.family == SOCKET_FAMILY_INET6)
    {
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(from.port);
        std::memcpy(&in6->sin6_addr, from.address, 16);
        in6->sin6_scope_id = from.scopeId;
        return sizeof(sockaddr_in6);
    }
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(from.port);
    std::memcpy(&in->sin_addr, from.address, 4);
    return sizeof(sockaddr_in);
}

// false for a family other than IPv4 and IPv6.
static bool FromNative(const sockaddr* from, SOCKADDR_IP& to)
{
    // Zeroed first, so on false the result is all zero.
    std::memset(&to, 0, sizeof(to));
    if (from->sa_family == AF_INET)
    {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(from);
        to.family = SOCKET_FAMILY_INET;
        to.port = ntohs(in->sin_port);
        std::memcpy(to.address, &in->sin_addr, 4);
        return true;
    }
    if (from->sa_family == AF_INET6)
    {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(from);
        to.family = SOCKET_FAMILY_INET6;
        to.port = ntohs(in6->sin6_port);
        std::memcpy(to.address, &in6->sin6_addr, 16);
        to.scopeId = in6->sin6_scope_id;
        return true;
    }
    return false;
}

// Every family other than IPv6 opens an IPv4 socket, matching ToNative.
static int NativeFamily(WORD family)
{
    return family == SOCKET_FAMILY_INET6 ? AF_INET6 : AF_INET;
}

// Unlike MakeSocketAddress, the port stays in host order as SOCKADDR_IP keeps it; only the address
// goes into network order.
SOCKADDR_IP MakeSocketAddressIp(DWORD address, WORD port)
{
    SOCKADDR_IP result;
    std::memset(&result, 0, sizeof(result));
    result.family = SOCKET_FAMILY_INET;
    result.port = port;
    DWORD network = htonl(address);
    std::memcpy(result.address, &network, 4);
    return result;
}

SOCKADDR_IP SocketAddressIpFrom(const SOCKADDR_IN4& address)
{
    SOCKADDR_IP result;
    std::memset(&result, 0, sizeof(result));
    result.family = SOCKET_FAMILY_INET;
    // The port turns from network to host order; the address bytes are already in network order.
    result.port = ntohs(address.port);
    std::memcpy(result.address, address.address, 4);
    return result;
}

bool SocketAddressIpToIn4(const SOCKADDR_IP& address, SOCKADDR_IN4* result)
{
    // false for IPv6, with result left as it was.
    if (address.family != SOCKET_FAMILY_INET)
        return false;
    std::memset(result, 0, sizeof(*result));
    result->family = SOCKET_FAMILY_INET;
    result->port = htons(address.port);
    std::memcpy(result->address, address.address, 4);
    return true;
}

DWORD SocketAddressIPv4(const SOCKADDR_IP& address)
{
    if (address.family != SOCKET_FAMILY_INET)
        return 0;
    DWORD network;
    std::memcpy(&network, address.address, 4);
    return ntohl(network);
}

// An IPv6 scope is appended as its number, so fe80::1 with scope 2 gives "fe80::1%2"; an unknown
// family or a failed conversion gives an empty string.
std::string SocketAddressText(const SOCKADDR_IP& address)
{
    char text[INET6_ADDRSTRLEN + 16] = {};
    if (address.family == SOCKET_FAMILY_INET6)
    {
        if (!inet_ntop(AF_INET6, address.address, text, sizeof(text)))
            return std::string();
        std::string result(text);
        if (address.scopeId != 0)
            result += "%" + std::to_string(address.scopeId);
        return result;
    }
    if (address.family != SOCKET_FAMILY_INET || !inet_ntop(AF_INET, address.address, text, sizeof(text)))
        return std::string();
    return text;
}

bool ParseSocketAddress(const std::string& text, WORD port, SOCKADDR_IP* result)
{
    // An embedded NUL is refused because the C calls would read only up to it and accept a shorter
    // text than the one given.
    if (text.empty() || text.find('\0') != std::string::npos)
        return false;
    std::memset(result, 0, sizeof(*result));
    if (inet_pton(AF_INET, text.c_str(), result->address) == 1)
    {
        result->family = SOCKET_FAMILY_INET;
        result->port = port;
        return true;
    }
    // IPv6, with a scope suffix ("%2" or "%lo") where there is one.
    if (text.find(':') == std::string::npos)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // AI_NUMERICHOST keeps the resolver from any name lookup, while getaddrinfo still reads the
    // scope suffix inet_pton would refuse.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &list) != 0 || !list)
        return false;
    bool ok = FromNative(list->ai_addr, *result);
    freeaddrinfo(list);
    // The port is set even on failure, after FromNative zeroed the result.
    result->port = port;
    return ok;
}

// Splits the resolver's answer by family, drops duplicates and clears the port; both outputs are
// cleared first and filled only on success.
int ResolveHost(const std::string& host, std::vector<SOCKADDR_IP>* ipv4, std::vector<SOCKADDR_IP>* ipv6)
{
    if (ipv4)
        ipv4->clear();
    if (ipv6)
        ipv6->clear();
    // An empty name or one with an embedded NUL is an unknown host without asking the resolver.
    if (host.empty() || host.find('\0') != std::string::npos)
    {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return WSAHOST_NOT_FOUND;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0)
    {
        // errno goes along because EAI_SYSTEM leaves its cause there.
        int code = WsaErrorFromAddrInfo(rc, errno);
        if (list)
            freeaddrinfo(list);
        WSASetLastError(code);
        return code;
    }
    std::vector<SOCKADDR_IP> found4, found6;
    for (addrinfo* entry = list; entry; entry = entry->ai_next)
    {
        SOCKADDR_IP address;
        if (!entry->ai_addr || !FromNative(entry->ai_addr, address))
            continue;
        address.port = 0;
        std::vector<SOCKADDR_IP>& target = address.family == SOCKET_FAMILY_INET ? found4 : found6;
        // Duplicates are found by a linear search; comparing all 16 bytes is exact for IPv4 too,
        // since FromNative zeroed the rest.
        bool seen = false;
        for (const SOCKADDR_IP& known : target)
            seen = seen || (std::memcmp(known.address, address.address, 16) == 0 &&
                            known.scopeId == address.scopeId);
        if (!seen)
            target.push_back(address);
    }
    freeaddrinfo(list);
    // An answer holding only other families counts as no data.
    if (found4.empty() && found6.empty())
    {
        WSASetLastError(WSANO_DATA);
        return WSANO_DATA;
    }
    if (ipv4)
        *ipv4 = std::move(found4);
    if (ipv6)
        *ipv6 = std::move(found6);
    return 0;
}

int LookupServicePort(const std::string& service, const char* protocol, WORD* port)
{
    if (service.empty() || service.find('\0') != std::string::npos)
    {
        WSASetLastError(WSANO_DATA);
        return SOCKET_ERROR;
    }
    // A number is read here: the resolver keeps only its low 16 bits (90536 would be 25000).
    const unsigned char first = static_cast<unsigned char>(service[0]);
    if (std::isdigit(first) || first == '+' || first == '-' || std::isspace(first))
    {
        // Only plain decimal digits pass: a sign, blank or any other character sets value to 0,
        // which is refused below, and the loop stops once value passes 65535 so it cannot
        // overflow. "21" gives 21, while "0" and "70000" are refused.
        unsigned long value = 0;
        for (char c : service)
        {
            if (c < '0' || c > '9' || value > 65535)
            {
                value = 0;
                break;
            }
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value < 1 || value > 65535)
        {
            WSASetLastError(ERROR_INVALID_PARAMETER);
            return SOCKET_ERROR;
        }
        *port = static_cast<WORD>(value);
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_PASSIVE;
    // A name is looked up as an IPv4 service of the given protocol; anything but "udp", null
    // included, means TCP.
    bool udp = protocol && std::strcmp(protocol, "udp") == 0;
    hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = udp ? IPPROTO_UDP : IPPROTO_TCP;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(nullptr, service.c_str(), &hints, &list);
    if (rc != 0 || !list)
    {
        int code = rc != 0 ? WsaErrorFromAddrInfo(rc, errno) : WSANO_DATA;
        if (list)
            freeaddrinfo(list);
        // A service name the system does not know is "no data" rather than an unknown host.
        WSASetLastError(code == WSAHOST_NOT_FOUND ? WSANO_DATA : code);
        return SOCKET_ERROR;
    }
    *port = ntohs(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_port);
    freeaddrinfo(list);
    return 0;
}

// An unconnected TCP socket of the family, tracked in the thread's scope, for ConnectSocket.
SOCKET OpenTcpSocket(WORD family)
{
    int fd = socket(NativeFamily(family), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail(), INVALID_SOCKET;
    if (!Adopt(fd))
        return INVALID_SOCKET;
    return fd;
}

// Rounds toward zero and clamps to poll's int range: 0 once the deadline has passed, never
// negative.
static int RemainingMilliseconds(const timespec& deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return left <= 0 ? 0 : left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// On the monotonic clock, so setting the system time does not move it; 10.9 s plus 250 ms gives
// tv_nsec 1150000000, carried to 11 s and 150000000.
static timespec DeadlineAfter(DWORD milliseconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}

int ConnectSocket(SOCKET socket, const SOCKADDR_IP& remote, DWORD milliseconds)
{
    return ConnectSocket(socket, remote, milliseconds, -1);
}

// With a time limit the socket is non-blocking for the connect only, and its old flags are
// restored afterwards; a cancelDescriptor of 0 or more ends the wait as soon as it turns readable,
// reported as EINTR's socket error.
int ConnectSocket(SOCKET socket, const SOCKADDR_IP& remote, DWORD milliseconds, int cancelDescriptor)
{
    sockaddr_storage native;
    socklen_t length = ToNative(remote, native);
    if (milliseconds == INFINITE)
    {
        int rc = connect(socket, reinterpret_cast<sockaddr*>(&native), length);
        // A blocking connect a signal interrupts keeps going, so it is not called again: poll
        // waits for it to finish and SO_ERROR gives its outcome.
        if (rc != 0 && errno == EINTR)
        {
            // The connect goes on in the background: wait for its outcome.
            pollfd entry{socket, POLLOUT, 0};
            while ((rc = poll(&entry, 1, -1)) < 0 && errno == EINTR)
            {
            }
            int err = 0;
            socklen_t errLength = sizeof(err);
            if (rc < 0 || getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &errLength) != 0)
                return Fail(), SOCKET_ERROR;
            if (err != 0)
                return SetLastSocketErrorFromErrno(err), SOCKET_ERROR;
            return 0;
        }
        return rc != 0 ? (Fail(), SOCKET_ERROR) : 0;
    }
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
        return Fail(), SOCKET_ERROR;
    int rc = connect(socket, reinterpret_cast<sockaddr*>(&native), length);
    int err = rc == 0 ? 0 : errno;
    // EINTR is taken like EINPROGRESS, since the connect goes on in the background.
    if (rc != 0 && (err == EINPROGRESS || err == EINTR))
    {
        timespec deadline = DeadlineAfter(milliseconds);
        pollfd entries[2] = {{socket, POLLOUT, 0}, {cancelDescriptor, POLLIN, 0}};
        const nfds_t count = cancelDescriptor >= 0 ? 2 : 1;
        for (;;)
        {
            rc = poll(entries, count, RemainingMilliseconds(deadline));
            if (rc < 0 && errno == EINTR)
                continue;
            break;
        }
        if (rc < 0)
            err = errno;
        else if (rc == 0)
            err = ETIMEDOUT;
        else if (entries[0].revents == 0)
            err = EINTR;  // cancelled
        else
        {
            socklen_t errLength = sizeof(err);
            // SO_ERROR holds the connect's outcome, 0 on success; POLLERR or POLLHUP also end up
            // here.
            if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &errLength) != 0)
                err = errno;
        }
    }
    // The flags are restored on every path past this point; a failure to restore them counts only
    // when the connect itself succeeded.
    if (fcntl(socket, F_SETFL, flags) != 0 && err == 0)
        err = errno;
    if (err != 0)
        return SetLastSocketErrorFromErrno(err), SOCKET_ERROR;
    return 0;
}

SOCKET ConnectTcp(const SOCKADDR_IP& remote, DWORD milliseconds)
{
    return ConnectTcp(remote, milliseconds, -1);
}

SOCKET ConnectTcp(const SOCKADDR_IP& remote, DWORD milliseconds, int cancelDescriptor)
{
    SOCKET fd = OpenTcpSocket(remote.family);
    if (fd == INVALID_SOCKET)
        return INVALID_SOCKET;
    if (ConnectSocket(fd, remote, milliseconds, cancelDescriptor) != 0)
    {
        // The connect's error is kept across Discard so the caller sees why the connect failed.
        int code = WSAGetLastError();
        Discard(fd);
        WSASetLastError(code);
        return INVALID_SOCKET;
    }
    return fd;
}

// The same steps as the IPv4 listener, with the address length chosen by family.
SOCKET ListenTcp(const SOCKADDR_IP& local, int backlog)
{
    int fd = socket(NativeFamily(local.family), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail(), INVALID_SOCKET;
    if (!Adopt(fd))
        return INVALID_SOCKET;
    int on = 1;
    sockaddr_storage native;
    socklen_t length = ToNative(local, native);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&native), length) != 0 ||
        listen(fd, backlog > 0 ? backlog : SOMAXCONN) != 0)
    {
        int err = errno;
        Discard(fd);
        SetLastSocketErrorFromErrno(err);
        return INVALID_SOCKET;
    }
    return fd;
}

SOCKET AcceptTcp(SOCKET listener, SOCKADDR_IP* peer)
{
    sockaddr_storage native;
    socklen_t length = sizeof(native);
    std::memset(&native, 0, sizeof(native));
    int fd;
    do
        fd = accept4(listener, reinterpret_cast<sockaddr*>(&native), &length, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Fail(), INVALID_SOCKET;
    if (!Adopt(fd))
        return INVALID_SOCKET;
    // A peer of another family is reported as all zero rather than failing the accept.
    if (peer && !FromNative(reinterpret_cast<sockaddr*>(&native), *peer))
        std::memset(peer, 0, sizeof(*peer));
    return fd;
}

int GetSocketLocalAddress(SOCKET socket, SOCKADDR_IP* address)
{
    sockaddr_storage native;
    socklen_t length = sizeof(native);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&native), &length) != 0)
        return Fail(), SOCKET_ERROR;
    // EAFNOSUPPORT for a socket whose address is neither IPv4 nor IPv6.
    if (!FromNative(reinterpret_cast<sockaddr*>(&native), *address))
        return SetLastSocketErrorFromErrno(EAFNOSUPPORT), SOCKET_ERROR;
    return 0;
}

int GetSocketPeerAddress(SOCKET socket, SOCKADDR_IP* address)
{
    sockaddr_storage native;
    socklen_t length = sizeof(native);
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&native), &length) != 0)
        return Fail(), SOCKET_ERROR;
    // As for the local address, a family other than IPv4 or IPv6 fails with EAFNOSUPPORT.
    if (!FromNative(reinterpret_cast<sockaddr*>(&native), *address))
        return SetLastSocketErrorFromErrno(EAFNOSUPPORT), SOCKET_ERROR;
    return 0;
}

// Binds a datagram socket tracked in the thread's scope; a port of 0 lets the system choose one.
SOCKET OpenUdp(const SOCKADDR_IP& local)
{
    int fd = socket(NativeFamily(local.family), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Fail(), INVALID_SOCKET;
    if (!Adopt(fd))
        return INVALID_SOCKET;
    sockaddr_storage native;
    socklen_t length = ToNative(local, native);
    if (bind(fd, reinterpret_cast<sockaddr*>(&native), length) != 0)
    {
        int err = errno;
        Discard(fd);
        SetLastSocketErrorFromErrno(err);
        return INVALID_SOCKET;
    }
    return fd;
}

// Sends one datagram on a connected socket and returns the bytes sent.
int SendDatagram(SOCKET socket, const void* data, size_t length)
{
    ssize_t sent;
    do
        sent = send(socket, data, length, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return Fail(), SOCKET_ERROR;
    return static_cast<int>(sent);
}

// One poll over the sockets and then the event descriptors, in that order, so results are read
// back by the same index; returns how many entries became ready, each counted once.
int WaitSockets(std::span<SOCKET_WAIT> sockets, std::span<POLLABLE_WAIT> events, DWORD milliseconds)
{
    std::vector<pollfd> entries;
    entries.reserve(sockets.size() + events.size());
    for (SOCKET_WAIT& wait : sockets)
    {
        short wanted = 0;
        if (wait.wanted & SOCKET_WAIT_READ)
            wanted |= POLLIN;
        if (wait.wanted & SOCKET_WAIT_WRITE)
            wanted |= POLLOUT;
        entries.push_back(pollfd{wait.socket, wanted, 0});
        wait.found = 0;
    }
    for (POLLABLE_WAIT& wait : events)
    {
        entries.push_back(pollfd{wait.descriptor, POLLIN, 0});
        wait.ready = false;
    }
    // For INFINITE the deadline is never read.
    timespec deadline = DeadlineAfter(milliseconds == INFINITE ? 0 : milliseconds);
    int rc;
    for (;;)
    {
        // A retry after a signal waits only for what is left of the deadline, so the total wait
        // does not grow.
        int timeout = milliseconds == INFINITE ? -1 : RemainingMilliseconds(deadline);
        rc = poll(entries.data(), entries.size(), timeout);
        if (rc < 0 && errno == EINTR)
            continue;
        break;
    }
    if (rc < 0)
        return Fail(), SOCKET_ERROR;
    int ready = 0;
    size_t index = 0;
    for (SOCKET_WAIT& wait : sockets)
    {
        short got = entries[index++].revents;
        if (got & POLLIN)
            wait.found |= SOCKET_WAIT_READ;
        if (got & POLLOUT)
            wait.found |= SOCKET_WAIT_WRITE;
        // Errors, hang-ups and invalid descriptors show as SOCKET_WAIT_CLOSED, next to any read or
        // write flags poll also set.
        if (got & (POLLERR | POLLHUP | POLLNVAL))
            wait.found |= SOCKET_WAIT_CLOSED;
        if (wait.found)
            ++ready;
    }
    for (POLLABLE_WAIT& wait : events)
    {
        // An event counts as ready on any of these, so a closed or invalid descriptor also ends
        // the wait.
        wait.ready = (entries[index++].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
        if (wait.ready)
            ++ready;
    }
    return ready;
}
