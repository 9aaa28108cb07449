// The archive side of a job in the commit journal. What an archive or a move writes into the
// archive (the folders on the way to its files, the working file its transfer writes, the renames
// of its prepare) is recorded in its transaction's entry (CTransaction::Journal) before each
// change, so that a process that ends at any instant leaves nothing the next start cannot judge:
// before the commit point the start takes away what the job wrote, after it the object stays
// whole. docs/transactions.md ("The archive side") gives the records.
//
// The start's part runs on the start's thread from the family's recoverer, before the request
// port opens (no job may meet a half-written object), and touches only what it can show the job
// made: a file whose recorded identity (volume, index, times, size) it still has, or a working
// file or folder made after the job recorded it was about to make it and before any undo of it
// began; never a name alone.
//
// Every call below runs on the thread of the step it records; a failure means the step must not
// run. With the journal closed nothing is written and the result is success.
#pragma once
#include <functional>
#include <string>
#include "core/Status.h"
#include "core/Transaction.h"

// The family of the entries' server record: "S n archive-side".
constexpr wchar_t ARCHIVE_SIDE_FAMILY[] = L"archive-side";

// Logged by the start (docs/running.md): what a job ended before its commit point wrote is gone
// (how many files and folders, the first of them); a move's source may still be on its server
// (source, archived file); a name the start leaves as it is (the name, why).
constexpr DWORD EVT_ARCHIVE_JOURNAL_UNDONE = 0x40001794;
constexpr DWORD EVT_MOVE_SOURCE_LEFT = 0x80001795;
constexpr DWORD EVT_ARCHIVE_NAME_LEFT = 0xC0001796;

// A folder on the way to the operation's archive file is about to be made.
TAVFLOW_API CStatus JournalArchiveFolder(CTransaction::COperation& operation, const std::wstring& folder);
// The transfer is about to make its working file (the temporary path, or the final one when the
// file is checked by its hash); source: the server file a move deletes at its commit, else empty.
TAVFLOW_API CStatus JournalArchiveWorkingFile(CTransaction::COperation& operation, const std::wstring& working,
                                              const std::wstring& source);
// The transfer did not start: whatever lies at the working name is not the operation's.
TAVFLOW_API CStatus JournalArchiveNoWorkingFile(CTransaction::COperation& operation, const std::wstring& working);
// The prepare is about to rename the complete working file to its final name (or, for one written
// under its final name, to commit it): its identity, from the open file when there is one.
TAVFLOW_API CStatus JournalArchiveRename(CTransaction::COperation& operation, const std::wstring& working,
                                         const std::wstring& final, HANDLE file);
// The undo of the operation's archive file begins: nothing made at its names later is its own.
TAVFLOW_API CStatus JournalArchiveUndo(CTransaction::COperation& operation);
// A move's commit deleted its source from the server.
TAVFLOW_API CStatus JournalMoveSourceDeleted(CTransaction::COperation& operation);

// Test seam for cutting a job at any step: runs on the step's thread right after the step's
// record is in the journal (and its marks P, C, R are written), before the step itself. kind: the
// record's kind ("AF", "AW", "AN", "AU", "AD" of the archive side, "W", "A", "F", "M" of the
// restores) or the mark; path: the file or folder it concerns, or empty. The steps on a server or
// in the archive that follow a record run it too, right before each: "download", "upload",
// "aside" (an old file renamed out of the way), "rename" (a file into its place, or back),
// "delete" (also a Delete's files) and "rmdir". Null: none.
TAVFLOW_API void SetJobStepSeam(std::function<void(const std::wstring& kind, const std::wstring& path)> seam);
TAVFLOW_API void RunJobStepSeam(const std::wstring& kind, const std::wstring& path);
