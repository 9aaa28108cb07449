/*
 * Checks the platform's Windows error emulation: how errno values and getaddrinfo results become
 * Win32 and Winsock codes, the per-thread last-error slot shared by the Win32 and socket forms,
 * the message texts for codes and HRESULTs, and the HRESULT constants and macros. Tables of rows
 * drive most of the mapping and text tests, and SCOPED_TRACE names the failing row. One test
 * gathers every code that the mappings and the tavpipe status table can produce, plus codes raised
 * by number, and requires each of them to have a non-empty text.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <netdb.h>
#include <thread>
#include <vector>
#include "platform/PipeProtocol.h"
#include "platform/WinError.h"

namespace {

// Several errno values fold into one code: EMFILE and ENFILE both give 4, EINTR and ECANCELED both
// give 995, and 0 stays 0.
TEST(WinError, ErrnoToWindowsCode)
{
    struct Row
    {
        const char* name;
        int err;
        DWORD code;
    };
    // The last row uses 4095, an errno missing from the table, and expects ERROR_INVALID_FUNCTION
    // as the fallback.
    const Row rows[] = {
        {"0", 0, 0},
        {"ENOENT", ENOENT, 2},
        {"ENOTDIR", ENOTDIR, 3},
        {"EMFILE", EMFILE, 4},
        {"ENFILE", ENFILE, 4},
        {"EACCES", EACCES, 5},
        {"EPERM", EPERM, 5},
        {"EISDIR", EISDIR, 5},
        {"EBADF", EBADF, 6},
        {"ENOMEM", ENOMEM, 8},
        {"EXDEV", EXDEV, 17},
        {"EROFS", EROFS, 19},
        {"EBUSY", EBUSY, 32},
        {"ETXTBSY", ETXTBSY, 32},
        {"EAGAIN", EAGAIN, 33},
        {"ENOSYS", ENOSYS, 50},
        {"EOPNOTSUPP", EOPNOTSUPP, 50},
        {"ECONNREFUSED", ECONNREFUSED, 53},
        {"EHOSTUNREACH", EHOSTUNREACH, 53},
        {"ECONNRESET", ECONNRESET, 59},
        {"EEXIST", EEXIST, 80},
        {"EINVAL", EINVAL, 87},
        {"EPIPE", EPIPE, 109},
        {"ENOSPC", ENOSPC, 112},
        {"EDQUOT", EDQUOT, 112},
        {"ERANGE", ERANGE, 122},
        {"ENOTEMPTY", ENOTEMPTY, 145},
        {"ENOEXEC", ENOEXEC, 193},
        {"ENAMETOOLONG", ENAMETOOLONG, 206},
        {"EFBIG", EFBIG, 223},
        {"EINTR", EINTR, 995},
        {"ECANCELED", ECANCELED, 995},
        {"EIO", EIO, 1117},
        {"ETIMEDOUT", ETIMEDOUT, 1460},
        {"ELOOP", ELOOP, 1921},
        {"unknown", 4095, ERROR_INVALID_FUNCTION},
    };
    // SCOPED_TRACE attaches the row's name to any failure, so a wrong mapping names its errno.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(WinErrorFromErrno(row.err), row.code);
    }
}

// The socket form gives codes in the 10000 range. EAGAIN and EWOULDBLOCK share 10035, and EPIPE
// maps like ECONNRESET to 10054.
TEST(WinError, SocketErrnoToWsaCode)
{
    struct Row
    {
        const char* name;
        int err;
        int code;
    };
    // The ENOENT row shows that an errno with no socket mapping falls back to the plain Win32
    // code, 2, as in the first table.
    const Row rows[] = {
        {"0", 0, 0},
        {"EINTR", EINTR, 10004},
        {"EBADF", EBADF, 10009},
        {"EACCES", EACCES, 10013},
        {"EINVAL", EINVAL, 10022},
        {"EMFILE", EMFILE, 10024},
        {"EWOULDBLOCK", EWOULDBLOCK, 10035},
        {"EAGAIN", EAGAIN, 10035},
        {"EINPROGRESS", EINPROGRESS, 10036},
        {"ENOTSOCK", ENOTSOCK, 10038},
        {"EMSGSIZE", EMSGSIZE, 10040},
        {"EAFNOSUPPORT", EAFNOSUPPORT, 10047},
        {"EADDRINUSE", EADDRINUSE, 10048},
        {"EADDRNOTAVAIL", EADDRNOTAVAIL, 10049},
        {"ENETDOWN", ENETDOWN, 10050},
        {"ENETUNREACH", ENETUNREACH, 10051},
        {"ECONNABORTED", ECONNABORTED, 10053},
        {"ECONNRESET", ECONNRESET, 10054},
        {"EPIPE", EPIPE, 10054},
        {"ENOBUFS", ENOBUFS, 10055},
        {"EISCONN", EISCONN, 10056},
        {"ENOTCONN", ENOTCONN, 10057},
        {"ESHUTDOWN", ESHUTDOWN, 10058},
        {"ETIMEDOUT", ETIMEDOUT, 10060},
        {"ECONNREFUSED", ECONNREFUSED, 10061},
        {"EHOSTDOWN", EHOSTDOWN, 10064},
        {"EHOSTUNREACH", EHOSTUNREACH, 10065},
        {"ENOENT (no socket row)", ENOENT, 2},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(WsaErrorFromErrno(row.err), row.code);
    }
}

TEST(WinError, AddressLookupToWsaCode)
{
    // For EAI_SYSTEM the errno passed as the second argument is mapped as a socket error, here
    // ECONNREFUSED to WSAECONNREFUSED. The other EAI_* results each map to a fixed WSA code.
    EXPECT_EQ(WsaErrorFromAddrInfo(0, 0), 0);
    EXPECT_EQ(WsaErrorFromAddrInfo(EAI_NONAME, 0), WSAHOST_NOT_FOUND);
    EXPECT_EQ(WsaErrorFromAddrInfo(EAI_AGAIN, 0), WSATRY_AGAIN);
    EXPECT_EQ(WsaErrorFromAddrInfo(EAI_FAIL, 0), WSANO_RECOVERY);
    EXPECT_EQ(WsaErrorFromAddrInfo(EAI_NODATA, 0), WSANO_DATA);
    EXPECT_EQ(WsaErrorFromAddrInfo(EAI_SYSTEM, ECONNREFUSED), WSAECONNREFUSED);
}

// One per-thread slot backs both GetLastError and WSAGetLastError, so a socket code stored with
// WSASetLastError reads back through GetLastError as 10061. A new thread starts at 0, and its
// SetLastError does not reach the test thread.
TEST(WinError, LastErrorIsPerThreadAndSharedWithSocketForm)
{
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), 5u);
    EXPECT_EQ(WSAGetLastError(), 5);
    WSASetLastError(WSAECONNREFUSED);
    EXPECT_EQ(GetLastError(), 10061u);
    // Starts at 1 so that a 0 read afterwards must have come from the other thread.
    DWORD seen = 1;
    std::thread other([&] {
        seen = GetLastError();
        SetLastError(ERROR_DISK_FULL);
    });
    other.join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 10061u);
}

TEST(WinError, SetFromErrno)
{
    // With no argument, SetLastErrorFromErrno reads the current errno. Each setter both returns
    // and stores the mapped code, for example ENOSPC → 112 as in the first table.
    errno = ENOSPC;
    EXPECT_EQ(SetLastErrorFromErrno(), 112u);
    EXPECT_EQ(GetLastError(), 112u);
    EXPECT_EQ(SetLastErrorFromErrno(ENOTEMPTY), 145u);
    EXPECT_EQ(GetLastError(), 145u);
    EXPECT_EQ(SetLastSocketErrorFromErrno(ECONNRESET), 10054);
    EXPECT_EQ(WSAGetLastError(), 10054);
}

// Each text carries a trailing \r\n. The final rows expect an empty string rather than any generic
// fallback.
TEST(WinError, SystemTexts)
{
    struct Row
    {
        DWORD code;
        const wchar_t* text;
    };
    const Row rows[] = {
        {0, L"The operation completed successfully.\r\n"},
        {1, L"Incorrect function.\r\n"},
        {2, L"No such file or directory.\r\n"},
        {3, L"The system cannot find the path specified.\r\n"},
        {5, L"Permission denied.\r\n"},
        {6, L"Bad file descriptor.\r\n"},
        {8, L"Cannot allocate memory.\r\n"},
        {80, L"File exists.\r\n"},
        {87, L"Invalid argument.\r\n"},
        {112, L"No space left on device.\r\n"},
        {123, L"The filename, directory name, or volume label syntax is incorrect.\r\n"},
        {145, L"Directory not empty.\r\n"},
        {206, L"File name too long.\r\n"},
        {1359, L"An internal error occurred.\r\n"},
        // Share connections, copies and logons.
        {67, L"The network name cannot be found.\r\n"},
        {1219, L"Multiple connections to a server or shared resource by the same user, using more than one user "
               L"name, are not allowed. Disconnect all previous connections to the server or shared resource and "
               L"try again.\r\n"},
        {1235, L"The request was aborted.\r\n"},
        {1326, L"The user name or password is incorrect.\r\n"},
        {2401, L"This network connection has files open or requests pending.\r\n"},
        {10054, L"Connection reset by peer.\r\n"},
        {10060, L"Connection timed out.\r\n"},
        {10061, L"Connection refused.\r\n"},
        {11001, L"No such host is known.\r\n"},
        // No text: WinHTTP codes have fixed texts of their own elsewhere; unknown codes.
        {12002, L""},
        {12175, L""},
        {0xC0000BB8, L""},
        {999999, L""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.code);
        // The expected texts compare exactly, CR LF included.
        EXPECT_EQ(SystemErrorText(row.code), row.text);
    }
}

// A Fault shows the text of its code; "Error message N" tells a client nothing. Every code the
// platform makes (from errno, from address lookups, from the archive service's statuses) and every
// code the system raises by number has a text.
TEST(WinError, EveryCodeTheSystemMakesHasAText)
{
    std::vector<DWORD> codes;
    // errno 1 through 133 are each fed through both mappings, so every result either form can
    // give, including the fallbacks for unmapped values, must have a text.
    for (int err = 1; err < 134; ++err)
    {
        codes.push_back(WinErrorFromErrno(err));
        codes.push_back(static_cast<DWORD>(WsaErrorFromErrno(err)));
    }
    // EAI_SYSTEM is left out here because its result comes from the errno mapping already covered
    // above.
    for (int eai : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_ADDRFAMILY, EAI_FAMILY, EAI_SOCKTYPE,
                    EAI_SERVICE, EAI_MEMORY, EAI_BADFLAGS})
        codes.push_back(static_cast<DWORD>(WsaErrorFromAddrInfo(eai, 0)));
    // Each row's win32 field is collected, plus whatever Win32FromNtStatus returns for a status
    // missing from the table.
    for (const auto& row : tavpipe::kNtStatusTable)
        codes.push_back(row.win32);
    codes.push_back(tavpipe::Win32FromNtStatus(0xC0FFEE00));  // an unknown status
    // Raised by number: the named codes, and 34 (a path too long for the string routine) and 82.
    for (DWORD code : {ERROR_NO_MORE_FILES, ERROR_NEGATIVE_SEEK, ERROR_BAD_PATHNAME, ERROR_PIPE_BUSY, ERROR_MORE_DATA,
                       ERROR_NO_MORE_ITEMS, ERROR_DIRECTORY, ERROR_MR_MID_NOT_FOUND, ERROR_OPERATION_ABORTED,
                       ERROR_IO_PENDING, ERROR_SERVICE_NOT_ACTIVE, ERROR_PROCESS_ABORTED, ERROR_INTERNAL_ERROR,
                       ERROR_NOT_FOUND, ERROR_TIMEOUT, ERROR_CANCELLED, ERROR_SESSION_CREDENTIAL_CONFLICT,
                       ERROR_REQUEST_ABORTED, ERROR_LOGON_FAILURE, ERROR_ACCOUNT_RESTRICTION, ERROR_OPEN_FILES,
                       ERROR_BADDB, ERROR_BAD_NET_NAME, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND, ERROR_BUSY,
                       ERROR_ALREADY_EXISTS, ERROR_BAD_EXE_FORMAT, ERROR_INVALID_NAME, ERROR_OUTOFMEMORY, 34u, 82u})
        codes.push_back(code);
    for (DWORD code : codes)
    {
        SCOPED_TRACE(code);
        EXPECT_NE(SystemErrorText(code), L"");
    }
    // Two codes outside the gathered set are pinned to exact texts.
    EXPECT_EQ(SystemErrorText(31), L"A device attached to the system is not functioning.\r\n");
    EXPECT_EQ(SystemErrorText(10109), L"The specified class was not found.\r\n");
}

TEST(WinError, HresultTexts)
{
    // An HRESULT that wraps a Win32 code gets that code's text: HresultFromWin32(2), E_OUTOFMEMORY
    // and E_INVALIDARG all resolve this way, and S_OK gets the text for 0.
    EXPECT_EQ(SystemHresultText(HresultFromWin32(ERROR_FILE_NOT_FOUND)), SystemErrorText(2));
    EXPECT_EQ(SystemHresultText(E_OUTOFMEMORY), SystemErrorText(ERROR_OUTOFMEMORY));
    EXPECT_EQ(SystemHresultText(E_INVALIDARG), SystemErrorText(87));
    EXPECT_EQ(SystemHresultText(S_OK), SystemErrorText(0));
    // These COM constants have texts of their own, without the final period that the Win32 texts
    // have.
    EXPECT_EQ(SystemHresultText(E_FAIL), L"Unspecified error\r\n");
    EXPECT_EQ(SystemHresultText(E_NOTIMPL), L"Not implemented\r\n");
    EXPECT_EQ(SystemHresultText(E_NOINTERFACE), L"No such interface supported\r\n");
    EXPECT_EQ(SystemHresultText(E_UNEXPECTED), L"Catastrophic failure\r\n");
    // Only a non-empty text is required here.
    EXPECT_FALSE(SystemHresultText(CLASS_E_NOAGGREGATION).empty());
    EXPECT_EQ(SystemHresultText((HRESULT)0x80040E14), L"");  // a failed SQL command has no system text
    // This value has the same 0x8007 high word as HresultFromWin32 results, but no text exists for
    // its low word, so the result is empty.
    EXPECT_EQ(SystemHresultText((HRESULT)0x8007FFFF), L"");
}

TEST(WinError, HresultConstants)
{
    // SUCCEEDED and FAILED test only the sign, so S_FALSE (1) counts as success and any code with
    // the top bit set counts as failure.
    EXPECT_EQ(S_OK, 0);
    EXPECT_EQ(S_FALSE, 1);
    EXPECT_EQ((DWORD)E_FAIL, 0x80004005u);
    EXPECT_EQ((DWORD)E_OUTOFMEMORY, 0x8007000Eu);
    EXPECT_EQ((DWORD)E_INVALIDARG, 0x80070057u);
    EXPECT_EQ((DWORD)E_NOINTERFACE, 0x80004002u);
    EXPECT_EQ((DWORD)E_NOTIMPL, 0x80004001u);
    EXPECT_EQ((DWORD)E_UNEXPECTED, 0x8000FFFFu);
    EXPECT_EQ((DWORD)CLASS_E_NOAGGREGATION, 0x80040110u);
    // HresultFromWin32 leaves 0 as S_OK and otherwise puts the code under 0x8007, so 5 becomes
    // 0x80070005.
    EXPECT_EQ(HresultFromWin32(0), S_OK);
    EXPECT_EQ((DWORD)HresultFromWin32(ERROR_ACCESS_DENIED), 0x80070005u);
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_FAIL));
}

}  // namespace
