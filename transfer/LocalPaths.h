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

// The check of a restore's final name, the same while the job is built and at its prepare, from
// what a query of the name answered (code, attributes): the name may be missing (and, while the
// job is built, its folder too); a folder, a read-only file or a link there can't be replaced (5,
// now rather than at Commit); another failure of the query is that failure. Failures name module.
HAULWICK_API CStatus CheckFinalName(const char* module, DWORD code, DWORD attributes, const std::wstring& path,
                                    bool folderMayBeMissing);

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

// The calls of the local family on drive paths ("X:\a\b", "\\?\X:\a\b"): each reaches its name
// below the drive's folder without following any link on the way (ERROR_ACCESS_DENIED), "." and
// ".." resolved as Windows resolves them, never above the drive's folder; the name itself is
// never followed either (a link is refused by an open, reported as REPARSE_POINT by a query,
// moved or deleted as itself). Any other form, or an unmapped drive, is ERROR_PATH_NOT_FOUND.
// They run with the calling thread's file-system identity (an impersonation included).
HAULWICK_API bool SplitConfined(const std::wstring& path, std::wstring& root, std::wstring& relative);
HAULWICK_API HANDLE CreateFileConfined(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                                      DWORD flagsAndAttributes);
HAULWICK_API DWORD GetFileAttributesConfined(const std::wstring& path);
HAULWICK_API BOOL GetFileAttributesExConfined(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA* data);
HAULWICK_API BOOL DeleteFileConfined(const std::wstring& path);
HAULWICK_API BOOL CreateDirectoryConfined(const std::wstring& path);
// Only an empty folder (else ERROR_DIR_NOT_EMPTY).
HAULWICK_API BOOL RemoveDirectoryConfined(const std::wstring& path);
HAULWICK_API BOOL MoveFileConfined(const std::wstring& from, const std::wstring& to, DWORD flags);
HAULWICK_API BOOL MayDeleteConfined(const std::wstring& path);

// Names and paths of SMB servers and local drives compare without regard to case (the platform's
// folding, independent of the locale); '/' is taken as '\'.
HAULWICK_API bool SamePathNoCase(const std::wstring& a, const std::wstring& b);
