// The client end of a message-mode local pipe: one write is one message and one read takes one
// whole message, as with a message-mode named pipe. Built on an AF_UNIX SOCK_SEQPACKET socket.
// Failures return FALSE (or INVALID_LOCAL_PIPE) and leave a Windows code in the thread's last
// error (GetLastError, platform/WinError.h).
//
// "Closing" a pipe that another thread may be reading is ShutdownLocalPipe: it wakes the reader,
// and the descriptor stays valid (and is not reused) until its owner calls CloseLocalPipe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include "platform/WinTypes.h"

typedef int LOCAL_PIPE;
constexpr LOCAL_PIPE INVALID_LOCAL_PIPE = -1;

// One attempt to connect to the pipe at a file system path. A server whose backlog is full fails
// with ERROR_PIPE_BUSY (231): whether and how long to try again is the caller's choice. An empty
// path, one too long for a socket address, or one nobody listens on fails with
// ERROR_FILE_NOT_FOUND (2). The pipe is blocking once connected.
TAVPLATFORM_API LOCAL_PIPE ConnectLocalPipe(const std::string& path);

// The user the server process ran as when it began to listen.
TAVPLATFORM_API BOOL GetLocalPipeServerUser(LOCAL_PIPE pipe, uint32_t* uid);
// The effective user of this process, to compare with GetLocalPipeServerUser.
TAVPLATFORM_API uint32_t CurrentProcessUser();

// Asks for send and receive buffers of that many bytes each, so a message that large fits.
TAVPLATFORM_API BOOL SetLocalPipeBufferSize(LOCAL_PIPE pipe, DWORD bytes);

// The largest message a write on this pipe can carry, from the send buffer the system actually
// granted (it caps what SetLocalPipeBufferSize asks for).
TAVPLATFORM_API BOOL GetLocalPipeMessageLimit(LOCAL_PIPE pipe, size_t* bytes);

// Bounds how long a write waits for room while the server reads nothing (0: no bound).
TAVPLATFORM_API BOOL SetLocalPipeSendTimeout(LOCAL_PIPE pipe, DWORD milliseconds);

// Sends one message whole, or nothing; never raises SIGPIPE. A server that has gone gives
// ERROR_BROKEN_PIPE (109), a message the pipe cannot hold ERROR_NOT_ENOUGH_MEMORY (8), no room
// within the send time-out ERROR_TIMEOUT (1460).
TAVPLATFORM_API BOOL WriteLocalPipeMessage(LOCAL_PIPE pipe, const void* data, size_t length);

// Waits for the next message and gives its whole size without taking it off the pipe.
// ERROR_BROKEN_PIPE when the server closed its end or the pipe was shut down (an empty message
// cannot be told apart from that, and counts as the end too).
TAVPLATFORM_API BOOL PeekLocalPipeMessage(LOCAL_PIPE pipe, size_t* messageSize);

// Takes the next message off the pipe. A message longer than the buffer keeps only its first
// length bytes (the rest is gone); messageSize is always the message's whole size, so the
// caller sees that it was cut. ERROR_BROKEN_PIPE as for PeekLocalPipeMessage.
TAVPLATFORM_API BOOL ReadLocalPipeMessage(LOCAL_PIPE pipe, void* buffer, size_t length, size_t* messageSize);

// Waits until the pipe has a message to take or has ended (WAIT_OBJECT_0), or the descriptor
// wake (-1: none) reads ready (WAIT_OBJECT_0 + 1; it is not read), for at most timeoutMs
// (INFINITE: no limit; 0: only looks); else WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
TAVPLATFORM_API DWORD WaitLocalPipeMessage(LOCAL_PIPE pipe, int wake, DWORD timeoutMs);

// Ends both directions; a thread blocked on the pipe wakes with ERROR_BROKEN_PIPE.
TAVPLATFORM_API BOOL ShutdownLocalPipe(LOCAL_PIPE pipe);
// Releases the descriptor: only by its owner, once no other thread can use it.
TAVPLATFORM_API BOOL CloseLocalPipe(LOCAL_PIPE pipe);
