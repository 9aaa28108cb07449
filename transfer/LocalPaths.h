// Path forms and names shared by the SMB and the local and UNC families.
#pragma once
#include <string>
#include "platform/Files.h"
#include "transfer/Haulwick.h"

// Event ids of the SMB and local families.
constexpr DWORD EVT_MOVE_SOURCE_NOT_DELETABLE = 0xC0000FAF;  // (remote path) access denied
constexpr DWORD EVT_MOVE_SOURCE_READ_ONLY = 0xC0000FB0;      // (remote path)
constexpr DWORD EVT_PATH_COMPONENT_IS_FILE = 0xC0000FB1;     // (whole path)
constexpr DWORD EVT_RESTORE_WITHOUT_TEMP = 0xC000138A;       // no parameters
constexpr DWORD EVT_SHARE_INSERT_FAILED = 0xC0000BB9;        // (share name)

// "X:" alone or followed by '\' or '/', or "\\server\..." with a server name (not "\\?\" or
// "\\.\"): the only forms the local family reaches. Anything else (a POSIX or relative path) is
// answered with ERROR_PATH_NOT_FOUND by the callers.
HAULWICK_API bool IsDriveOrUncPath(const std::wstring& path);

// The drive-letter rule: a server name of exactly one letter makes "X:\" + remote; otherwise the
// remote path stays as it is.
HAULWICK_API std::wstring ApplyDriveLetterRule(const std::wstring& server, const std::wstring& remote);

// A name of its own for a restore's upload in the final folder: the final name, a suffix unique
// in this process and across processes, ".tmp".
HAULWICK_API std::wstring RestoreTemporaryName(const std::wstring& finalPath);

// Opens a drive path below its drive's folder without following any link on the way or at the
// end (a link is ERROR_ACCESS_DENIED, a "." or ".." component ERROR_INVALID_NAME); other forms
// open as CreateFileW opens them.
HAULWICK_API HANDLE CreateFileConfined(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                                      DWORD flagsAndAttributes);

// Case-insensitive comparison of two paths, '/' taken as '\'.
HAULWICK_API bool SamePathNoCase(const std::wstring& a, const std::wstring& b);
