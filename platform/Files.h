// Files and directories with the Windows semantics the system's code relies on, over POSIX.
//
// Every function takes a Windows path (see platform/Paths.h) and reports failures as Windows
// error codes through the thread's last error (GetLastError). Linux has no share modes; the one
// the system relies on, "a file open elsewhere is not deleted", is kept with advisory locks
// among this process's own opens (CreateFileW).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include "platform/Sockets.h"
#include "platform/WinError.h"
#include "platform/WinTypes.h"

// ---- handles --------------------------------------------------------------------------------

// An open file, directory or directory enumeration. Our own type: a pointer to a layer object,
// never a descriptor. INVALID_HANDLE_VALUE marks "none", as the system's code expects.
struct TavHandleObject;
typedef TavHandleObject* HANDLE;
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// A small number that names an open handle in messages (the archive service's request carries
// one); unique among the handles open in this process, 0 for INVALID_HANDLE_VALUE or null.
TAVPLATFORM_API DWORD HandleValue(HANDLE handle);
// The Windows path the handle was opened with, and its POSIX path (empty for a bad handle).
TAVPLATFORM_API std::wstring HandlePath(HANDLE handle);
TAVPLATFORM_API std::string HandlePosixPath(HANDLE handle);
// Where the open file lies now (POSIX), found from the open file itself, so it follows a rename
// as a Windows handle does; empty for a bad handle or a file that no longer has a name.
TAVPLATFORM_API std::string HandleCurrentPosixPath(HANDLE handle);

// ---- access, sharing, disposition, attributes and flags --------------------------------------

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
// Without GENERIC_WRITE: a handle whose every write goes to the file's end as one write, so lines
// of several writers (threads or processes) never interleave.
constexpr DWORD FILE_APPEND_DATA = 0x0004;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x0001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x0002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x0004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x0010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x0020;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x0040;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x0080;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x0400;
constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x1000;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000;
// The layer's own flag (Windows would take a security descriptor): a file this call creates is
// readable and writable by its owner only (mode 0600), as files holding secrets must be. An
// existing file keeps its mode.
constexpr DWORD FILE_FLAG_OWNER_ONLY = 0x00008000;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
// The rename is on disk when the call returns: the target's folder is flushed after it.
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// ---- open, read, write, close ----------------------------------------------------------------

// Opens or creates a file; a directory opens only with FILE_FLAG_BACKUP_SEMANTICS (else
// ERROR_ACCESS_DENIED), and then only for attribute queries and control calls. Only a regular
// file opens for reading or writing: a FIFO, socket or device is ERROR_ACCESS_DENIED, and the
// open never blocks on one (it may still be opened with access 0 for queries). Access 0 opens for
// queries only (reads and writes fail with ERROR_ACCESS_DENIED). CREATE_NEW on an existing file
// fails with ERROR_FILE_EXISTS (80); CREATE_ALWAYS and OPEN_ALWAYS on an existing one succeed and
// leave the last error ERROR_ALREADY_EXISTS (183). A missing file is 2, a missing folder on the
// way 3. '*', '?' and ':' (after the drive) in a name are ERROR_INVALID_NAME (123).
// FILE_FLAG_OVERLAPPED is accepted: use ReadFileAt/WriteFileAt for positioned I/O.
// FILE_FLAG_SEQUENTIAL_SCAN on a read open asks the kernel for read-ahead (posix_fadvise).
// A FIFO or socket is never opened for reading or writing (ERROR_ACCESS_DENIED), and the open
// never waits for a FIFO's other end.
// Deletion sharing of regular files, kept with advisory locks (flock) that every open through
// this call takes, so it holds among the system's own opens (other programs take no such lock):
// an open with data access whose share mode lacks FILE_SHARE_DELETE holds a shared lock; an open
// for deletion (DELETE access, share mode without FILE_SHARE_READ and FILE_SHARE_WRITE) holds
// an exclusive one. Either fails with ERROR_SHARING_VIOLATION (32) while the other is held, so a
// file in use can't be opened for deletion and a file opened for deletion can't be opened to
// read or write. Other opens take no lock.
// Returns INVALID_HANDLE_VALUE on failure.
TAVPLATFORM_API HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                                   DWORD flagsAndAttributes);
// The open that stays below a root: opens or creates `relative` inside the folder `root` as
// CreateFileW does, but follows no symbolic link anywhere below the root (the last component
// included), so nothing a peer links into the tree can lead an open out of it. The root itself
// is configuration and is resolved as it is. `relative` is '\' or '/' separated; leading and
// repeated separators collapse, an empty one names the root. A ".", ".." or ':' component, a
// wildcard or a NUL is ERROR_INVALID_NAME (123); a link on the way or at the end is
// ERROR_ACCESS_DENIED (5); a missing folder on the way is 3. Built on openat2 with
// RESOLVE_BENEATH and no link resolution; where the kernel lacks openat2, on a walk that opens
// each component with O_NOFOLLOW. The handle's path is root + relative.
TAVPLATFORM_API HANDLE CreateFileBeneathW(const wchar_t* root, const wchar_t* relative, DWORD access, DWORD share,
                                          DWORD disposition, DWORD flagsAndAttributes);
struct WIN32_FILE_ATTRIBUTE_DATA;
// The name calls below a root, with the rules of CreateFileBeneathW for `relative` and the way to
// it (a link on the way is ERROR_ACCESS_DENIED). They act on the last name itself and never
// follow it: attributes of a link are its own (FILE_ATTRIBUTE_REPARSE_POINT), a link is deleted
// as itself. An empty `relative` names the root: its attributes are given; it is never deleted
// nor made.
TAVPLATFORM_API DWORD GetFileAttributesBeneathW(const wchar_t* root, const wchar_t* relative);
// The attributes, times and size of the last name (a link's are its own, its size 0).
TAVPLATFORM_API BOOL GetFileAttributesExBeneathW(const wchar_t* root, const wchar_t* relative,
                                                 WIN32_FILE_ATTRIBUTE_DATA* data);
TAVPLATFORM_API BOOL DeleteFileBeneathW(const wchar_t* root, const wchar_t* relative);
// Renames the last name of `fromRelative` (a link moves as itself) to that of `toRelative`, each
// reached below its root. Without MOVEFILE_REPLACE_EXISTING an existing target is
// ERROR_ALREADY_EXISTS (183); with it an existing file is replaced, a folder never (5). Names on
// two file systems are 17 (not the same device).
TAVPLATFORM_API BOOL MoveFileBeneathW(const wchar_t* fromRoot, const wchar_t* fromRelative, const wchar_t* toRoot,
                                      const wchar_t* toRelative, DWORD flags);
// Whether the calling thread, with the file-system identity it has now (an impersonation
// included), may remove the last name: write and search permission on its folder as the kernel
// judges them, the sticky-bit rule (the file's or the folder's owner only), and no immutable or
// append-only flag on the name or its folder (chattr +i, +a: refused even to root). FALSE with
// ERROR_ACCESS_DENIED when it may not, or with the failure of reaching the name.
TAVPLATFORM_API BOOL MayDeleteBeneathW(const wchar_t* root, const wchar_t* relative);
TAVPLATFORM_API BOOL RemoveDirectoryBeneathW(const wchar_t* root, const wchar_t* relative);
// Makes the last folder of `relative` (its parent must exist): 183 when the name exists, 3 for a
// missing folder on the way.
TAVPLATFORM_API BOOL CreateDirectoryBeneathW(const wchar_t* root, const wchar_t* relative);
// Tests only: makes the calls below a root take the component walk even where openat2 exists.
TAVPLATFORM_API void ForceBeneathWalkForTests(bool walk);
// Closes a file handle; ERROR_INVALID_HANDLE for a bad or find handle. A file marked for deletion
// (SetFileDispositionDelete, FILE_FLAG_DELETE_ON_CLOSE) is removed when its handle closes.
TAVPLATFORM_API BOOL CloseHandle(HANDLE handle);

// At the handle's position, which moves by the bytes done. A read at the end gives 0 bytes and TRUE.
TAVPLATFORM_API BOOL ReadFile(HANDLE handle, void* buffer, DWORD toRead, DWORD* read);
// Writes everything (loops over partial writes); ERROR_DISK_FULL (112) when the disk is full.
TAVPLATFORM_API BOOL WriteFile(HANDLE handle, const void* buffer, DWORD toWrite, DWORD* written);
// Positioned forms; they do not move the handle's position and may run from several threads at once.
TAVPLATFORM_API BOOL ReadFileAt(HANDLE handle, void* buffer, DWORD toRead, ULONGLONG offset, DWORD* read);
TAVPLATFORM_API BOOL WriteFileAt(HANDLE handle, const void* buffer, DWORD toWrite, ULONGLONG offset,
                                 DWORD* written);
// Copies up to count bytes from source at sourceOffset to target at targetOffset, inside the
// kernel where the file systems allow it (no pass through user memory), else through a buffer.
// Stops early only at the source's end (copied tells how far it got; 0 at the end). Neither
// handle's position moves; several threads may copy between other ranges at once.
TAVPLATFORM_API BOOL CopyFileRangeAt(HANDLE source, ULONGLONG sourceOffset, HANDLE target, ULONGLONG targetOffset,
                                     DWORD count, DWORD* copied);
// Tests only: makes CopyFileRangeAt take the buffered way even where the kernel could copy.
TAVPLATFORM_API void ForceCopyRangeThroughBufferForTests(bool buffered);
// SendSome (platform/Sockets.h) of up to count bytes of a file from offset (at most 65536 a
// call): never waits for the socket, never raises SIGPIPE. 0 at the file's end; SOCKET_ERROR with
// the socket's or the file's error. The handle's position does not move.
TAVPLATFORM_API int SendFileSome(SOCKET socket, HANDLE file, ULONGLONG offset, DWORD count);
TAVPLATFORM_API BOOL SetFilePointerEx(HANDLE handle, LONGLONG distance, ULONGLONG* newPosition, DWORD method);
// Sets the file's size to the handle's position.
TAVPLATFORM_API BOOL SetEndOfFile(HANDLE handle);
TAVPLATFORM_API BOOL FlushFileBuffers(HANDLE handle);
TAVPLATFORM_API BOOL GetFileSizeEx(HANDLE handle, ULONGLONG* size);
// Marks the file for deletion when its handle closes (or clears the mark).
TAVPLATFORM_API BOOL SetFileDispositionDelete(HANDLE handle, BOOL deleteFile);

struct BY_HANDLE_FILE_INFORMATION
{
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
TAVPLATFORM_API BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info);
// Null pointers leave a time as it is (query) or unchanged (set). There is no settable creation time.
TAVPLATFORM_API BOOL GetFileTime(HANDLE handle, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
TAVPLATFORM_API BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* lastAccess,
                                 const FILETIME* lastWrite);

// ---- names ---------------------------------------------------------------------------------

// A missing file is ERROR_FILE_NOT_FOUND (2); a directory is ERROR_ACCESS_DENIED (5).
TAVPLATFORM_API BOOL DeleteFileW(const wchar_t* path);
// Renames without replacing: an existing target is ERROR_ALREADY_EXISTS (183).
TAVPLATFORM_API BOOL MoveFileW(const wchar_t* from, const wchar_t* to);
// MOVEFILE_REPLACE_EXISTING replaces an existing file target; MOVEFILE_WRITE_THROUGH flushes the
// target's folder once renamed (a failed flush fails the call, the rename done); other flags are
// ignored.
TAVPLATFORM_API BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags);
// Gives path the contents data whole or not at all: written beside it (path + ".tmp"), flushed,
// then renamed over it with its folder flushed, so a stop or a crash leaves the old file or the
// new. On failure the file beside is gone and the last error tells why.
TAVPLATFORM_API BOOL ReplaceFileContents(const wchar_t* path, std::string_view data);
// An existing name is ERROR_ALREADY_EXISTS (183); a missing parent ERROR_PATH_NOT_FOUND (3).
TAVPLATFORM_API BOOL CreateDirectoryW(const wchar_t* path);
// A non-empty directory is ERROR_DIR_NOT_EMPTY (145); a file is ERROR_DIRECTORY (267).
TAVPLATFORM_API BOOL RemoveDirectoryW(const wchar_t* path);

// ---- copies -----------------------------------------------------------------------------------

constexpr DWORD COPY_FILE_FAIL_IF_EXISTS = 0x1;
constexpr DWORD PROGRESS_CONTINUE = 0;
constexpr DWORD PROGRESS_CANCEL = 1;  // ends the copy, the target is removed (1235)
constexpr DWORD PROGRESS_STOP = 2;    // ends the copy as cancelled
constexpr DWORD PROGRESS_QUIET = 3;   // no further calls of the routine
constexpr DWORD CALLBACK_CHUNK_FINISHED = 0;
constexpr DWORD CALLBACK_STREAM_SWITCH = 1;
// Called on the copying thread: once before the first chunk (CALLBACK_STREAM_SWITCH, 0 bytes)
// and after every chunk written (CALLBACK_CHUNK_FINISHED) with the bytes copied so far. source
// and destination are the open handles (null for a copy whose ends are not platform files).
typedef DWORD (*LPPROGRESS_ROUTINE)(ULONGLONG totalSize, ULONGLONG transferred, ULONGLONG streamSize,
                                    ULONGLONG streamTransferred, DWORD streamNumber, DWORD reason, HANDLE source,
                                    HANDLE destination, void* data);
// Copies a file's data. COPY_FILE_FAIL_IF_EXISTS creates the target exclusively (an existing one
// is ERROR_FILE_EXISTS, 80, and stays untouched); without it an existing file is replaced. The
// cancel flag (may be null; another thread may set it) is read before every chunk: a set flag, or
// a routine answering PROGRESS_CANCEL or PROGRESS_STOP, ends the copy with ERROR_REQUEST_ABORTED
// (1235). A cancelled or failed copy removes the target it created. The target gets the source's
// modification time. Files are opened on the calling thread, under its file-system identity.
TAVPLATFORM_API BOOL CopyFileExW(const wchar_t* from, const wchar_t* to, LPPROGRESS_ROUTINE progress, void* data,
                                 BOOL* cancel, DWORD flags);
// The chunk loop of CopyFileExW for copies whose ends are not platform files (an upload to a
// share): read gives up to the buffer's size (0 at the end), write takes all it is given; each
// sets the last error when it fails. totalSize is what the routine is told. The caller creates
// and removes the target.
TAVPLATFORM_API BOOL CopyDataWithProgress(const std::function<BOOL(void* buffer, DWORD size, DWORD* read)>& read,
                                          const std::function<BOOL(const void* buffer, DWORD size)>& write,
                                          ULONGLONG totalSize, LPPROGRESS_ROUTINE progress, void* data, BOOL* cancel,
                                          HANDLE source = nullptr, HANDLE destination = nullptr);
// The data of an open source (read from its position) into an open target through the chunk loop,
// then the source's modification time onto the target. Removing a failed target is the caller's.
TAVPLATFORM_API BOOL CopyFileHandles(HANDLE source, HANDLE target, LPPROGRESS_ROUTINE progress, void* data,
                                     BOOL* cancel);
// Bytes per chunk of the copies.
constexpr DWORD COPY_CHUNK_SIZE = 1u << 20;

// ---- attributes, size, times, free space ---------------------------------------------------------

// Attributes as a listing reports them: DIRECTORY or NORMAL (ARCHIVE for a file with other bits),
// READONLY without write permission, HIDDEN for a name beginning with '.', HIDDEN|SYSTEM for the
// archive state folder ".tavrenn", DEVICE|SYSTEM for a FIFO, socket or device (never a plain file), REPARSE_POINT for a symbolic link (never followed: a link to a
// directory is not a directory), OFFLINE for a file the archive file system holds off its disk.
// INVALID_FILE_ATTRIBUTES with the last error on failure.
TAVPLATFORM_API DWORD GetFileAttributesW(const wchar_t* path);
struct WIN32_FILE_ATTRIBUTE_DATA
{
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
TAVPLATFORM_API BOOL GetFileAttributesExW(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA* data);
// Only READONLY has an effect (the owner's write permission); other bits are accepted.
TAVPLATFORM_API BOOL SetFileAttributesW(const wchar_t* path, DWORD attributes);
// statvfs of the folder; each pointer may be null. On an archive volume whose driver declares
// its free space, that count is the free space (platform/ArchiveVolume.h).
TAVPLATFORM_API BOOL GetDiskFreeSpaceExW(const wchar_t* folder, ULONGLONG* freeToCaller, ULONGLONG* total,
                                         ULONGLONG* totalFree);

// ---- directory enumeration -----------------------------------------------------------------------

struct WIN32_FIND_DATAW
{
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;  // IO_REPARSE_TAG_SYMLINK for a link
    DWORD dwReserved1;
    wchar_t cFileName[MAX_PATH];
    wchar_t cAlternateFileName[14];
};
// "folder\pattern": the pattern's '*' and '?' match without regard to case ("*.*" matches every
// name, a trailing ".*" also matches names without an extension); a pattern without wildcards
// names one entry by its exact name, letter case included (as every other call takes a path). Entries come sorted by name (without regard to case, then exactly); "." and
// ".." are not reported; the archive state folder ".tavrenn" never appears in a wildcard listing
// (asked for by its exact name it is reported hidden and system). Links are reported, not followed.
// No match is ERROR_FILE_NOT_FOUND (2), a missing folder ERROR_PATH_NOT_FOUND (3); a name longer
// than MAX_PATH-1 characters is skipped. Returns INVALID_HANDLE_VALUE on failure.
TAVPLATFORM_API HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data);
// FindFirstFileW of root + relativePattern whose folder is reached without following any link
// below the root (the rules of CreateFileBeneathW; wildcards only in the last component). A link
// on the way is ERROR_ACCESS_DENIED (5).
TAVPLATFORM_API HANDLE FindFirstFileBeneathW(const wchar_t* root, const wchar_t* relativePattern,
                                             WIN32_FIND_DATAW* data);
// ERROR_NO_MORE_FILES (18) after the last entry.
TAVPLATFORM_API BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
TAVPLATFORM_API BOOL FindClose(HANDLE find);
// The memory an open enumeration holds (its entries are read when it opens); 0 for no such handle.
TAVPLATFORM_API size_t FindHeldBytes(HANDLE find);
// '*' and '?' matching as FindFirstFileW does it (exposed for the archive simulation's tests).
TAVPLATFORM_API bool MatchFileNamePattern(std::wstring_view pattern, std::wstring_view name);

// ---- process limits -------------------------------------------------------------------------

// Raises the soft limit of open files to the hard limit, so that a delete of a large tree (which
// holds every file of it open for deletion) is not cut short. Called once at start; FALSE with
// the last error when the limit can't be read or set.
TAVPLATFORM_API BOOL RaiseOpenFileLimit();
// The process's soft limit of open files (a very large number when there is none).
TAVPLATFORM_API ULONGLONG GetOpenFileLimit();

// ---- FILETIME --------------------------------------------------------------------------------------

struct SYSTEMTIME
{
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr ULONGLONG FILETIME_UNIX_EPOCH = 116444736000000000ULL;
TAVPLATFORM_API ULONGLONG FileTimeToU64(const FILETIME& time);
TAVPLATFORM_API FILETIME FileTimeFromU64(ULONGLONG value);
// Seconds and nanoseconds since 1970 (UTC); times before 1601 become 0.
TAVPLATFORM_API FILETIME FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);
TAVPLATFORM_API void UnixFromFileTime(const FILETIME& time, int64_t& seconds, uint32_t& nanoseconds);
TAVPLATFORM_API void GetSystemTimeAsFileTime(FILETIME* time);
// UTC calendar forms; FALSE (ERROR_INVALID_PARAMETER) for values out of range (year after 30827,
// invalid month or day).
TAVPLATFORM_API BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* system);
TAVPLATFORM_API BOOL SystemTimeToFileTime(const SYSTEMTIME* system, FILETIME* time);
// UTC <-> local time with the offset of the machine's time zone at that instant.
TAVPLATFORM_API BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
TAVPLATFORM_API BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
