// CopyFileExW over the layer's own file calls, and its chunk loop.
#include <memory>
#include <new>
#include "platform/Files.h"

namespace
{
// A null pointer means the copy can't be cancelled. The acquire load reads a flag that another
// thread may set while the copy runs.
bool Cancelled(BOOL* cancel)
{
    return cancel && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0;
}
}  // namespace

BOOL CopyDataWithProgress(const std::function<BOOL(void*, DWORD, DWORD*)>& read,
                          const std::function<BOOL(const void*, DWORD)>& write, ULONGLONG totalSize,
                          LPPROGRESS_ROUTINE progress, void* data, BOOL* cancel, HANDLE source, HANDLE destination)
{
    // One chunk buffer is reused for every read and write. The nothrow new turns a failed
    // allocation into ERROR_NOT_ENOUGH_MEMORY instead of an exception.
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[COPY_CHUNK_SIZE]);
    if (!buffer)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    bool quiet = progress == nullptr;
    // Passes the byte counts as both the file totals and the stream totals, always for stream 1.
    // PROGRESS_QUIET stops every later callback. PROGRESS_CANCEL or PROGRESS_STOP ends the copy,
    // and any other answer lets it go on.
    auto report = [&](ULONGLONG done, DWORD reason) -> bool {
        if (quiet)
            return true;
        DWORD answer = progress(totalSize, done, totalSize, done, 1, reason, source, destination, data);
        if (answer == PROGRESS_QUIET)
            quiet = true;
        return answer != PROGRESS_CANCEL && answer != PROGRESS_STOP;
    };
    ULONGLONG done = 0;
    // This first report comes before any data moves, so the callback can refuse the copy before a
    // byte is written.
    if (!report(0, CALLBACK_STREAM_SWITCH))
    {
        SetLastError(ERROR_REQUEST_ABORTED);
        return FALSE;
    }
    for (;;)
    {
        // Checked once per chunk: a flag set during a read or write takes effect before the next
        // read.
        if (Cancelled(cancel))
        {
            SetLastError(ERROR_REQUEST_ABORTED);
            return FALSE;
        }
        DWORD got = 0;
        if (!read(buffer.get(), COPY_CHUNK_SIZE, &got))
            return FALSE;
        // The loop ends on a zero-byte read, not on totalSize, so a source that grows or shrinks
        // meanwhile is copied as far as it reads.
        if (got == 0)
            return TRUE;
        if (!write(buffer.get(), got))
            return FALSE;
        done += got;
        if (!report(done, CALLBACK_CHUNK_FINISHED))
        {
            SetLastError(ERROR_REQUEST_ABORTED);
            return FALSE;
        }
    }
}

BOOL CopyFileHandles(HANDLE source, HANDLE target, LPPROGRESS_ROUTINE progress, void* data, BOOL* cancel)
{
    // The write time is read before copying and set on the target only after the last write, since
    // each write would change it again.
    ULONGLONG size = 0;
    FILETIME written{};
    if (!GetFileSizeEx(source, &size) || !GetFileTime(source, nullptr, nullptr, &written))
        return FALSE;
    BOOL ok = CopyDataWithProgress(
        [&](void* buffer, DWORD bytes, DWORD* read) { return ReadFile(source, buffer, bytes, read); },
        [&](const void* buffer, DWORD bytes) {
            DWORD put = 0;
            return WriteFile(target, buffer, bytes, &put);
        },
        size, progress, data, cancel, source, target);
    // Short-circuit: the time is set only when the data copy succeeded.
    return ok && SetFileTime(target, nullptr, nullptr, &written);
}

BOOL CopyFileExW(const wchar_t* from, const wchar_t* to, LPPROGRESS_ROUTINE progress, void* data, BOOL* cancel,
                 DWORD flags)
{
    if (!from || !to)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE source = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN);
    if (source == INVALID_HANDLE_VALUE)
        return FALSE;
    // CREATE_NEW makes the open fail when the target already exists; CREATE_ALWAYS replaces it.
    DWORD disposition = (flags & COPY_FILE_FAIL_IF_EXISTS) ? CREATE_NEW : CREATE_ALWAYS;
    HANDLE target = CreateFileW(to, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, disposition,
                                FILE_ATTRIBUTE_NORMAL);
    if (target == INVALID_HANDLE_VALUE)
    {
        // The error is saved because CloseHandle may overwrite it.
        DWORD code = GetLastError();
        CloseHandle(source);
        SetLastError(code);
        return FALSE;
    }
    BOOL ok = CopyFileHandles(source, target, progress, data, cancel);
    DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    // A failed close of the target counts only when the copy itself succeeded, so the first error
    // is the one reported.
    if (!CloseHandle(target) && ok)
    {
        ok = FALSE;
        code = GetLastError();
    }
    CloseHandle(source);
    if (!ok)
    {
        // Only what this call created goes: the handle was opened by a create.
        DeleteFileW(to);
        SetLastError(code);
        return FALSE;
    }
    // The last error is cleared on success as well.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
