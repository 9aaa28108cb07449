#include "platform/Sockets.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include "platform/WinError.h"

static_assert(sizeof(SOCKADDR_IN4) == sizeof(sockaddr_in), "SOCKADDR_IN4 mirrors sockaddr_in");

static int Fail()
{
    return SetLastSocketErrorFromErrno(errno);
}

static void ToNative(const SOCKADDR_IN4& from, sockaddr_in& to)
{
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

SOCKET ListenTcp(const SOCKADDR_IN4& local, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        Fail();
        return INVALID_SOCKET;
    }
    int on = 1;
    sockaddr_in native;
    ToNative(local, native);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&native), sizeof(native)) != 0 ||
        listen(fd, backlog > 0 ? backlog : SOMAXCONN) != 0)
    {
        int err = errno;
        close(fd);
        SetLastSocketErrorFromErrno(err);
        return INVALID_SOCKET;
    }
    return fd;
}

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
    if (peer)
    {
        std::memset(peer, 0, sizeof(*peer));
        peer->family = native.sin_family;
        peer->port = native.sin_port;
        std::memcpy(peer->address, &native.sin_addr, 4);
    }
    if (length)
        *length = static_cast<int>(nativeLength);
    return fd;
}

bool IsTransientAcceptError(int wsaCode)
{
    static const int transient[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO,
                                    EPERM,  ETIMEDOUT, ENETDOWN, EHOSTUNREACH, ENETUNREACH};
    for (int err : transient)
        if (WsaErrorFromErrno(err) == wsaCode)
            return true;
    return false;
}

SOCKET ConnectTcp(const SOCKADDR_IN4& remote)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        Fail();
        return INVALID_SOCKET;
    }
    sockaddr_in native;
    ToNative(remote, native);
    int rc;
    do
        rc = connect(fd, reinterpret_cast<sockaddr*>(&native), sizeof(native));
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
        int err = errno;
        close(fd);
        SetLastSocketErrorFromErrno(err);
        return INVALID_SOCKET;
    }
    return fd;
}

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

int BytesWaiting(SOCKET socket, DWORD* count)
{
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0)
        return Fail(), SOCKET_ERROR;
    *count = waiting > 0 ? static_cast<DWORD>(waiting) : 0;
    return 0;
}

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

int ShutdownSocket(SOCKET socket, int how)
{
    int native = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
    if (shutdown(socket, native) != 0)
        return Fail(), SOCKET_ERROR;
    return 0;
}

int CloseSocket(SOCKET socket)
{
    // The descriptor is gone after close whatever it reports, so EINTR is not retried.
    if (close(socket) != 0 && errno != EINTR)
        return Fail(), SOCKET_ERROR;
    return 0;
}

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
