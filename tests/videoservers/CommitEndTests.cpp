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
// the item). Uploads go to tavflow/tmp first.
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

    std::string Url(const std::string& path) const
    {
        return "ftp://" + server->User() + ":" + server->Password() + "@127.0.0.1:" + std::to_string(server->Port()) +
               "/" + path;
    }
    // A Restore of archived Media/<name>/<name> files to the server paths, logging in with the URL's login.
    std::string Restore(const std::vector<std::string>& paths, const std::string& archivePath = "Media") const
    {
        std::string entries;
        for (const std::string& path : paths)
            entries += "<File><FileUrl>" + Url(path) + "</FileUrl></File>";
        return "<Request><Restore Priority=\"1\" ArchivePath=\"" + archivePath + "\">" + entries +
               "</Restore></Request>";
    }
    // The archived file a Restore of the server path `path` reads.
    void Archive(const std::string& archivePath, const std::string& path, const std::string& bytes)
    {
        const std::string name = fs::path(path).filename().string();
        WriteWholeFile(Archived(archivePath + "/" + name + "/" + name), bytes);
    }

    // Waits until the server has received the command line (a held one included).
    bool Received(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;)
        {
            for (const std::string& seen : server->Transcript())
                if (seen == line)
                    return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Every entry below the server's folder (folders end in '/').
    std::vector<std::string> ServerTree() const { return EntriesBelow(server->Folder()); }

    bool started = false;
};

std::string Status(unsigned short port, const std::string& job)
{
    return Ask(port, "<Request><GetStatus JobID=\"" + job + "\"/></Request>");
}

bool IsFinal(const Reply& reply)
{
    return reply.root == L"Fault" || reply.Text("State") == L"Complete";
}

}  // namespace

// A cancel reaches a restore while its commit waits for the server's answer to the upload's
// RNFR, with the old file already moved aside, and the server is as slow to give the old file its
// name back: the job reads Working (never ended) until the rollback has put the old file back
// under its name, and then ends as cancelled.
TEST(CommitEnd, ACancelledJobEndsOnlyOnceTheOldFileIsBack)
{
    CommitRoad road(Holding({"[1]RNFR tavflow/tmp/clips/a.mxf=!hold", "[1]RNFR tavflow/tmp/clips/a.mxf.old*=!hold"}));
    ASSERT_TRUE(road.started) << road.service.Output();
    road.Archive("Media", "clips/a.mxf", NEW_BYTES);
    WriteWholeFile(road.server->Path("clips/a.mxf"), OLD_BYTES);
    const std::vector<std::string> before = road.ServerTree();

    const std::string job = JobOf(Ask(road.Port(), road.Restore({"clips/a.mxf"})));
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(road.Received("RNFR tavflow/tmp/clips/a.mxf"));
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
    EXPECT_EQ(ReadWholeFile(road.server->Path("clips/a.mxf")), OLD_BYTES);
    EXPECT_EQ(road.ServerTree(), before);
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// While one restore's commit waits on the server, a second job restores to the same name (a
// client retrying, say): it fails at once with a Fault that names the file, and deletes nothing of
// the first, whose upload then goes in place as it would have.
TEST(CommitEnd, TwoJobsNeverWorkOnOneServerFile)
{
    CommitRoad road(Holding({"[1]RNFR tavflow/tmp/clips/a.mxf=!hold"}));
    ASSERT_TRUE(road.started) << road.service.Output();
    road.Archive("Media", "clips/a.mxf", NEW_BYTES);
    road.Archive("Other", "clips/a.mxf", OLD_BYTES + "other");
    WriteWholeFile(road.server->Path("clips/a.mxf"), OLD_BYTES);

    const std::string first = JobOf(Ask(road.Port(), road.Restore({"clips/a.mxf"})));
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(road.Received("RNFR tavflow/tmp/clips/a.mxf"));
    const size_t seen = road.server->Transcript().size();

    const Reply second = RunJob(road.Port(), road.Restore({"clips/a.mxf"}, "Other"), std::chrono::seconds(120));
    EXPECT_EQ(second.root, L"Fault") << second.text;
    EXPECT_EQ(second.Event(), 0xC0001785u) << second.text;
    EXPECT_NE(second.Text("Message").find(L"clips/a.mxf"), std::wstring::npos) << second.text;
    // The second job sent nothing that changes the server.
    const std::vector<std::string> transcript = road.server->Transcript();
    for (size_t i = seen; i < transcript.size(); ++i)
        for (const char* verb : {"DELE ", "STOR ", "RNFR ", "RNTO ", "RMD "})
            EXPECT_NE(transcript[i].rfind(verb, 0), 0u) << transcript[i];
    EXPECT_EQ(ReadWholeFile(road.server->Path("tavflow/tmp/clips/a.mxf")), NEW_BYTES);

    road.server->Release();
    const std::vector<std::string> replies = UntilComplete(road.Port(), first, std::chrono::seconds(120));
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(Reply(replies.back()).Text("State"), L"Complete") << replies.back();
    EXPECT_EQ(ReadWholeFile(road.server->Path("clips/a.mxf")), NEW_BYTES);
    EXPECT_EQ(road.ServerTree(), (std::vector<std::string>{"clips/", "clips/a.mxf"}));

    // Once the first has ended the name is free again.
    const Reply third = RunJob(road.Port(), road.Restore({"clips/a.mxf"}, "Other"), std::chrono::seconds(120));
    EXPECT_EQ(third.Text("State"), L"Complete") << third.text;
    EXPECT_EQ(ReadWholeFile(road.server->Path("clips/a.mxf")), OLD_BYTES + "other");
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}
