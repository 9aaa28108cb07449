#include "platform/Files.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>
#include "platform/ArchiveVolume.h"
#include "platform/Calendar.h"
#include "platform/FilesInternal.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

// Handles and their registry, the names of files and folders, and the process's file limit.

using namespace filesimpl;

namespace filesimpl {

const char STATE_FOLDER[] = ".tavrenn";

namespace {

std::mutex g_handlesLock;
std::unordered_set<TavHandleObject*> g_handles;
DWORD g_nextValue = 0;

// Under g_handlesLock: a handle this layer handed out and has not closed yet.
bool IsLiveLocked(HANDLE handle)
{
    return handle && handle != INVALID_HANDLE_VALUE && g_handles.count(handle);
}

}  // namespace

HANDLE Register(TavHandleObject* object)
{
    std::lock_guard<std::mutex> lock(g_handlesLock);
    do
        object->value = ++g_nextValue;
    while (object->value == 0);
    g_handles.insert(object);
    return object;
}

// The handle's object when it is live and of the kind; else null with ERROR_INVALID_HANDLE.
TavHandleObject* Lookup(HANDLE handle, TavHandleObject::Kind kind)
{
    {
        std::lock_guard<std::mutex> lock(g_handlesLock);
        if (IsLiveLocked(handle) && handle->kind == kind)
            return handle;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

bool Unregister(HANDLE handle, TavHandleObject::Kind kind)
{
    std::lock_guard<std::mutex> lock(g_handlesLock);
    if (!IsLiveLocked(handle) || handle->kind != kind)
        return false;
    g_handles.erase(handle);
    return true;
}

bool Fail(DWORD code)
{
    SetLastError(code);
    return false;
}

std::string ParentOf(const std::string& posix)
{
    std::string p = posix;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t cut = p.rfind('/');
    if (cut == std::string::npos)
        return ".";
    if (cut == 0)
        return "/";
    return p.substr(0, cut);
}

// errno as a Windows code; a missing name is 2 when its folder exists, else 3, as Windows tells them apart.
DWORD CodeFromErrno(int err, const std::string& posix)
{
    if (err == ENOENT)
    {
        struct stat st;
        std::string parent = ParentOf(posix);
        return (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    return WinErrorFromErrno(err);
}

bool FailErrno(int err, const std::string& posix)
{
    SetLastError(CodeFromErrno(err, posix));
    return false;
}

bool ToPosix(const wchar_t* path, std::string& posix)
{
    if (!path)
        return Fail(ERROR_INVALID_PARAMETER);
    return PosixPathFromWindows(path, posix);
}

// '*' and '?' cannot be part of a name that is opened or made.
bool HasWildcard(const wchar_t* path)
{
    std::wstring_view p = path;
    if (HasLongPathPrefix(p))
        p.remove_prefix(4);
    return p.find_first_of(L"*?") != std::wstring_view::npos;
}

std::string LastComponent(const std::string& posix)
{
    std::string p = posix;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t cut = p.rfind('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

}  // namespace filesimpl

namespace {

int OpenFlags(DWORD access, DWORD disposition, bool& canRead, bool& canWrite, bool& pathOnly)
{
    canRead = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
    canWrite = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_APPEND_DATA)) != 0;
    pathOnly = !canRead && !canWrite;
    int flags = O_CLOEXEC;
    if ((access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL)))
        flags |= O_APPEND;
    if (canRead && canWrite)
        flags |= O_RDWR;
    else if (canWrite)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    switch (disposition)
    {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    default:
        break;
    }
    return flags;
}

}  // namespace

// ---- handles ----------------------------------------------------------------------------------

DWORD HandleValue(HANDLE handle)
{
    std::lock_guard<std::mutex> lock(g_handlesLock);
    return IsLiveLocked(handle) ? handle->value : 0;
}

std::wstring HandlePath(HANDLE handle)
{
    std::lock_guard<std::mutex> lock(g_handlesLock);
    return IsLiveLocked(handle) ? handle->path : std::wstring();
}

std::string HandlePosixPath(HANDLE handle)
{
    std::lock_guard<std::mutex> lock(g_handlesLock);
    return IsLiveLocked(handle) ? handle->posix : std::string();
}

namespace {

// The open of CreateFileW and CreateFileBeneathW. noFollow: the last component is never a
// symbolic link (the one below-root open resolves every other component itself).
// Data goes to and from regular files only; a character device (/dev/null, /dev/full) may be
// written, since a write-only open of one never waits. FIFOs and sockets are never opened.
static bool DataOpenAllowed(mode_t mode, bool canRead)
{
    return S_ISREG(mode) || (S_ISCHR(mode) && !canRead);
}

HANDLE OpenFileAt(const wchar_t* path, const std::string& posix, DWORD access, DWORD share, DWORD disposition,
                  DWORD flagsAndAttributes, bool noFollow)
{
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    struct stat st;
    bool existed = (noFollow ? lstat(posix.c_str(), &st) : stat(posix.c_str(), &st)) == 0;
    if (existed && S_ISLNK(st.st_mode))
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (existed && S_ISDIR(st.st_mode))
    {
        if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS))
        {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (disposition == CREATE_NEW)
        {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        int fd = open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
        if (fd < 0)
        {
            FailErrno(errno, posix);
            return INVALID_HANDLE_VALUE;
        }
        auto* h = new TavHandleObject;
        h->fd = fd;
        h->path = path;
        h->posix = posix;
        h->isDirectory = true;
        h->deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
        SetLastError(disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS ? ERROR_ALREADY_EXISTS : 0);
        return Register(h);
    }

    bool canRead, canWrite, pathOnly;
    int flags = OpenFlags(access, disposition, canRead, canWrite, pathOnly);
    if (disposition == TRUNCATE_EXISTING && !canWrite)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Only regular files are opened for data: a FIFO or a device would block the open or the
    // reads (a crawler, a hash or the page server would park a thread on it) or mislead them.
    if (existed && !DataOpenAllowed(st.st_mode, canRead) && !pathOnly)
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    // Deletion sharing of an existing regular file (see Files.h): a lock taken on our own opens.
    int lockMode = 0;
    if (existed && S_ISREG(st.st_mode))
    {
        if ((access & DELETE) && !(share & (FILE_SHARE_READ | FILE_SHARE_WRITE)))
            lockMode = LOCK_EX;
        else if ((canRead || canWrite) && !(share & FILE_SHARE_DELETE))
            lockMode = LOCK_SH;
    }
    // A truncation waits until the lock is ours.
    const bool truncate = lockMode != 0 && (flags & O_TRUNC);
    if (truncate)
        flags &= ~O_TRUNC;
    if (pathOnly && !(flags & O_CREAT))
        // Queries and control calls only; an open for deletion needs a descriptor that can hold a
        // lock (non-blocking: the file is never read through it).
        flags = lockMode ? (O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : (O_PATH | O_CLOEXEC);
    mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (flagsAndAttributes & FILE_FLAG_OWNER_ONLY)
        mode &= 0600;
    if (noFollow)
        flags |= O_NOFOLLOW;
    // Never blocks, even when a FIFO takes the name between the check and the open.
    flags |= O_NONBLOCK;
    int fd = open(posix.c_str(), flags, mode);
    if (fd < 0 && errno == EACCES && pathOnly && lockMode)
    {
        // Unreadable: none of our openers can hold it either, so no lock is needed.
        lockMode = 0;
        fd = open(posix.c_str(), O_PATH | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    }
    if (fd < 0)
    {
        int err = errno;
        if (err == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else if (noFollow && err == ELOOP)
            SetLastError(ERROR_ACCESS_DENIED);  // a link put in its place meanwhile
        else
            FailErrno(err, posix);
        return INVALID_HANDLE_VALUE;
    }
    if (!pathOnly)
    {
        struct stat opened;
        if (fstat(fd, &opened) != 0 || !DataOpenAllowed(opened.st_mode, canRead))
        {
            close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (!(flags & O_PATH))
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (lockMode && flock(fd, lockMode | LOCK_NB) != 0)
    {
        int err = errno;
        if (err == EWOULDBLOCK)
        {
            close(fd);
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
        // A file system without locks: the open goes on unguarded.
    }
    if (truncate && ftruncate(fd, 0) != 0)
    {
        int err = errno;
        close(fd);
        FailErrno(err, posix);
        return INVALID_HANDLE_VALUE;
    }
    auto* h = new TavHandleObject;
    h->fd = fd;
    h->path = path;
    h->posix = posix;
    h->canRead = canRead;
    h->canWrite = canWrite;
    h->deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    // A read-ahead hint only: its failure changes nothing.
    if ((flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) && canRead)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    SetLastError(existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS : 0);
    return Register(h);
}

std::atomic<bool> g_forceBeneathWalk{false};

// Opens the folder `relative` (components separated by '/', none empty, "." or "..") below the
// folder dirfd without following any symbolic link: openat2 with RESOLVE_BENEATH, or where the
// kernel lacks it a walk that opens each component with O_NOFOLLOW. An O_PATH descriptor, or -1
// with errno: ELOOP for a link on the way, ENOTDIR for something that is no folder.
int OpenFolderBeneath(int dirfd, const std::string& relative)
{
    if (relative.empty())
        return fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (!g_forceBeneathWalk)
    {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd;
        do
            fd = syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0 || (errno != ENOSYS && errno != E2BIG))
            return (int)fd;
    }
    int current = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    size_t start = 0;
    while (current >= 0)
    {
        size_t slash = relative.find('/', start);
        std::string name = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // O_PATH with O_NOFOLLOW opens a link itself, so it is seen for what it is.
        int next = openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        close(current);
        if (next < 0)
        {
            errno = err;
            return -1;
        }
        struct stat st;
        if (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode))
        {
            err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
            close(next);
            errno = err;
            return -1;
        }
        if (slash == std::string::npos)
            return next;
        current = next;
        start = slash + 1;
    }
    return -1;
}

}  // namespace

void ForceBeneathWalkForTests(bool walk)
{
    g_forceBeneathWalk = walk;
}

std::string HandleCurrentPosixPath(HANDLE handle)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(g_handlesLock);
        if (!IsLiveLocked(handle) || handle->kind != TavHandleObject::FileKind)
            return std::string();
        fd = handle->fd;
    }
    // The descriptor stays open while the handle lives; its link names the file where it is now.
    char target[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0 || target[0] != '/')
        return std::string();
    std::string path(target, (size_t)n);
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    {
        struct stat named, open;
        // A name that really ends so, or a file that was deleted and has none any more.
        if (stat(path.c_str(), &named) != 0 || fstat(fd, &open) != 0 || named.st_ino != open.st_ino ||
            named.st_dev != open.st_dev)
            return std::string();
    }
    return path;
}

HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flagsAndAttributes)
{
    std::string posix;
    if (!ToPosix(path, posix))
        return INVALID_HANDLE_VALUE;
    if (HasWildcard(path))
    {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return OpenFileAt(path, posix, access, share, disposition, flagsAndAttributes, false);
}

namespace filesimpl {

bool ParseBeneath(const wchar_t* root, const wchar_t* relative, bool patternLast, BeneathPath& out)
{
    if (!ToPosix(root, out.rootPosix))
        return false;
    if (!relative)
        return Fail(ERROR_INVALID_PARAMETER);
    // '\' or '/' separated, repeated and leading separators collapse; no ".", "..", ':',
    // wildcard (but in a last pattern) or NUL (ERROR_INVALID_NAME).
    std::wstring rel = relative;
    out.parts.clear();
    size_t start = 0;
    while (start <= rel.size())
    {
        size_t end = rel.find_first_of(L"\\/", start);
        if (end == std::wstring::npos)
            end = rel.size();
        std::wstring part = rel.substr(start, end - start);
        const bool last = end == rel.size();
        const std::wstring refused = patternLast && last ? std::wstring(L":\0", 2) : std::wstring(L":*?\0", 4);
        if (part == L"." || part == L".." || part.find_first_of(refused) != std::wstring::npos)
            return Fail(ERROR_INVALID_NAME);
        if (!part.empty())
            out.parts.push_back(Utf8FromWide(part));
        start = end + 1;
    }
    out.real = out.rootPosix;
    for (const std::string& part : out.parts)
        out.real += (out.real.empty() || out.real.back() != '/' ? "/" : "") + part;
    // The path shown keeps the root's form: '/' after a POSIX root, '\\' after a Windows one.
    const wchar_t separator = root[0] == L'/' ? L'/' : L'\\';
    out.display = root;
    for (const std::string& part : out.parts)
    {
        if (!out.display.empty() && out.display.back() != L'/' && out.display.back() != L'\\')
            out.display += separator;
        out.display += WideFromUtf8(part);
    }
    return true;
}

int OpenParentBeneath(const BeneathPath& path)
{
    std::string parent;
    for (size_t i = 0; i + 1 < path.parts.size(); ++i)
        parent += (parent.empty() ? "" : "/") + path.parts[i];
    int rootFd = open(path.rootPosix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
    {
        // A missing root is a missing folder on the way, whatever lies above it.
        int err = errno;
        SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(err));
        return -1;
    }
    int parentFd = OpenFolderBeneath(rootFd, parent);
    int err = errno;
    close(rootFd);
    if (parentFd < 0)
        // A link on the way, or something that is no folder, is not followed; a missing folder is 3.
        SetLastError(err == ELOOP || err == EXDEV ? ERROR_ACCESS_DENIED
                     : err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                        : WinErrorFromErrno(err));
    return parentFd;
}

}  // namespace filesimpl

HANDLE CreateFileBeneathW(const wchar_t* root, const wchar_t* relative, DWORD access, DWORD share, DWORD disposition,
                          DWORD flagsAndAttributes)
{
    BeneathPath path;
    if (!ParseBeneath(root, relative, false, path))
        return INVALID_HANDLE_VALUE;
    int parentFd = OpenParentBeneath(path);
    if (parentFd < 0)
        return INVALID_HANDLE_VALUE;
    const std::string name = path.parts.empty() ? std::string() : path.parts.back();
    // The folder is held open: the last component is opened through it, so nothing renamed or
    // linked on the way meanwhile can move the open elsewhere.
    std::string through = "/proc/self/fd/" + std::to_string(parentFd) + (name.empty() ? "" : "/" + name);
    HANDLE h = OpenFileAt(path.display.c_str(), through, access, share, disposition, flagsAndAttributes, !name.empty());
    DWORD code = GetLastError();
    close(parentFd);
    if (h != INVALID_HANDLE_VALUE)
    {
        std::lock_guard<std::mutex> lock(g_handlesLock);
        h->posix = path.real;
    }
    SetLastError(code);
    return h;
}

namespace {

// The parent folder of a name below a root, for the calls that act on the name itself.
int NameBeneath(const wchar_t* root, const wchar_t* relative, BeneathPath& path)
{
    if (!ParseBeneath(root, relative, false, path))
        return -1;
    if (path.parts.empty())
    {
        // The root is configuration, never the object of these calls.
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    return OpenParentBeneath(path);
}

// Removes a name below a root when it is of the kind asked for (a link counts as a file and goes
// itself): the kind is read from the same parent folder the removal acts in.
BOOL UnlinkBeneath(const wchar_t* root, const wchar_t* relative, bool directory)
{
    BeneathPath path;
    int parentFd = NameBeneath(root, relative, path);
    if (parentFd < 0)
        return FALSE;
    const char* name = path.parts.back().c_str();
    struct stat st;
    int rc = fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW);
    int err = errno;
    if (rc == 0 && S_ISDIR(st.st_mode) != directory)
    {
        close(parentFd);
        return Fail(directory ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED);
    }
    if (rc == 0)
    {
        rc = unlinkat(parentFd, name, directory ? AT_REMOVEDIR : 0);
        err = errno;
    }
    close(parentFd);
    if (rc != 0)
        return Fail(err == ENOENT                                      ? ERROR_FILE_NOT_FOUND
                    : directory && (err == ENOTEMPTY || err == EEXIST) ? ERROR_DIR_NOT_EMPTY
                                                                       : WinErrorFromErrno(err));
    return TRUE;
}

}  // namespace

namespace {

// What the last name below a root reports about itself (a link its own), read in the folder that
// holds it; false with the last error set.
bool QueryBeneath(const wchar_t* root, const wchar_t* relative, EntryInfo& info)
{
    BeneathPath path;
    if (!ParseBeneath(root, relative, false, path))
        return false;
    int parentFd = OpenParentBeneath(path);
    if (parentFd < 0)
        return false;
    struct statx sx;
    int err = 0;
    const std::string name = path.parts.empty() ? std::string() : path.parts.back();
    bool found = name.empty() ? statx(parentFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0
                              : StatEntry(parentFd, name.c_str(), sx, err);
    if (name.empty() && !found)
        err = errno;
    close(parentFd);
    if (!found)
        return Fail(err == ENOENT ? ERROR_FILE_NOT_FOUND : WinErrorFromErrno(err));
    FillInfo(sx, info);
    info.attributes = AttributesOf(sx, name.empty() ? LastComponent(path.real) : name, true, path.real);
    SetLastError(0);
    return true;
}

}  // namespace

DWORD GetFileAttributesBeneathW(const wchar_t* root, const wchar_t* relative)
{
    EntryInfo info;
    return QueryBeneath(root, relative, info) ? info.attributes : INVALID_FILE_ATTRIBUTES;
}

BOOL GetFileAttributesExBeneathW(const wchar_t* root, const wchar_t* relative, WIN32_FILE_ATTRIBUTE_DATA* data)
{
    if (!data)
        return Fail(ERROR_INVALID_PARAMETER);
    EntryInfo info;
    if (!QueryBeneath(root, relative, info))
        return FALSE;
    FillAttributeData(info, data);
    return TRUE;
}

BOOL MoveFileBeneathW(const wchar_t* fromRoot, const wchar_t* fromRelative, const wchar_t* toRoot,
                      const wchar_t* toRelative, DWORD flags)
{
    BeneathPath from, to;
    int fromFd = NameBeneath(fromRoot, fromRelative, from);
    if (fromFd < 0)
        return FALSE;
    int toFd = NameBeneath(toRoot, toRelative, to);
    if (toFd < 0)
    {
        DWORD code = GetLastError();
        close(fromFd);
        return Fail(code);
    }
    const char* source = from.parts.back().c_str();
    const char* target = to.parts.back().c_str();
    struct stat st, tt;
    int rc = fstatat(fromFd, source, &st, AT_SYMLINK_NOFOLLOW);
    int err = errno;
    if (rc == 0 && (flags & MOVEFILE_REPLACE_EXISTING))
    {
        // A folder is never replaced by a file.
        if (fstatat(toFd, target, &tt, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(tt.st_mode))
        {
            rc = -1;
            err = EISDIR;
        }
        else
        {
            rc = renameat(fromFd, source, toFd, target);
            err = errno;
        }
    }
    else if (rc == 0)
    {
        rc = renameat2(fromFd, source, toFd, target, RENAME_NOREPLACE);
        err = errno;
        if (rc != 0 && (err == EINVAL || err == ENOSYS) && !S_ISDIR(st.st_mode))
        {
            // A file system without RENAME_NOREPLACE: a hard link fails on an existing name.
            rc = linkat(fromFd, source, toFd, target, 0);
            err = errno;
            if (rc == 0)
                unlinkat(fromFd, source, 0);
        }
    }
    close(fromFd);
    close(toFd);
    if (rc != 0)
        return Fail(err == EEXIST ? ERROR_ALREADY_EXISTS
                    : err == EISDIR ? ERROR_ACCESS_DENIED
                    : err == ENOENT ? ERROR_FILE_NOT_FOUND
                                    : WinErrorFromErrno(err));  // EXDEV: 17
    return TRUE;
}

BOOL MayDeleteBeneathW(const wchar_t* root, const wchar_t* relative)
{
    BeneathPath path;
    int parentFd = NameBeneath(root, relative, path);
    if (parentFd < 0)
        return FALSE;
    struct statx folder, file;
    const char* name = path.parts.back().c_str();
    BOOL may = FALSE;
    DWORD code = ERROR_ACCESS_DENIED;
    constexpr uint64_t pinned = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (statx(parentFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &file) != 0)
        code = errno == ENOENT ? ERROR_FILE_NOT_FOUND : WinErrorFromErrno(errno);
    else if (statx(parentFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &folder) != 0)
        code = WinErrorFromErrno(errno);
    // An immutable or append-only file or folder refuses the removal to everyone, root too.
    else if ((file.stx_attributes & pinned) || (folder.stx_attributes & pinned))
        code = ERROR_ACCESS_DENIED;
    // The kernel's own check with the thread's file-system identity (AT_EACCESS): write and
    // search on the folder.
    else if (faccessat(parentFd, ".", W_OK | X_OK, AT_EACCESS) == 0)
    {
        // The sticky bit: only the file's or the folder's owner (or root) removes a name.
        const uid_t fsuid = (uid_t)setfsuid((uid_t)-1);
        may = !(folder.stx_mode & S_ISVTX) || fsuid == 0 || file.stx_uid == fsuid || folder.stx_uid == fsuid;
    }
    close(parentFd);
    return may ? TRUE : Fail(code);
}

BOOL DeleteFileBeneathW(const wchar_t* root, const wchar_t* relative)
{
    return UnlinkBeneath(root, relative, false);
}

BOOL CreateDirectoryBeneathW(const wchar_t* root, const wchar_t* relative)
{
    BeneathPath path;
    int parentFd = NameBeneath(root, relative, path);
    if (parentFd < 0)
        return FALSE;
    int rc = mkdirat(parentFd, path.parts.back().c_str(), 0777);
    int err = errno;
    close(parentFd);
    if (rc != 0)
        return Fail(err == EEXIST ? ERROR_ALREADY_EXISTS : err == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(err));
    return TRUE;
}

BOOL RemoveDirectoryBeneathW(const wchar_t* root, const wchar_t* relative)
{
    return UnlinkBeneath(root, relative, true);
}

BOOL CloseHandle(HANDLE handle)
{
    if (!Unregister(handle, TavHandleObject::FileKind))
        return Fail(ERROR_INVALID_HANDLE);
    BOOL ok = TRUE;
    DWORD code = 0;
    // Only the file this handle is open on goes: by now its name may belong to another file.
    struct stat mine, named;
    bool nameMoved = handle->deleteOnClose && fstat(handle->fd, &mine) == 0 &&
                     stat(handle->posix.c_str(), &named) == 0 &&
                     (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino);
    if (handle->deleteOnClose && !nameMoved)
    {
        int rc = handle->isDirectory ? rmdir(handle->posix.c_str()) : unlink(handle->posix.c_str());
        if (rc != 0 && errno != ENOENT)
        {
            ok = FALSE;
            code = CodeFromErrno(errno, handle->posix);
        }
    }
    if (close(handle->fd) != 0 && ok)
    {
        ok = FALSE;
        code = WinErrorFromErrno(errno);
    }
    delete handle;
    if (!ok)
        SetLastError(code);
    return ok;
}

// ---- names ----------------------------------------------------------------------------------------

BOOL DeleteFileW(const wchar_t* path)
{
    std::string posix;
    if (!ToPosix(path, posix))
        return FALSE;
    struct stat st;
    if (lstat(posix.c_str(), &st) != 0)
        return FailErrno(errno, posix);
    if (S_ISDIR(st.st_mode))
        return Fail(ERROR_ACCESS_DENIED);
    if (unlink(posix.c_str()) != 0)
        return FailErrno(errno, posix);
    return TRUE;
}

static BOOL MoveFileExNoFlush(const wchar_t* from, const wchar_t* to, DWORD flags)
{
    std::string source, target;
    if (!ToPosix(from, source) || !ToPosix(to, target))
        return FALSE;
    if (HasWildcard(to))
        return Fail(ERROR_INVALID_NAME);
    struct stat st;
    if (lstat(source.c_str(), &st) != 0)
        return FailErrno(errno, source);
    if (flags & MOVEFILE_REPLACE_EXISTING)
    {
        struct stat tt;
        if (lstat(target.c_str(), &tt) == 0 && S_ISDIR(tt.st_mode))
            return Fail(ERROR_ACCESS_DENIED);
        if (rename(source.c_str(), target.c_str()) != 0)
            return FailErrno(errno, target);
        return TRUE;
    }
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return TRUE;
    int err = errno;
    if (err == EINVAL || err == ENOSYS)
    {
        // A file system without RENAME_NOREPLACE: a hard link fails on an existing name.
        if (!S_ISDIR(st.st_mode))
        {
            if (link(source.c_str(), target.c_str()) != 0)
                err = errno;
            else
            {
                unlink(source.c_str());
                return TRUE;
            }
        }
        else
        {
            struct stat tt;
            if (lstat(target.c_str(), &tt) == 0)
                return Fail(ERROR_ALREADY_EXISTS);
            if (rename(source.c_str(), target.c_str()) == 0)
                return TRUE;
            err = errno;
        }
    }
    if (err == EEXIST)
        return Fail(ERROR_ALREADY_EXISTS);
    return FailErrno(err, target);
}

// Flushes the folder that holds the path, so a rename into it survives a crash.
static BOOL FlushParentFolder(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return FailErrno(errno, folder);
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    if (rc != 0 && err != EINVAL)  // a file system that cannot flush folders has nothing to flush
        return FailErrno(err, folder);
    return TRUE;
}

BOOL ReplaceFileContents(const wchar_t* path, std::string_view data)
{
    const std::wstring written = std::wstring(path) + L".tmp";
    HANDLE file = CreateFileW(written.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD done = 0;
    BOOL ok = WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &done) && done == data.size() &&
              FlushFileBuffers(file);
    DWORD code = ok ? 0 : (GetLastError() ? GetLastError() : ERROR_WRITE_FAULT);
    CloseHandle(file);
    if (ok && !MoveFileExW(written.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    {
        ok = FALSE;
        code = GetLastError();
    }
    if (!ok)
    {
        DeleteFileW(written.c_str());
        SetLastError(code);
    }
    return ok;
}

BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags)
{
    std::string target;
    if (!ToPosix(to, target))
        return FALSE;
    if (!MoveFileExNoFlush(from, to, flags & ~MOVEFILE_WRITE_THROUGH))
        return FALSE;
    return (flags & MOVEFILE_WRITE_THROUGH) ? FlushParentFolder(target) : TRUE;
}

BOOL MoveFileW(const wchar_t* from, const wchar_t* to)
{
    return MoveFileExW(from, to, 0);
}

BOOL CreateDirectoryW(const wchar_t* path)
{
    std::string posix;
    if (!ToPosix(path, posix))
        return FALSE;
    if (HasWildcard(path))
        return Fail(ERROR_INVALID_NAME);
    if (mkdir(posix.c_str(), 0777) != 0)
    {
        if (errno == EEXIST)
            return Fail(ERROR_ALREADY_EXISTS);
        if (errno == ENOENT)
            return Fail(ERROR_PATH_NOT_FOUND);
        return FailErrno(errno, posix);
    }
    return TRUE;
}

BOOL RemoveDirectoryW(const wchar_t* path)
{
    std::string posix;
    if (!ToPosix(path, posix))
        return FALSE;
    struct stat st;
    if (lstat(posix.c_str(), &st) != 0)
        return FailErrno(errno, posix);
    if (!S_ISDIR(st.st_mode))
        return Fail(ERROR_DIRECTORY);
    if (rmdir(posix.c_str()) != 0)
    {
        if (errno == ENOTEMPTY || errno == EEXIST)
            return Fail(ERROR_DIR_NOT_EMPTY);
        return FailErrno(errno, posix);
    }
    return TRUE;
}

// ---- process limits ---------------------------------------------------------------------------

ULONGLONG GetOpenFileLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return ~0ULL;
    return (ULONGLONG)limit.rlim_cur;
}

BOOL RaiseOpenFileLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Fail(WinErrorFromErrno(errno));
    if (limit.rlim_cur == limit.rlim_max)
        return TRUE;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return Fail(WinErrorFromErrno(errno));
    return TRUE;
}
