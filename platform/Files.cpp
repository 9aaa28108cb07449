#include "platform/Files.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>
#include "platform/ArchiveVolume.h"
#include "platform/Calendar.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

struct TavHandleObject
{
    enum Kind
    {
        FileKind,
        FindKind
    };
    Kind kind = FileKind;
    DWORD value = 0;
    // files
    int fd = -1;
    std::wstring path;
    std::string posix;
    bool canRead = false;
    bool canWrite = false;
    bool isDirectory = false;
    bool deleteOnClose = false;
    // enumerations
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

namespace {

const char STATE_FOLDER[] = ".tavrenn";

// Live handles: a stale or foreign pointer is ERROR_INVALID_HANDLE instead of a crash.
std::mutex g_handlesLock;
std::unordered_set<TavHandleObject*> g_handles;
DWORD g_nextValue = 0;

HANDLE Register(TavHandleObject* object)
{
    std::lock_guard<std::mutex> lock(g_handlesLock);
    do
        object->value = ++g_nextValue;
    while (object->value == 0);
    g_handles.insert(object);
    return object;
}

// Under g_handlesLock: a handle this layer handed out and has not closed yet.
bool IsLiveLocked(HANDLE handle)
{
    return handle && handle != INVALID_HANDLE_VALUE && g_handles.count(handle);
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

FILETIME FromTimespec(const struct statx_timestamp& t)
{
    return FileTimeFromUnix(t.tv_sec, t.tv_nsec);
}

struct EntryInfo
{
    DWORD attributes = 0;
    FILETIME creation{}, access{}, write{};
    ULONGLONG size = 0;
    DWORD links = 0;
    ULONGLONG inode = 0;
    DWORD device = 0;
    bool isLink = false;
};

// Offline bit of a file on an archive volume (asked of the volume's driver, which never assigns here).
DWORD ArchiveAttributes(const std::string& posix)
{
    DriveLocation location;
    DWORD saved = GetLastError();
    bool found = LocateOnDrive(WideFromUtf8(posix), location);
    SetLastError(saved);
    const ArchiveVolumeDriver* driver = found ? ArchiveVolumeDriverFor(location.root) : nullptr;
    if (!driver || !driver->FileAttributes)
        return 0;
    return driver->FileAttributes(location.root.c_str(), Utf8FromWide(location.inner).c_str());
}

DWORD AttributesOf(const struct statx& sx, const std::string& name, bool askArchive, const std::string& posix)
{
    DWORD attributes = 0;
    bool isLink = S_ISLNK(sx.stx_mode);
    bool isDir = S_ISDIR(sx.stx_mode);
    if (isLink)
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    else if (isDir)
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (!isLink && !isDir && !(sx.stx_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (!name.empty() && name[0] == '.')
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    if (isDir && name == STATE_FOLDER)
        attributes |= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (askArchive && S_ISREG(sx.stx_mode))
        attributes |= ArchiveAttributes(posix);
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

void FillInfo(const struct statx& sx, EntryInfo& info)
{
    info.isLink = S_ISLNK(sx.stx_mode);
    info.access = FromTimespec(sx.stx_atime);
    info.write = FromTimespec(sx.stx_mtime);
    if (sx.stx_mask & STATX_BTIME)
        info.creation = FromTimespec(sx.stx_btime);
    else  // no birth time on this file system: the older of the change times stands in
        info.creation = FileTimeToU64(FromTimespec(sx.stx_ctime)) < FileTimeToU64(info.write)
                            ? FromTimespec(sx.stx_ctime)
                            : info.write;
    info.size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
    info.links = sx.stx_nlink;
    info.inode = sx.stx_ino;
    info.device = (DWORD)((sx.stx_dev_major << 20) ^ sx.stx_dev_minor);
}

// statx of a path without following a final link (dirfd/name, or a whole path with AT_FDCWD).
bool StatEntry(int dirfd, const char* name, struct statx& sx, int& err)
{
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    {
        err = errno;
        return false;
    }
    return true;
}

bool QueryPath(const std::string& posix, EntryInfo& info)
{
    struct statx sx;
    int err = 0;
    if (!StatEntry(AT_FDCWD, posix.c_str(), sx, err))
        return FailErrno(err, posix);
    FillInfo(sx, info);
    info.attributes = AttributesOf(sx, LastComponent(posix), true, posix);
    return true;
}

bool QueryHandle(TavHandleObject* h, EntryInfo& info)
{
    struct statx sx;
    if (statx(h->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return FailErrno(errno, h->posix);
    FillInfo(sx, info);
    info.attributes = AttributesOf(sx, LastComponent(h->posix), true, h->posix);
    return true;
}

void SplitSize(ULONGLONG size, DWORD& high, DWORD& low)
{
    high = (DWORD)(size >> 32);
    low = (DWORD)size;
}

wchar_t FoldChar(wchar_t c)
{
    if (c < 0x80)
        return (c >= L'a' && c <= L'z') ? (wchar_t)(c - 32) : c;
    return c;
}

bool SameCharNoCase(wchar_t a, wchar_t b)
{
    if (a == b)
        return true;
    if (a < 0x80 && b < 0x80)
        return FoldChar(a) == FoldChar(b);
    return EqualsNoCase(std::wstring_view(&a, 1), std::wstring_view(&b, 1));
}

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
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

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
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    struct stat st;
    bool existed = stat(posix.c_str(), &st) == 0;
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
        int fd = open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    int fd = open(posix.c_str(), flags, mode);
    if (fd < 0 && errno == EACCES && pathOnly && lockMode)
    {
        // Unreadable: none of our openers can hold it either, so no lock is needed.
        lockMode = 0;
        fd = open(posix.c_str(), O_PATH | O_CLOEXEC);
    }
    if (fd < 0)
    {
        int err = errno;
        if (err == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else
            FailErrno(err, posix);
        return INVALID_HANDLE_VALUE;
    }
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
    SetLastError(existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS : 0);
    return Register(h);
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

namespace {

// The whole count, looping over partial reads or writes: at the handle's position, or at the
// offset given without moving it. A read stops early at the end of the file; a write that fails
// part way reports what it did write.
BOOL Transfer(HANDLE handle, void* buffer, DWORD count, const ULONGLONG* offset, bool write, DWORD* done)
{
    if (done)
        *done = 0;
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    if (!(write ? h->canWrite : h->canRead))
        return Fail(ERROR_ACCESS_DENIED);
    if (offset && *offset > (ULONGLONG)LLONG_MAX)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD total = 0;
    while (total < count)
    {
        char* at = (char*)buffer + total;
        size_t rest = count - total;
        ssize_t n;
        if (offset)
            n = write ? ::pwrite(h->fd, at, rest, (off_t)(*offset + total))
                      : ::pread(h->fd, at, rest, (off_t)(*offset + total));
        else
            n = write ? ::write(h->fd, at, rest) : ::read(h->fd, at, rest);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            if (done && write)
                *done = total;
            return FailErrno(errno, h->posix);
        }
        if (n == 0)
        {
            if (!write)
                break;
            if (done)
                *done = total;
            return Fail(ERROR_WRITE_FAULT);  // a write that moves nothing would never end
        }
        total += (DWORD)n;
    }
    if (done)
        *done = total;
    return TRUE;
}

}  // namespace

BOOL ReadFile(HANDLE handle, void* buffer, DWORD toRead, DWORD* read)
{
    return Transfer(handle, buffer, toRead, nullptr, false, read);
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD toWrite, DWORD* written)
{
    return Transfer(handle, const_cast<void*>(buffer), toWrite, nullptr, true, written);
}

BOOL ReadFileAt(HANDLE handle, void* buffer, DWORD toRead, ULONGLONG offset, DWORD* read)
{
    return Transfer(handle, buffer, toRead, &offset, false, read);
}

BOOL WriteFileAt(HANDLE handle, const void* buffer, DWORD toWrite, ULONGLONG offset, DWORD* written)
{
    return Transfer(handle, const_cast<void*>(buffer), toWrite, &offset, true, written);
}

BOOL SetFilePointerEx(HANDLE handle, LONGLONG distance, ULONGLONG* newPosition, DWORD method)
{
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    if (h->isDirectory || (!h->canRead && !h->canWrite))
        return Fail(ERROR_INVALID_FUNCTION);
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
    if (whence < 0)
        return Fail(ERROR_INVALID_PARAMETER);
    off_t base = 0;
    if (whence == SEEK_CUR)
        base = lseek(h->fd, 0, SEEK_CUR);
    else if (whence == SEEK_END)
    {
        struct stat st;
        if (fstat(h->fd, &st) != 0)
            return FailErrno(errno, h->posix);
        base = st.st_size;
    }
    if (base < 0)
        return FailErrno(errno, h->posix);
    __int128 target = (__int128)base + distance;
    if (target < 0)
        return Fail(ERROR_NEGATIVE_SEEK);
    if (target > LLONG_MAX)
        return Fail(ERROR_INVALID_PARAMETER);
    off_t pos = lseek(h->fd, (off_t)target, SEEK_SET);
    if (pos < 0)
        return FailErrno(errno, h->posix);
    if (newPosition)
        *newPosition = (ULONGLONG)pos;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE handle)
{
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    if (!h->canWrite)
        return Fail(ERROR_ACCESS_DENIED);
    off_t pos = lseek(h->fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(h->fd, pos) != 0)
        return FailErrno(errno, h->posix);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle)
{
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    if (!h->canWrite)
        return Fail(ERROR_ACCESS_DENIED);
    if (fsync(h->fd) != 0)
        return FailErrno(errno, h->posix);
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE handle, ULONGLONG* size)
{
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    struct stat st;
    if (fstat(h->fd, &st) != 0)
        return FailErrno(errno, h->posix);
    if (size)
        *size = S_ISREG(st.st_mode) ? (ULONGLONG)st.st_size : 0;
    return TRUE;
}

BOOL SetFileDispositionDelete(HANDLE handle, BOOL deleteFile)
{
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    h->deleteOnClose = deleteFile != FALSE;
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info)
{
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    if (!info)
        return Fail(ERROR_INVALID_PARAMETER);
    EntryInfo e;
    if (!QueryHandle(h, e))
        return FALSE;
    *info = BY_HANDLE_FILE_INFORMATION{};
    info->dwFileAttributes = e.attributes;
    info->ftCreationTime = e.creation;
    info->ftLastAccessTime = e.access;
    info->ftLastWriteTime = e.write;
    info->dwVolumeSerialNumber = e.device;
    SplitSize(e.size, info->nFileSizeHigh, info->nFileSizeLow);
    info->nNumberOfLinks = e.links;
    SplitSize(e.inode, info->nFileIndexHigh, info->nFileIndexLow);
    return TRUE;
}

BOOL GetFileTime(HANDLE handle, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite)
{
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    EntryInfo e;
    if (!QueryHandle(h, e))
        return FALSE;
    if (creation)
        *creation = e.creation;
    if (lastAccess)
        *lastAccess = e.access;
    if (lastWrite)
        *lastWrite = e.write;
    return TRUE;
}

BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite)
{
    (void)creation;  // Linux keeps the birth time itself
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    struct timespec times[2];
    const FILETIME* given[2] = {lastAccess, lastWrite};
    for (int i = 0; i < 2; ++i)
    {
        if (!given[i])
        {
            times[i].tv_sec = 0;
            times[i].tv_nsec = UTIME_OMIT;
            continue;
        }
        int64_t sec;
        uint32_t nsec;
        UnixFromFileTime(*given[i], sec, nsec);
        times[i].tv_sec = (time_t)sec;
        times[i].tv_nsec = (long)nsec;
    }
    // By the descriptor, so the file the handle is open on gets the times even after a rename; a
    // descriptor opened for queries only takes no futimens, its /proc link still names the file.
    int rc = futimens(h->fd, times);
    if (rc != 0 && errno == EBADF)
        rc = utimensat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(h->fd)).c_str(), times, 0);
    if (rc != 0)
        return FailErrno(errno, h->posix);
    return TRUE;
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

BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags)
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

// ---- attributes -------------------------------------------------------------------------------------

DWORD GetFileAttributesW(const wchar_t* path)
{
    std::string posix;
    if (!ToPosix(path, posix))
        return INVALID_FILE_ATTRIBUTES;
    EntryInfo e;
    if (!QueryPath(posix, e))
        return INVALID_FILE_ATTRIBUTES;
    return e.attributes;
}

BOOL GetFileAttributesExW(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA* data)
{
    if (!data)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string posix;
    if (!ToPosix(path, posix))
        return FALSE;
    EntryInfo e;
    if (!QueryPath(posix, e))
        return FALSE;
    data->dwFileAttributes = e.attributes;
    data->ftCreationTime = e.creation;
    data->ftLastAccessTime = e.access;
    data->ftLastWriteTime = e.write;
    SplitSize(e.size, data->nFileSizeHigh, data->nFileSizeLow);
    return TRUE;
}

BOOL SetFileAttributesW(const wchar_t* path, DWORD attributes)
{
    std::string posix;
    if (!ToPosix(path, posix))
        return FALSE;
    struct stat st;
    if (stat(posix.c_str(), &st) != 0)
        return FailErrno(errno, posix);
    if (S_ISDIR(st.st_mode))
        return TRUE;
    mode_t mode = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~(mode_t)(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    if (chmod(posix.c_str(), mode) != 0)
        return FailErrno(errno, posix);
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(const wchar_t* folder, ULONGLONG* freeToCaller, ULONGLONG* total, ULONGLONG* totalFree)
{
    std::string posix;
    if (!ToPosix(folder, posix))
        return FALSE;
    struct statvfs vfs;
    if (statvfs(posix.c_str(), &vfs) != 0)
        return FailErrno(errno, posix);
    ULONGLONG available = (ULONGLONG)vfs.f_bavail * vfs.f_frsize;
    ULONGLONG free = (ULONGLONG)vfs.f_bfree * vfs.f_frsize;
    // An archive volume may declare its own free space (the simulation does, for tests of a full volume).
    DriveLocation location;
    DWORD saved = GetLastError();
    uint64_t declared = 0;
    const ArchiveVolumeDriver* driver =
        LocateOnDrive(WideFromUtf8(posix), location) ? ArchiveVolumeDriverFor(location.root) : nullptr;
    if (driver && driver->FreeSpace && driver->FreeSpace(location.root.c_str(), &declared))
        available = free = declared;
    SetLastError(saved);
    if (freeToCaller)
        *freeToCaller = available;
    if (total)
        *total = (ULONGLONG)vfs.f_blocks * vfs.f_frsize;
    if (totalFree)
        *totalFree = free;
    return TRUE;
}

// ---- enumeration -------------------------------------------------------------------------------------

bool MatchFileNamePattern(std::wstring_view pattern, std::wstring_view name)
{
    if (pattern == L"*" || pattern == L"*.*")
        return true;
    if (GlobMatch(pattern, name))
        return true;
    // "name.*" also finds "name" without an extension.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == L".*")
        return GlobMatch(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data)
{
    if (!pattern || !data)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring folder, namePattern;
    SplitPath(pattern, folder, namePattern);
    if (folder.empty())
        folder = (pattern[0] == L'/' ? L"/" : L".");
    // "X:\" split gives "X:"; the long root "\\?\X:\" gives "\\?\X:": both name the drive root.
    if (namePattern.empty() || namePattern == L"." || namePattern == L"..")
    {
        SetLastError(HasLongPathPrefix(pattern) && !namePattern.empty() ? ERROR_INVALID_NAME : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir;
    if (!PosixPathFromWindows(folder, dir))
        return INVALID_HANDLE_VALUE;
    bool wildcard = namePattern.find_first_of(L"*?") != std::wstring::npos;

    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
    {
        int err = errno;
        SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    DIR* d = fdopendir(dirfd);
    if (!d)
    {
        int err = errno;
        close(dirfd);
        SetLastError(WinErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }

    // The archive bits come from the volume's records; find the volume once per listing.
    DriveLocation location;
    DWORD saved = GetLastError();
    const ArchiveVolumeDriver* driver =
        LocateOnDrive(WideFromUtf8(dir), location) ? ArchiveVolumeDriverFor(location.root) : nullptr;
    bool onArchive = driver && driver->FileAttributes;
    SetLastError(saved);
    std::string innerFolder = onArchive ? Utf8FromWide(location.inner) : std::string();
    if (innerFolder == "\\")
        innerFolder.clear();

    std::vector<WIN32_FIND_DATAW> entries;
    while (struct dirent* de = readdir(d))
    {
        std::string name = de->d_name;
        if (name == "." || name == "..")
            continue;
        std::wstring wide = WideFromUtf8(name);
        if (wide.size() >= MAX_PATH)
            continue;
        if (!MatchFileNamePattern(namePattern, wide))
            continue;
        struct statx sx;
        int err = 0;
        if (!StatEntry(dirfd, name.c_str(), sx, err))
            continue;  // gone meanwhile
        if (wildcard && S_ISDIR(sx.stx_mode) && name == STATE_FOLDER)
            continue;  // the archive's own state never shows in a listing
        EntryInfo e;
        FillInfo(sx, e);
        WIN32_FIND_DATAW fd{};
        fd.dwFileAttributes = AttributesOf(sx, name, false, std::string());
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
        fd.dwReserved0 = e.isLink ? IO_REPARSE_TAG_SYMLINK : 0;
        std::copy(wide.begin(), wide.end(), fd.cFileName);
        fd.cFileName[wide.size()] = 0;
        entries.push_back(fd);
    }
    closedir(d);
    if (entries.empty())
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::sort(entries.begin(), entries.end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
        int c = CompareNoCase(std::wstring_view(a.cFileName), std::wstring_view(b.cFileName));
        if (c != 0)
            return c < 0;
        return std::wstring_view(a.cFileName) < std::wstring_view(b.cFileName);
    });
    auto* h = new TavHandleObject;
    h->kind = TavHandleObject::FindKind;
    h->path = pattern;
    h->posix = dir;
    h->entries = std::move(entries);
    *data = h->entries[0];
    h->next = 1;
    SetLastError(0);
    return Register(h);
}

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

BOOL FindClose(HANDLE find)
{
    if (!Unregister(find, TavHandleObject::FindKind))
        return Fail(ERROR_INVALID_HANDLE);
    delete find;
    return TRUE;
}

// ---- FILETIME --------------------------------------------------------------------------------------------

namespace {

constexpr ULONGLONG TICKS_PER_SECOND = 10000000ULL;
constexpr ULONGLONG TICKS_PER_DAY = TICKS_PER_SECOND * 86400ULL;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t DAYS_1601_TO_1970 = -DaysFromCivil(1601, 1, 1);
static_assert(DAYS_1601_TO_1970 == 134774);

// Offset of local time from UTC, in seconds, at a UTC instant.
long LocalOffsetAt(int64_t unixSeconds)
{
    time_t t = (time_t)unixSeconds;
    struct tm local;
    if (!localtime_r(&t, &local))
        return 0;
    return local.tm_gmtoff;
}

}  // namespace

ULONGLONG FileTimeToU64(const FILETIME& time)
{
    return ((ULONGLONG)time.dwHighDateTime << 32) | time.dwLowDateTime;
}

FILETIME FileTimeFromU64(ULONGLONG value)
{
    return FILETIME{(DWORD)value, (DWORD)(value >> 32)};
}

FILETIME FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds)
{
    const int64_t minSeconds = -(int64_t)(FILETIME_UNIX_EPOCH / TICKS_PER_SECOND);
    if (seconds < minSeconds)
        return FileTimeFromU64(0);
    __int128 ticks = (__int128)seconds * TICKS_PER_SECOND + nanoseconds / 100 + FILETIME_UNIX_EPOCH;
    if (ticks < 0)
        ticks = 0;
    return FileTimeFromU64((ULONGLONG)ticks);
}

void UnixFromFileTime(const FILETIME& time, int64_t& seconds, uint32_t& nanoseconds)
{
    __int128 ticks = (__int128)FileTimeToU64(time) - FILETIME_UNIX_EPOCH;
    __int128 sec = ticks / (__int128)TICKS_PER_SECOND;
    __int128 rest = ticks % (__int128)TICKS_PER_SECOND;
    if (rest < 0)
    {
        rest += TICKS_PER_SECOND;
        sec -= 1;
    }
    seconds = (int64_t)sec;
    nanoseconds = (uint32_t)(rest * 100);
}

void GetSystemTimeAsFileTime(FILETIME* time)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *time = FileTimeFromUnix(ts.tv_sec, (uint32_t)ts.tv_nsec);
}

BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* system)
{
    if (!time || !system)
        return Fail(ERROR_INVALID_PARAMETER);
    ULONGLONG ticks = FileTimeToU64(*time);
    if (ticks & 0x8000000000000000ULL)
        return Fail(ERROR_INVALID_PARAMETER);
    int64_t days = (int64_t)(ticks / TICKS_PER_DAY);
    ULONGLONG rest = ticks % TICKS_PER_DAY;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days - DAYS_1601_TO_1970, y, m, d);
    system->wYear = (WORD)y;
    system->wMonth = (WORD)m;
    system->wDay = (WORD)d;
    system->wDayOfWeek = (WORD)((days + 1) % 7);  // 1601-01-01 was a Monday
    system->wHour = (WORD)(rest / (3600 * TICKS_PER_SECOND));
    rest %= 3600 * TICKS_PER_SECOND;
    system->wMinute = (WORD)(rest / (60 * TICKS_PER_SECOND));
    rest %= 60 * TICKS_PER_SECOND;
    system->wSecond = (WORD)(rest / TICKS_PER_SECOND);
    rest %= TICKS_PER_SECOND;
    system->wMilliseconds = (WORD)(rest / 10000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* system, FILETIME* time)
{
    if (!system || !time)
        return Fail(ERROR_INVALID_PARAMETER);
    const SYSTEMTIME& s = *system;
    if (s.wYear < 1601 || s.wYear > 30827 || s.wMonth < 1 || s.wMonth > 12 || s.wDay < 1 || s.wHour > 23 ||
        s.wMinute > 59 || s.wSecond > 59 || s.wMilliseconds > 999)
        return Fail(ERROR_INVALID_PARAMETER);
    if (s.wDay > DaysInMonth(s.wYear, s.wMonth))
        return Fail(ERROR_INVALID_PARAMETER);
    int64_t days = DaysFromCivil(s.wYear, s.wMonth, s.wDay) + DAYS_1601_TO_1970;
    ULONGLONG ticks = (ULONGLONG)days * TICKS_PER_DAY +
                      ((ULONGLONG)s.wHour * 3600 + (ULONGLONG)s.wMinute * 60 + s.wSecond) * TICKS_PER_SECOND +
                      (ULONGLONG)s.wMilliseconds * 10000;
    *time = FileTimeFromU64(ticks);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local)
{
    if (!utc || !local)
        return Fail(ERROR_INVALID_PARAMETER);
    int64_t sec;
    uint32_t nsec;
    UnixFromFileTime(*utc, sec, nsec);
    __int128 ticks = (__int128)FileTimeToU64(*utc) + (__int128)LocalOffsetAt(sec) * TICKS_PER_SECOND;
    if (ticks < 0 || ticks > (__int128)0x7FFFFFFFFFFFFFFFLL)
        return Fail(ERROR_INVALID_PARAMETER);
    *local = FileTimeFromU64((ULONGLONG)ticks);
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc)
{
    if (!local || !utc)
        return Fail(ERROR_INVALID_PARAMETER);
    int64_t sec;
    uint32_t nsec;
    UnixFromFileTime(*local, sec, nsec);
    // The offset at the guessed instant, refined once so the switch of summer time comes out right.
    long offset = LocalOffsetAt(sec);
    offset = LocalOffsetAt(sec - offset);
    __int128 ticks = (__int128)FileTimeToU64(*local) - (__int128)offset * TICKS_PER_SECOND;
    if (ticks < 0 || ticks > (__int128)0x7FFFFFFFFFFFFFFFLL)
        return Fail(ERROR_INVALID_PARAMETER);
    *utc = FileTimeFromU64((ULONGLONG)ticks);
    return TRUE;
}

// ---- process limits ---------------------------------------------------------------------------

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
