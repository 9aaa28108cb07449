// Enumeration: FindFirstFileW and its wildcard matching.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>
#include "platform/ArchiveVolume.h"
#include "platform/Calendar.h"
#include "platform/Files.h"
#include "platform/FilesInternal.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

using namespace filesimpl;

namespace {

// Folds ASCII only, to upper case: 'q' (0x71) becomes 'Q' (0x51). Every other character is
// returned unchanged.
wchar_t FoldChar(wchar_t c)
{
    if (c < 0x80)
        return (c >= L'a' && c <= L'z') ? (wchar_t)(c - 32) : c;
    return c;
}

// Identical characters and ASCII pairs are settled here. Only pairs that include a non-ASCII
// character go through EqualsNoCase, as one-character views.
bool SameCharNoCase(wchar_t a, wchar_t b)
{
    if (a == b)
        return true;
    if (a < 0x80 && b < 0x80)
        return FoldChar(a) == FoldChar(b);
    return EqualsNoCase(std::wstring_view(&a, 1), std::wstring_view(&b, 1));
}

// '?' matches any one character and '*' any run. starP remembers the last '*' seen, and starN
// marks where the name stood when that star was reached. On a mismatch the star takes one more
// character and matching resumes after it. Example: "a*c" against "abbc". 'a' matches, and the
// star sets starP=1, starN=1. 'c' fails on 'b' twice, moving n to 2 and then 3. Then 'c' matches,
// so p reaches the end.
bool GlobMatch(std::wstring_view pattern, std::wstring_view name)
{
    size_t p = 0, n = 0, starP = std::wstring_view::npos, starN = 0;
    while (n < name.size())
    {
        if (p < pattern.size() && (pattern[p] == L'?' || (pattern[p] != L'*' && SameCharNoCase(pattern[p], name[n]))))
        {
            ++p;
            ++n;
        }
        else if (p < pattern.size() && pattern[p] == L'*')
        {
            starP = p++;
            starN = n;
        }
        else if (starP != std::wstring_view::npos)
        {
            p = starP + 1;
            n = ++starN;
        }
        else
            return false;
    }
    // Trailing stars match nothing, so "abc*" matches "abc".
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

}  // namespace

// ---- enumeration -------------------------------------------------------------------------------------

bool MatchFileNamePattern(std::wstring_view pattern, std::wstring_view name)
{
    // Both forms match every name, including names without a dot, with no scan.
    if (pattern == L"*" || pattern == L"*.*")
        return true;
    if (GlobMatch(pattern, name))
        return true;
    // "name.*" also finds "name" without an extension.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == L".*")
        return GlobMatch(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

namespace {
HANDLE ListFolder(int dirfd, const std::string& dir, const std::wstring& namePattern, const wchar_t* pattern,
                  WIN32_FIND_DATAW* data);
}  // namespace

// Splits the pattern into a folder and a last component. Only the last component may hold
// wildcards. The folder is opened and passed to ListFolder, which closes it.
HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data)
{
    if (!pattern || !data)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring folder, namePattern;
    SplitPath(pattern, folder, namePattern);
    // With no folder part, a pattern such as "*.txt" lists "."; one that starts with '/' lists
    // "/".
    if (folder.empty())
        folder = (pattern[0] == L'/' ? L"/" : L".");
    // "X:\" split gives "X:"; the long root "\\?\X:\" gives "\\?\X:": both name the drive root.
    if (namePattern.empty() || namePattern == L"." || namePattern == L"..")
    {
        // Under a long-path prefix, "." or ".." as the name is ERROR_INVALID_NAME. An empty name,
        // or any name without the prefix, is ERROR_FILE_NOT_FOUND.
        SetLastError(HasLongPathPrefix(pattern) && !namePattern.empty() ? ERROR_INVALID_NAME : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir;
    if (!PosixPathFromWindows(folder, dir))
        return INVALID_HANDLE_VALUE;
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
    {
        int err = errno;
        // ENOENT and ENOTDIR here mean the folder part is missing, so they map to
        // ERROR_PATH_NOT_FOUND rather than a file error.
        SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    return ListFolder(dirfd, dir, namePattern, pattern, data);
}

// Resolves root and relativePattern through ParseBeneath and OpenParentBeneath, then lists the
// reached folder. The last part is the name pattern, and path.display is stored as the handle's
// pattern.
HANDLE FindFirstFileBeneathW(const wchar_t* root, const wchar_t* relativePattern, WIN32_FIND_DATAW* data)
{
    if (!data)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    BeneathPath path;
    if (!ParseBeneath(root, relativePattern, true, path))
        return INVALID_HANDLE_VALUE;
    // With no parts there is no name to match.
    if (path.parts.empty())
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int parentFd = OpenParentBeneath(path);
    if (parentFd < 0)
        return INVALID_HANDLE_VALUE;
    // The folder reached is listed itself: nothing renamed on the way meanwhile moves the listing.
    int dirfd = openat(parentFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // errno is taken before close can change it.
    int err = errno;
    close(parentFd);
    if (dirfd < 0)
    {
        SetLastError(WinErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    return ListFolder(dirfd, ParentOf(path.real), WideFromUtf8(path.parts.back()), path.display.c_str(), data);
}

namespace {

// Lists the open folder dirfd (closed here), whose POSIX path is dir, for FindFirstFileW.
HANDLE ListFolder(int dirfd, const std::string& dir, const std::wstring& namePattern, const wchar_t* pattern,
                  WIN32_FIND_DATAW* data)
{
    bool wildcard = namePattern.find_first_of(L"*?") != std::wstring::npos;

    // The archive bits come from the volume's records; find the volume once per listing.
    DriveLocation location;
    // Probing for an archive volume must not change the caller's last error, so the error is saved
    // and restored around it.
    DWORD saved = GetLastError();
    const ArchiveVolumeDriver* driver =
        LocateOnDrive(WideFromUtf8(dir), location) ? ArchiveVolumeDriverFor(location.root) : nullptr;
    // Archive bits are looked up only when the volume's driver supplies a FileAttributes callback.
    bool onArchive = driver && driver->FileAttributes;
    SetLastError(saved);
    std::string innerFolder = onArchive ? Utf8FromWide(location.inner) : std::string();
    // The volume root becomes empty, so an entry's inner path is "\name" rather than "\\name".
    if (innerFolder == "\\")
        innerFolder.clear();

    std::vector<WIN32_FIND_DATAW> entries;
    // Stats the entry relative to dirfd and appends its find data. An entry that fails to stat is
    // skipped, not reported.
    auto add = [&](const std::string& name, const std::wstring& wide) {
        struct statx sx;
        int err = 0;
        if (!StatEntry(dirfd, name.c_str(), sx, err))
            return;  // gone meanwhile
        if (wildcard && S_ISDIR(sx.stx_mode) && name == STATE_FOLDER)
            return;  // the archive's own state never shows in a listing
        EntryInfo e;
        FillInfo(sx, e);
        WIN32_FIND_DATAW fd{};
        fd.dwFileAttributes = AttributesOf(sx, name, false, std::string());
        // A nonzero result from the driver replaces FILE_ATTRIBUTE_NORMAL and keeps every other
        // bit.
        if (onArchive && S_ISREG(sx.stx_mode))
        {
            DWORD extra = driver->FileAttributes(location.root.c_str(), (innerFolder + "\\" + name).c_str());
            if (extra)
                fd.dwFileAttributes = (fd.dwFileAttributes & ~FILE_ATTRIBUTE_NORMAL) | extra;
        }
        fd.ftCreationTime = e.creation;
        fd.ftLastAccessTime = e.access;
        fd.ftLastWriteTime = e.write;
        SplitSize(e.size, fd.nFileSizeHigh, fd.nFileSizeLow);
        // Symbolic links are marked by the reparse tag in dwReserved0.
        fd.dwReserved0 = e.isLink ? IO_REPARSE_TAG_SYMLINK : 0;
        // Both callers reject names of MAX_PATH or more characters, so the name and its terminator
        // fit in cFileName.
        std::copy(wide.begin(), wide.end(), fd.cFileName);
        fd.cFileName[wide.size()] = 0;
        entries.push_back(fd);
    };

    // A name without wildcards is the exact name, as every other call takes it: a listing must
    // not report an object that the next open of that path cannot find. One that its bytes on
    // disk spell the same way is looked up alone (a folder of 10,000 files is not read for it);
    // only a name a listing would show decoded with replacements needs the listing.
    const std::string exact = wildcard ? std::string() : Utf8FromWide(namePattern);
    // The direct lookup needs a name that fits and holds no '/' or NUL. Its UTF-8 form must also
    // decode back to the same text, and it must hold no U+FFFD.
    if (!wildcard && namePattern.size() < MAX_PATH && exact.find_first_of(std::string("/\0", 2)) == std::string::npos &&
        WideFromUtf8(exact) == namePattern && namePattern.find(L'\xFFFD') == std::wstring::npos)
    {
        add(exact, namePattern);
        close(dirfd);
    }
    else
    {
        DIR* d = fdopendir(dirfd);
        if (!d)
        {
            int err = errno;
            close(dirfd);
            SetLastError(WinErrorFromErrno(err));
            return INVALID_HANDLE_VALUE;
        }
        while (struct dirent* de = readdir(d))
        {
            std::string name = de->d_name;
            if (name == "." || name == "..")
                continue;
            std::wstring wide = WideFromUtf8(name);
            // Names too long for cFileName with its terminator are left out rather than cut.
            if (wide.size() >= MAX_PATH)
                continue;
            // Without wildcards the decoded name must equal the pattern exactly.
            if (wildcard ? !MatchFileNamePattern(namePattern, wide) : wide != namePattern)
                continue;
            add(name, wide);
        }
        closedir(d);
    }
    if (entries.empty())
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Case-insensitive order, with exact comparison breaking ties, so "A" and "a" always come out
    // in the same order.
    std::sort(entries.begin(), entries.end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
        int c = CompareNoCase(std::wstring_view(a.cFileName), std::wstring_view(b.cFileName));
        if (c != 0)
            return c < 0;
        return std::wstring_view(a.cFileName) < std::wstring_view(b.cFileName);
    });
    // The handle keeps the whole sorted snapshot. The first entry is returned now, and next points
    // at the second.
    auto* h = new TavHandleObject;
    h->kind = TavHandleObject::FindKind;
    h->path = pattern;
    h->posix = dir;
    h->entries = std::move(entries);
    *data = h->entries[0];
    h->next = 1;
    // Success clears the last error left by the probes above.
    SetLastError(0);
    return Register(h);
}

}  // namespace

// Serves entries from the snapshot taken by the first call; the folder is not read again.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data)
{
    TavHandleObject* h = Lookup(find, TavHandleObject::FindKind);
    if (!h)
        return FALSE;
    if (!data)
        return Fail(ERROR_INVALID_PARAMETER);
    if (h->next >= h->entries.size())
        return Fail(ERROR_NO_MORE_FILES);
    *data = h->entries[h->next++];
    return TRUE;
}

// Estimates the memory a find handle holds from the vector's capacity. An invalid handle gives 0,
// and the caller's last error is kept either way.
size_t FindHeldBytes(HANDLE find)
{
    DWORD saved = GetLastError();
    TavHandleObject* h = Lookup(find, TavHandleObject::FindKind);
    SetLastError(saved);
    return h ? h->entries.capacity() * sizeof(WIN32_FIND_DATAW) : 0;
}

BOOL FindClose(HANDLE find)
{
    if (!Unregister(find, TavHandleObject::FindKind))
        return Fail(ERROR_INVALID_HANDLE);
    delete find;
    return TRUE;
}
