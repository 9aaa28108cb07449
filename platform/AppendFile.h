// A log file that lines are appended to from any thread: every Append is one write at the
// file's end (O_APPEND), so lines of different threads, and of other processes appending to the
// same file, never interleave.
#pragma once
#include "platform/WinTypes.h"

class TAVPLATFORM_API CAppendFile
{
public:
    CAppendFile() = default;
    ~CAppendFile();
    CAppendFile(const CAppendFile&) = delete;
    CAppendFile& operator=(const CAppendFile&) = delete;

    // Opens the file for appending (a Windows or POSIX path), creating it when missing and keeping
    // its contents. A file it creates is readable and writable by its owner only. An open file is
    // closed first. FALSE with the last error set on failure.
    BOOL Open(const wchar_t* path);
    bool IsOpen() const { return m_fd >= 0; }
    // One write of the bytes; FALSE with the last error set when it fails or is cut short.
    BOOL Append(const void* data, DWORD length);
    void Close();

private:
    int m_fd = -1;
};
