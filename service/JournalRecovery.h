// The start's pass over the commit journal: the entries an earlier run left (a stop that could
// not reach a media server in time, a crash) are finished, each by the transfer family that
// wrote it (core/CommitJournal.h).
//
// Start runs on the main thread before the request port opens: it opens the journal in the home,
// sets aside the entries it cannot read (a record cut short, records without a server record),
// removes those with nothing to do, loads the plug-ins the entries name (their transfer library
// registers its recoverer as it loads) and makes each entry's task, which claims the server
// names it works on, so no job can reach them first. One thread then runs the tasks; Stop joins
// it (a peer abort ends its waits, and what it did not finish stays in the journal).
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "core/CommitJournal.h"
#include "core/Status.h"
#include "platform/Sync.h"

// The start does not finish an entry (its path, why, where it is kept): one it cannot read is
// moved into the journal's Unreadable folder for the operator; one no loaded library finishes
// stays where it is.
constexpr DWORD EVT_JOURNAL_ENTRY_LEFT = 0xC0001789;

class CJournalRecovery
{
public:
    CJournalRecovery() = default;
    ~CJournalRecovery() { Stop(); }
    CJournalRecovery(const CJournalRecovery&) = delete;
    CJournalRecovery& operator=(const CJournalRecovery&) = delete;

    // Opens the journal folder (a failure fails the start: without it a stop could leave files
    // off their names unrecorded) and starts the tasks of the entries found there.
    CStatus Start(const std::wstring& folder);
    void Stop();
    // Whether every task has run (tests).
    bool Done();

private:
    std::vector<std::unique_ptr<CJournalTask>> m_tasks;
    std::unique_ptr<CThread> m_thread;
    CEvent m_done{true, false};
};
