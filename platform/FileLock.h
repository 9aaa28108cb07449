// An exclusive lock between processes, held on a lock file: what makes a service home one
// process's, and what serialises the homes that share a record on an archive volume.
//
// The lock is flock(2) on the file's own open (not fcntl record locks, which any close of the file
// by the process would drop): the kernel drops it when the holder's process ends however it ends
// (a SIGKILL included), so a dead holder never blocks the next one. The descriptor is opened with
// O_CLOEXEC: a program the holder starts does not keep the lock alive after the holder is gone.
// Two objects of one process that lock the same file exclude each other as two processes do.
// `flock -n FILE true` (util-linux) sees the same lock from a script.
//
// The holder may leave a short note in the file (a process id) that a refused caller reads, so
// the refusal can say who holds it. Not thread-safe: one object belongs to one thread at a time.
#pragma once
#include <string>
#include <string_view>
#include "platform/WinTypes.h"

class TAVPLATFORM_API CFileLock
{
public:
    CFileLock() = default;
    // Releases a lock still held (its note emptied).
    ~CFileLock();
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    // Opens or creates the lock file (any path form of platform/Paths.h; a new file gets mode 0644,
    // a symbolic link at the name is refused) and takes its exclusive lock, waiting up to
    // waitMilliseconds for another holder (0: not at all). Once held, the file's text becomes note.
    // FALSE with the last error: ERROR_LOCK_VIOLATION (33) while another holder keeps it, with
    // that holder's note in *holderNote (empty when it left none within half a second); the
    // open's error otherwise (a file system without locks is ERROR_NOT_SUPPORTED, 50). A lock
    // this object held before is released first.
    BOOL Acquire(const wchar_t* path, DWORD waitMilliseconds, std::string_view note = {},
                 std::string* holderNote = nullptr);
    // Takes the exclusive lock of a folder itself, at once or not at all (no note): unlike a lock
    // file in it, no name removed or replaced in the folder lets a second holder in. FALSE with
    // the last error: ERROR_LOCK_VIOLATION while another holder keeps it, ERROR_NOT_SUPPORTED
    // where the file system has no such locks (NFS), the open's error otherwise. A lock this
    // object held before is released first.
    BOOL AcquireFolder(const wchar_t* path);
    // Empties the note (of a lock file) and lets the lock go; the file stays (removing it would
    // let a waiter lock a name that a newcomer then makes again).
    void Release();
    bool IsHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    bool m_folder = false;
};
