// IPv4 TCP sockets in the shape the system's code uses them. Failures return INVALID_SOCKET or
// SOCKET_ERROR and leave a Windows Sockets code (WSAGetLastError, platform/WinError.h).
//
// "Closing" a socket that another thread may be blocked on is ShutdownSocket: it wakes the other
// thread, and the descriptor stays valid (and is not reused) until its owner calls CloseSocket.
#pragma once
#include <cstddef>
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
// One receive: the byte count, 0 when the peer closed its side, or SOCKET_ERROR.
TAVPLATFORM_API int ReceiveSome(SOCKET socket, void* buffer, size_t length);
// Waits until the socket is readable: 1, 0 after the time-out, or SOCKET_ERROR.
TAVPLATFORM_API int WaitReadable(SOCKET socket, DWORD milliseconds);
// The bytes waiting to be read (FIONREAD). 0 or SOCKET_ERROR.
TAVPLATFORM_API int BytesWaiting(SOCKET socket, DWORD* count);
// Time-outs of blocking receives and sends (0: none). 0 or SOCKET_ERROR.
TAVPLATFORM_API int SetSocketTimeouts(SOCKET socket, DWORD receiveMilliseconds, DWORD sendMilliseconds);

TAVPLATFORM_API int ShutdownSocket(SOCKET socket, int how);
TAVPLATFORM_API int CloseSocket(SOCKET socket);
TAVPLATFORM_API int GetSocketLocalAddress(SOCKET socket, SOCKADDR_IN4* address, int* length);
