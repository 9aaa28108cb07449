#include "platform/LocalPipe.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include "platform/WinError.h"

namespace {

// A pipe's reader and writer want to know that the other end is gone, whichever way the socket
// says so; everything else keeps its general mapping.
DWORD ErrorFromPipeErrno(int err)
{
    switch (err)
    {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
        return ERROR_BROKEN_PIPE;
    case EMSGSIZE:
    case ENOBUFS:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return WinErrorFromErrno(err);
    }
}

BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// Peek or read: the message's whole size (MSG_TRUNC), or 0 for the end of the pipe.
BOOL ReceiveMessage(LOCAL_PIPE pipe, void* buffer, size_t length, int flags, size_t* messageSize)
{
    ssize_t size;
    do
        size = recv(pipe, buffer, length, flags | MSG_TRUNC);
    while (size < 0 && errno == EINTR);
    if (size < 0)
        return Fail(ErrorFromPipeErrno(errno));
    if (size == 0)
        return Fail(ERROR_BROKEN_PIPE);
    if (messageSize)
        *messageSize = (size_t)size;
    return TRUE;
}

}  // namespace

LOCAL_PIPE ConnectLocalPipe(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
    {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_LOCAL_PIPE;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking only while connecting: a full backlog then fails at once instead of waiting.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
    {
        SetLastErrorFromErrno(errno);
        return INVALID_LOCAL_PIPE;
    }
    int rc;
    do
        rc = connect(fd, (sockaddr*)&addr, sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
        DWORD error = errno == EAGAIN ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
        close(fd);
        Fail(error);
        return INVALID_LOCAL_PIPE;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

BOOL GetLocalPipeServerUser(LOCAL_PIPE pipe, uint32_t* uid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(pipe, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return Fail(WinErrorFromErrno(errno));
    if (uid)
        *uid = cred.uid;
    return TRUE;
}

uint32_t CurrentProcessUser()
{
    return geteuid();
}

BOOL SetLocalPipeBufferSize(LOCAL_PIPE pipe, DWORD bytes)
{
    int size = (int)bytes;
    if (setsockopt(pipe, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
        setsockopt(pipe, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        return Fail(WinErrorFromErrno(errno));
    return TRUE;
}

BOOL GetLocalPipeMessageLimit(LOCAL_PIPE pipe, size_t* bytes)
{
    int granted = 0;
    socklen_t length = sizeof granted;
    if (getsockopt(pipe, SOL_SOCKET, SO_SNDBUF, &granted, &length) != 0)
        return Fail(WinErrorFromErrno(errno));
    // The kernel refuses a datagram of more than the send buffer less a small overhead; keep a
    // margin below it.
    constexpr int kOverhead = 64;
    if (bytes)
        *bytes = granted > kOverhead ? (size_t)(granted - kOverhead) : 0;
    return TRUE;
}

BOOL SetLocalPipeSendTimeout(LOCAL_PIPE pipe, DWORD milliseconds)
{
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (suseconds_t)(milliseconds % 1000) * 1000;
    if (setsockopt(pipe, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return Fail(WinErrorFromErrno(errno));
    return TRUE;
}

BOOL WriteLocalPipeMessage(LOCAL_PIPE pipe, const void* data, size_t length)
{
    ssize_t sent;
    do
        sent = send(pipe, data, length, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // The pipe is blocking: no room means the send time-out has run out.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Fail(ERROR_TIMEOUT);
    if (sent < 0)
        return Fail(ErrorFromPipeErrno(errno));
    // A message goes whole or not at all; anything else means the pipe is no longer usable.
    if ((size_t)sent != length)
        return Fail(ERROR_BROKEN_PIPE);
    return TRUE;
}

BOOL PeekLocalPipeMessage(LOCAL_PIPE pipe, size_t* messageSize)
{
    char first;
    return ReceiveMessage(pipe, &first, sizeof first, MSG_PEEK, messageSize);
}

BOOL ReadLocalPipeMessage(LOCAL_PIPE pipe, void* buffer, size_t length, size_t* messageSize)
{
    return ReceiveMessage(pipe, buffer, length, 0, messageSize);
}

DWORD WaitLocalPipeMessage(LOCAL_PIPE pipe, int wake, DWORD timeoutMs)
{
    pollfd fds[2] = {{pipe, POLLIN, 0}, {wake, POLLIN, 0}};
    const nfds_t count = wake >= 0 ? 2 : 1;
    // A signal restarts the wait with the whole limit: still bounded, and signals are rare here.
    const int timeout = timeoutMs == INFINITE ? -1 : (int)std::min<DWORD>(timeoutMs, 0x7FFFFFFF);
    int ready;
    do
        ready = poll(fds, count, timeout);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
    {
        SetLastErrorFromErrno(errno);
        return WAIT_FAILED;
    }
    if (ready == 0)
        return WAIT_TIMEOUT;
    // The pipe first: an answer already there is taken before a wake-up is looked at.
    if (fds[0].revents)
        return WAIT_OBJECT_0;
    return WAIT_OBJECT_0 + 1;
}

BOOL ShutdownLocalPipe(LOCAL_PIPE pipe)
{
    if (shutdown(pipe, SHUT_RDWR) != 0)
        return Fail(WinErrorFromErrno(errno));
    return TRUE;
}

BOOL CloseLocalPipe(LOCAL_PIPE pipe)
{
    if (close(pipe) != 0)
        return Fail(WinErrorFromErrno(errno));
    return TRUE;
}
