// Windows error codes over errno: the thread's last error, the errno tables and the error texts.
#include "platform/WinError.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <unordered_map>
#include "platform/Strings.h"

namespace {

// Each thread starts at ERROR_SUCCESS and reads only the value it set itself; the Windows and WSA
// accessors below all store into this one variable, so a code set through either form is read back
// by both.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// errno -> Windows code, for file, memory and process calls. Where several errno values share a
// code, the first row is the one whose text the code takes (unless the code has a text of its own).
struct ErrnoRow
{
    int err;
    DWORD code;
};
// WinErrorFromErrno scans these rows from the top and returns the first match, and ErrorTexts
// walks them in the same order, so row order decides both lookups. For example ERROR_ACCESS_DENIED
// gets the text of EACCES, not of EPERM or EISDIR, while ERROR_PATH_NOT_FOUND keeps its own text
// from kOwnTexts instead of the one for ENOTDIR.
constexpr ErrnoRow kErrnoToWin[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ESRCH, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOBUFS, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, 17},  // ERROR_NOT_SAME_DEVICE
    {EROFS, 19},  // ERROR_WRITE_PROTECT
    {ENODEV, 20},  // ERROR_BAD_UNIT
    {ENXIO, ERROR_NOT_READY},
    {ESPIPE, 25},  // ERROR_SEEK
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EAGAIN, ERROR_LOCK_VIOLATION},
    {ENOLCK, ERROR_LOCK_VIOLATION},
    {ENODATA, ERROR_HANDLE_EOF},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ECONNREFUSED, ERROR_BAD_NETPATH},
    {ENETUNREACH, ERROR_BAD_NETPATH},
    {EHOSTUNREACH, ERROR_BAD_NETPATH},
    {EHOSTDOWN, ERROR_BAD_NETPATH},
    {ECONNRESET, ERROR_UNEXP_NET_ERR},
    {ECONNABORTED, ERROR_UNEXP_NET_ERR},
    {ENETDOWN, ERROR_UNEXP_NET_ERR},
    {ENETRESET, ERROR_UNEXP_NET_ERR},
    {ENOTCONN, ERROR_UNEXP_NET_ERR},
    {ESHUTDOWN, ERROR_UNEXP_NET_ERR},
    {ESTALE, ERROR_UNEXP_NET_ERR},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},
    {ECHILD, 128},  // ERROR_WAIT_NO_CHILDREN
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, 223},  // ERROR_FILE_TOO_LARGE
    {EOVERFLOW, 534},  // ERROR_ARITHMETIC_OVERFLOW
    {EINTR, ERROR_OPERATION_ABORTED},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EFAULT, 998},  // ERROR_NOACCESS
    {EIO, 1117},  // ERROR_IO_DEVICE
    {EDEADLK, 1131},  // ERROR_POSSIBLE_DEADLOCK
    {EMLINK, 1142},  // ERROR_TOO_MANY_LINKS
    {EILSEQ, 1113},  // ERROR_NO_UNICODE_TRANSLATION
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ELOOP, 1921},  // ERROR_CANT_RESOLVE_FILENAME
};

// Socket errno -> Windows Sockets code.
struct WsaRow
{
    int err;
    // An int because the WSA constants are int; ErrorTexts casts it to DWORD for its key.
    int code;
};
// WsaErrorFromErrno tries these rows before kErrnoToWin. Several errno values share a code here as
// well: EPIPE gives WSAECONNRESET and ENOMEM gives WSAENOBUFS, and since ECONNRESET and ENOBUFS
// come first, their texts are the ones those codes get.
constexpr WsaRow kErrnoToWsa[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, 10044},  // WSAESOCKTNOSUPPORT
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, 10046},  // WSAEPFNOSUPPORT
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, 10059},  // WSAETOOMANYREFS
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, 10062},  // WSAELOOP
    {ENAMETOOLONG, 10063},  // WSAENAMETOOLONG
    {EHOSTDOWN, 10064},  // WSAEHOSTDOWN
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

// Texts of the codes that do not come from an errno (or whose errno text would mislead),
// worded as the system words them.
struct TextRow
{
    DWORD code;
    const char* text;
};
// ErrorTexts enters these rows before any errno text, so a code listed here never takes an errno's
// text. Some of them, such as 10109 and the WSA host-lookup codes, appear in no errno table; in
// this file only WsaErrorFromAddrInfo returns them.
constexpr TextRow kOwnTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    // Mostly a missing folder on the way (ENOENT below a missing parent), rarely ENOTDIR.
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_NOT_READY, "The device is not ready."},
    {24, "The program issued a command but the command length is incorrect."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},  // ERROR_GEN_FAILURE
    {34, "Numerical result out of range."},  // where the code stands for ERANGE: a path too long
    {ERROR_LOCK_VIOLATION, "The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {58, "The specified server cannot perform the requested operation."},
    {ERROR_BAD_NET_NAME, "The network name cannot be found."},
    {ERROR_UNEXP_NET_ERR, "An unexpected network error occurred."},
    {82, "The directory or file cannot be created."},
    {121, "The semaphore timeout period has expired."},  // ERROR_SEM_TIMEOUT
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {193, "The file is not a valid loadable module."},
    {ERROR_PIPE_BUSY, "All pipe instances are busy."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for the message number in the message file."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_SESSION_CREDENTIAL_CONFLICT, "Multiple connections to a server or shared resource by the same user, using more than one user name, are not allowed. Disconnect all previous connections to the server or shared resource and try again."},
    {1226, "An operation was attempted on a nonexistent network connection."},
    {ERROR_REQUEST_ABORTED, "The request was aborted."},
    {ERROR_LOGON_FAILURE, "The user name or password is incorrect."},
    {ERROR_ACCOUNT_RESTRICTION, "Account restrictions are preventing this user from signing in. For example: blank passwords aren't allowed, sign-in times are limited, or a policy restriction has been enforced."},
    {ERROR_OPEN_FILES, "This network connection has files open or requests pending."},
    {ERROR_INTERNAL_ERROR, "An internal error occurred."},
    {1392, "The file or directory is corrupted and unreadable."},
    {1450, "Insufficient system resources exist to complete the requested service."},  // ERROR_NO_SYSTEM_RESOURCES
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {1610, "The configuration data for this product is corrupt. Contact your support personnel."},
    {4317, "The operation identifier is not valid."},
    {4350, "This file is currently not available for use on this computer."},
    {10109, "The specified class was not found."},  // WSATYPE_NOT_FOUND: an unknown service name
    {WSAHOST_NOT_FOUND, "No such host is known."},
    {WSATRY_AGAIN, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
    {WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup."},
    {WSANO_DATA, "The requested name is valid, but no data of the requested type was found."},
};

// Texts of the HRESULT values the system uses that are not Win32 codes (the system gives these
// without a full stop).
struct HresultTextRow
{
    HRESULT hr;
    const char* text;
};
// SystemHresultText compares each row with the whole HRESULT, and only for values that are neither
// 0xFFFF or below nor of facility Win32; every row here is above 0xFFFF and outside that facility.
constexpr HresultTextRow kHresultTexts[] = {
    {E_FAIL, "Unspecified error"},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_UNEXPECTED, "Catastrophic failure"},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
    {SC_E_MAXENTITYEXPANSION, "The entity references of the document expand beyond the allowed size"},
};

// Widens the UTF-8 text and appends CR LF; every text this file stores or returns ends this way.
std::wstring WithLineEnd(const std::string& text)
{
    return WideFromUtf8(text) + L"\r\n";
}

// Windows or WSA code -> its text, built once.
const std::unordered_map<DWORD, std::wstring>& ErrorTexts()
{
    // A function-local static: C++ runs the lambda exactly once, even when several threads make
    // the first call together, and the map is never changed afterwards, so lookups take no lock.
    static const std::unordered_map<DWORD, std::wstring> texts = [] {
        std::unordered_map<DWORD, std::wstring> map;
        // Own texts go in first; emplace leaves an existing key untouched, so a code repeated in
        // kOwnTexts would keep its first row.
        for (const TextRow& row : kOwnTexts)
            map.emplace(row.code, WithLineEnd(row.text));
        auto fromErrno = [&](DWORD code, int err) {
            if (map.count(code))
                return;  // an own text, or an earlier errno's
            const char* text = strerrordesc_np(err);  // English, whatever the locale
            // strerrordesc_np gives a null pointer for an errno it does not know; such a code gets
            // no entry, and SystemErrorText returns empty for it. The errno texts carry no full
            // stop, so one is added: EACCES gives "Permission denied.\r\n".
            if (text)
                map.emplace(code, WithLineEnd(std::string(text) + "."));
        };
        for (const ErrnoRow& row : kErrnoToWin)
            fromErrno(row.code, row.err);
        // WSA codes start at 10004, above every code in kErrnoToWin, so the two loops never
        // compete for a key.
        for (const WsaRow& row : kErrnoToWsa)
            fromErrno(static_cast<DWORD>(row.code), row.err);
        return map;
    }();
    return texts;
}

}  // namespace

DWORD GetLastError()
{
    return t_lastError;
}

void SetLastError(DWORD code)
{
    t_lastError = code;
}

int WSAGetLastError()
{
    // The stored bits are cast back to int, so a code set with WSASetLastError comes back
    // unchanged, and a Windows code set with SetLastError reads as the same number for any value
    // up to INT_MAX.
    return static_cast<int>(t_lastError);
}

void WSASetLastError(int code)
{
    t_lastError = static_cast<DWORD>(code);
}

DWORD WinErrorFromErrno(int err)
{
    if (err == 0)
        return ERROR_SUCCESS;
    // First match wins: EPERM gives ERROR_ACCESS_DENIED (5), and ENOTDIR gives
    // ERROR_PATH_NOT_FOUND (3).
    for (const ErrnoRow& row : kErrnoToWin)
        if (row.err == err)
            return row.code;
    return ERROR_INVALID_FUNCTION;
}

int WsaErrorFromErrno(int err)
{
    if (err == 0)
        return 0;
    // EPIPE stops here at WSAECONNRESET (10054). EEXIST has no socket row and falls through to
    // ERROR_FILE_EXISTS (80), and an errno in neither table ends as ERROR_INVALID_FUNCTION (1).
    for (const WsaRow& row : kErrnoToWsa)
        if (row.err == err)
            return row.code;
    return static_cast<int>(WinErrorFromErrno(err));
}

int WsaErrorFromAddrInfo(int eaiError, int err)
{
    // EAI_NODATA and EAI_ADDRFAMILY both become WSANO_DATA. EAI_MEMORY gives the Windows code
    // ERROR_NOT_ENOUGH_MEMORY (8) rather than a WSA one. EAI_SYSTEM is the only case that reads
    // err, which is mapped as a socket errno, and any other value gives WSAEINVAL.
    switch (eaiError)
    {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_NODATA: return WSANO_DATA;
    case EAI_ADDRFAMILY: return WSANO_DATA;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return 10044;  // WSAESOCKTNOSUPPORT
    case EAI_SERVICE: return 10109;  // WSATYPE_NOT_FOUND
    case EAI_MEMORY: return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    case EAI_SYSTEM: return WsaErrorFromErrno(err);
    default: return WSAEINVAL;
    }
}

DWORD SetLastErrorFromErrno()
{
    // Reads errno at the moment of the call, so it has to come straight after the failing call,
    // before anything else can change errno.
    return SetLastErrorFromErrno(errno);
}

DWORD SetLastErrorFromErrno(int err)
{
    // Maps the errno, stores the result as the thread's last error and returns the same code, so a
    // caller can both return it and leave it for GetLastError.
    DWORD code = WinErrorFromErrno(err);
    SetLastError(code);
    return code;
}

int SetLastSocketErrorFromErrno(int err)
{
    // Stores through WSASetLastError, which is the same per-thread value, so GetLastError then
    // returns this WSA code too.
    int code = WsaErrorFromErrno(err);
    WSASetLastError(code);
    return code;
}

std::wstring SystemErrorText(DWORD code)
{
    const auto& texts = ErrorTexts();
    // The first call from anywhere builds the table. A code with no entry, such as one mapped from
    // an errno that strerrordesc_np did not know, gives an empty string.
    auto it = texts.find(code);
    return it == texts.end() ? std::wstring() : it->second;
}

std::wstring SystemHresultText(HRESULT hr)
{
    DWORD value = static_cast<DWORD>(hr);
    // Small values are read as Win32 codes: S_OK gives the ERROR_SUCCESS text and S_FALSE (1)
    // gives that of ERROR_INVALID_FUNCTION.
    if (value <= 0xFFFF)
        return SystemErrorText(value);  // a plain code, as the system reads a small message id
    // 0x8007xxxx is what HresultFromWin32 produces, so the low 16 bits are the code:
    // E_ACCESSDENIED (0x80070005) gives the text of 5, ERROR_ACCESS_DENIED.
    if ((value & 0xFFFF0000) == 0x80070000)
        return SystemErrorText(value & 0xFFFF);  // facility Win32
    for (const HresultTextRow& row : kHresultTexts)
        if (row.hr == hr)
            return WithLineEnd(row.text);
    // Any other value, such as DISP_E_TYPEMISMATCH, has no text.
    return std::wstring();
}
