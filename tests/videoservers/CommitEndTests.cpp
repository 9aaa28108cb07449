// Restores that a cancel, a second job or a stop meets in the middle of their commit, through the
// running service and Quellory, against an FTP server that holds chosen replies back for as long
// as the test likes: the server holds the old file or the new one at its name, never neither, and
// a job reads ended only once that is so.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/FtpServers.h"
#include "tests/support/service/ServiceHarness.h"

namespace fs = std::filesystem;

namespace {

// EntriesBelow while the service may be removing entries: a listing that met a removal is taken
// again, for at most a minute.
std::vector<std::string> SettledEntriesBelow(const std::string& folder)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;)
    {
        try
        {
            return EntriesBelow(folder);
        }
        catch (const fs::filesystem_error& error)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << "the listing of " << folder << " kept failing for a minute: " << error.what();
                return {"(not listed: " + std::string(error.what()) + ")"};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

const std::string OLD_BYTES = PatternBytes(5000, 7);
const std::string NEW_BYTES = PatternBytes(9000, 8);

// The FTP server outlives the service: a base constructed before the harness.
struct FtpServerHolder
{
    explicit FtpServerHolder(const FtpServer::Options& options) : server(std::make_unique<FtpServer>(options)) {}
    std::unique_ptr<FtpServer> server;
};

FtpServer::Options Holding(const std::vector<std::string>& replies)
{
    FtpServer::Options options;
    options.kind = FtpServer::Kind::Pyftpdlib;
    options.replies = replies;
    return options;
}

// The service on drive E: with the daemon and Quellory.so; plain files of the FTP server through
// the protocol item (the login in each URL) and through the server item "Studio" (its login in
// the item). Uploads go to tavflow/tmp first, each under a name of its job's own
// (tavflow/tmp/clips/a.mxf.new.<unique>.tmp).
class CommitRoad : public FtpServerHolder, public ServiceHarness
{
public:
    explicit CommitRoad(const FtpServer::Options& options, const std::string& system = "")
        : FtpServerHolder(options)
    {
        service.Link("Quellory.so");
        service.Home().WriteFile("Protocols.xml", "<ProtocolList><Protocol ID=\"ftp\" DLL=\"Quellory.dll\">"
                                                  "<CIFSPrefix>media</CIFSPrefix><FTPPrefix>media</FTPPrefix>"
                                                  "<Temp>tavflow/tmp</Temp></Protocol></ProtocolList>");
        service.Home().WriteFile(
            "Haulwicks.xml",
            "<HaulwickList><Haulwick ID=\"Studio\" DLL=\"Quellory.dll\"><Server>127.0.0.1</Server><Port>" +
                std::to_string(server->Port()) + "</Port><User>" + server->User() + "</User><Password>" +
                server->Password() + "</Password><CIFSPrefix>media</CIFSPrefix><FTPPrefix>media</FTPPrefix>"
                "<Temp>tavflow/tmp</Temp></Haulwick></HaulwickList>");
        Configure("asset.xml", system);
        ShowOnFailure("server log", [this] { return server->Log(); });
        ShowOnFailure("server transcript", [this] {
            std::string text;
            for (const std::string& line : server->Transcript())
                text += line + "\n";
            return text;
        });
        started = Start();
    }

    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const
    {
        return "ftp://" + server->User() + ":" + server->Password() + "@" + host + ":" + std::to_string(server->Port()) +
               "/" + path;
    }
    // A Restore of archived Media/<name>/<name> files to the server paths, logging in with the URL's login.
    std::string Restore(const std::vector<std::string>& paths, const std::string& archivePath = "Media",
                        const std::string& host = "127.0.0.1") const
    {
        std::string entries;
        for (const std::string& path : paths)
            entries += "<File><FileUrl>" + Url(path, host) + "</FileUrl></File>";
        return "<Request><Restore Priority=\"1\" ArchivePath=\"" + archivePath + "\">" + entries +
               "</Restore></Request>";
    }
    // The archived file a Restore of the server path `path` reads.
    void Archive(const std::string& archivePath, const std::string& path, const std::string& bytes)
    {
        const std::string name = fs::path(path).filename().string();
        WriteWholeFile(Archived(archivePath + "/" + name + "/" + name), bytes);
    }

    // Waits until the server has received a command line that begins with the text (a held one
    // included).
    bool Received(const std::string& start, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;)
        {
            for (const std::string& seen : server->Transcript())
                if (seen.rfind(start, 0) == 0)
                    return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Every entry below the server's folder (folders end in '/').
    std::vector<std::string> ServerTree() const { return SettledEntriesBelow(server->Folder()); }
    // The path of the job's upload of clips/a.mxf on the server, or "" while there is none.
    std::string Upload() const
    {
        for (const std::string& entry : ServerTree())
            if (entry.rfind(UPLOAD, 0) == 0)
                return server->Path(entry);
        return std::string();
    }

    // The start of the name a job's upload of clips/a.mxf takes.
    static constexpr const char* UPLOAD = "tavflow/tmp/clips/a.mxf.new.";

    bool started = false;
};

std::string Status(unsigned short port, const std::string& job)
{
    return Ask(port, "<Request><GetStatus JobID=\"" + job + "\"/></Request>");
}

// Which of the two contents the file holds ("old", "new", or what else: its size).
std::string Holds(const std::string& path)
{
    if (!FileExists(path))
        return "no file";
    const std::string bytes = ReadWholeFile(path);
    return bytes == OLD_BYTES ? "old" : bytes == NEW_BYTES ? "new" : std::to_string(bytes.size()) + " other bytes";
}

bool IsFinal(const Reply& reply)
{
    return reply.root == L"Fault" || reply.Text("State") == L"Complete";
}

// A restore of clips/a.mxf from the archive "Other", naming the server by host, is refused at once
// with 0xC0001785 naming the file, and sends nothing that changes the server (what it received
// from seen on).
void ExpectASecondRestoreRefused(CommitRoad& road, size_t seen, const std::string& host = "127.0.0.1")
{
    SCOPED_TRACE(host);
    const Reply second =
        RunJob(road.Port(), road.Restore({"clips/a.mxf"}, "Other", host), std::chrono::seconds(120));
    EXPECT_EQ(second.root, L"Fault") << second.text;
    EXPECT_EQ(second.Event(), 0xC0001785u) << second.text;
    EXPECT_NE(second.Text("Message").find(L"clips/a.mxf"), std::wstring::npos) << second.text;
    const std::vector<std::string> transcript = road.server->Transcript();
    for (size_t i = seen; i < transcript.size(); ++i)
        for (const char* verb : {"DELE ", "STOR ", "RNFR ", "RNTO ", "RMD "})
            EXPECT_NE(transcript[i].rfind(verb, 0), 0u) << transcript[i];
}

}  // namespace

// A cancel reaches a restore while its commit waits for the server's answer to the upload's
// RNFR, with the old file already moved aside, and the server is as slow to give the old file its
// name back: the job reads Working (never ended) until the rollback has put the old file back
// under its name, and then ends as cancelled.
TEST(CommitEnd, ACancelledJobEndsOnlyOnceTheOldFileIsBack)
{
    CommitRoad road(Holding({"[1]RNFR tavflow/tmp/clips/a.mxf.new*=!hold", "[1]RNFR tavflow/tmp/clips/a.mxf.old*=!hold"}));
    ASSERT_TRUE(road.started) << road.service.Output();
    road.Archive("Media", "clips/a.mxf", NEW_BYTES);
    WriteWholeFile(road.server->Path("clips/a.mxf"), OLD_BYTES);
    const std::vector<std::string> before = road.ServerTree();

    const std::string job = JobOf(Ask(road.Port(), road.Restore({"clips/a.mxf"})));
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(road.Received("RNFR tavflow/tmp/clips/a.mxf.new."));
    ASSERT_FALSE(FileExists(road.server->Path("clips/a.mxf"))) << "the old file was not moved aside first";

    const Reply cancelled(Ask(road.Port(), "<Request><CancelJob JobID=\"" + job + "\"/></Request>"));
    EXPECT_EQ(cancelled.root, L"Response") << cancelled.text;
    // While the server holds the reply back, every status says the job still works.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until)
    {
        const Reply status(Status(road.Port(), job));
        ASSERT_FALSE(IsFinal(status)) << "ended while the old file may be aside: " << status.text;
        EXPECT_EQ(status.Text("State"), L"Working") << status.text;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    road.server->Release();
    const std::vector<std::string> replies = UntilComplete(road.Port(), job, std::chrono::seconds(120));
    ASSERT_FALSE(replies.empty());
    const Reply ended(replies.back());
    EXPECT_EQ(ended.root, L"Fault") << ended.text;
    EXPECT_EQ(ended.Event(), 0xC000177Cu) << ended.text;
    // Ended: the old file is back, nothing of the job is left.
    EXPECT_EQ(Holds(road.server->Path("clips/a.mxf")), "old");
    EXPECT_EQ(road.ServerTree(), before);
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// While one restore's commit waits on the server, a second job restores to the same name (a
// client retrying, say, or another client that names the server by its host name): it fails at
// once with a Fault that names the file, and deletes nothing of the first, whose upload then goes
// in place as it would have.
TEST(CommitEnd, TwoJobsNeverWorkOnOneServerFile)
{
    CommitRoad road(Holding({"[1]RNFR tavflow/tmp/clips/a.mxf.new*=!hold"}));
    ASSERT_TRUE(road.started) << road.service.Output();
    road.Archive("Media", "clips/a.mxf", NEW_BYTES);
    road.Archive("Other", "clips/a.mxf", OLD_BYTES + "other");
    WriteWholeFile(road.server->Path("clips/a.mxf"), OLD_BYTES);

    const std::string first = JobOf(Ask(road.Port(), road.Restore({"clips/a.mxf"})));
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(road.Received("RNFR tavflow/tmp/clips/a.mxf.new."));
    const size_t seen = road.server->Transcript().size();

    for (const char* host : {"127.0.0.1", "localhost"})
        ExpectASecondRestoreRefused(road, seen, host);
    EXPECT_EQ(Holds(road.Upload()), "new");

    road.server->Release();
    const std::vector<std::string> replies = UntilComplete(road.Port(), first, std::chrono::seconds(120));
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(Reply(replies.back()).Text("State"), L"Complete") << replies.back();
    EXPECT_EQ(Holds(road.server->Path("clips/a.mxf")), "new");
    EXPECT_EQ(road.ServerTree(), (std::vector<std::string>{"clips/", "clips/a.mxf"}));

    // Once the first has ended the name is free again.
    const Reply third = RunJob(road.Port(), road.Restore({"clips/a.mxf"}, "Other"), std::chrono::seconds(120));
    EXPECT_EQ(third.Text("State"), L"Complete") << third.text;
    EXPECT_EQ(ReadWholeFile(road.server->Path("clips/a.mxf")), OLD_BYTES + "other");
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// ---- stops ----------------------------------------------------------------------------------------

namespace {

// The System element of a service whose stop lets a commit go on for that long.
std::string StopCommitSeconds(int seconds)
{
    return "<System><StopCommitSeconds>" + std::to_string(seconds) + "</StopCommitSeconds></System>";
}

// A Restore through the server item "Studio", whose login the item holds.
std::string StudioRestore(const CommitRoad& road, const std::vector<std::string>& paths)
{
    std::string entries;
    for (const std::string& path : paths)
        entries += "<File><FileUrl>ftp://127.0.0.1:" + std::to_string(road.server->Port()) + "/" + path +
                   "</FileUrl></File>";
    return "<Request><Restore Priority=\"1\" ServerID=\"Studio\" ArchivePath=\"Media\">" + entries +
           "</Restore></Request>";
}

// Waits until the server has received a command line that begins with the text.
bool ReceivedStart(CommitRoad& road, const std::string& start, std::chrono::seconds limit = std::chrono::seconds(120))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        for (const std::string& seen : road.server->Transcript())
            if (seen.rfind(start, 0) == 0)
                return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The events of the id the service logged, each insert joined.
std::vector<std::string> EventsOf(const CommitRoad& road, unsigned long id)
{
    std::vector<std::string> found;
    for (const LoggedEvent& event : road.service.Events())
        if (event.id == id)
        {
            std::string text;
            for (const std::string& insert : event.inserts)
                text += insert + "|";
            found.push_back(text);
        }
    return found;
}

// Waits until the tree below the server's folder is the expected one (the start's recovery runs
// on a thread of its own).
bool TreeBecomes(const CommitRoad& road, const std::vector<std::string>& expected,
                 std::chrono::seconds limit = std::chrono::seconds(120))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (road.ServerTree() != expected)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A restore of clips/a.mxf over an old file, held by the server at one step of its commit.
struct StopCase
{
    const char* name;
    std::vector<std::string> rules;
    std::string held;      // the start of the command line the server holds
    bool committed;        // the step lies past the commit point (or the commit goes on when answered)
    bool undoneInTime;     // answered within the stop's limit, the job is undone (a rollback)
};

const StopCase STOP_CASES[] = {
    // The upload's rename into place, after the old file went aside.
    {"prepare", {"[1]RNFR tavflow/tmp/clips/a.mxf.new*=!hold"}, "RNFR tavflow/tmp/clips/a.mxf.new.", false, false},
    // The old file's deletion, past the commit point.
    {"commit", {"[1]DELE tavflow/tmp/clips/a.mxf.old*=!hold"}, "DELE tavflow/tmp/clips/a.mxf.old", true, false},
    // The server refuses the upload's new name; the rollback's rename of the old file back is held.
    {"rollback",
     {"[2]RNTO clips/a.mxf=550 Refused.", "[1]RNFR tavflow/tmp/clips/a.mxf.old*=!hold"},
     "RNFR tavflow/tmp/clips/a.mxf.old",
     false,
     true},
};

}  // namespace

// The server refuses the deletion of the old file the commit moved aside, past the commit point:
// the job fails and its journal entry stays for the next start. Until then a second job that
// restores to that name is refused at once with a Fault that names the file, and changes
// nothing; the next start deletes the old file, leaves the first job's file, and from then on
// the name is free again.
TEST(CommitEnd, AFailedCommitKeepsItsNameFromOtherJobsUntilTheNextStart)
{
    CommitRoad road(Holding({"[1]DELE tavflow/tmp/clips/a.mxf.old*=550 Refused."}));
    ASSERT_TRUE(road.started) << road.service.Output();
    road.Archive("Media", "clips/a.mxf", NEW_BYTES);
    road.Archive("Other", "clips/a.mxf", OLD_BYTES + "other");
    WriteWholeFile(road.server->Path("clips/a.mxf"), OLD_BYTES);

    // The login in the server item, so that the next start can log in again.
    const Reply first = RunJob(road.Port(), StudioRestore(road, {"clips/a.mxf"}), std::chrono::seconds(120));
    EXPECT_EQ(first.root, L"Fault") << first.text;
    EXPECT_EQ(Holds(road.server->Path("clips/a.mxf")), "new");
    EXPECT_FALSE(FilesBelow(road.service.Home().Sub("Journal")).empty()) << "nothing left for the next start";
    const size_t seen = road.server->Transcript().size();

    ExpectASecondRestoreRefused(road, seen);

    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
    ASSERT_TRUE(road.service.Start()) << road.service.Output();
    EXPECT_TRUE(TreeBecomes(road, {"clips/", "clips/a.mxf"})) << testing::PrintToString(road.ServerTree());
    EXPECT_EQ(Holds(road.server->Path("clips/a.mxf")), "new");
    for (int i = 0; i < 600 && !FilesBelow(road.service.Home().Sub("Journal")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(FilesBelow(road.service.Home().Sub("Journal")).empty());

    const Reply third = RunJob(road.Port(), road.Restore({"clips/a.mxf"}, "Other"), std::chrono::seconds(120));
    EXPECT_EQ(third.Text("State"), L"Complete") << third.text;
    EXPECT_EQ(ReadWholeFile(road.server->Path("clips/a.mxf")), OLD_BYTES + "other");
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// The service stops while the server holds back its answer at a step of the commit (or of its
// rollback), and answers once the stop has begun, well within the stop's limit for work under way: the
// stop lets the step end, so the server holds the new file (the commit went on) or the old one
// (the rollback went on), nothing aside, nothing for the next start to do.
TEST(CommitStop, AStopLetsACommitUnderWayEndWhileTheServerAnswers)
{
    for (const StopCase& step : STOP_CASES)
    {
        SCOPED_TRACE(step.name);
        CommitRoad road(Holding(step.rules), StopCommitSeconds(30));
        ASSERT_TRUE(road.started) << road.service.Output();
        road.Archive("Media", "clips/a.mxf", NEW_BYTES);
        WriteWholeFile(road.server->Path("clips/a.mxf"), OLD_BYTES);
        ASSERT_FALSE(JobOf(Ask(road.Port(), StudioRestore(road, {"clips/a.mxf"}))).empty());
        ASSERT_TRUE(ReceivedStart(road, step.held));

        road.service.Signal(SIGTERM);
        // The stop closes the request port first, then waits for the commit the server holds.
        ASSERT_TRUE(StopHasBegun(road.Port())) << road.service.Output();
        road.server->Release();
        EXPECT_EQ(road.service.Wait(90000), 0) << road.service.Output();
        const bool isNew = step.committed || !step.undoneInTime;
        EXPECT_EQ(Holds(road.server->Path("clips/a.mxf")), isNew ? "new" : "old");
        EXPECT_EQ(road.ServerTree(), (std::vector<std::string>{"clips/", "clips/a.mxf"}));
        EXPECT_TRUE(FilesBelow(road.service.Home().Sub("Journal")).empty());
    }
}

// The server holds its answer longer than the stop may wait: the stop ends all the same (the
// unit's limit is never reached), and the next start, with the server answering again, finishes
// what was left from the commit journal: the old file back before the commit point, the commit
// finished after it, each logged with the file's name.
TEST(CommitStop, WhatAStopCouldNotFinishTheNextStartFinishes)
{
    for (const StopCase& step : STOP_CASES)
    {
        SCOPED_TRACE(step.name);
        CommitRoad road(Holding(step.rules), StopCommitSeconds(2));
        ASSERT_TRUE(road.started) << road.service.Output();
        road.Archive("Media", "clips/a.mxf", NEW_BYTES);
        WriteWholeFile(road.server->Path("clips/a.mxf"), OLD_BYTES);
        ASSERT_FALSE(JobOf(Ask(road.Port(), StudioRestore(road, {"clips/a.mxf"}))).empty());
        ASSERT_TRUE(ReceivedStart(road, step.held));

        road.service.Signal(SIGTERM);
        EXPECT_EQ(road.service.Wait(60000), 0) << road.service.Output();
        EXPECT_FALSE(FilesBelow(road.service.Home().Sub("Journal")).empty()) << "nothing left for the next start";

        road.server->Release();
        ASSERT_TRUE(road.service.Start()) << road.service.Output();
        EXPECT_TRUE(TreeBecomes(road, {"clips/", "clips/a.mxf"})) << testing::PrintToString(road.ServerTree());
        EXPECT_EQ(Holds(road.server->Path("clips/a.mxf")), step.committed ? "new" : "old");
        const std::vector<std::string> events = EventsOf(road, step.committed ? 0x40001787 : 0x40001786);
        ASSERT_EQ(events.size(), 1u) << road.service.Output();
        EXPECT_NE(events[0].find("clips/a.mxf|"), std::string::npos) << events[0];
        EXPECT_TRUE(EventsOf(road, 0xC0001788).empty()) << road.service.Output();
        // Done with: the entry is gone, and the name is free for jobs again.
        for (int i = 0; i < 600 && !FilesBelow(road.service.Home().Sub("Journal")).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(FilesBelow(road.service.Home().Sub("Journal")).empty());
        const Reply again = RunJob(road.Port(), StudioRestore(road, {"clips/a.mxf"}), std::chrono::seconds(120));
        EXPECT_EQ(again.Text("State"), L"Complete") << again.text;
        EXPECT_EQ(Holds(road.server->Path("clips/a.mxf")), "new");
        EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
    }
}

// A stop during the upload itself (the server reads slowly): the transfer stops at once, and
// what it wrote on the server (the partial upload, the folders made for it) is gone after the
// next start; the old file never left its name.
TEST(CommitStop, AStopDuringTheUploadLeavesNothingAfterTheNextStart)
{
    FtpServer::Options options;
    options.kind = FtpServer::Kind::Pyftpdlib;
    options.mode = "slow-upload";
    CommitRoad road(options, StopCommitSeconds(30));
    ASSERT_TRUE(road.started) << road.service.Output();
    const std::string big = PatternBytes(2 * 1024 * 1024, 3);
    road.Archive("Media", "clips/a.mxf", big);
    WriteWholeFile(road.server->Path("clips/a.mxf"), OLD_BYTES);
    ASSERT_FALSE(JobOf(Ask(road.Port(), StudioRestore(road, {"clips/a.mxf"}))).empty());
    std::string upload = road.Upload();
    for (int i = 0; i < 6000 && !(!upload.empty() && fs::file_size(upload) > 0); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        upload = road.Upload();
    }
    ASSERT_TRUE(FileExists(upload));

    const auto stopped = std::chrono::steady_clock::now();
    road.service.Signal(SIGTERM);
    EXPECT_EQ(road.service.Wait(60000), 0) << road.service.Output();
    // Nothing was under way on a commit: the stop did not wait for the upload.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(25));
    EXPECT_EQ(Holds(road.server->Path("clips/a.mxf")), "old");

    ASSERT_TRUE(road.service.Start()) << road.service.Output();
    EXPECT_TRUE(TreeBecomes(road, {"clips/", "clips/a.mxf"})) << testing::PrintToString(road.ServerTree());
    EXPECT_EQ(Holds(road.server->Path("clips/a.mxf")), "old");
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// Several files in one job (as the files of a clip): a stop that can't reach the server while
// the third file's upload is being renamed into place, or while the third old file is being
// deleted past the commit point, leaves after the next start every file old, or every file new.
TEST(CommitStop, AJobOfSeveralFilesIsWhollyOldOrWhollyNewAfterTheNextStart)
{
    const std::vector<std::string> names = {"a.mxf", "b.mxf", "c.mxf", "d.mxf", "e.mxf"};
    struct Held
    {
        const char* name;
        std::vector<std::string> rules;
        std::string held;
        bool committed;
    };
    const Held cases[] = {
        {"prepare", {"[2]RNFR tavflow/tmp/clips/*=!pass", "[1]RNFR tavflow/tmp/clips/*=!hold"}, "", false},
        {"commit", {"[2]DELE tavflow/tmp/clips/*=!pass", "[1]DELE tavflow/tmp/clips/*=!hold"}, "", true},
    };
    for (const Held& step : cases)
    {
        SCOPED_TRACE(step.name);
        CommitRoad road(Holding(step.rules), StopCommitSeconds(2));
        ASSERT_TRUE(road.started) << road.service.Output();
        std::vector<std::string> paths, tree = {"clips/"};
        for (size_t i = 0; i < names.size(); ++i)
        {
            paths.push_back("clips/" + names[i]);
            tree.push_back("clips/" + names[i]);
            road.Archive("Media", paths.back(), NEW_BYTES + names[i]);
            WriteWholeFile(road.server->Path(paths.back()), OLD_BYTES + names[i]);
        }
        ASSERT_FALSE(JobOf(Ask(road.Port(), StudioRestore(road, paths))).empty());
        const std::string verb = step.committed ? "DELE tavflow/tmp/clips/" : "RNFR tavflow/tmp/clips/";
        auto count = [&] {
            size_t n = 0;
            for (const std::string& line : road.server->Transcript())
                n += line.rfind(verb, 0) == 0;
            return n;
        };
        for (int i = 0; i < 6000 && count() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(count(), 3u);

        road.service.Signal(SIGTERM);
        EXPECT_EQ(road.service.Wait(60000), 0) << road.service.Output();
        road.server->Release();
        ASSERT_TRUE(road.service.Start()) << road.service.Output();
        EXPECT_TRUE(TreeBecomes(road, tree)) << testing::PrintToString(road.ServerTree());
        for (const std::string& name : names)
            EXPECT_TRUE(ReadWholeFile(road.server->Path("clips/" + name)) ==
                        (step.committed ? NEW_BYTES : OLD_BYTES) + name)
                << name << " is not the " << (step.committed ? "new" : "old") << " file";
        EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
    }
}

// The job's login came from its URL: the journal keeps no password, so the next start cannot log
// in. It names the file and where its old file lies, and gives the entry up.
TEST(CommitStop, WithoutAKeptLoginTheNextStartNamesWhatIsLeft)
{
    CommitRoad road(Holding({"[1]RNFR tavflow/tmp/clips/a.mxf.new*=!hold"}), StopCommitSeconds(2));
    ASSERT_TRUE(road.started) << road.service.Output();
    road.Archive("Media", "clips/a.mxf", NEW_BYTES);
    WriteWholeFile(road.server->Path("clips/a.mxf"), OLD_BYTES);
    ASSERT_FALSE(JobOf(Ask(road.Port(), road.Restore({"clips/a.mxf"}))).empty());
    ASSERT_TRUE(road.Received("RNFR tavflow/tmp/clips/a.mxf.new."));
    road.service.Signal(SIGTERM);
    EXPECT_EQ(road.service.Wait(60000), 0) << road.service.Output();
    // The password is nowhere in the home.
    for (const std::string& name : FilesBelow(road.service.Home().Sub("Journal")))
        EXPECT_EQ(ReadWholeFile(road.service.Home().Sub("Journal/" + name)).find(road.server->Password()),
                  std::string::npos);

    road.server->Release();
    ASSERT_TRUE(road.service.Start()) << road.service.Output();
    for (int i = 0; i < 600 && !FilesBelow(road.service.Home().Sub("Journal")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(FilesBelow(road.service.Home().Sub("Journal")).empty());
    const std::vector<std::string> left = EventsOf(road, 0xC0001788);
    ASSERT_EQ(left.size(), 1u) << road.service.Output();
    EXPECT_EQ(left[0].rfind("clips/a.mxf|", 0), 0u) << left[0];
    EXPECT_NE(left[0].find("tavflow/tmp/clips/a.mxf.old."), std::string::npos) << left[0];
    EXPECT_FALSE(FileExists(road.server->Path("clips/a.mxf")));
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// Three jobs of a thousand files each wait behind one download that the server holds: the stop
// ends well within the unit's limit whatever is queued, leaving the folders made for every file to
// the next start rather than spending its time on them, and nothing the jobs began in the archive
// (the file being written, those folders) is left once the next start has run.
TEST(CommitStop, QueuedJobsEndWithTheStopAndLeaveNothingInTheArchive)
{
    constexpr int FILES = 1000;
    CommitRoad road(Holding({"[1]RETR *=!hold"}), "<System><MaxRunningOperations>1</MaxRunningOperations></System>");
    ASSERT_TRUE(road.started) << road.service.Output();
    for (int j = 0; j < 3; ++j)
    {
        std::string entries;
        for (int i = 0; i < FILES; ++i)
        {
            const std::string path = "src" + std::to_string(j) + "/f" + std::to_string(i) + ".bin";
            WriteWholeFile(road.server->Path(path), "x");
            entries += "<File><FileUrl>" + road.Url(path) + "</FileUrl></File>";
        }
        const std::string job =
            JobOf(Ask(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Media\">" + entries +
                                       "</Archive></Request>"));
        ASSERT_FALSE(job.empty());
        bool queued = false;
        for (int k = 0; k < 2400 && !queued; ++k)
        {
            queued = Reply(Status(road.Port(), job)).Text("TotalFiles") == std::to_wstring(FILES);
            if (!queued)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(queued);
    }
    ASSERT_TRUE(ReceivedStart(road, "RETR "));
    auto folders = [&road] {
        size_t n = 0;
        for (const std::string& entry : SettledEntriesBelow(road.Archived("Media")))
            n += entry.back() == '/';
        return n;
    };
    const size_t made = folders();
    ASSERT_GT(made, 0u);

    const auto stopped = std::chrono::steady_clock::now();
    road.service.Signal(SIGTERM);
    EXPECT_EQ(road.service.Wait(60000), 0) << road.service.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(30));
    // Only the file being written went at the stop.
    EXPECT_EQ(FilesBelow(road.Archived("Media")).size(), 0u);
    EXPECT_EQ(folders(), made);

    road.server->Release();
    ASSERT_TRUE(road.service.Start()) << road.service.Output();
    for (int i = 0; i < 1200 && !SettledEntriesBelow(road.Archived("Media")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::string> left = SettledEntriesBelow(road.Archived("Media"));
    EXPECT_TRUE(left.empty()) << left.size() << " entries, the first " << left.front();
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}
