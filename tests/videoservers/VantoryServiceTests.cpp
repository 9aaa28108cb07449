// Vantory through the running service: clients restore clip sets and archive and restore single
// files of the scripted FTP server in its Vantory mode (and of vsftpd, which is no Vantory
// server) through a Haulwicks.xml item on Vantory.dll, on a simulated archive volume with its
// archive service daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "platform/Strings.h"
#include "tests/execution/ExecTestSupport.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/FtpServers.h"

namespace fs = std::filesystem;

namespace {

std::string Ask(unsigned short port, const std::string& document)
{
    RequestClient client(port);
    EXPECT_TRUE(client.Connected());
    std::string reply;
    EXPECT_TRUE(client.Send(document));
    EXPECT_TRUE(client.Receive(reply)) << document;
    return reply;
}

// Submits a job and polls GetStatus until its reply is final; that reply. The CTest time-out
// ends a job that never does (an endless redispatch).
Reply RunJob(unsigned short port, const std::string& document)
{
    const std::string submitted = Ask(port, document);
    const std::string job = Utf8FromWide(Reply(submitted).Text("JobID"));
    EXPECT_FALSE(job.empty()) << submitted;
    if (job.empty())
        return Reply(submitted);
    for (;;)
    {
        Reply reply(Ask(port, "<Request><GetStatus JobID=\"" + job + "\"/></Request>"));
        if (reply.root == L"Fault" || reply.Text("State") == L"Complete")
            return reply;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Regular files below a folder (paths relative to it), the simulation's state left out.
std::vector<std::string> FilesBelow(const std::string& folder)
{
    std::vector<std::string> files;
    if (!fs::exists(folder))
        return files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    {
        if (it->path().filename() == ".tavrenn")
        {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            files.push_back(fs::relative(it->path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The commands of the server's transcript whose verb is one of verbs.
std::vector<std::string> Sent(const FtpServer& server, const std::vector<std::string>& verbs)
{
    std::vector<std::string> out;
    for (const std::string& line : server.Transcript())
    {
        const std::string verb = line.substr(0, line.find(' '));
        if (std::find(verbs.begin(), verbs.end(), verb) != verbs.end())
            out.push_back(line);
    }
    return out;
}

FtpServer::Options Vantory(std::vector<std::string> replies = {})
{
    FtpServer::Options options;
    options.kind = FtpServer::Kind::Pyftpdlib;
    options.mode = "vantory";
    options.replies = std::move(replies);
    return options;
}

// The service on drive E: with the daemon, Vantory.so linked into its home, and one FTP server
// behind the item "Vantory".
class VantoryRoad
{
public:
    explicit VantoryRoad(FtpServer::Options options)
    {
        server = std::make_unique<FtpServer>(options);
        sim.AddArchiveVolume(L'E');
        service.Link("Vantory.so");
        service.Home().WriteFile(
            "Haulwicks.xml",
            "<HaulwickList><Haulwick ID=\"Vantory\" DLL=\"Vantory.dll\"><Server>127.0.0.1</Server><Port>" +
                std::to_string(server->Port()) + "</Port><User>" + server->User() + "</User><Password>" +
                server->Password() + "</Password><FileExtension>.gxf</FileExtension>"
                "<FileExtension> .mxf </FileExtension></Haulwick></HaulwickList>");
        service.WriteConfiguration("<System><AssetMetadataFile>asset.xml</AssetMetadataFile><TraceFile>" +
                                   service.Home().Sub("trace.log") + "</TraceFile></System>");
        started = daemon.Start(service.PipePath(), service.Home().Sub("daemon.out")) && service.Start();
    }
    ~VantoryRoad()
    {
        if (testing::Test::HasFailure())
        {
            std::fprintf(stderr, "service output:\n%s\n", service.Output().c_str());
            std::fprintf(stderr, "server log:\n%s\n", server->Log().c_str());
            std::fprintf(stderr, "trace:\n%s\n", ReadWholeFile(service.Home().Sub("trace.log")).c_str());
        }
        if (service.Running())
            service.Stop();
        daemon.Stop();
    }
    std::string Archived(const std::string& inner) const { return sim.PosixPath(L'E', inner); }
    void Archive(const std::string& inner, const std::string& bytes) const { WriteWholeFile(Archived(inner), bytes); }
    std::string Url(const std::string& path) const
    {
        return "ftp://" + server->User() + ":" + server->Password() + "@127.0.0.1:" + std::to_string(server->Port()) +
               "/" + path;
    }
    unsigned short Port() const { return service.Port(); }

    std::unique_ptr<FtpServer> server;
    ArchiveSimHarness sim;
    ServiceUnderTest service;
    ArchiveDaemon daemon;
    bool started = false;
};

const std::vector<std::string> SET = {"c1.header", "c1.ft", "c1.std"};

std::string SetBytes(size_t i, unsigned seed)
{
    return PatternBytes(20000 + 7000 * i, seed + static_cast<unsigned>(i));
}

const char RESTORE_C1[] = "<Request><Restore Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Clips\" AssetName=\"c1\" "
                          "ServerPath=\"clips\"/></Request>";

TEST(VantoryMainRoad, AClipSetIsRestoredOnOneConnection)
{
    VantoryRoad road(Vantory());
    ASSERT_TRUE(road.started) << road.service.Output();
    for (size_t i = 0; i < SET.size(); ++i)
        road.Archive("Clips/c1/" + SET[i], SetBytes(i, 1));
    WriteWholeFile(road.server->Path("clips/.keep"), "");
    road.server->ClearTranscript();

    Reply restored = RunJob(road.Port(), RESTORE_C1);
    ASSERT_EQ(restored.Text("State"), L"Complete") << restored.text;
    for (size_t i = 0; i < SET.size(); ++i)
        EXPECT_EQ(ReadWholeFile(road.server->Path("clips/c1/" + SET[i])), SetBytes(i, 1)) << SET[i];
    const std::vector<std::string> expected = {"USER " + road.server->User(),
                                               "CWD /",
                                               "CWD clips",
                                               "CWD c1",
                                               "MKD c1",
                                               "CWD c1",
                                               "STOR c1.header",
                                               "STOR c1.ft",
                                               "STOR c1.std",
                                               "QUIT"};
    EXPECT_EQ(Sent(*road.server, {"USER", "CWD", "MKD", "STOR", "DELE", "QUIT"}), expected);
}

TEST(VantoryMainRoad, AFailedFileLeavesNoneOfTheSet)
{
    VantoryRoad road(Vantory({"STOR c1.std=550 Refused."}));
    ASSERT_TRUE(road.started) << road.service.Output();
    for (size_t i = 0; i < SET.size(); ++i)
        road.Archive("Clips/c1/" + SET[i], SetBytes(i, 1));
    WriteWholeFile(road.server->Path("clips/.keep"), "");

    Reply restored = RunJob(road.Port(), RESTORE_C1);
    EXPECT_EQ(restored.root, L"Fault") << restored.text;
    EXPECT_TRUE(FilesBelow(road.server->Path("clips/c1")).empty());
}

TEST(VantoryMainRoad, TwoSetsWithEqualNamesKeepTheirOwnBytes)
{
    VantoryRoad road(Vantory());
    ASSERT_TRUE(road.started) << road.service.Output();
    for (size_t i = 0; i < SET.size(); ++i)
    {
        road.Archive("SetA/c1/" + SET[i], SetBytes(i, 10));
        road.Archive("SetB/c1/" + SET[i], SetBytes(i, 20));
    }
    WriteWholeFile(road.server->Path("clips/a/.keep"), "");
    WriteWholeFile(road.server->Path("clips/b/.keep"), "");

    Reply restored = RunJob(road.Port(),
                            "<Request><Restore Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Clips\">"
                            "<Asset><FileUrl>" + road.Url("clips/a/c1") + "</FileUrl><ArchivePath>SetA</ArchivePath></Asset>"
                            "<Asset><FileUrl>" + road.Url("clips/b/c1") + "</FileUrl><ArchivePath>SetB</ArchivePath></Asset>"
                            "</Restore></Request>");
    ASSERT_EQ(restored.Text("State"), L"Complete") << restored.text;
    for (size_t i = 0; i < SET.size(); ++i)
    {
        EXPECT_EQ(ReadWholeFile(road.server->Path("clips/a/c1/" + SET[i])), SetBytes(i, 10)) << SET[i];
        EXPECT_EQ(ReadWholeFile(road.server->Path("clips/b/c1/" + SET[i])), SetBytes(i, 20)) << SET[i];
    }
}

TEST(VantoryMainRoad, ArchiveByProbedNameThenRestoreOverTheOldCopy)
{
    VantoryRoad road(Vantory());
    ASSERT_TRUE(road.started) << road.service.Output();
    WriteWholeFile(road.server->Path("clip7"), PatternBytes(300000, 7));
    WriteWholeFile(road.server->Path("clip7.mxf"), "the probed name only");

    Reply archived = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                                         "ServerPath=\"\"><FileName>clip7</FileName></Archive></Request>");
    ASSERT_EQ(archived.Text("State"), L"Complete") << archived.text;
    EXPECT_EQ(FilesBelow(road.Archived("Media")), std::vector<std::string>{"clip7/clip7.mxf"});
    EXPECT_EQ(ReadWholeFile(road.Archived("Media/clip7/clip7.mxf")), PatternBytes(300000, 7));
    EXPECT_EQ(Sent(*road.server, {"NLST"}), (std::vector<std::string>{"NLST clip7.gxf", "NLST clip7.mxf"}));

    WriteWholeFile(road.server->Path("restored/clip7.mxf"), "an old copy");
    road.server->ClearTranscript();
    Reply restored = RunJob(road.Port(), "<Request><Restore Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                                         "ServerPath=\"restored\"><FileName>clip7</FileName></Restore></Request>");
    ASSERT_EQ(restored.Text("State"), L"Complete") << restored.text;
    EXPECT_EQ(ReadWholeFile(road.server->Path("restored/clip7.mxf")), PatternBytes(300000, 7));
    // The old copy goes on the operation's own connection, right before the new one is sent.
    EXPECT_EQ(Sent(*road.server, {"USER", "NLST", "DELE", "STOR", "QUIT"}),
              (std::vector<std::string>{"USER " + road.server->User(), "NLST clip7.mxf", "DELE clip7.mxf",
                                        "STOR clip7.mxf", "QUIT"}));
}

TEST(VantoryMainRoad, AFailingLaterObjectLeavesTheFirstFileOnTheServer)
{
    VantoryRoad road(Vantory());
    ASSERT_TRUE(road.started) << road.service.Output();
    road.Archive("Media/one.mxf/one.mxf", "new bytes");
    WriteWholeFile(road.server->Path("restored/one.mxf"), "old bytes");

    Reply restored = RunJob(road.Port(), "<Request><Restore Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                                         "ServerPath=\"restored\"><FileName>one.mxf</FileName>"
                                         "<FileName>missing.mxf</FileName></Restore></Request>");
    EXPECT_EQ(restored.root, L"Fault") << restored.text;
    EXPECT_EQ(ReadWholeFile(road.server->Path("restored/one.mxf")), "old bytes");
    EXPECT_TRUE(Sent(*road.server, {"DELE", "STOR"}).empty());
}

TEST(VantoryMainRoad, AServerThatIsNoVantoryServerFailsBothWays)
{
    FtpServer::Options options;
    options.kind = FtpServer::Kind::Vsftpd;
    VantoryRoad road(options);
    ASSERT_TRUE(road.started) << road.service.Output();
    WriteWholeFile(road.server->Path("clip7"), PatternBytes(5000, 3));
    WriteWholeFile(road.server->Path("clip7.mxf"), PatternBytes(5000, 3));
    road.Archive("Clips/c1/c1.header", "h");
    road.Archive("Clips/c1/c1.ft", "f");
    road.Archive("Clips/c1/c1.std", "s");
    fs::create_directories(road.server->Path("clips"));
    const std::vector<std::string> before = FilesBelow(road.server->Folder());

    Reply archived = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                                         "ServerPath=\"\"><FileName>clip7.mxf</FileName></Archive></Request>");
    ASSERT_EQ(archived.root, L"Fault") << archived.text;
    EXPECT_EQ(archived.Event(), 0xC0000FA3u) << archived.text;
    EXPECT_NE(archived.text.find("250"), std::string::npos) << archived.text;
    EXPECT_TRUE(FilesBelow(road.Archived("Media")).empty());

    Reply restored = RunJob(road.Port(), RESTORE_C1);
    ASSERT_EQ(restored.root, L"Fault") << restored.text;
    EXPECT_EQ(restored.Event(), 0xC0000FA3u) << restored.text;
    EXPECT_EQ(FilesBelow(road.server->Folder()), before);
}

}  // namespace
