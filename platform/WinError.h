// Windows error codes over errno: the thread's last error, the mapping tables and the texts.
#pragma once
#include <string>
#include "platform/WinTypes.h"

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_BAD_NET_NAME = 67;
constexpr DWORD ERROR_UNEXP_NET_ERR = 59;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_CANCELLED = 1223;
// Share connections and logons.
constexpr DWORD ERROR_SESSION_CREDENTIAL_CONFLICT = 1219;  // the server holds a session with other credentials
constexpr DWORD ERROR_REQUEST_ABORTED = 1235;              // a copy cancelled by its caller
constexpr DWORD ERROR_LOGON_FAILURE = 1326;                // unknown user name or wrong password
constexpr DWORD ERROR_ACCOUNT_RESTRICTION = 1327;          // the account may not log on now
constexpr DWORD ERROR_OPEN_FILES = 2401;                   // files are still open on the connection

constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

// The calling thread's last error (one value, shared with the socket forms as on Windows).
TAVPLATFORM_API DWORD GetLastError();
TAVPLATFORM_API void SetLastError(DWORD code);
TAVPLATFORM_API int WSAGetLastError();
TAVPLATFORM_API void WSASetLastError(int code);

// errno -> Windows code (0 gives 0; an errno without a row gives ERROR_INVALID_FUNCTION).
TAVPLATFORM_API DWORD WinErrorFromErrno(int err);
// Socket errno -> WSA code (0 gives 0; an errno without a socket row gives its Windows code).
TAVPLATFORM_API int WsaErrorFromErrno(int err);
// getaddrinfo result -> WSA code (EAI_NONAME 11001, EAI_AGAIN 11002, EAI_FAIL 11003, EAI_NODATA
// 11004, ...); err is the errno that goes with EAI_SYSTEM.
TAVPLATFORM_API int WsaErrorFromAddrInfo(int eaiError, int err);
// Sets the last error from errno (or from a given errno) and returns the Windows code.
TAVPLATFORM_API DWORD SetLastErrorFromErrno();
TAVPLATFORM_API DWORD SetLastErrorFromErrno(int err);
TAVPLATFORM_API int SetLastSocketErrorFromErrno(int err);

// The system's text of a Windows or WSA code, with a trailing CR LF as FormatMessage gives it
// ("No such file or directory.\r\n"): the text of the errno the code is mapped from, or the
// text of a code the system makes itself; empty when the code has no text (callers then use
// their own fallback, such as "Error message %d"). WinHTTP codes (12xxx) have no text here.
TAVPLATFORM_API std::wstring SystemErrorText(DWORD code);
// The system's text of an HRESULT: facility-Win32 results and values up to 0xFFFF give the
// code's text; E_FAIL, E_NOTIMPL, E_NOINTERFACE, E_POINTER, E_UNEXPECTED and
// CLASS_E_NOAGGREGATION their own text ("Unspecified error\r\n"); empty otherwise.
TAVPLATFORM_API std::wstring SystemHresultText(HRESULT hr);
