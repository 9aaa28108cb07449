/*
 * Turns Windows-shaped paths into POSIX paths through the drive map, which GetDriveMappings
 * reparses on every call. ParseDrivePath and Components split a drive path into an upper-case
 * letter and a list of components, which PosixPathFromWindows then joins onto the mapped
 * directory. LocateOnDrive goes the other way, choosing the longest mapped directory that contains
 * a POSIX path, and WindowsPathFromPosix builds on it. The remaining functions are independent
 * string helpers for separators, the long-path prefix, drive roots and POSIX prefixes.
 */
#include "platform/Paths.h"
#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include "platform/Environment.h"
#include "platform/Strings.h"
#include "platform/WinError.h"

namespace {

// Handles ASCII only; anything outside a–z comes back unchanged, so drive letters compare in upper
// case.
wchar_t UpperLetter(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? (wchar_t)(c - L'a' + L'A') : c;
}

bool IsLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// "X:" followed by nothing or a separator: the drive form. Returns the letter or 0.
wchar_t DriveLetterOf(std::wstring_view path)
{
    // Only the first two characters are checked, so "E:foo" also yields 'E'. GetDriveTypeW and
    // SplitDriveRoot check what follows the colon themselves.
    if (path.size() >= 2 && IsLetter(path[0]) && path[1] == L':')
        return UpperLetter(path[0]);
    return 0;
}

// Splits the part after "X:" into components; false with the last error for '.'/'..' (when
// refused) or an invalid character.
bool Components(std::wstring_view rest, bool refuseDots, std::vector<std::wstring>& out)
{
    out.clear();
    size_t i = 0;
    // The `<=` makes the loop visit the text after the last separator, and i = end + 1 steps past
    // each separator. For example, "\a\\b\" gives the parts "", "a", "", "b" and "", of which only
    // a and b are kept, so repeated separators collapse.
    while (i <= rest.size())
    {
        size_t end = i;
        while (end < rest.size() && !IsSeparator(rest[end]))
            ++end;
        std::wstring_view part = rest.substr(i, end - i);
        if (!part.empty())
        {
            // A ':' inside any component fails with ERROR_INVALID_NAME.
            if (part.find(L':') != std::wstring_view::npos)
            {
                SetLastError(ERROR_INVALID_NAME);
                return false;
            }
            if (part == L"." || part == L"..")
            {
                if (refuseDots)
                {
                    SetLastError(ERROR_INVALID_NAME);
                    return false;
                }
                // ".." drops the last kept component and does nothing at the root, so "\a\..\..\b"
                // yields just "b"; "." is simply skipped.
                if (part == L"..")
                {
                    if (!out.empty())
                        out.pop_back();
                }
            }
            else
                out.emplace_back(part);
        }
        i = end + 1;
    }
    return true;
}

}  // namespace

// Reparses the setting on every call, so each caller works on a fresh copy of the mappings.
std::vector<DriveMapping> GetDriveMappings()
{
    return ParseDriveMap(DriveMapSetting());
}

std::string MappedDriveDirectory(wchar_t letter)
{
    letter = UpperLetter(letter);
    // The first mapping with the letter wins; an empty string means the letter is unmapped.
    for (const DriveMapping& m : GetDriveMappings())
        if (m.letter == letter)
            return m.directory;
    return std::string();
}

std::vector<std::wstring> GetLogicalDriveRoots()
{
    std::vector<std::wstring> roots;
    for (const DriveMapping& m : GetDriveMappings())
        roots.push_back(std::wstring(1, m.letter) + L":\\");
    return roots;
}

UINT GetDriveTypeW(const wchar_t* root)
{
    if (!root)
        return DRIVE_NO_ROOT_DIR;
    std::wstring_view path = root;
    // Strips "\\?\" so the long and short forms are checked the same way.
    if (HasLongPathPrefix(path))
        path.remove_prefix(4);
    wchar_t letter = DriveLetterOf(path);
    if (!letter)
        return DRIVE_NO_ROOT_DIR;
    // Everything after "X:" must be a separator: "E:\" and "E:/" pass, while "E:\a" is not a root.
    for (size_t i = 2; i < path.size(); ++i)
        if (!IsSeparator(path[i]))
            return DRIVE_NO_ROOT_DIR;
    std::string dir = MappedDriveDirectory(letter);
    struct stat st;
    // A mapped letter whose directory is missing or is not a directory is reported like an
    // unmapped letter.
    if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return DRIVE_NO_ROOT_DIR;
    return DRIVE_FIXED;
}

bool HasLongPathPrefix(std::wstring_view path)
{
    // Needs exactly backslash, backslash, '?', backslash; a variant written with '/' is not taken
    // as the prefix.
    return path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?' && path[3] == L'\\';
}

std::wstring StripLongPathPrefix(std::wstring_view path)
{
    if (HasLongPathPrefix(path))
        path.remove_prefix(4);
    return std::wstring(path);
}

std::wstring LongPathRoot(wchar_t letter)
{
    return std::wstring(LONG_PATH_PREFIX) + UpperLetter(letter) + L":\\";
}

namespace {

// The drive form (with or without the long prefix) as letter + components.
bool ParseDrivePath(std::wstring_view path, wchar_t& letter, std::vector<std::wstring>& parts)
{
    // '.' and '..' are refused only in the long form, because Components receives refuseDots =
    // longForm.
    bool longForm = HasLongPathPrefix(path);
    if (longForm)
        path.remove_prefix(4);
    letter = DriveLetterOf(path);
    if (!letter)
    {
        // After the prefix, text starting with "UNC" (matched with EqualsNoCase), as in
        // "\\?\UNC\server\share", gives ERROR_BAD_NETPATH; any other non-drive text gives
        // ERROR_INVALID_NAME.
        SetLastError(longForm && path.size() >= 3 && EqualsNoCase(path.substr(0, 3), L"UNC") ? ERROR_BAD_NETPATH
                                                                                               : ERROR_INVALID_NAME);
        return false;
    }
    // substr(2) skips "X:"; the rest may begin with a separator or not.
    return Components(path.substr(2), longForm, parts);
}

}  // namespace

bool PosixPathFromWindows(std::wstring_view path, std::string& posix)
{
    posix.clear();
    // A NUL would cut the path short at the system call, so it is refused.
    if (path.empty() || path.find(L'\0') != std::wstring_view::npos)
    {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // A leading '/' marks a POSIX path, which is only converted to UTF-8.
    if (path[0] == L'/')
    {
        posix = Utf8FromWide(path);
        return true;
    }
    // Example with E mapped to /srv/archive: "E:\a\..\b\" gives the parts [b], which build
    // "/srv/archive/b/".
    if (HasLongPathPrefix(path) || DriveLetterOf(path))
    {
        wchar_t letter;
        std::vector<std::wstring> parts;
        if (!ParseDrivePath(path, letter, parts))
            return false;
        std::string dir = MappedDriveDirectory(letter);
        if (dir.empty())
        {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        posix = dir;
        for (const std::wstring& part : parts)
        {
            // A directory that already ends in '/', such as "/", gets no second slash, so "/" plus
            // "a" gives "/a".
            if (posix.empty() || posix.back() != '/')
                posix += '/';
            posix += Utf8FromWide(part);
        }
        // Keep a trailing separator: "X:\dir\" names a folder.
        if (!parts.empty() && IsSeparator(path.back()))
            posix += '/';
        return true;
    }
    if (IsSeparator(path[0]))
    {
        // "\\server\share" is the SMB client's; "\a" would be the current drive, which we do not have.
        SetLastError(path.size() > 1 && IsSeparator(path[1]) ? ERROR_BAD_NETPATH : ERROR_PATH_NOT_FOUND);
        return false;
    }
    // A ':' in a path without a drive, such as "ab:c", is refused.
    if (path.find(L':') != std::wstring_view::npos)
    {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // '.' and '..' are kept as written here, and the kernel resolves them against the working
    // directory.
    std::wstring relative(path);
    std::replace(relative.begin(), relative.end(), L'\\', L'/');
    posix = Utf8FromWide(relative);
    return true;
}

bool LocateOnDrive(std::wstring_view path, DriveLocation& location)
{
    // Resets the output first, so a failed call leaves an empty location.
    location = DriveLocation();
    if (!path.empty() && path[0] == L'/')
    {
        std::string posix = Utf8FromWide(path);
        const DriveMapping* best = nullptr;
        std::vector<DriveMapping> mappings = GetDriveMappings();
        for (const DriveMapping& m : mappings)
        {
            const std::string& dir = m.directory;
            // The match must end at a component boundary: with "/srv/a" mapped, "/srv/a/x" matches
            // and "/srv/ab" does not, while "/" contains every path.
            bool under = posix == dir ||
                         (posix.size() > dir.size() && posix.compare(0, dir.size(), dir) == 0 &&
                          (dir == "/" || posix[dir.size()] == '/'));
            // The longer directory wins: with E=/srv and M=/srv/media, "/srv/media/x" goes to M.
            // Because the test is a strict >, ties keep the earlier mapping.
            if (under && (!best || dir.size() > best->directory.size()))
                best = &m;
        }
        if (!best)
        {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return false;
        }
        location.letter = best->letter;
        location.root = best->directory;
        // For a "/" mapping nothing is cut; the leading '/' of rest only produces an empty
        // component, which is skipped.
        std::string rest = posix.substr(best->directory == "/" ? 0 : best->directory.size());
        std::vector<std::wstring> parts;
        // Dots are resolved by name here, so "/srv/a/x/../y" under a drive mapped to /srv/a gives
        // the inner path "\y".
        Components(WideFromUtf8(rest), false, parts);
        location.inner.clear();
        for (const std::wstring& part : parts)
            location.inner += L"\\" + part;
        if (location.inner.empty())
            location.inner = L"\\";
        return true;
    }
    wchar_t letter;
    std::vector<std::wstring> parts;
    if (!ParseDrivePath(path, letter, parts))
    {
        // A relative path, or a rooted one without a drive, fails in ParseDrivePath with
        // ERROR_INVALID_NAME and is reported as ERROR_PATH_NOT_FOUND, meaning it lies on no drive.
        if (GetLastError() == ERROR_INVALID_NAME && !HasLongPathPrefix(path) && !DriveLetterOf(path))
            SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::string dir = MappedDriveDirectory(letter);
    if (dir.empty())
    {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    location.letter = letter;
    location.root = dir;
    for (const std::wstring& part : parts)
        location.inner += L"\\" + part;
    if (location.inner.empty())
        location.inner = L"\\";
    return true;
}

std::wstring WindowsPathFromPosix(std::string_view posix)
{
    DriveLocation location;
    // With E=/srv/archive, "/srv/archive/a/b" becomes "E:\a\b". A path on no drive, or a relative
    // one, comes back as it is.
    if (!posix.empty() && posix[0] == '/' && LocateOnDrive(WideFromUtf8(posix), location))
        return std::wstring(1, location.letter) + L":" + location.inner;
    return WideFromUtf8(posix);
}

std::wstring WithTrailingSeparator(std::wstring_view path)
{
    std::wstring result(path);
    if (result.empty() || !IsSeparator(result.back()))
        result += L'\\';
    return result;
}

void SplitPath(std::wstring_view path, std::wstring& folder, std::wstring& name)
{
    // Either separator counts, so "E:\a/b" splits into "E:\a" and "b", and "E:\" gives the folder
    // "E:" and an empty name.
    size_t cut = path.find_last_of(L"\\/");
    if (cut == std::wstring_view::npos)
    {
        folder.clear();
        name = path;
        return;
    }
    folder = path.substr(0, cut);
    name = path.substr(cut + 1);
}

bool IsArchiveStateFolderName(std::wstring_view name)
{
    // The file system's state, and the service's own JobID start record.
    for (std::wstring_view folder : {std::wstring_view(L".tavrenn"), std::wstring_view(L".tavflow")})
    {
        // Case folding here is ASCII only. The list holds lower-case names, so ".TavFlow" matches.
        bool same = name.size() == folder.size();
        for (size_t i = 0; same && i < name.size(); ++i)
        {
            wchar_t c = name[i];
            if (c >= L'A' && c <= L'Z')
                c = (wchar_t)(c - L'A' + L'a');
            same = c == folder[i];
        }
        if (same)
            return true;
    }
    return false;
}

bool ResolvePosixPath(const std::string& path, std::string& resolved)
{
    if (path.empty() || path.find('\0') != std::string::npos)
    {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    // Given a null buffer, realpath allocates the result, which is freed after it is copied.
    char* result = realpath(path.c_str(), nullptr);
    if (!result)
    {
        SetLastErrorFromErrno();
        return false;
    }
    resolved = result;
    free(result);
    return true;
}

bool PosixPathIsBeneath(const std::string& folder, const std::string& path)
{
    std::string root = folder;
    // Trailing slashes of the folder are dropped, but a lone "/" is kept. For example, folder
    // "/srv/a/" with path "/srv/abc" fails because the character after "/srv/a" is 'b'.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (path.compare(0, root.size(), root) != 0)
        return false;
    return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

bool SplitDriveRoot(std::wstring_view path, std::wstring& root, std::wstring& relative)
{
    std::wstring_view rest = path;
    const bool longForm = HasLongPathPrefix(rest);
    if (longForm)
        rest.remove_prefix(4);
    // Any character after "X:" must be a separator; "X:" alone is accepted and gets an empty
    // relative part.
    if (!DriveLetterOf(rest) || (rest.size() > 2 && !IsSeparator(rest[2])))
        return false;
    // The root is cut from the original text, so the prefix and the letter's case are kept and a
    // '/' after the colon becomes '\'. For example, "\\?\e:/a" gives the root "\\?\e:\" and the
    // relative part "a".
    root = std::wstring(path.substr(0, (longForm ? 4 : 0) + 2)) + L'\\';
    relative = rest.size() > 3 ? std::wstring(rest.substr(3)) : std::wstring();
    return true;
}
