// An archive killed (SIGKILL) in the middle of its downloads, through the running service and
// Quellory's FTP item: the next start, before its request port opens, takes away what the job had
// written into the archive, and the same archive then completes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/FtpServers.h"
#include "tests/support/service/ServiceHarness.h"

namespace {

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

// The service on drive E: with the daemon and Quellory.so serving the ftp protocol item.
class ArchiveRoad : public FtpServerHolder, public ServiceHarness
{
public:
    explicit ArchiveRoad(const FtpServer::Options& options) : FtpServerHolder(options)
    {
        service.Link("Quellory.so");
        service.Home().WriteFile("Protocols.xml", "<ProtocolList><Protocol ID=\"ftp\" DLL=\"Quellory.dll\">"
                                                  "<CIFSPrefix>media</CIFSPrefix><FTPPrefix>media</FTPPrefix>"
                                                  "<Temp>tavflow/tmp</Temp></Protocol></ProtocolList>");
        Configure();
        ShowOnFailure("server log", [this] { return server->Log(); });
        started = Start();
    }

    std::string Url(const std::string& path) const
    {
        return "ftp://" + server->User() + ":" + server->Password() + "@127.0.0.1:" + std::to_string(server->Port()) +
               "/" + path;
    }
    std::string Archive(const std::vector<std::string>& paths) const
    {
        std::string entries;
        for (const std::string& path : paths)
            entries += "<File><FileUrl>" + Url(path) + "</FileUrl></File>";
        return "<Request><Archive Priority=\"1\" ArchivePath=\"Media\\obj\">" + entries + "</Archive></Request>";
    }
    // Waits, with room for a loaded machine, until the server has received a command line that
    // begins so.
    bool Received(const std::string& start)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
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

    bool started = false;
};

}  // namespace

// Two files; the server holds the second download back, the first one is written whole under its
// working name. The process is killed: after the next start the archive holds nothing of the
// job (no working name, no folder it made), the journal is empty, and the same archive completes.
TEST(ArchiveKill, AnArchiveKilledDuringItsDownloadsLeavesNothingAfterTheNextStart)
{
    ArchiveRoad road(Holding({"[1]RETR src/b.bin=!hold"}));
    ASSERT_TRUE(road.started) << road.service.Output();
    const std::string a = PatternBytes(400000, 3), b = PatternBytes(900000, 4);
    WriteWholeFile(road.server->Path("src/a.bin"), a);
    WriteWholeFile(road.server->Path("src/b.bin"), b);
    const std::vector<std::string> before = EntriesBelow(road.Archived(""));

    ASSERT_FALSE(JobOf(Ask(road.Port(), road.Archive({"src/a.bin", "src/b.bin"}))).empty());
    ASSERT_TRUE(road.Received("RETR src/b.bin")) << road.server->Log();
    road.service.Signal(SIGKILL);
    road.service.Wait();
    // What the killed job left: its working files (and the folder it made) in the archive.
    EXPECT_NE(EntriesBelow(road.Archived("")), before);

    road.server->Release();
    ASSERT_TRUE(road.service.Start()) << road.service.Output();
    // The start's archive work is done before the port opens: nothing to wait for.
    EXPECT_EQ(EntriesBelow(road.Archived("")), before);
    EXPECT_TRUE(FilesBelow(road.service.Home().Sub("Journal")).empty());

    const Reply again = RunJob(road.Port(), road.Archive({"src/a.bin", "src/b.bin"}));
    EXPECT_EQ(again.Text("State"), L"Complete") << again.text;
    EXPECT_EQ(FilesBelow(road.Archived("Media")), (std::vector<std::string>{"obj/a.bin/a.bin", "obj/b.bin/b.bin"}));
    EXPECT_TRUE(ReadWholeFile(road.Archived("Media/obj/a.bin/a.bin")) == a);
    EXPECT_TRUE(ReadWholeFile(road.Archived("Media/obj/b.bin/b.bin")) == b);
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}
