/*
 * Implements CAppendFile on a POSIX descriptor and maps errno to Windows last-error codes. Open
 * closes any earlier file, converts the path and opens it for appending, retrying on EINTR. Each
 * Append is one write. Close releases the descriptor, and the destructor calls it.
 */
#include "platform/AppendFile.h"
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "platform/Paths.h"
#include "platform/WinError.h"

CAppendFile::~CAppendFile()
{
    Close();
}

BOOL CAppendFile::Open(const wchar_t* path)
{
    Close();
    std::string posix;
    // A null path sets ERROR_INVALID_PARAMETER; a failed conversion returns FALSE without setting
    // an error here.
    if (!path || !PosixPathFromWindows(path, posix))
    {
        if (!path)
            SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fd;
    do
        fd = open(posix.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        int err = errno;
        if (err == ENOENT)
        {
            // As on Windows: a missing folder on the way is "path not found", not "file not found".
            size_t slash = posix.find_last_of('/');
            // The parent of "a.log" is ".", of "/x.log" is "/", and of "/d/x.log" is "/d". If it
            // exists as a directory, ENOENT maps as usual.
            std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : posix.substr(0, slash);
            struct stat st;
            if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            {
                SetLastError(ERROR_PATH_NOT_FOUND);
                return FALSE;
            }
        }
        SetLastErrorFromErrno(err);
        return FALSE;
    }
    m_fd = fd;
    return TRUE;
}

BOOL CAppendFile::Append(const void* data, DWORD length)
{
    if (m_fd < 0)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ssize_t written;
    do
        written = write(m_fd, data, length);
    while (written < 0 && errno == EINTR);
    if (written < 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // A short write is reported rather than retried, so the bytes already written stay in the
    // file.
    if (static_cast<DWORD>(written) != length)
    {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}

void CAppendFile::Close()
{
    if (m_fd >= 0)
    {
        close(m_fd);
        // -1 marks the closed state, so Close can safely run again from Open or the destructor.
        m_fd = -1;
    }
}
