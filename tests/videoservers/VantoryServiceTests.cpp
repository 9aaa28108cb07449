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
#include "tests/support/FtpServers.h"
#include "tests/support/service/ServiceHarness.h"

namespace fs = std::filesystem;

namespace {

// The commands of the server's transcript whose verb is one of verbs.
std::vector<std::string> Sent(const FtpServer& server, const std::vector<std::string>& verbs)
{
    // The job's reply may come before the server has read the client's QUIT.
    if (std::find(verbs.begin(), verbs.end(), "QUIT") != verbs.end())
    {
        // Waits up to 6000 rounds of 10 ms (about 60 s) for a transcript line that is exactly
        // "QUIT"; if it never comes, the loop just ends and the transcript is filtered as it
        // stands.
        for (int i = 0; i < 6000; ++i)
        {
            // The whole transcript is fetched again on each round, because the server keeps
            // appending to it while the test waits.
            const std::vector<std::string> lines = server.Transcript();
            if (std::find(lines.begin(), lines.end(), "QUIT") != lines.end())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The lines are taken from a fresh transcript, so a QUIT that arrived during the wait is
    // included.
    std::vector<std::string> out;
    for (const std::string& line : server.Transcript())
    {
        // The verb is the text before the first space; a line with no space, such as "QUIT", gives
        // npos, and substr then keeps the whole line as its verb.
        const std::string verb = line.substr(0, line.find(' '));
        // Matching lines keep their arguments and transcript order, so callers can compare whole
        // command sequences.
        if (std::find(verbs.begin(), verbs.end(), verb) != verbs.end())
            out.push_back(line);
    }
    return out;
}

// The scripted server in its Vantory mode; each entry of replies overrides the answer to one
// command, in the form "STOR c1.std=550 Refused.".
FtpServer::Options Vantory(std::vector<std::string> replies = {})
{
    FtpServer::Options options;
    options.kind = FtpServer::Kind::Pyftpdlib;
    options.mode = "vantory";
    options.replies = std::move(replies);
    return options;
}

// The FTP server outlives the service: a base constructed before the harness.
struct FtpServerHolder
{
    // As the first base, the holder is constructed before ServiceHarness, so the server's port and
    // credentials exist when the constructor below writes them. Bases are destroyed in reverse
    // order, so the server is torn down only after the service.
    explicit FtpServerHolder(const FtpServer::Options& options) : server(std::make_unique<FtpServer>(options)) {}
    std::unique_ptr<FtpServer> server;
};

// The service on drive E: with the daemon, Vantory.so linked into its home, and one FTP server
// behind the item "Vantory".
class VantoryRoad : public FtpServerHolder, public ServiceHarness
{
public:
    // The order matters: the library is linked and Haulwicks.xml is written before Configure and
    // Start. That way the service reads an item that points at this server's port, user and
    // password.
    explicit VantoryRoad(FtpServer::Options options) : FtpServerHolder(options)
    {
        service.Link("Vantory.so");
        // The second extension is padded with spaces; the probes "MLST clip7.gxf", "MLST
        // clip7.mxf" in the archive test below show it read as ".mxf".
        service.Home().WriteFile(
            "Haulwicks.xml",
            "<HaulwickList><Haulwick ID=\"Vantory\" DLL=\"Vantory.dll\"><Server>127.0.0.1</Server><Port>" +
                std::to_string(server->Port()) + "</Port><User>" + server->User() + "</User><Password>" +
                server->Password() + "</Password><FileExtension>.gxf</FileExtension>"
                "<FileExtension> .mxf </FileExtension></Haulwick></HaulwickList>");
        Configure();
        // When a test fails, the server's log is shown beside the service's output.
        ShowOnFailure("server log", [this] { return server->Log(); });
        // The start result is kept rather than asserted here, so that each test can assert on it
        // and print the service output.
        started = Start();
    }
    // Places bytes in the simulated archive at the given path below the archive root, as if an
    // earlier job had archived them.
    void Archive(const std::string& inner, const std::string& bytes) const { WriteWholeFile(Archived(inner), bytes); }
    std::string Url(const std::string& path) const
    {
        // The URL carries the credentials and the loopback port, so a request's FileUrl names this
        // server without the item's own settings.
        return "ftp://" + server->User() + ":" + server->Password() + "@127.0.0.1:" + std::to_string(server->Port()) +
               "/" + path;
    }

    bool started = false;
};

// One clip set of three kinds (header, ft, std); the restore tests expect these three names in
// this order.
const std::vector<std::string> SET = {"c1.header", "c1.ft", "c1.std"};

std::string SetBytes(size_t i, unsigned seed)
{
    // Each file gets its own size and seed. For i = 0, 1, 2 the sizes are 20000, 27000 and 34000
    // bytes, and the seeds are seed, seed+1 and seed+2. Different seeds therefore give different
    // bytes for files of equal names.
    return PatternBytes(20000 + 7000 * i, seed + static_cast<unsigned>(i));
}

// Restores asset c1 from archive folder Clips into server folder clips, which is where the files
// land as clips/c1/<name>.
const char RESTORE_C1[] = "<Request><Restore Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Clips\" AssetName=\"c1\" "
                          "ServerPath=\"clips\"/></Request>";

TEST(VantoryMainRoad, AClipSetIsRestoredOnOneConnection)
{
    VantoryRoad road(Vantory());
    ASSERT_TRUE(road.started) << road.service.Output();
    for (size_t i = 0; i < SET.size(); ++i)
        road.Archive("Clips/c1/" + SET[i], SetBytes(i, 1));
    // Writing .keep creates the server folder clips, so only c1 below it is missing and must be
    // made.
    WriteWholeFile(road.server->Path("clips/.keep"), "");
    // Only the restore job's own commands remain to be compared.
    road.server->ClearTranscript();

    Reply restored = RunJob(road.Port(), RESTORE_C1);
    ASSERT_EQ(restored.Text("State"), L"Complete") << restored.text;
    // Every file of the set counts as committed: the last status shows no phase still to come.
    EXPECT_FALSE(restored.Has("Phase")) << restored.text;
    EXPECT_EQ(restored.Text("TotalFiles"), L"3") << restored.text;
    for (size_t i = 0; i < SET.size(); ++i)
        EXPECT_EQ(ReadWholeFile(road.server->Path("clips/c1/" + SET[i])), SetBytes(i, 1)) << SET[i];
    // A single USER and QUIT show that the whole set went out on one login. The folder is reached
    // one step at a time from the root; the failed "CWD c1" leads to "MKD c1" and a second "CWD
    // c1".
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
    // DELE is among the verbs filtered, so any delete sent during a successful restore would break
    // the match.
    EXPECT_EQ(Sent(*road.server, {"USER", "CWD", "MKD", "STOR", "DELE", "QUIT"}), expected);
}

TEST(VantoryMainRoad, AFailedFileLeavesNoneOfTheSet)
{
    // Only the last file's STOR is refused; the two files written before it must be rolled back.
    VantoryRoad road(Vantory({"STOR c1.std=550 Refused."}));
    ASSERT_TRUE(road.started) << road.service.Output();
    for (size_t i = 0; i < SET.size(); ++i)
        road.Archive("Clips/c1/" + SET[i], SetBytes(i, 1));
    WriteWholeFile(road.server->Path("clips/.keep"), "");

    Reply restored = RunJob(road.Port(), RESTORE_C1);
    EXPECT_EQ(restored.root, L"Fault") << restored.text;
    // No file of the set may remain below clips/c1 after the fault.
    EXPECT_TRUE(FilesBelow(road.server->Path("clips/c1")).empty());
}

// Both sets name their asset c1, and only the archive folder (SetA, SetB) and the server folder
// (clips/a, clips/b) tell them apart. Seeds 10 and 20 make any mix-up visible in the bytes.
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
    // The bytes are read from clip7, while clip7.mxf holds only a short marker text. The archived
    // copy matching PatternBytes(300000, 7) therefore proves which server file was read.
    WriteWholeFile(road.server->Path("clip7"), PatternBytes(300000, 7));
    WriteWholeFile(road.server->Path("clip7.mxf"), "the probed name only");

    Reply archived = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                                         "ServerPath=\"\"><FileName>clip7</FileName></Archive></Request>");
    ASSERT_EQ(archived.Text("State"), L"Complete") << archived.text;
    // The file is archived under a folder named after the probed name, and it keeps that name.
    EXPECT_EQ(FilesBelow(road.Archived("Media")), std::vector<std::string>{"clip7/clip7.mxf"});
    EXPECT_EQ(ReadWholeFile(road.Archived("Media/clip7/clip7.mxf")), PatternBytes(300000, 7));
    // The candidates, then the size query of the name read.
    EXPECT_EQ(Sent(*road.server, {"MLST"}),
              (std::vector<std::string>{"MLST clip7.gxf", "MLST clip7.mxf", "MLST clip7"}));

    WriteWholeFile(road.server->Path("restored/clip7.mxf"), "an old copy");
    // The archive job's commands must be out of the transcript before the restore's commands are
    // checked.
    ASSERT_TRUE(road.server->ClearTranscriptWhenIdle()) << road.server->Log();
    Reply restored = RunJob(road.Port(), "<Request><Restore Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                                         "ServerPath=\"restored\"><FileName>clip7</FileName></Restore></Request>");
    ASSERT_EQ(restored.Text("State"), L"Complete") << restored.text;
    EXPECT_EQ(ReadWholeFile(road.server->Path("restored/clip7.mxf")), PatternBytes(300000, 7));
    // The old copy goes on the operation's own connection, right before the new one is sent.
    EXPECT_EQ(Sent(*road.server, {"USER", "MLST", "DELE", "STOR", "QUIT"}),
              (std::vector<std::string>{"USER " + road.server->User(), "MLST clip7.mxf", "DELE clip7.mxf",
                                        "STOR clip7.mxf", "QUIT"}));
}

TEST(VantoryMainRoad, AFailingLaterObjectLeavesTheFirstFileOnTheServer)
{
    VantoryRoad road(Vantory());
    ASSERT_TRUE(road.started) << road.service.Output();
    // Only one.mxf is archived, so the request's second name, missing.mxf, fails the job while it
    // is still being built.
    road.Archive("Media/one.mxf/one.mxf", "new bytes");
    WriteWholeFile(road.server->Path("restored/one.mxf"), "old bytes");

    Reply restored = RunJob(road.Port(), "<Request><Restore Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                                         "ServerPath=\"restored\"><FileName>one.mxf</FileName>"
                                         "<FileName>missing.mxf</FileName></Restore></Request>");
    EXPECT_EQ(restored.root, L"Fault") << restored.text;
    EXPECT_EQ(ReadWholeFile(road.server->Path("restored/one.mxf")), "old bytes");
    // Neither DELE nor STOR was sent, so the build failure left the old copy alone.
    EXPECT_TRUE(Sent(*road.server, {"DELE", "STOR"}).empty());
}

TEST(VantoryMainRoad, AServerThatIsNoVantoryServerFailsBothWays)
{
    FtpServer::Options options;
    // vsftpd has no Vantory mode; the plug-in must reject it both when archiving and when
    // restoring.
    options.kind = FtpServer::Kind::Vsftpd;
    VantoryRoad road(options);
    ASSERT_TRUE(road.started) << road.service.Output();
    WriteWholeFile(road.server->Path("clip7"), PatternBytes(5000, 3));
    WriteWholeFile(road.server->Path("clip7.mxf"), PatternBytes(5000, 3));
    road.Archive("Clips/c1/c1.header", "h");
    road.Archive("Clips/c1/c1.ft", "f");
    road.Archive("Clips/c1/c1.std", "s");
    fs::create_directories(road.server->Path("clips"));
    // A snapshot of every server file, compared after the failed restore to prove nothing changed.
    const std::vector<std::string> before = FilesBelow(road.server->Folder());

    Reply archived = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                                         "ServerPath=\"\"><FileName>clip7.mxf</FileName></Archive></Request>");
    ASSERT_EQ(archived.root, L"Fault") << archived.text;
    EXPECT_EQ(archived.Event(), 0xC0000FA3u) << archived.text;
    // The reply quotes the 250 the server gave where a Vantory server answers otherwise.
    EXPECT_NE(archived.text.find("250"), std::string::npos) << archived.text;
    EXPECT_TRUE(FilesBelow(road.Archived("Media")).empty());

    Reply restored = RunJob(road.Port(), RESTORE_C1);
    ASSERT_EQ(restored.root, L"Fault") << restored.text;
    EXPECT_EQ(restored.Event(), 0xC0000FA3u) << restored.text;
    EXPECT_EQ(FilesBelow(road.server->Folder()), before);
}

// Each case uses a "." or ".." segment, some of which would still end inside the folder (x/./y,
// y/../x). Each must fail with code 87 before any command reaches the server.
TEST(VantoryMainRoad, AServerPathLeavingItsFolderIsRefusedBeforeAnythingIsSent)
{
    VantoryRoad road(Vantory());
    ASSERT_TRUE(road.started) << road.service.Output();
    for (size_t i = 0; i < SET.size(); ++i)
        road.Archive("Clips/c1/" + SET[i], SetBytes(i, 1));
    road.Archive("Media/one.mxf/one.mxf", "one");
    WriteWholeFile(road.server->Path("x/clip7.mxf"), "on the server");
    // Snapshots of the server and archive trees; every case must leave both unchanged.
    const std::vector<std::string> server = EntriesBelow(road.server->Folder());
    const std::vector<std::string> archive = EntriesBelow(road.Archived(""));
    const struct
    {
        const char* name;
        std::string request;
    } cases[] = {
        {"clip set", "<Request><Restore Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Clips\" AssetName=\"c1\" "
                     "ServerPath=\"x/../../../y\"/></Request>"},
        {"single file", "<Request><Restore Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                        "ServerPath=\"x/../..\"><FileName>one.mxf</FileName></Restore></Request>"},
        {"dot", "<Request><Restore Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                "ServerPath=\"x/./y\"><FileName>one.mxf</FileName></Restore></Request>"},
        {"archive", "<Request><Archive Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                    "ServerPath=\"y/../x\"><FileName>clip7.mxf</FileName></Archive></Request>"},
        {"archive, the second object", "<Request><Archive Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\">"
                                       "<File><FileUrl>" + road.Url("x/clip7.mxf") + "</FileUrl></File>"
                                       "<File><FileUrl>" + road.Url("x/../x/clip7.mxf") + "</FileUrl></File>"
                                       "</Archive></Request>"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so an empty transcript means not even a login was sent.
        road.server->ClearTranscript();
        Reply reply = RunJob(road.Port(), c.request);
        ASSERT_EQ(reply.root, L"Fault") << reply.text;
        EXPECT_EQ(reply.Text("Code"), L"87") << reply.text;
        EXPECT_EQ(road.server->Transcript(), std::vector<std::string>{});
        EXPECT_EQ(EntriesBelow(road.server->Folder()), server);
        EXPECT_EQ(EntriesBelow(road.Archived("")), archive);
    }
}

TEST(VantoryMainRoad, AFileNamedLikeTheMetadataFileIsRefused)
{
    VantoryRoad road(Vantory());
    ASSERT_TRUE(road.started) << road.service.Output();
    // asset.xml is the name of the metadata file; a server file with that name must not be
    // archived.
    WriteWholeFile(road.server->Path("asset.xml"), PatternBytes(3000, 4));
    Reply archived = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                                         "ServerPath=\"\"><FileName>asset.xml</FileName></Archive></Request>");
    ASSERT_EQ(archived.root, L"Fault") << archived.text;
    EXPECT_EQ(archived.Event(), 0xC0001782u) << archived.text;
    // The refusal comes before the Media folder is even created in the archive.
    EXPECT_FALSE(fs::exists(road.Archived("Media")));
}

TEST(VantoryMainRoad, AFileTheServerDoesNotHaveIsNoMovie)
{
    VantoryRoad road(Vantory());
    ASSERT_TRUE(road.started) << road.service.Output();
    // Neither clip9 nor any of its candidates exists in clips. As the second check shows, the
    // server folder's name itself becomes a candidate extension (".clips") ahead of the configured
    // ones.
    Reply archived = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                                         "ServerPath=\"clips\"><FileName>clip9</FileName></Archive></Request>");
    ASSERT_EQ(archived.root, L"Fault") << archived.text;
    EXPECT_EQ(archived.Event(), 0xC0002AF9u) << archived.text;
    EXPECT_NE(archived.text.find("clips/clip9 was not found on the server"), std::string::npos) << archived.text;
    EXPECT_NE(archived.text.find("clip9.clips; clip9.gxf; clip9.mxf"), std::string::npos) << archived.text;
    // The message must not use the word "movie".
    EXPECT_EQ(archived.text.find("movie"), std::string::npos) << archived.text;
}

// A configuration text the document refuses (entity references expanding past the reader's
// limit) fails the plug-in's start with the document's own result, in the plug-in's module.
TEST(VantoryMainRoad, ARefusedConfigurationTextGivesTheDocumentsOwnResult)
{
    VantoryRoad road(Vantory());
    // A second plug-in is linked so both items can be checked against the same refused document.
    road.service.Link("Quellory.so");
    ASSERT_TRUE(road.started) << road.service.Output();
    std::string references;
    // There are 15000 references to a 4000-character entity in each FileExtension, about 60
    // million characters per element once expanded.
    for (int i = 0; i < 15000; ++i)
        references += "&e;";
    // This replaces the configuration the constructor wrote, after the service has started; each
    // job below then fails on it.
    road.service.Home().WriteFile("Haulwicks.xml",
                                  "<!DOCTYPE HaulwickList [<!ENTITY e \"" + std::string(4000, 'x') +
                                      "\">]><HaulwickList>"
                                      "<Haulwick ID=\"Vantory\" DLL=\"Vantory.dll\"><FileExtension>" + references +
                                      "</FileExtension></Haulwick>"
                                      "<Haulwick ID=\"Quellory\" DLL=\"Quellory.dll\"><FileExtension>" + references +
                                      "</FileExtension></Haulwick></HaulwickList>");
    for (const std::string plugin : {"Vantory", "Quellory"})
    {
        SCOPED_TRACE(plugin);
        Reply archived = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ServerID=\"" + plugin +
                                                 "\" ArchivePath=\"Media\" ServerPath=\"\"><FileName>clip7</FileName>"
                                                 "</Archive></Request>");
        ASSERT_EQ(archived.root, L"Fault") << archived.text;
        // The fault names the plug-in whose start failed, not the document reader.
        EXPECT_EQ(archived.Text("Module"), WideFromUtf8(plugin)) << archived.text;
        EXPECT_EQ(archived.Text("Code"), std::to_wstring(0xEE82)) << archived.text;
        EXPECT_NE(archived.text.find("expand beyond the allowed size"), std::string::npos) << archived.text;
    }
}

}  // namespace
