// Windows path forms over the Linux file system.
//
// Inside the system a path is Windows-shaped: a drive letter mapped to a directory by
// TAVRENN_DRIVES ("E=/srv/archive;M=/srv/media"), an optional "\\?\" long-path prefix and '\'
// separators. It becomes a POSIX path only at the system call (PosixPathFromWindows). A path that
// begins with '/' is already POSIX (the program folder is one) and passes through unchanged.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "platform/DriveMap.h"
#include "platform/WinTypes.h"

// DriveMapping and ParseDriveMap (the setting's syntax) are in platform/DriveMap.h.
// The current mapping (TAVRENN_DRIVES, read at each call so tests can change it).
TAVPLATFORM_API std::vector<DriveMapping> GetDriveMappings();
// The directory of a drive letter (either case); empty when the letter is not mapped.
TAVPLATFORM_API std::string MappedDriveDirectory(wchar_t letter);

// Logical drive roots ("E:\") of every mapped letter, in letter order.
TAVPLATFORM_API std::vector<std::wstring> GetLogicalDriveRoots();

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_FIXED = 3;
// DRIVE_FIXED for a mapped letter whose directory exists; DRIVE_NO_ROOT_DIR otherwise.
// Accepts "E:\", "E:", "E:/" and the "\\?\" forms of these.
TAVPLATFORM_API UINT GetDriveTypeW(const wchar_t* root);

// "\\?\"
constexpr const wchar_t* LONG_PATH_PREFIX = L"\\\\?\\";
TAVPLATFORM_API bool HasLongPathPrefix(std::wstring_view path);
// The path without a leading "\\?\" (unchanged when it has none).
TAVPLATFORM_API std::wstring StripLongPathPrefix(std::wstring_view path);
// "\\?\" + letter + ":\"
TAVPLATFORM_API std::wstring LongPathRoot(wchar_t letter);

// The Windows path as the POSIX path of the system call. Accepted forms:
//   "\\?\X:\a\b"  long path: '.' and '..' components are refused with ERROR_INVALID_NAME (123);
//   "X:\a\b"      drive path: '.' and '..' are resolved by name and never climb above the root;
//   "/posix/path" passes through unchanged;
//   "a\b"         relative: '\' becomes '/', relative to the working directory.
// '/' is accepted as a separator like '\' in the first two forms; repeated separators collapse.
// Fails with the last error set: 123 for an empty path, a NUL, or a ':' after the drive;
// ERROR_PATH_NOT_FOUND (3) for an unmapped drive or a rooted path without a drive ("\a");
// ERROR_BAD_NETPATH (53) for UNC paths ("\\server\share", "\\?\UNC\..."), which belong to the SMB client.
TAVPLATFORM_API bool PosixPathFromWindows(std::wstring_view path, std::string& posix);

// Where a path lies on a mapped drive.
struct DriveLocation
{
    wchar_t letter = 0;     // the drive letter, upper-case
    std::string root;       // its directory (POSIX)
    std::wstring inner;     // the path inside the drive, '\'-separated, beginning with '\' ("\" for the root)
};
// Locates a Windows path (any form PosixPathFromWindows takes) or a POSIX path on the mapped drives;
// a POSIX path is matched against the mapped directories (the longest match wins). False (last
// error ERROR_PATH_NOT_FOUND, or the conversion's error) when it lies on none.
TAVPLATFORM_API bool LocateOnDrive(std::wstring_view path, DriveLocation& location);
// The Windows form of a POSIX path: "X:\..." when it lies on a mapped drive, else the path as it is.
TAVPLATFORM_API std::wstring WindowsPathFromPosix(std::string_view posix);

// Small helpers for '\'-separated paths.
// The path with one trailing '\' (unchanged when it ends in '\' or '/').
TAVPLATFORM_API std::wstring WithTrailingSeparator(std::wstring_view path);
// Splits at the last '\' or '/': folder (without the separator) and name.
TAVPLATFORM_API void SplitPath(std::wstring_view path, std::wstring& folder, std::wstring& name);

// A drive path ("X:\a\b", "\\?\X:\a\b") as its drive root ("X:\", "\\?\X:\") and the part
// below it, for the opens that stay below the root; false for any other form.
TAVPLATFORM_API bool SplitDriveRoot(std::wstring_view path, std::wstring& root, std::wstring& relative);
// The archive volume's state folders (in any letter case): the file system's ".tavrenn" and the
// service's ".tavflow" (its JobID start record). Never the object of a request.
TAVPLATFORM_API bool IsArchiveStateFolderName(std::wstring_view name);

// The POSIX path with every symbolic link, "." and ".." resolved (realpath). False with the last
// error set (2 missing, 3 a missing folder on the way, 5 no access) when it can't be resolved.
TAVPLATFORM_API bool ResolvePosixPath(const std::string& path, std::string& resolved);
// Whether the POSIX path equals the folder or lies below it, comparing whole components.
TAVPLATFORM_API bool PosixPathIsBeneath(const std::string& folder, const std::string& path);
