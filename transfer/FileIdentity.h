// What identifies a file a job made on a media server, so that the next start touches only the
// job's own files: its size and, where the server gives one, its modification time (renames
// keep both). The commit journal records it once an upload is whole, and the old file's before
// it goes aside.
#pragma once
#include <string>
#include "core/CommitJournal.h"
#include "platform/Files.h"

struct FILE_IDENTITY
{
    ULONGLONG size = 0;
    // The server's modification time as text, with how it was read ("modify=..." from MLST,
    // "mdtm=...", "list=..." from a listing line, "ft=..." from a file time); empty where the
    // server gives none.
    std::wstring stamp;
};

// A file time as a stamp (100-nanosecond units).
inline std::wstring StampOf(const FILETIME& written)
{
    const ULONGLONG ticks = (ULONGLONG(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    return L"ft=" + std::to_wstring(ticks);
}

// Both read the same way and equal: a stamp read another way than the recorded one tells
// nothing, so the file is not taken for the job's.
inline bool SameFile(const FILE_IDENTITY& recorded, const FILE_IDENTITY& found)
{
    return recorded.size == found.size && recorded.stamp == found.stamp;
}

// The identity as journal fields (size, stamp) and back (false when the fields hold none).
inline void AppendIdentity(JOURNAL_RECORD& record, const FILE_IDENTITY& identity)
{
    record.push_back(std::to_wstring(identity.size));
    record.push_back(identity.stamp);
}

// A size field (decimal); false when it is empty or no number.
inline bool SizeFrom(const std::wstring& text, ULONGLONG& size)
{
    ULONGLONG value = 0;
    for (wchar_t c : text)
    {
        if (c < L'0' || c > L'9' || value > (~0ull - 9) / 10)
            return false;
        value = value * 10 + static_cast<ULONGLONG>(c - L'0');
    }
    size = value;
    return !text.empty();
}

inline bool IdentityFrom(const JOURNAL_RECORD& record, size_t at, FILE_IDENTITY& identity)
{
    if (record.size() < at + 2 || !SizeFrom(record[at], identity.size))
        return false;
    identity.stamp = record[at + 1];
    return true;
}
