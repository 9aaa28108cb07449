// A commit cut by the end of the process, and the next start: the test takes what the media
// folder and the commit journal hold at a chosen moment of the commit (the committing thread
// waits meanwhile), lets the job end, puts that moment back as a process ending there would have
// left it (files with their modification times), and runs the start's pass over the journal,
// recording the events it logs.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "core/CommitJournal.h"
#include "platform/EventSink.h"
#include "platform/Strings.h"
#include "service/JournalRecovery.h"
#include "tests/support/TempDir.h"
#include "transfer/CopyWorker.h"

class CommitCut
{
public:
    // folder: the media folder as the file system holds it; owner: who owns what is put back
    // (a share's user), or -1 to leave it.
    CommitCut(std::string folder, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1))
        : m_folder(std::move(folder)), m_uid(uid), m_gid(gid)
    {
        std::filesystem::create_directories(m_home.Sub("Journal"));
        EXPECT_TRUE(CCommitJournal::Open(WideFromUtf8(m_home.Sub("Journal"))).IsOK());
        SetEventRecorder([this](const EventRecord& record) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_events.push_back(record);
        });
    }
    ~CommitCut()
    {
        SetReplaceSeam(nullptr);
        SetEventRecorder(nullptr);
        CCommitJournal::Close();
    }

    const TempDir& Home() const { return m_home; }

    // The moment is taken right before the nth new file (from 1) takes its final name.
    void AtReplace(int nth)
    {
        SetReplaceSeam([this, nth](const std::wstring&) {
            if (++m_replaces == nth)
                Take();
        });
    }
    // The moment is taken now (from a hook of the job).
    void Take()
    {
        namespace fs = std::filesystem;
        fs::create_directories(m_saved.Sub("media"));
        PutBack(m_folder, m_saved.Sub("media"), false);
        fs::copy(m_home.Sub("Journal"), m_saved.Sub("Journal"), fs::copy_options::recursive);
        m_taken = true;
    }
    bool Taken() const { return m_taken; }
    // The journal's text at the moment taken.
    std::string SavedJournal() const
    {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(m_saved.Sub("Journal")))
        {
            std::ifstream file(entry.path(), std::ios::binary);
            text += std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        return text;
    }

    // The media folder and the journal as they were at the moment taken; then the start's pass.
    void Restart()
    {
        PutBackMoment();
        if (!testing::Test::HasFatalFailure())
            StartAgain();
    }
    // The media folder and the journal as they were at the moment taken (a test changes them
    // before the start's pass).
    void PutBackMoment()
    {
        namespace fs = std::filesystem;
        ASSERT_TRUE(m_taken) << "the commit never reached the moment";
        SetReplaceSeam(nullptr);
        for (const std::string& from : {m_folder, m_home.Sub("Journal")})
            for (const auto& entry : fs::directory_iterator(from))
                fs::remove_all(entry.path());
        PutBack(m_saved.Sub("media"), m_folder, true);
        fs::copy(m_saved.Sub("Journal"), m_home.Sub("Journal"), fs::copy_options::recursive);
        ASSERT_FALSE(JournalEntries().empty()) << "the journal held nothing at that moment";
    }
    // The start's pass over the journal as it is now.
    void StartAgain()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_events.clear();
        }
        CJournalRecovery recovery;
        ASSERT_TRUE(recovery.Start(WideFromUtf8(m_home.Sub("Journal"))).IsOK());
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
    std::vector<std::string> Events(DWORD id)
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
    std::string AllEvents()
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
    // Files keep their modification times, as they do on a server that a process end leaves.
    void PutBack(const std::string& from, const std::string& to, bool own)
    {
        namespace fs = std::filesystem;
        for (const auto& entry : fs::directory_iterator(from))
        {
            const std::string target = to + "/" + entry.path().filename().string();
            if (entry.is_directory())
            {
                fs::create_directory(target, entry.path());
                PutBack(entry.path().string(), target, own);
            }
            else
            {
                fs::copy_file(entry.path(), target);
                fs::last_write_time(target, fs::last_write_time(entry.path()));
            }
            if (own && m_uid != static_cast<uid_t>(-1))
            {
                EXPECT_EQ(0, lchown(target.c_str(), m_uid, m_gid)) << target;
            }
        }
    }

    std::string m_folder;
    uid_t m_uid;
    gid_t m_gid;
    TempDir m_home{"tavflow-home"};
    TempDir m_saved{"tavflow-cut"};
    ScopedEnv m_homeSetting{"TAVFLOW_HOME", m_home.Path()};
    ScopedEnv m_eventsFile{"TAVFLOW_EVENT_LOG", m_home.Sub("events.log")};
    int m_replaces = 0;
    bool m_taken = false;
    std::mutex m_lock;
    std::vector<EventRecord> m_events;
};
