// Path forms and names shared by the transfer families: the SMB and local forms, and the names of
// our own a restore uses on every media server.
#pragma once
#include <string>
#include <vector>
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
// The name of our own that an existing final file is moved aside to until Commit: the final
// file's name + ".old" made unique as above, in the folder of beside (the final file's own folder
// when beside is empty).
HAULWICK_API std::wstring AsideName(const std::wstring& finalPath, const std::wstring& beside = std::wstring());

// The pieces of a server path: split at '\' and '/', runs of separators (and leading ones)
// counting as one.
HAULWICK_API std::vector<std::wstring> PathPieces(const std::wstring& path);
// The same with other separators (an FTP command's path has only '/').
HAULWICK_API std::vector<std::wstring> SplitPieces(const std::wstring& path, const wchar_t* separators);
// Whether two server paths may name one file: the same pieces, compared without regard to case,
// as a case-insensitive media server reads them. A temporary name for which this holds would be
// the final file itself.
HAULWICK_API bool MayNameSameFile(const std::wstring& a, const std::wstring& b);

// Opens a drive path below its drive's folder without following any link on the way or at the
// end (a link is ERROR_ACCESS_DENIED, a "." or ".." component ERROR_INVALID_NAME); other forms
// open as CreateFileW opens them.
HAULWICK_API HANDLE CreateFileConfined(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                                      DWORD flagsAndAttributes);
