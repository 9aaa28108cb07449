// The transfer library's common ground: its export macro, the call convention every family's
// transfers share, and the event ids raised across the families.
#pragma once
#include "core/Status.h"
#include "core/Transaction.h"
#include "platform/WinTypes.h"

#define HAULWICK_API __attribute__((visibility("default")))

// A transfer's progress, called from the client's transfer thread: the operation, the bytes
// transferred since the previous call, and the files completed by this call (0, or 1 once when
// the transfer has ended successfully). CTransaction::COperation::ProgressCallback has this type.
typedef void (*TRANSFER_PROGRESS)(CTransaction::COperation* operation, DWORD bytes, DWORD files);
// A transfer's end: called exactly once per started transfer that is not stopped, with the
// transfer's result. Its own result becomes the status of the transfer thread (a failure ends
// that thread). CTransaction::COperation::CompletionCallback has this type.
typedef CStatus (*TRANSFER_COMPLETION)(CTransaction::COperation* operation, const CStatus& result);

// ReadFile and WriteFile of every client (download and upload) take these arguments in this
// order: remote path, local path, expected size, progress callback, completion callback,
// operation. Both return as soon as the transfer has started.

// How long a client waits for one reply of a media server before the call fails: FTP's reply
// time-out, and the time-out libsmbclient applies to every SMB request.
constexpr DWORD TRANSFER_REPLY_TIMEOUT = 120000;  // milliseconds

// Event ids of the transfer library.
constexpr DWORD EVT_HASH_ALGORITHM_UNKNOWN = 0xC00007D5;  // (algorithm name)
constexpr DWORD EVT_HASH_MISMATCH = 0xC00007D6;           // (expected hash algorithm)
constexpr DWORD EVT_TRANSFER_SIZE_MISMATCH = 0xC0001776;  // (remote path, expected size, found size)
constexpr DWORD EVT_NO_BLOCK_LAYOUT = 0xC0001781;         // no block layout while hashing
constexpr DWORD EVT_NOT_IN_ARCHIVE = 0xC0001784;          // (path): nothing to restore there
// Answers of CRequest::AddOperation that refuse an operation.
constexpr DWORD EVT_OPERATION_ALREADY_ADDED = 0xC0000BB9;  // (operation identifier)
constexpr DWORD EVT_OPERATION_JOB_ENDED = 0xC000177C;      // the job has ended or failed
