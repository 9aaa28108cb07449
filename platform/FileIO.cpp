// Reading and writing through a file handle: positions, sizes, flushing, delete on close.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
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
#include "platform/Sockets.h"
#include "platform/Strings.h"

using namespace filesimpl;

namespace {

// The whole count, looping over partial reads or writes: at the handle's position, or at the
// offset given without moving it. A read stops early at the end of the file; a write that fails
// part way reports what it did write.
BOOL Transfer(HANDLE handle, void* buffer, DWORD count, const ULONGLONG* offset, bool write, DWORD* done)
{
    // Zeroed first, so a failure before any transfer reports 0.
    if (done)
        *done = 0;
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    if (!(write ? h->canWrite : h->canRead))
        return Fail(ERROR_ACCESS_DENIED);
    // A larger offset would turn negative when cast to off_t.
    if (offset && *offset > (ULONGLONG)LLONG_MAX)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD total = 0;
    while (total < count)
    {
        char* at = (char*)buffer + total;
        size_t rest = count - total;
        ssize_t n;
        // pread and pwrite leave the handle's position where it was; read and write advance it.
        if (offset)
            n = write ? ::pwrite(h->fd, at, rest, (off_t)(*offset + total))
                      : ::pread(h->fd, at, rest, (off_t)(*offset + total));
        else
            n = write ? ::write(h->fd, at, rest) : ::read(h->fd, at, rest);
        if (n < 0)
        {
            // An interrupted call is retried without counting anything.
            if (errno == EINTR)
                continue;
            // A failed write reports the bytes already written. A failed read leaves done at 0.
            if (done && write)
                *done = total;
            return FailErrno(errno, h->posix);
        }
        if (n == 0)
        {
            // End of file: the read succeeds with the short count, and a count of 0 at the end.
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

namespace {
// When set by ForceCopyRangeThroughBufferForTests, CopyFileRangeAt skips copy_file_range and
// copies through a buffer.
std::atomic<bool> g_copyThroughBuffer{false};

// The kernel cannot copy between these files (other file systems, or one that does not support
// it): the caller copies through a buffer.
bool KernelCopyUnsupported(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ETXTBSY;
}
}  // namespace

void ForceCopyRangeThroughBufferForTests(bool buffered)
{
    g_copyThroughBuffer = buffered;
}

BOOL CopyFileRangeAt(HANDLE source, ULONGLONG sourceOffset, HANDLE target, ULONGLONG targetOffset, DWORD count,
                     DWORD* copied)
{
    if (copied)
        *copied = 0;
    TavHandleObject* from = Lookup(source, TavHandleObject::FileKind);
    if (!from)
        return FALSE;
    TavHandleObject* to = Lookup(target, TavHandleObject::FileKind);
    if (!to)
        return FALSE;
    if (!from->canRead || !to->canWrite)
        return Fail(ERROR_ACCESS_DENIED);
    // Both ranges must end within signed 64 bits. With count 4096, an offset of LLONG_MAX-100 is
    // refused.
    if (sourceOffset > (ULONGLONG)LLONG_MAX - count || targetOffset > (ULONGLONG)LLONG_MAX - count)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD total = 0;
    bool kernel = !g_copyThroughBuffer.load();
    // copy_file_range gets explicit offsets, so neither handle's position moves.
    while (kernel && total < count)
    {
        loff_t in = (loff_t)(sourceOffset + total), out = (loff_t)(targetOffset + total);
        ssize_t n = ::copy_file_range(from->fd, &in, to->fd, &out, count - total, 0);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            // Nothing was copied by this call: the rest goes through the buffer.
            if (KernelCopyUnsupported(errno))
            {
                kernel = false;
                break;
            }
            if (copied)
                *copied = total;
            return FailErrno(errno, to->posix);
        }
        // The copy stops short with TRUE, and copied holds the bytes moved.
        if (n == 0)
            break;  // the source ends here
        total += (DWORD)n;
    }
    if (!kernel)
    {
        // The buffer is at most 1 MiB. At least one byte is allocated, so a zero count never asks
        // new for zero bytes.
        const DWORD size = std::min<DWORD>(count - total, 1u << 20);
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size ? size : 1]);
        if (!buffer)
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        while (total < count)
        {
            DWORD read = 0, written = 0;
            const ULONGLONG readAt = sourceOffset + total, at = targetOffset + total;
            if (!Transfer(source, buffer.get(), std::min(size, count - total), &readAt, false, &read))
            {
                if (copied)
                    *copied = total;
                return FALSE;
            }
            if (read == 0)
                break;
            if (!Transfer(target, buffer.get(), read, &at, true, &written))
            {
                // Bytes written before the write failed count as copied.
                if (copied)
                    *copied = total + written;
                return FALSE;
            }
            total += read;
        }
    }
    if (copied)
        *copied = total;
    return TRUE;
}

// Sends at most 64 KiB of the file from offset without moving its position. Returns what SendSome
// returns, 0 at end of file or for a zero count, and SOCKET_ERROR on failure.
int SendFileSome(SOCKET socket, HANDLE file, ULONGLONG offset, DWORD count)
{
    TavHandleObject* h = Lookup(file, TavHandleObject::FileKind);
    if (!h)
        return SOCKET_ERROR;
    if (!h->canRead)
        return Fail(ERROR_ACCESS_DENIED), SOCKET_ERROR;
    if (offset > (ULONGLONG)LLONG_MAX - count)
        return Fail(ERROR_INVALID_PARAMETER), SOCKET_ERROR;
    if (count == 0)
        return 0;
    // Sent from user memory: sendfile, measured against this, made uploads to a server on the same
    // machine slower. What is read but does not fit is read again by the next call, which starts
    // where this send ended.
    char buffer[65536];
    DWORD read = 0;
    if (!Transfer(file, buffer, std::min<DWORD>(count, sizeof buffer), &offset, false, &read))
        return SOCKET_ERROR;
    if (read == 0)
        return 0;
    return SendSome(socket, buffer, read);
}

// Works out an absolute position and applies it with SEEK_SET. The 128-bit sum cannot overflow:
// base 100 with distance -200 gives -100, which is ERROR_NEGATIVE_SEEK.
BOOL SetFilePointerEx(HANDLE handle, LONGLONG distance, ULONGLONG* newPosition, DWORD method)
{
    TavHandleObject* h = Lookup(handle, TavHandleObject::FileKind);
    if (!h)
        return FALSE;
    // Seeking needs a handle opened for reading or writing, and never works on a folder.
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
        // FILE_END counts from the size fstat reports, not from a seek.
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
    // Cuts or extends the file to the current position.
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
    // Only records the choice on the handle; nothing is deleted here.
    h->deleteOnClose = deleteFile != FALSE;
    return TRUE;
}
