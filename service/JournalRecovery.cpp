/*
 * Finishes the journal entries an earlier run left, each through the task of the family that wrote
 * it. Start opens the journal and deletes entries with no records or a finished record. It sets
 * aside and logs entries it cannot read, and loads each plug-in named by server records. It then
 * asks the family's recoverer for a task. The tasks run in entry order on one thread that sets
 * m_done after the last one. Stop joins that thread before freeing the tasks.
 */
#include "service/JournalRecovery.h"

#include <set>
#include <utility>
#include "service/APIInterface.h"

static const char THIS_MODULE[] = "JournalRecovery";

CStatus CJournalRecovery::Start(const std::wstring& folder)
{
    CStatus status = CCommitJournal::Open(folder);
    if (!status.IsOK())
        return status;
    std::set<std::pair<std::wstring, std::wstring>> loaded;
    for (const std::wstring& path : CCommitJournal::Entries())
    {
        JOURNAL_RECORDS records;
        std::wstring unreadable;
        CStatus read = CCommitJournal::ReadEntry(path, records, unreadable);
        if (!read.IsOK())
        {
            // A failed read counts as unreadable too: its message becomes the reason and the
            // status is marked ignored.
            unreadable = read.ErrorMessage();
            read.Ignored();
        }
        bool finished = false;
        // finished turns true if any record starts with JOURNAL_FINISHED; empty records are
        // skipped by the check.
        for (const JOURNAL_RECORD& record : records)
            finished = finished || (!record.empty() && record[0] == JOURNAL_FINISHED);
        // Nothing done on a server yet (cut before its first change), or finished already by a
        // run that could not remove the file.
        if (unreadable.empty() && (records.empty() || finished))
        {
            DeleteFileW(path.c_str());
            continue;
        }
        if (!unreadable.empty())
        {
            // Never finished from a guess, never dropped: the operator reads what it holds.
            const std::wstring kept = CCommitJournal::SetAside(path);
            CStatus::LogMessage(nullptr, EVT_JOURNAL_ENTRY_LEFT, path.c_str(),
                                (L"it cannot be read, " + unreadable +
                                 L"; what the job left on its servers is for the operator to put right")
                                    .c_str(),
                                kept.c_str());
            continue;
        }
        std::wstring family;
        for (const JOURNAL_RECORD& record : records)
        {
            if (record.size() < 3 || record[0] != JOURNAL_SERVER)
                continue;
            // family ends as field 2 of the last server record with at least three fields; the
            // plug-in fields 7 and 8 need nine.
            family = record[2];
            if (record.size() < 9)
                continue;
            // The plug-in of the server's item brings the family's library with it.
            const std::pair<std::wstring, std::wstring> item(record[7], record[8]);
            // loaded spans all entries, so a pair named in several entries loads once; an empty
            // first field loads nothing.
            if (!item.first.empty() && loaded.insert(item).second)
                CAPIInterface::LoadLibraryOf(item.first, item.second).LogEvent();
        }
        JOURNAL_RECOVERER recoverer = FindJournalRecoverer(family);
        // An empty family or one with no recoverer gives no task, and the entry stays where it is.
        std::unique_ptr<CJournalTask> task = recoverer ? recoverer(path, records) : nullptr;
        if (task)
        {
            m_tasks.push_back(std::move(task));
            continue;
        }
        CStatus::LogMessage(nullptr, EVT_JOURNAL_ENTRY_LEFT, path.c_str(),
                            (L"no loaded library finishes entries of " + family +
                             L", so the start tries again once one is configured")
                                .c_str(),
                            path.c_str());
    }
    if (m_tasks.empty())
    {
        // With no tasks no thread starts, so Done is already true.
        m_done.Set();
        return CStatus();
    }
    m_thread = std::make_unique<CThread>();
    if (!m_thread->Start([this] {
            for (const std::unique_ptr<CJournalTask>& task : m_tasks)
                task->Run();
            m_done.Set();
        }))
    {
        m_thread.reset();
        // The tasks made stay in m_tasks until Stop clears them.
        return OS_ERROR(ERROR_NOT_ENOUGH_MEMORY);
    }
    return CStatus();
}

void CJournalRecovery::Stop()
{
    // Joined before the clear, because the thread's loop reads m_tasks.
    if (m_thread)
        m_thread->Join();
    m_thread.reset();
    // The tasks' names are released (or kept, for what they left) as they go.
    m_tasks.clear();
}

bool CJournalRecovery::Done()
{
    return m_done.IsSet();
}
