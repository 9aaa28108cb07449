/*
 * Classifies and builds the path forms the local and SMB transfer families use: it recognizes
 * drive and UNC paths, makes process-unique temporary and aside names for a restore, and splits
 * paths into pieces to compare them without regard to case. Every confined file call first passes
 * its path through SplitConfined, which turns a drive path into a root "X:\" and a remainder. The
 * matching Beneath call then receives both, and a path that doesn't split fails before any
 * file-system call is made.
 */
#include "transfer/LocalPaths.h"
#include <atomic>
#include <cwctype>
#include "core/Status.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/Sync.h"

bool IsDriveOrUncPath(const std::wstring& path)
{
    // The letter must be ASCII, since iswalpha alone would accept other letters; "C:" alone
    // passes, while a drive-relative "C:foo" fails.
    if (path.size() >= 2 && path[1] == L':' && iswalpha(path[0]) && path[0] < 0x80)
        return path.size() == 2 || path[2] == L'\\' || path[2] == L'/';
    if (path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\')
    {
        // For "\\srv\share", end is 5 and server is "srv"; "\\srv" has no separator after the
        // server, so end stays npos and the path is refused.
        size_t end = path.find_first_of(L"\\/", 2);
        std::wstring server = path.substr(2, end == std::wstring::npos ? std::wstring::npos : end - 2);
        return !server.empty() && server != L"?" && server != L"." && end != std::wstring::npos;
    }
    return false;
}

std::wstring ApplyDriveLetterRule(const std::wstring& server, const std::wstring& remote)
{
    // A server of "D" with remote "a\b" gives "D:\a\b"; a server of "srv" leaves "a\b" unchanged.
    if (server.size() == 1 && server[0] < 0x80 && iswalpha(server[0]))
        return server + L":\\" + remote;
    return remote;
}

std::wstring RestoreTemporaryName(const std::wstring& finalPath)
{
    // fetch_add gives each call in this process its own number even across threads, and the
    // process id separates processes.
    static std::atomic<unsigned> counter{0};
    return finalPath + FormatW(L".%lu-%lu-%llu.tmp", (unsigned long)GetCurrentProcessId(),
                               (unsigned long)counter.fetch_add(1), (unsigned long long)GetTickCount64());
}

std::wstring AsideName(const std::wstring& finalPath, const std::wstring& beside)
{
    const size_t nameStart = finalPath.find_last_of(L"\\/") + 1;  // 0 when there is no folder
    const std::wstring& folderOf = beside.empty() ? finalPath : beside;
    const size_t folderEnd = folderOf.find_last_of(L"\\/") + 1;
    // For "D:\in\clip.mov" with beside empty, the result is
    // "D:\in\clip.mov.old.<pid>-<n>-<ticks>.tmp".
    return RestoreTemporaryName(folderOf.substr(0, folderEnd) + finalPath.substr(nameStart) + L".old");
}

std::vector<std::wstring> PathPieces(const std::wstring& path)
{
    return SplitPieces(path, L"\\/");
}

std::vector<std::wstring> SplitPieces(const std::wstring& path, const wchar_t* separators)
{
    std::vector<std::wstring> pieces;
    size_t start = 0;
    while (start < path.size())
    {
        size_t end = path.find_first_of(separators, start);
        if (end == std::wstring::npos)
            end = path.size();
        // Empty pieces are skipped, so "\\a//b\" yields exactly {"a", "b"}.
        if (end > start)
            pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool MayNameSameFile(const std::wstring& a, const std::wstring& b)
{
    // "." and ".." are kept as ordinary pieces here, so paths equal only after resolving them
    // don't match.
    const std::vector<std::wstring> x = PathPieces(a), y = PathPieces(b);
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (CompareNoCase(x[i], y[i]) != 0)
            return false;
    return true;
}

CStatus CheckFinalName(const char* module, DWORD code, DWORD attributes, const std::wstring& path,
                       bool folderMayBeMissing)
{
    // A missing folder counts as missing only when the caller allows it; otherwise
    // ERROR_PATH_NOT_FOUND is reported as an OS error.
    if (code == ERROR_FILE_NOT_FOUND || (folderMayBeMissing && code == ERROR_PATH_NOT_FOUND))
        return CStatus();
    if (code != ERROR_SUCCESS)
        return CErrorNumber::OsError(module, __LINE__, code, path.c_str());
    // Attributes are only looked at after a successful query, since a failed query returns above.
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT))
        return CErrorNumber::OsError(module, __LINE__, ERROR_ACCESS_DENIED, path.c_str());
    return CStatus();
}

bool SamePathNoCase(const std::wstring& a, const std::wstring& b)
{
    // Turning '/' into '\' keeps the length, so strings of unequal size can't match after it.
    if (a.size() != b.size())
        return false;
    std::wstring x = a, y = b;
    for (wchar_t& c : x)
        if (c == L'/')
            c = L'\\';
    for (wchar_t& c : y)
        if (c == L'/')
            c = L'\\';
    return EqualsNoCase(x, y);
}

bool SplitConfined(const std::wstring& path, std::wstring& root, std::wstring& relative)
{
    DriveLocation location;
    // A leading '/' is refused before LocateOnDrive sees it; the last error is set so that callers
    // of the confined calls can read it.
    if (path.empty() || path[0] == L'/' || !LocateOnDrive(path, location))
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    root = std::wstring(1, location.letter) + L":\\";
    // The first character of inner is dropped; an inner of one character or none leaves relative
    // empty, which names the drive's root itself.
    relative = location.inner.size() > 1 ? location.inner.substr(1) : std::wstring();
    return true;
}

HANDLE CreateFileConfined(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                          DWORD flagsAndAttributes)
{
    std::wstring root, relative;
    if (!SplitConfined(path, root, relative))
        return INVALID_HANDLE_VALUE;
    return CreateFileBeneathW(root.c_str(), relative.c_str(), access, share, disposition, flagsAndAttributes);
}

DWORD GetFileAttributesConfined(const std::wstring& path)
{
    std::wstring root, relative;
    if (!SplitConfined(path, root, relative))
        return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesBeneathW(root.c_str(), relative.c_str());
}

BOOL GetFileAttributesExConfined(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA* data)
{
    std::wstring root, relative;
    if (!SplitConfined(path, root, relative))
        return FALSE;
    return GetFileAttributesExBeneathW(root.c_str(), relative.c_str(), data);
}

BOOL DeleteFileConfined(const std::wstring& path)
{
    std::wstring root, relative;
    if (!SplitConfined(path, root, relative))
        return FALSE;
    return DeleteFileBeneathW(root.c_str(), relative.c_str());
}

BOOL CreateDirectoryConfined(const std::wstring& path)
{
    std::wstring root, relative;
    if (!SplitConfined(path, root, relative))
        return FALSE;
    return CreateDirectoryBeneathW(root.c_str(), relative.c_str());
}

BOOL RemoveDirectoryConfined(const std::wstring& path)
{
    std::wstring root, relative;
    if (!SplitConfined(path, root, relative))
        return FALSE;
    return RemoveDirectoryBeneathW(root.c_str(), relative.c_str());
}

BOOL MoveFileConfined(const std::wstring& from, const std::wstring& to, DWORD flags)
{
    std::wstring fromRoot, fromRelative, toRoot, toRelative;
    // Both paths must split, and their roots are passed separately, so the two paths may lie on
    // different drives.
    if (!SplitConfined(from, fromRoot, fromRelative) || !SplitConfined(to, toRoot, toRelative))
        return FALSE;
    return MoveFileBeneathW(fromRoot.c_str(), fromRelative.c_str(), toRoot.c_str(), toRelative.c_str(), flags);
}

BOOL MayDeleteConfined(const std::wstring& path)
{
    std::wstring root, relative;
    if (!SplitConfined(path, root, relative))
        return FALSE;
    return MayDeleteBeneathW(root.c_str(), relative.c_str());
}
