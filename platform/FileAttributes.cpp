// Attributes and times: what an entry reports, the archive's offline bit, free space, and FILETIME
// arithmetic.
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

namespace filesimpl {

// statx gives seconds and nanoseconds since 1970; FileTimeFromUnix turns them into 100-nanosecond
// ticks since 1601, clamping anything before 1601 to zero.
FILETIME FromTimespec(const struct statx_timestamp& t)
{
    return FileTimeFromUnix(t.tv_sec, t.tv_nsec);
}

// Offline bit of a file on an archive volume (asked of the volume's driver, which never assigns here).
DWORD ArchiveAttributes(const std::string& posix)
{
    // The last error is saved and restored around LocateOnDrive, so a path outside every mapped
    // drive leaves the caller's error state as it was. Zero comes back when the path is on no
    // drive, the drive has no archive driver, or that driver has no FileAttributes entry.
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
    // Bits are built from the entry's type and name. A link gets the reparse-point bit, never
    // DIRECTORY, and READONLY comes only from a missing owner write bit on something that is
    // neither link nor folder. A leading '.' hides the entry, which also covers "." and "..".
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
    // A FIFO, socket or device is no plain file: listings that skip system entries pass it by,
    // and nothing opens it for data.
    if (!isLink && !isDir && !S_ISREG(sx.stx_mode))
        attributes |= FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_SYSTEM;
    // Only regular files are asked of the archive driver, and only when the caller passes
    // askArchive.
    if (askArchive && S_ISREG(sx.stx_mode))
        attributes |= ArchiveAttributes(posix);
    // NORMAL stands only alone: a writable regular file "clip.mxf" off any archive volume has no
    // other bit and reports NORMAL, while any other bit keeps it out.
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

void FillInfo(const struct statx& sx, EntryInfo& info)
{
    info.isLink = S_ISLNK(sx.stx_mode);
    info.access = FromTimespec(sx.stx_atime);
    info.write = FromTimespec(sx.stx_mtime);
    // When STATX_BTIME is missing from the returned mask, the earlier of ctime and mtime is used.
    // For example, a file whose ctime is 10:00 and mtime 09:00 reports 09:00 as its creation.
    if (sx.stx_mask & STATX_BTIME)
        info.creation = FromTimespec(sx.stx_btime);
    else  // no birth time on this file system: the older of the change times stands in
        info.creation = FileTimeToU64(FromTimespec(sx.stx_ctime)) < FileTimeToU64(info.write)
                            ? FromTimespec(sx.stx_ctime)
                            : info.write;
    // Folders, links and devices report size zero.
    info.size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
    info.links = sx.stx_nlink;
    info.inode = sx.stx_ino;
    // This is a compact device number: major 8, minor 1 gives (8 << 20) ^ 1 = 0x800001.
    // GetFileInformationByHandle reports it as the volume serial.
    info.device = (DWORD)((sx.stx_dev_major << 20) ^ sx.stx_dev_minor);
}

// statx of a path without following a final link (dirfd/name, or a whole path with AT_FDCWD).
bool StatEntry(int dirfd, const char* name, struct statx& sx, int& err)
{
    // AT_SYMLINK_NOFOLLOW makes a link report itself, so AttributesOf sees S_ISLNK. errno is
    // handed back in err for the caller's FailErrno.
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
    // AT_EMPTY_PATH with an empty name stats the open descriptor itself, so the result describes
    // the file the handle holds. Only the name used for the hidden and state-folder checks, and
    // the archive lookup, come from h->posix.
    if (statx(h->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return FailErrno(errno, h->posix);
    FillInfo(sx, info);
    info.attributes = AttributesOf(sx, LastComponent(h->posix), true, h->posix);
    return true;
}

void SplitSize(ULONGLONG size, DWORD& high, DWORD& low)
{
    // For 0x100000005 bytes, high is 1 and low is 5. The same split carries the inode into the
    // file index.
    high = (DWORD)(size >> 32);
    low = (DWORD)size;
}

void FillAttributeData(const EntryInfo& info, WIN32_FILE_ATTRIBUTE_DATA* data)
{
    data->dwFileAttributes = info.attributes;
    data->ftCreationTime = info.creation;
    data->ftLastAccessTime = info.access;
    data->ftLastWriteTime = info.write;
    SplitSize(info.size, data->nFileSizeHigh, data->nFileSizeLow);
}

}  // namespace filesimpl

BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info)
{
    // A handle that is not a file handle is rejected before a null info is checked.
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    if (!info)
        return Fail(ERROR_INVALID_PARAMETER);
    EntryInfo e;
    if (!QueryHandle(h, e))
        return FALSE;
    *info = BY_HANDLE_FILE_INFORMATION{};
    // The structure is zeroed first, so any field not filled below reads as zero.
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
    // Each output is optional, and null pointers are passed over.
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
    // times[0] is the access time and times[1] the modification time, the order futimens and
    // utimensat expect.
    struct timespec times[2];
    const FILETIME* given[2] = {lastAccess, lastWrite};
    for (int i = 0; i < 2; ++i)
    {
        if (!given[i])
        {
            // A missing time becomes UTIME_OMIT, so the kernel leaves that time as it is and
            // ignores tv_sec.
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

// ---- attributes -------------------------------------------------------------------------------------

DWORD GetFileAttributesW(const wchar_t* path)
{
    // QueryPath does not follow a final link, so for a link this returns the reparse-point bit and
    // not the target's attributes.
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
    FillAttributeData(e, data);
    return TRUE;
}

BOOL SetFileAttributesW(const wchar_t* path, DWORD attributes)
{
    std::string posix;
    if (!ToPosix(path, posix))
        return FALSE;
    // stat follows links, so the mode read here and the chmod below both apply to a link's target.
    struct stat st;
    if (stat(posix.c_str(), &st) != 0)
        return FailErrno(errno, posix);
    // A folder accepts any attributes without change and reports success.
    if (S_ISDIR(st.st_mode))
        return TRUE;
    // Only the read-only bit has an effect. Setting it turns 0664 into 0444, and clearing it turns
    // 0444 into 0644, because only the owner's write bit is given back.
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
    // f_bavail leaves out blocks reserved for the superuser and f_bfree counts them; both are in
    // units of f_frsize.
    ULONGLONG available = (ULONGLONG)vfs.f_bavail * vfs.f_frsize;
    ULONGLONG free = (ULONGLONG)vfs.f_bfree * vfs.f_frsize;
    // An archive volume may declare its own free space (the simulation does, for tests of a full volume).
    DriveLocation location;
    DWORD saved = GetLastError();
    uint64_t declared = 0;
    const ArchiveVolumeDriver* driver =
        LocateOnDrive(WideFromUtf8(posix), location) ? ArchiveVolumeDriverFor(location.root) : nullptr;
    // A declared figure replaces both free counts but not the total. The last error is restored
    // whether or not the drive lookup found anything.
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

// ---- FILETIME --------------------------------------------------------------------------------------------

namespace {

// A tick is 100 nanoseconds, so one day is 864,000,000,000 ticks.
constexpr ULONGLONG TICKS_PER_SECOND = 10000000ULL;
constexpr ULONGLONG TICKS_PER_DAY = TICKS_PER_SECOND * 86400ULL;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t DAYS_1601_TO_1970 = -DaysFromCivil(1601, 1, 1);
// DaysFromCivil of 1601-01-01 is negative, and its negation is the gap of 134774 days that the
// assertion pins down.
static_assert(DAYS_1601_TO_1970 == 134774);

// Offset of local time from UTC, in seconds, at a UTC instant.
long LocalOffsetAt(int64_t unixSeconds)
{
    // tm_gmtoff is the offset in seconds east of UTC in force at that instant, for example 3600
    // for UTC+1. A failed conversion reads as offset 0.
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
    // Seconds before 1601 clamp to zero up front, and the 128-bit sum holds any int64 second
    // count. Nanoseconds below 100 are dropped, so 150 ns adds one tick.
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
    // Floor division keeps nanoseconds non-negative. One tick before 1970 gives ticks −1;
    // truncating division yields sec 0 and rest −1, and the fix-up turns that into sec −1 and
    // 9,999,999 ticks, i.e. 999,999,900 ns.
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
    // Tick counts of 2^63 or more are refused.
    if (ticks & 0x8000000000000000ULL)
        return Fail(ERROR_INVALID_PARAMETER);
    int64_t days = (int64_t)(ticks / TICKS_PER_DAY);
    ULONGLONG rest = ticks % TICKS_PER_DAY;
    int64_t y;
    unsigned m, d;
    // days counts from 1601; subtracting 134774 rebases it to 1970, the origin CivilFromDays
    // shares with DaysFromCivil.
    CivilFromDays(days - DAYS_1601_TO_1970, y, m, d);
    system->wYear = (WORD)y;
    system->wMonth = (WORD)m;
    system->wDay = (WORD)d;
    system->wDayOfWeek = (WORD)((days + 1) % 7);  // 1601-01-01 was a Monday
    // The day's leftover ticks are split into hours, minutes and seconds. Milliseconds drop the
    // last four digits of ticks, so 12,345,678 leftover ticks give second 1 and 234 ms.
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
    // Year 30827 is the top of the accepted range, and the month-length test follows. wDayOfWeek
    // is never read, so a wrong weekday does not cause a refusal.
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
    // The offset is the one in force at the UTC instant itself. A result outside 0..2^63−1 is
    // refused instead of wrapping.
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
    // Take a zone that moves from +3600 to +7200 at 01:00 UTC. Local 01:30 read as UTC first finds
    // +7200, but 01:30 minus 2 hours is 23:30 UTC, which still has +3600, so the result is 00:30
    // UTC.
    offset = LocalOffsetAt(sec - offset);
    __int128 ticks = (__int128)FileTimeToU64(*local) - (__int128)offset * TICKS_PER_SECOND;
    if (ticks < 0 || ticks > (__int128)0x7FFFFFFFFFFFFFFFLL)
        return Fail(ERROR_INVALID_PARAMETER);
    *utc = FileTimeFromU64((ULONGLONG)ticks);
    return TRUE;
}
