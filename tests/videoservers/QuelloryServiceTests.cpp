// The main road through the running service: clients archive, move and restore the files of an
// FTP server through Quellory (a protocol item without FileExtension), and a Harmonic (Omneon)
// clip through a server item, on a simulated archive volume with its archive service daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "platform/Strings.h"
#include "plugins/videoservers/ommedia/OmMedia.h"
#include "tests/support/FtpServers.h"
#include "tests/support/service/ServiceHarness.h"

namespace fs = std::filesystem;

namespace {

// A digest computed by the system's own tool.
std::string Digest(const std::string& tool, const std::string& path)
{
    const std::string command = tool + " '" + path + "'";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[256];
        while (fgets(buffer, sizeof(buffer), pipe))
            text += buffer;
        pclose(pipe);
    }
    return text.substr(0, text.find(' '));
}

std::string Sha256(const std::string& path)
{
    return Digest("sha256sum", path);
}

// The FTP server outlives the service: a base constructed before the harness.
struct FtpServerHolder
{
    explicit FtpServerHolder(const FtpServer::Options& options) : server(std::make_unique<FtpServer>(options)) {}
    std::unique_ptr<FtpServer> server;
};

// The service on drive E: with the daemon, Quellory.so linked into its home, and one FTP server.
class MainRoad : public FtpServerHolder, public ServiceHarness
{
public:
    explicit MainRoad(FtpServer::Options options) : FtpServerHolder(options)
    {
        service.Link("Quellory.so");
        // Both prefixes are set, so plain files of ftp-only URLs need no derivation; a Temp with
        // a '/' is used as it is.
        service.Home().WriteFile("Protocols.xml", "<ProtocolList><Protocol ID=\"ftp\" DLL=\"Quellory.dll\">"
                                                  "<CIFSPrefix>media</CIFSPrefix><FTPPrefix>media</FTPPrefix>"
                                                  "<Temp>tavflow/tmp</Temp></Protocol></ProtocolList>");
        service.Home().WriteFile(
            "Haulwicks.xml",
            "<HaulwickList><Haulwick ID=\"Clip\" DLL=\"Quellory.dll\"><Server>127.0.0.1</Server><Port>" +
                std::to_string(server->Port()) + "</Port><User>" + server->User() + "</User><Password>" +
                server->Password() + "</Password><FileExtension>.mov</FileExtension><Temp>tmp</Temp>"
                "</Haulwick></HaulwickList>");
        Configure();
        service.SetEnvironment("TAVFLOW_SHARES", "127.0.0.1=" + server->Folder());
        ShowOnFailure("server log", [this] { return server->Log(); });
        started = Start();
    }
    std::string Url(const std::string& path) const
    {
        // vsftpd takes any anonymous password; its usual one holds an '@', which a URL can't carry.
        const std::string password = server->IsVsftpd() ? "guest" : server->Password();
        return "ftp://" + server->User() + ":" + password + "@127.0.0.1:" + std::to_string(server->Port()) + "/" +
               path;
    }
    std::string FileEntry(const std::string& path, const std::string& hash = "") const
    {
        std::string entry = "<File><FileUrl>" + Url(path) + "</FileUrl>";
        if (!hash.empty())
            entry += "<FileHash><Algorithm>MD5</Algorithm><Hash>" + hash + "</Hash></FileHash>";
        return entry + "</File>";
    }

    bool started = false;
};

FtpServer::Options Kind(FtpServer::Kind kind, const std::string& mode = "plain")
{
    FtpServer::Options options;
    options.kind = kind;
    options.mode = mode;
    return options;
}

// Archive, a failing archive, move and restore of plain files, in that order on one service.
void PlainFilesRoundTrip(FtpServer::Kind kind, bool full)
{
    MainRoad road(Kind(kind));
    ASSERT_TRUE(road.started) << road.service.Output();
    const std::vector<std::pair<std::string, size_t>> files = {
        {"f0.bin", 0}, {"f1.bin", 1}, {"f5.bin", 5 * 1024 * 1024}};
    for (const auto& [name, size] : files)
        WriteWholeFile(road.server->Path("src/" + name), PatternBytes(size, static_cast<unsigned>(size + 3)));
    WriteWholeFile(road.server->Path("src/h.bin"), PatternBytes(70000, 9));
    WriteWholeFile(road.server->Path("src/m.bin"), PatternBytes(4000, 11));

    // Archive of three files, then of one with its correct MD5.
    std::string entries;
    for (const auto& file : files)
        entries += road.FileEntry("src/" + file.first);
    Reply archived = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Media\">" + entries +
                                             "</Archive></Request>");
    EXPECT_EQ(archived.Text("State"), L"Complete") << archived.text;
    const std::string md5 = Digest("md5sum", road.server->Path("src/h.bin"));
    Reply hashed = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Media\">" +
                                           road.FileEntry("src/h.bin", md5) + "</Archive></Request>");
    EXPECT_EQ(hashed.Text("State"), L"Complete") << hashed.text;
    std::vector<std::string> expected;
    for (const std::string name : {"f0.bin", "f1.bin", "f5.bin", "h.bin"})
        expected.push_back(name + "/" + name);
    EXPECT_EQ(FilesBelow(road.Archived("Media")), expected);
    for (const std::string name : {"f0.bin", "f1.bin", "f5.bin", "h.bin"})
        EXPECT_EQ(Sha256(road.Archived("Media/" + name + "/" + name)), Sha256(road.server->Path("src/" + name))) << name;
    if (!full)
    {
        // Restore of what was archived (the ThreadSanitizer run stops here).
        Reply restored = RunJob(road.Port(), "<Request><Restore Priority=\"1\" ArchivePath=\"Media\">" +
                                                 road.FileEntry("out/f5.bin") + road.FileEntry("out/f1.bin") +
                                                 "</Restore></Request>");
        EXPECT_EQ(restored.Text("State"), L"Complete") << restored.text;
        for (const std::string name : {"f5.bin", "f1.bin"})
            EXPECT_EQ(Sha256(road.server->Path("out/" + name)), Sha256(road.server->Path("src/" + name))) << name;
        EXPECT_TRUE(FilesBelow(road.server->Path("tavflow/tmp")).empty());
        // A clean stop: a sanitizer's report ends the service with another code.
        EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
        return;
    }

    // A wrong MD5: a Fault, and nothing of the job stays in the archive.
    Reply wrong = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Wrong\">" +
                                          road.FileEntry("src/h.bin", "00000000000000000000000000000000") +
                                          "</Archive></Request>");
    EXPECT_EQ(wrong.root, L"Fault") << wrong.text;
    EXPECT_TRUE(FilesBelow(road.Archived("Wrong")).empty());

    // Move: archived, and the source is gone once the job completed.
    Reply moved = RunJob(road.Port(), "<Request><Move Priority=\"1\" ArchivePath=\"Media\">" +
                                          road.FileEntry("src/m.bin") + "</Move></Request>");
    EXPECT_EQ(moved.Text("State"), L"Complete") << moved.text;
    EXPECT_FALSE(FileExists(road.server->Path("src/m.bin")));
    EXPECT_EQ(ReadWholeFile(road.Archived("Media/m.bin/m.bin")), PatternBytes(4000, 11));

    // Restore of the objects archived and moved, into a new folder.
    std::string restores;
    for (const std::string name : {"f0.bin", "f1.bin", "f5.bin", "h.bin", "m.bin"})
        restores += road.FileEntry("out/" + name);
    Reply restored = RunJob(road.Port(), "<Request><Restore Priority=\"1\" ArchivePath=\"Media\">" + restores +
                                             "</Restore></Request>");
    EXPECT_EQ(restored.Text("State"), L"Complete") << restored.text;
    for (const std::string name : {"f0.bin", "f1.bin", "f5.bin", "h.bin"})
        EXPECT_EQ(Sha256(road.server->Path("out/" + name)), Sha256(road.server->Path("src/" + name))) << name;
    EXPECT_EQ(ReadWholeFile(road.server->Path("out/m.bin")), PatternBytes(4000, 11));
    EXPECT_TRUE(FilesBelow(road.server->Path("tavflow/tmp")).empty());

    // A restore naming only the asset metadata file writes nothing and ends.
    Reply metadata = RunJob(road.Port(), "<Request><Restore Priority=\"1\" ArchivePath=\"Media\">" +
                                             road.FileEntry("meta/asset.xml") + "</Restore></Request>");
    EXPECT_EQ(metadata.Text("State"), L"Complete") << metadata.text;
    EXPECT_FALSE(FileExists(road.server->Path("meta/asset.xml")));
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

class QuelloryMainRoad : public testing::TestWithParam<FtpServer::Kind>
{
};

std::string KindName(const testing::TestParamInfo<FtpServer::Kind>& info)
{
    return info.param == FtpServer::Kind::Vsftpd ? "vsftpd" : "pyftpdlib";
}

}  // namespace

#ifdef QUELLORY_TSAN_ROWS
TEST_P(QuelloryMainRoad, ArchiveThenRestore)
{
    PlainFilesRoundTrip(GetParam(), false);
}
#else
TEST_P(QuelloryMainRoad, ArchiveMoveRestoreOfPlainFiles)
{
    PlainFilesRoundTrip(GetParam(), true);
}

TEST(QuelloryMainRoadFaults, ADroppedDataConnectionLeavesNothing)
{
    MainRoad road(Kind(FtpServer::Kind::Pyftpdlib, "drop-midway"));
    ASSERT_TRUE(road.started) << road.service.Output();
    WriteWholeFile(road.server->Path("src/big.bin"), PatternBytes(3 * 1024 * 1024, 5));
    WriteWholeFile(road.server->Path("src/small.bin"), PatternBytes(10, 5));
    Reply reply = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Media\">" +
                                          road.FileEntry("src/small.bin") + road.FileEntry("src/big.bin") +
                                          "</Archive></Request>");
    EXPECT_EQ(reply.root, L"Fault") << reply.text;
    EXPECT_TRUE(FilesBelow(road.Archived("Media")).empty());
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// A job waits on an FTP server that took the connection and never greets (the client's reply
// time-out is two minutes): the service's stop, the SIGTERM its unit sends, ends the wait and the
// service well within the unit's stop limit of 60 s.
TEST(QuelloryMainRoadFaults, AStopEndsAJobWaitingOnASilentServer)
{
    MainRoad road(Kind(FtpServer::Kind::Raw, "silent"));
    ASSERT_TRUE(road.started) << road.service.Output();
    const std::string submitted = Ask(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Media\">" +
                                                       road.FileEntry("src/a.bin") + "</Archive></Request>");
    EXPECT_FALSE(JobOf(submitted).empty()) << submitted;
    // The readiness probe was the server's first connection, the job's size query its second.
    for (int i = 0; i < 6000 && road.server->Log().find("accepted 2") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(road.server->Log().find("accepted 2"), std::string::npos) << road.server->Log();
    road.service.Signal(SIGTERM);
    EXPECT_EQ(road.service.Wait(60000), 0) << road.service.Output();
}

TEST(QuelloryMainRoadClip, ArchiveAndRestoreOfAClip)
{
    MainRoad road(Kind(FtpServer::Kind::Pyftpdlib));
    ASSERT_TRUE(road.started) << road.service.Output();
    WriteWholeFile(road.server->Path("fs0/clips/a.mov"),
                   "TAVFLOW-MOVIE 1\n# the movie itself and its media\nmedia a.mov\n"
                   "media media.dir/a.v0.mxf\nmedia media.dir/a.a0.wav\n");
    WriteWholeFile(road.server->Path("fs0/clips/media.dir/a.v0.mxf"), PatternBytes(300000, 1));
    WriteWholeFile(road.server->Path("fs0/clips/media.dir/a.a0.wav"), PatternBytes(70000, 2));

    Reply archived = RunJob(road.Port(),
                            "<Request><Archive Priority=\"1\" ServerID=\"Clip\" ServerPath=\"fs0/clips\" "
                            "ArchivePath=\"Clips\" AssetName=\"a\"><SearchMetadata><Column Name=\"Title\" "
                            "Select=\"Clip A\"/></SearchMetadata></Archive></Request>");
    ASSERT_EQ(archived.Text("State"), L"Complete") << archived.text;
    const std::string folder = road.Archived("Clips/a");
    EXPECT_EQ(FilesBelow(folder),
              (std::vector<std::string>{"a.mov", "asset.xml", "media.dir/a.a0.wav", "media.dir/a.v0.mxf"}));
    for (const std::string name : {"a.mov", "media.dir/a.v0.mxf", "media.dir/a.a0.wav"})
        EXPECT_EQ(Sha256(folder + "/" + name), Sha256(road.server->Path("fs0/clips/" + name))) << name;
    const std::string metadata = ReadWholeFile(folder + "/asset.xml");
    EXPECT_NE(metadata.find("<File>media.dir\\a.v0.mxf</File>"), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("<File>media.dir\\a.a0.wav</File>"), std::string::npos) << metadata;
    EXPECT_EQ(metadata.find("<File>a.mov</File>"), std::string::npos) << metadata;

    Reply restored = RunJob(road.Port(), "<Request><Restore Priority=\"1\" ServerID=\"Clip\" "
                                         "ServerPath=\"fs0/restored\" ArchivePath=\"Clips\" AssetName=\"a\"/></Request>");
    ASSERT_EQ(restored.Text("State"), L"Complete") << restored.text;
    EXPECT_EQ(FilesBelow(road.server->Path("fs0/restored")),
              (std::vector<std::string>{"a.mov", "media.dir/a.a0.wav", "media.dir/a.v0.mxf"}));
    for (const std::string name : {"a.mov", "media.dir/a.v0.mxf", "media.dir/a.a0.wav"})
        EXPECT_EQ(Sha256(road.server->Path("fs0/restored/" + name)), Sha256(road.server->Path("fs0/clips/" + name)))
            << name;
    // The temporary names lay in the placed Temp folder, and none is left there.
    EXPECT_TRUE(fs::is_directory(road.server->Path("fs0/tmp")));
    EXPECT_TRUE(FilesBelow(road.server->Path("fs0/tmp")).empty());
    EXPECT_FALSE(fs::exists(road.server->Path("tmp")));

    // The restored description opens again through the share view.
    ScopedEnv shares("TAVFLOW_SHARES", "127.0.0.1=" + road.server->Folder());
    OmMediaQueryEx query(2);
    ASSERT_TRUE(query.setFile("\\\\127.0.0.1\\fs0\\restored\\a.mov", false));
    OmMediaInfo info;
    ASSERT_TRUE(query.getMovieInfo(&info));
    EXPECT_EQ(info.numMediaFiles, 3u);
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}
#endif

INSTANTIATE_TEST_SUITE_P(Servers, QuelloryMainRoad, testing::Values(FtpServer::Kind::Pyftpdlib, FtpServer::Kind::Vsftpd),
                         KindName);
