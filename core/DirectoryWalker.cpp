// Iterative directory walk: one open enumeration per level on an explicit stack.
#include "core/DirectoryWalker.h"

#include <cstring>
#include <utility>
#include <vector>

static const char THIS_MODULE[] = "DirectoryWalker";

namespace {

// A folder listed with "*" that holds nothing answers "no match"; that is an empty folder.
HANDLE OpenListing(const std::wstring& confine, const std::wstring& folder, WIN32_FIND_DATAW& data, bool& empty)
{
    // Reset on every call, so a stale true from an earlier listing never reaches the caller.
    empty = false;
    std::wstring pattern = folder + L"*";
    HANDLE find = CDirectoryWalker::FindBelow(confine, pattern, data);
    // GetLastError is read straight after the lookup, before another call can change it. "No
    // match" for "*" is taken as an empty folder, not as an error.
    if (find == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
        empty = true;
    return find;
}

// Whether a folder that could not be listed below the root is (now) a link there.
bool IsLinkBelow(const std::wstring& confine, const std::wstring& folder)
{
    std::wstring relative;
    // A folder outside the root is never reported as a link.
    if (!CDirectoryWalker::RelativeBelow(confine, folder, relative))
        return false;
    // The caller's error code is put back, so that when this answers false, the walk's
    // LAST_OS_ERROR still reports why the listing failed rather than the attribute query's result.
    DWORD saved = GetLastError();
    DWORD attributes = GetFileAttributesBeneathW(confine.c_str(), relative.c_str());
    SetLastError(saved);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

Variant LocalDate(const FILETIME& time)
{
    FILETIME local;
    SYSTEMTIME parts;
    // A time the system cannot convert gives an empty Variant.
    if (!FileTimeToLocalFileTime(&time, &local) || !FileTimeToSystemTime(&local, &parts))
        return Variant();
    // Years before 1900 map to the date value 0.0 instead of going through DateFromParts.
    if (parts.wYear < 1900)
        return Variant::FromDate(0.0);
    DateParts date;
    date.year = parts.wYear;
    date.month = parts.wMonth;
    date.day = parts.wDay;
    date.hour = parts.wHour;
    date.minute = parts.wMinute;
    date.second = parts.wSecond;
    date.millisecond = parts.wMilliseconds;
    DATE value;
    if (!DateFromParts(date, value))
        return Variant();
    return Variant::FromDate(value);
}

// The name itself, or the name without its last extension, equals the compared text.
bool MatchesBase(const std::wstring& found, const std::wstring& compared)
{
    if (found == compared)
        return true;
    size_t dot = found.rfind(L'.');
    // For example, found "clip.mxf" against "clip" gives dot 4, the first four characters equal
    // "clip" and the lengths agree, so it matches. "clip.v2.mxf" has its last dot at 7, so it does
    // not match.
    return dot != std::wstring::npos && found.compare(0, dot, compared) == 0 && dot == compared.size();
}

}  // namespace

CDirectoryWalker::FILE_INFO::FILE_INFO()
{
    // Only the WIN32_FIND_DATAW base is zeroed; an empty cFileName is what the walk skips after
    // backing up a level.
    std::memset(static_cast<WIN32_FIND_DATAW*>(this), 0, sizeof(WIN32_FIND_DATAW));
}

Variant CDirectoryWalker::FILE_INFO::GetObjectCreationTime() const
{
    return LocalDate(ftCreationTime);
}

Variant CDirectoryWalker::FILE_INFO::GetObjectModificationTime() const
{
    return LocalDate(ftLastWriteTime);
}

void CDirectoryWalker::FILE_INFO::SetName(const std::wstring& name)
{
    // Longer names are cut to MAX_PATH - 1 characters, which leaves room for the terminator.
    size_t count = std::min(name.size(), (size_t)MAX_PATH - 1);
    name.copy(cFileName, count);
    cFileName[count] = L'\0';
}

CDirectoryWalker::CDirectoryWalker() : m_findHandle(INVALID_HANDLE_VALUE), m_stop(false) {}

// A copy starts with no open enumeration of its own.
CDirectoryWalker::CDirectoryWalker(const CDirectoryWalker& other)
    : m_findHandle(INVALID_HANDLE_VALUE), m_findData(other.m_findData), m_stop(other.m_stop.load()),
      m_reportLinks(other.m_reportLinks), m_confineRoot(other.m_confineRoot)
{
}

bool CDirectoryWalker::RelativeBelow(const std::wstring& root, const std::wstring& path, std::wstring& relative)
{
    size_t length = root.size();
    // Trailing separators of the root are ignored. For example, root "D:\\arc\\" and path
    // "D:\\arc\\\\a\\b" give "a\\b". "D:\\archive" is refused because the character after
    // "D:\\arc" is no separator, and a path equal to the root gives an empty relative path.
    while (length > 0 && IsSeparator(root[length - 1]))
        --length;
    if (path.size() < length || path.compare(0, length, root, 0, length) != 0)
        return false;
    if (path.size() > length && !IsSeparator(path[length]))
        return false;
    // Separators between the root and the rest belong to neither.
    size_t start = length;
    while (start < path.size() && IsSeparator(path[start]))
        ++start;
    relative = path.substr(start);
    return true;
}

HANDLE CDirectoryWalker::FindBelow(const std::wstring& root, const std::wstring& pattern, WIN32_FIND_DATAW& data)
{
    // With no root, the lookup is not confined at all.
    if (root.empty())
        return FindFirstFileW(pattern.c_str(), &data);
    std::wstring relative;
    if (!RelativeBelow(root, pattern, relative))
    {
        // A pattern outside the root fails as access denied, the same way the walk sees a refused
        // folder.
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return FindFirstFileBeneathW(root.c_str(), relative.c_str(), &data);
}

CDirectoryWalker& CDirectoryWalker::operator=(const CDirectoryWalker& other)
{
    if (this != &other)
    {
        // Sharing one enumeration would close it twice.
        m_findData = other.m_findData;
        m_stop = other.m_stop.load();
        m_reportLinks = other.m_reportLinks;
        m_confineRoot = other.m_confineRoot;
    }
    return *this;
}

CDirectoryWalker::~CDirectoryWalker()
{
    CloseFind();
}

CStatus CDirectoryWalker::FindFirst(const std::wstring& pattern)
{
    // Any earlier enumeration is closed first, so FindFirst can be called again on the same
    // walker.
    CloseFind();
    WIN32_FIND_DATAW data;
    HANDLE find = FindBelow(m_confineRoot, pattern, data);
    if (find == INVALID_HANDLE_VALUE)
        return LAST_OS_ERROR();
    m_findHandle = find;
    m_findData = FILE_INFO(data);
    return CStatus();
}

CStatus CDirectoryWalker::FindNext(bool& more)
{
    more = false;
    if (m_findHandle == INVALID_HANDLE_VALUE)
        return OS_ERROR(ERROR_INVALID_HANDLE);
    WIN32_FIND_DATAW data;
    if (!FindNextFileW(m_findHandle, &data))
    {
        DWORD code = GetLastError();
        // The end of the listing is success with more left false.
        if (code == ERROR_NO_MORE_FILES)
            return CStatus();
        return OS_ERROR(code);
    }
    m_findData = FILE_INFO(data);
    more = true;
    return CStatus();
}

void CDirectoryWalker::CloseFind()
{
    if (m_findHandle != INVALID_HANDLE_VALUE)
    {
        FindClose(m_findHandle);
        m_findHandle = INVALID_HANDLE_VALUE;
    }
}

CStatus CDirectoryWalker::WalkTree(const std::wstring& root, const Callback& onFile)
{
    return WalkTree(root, 0, onFile, Callback());
}

CStatus CDirectoryWalker::WalkTree(const std::wstring& root, DWORD mask, const Callback& onFile)
{
    return WalkTree(root, mask, onFile, Callback());
}

CStatus CDirectoryWalker::WalkTree(const std::wstring& root, const Callback& onFile, const Callback& onFolder)
{
    return WalkTree(root, 0, onFile, onFolder);
}

CStatus CDirectoryWalker::WalkTree(const std::wstring& rootIn, DWORD mask, const Callback& onFile,
                                   const Callback& onFolder)
{
    std::wstring root = rootIn;
    // A trailing backslash lets folder + name form every path below.
    if (root.empty() || root.back() != L'\\')
        root += L'\\';
    // Every folder of the walk is reached below this root without following a link.
    const std::wstring confine = m_confineRoot.empty() ? root : m_confineRoot;

    std::vector<std::pair<HANDLE, std::wstring>> stack;
    CStatus status;
    WIN32_FIND_DATAW data;
    bool empty;
    // A root folder that holds nothing is success with no callback.
    HANDLE first = OpenListing(confine, root, data, empty);
    if (first == INVALID_HANDLE_VALUE)
        return empty ? CStatus() : LAST_OS_ERROR();
    m_findData = FILE_INFO(data);
    stack.emplace_back(first, root);

    // Hidden and system entries are skipped unless the mask names them. For example, a mask of
    // FILE_ATTRIBUTE_HIDDEN leaves only system entries skipped.
    const DWORD skipped = (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~mask;
    bool linksSkipped = false;
    while (status.IsOK() && !m_stop && !stack.empty())
    {
        // The folder is copied, not referenced, because emplace_back below can move the stack's
        // elements.
        const std::wstring folder = stack.back().second;
        std::wstring name = m_findData.cFileName;
        // An empty name (the zeroed entry left after backing up) visits nothing; that pass only
        // fetches the parent's next entry.
        bool visit = !name.empty() && name != L"." && name != L".." && !(m_findData.dwFileAttributes & skipped);
        if (visit && m_findData.IsDirectory() && !(m_findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        {
            if (onFolder)
                status = onFolder(folder, name, m_findData);
            if (!status.IsOK())
                break;
            // A stop asked for by the folder callback keeps the walk out of the folder.
            if (m_stop)
                break;
            std::wstring path = folder + name + L"\\";
            HANDLE find = OpenListing(confine, path, data, empty);
            if (find != INVALID_HANDLE_VALUE)
            {
                m_findData = FILE_INFO(data);
                stack.emplace_back(find, path);
                // The new folder's first entry is handled on the next pass; the parent's
                // enumeration stays where it was on the stack.
                continue;
            }
            // A refused listing of something that is now a link below the root is logged once and
            // passed over. A folder that vanished and reads as empty is also passed over. Any
            // other failure ends the walk.
            if (!empty && GetLastError() == ERROR_ACCESS_DENIED && IsLinkBelow(confine, folder + name))
            {
                // Swapped for a link since it was listed: skipped as every link is.
                if (!linksSkipped)
                    CStatus::LogMessage(nullptr, EVT_LINKS_SKIPPED, rootIn);
                linksSkipped = true;
            }
            else if (!empty)
            {
                status = LAST_OS_ERROR();
                break;
            }
        }
        else if (visit && !m_reportLinks && (m_findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        {
            // A link is no file of the tree: listed or transferred as one, a link to /etc or
            // inside an asset folder would carry what lies outside the archive.
            if (!linksSkipped)
                CStatus::LogMessage(nullptr, EVT_LINKS_SKIPPED, rootIn);
            linksSkipped = true;
        }
        else if (visit && !m_findData.IsDirectory())
        {
            status = onFile(folder, name, m_findData);
            if (!status.IsOK())
                break;
        }

        // The next entry of the current folder, or back up to the parent.
        if (m_stop)
            break;
        // The folder on top of the stack is the one advanced, so after descending the child's
        // entries come before the parent's.
        if (FindNextFileW(stack.back().first, &data))
        {
            m_findData = FILE_INFO(data);
            continue;
        }
        DWORD code = GetLastError();
        if (code != ERROR_NO_MORE_FILES)
        {
            status = OS_ERROR(code);
            break;
        }
        HANDLE done = stack.back().first;
        stack.pop_back();
        // Each finished level is closed as soon as it is popped, and a failing close ends the
        // walk.
        if (!FindClose(done))
        {
            status = LAST_OS_ERROR();
            break;
        }
        m_findData = FILE_INFO();  // the parent's next entry is fetched on the next pass
    }

    // Levels still open after a stop or an error are closed here, and their close results are not
    // checked.
    for (auto& level : stack)
        FindClose(level.first);
    return status;
}

CStatus CDirectoryWalker::IsObjectAnAsset(const std::wstring& name, const std::wstring& folder,
                                          const std::wstring& baseName, bool& isAsset,
                                          const std::wstring& confineRoot)
{
    isAsset = false;
    // The first lookup matches any extension of the base name, the second the exact name. For
    // example, folder "D:\\a", name "clip.mxf" and base "clip" give "D:\\a\\clip.*" and then
    // "D:\\a\\clip.mxf".
    const std::wstring lookups[2] = {folder + L"\\" + baseName + L".*", folder + L"\\" + name};
    const std::wstring* compared[2] = {&baseName, &name};
    for (int pass = 0; pass < 2; ++pass)
    {
        WIN32_FIND_DATAW data;
        HANDLE find = FindBelow(confineRoot, lookups[pass], data);
        if (find == INVALID_HANDLE_VALUE)
        {
            DWORD code = GetLastError();
            // A name no file can have (a ':' or wildcard in it below a root) finds nothing.
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
                (code == ERROR_INVALID_NAME && !confineRoot.empty()))
                continue;
            return OS_ERROR(code);
        }
        FindClose(find);
        const DWORD notPlain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
        // Only a plain file counts. The first pass accepts the base name itself or the base name
        // with one extension, and the second pass accepts the exact name. If the first pass finds
        // a folder "clip.d", the second pass is never tried and the answer stays false.
        if (!(data.dwFileAttributes & notPlain) && MatchesBase(data.cFileName, *compared[pass]))
            isAsset = true;
        break;  // only the first pass that found anything counts
    }
    return CStatus();
}
