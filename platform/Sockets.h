// TCP and UDP sockets in the shape the system's code uses them. Failures return INVALID_SOCKET or
// SOCKET_ERROR and leave a Windows Sockets code (WSAGetLastError, platform/WinError.h).
//
// "Closing" a socket that another thread may be blocked on is ShutdownSocket: it wakes the other
// thread, and the descriptor stays valid (and is not reused) until its owner calls CloseSocket.
#pragma once
#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <vector>
#include "platform/WinTypes.h"

typedef int SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// The address family of an IPv4 socket address (AF_INET).
constexpr WORD SOCKET_FAMILY_INET = 2;
// Host-order IPv4 addresses.
constexpr DWORD SOCKET_ADDRESS_ANY = 0;
constexpr DWORD SOCKET_ADDRESS_LOOPBACK = 0x7F000001;

// Directions of ShutdownSocket.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// A 16-byte IPv4 socket address as accept returns it: port and address in network byte order.
struct SOCKADDR_IN4
{
    WORD family;
    WORD port;
    BYTE address[4];
    BYTE zero[8];
};
static_assert(sizeof(SOCKADDR_IN4) == 16, "an IPv4 socket address is 16 bytes");

// An IPv4 address from host-order values.
TAVPLATFORM_API SOCKADDR_IN4 MakeSocketAddress(DWORD address, WORD port);
// The port in host byte order.
TAVPLATFORM_API WORD SocketAddressPort(const SOCKADDR_IN4& address);

// A listening TCP socket bound to the address (port 0: a port the system chooses), with
// SO_REUSEADDR so a restarted service can bind at once. backlog 0 means the largest the
// platform allows.
TAVPLATFORM_API SOCKET ListenTcp(const SOCKADDR_IN4& local, int backlog);
// Waits for a connection. peer and length may be null. A listener shut down by another thread
// fails with WSAEINVAL.
TAVPLATFORM_API SOCKET AcceptTcp(SOCKET listener, SOCKADDR_IN4* peer, int* length);
// Whether an accept failure is a passing shortage or an aborted connection (descriptor or buffer
// limits, ECONNABORTED, ...): the listener stays usable and the accept may be tried again.
TAVPLATFORM_API bool IsTransientAcceptError(int wsaCode);
// A connected TCP socket (for clients and tests).
TAVPLATFORM_API SOCKET ConnectTcp(const SOCKADDR_IN4& remote);

// Sends every byte, looping over partial sends; never raises SIGPIPE. 0 or SOCKET_ERROR.
TAVPLATFORM_API int SendAll(SOCKET socket, const void* data, size_t length);
// SendAll for a peer that may stop reading: fails with WSAETIMEDOUT when the peer takes no byte
// for stallMilliseconds, or when the whole send takes longer than totalMilliseconds.
TAVPLATFORM_API int SendAllWithin(SOCKET socket, const void* data, size_t length, DWORD stallMilliseconds,
                                  DWORD totalMilliseconds);
// One receive: the byte count, 0 when the peer closed its side, or SOCKET_ERROR.
TAVPLATFORM_API int ReceiveSome(SOCKET socket, void* buffer, size_t length);
// Sends what the socket takes now without waiting; never raises SIGPIPE. The byte count, or
// SOCKET_ERROR (WSAEWOULDBLOCK when nothing fits yet: wait for SOCKET_WAIT_WRITE).
TAVPLATFORM_API int SendSome(SOCKET socket, const void* data, size_t length);
// Waits until the socket is readable: 1, 0 after the time-out, or SOCKET_ERROR.
TAVPLATFORM_API int WaitReadable(SOCKET socket, DWORD milliseconds);
// The bytes waiting to be read (FIONREAD). 0 or SOCKET_ERROR.
TAVPLATFORM_API int BytesWaiting(SOCKET socket, DWORD* count);
// Time-outs of blocking receives and sends (0: none). 0 or SOCKET_ERROR.
TAVPLATFORM_API int SetSocketTimeouts(SOCKET socket, DWORD receiveMilliseconds, DWORD sendMilliseconds);
// Sends each write at once instead of holding a small one back until earlier data is
// acknowledged (TCP_NODELAY). 0 or SOCKET_ERROR.
TAVPLATFORM_API int SetSocketNoDelay(SOCKET socket, bool on);

TAVPLATFORM_API int ShutdownSocket(SOCKET socket, int how);
// Closes the descriptor (taking it out of its network scope first, see CNetworkScope).
TAVPLATFORM_API int CloseSocket(SOCKET socket);

// Network waits that another thread can end: a job's step (a plug-in connecting to a server and
// asking it one thing after another) runs with its job's scope current on its thread. Every
// socket this layer opens on that thread meanwhile (connect, listen, accept, UDP) belongs to the
// scope; Cancel shuts each of them down, so a blocked connect, receive, send, accept or a wait
// for a reply ends at once, and every later open on a thread using the scope fails with
// WSAECONNABORTED. CloseSocket takes a socket out of its scope before the descriptor goes, so a
// cancel never touches a descriptor number that was given out again. Sockets of other libraries
// (libsmbclient, libcurl) are not covered.
class TAVPLATFORM_API CNetworkScope
{
public:
    CNetworkScope() = default;
    // Forgets its sockets (they stay open, their owners close them).
    ~CNetworkScope();
    CNetworkScope(const CNetworkScope&) = delete;
    CNetworkScope& operator=(const CNetworkScope&) = delete;

    // Shuts down every socket of the scope; later opens in it fail. Any thread, any number of times.
    void Cancel();
    bool IsCancelled() const { return m_cancelled.load(); }
    // Sockets of the scope still open (tests).
    size_t SocketCount() const;

private:
    std::atomic<bool> m_cancelled{false};
};

// Makes a scope current on the calling thread for its lifetime (null: none); nests.
class TAVPLATFORM_API CNetworkScopeUse
{
public:
    explicit CNetworkScopeUse(CNetworkScope* scope);
    ~CNetworkScopeUse();
    CNetworkScopeUse(const CNetworkScopeUse&) = delete;
    CNetworkScopeUse& operator=(const CNetworkScopeUse&) = delete;

private:
    CNetworkScope* m_previous;
};
TAVPLATFORM_API int GetSocketLocalAddress(SOCKET socket, SOCKADDR_IN4* address, int* length);

// ---- Addresses of either family, names, time-limited connects, UDP and waits ----

// The address family of an IPv6 address (AF_INET6 as Windows numbers it).
constexpr WORD SOCKET_FAMILY_INET6 = 23;

// An IPv4 or IPv6 socket address. Unlike SOCKADDR_IN4 the port is in host byte order; the
// address bytes are in network order (the first 4 for IPv4, all 16 for IPv6).
struct SOCKADDR_IP
{
    WORD family;  // SOCKET_FAMILY_INET or SOCKET_FAMILY_INET6; 0 for none
    WORD port;
    BYTE address[16];
    DWORD scopeId;  // IPv6 scope (link-local addresses), 0 otherwise
};

// An IPv4 address from host-order values, and the conversions to and from SOCKADDR_IN4.
TAVPLATFORM_API SOCKADDR_IP MakeSocketAddressIp(DWORD address, WORD port);
TAVPLATFORM_API SOCKADDR_IP SocketAddressIpFrom(const SOCKADDR_IN4& address);
// false when the address is not IPv4.
TAVPLATFORM_API bool SocketAddressIpToIn4(const SOCKADDR_IP& address, SOCKADDR_IN4* result);
// The host-order IPv4 address (0 for an IPv6 address).
TAVPLATFORM_API DWORD SocketAddressIPv4(const SOCKADDR_IP& address);
// The numeric text of the address without the port: "127.0.0.1", "::1", "fe80::1%2".
TAVPLATFORM_API std::string SocketAddressText(const SOCKADDR_IP& address);
// A numeric address text of either family (never a name lookup): IPv4 only as four dotted
// decimal numbers. false for anything else.
TAVPLATFORM_API bool ParseSocketAddress(const std::string& text, WORD port, SOCKADDR_IP* result);

// Looks a host name (or a numeric address) up: its IPv4 and its IPv6 addresses, each list in the
// resolver's order without repeats, ports 0. Either list may be null. 0, or a WSA code
// (WSAHOST_NOT_FOUND, WSATRY_AGAIN, ..., WSANO_DATA when the name has no address of either
// family), which is also the last socket error.
TAVPLATFORM_API int ResolveHost(const std::string& host, std::vector<SOCKADDR_IP>* ipv4,
                                std::vector<SOCKADDR_IP>* ipv6);
// The port of a service name ("ftp") or a decimal port text for the protocol ("tcp" or "udp").
// 0 or SOCKET_ERROR (WSANO_DATA, ...). A text that begins with a digit, a sign or a space is a
// number: anything but decimal digits, or a value outside 1-65535, is ERROR_INVALID_PARAMETER
// (87, WSA_INVALID_PARAMETER), never a port the value wraps to.
TAVPLATFORM_API int LookupServicePort(const std::string& service, const char* protocol, WORD* port);

// A new, unconnected TCP socket of the family.
TAVPLATFORM_API SOCKET OpenTcpSocket(WORD family);
// Connects a socket (TCP or UDP) to the address, waiting at most milliseconds (INFINITE: as
// long as the system allows); a connect still pending then fails with WSAETIMEDOUT. A socket
// whose connect failed is only good for CloseSocket. 0 or SOCKET_ERROR.
TAVPLATFORM_API int ConnectSocket(SOCKET socket, const SOCKADDR_IP& remote, DWORD milliseconds);
// The same, also given up (WSAEINTR) as soon as the pollable descriptor reads ready (a stop);
// -1 watches nothing. A limited time is needed for that.
TAVPLATFORM_API int ConnectSocket(SOCKET socket, const SOCKADDR_IP& remote, DWORD milliseconds,
                                  int cancelDescriptor);
// A connected TCP socket of the address's family, within the time limit (and, when given, until
// the pollable descriptor reads ready).
TAVPLATFORM_API SOCKET ConnectTcp(const SOCKADDR_IP& remote, DWORD milliseconds);
TAVPLATFORM_API SOCKET ConnectTcp(const SOCKADDR_IP& remote, DWORD milliseconds, int cancelDescriptor);
// A listening TCP socket of either family, as ListenTcp above.
TAVPLATFORM_API SOCKET ListenTcp(const SOCKADDR_IP& local, int backlog);
// Waits for a connection on a listener of either family. peer may be null.
TAVPLATFORM_API SOCKET AcceptTcp(SOCKET listener, SOCKADDR_IP* peer);

// The local and the remote address of a socket of either family. 0 or SOCKET_ERROR.
TAVPLATFORM_API int GetSocketLocalAddress(SOCKET socket, SOCKADDR_IP* address);
TAVPLATFORM_API int GetSocketPeerAddress(SOCKET socket, SOCKADDR_IP* address);

// A UDP socket bound to the local address (port 0: one the system chooses). Connect it with
// ConnectSocket; read datagrams with ReceiveSome (one datagram per call).
TAVPLATFORM_API SOCKET OpenUdp(const SOCKADDR_IP& local);
// Sends one datagram (may be empty) on a connected UDP socket; never raises SIGPIPE. The byte
// count or SOCKET_ERROR.
TAVPLATFORM_API int SendDatagram(SOCKET socket, const void* data, size_t length);

// What WaitSockets watches for on a socket, and what it found.
constexpr DWORD SOCKET_WAIT_READ = 1;
constexpr DWORD SOCKET_WAIT_WRITE = 2;
// Found only: an error or hang-up on the socket (the next read or write tells which).
constexpr DWORD SOCKET_WAIT_CLOSED = 4;

struct SOCKET_WAIT
{
    SOCKET socket;
    DWORD wanted;  // SOCKET_WAIT_READ and/or SOCKET_WAIT_WRITE
    DWORD found;   // set by WaitSockets
};

// A descriptor that reads ready while an event is set (a pollable event's descriptor).
struct POLLABLE_WAIT
{
    int descriptor;
    bool ready;  // set by WaitSockets
};

// Waits until a socket has what it wants (or failed), a pollable reads ready, or the time-out
// (INFINITE: no limit). Every entry's found/ready is set. The number of entries that are ready,
// 0 after the time-out, or SOCKET_ERROR.
TAVPLATFORM_API int WaitSockets(std::span<SOCKET_WAIT> sockets, std::span<POLLABLE_WAIT> events,
                                DWORD milliseconds);
