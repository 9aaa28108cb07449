#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <thread>
#include "platform/FilesInternal.h"
#include "platform/WinError.h"

using namespace filesimpl;

namespace {

using Clock = std::chrono::steady_clock;

// A note is a few characters; more is not read.
constexpr size_t kNoteBytes = 256;

std::string ReadNote(int fd)
{
    char text[kNoteBytes];
    ssize_t got = pread(fd, text, sizeof text, 0);
    return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

bool WriteNote(int fd, std::string_view note)
{
    if (ftruncate(fd, 0) != 0)
        return false;
    size_t done = 0;
    while (done < note.size())
    {
        ssize_t wrote = pwrite(fd, note.data() + done, note.size() - done, static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

CFileLock::~CFileLock()
{
    Release();
}

BOOL CFileLock::Acquire(const wchar_t* path, DWORD waitMilliseconds, std::string_view note, std::string* holderNote)
{
    Release();
    if (holderNote)
        holderNote->clear();
    std::string posix;
    if (!ToPosix(path, posix))
        return FALSE;
    // Non-blocking open: a FIFO put at the name must not hold the caller.
    int fd = open(posix.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0)
    {
        int err = errno;
        if (err == ELOOP)
            SetLastError(ERROR_ACCESS_DENIED);
        else
            FailErrno(err, posix);
        return FALSE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMilliseconds);
    for (;;)
    {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        int err = errno;
        if (err == EINTR)
            continue;
        if (err != EWOULDBLOCK)
        {
            close(fd);
            // Without locks nothing could keep a second holder out.
            SetLastError(err == ENOLCK || err == EINVAL || err == EOPNOTSUPP ? ERROR_NOT_SUPPORTED
                                                                              : WinErrorFromErrno(err));
            return FALSE;
        }
        if (Clock::now() >= deadline)
        {
            if (holderNote)
            {
                // The holder writes its note just after it took the lock: a moment's grace.
                std::string text = ReadNote(fd);
                for (int i = 0; text.empty() && i < 50; ++i)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    text = ReadNote(fd);
                }
                *holderNote = std::move(text);
            }
            close(fd);
            SetLastError(ERROR_LOCK_VIOLATION);
            return FALSE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WriteNote(fd, note))
    {
        int err = errno;
        close(fd);
        SetLastError(WinErrorFromErrno(err ? err : EIO));
        return FALSE;
    }
    m_fd = fd;
    return TRUE;
}

BOOL CFileLock::AcquireFolder(const wchar_t* path)
{
    Release();
    std::string posix;
    if (!ToPosix(path, posix))
        return FALSE;
    int fd = open(posix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        FailErrno(errno, posix);
        return FALSE;
    }
    int result;
    do
        result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0)
    {
        int err = errno;
        close(fd);
        // NFS takes a folder's flock as a write lock, which a folder opened for reading can't hold.
        SetLastError(err == EWOULDBLOCK ? ERROR_LOCK_VIOLATION
                     : err == ENOLCK || err == EINVAL || err == EOPNOTSUPP || err == EBADF
                         ? ERROR_NOT_SUPPORTED
                         : WinErrorFromErrno(err));
        return FALSE;
    }
    m_fd = fd;
    m_folder = true;
    return TRUE;
}

void CFileLock::Release()
{
    if (m_fd < 0)
        return;
    // A refused caller reading the note after this would otherwise name a holder that has gone.
    if (!m_folder && ftruncate(m_fd, 0) != 0)
    {
        // The lock goes all the same; the note only names a process that no longer holds it.
    }
    close(m_fd);
    m_fd = -1;
    m_folder = false;
}
