// A job cut by the end of its process at any step, and the next start, in one test process.
//
// The seam: SetJobStepSeam (core/ArchiveJournal.h) runs on the job's thread right after each
// step's record is in the commit journal and before the step itself (the archive side's AF, AW,
// AN, AU, AD; a restore's W, A, F, M; the marks P, C, R). A cut counts those steps, all of them
// or only the kinds it is given, and at the nth it takes what the watched folders and the journal
// hold at that instant while the job's thread waits: the files as hard links, so each keeps its
// identity (volume, index, times, size) as a process that ended there would have left it; the
// journal as a copy. The job then goes on to its end; Restart puts the folders and the journal
// back as they were at that moment and runs the start's pass over the journal (CJournalRecovery),
// recording the events it logs.
//
// A table of cuts runs the job once with Count() to learn its steps (Kinds()), then once per
// step with AtStep(n). The watched folders must exist before the job and lie on the file system
// of the test's temporary folder (hard links); their contents are taken, not the folders.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>
#include "core/ArchiveJournal.h"
#include "core/CommitJournal.h"
#include "platform/EventSink.h"
#include "platform/Strings.h"
#include "service/JournalRecovery.h"
#include "tests/support/TempDir.h"

class JobCut
{
public:
    explicit JobCut(std::vector<std::string> folders) : m_folders(std::move(folders))
    {
        std::filesystem::create_directories(m_home.Sub("Journal"));
        EXPECT_TRUE(CCommitJournal::Open(WideFromUtf8(m_home.Sub("Journal"))).IsOK());
        SetEventRecorder([this](const EventRecord& record) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_events.push_back(record);
        });
    }
    ~JobCut()
    {
        SetJobStepSeam(nullptr);
        SetEventRecorder(nullptr);
        CCommitJournal::Close();
    }
    JobCut(const JobCut&) = delete;
    JobCut& operator=(const JobCut&) = delete;

    const TempDir& Home() const { return m_home; }
    // The files are taken and put back as copies with their times, not as links: for a server
    // that writes a new file into an old one's place (its identity is its size and time).
    void CopyFiles() { m_copy = true; }
    // The folders Restart makes again inside the watched ones belong to this user (a share's).
    void OwnFoldersAs(uid_t uid, gid_t gid)
    {
        m_uid = uid;
        m_gid = gid;
    }

    // Counts the job's steps (of the kinds given; all when empty) without cutting.
    void Count(std::vector<std::string> kinds = {}) { Watch(0, std::move(kinds)); }
    // The moment is taken right before the nth step (from 1) of those kinds.
    void AtStep(size_t nth, std::vector<std::string> kinds = {}) { Watch(nth, std::move(kinds)); }
    // The kinds of the steps counted, in order, and the path each concerns.
    std::vector<std::pair<std::string, std::string>> Steps() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_steps;
    }
    bool Taken() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_taken;
    }
    // The moment is taken now (a hook of the test may call it).
    void Take()
    {
        namespace fs = std::filesystem;
        for (size_t i = 0; i < m_folders.size(); ++i)
            LinkTree(m_folders[i], m_saved.Sub("folder" + std::to_string(i)), m_copy);
        fs::copy(m_home.Sub("Journal"), m_saved.Sub("Journal"), fs::copy_options::recursive);
        std::lock_guard<std::mutex> lock(m_lock);
        m_taken = true;
    }

    // The folders and the journal as they were at the moment taken; then the start's pass.
    void Restart(const std::function<void()>& whileRunning = nullptr)
    {
        namespace fs = std::filesystem;
        ASSERT_TRUE(Taken()) << "the job never reached the step";
        SetJobStepSeam(nullptr);
        std::vector<std::string> emptied = m_folders;
        emptied.push_back(m_home.Sub("Journal"));
        for (const std::string& folder : emptied)
            for (const auto& entry : fs::directory_iterator(folder))
                fs::remove_all(entry.path());
        for (size_t i = 0; i < m_folders.size(); ++i)
            LinkTree(m_saved.Sub("folder" + std::to_string(i)), m_folders[i], m_copy, m_uid, m_gid);
        fs::copy(m_saved.Sub("Journal"), m_home.Sub("Journal"), fs::copy_options::recursive);
        if (m_onRestart)
            m_onRestart();
        StartAgain(whileRunning);
    }
    // Runs in Restart after the moment is put back, before the start's pass: what else the
    // folders held when the process ended.
    void OnRestart(std::function<void()> hook) { m_onRestart = std::move(hook); }
    // The start's pass over the journal as it is now; whileRunning runs once the pass has begun
    // (its names claimed) and before it is waited for.
    void StartAgain(const std::function<void()>& whileRunning = nullptr)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_events.clear();
        }
        CJournalRecovery recovery;
        ASSERT_TRUE(recovery.Start(WideFromUtf8(m_home.Sub("Journal"))).IsOK());
        if (whileRunning)
            whileRunning();
        // The recovery thread's work is bounded by the servers it reaches; a loaded machine gets room.
        for (int i = 0; i < 1200 && !recovery.Done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(recovery.Done()) << "the start's pass did not end";
        recovery.Stop();
    }

    std::vector<std::string> JournalEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_home.Sub("Journal")))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // The inserts of each event of the id, joined by '|'.
    std::vector<std::string> Events(DWORD id) const
    {
        std::vector<std::string> found;
        std::lock_guard<std::mutex> lock(m_lock);
        for (const EventRecord& record : m_events)
        {
            if (record.eventId != id)
                continue;
            std::string text;
            for (const std::wstring& insert : record.inserts)
                text += Utf8FromWide(insert) + "|";
            found.push_back(text);
        }
        return found;
    }
    // Every event's id and inserts (shown on failure).
    std::string AllEvents() const
    {
        std::string text;
        std::lock_guard<std::mutex> lock(m_lock);
        for (const EventRecord& record : m_events)
        {
            char id[16];
            snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(record.eventId));
            text += id;
            for (const std::wstring& insert : record.inserts)
                text += " " + Utf8FromWide(insert);
            text += "\n";
        }
        return text;
    }

private:
    void Watch(size_t nth, std::vector<std::string> kinds)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_steps.clear();
            m_taken = false;
        }
        SetJobStepSeam([this, nth, kinds](const std::wstring& kind, const std::wstring& path) {
            const std::string text = Utf8FromWide(kind);
            if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), text) == kinds.end())
                return;
            size_t count = 0;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_steps.emplace_back(text, Utf8FromWide(path));
                count = m_steps.size();
            }
            if (count == nth)
                Take();
        });
    }

    // Folders made anew, files linked: a file keeps its index and times. Other transfers of the
    // job may make a file meanwhile; one that is gone again by the time it is linked is taken as
    // gone.
    static void LinkTree(const std::string& from, const std::string& to, bool copy,
                         uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1))
    {
        namespace fs = std::filesystem;
        if (fs::create_directories(to) && uid != static_cast<uid_t>(-1))
        {
            EXPECT_EQ(0, lchown(to.c_str(), uid, gid)) << to;
        }
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(from, error))
        {
            const std::string target = to + "/" + entry.path().filename().string();
            const fs::file_status status = fs::symlink_status(entry.path(), error);
            if (error)
                continue;
            if (fs::is_directory(status))
                LinkTree(entry.path().string(), target, copy, uid, gid);
            else if (!copy)
                fs::create_hard_link(entry.path(), target, error);
            else if (fs::copy_file(entry.path(), target, error))
                fs::last_write_time(target, fs::last_write_time(entry.path(), error), error);
        }
    }

    std::vector<std::string> m_folders;
    TempDir m_home{"tavflow-home"};
    TempDir m_saved{"tavflow-cut"};
    ScopedEnv m_homeSetting{"TAVFLOW_HOME", m_home.Path()};
    ScopedEnv m_eventsFile{"TAVFLOW_EVENT_LOG", m_home.Sub("events.log")};
    mutable std::mutex m_lock;
    std::vector<std::pair<std::string, std::string>> m_steps;
    bool m_taken = false;
    std::vector<EventRecord> m_events;
    std::function<void()> m_onRestart;
    bool m_copy = false;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
};
