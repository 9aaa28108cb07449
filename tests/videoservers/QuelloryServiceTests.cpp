// The main road through the running service: clients archive, move and restore the files of an
// FTP server through Quellory (a protocol item without FileExtension), and a Harmonic (Omneon)
// clip through a server item, on a simulated archive volume with its archive service daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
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
    // assetMetadataFile: the System setting ("" sets none); systemKeys: further System keys;
    // catalogue: TavFlowSeek in the home as the search provider.
    explicit MainRoad(FtpServer::Options options, const std::string& assetMetadataFile = "asset.xml",
                      const std::string& systemKeys = "", bool catalogue = false)
        : FtpServerHolder(options)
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
        std::string elements;
        if (catalogue)
        {
            service.Link("TavFlowSeek.so");
            elements = "<SearchProvider><DLL>TavFlowSeek.dll</DLL><DataDirectory>" + service.Home().Sub("catalogue") +
                       "</DataDirectory></SearchProvider>";
        }
        Configure(assetMetadataFile, elements, systemKeys);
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
    // Not even the object's folders: nothing answers for an object that was never archived.
    EXPECT_FALSE(fs::exists(road.Archived("Wrong"))) << testing::PrintToString(EntriesBelow(road.Archived("")));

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

// The size query went well, then the transfer's own connection waits for a greeting that never
// comes (two minutes before the client gives up): a cancel ends that wait at once, and the job
// ends as cancelled long before the server would have been given up.
TEST(QuelloryMainRoadFaults, ACancelEndsATransferWaitingOnASilentServer)
{
    MainRoad road(Kind(FtpServer::Kind::Raw, "mutelater"));
    ASSERT_TRUE(road.started) << road.service.Output();
    WriteWholeFile(road.server->Path("src/a.bin"), PatternBytes(1000, 3));
    const std::string submitted = Ask(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Media\">" +
                                                       road.FileEntry("src/a.bin") + "</Archive></Request>");
    const std::string job = JobOf(submitted);
    ASSERT_FALSE(job.empty()) << submitted;
    for (int i = 0; i < 12000 && road.server->Log().find("muted 1") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(road.server->Log().find("muted 1"), std::string::npos) << road.server->Log();

    // The cancel's own reply may wait for the operation to let go: sent aside.
    std::string cancelReply;
    std::thread cancel([&] { cancelReply = Ask(road.Port(), "<Request><CancelJob JobID=\"" + job + "\"/></Request>"); });
    std::vector<std::string> replies = UntilComplete(road.Port(), job, std::chrono::seconds(60));
    cancel.join();
    EXPECT_EQ(Reply(cancelReply).root, L"Response") << cancelReply;
    ASSERT_FALSE(replies.empty());
    Reply ended(replies.back());
    EXPECT_EQ(ended.root, L"Fault") << ended.text;
    EXPECT_EQ(ended.Event(), 0xC000177Cu) << ended.text;
    EXPECT_TRUE(FilesBelow(road.Archived("Media")).empty());
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// Every text of an element of that name in the replies, in order.
std::vector<std::string> TextsOf(const std::vector<std::string>& replies, const std::string& element)
{
    std::vector<std::string> texts;
    const std::regex pattern("<" + element + ">([^<]*)</" + element + ">");
    for (const std::string& reply : replies)
        for (std::sregex_iterator it(reply.begin(), reply.end(), pattern), end; it != end; ++it)
            texts.push_back((*it)[1].str());
    return texts;
}

// The catalogue knows what a job archived as soon as the job is complete, not only after the next
// start's walk: a search finds the archived and the moved file, a file of a failed job is not
// there, and with a directory format the catalogue listing below the root shows them.
TEST(QuelloryMainRoadCatalogue, WhatAJobArchivedIsFoundAtOnce)
{
    for (const std::string format : {"", "UTC:%Y"})
    {
        SCOPED_TRACE("DirectoryFormat " + format);
        MainRoad road(Kind(FtpServer::Kind::Pyftpdlib), "asset.xml",
                      format.empty() ? "" : "<DirectoryFormat>" + format + "</DirectoryFormat>", true);
        ASSERT_TRUE(road.started) << road.service.Output();
        WriteWholeFile(road.server->Path("src/f.bin"), PatternBytes(3000, 1));
        WriteWholeFile(road.server->Path("src/m.bin"), PatternBytes(2000, 2));
        Reply archived = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Media\">" +
                                                 road.FileEntry("src/f.bin") + "</Archive></Request>");
        EXPECT_EQ(archived.Text("State"), L"Complete") << archived.text;
        Reply moved = RunJob(road.Port(), "<Request><Move Priority=\"1\" ArchivePath=\"Media\">" +
                                              road.FileEntry("src/m.bin") + "</Move></Request>");
        EXPECT_EQ(moved.Text("State"), L"Complete") << moved.text;
        Reply wrong = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Media\">" +
                                              road.FileEntry("src/f.bin", "00000000000000000000000000000000") +
                                              "</Archive></Request>");
        EXPECT_EQ(wrong.root, L"Fault") << wrong.text;

        // Where the files are: Media/f.bin/f.bin, or below the formatted folder.
        const std::vector<std::string> files = FilesBelow(road.Archived("Media"));
        ASSERT_EQ(files.size(), 2u) << testing::PrintToString(files);
        const std::string folder = format.empty() ? "" : files[0].substr(0, files[0].find('/'));
        const std::string below = folder.empty() ? "Media/" : "Media/" + folder + "/";
        EXPECT_EQ(files, (std::vector<std::string>{below.substr(6) + "f.bin/f.bin", below.substr(6) + "m.bin/m.bin"}));

        const std::string search =
            "<Request><SearchObjects Query=\"SELECT Path || '/' || ObjectName AS Entry FROM Objects WHERE "
            "ObjectName LIKE '%.bin' ORDER BY Entry\"><Column>Entry</Column></SearchObjects></Request>";
        const std::string job = JobOf(Ask(road.Port(), search));
        ASSERT_FALSE(job.empty());
        EXPECT_EQ(TextsOf(UntilComplete(road.Port(), job), "Entry"),
                  (std::vector<std::string>{below + "f.bin/f.bin", below + "m.bin/m.bin"}));

        if (!folder.empty())
        {
            // Listed from the catalogue: the formatted folder, then the two objects in it.
            const std::string top = JobOf(Ask(road.Port(), "<Request><ListObjects ArchivePath=\"Media\"/></Request>"));
            ASSERT_FALSE(top.empty());
            EXPECT_EQ(TextsOf(UntilComplete(road.Port(), top), "Name"), (std::vector<std::string>{folder}));
            const std::string inner =
                JobOf(Ask(road.Port(), "<Request><ListObjects ArchivePath=\"Media/" + folder + "\"/></Request>"));
            ASSERT_FALSE(inner.empty());
            EXPECT_EQ(TextsOf(UntilComplete(road.Port(), inner), "Name"),
                      (std::vector<std::string>{"f.bin", "m.bin"}));
        }
        EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
    }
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
    // The temporary names lay in the placed Temp folder (fs0/tmp, never tmp), and the folders the
    // restore made for them went with them.
    EXPECT_FALSE(fs::exists(road.server->Path("fs0/tmp"))) << testing::PrintToString(EntriesBelow(road.server->Folder()));
    EXPECT_FALSE(fs::exists(road.server->Path("tmp")));
    // A Temp folder that was there before stays; only what the job made goes.
    fs::create_directories(road.server->Path("fs0/tmp"));
    Reply again = RunJob(road.Port(), "<Request><Restore Priority=\"1\" ServerID=\"Clip\" "
                                      "ServerPath=\"fs0/again\" ArchivePath=\"Clips\" AssetName=\"a\"/></Request>");
    ASSERT_EQ(again.Text("State"), L"Complete") << again.text;
    EXPECT_EQ(EntriesBelow(road.server->Path("fs0/tmp")), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(road.server->Path("fs0/tmp")));

    // The restored description opens again through the share view.
    ScopedEnv shares("TAVFLOW_SHARES", "127.0.0.1=" + road.server->Folder());
    OmMediaQueryEx query(2);
    ASSERT_TRUE(query.setFile("\\\\127.0.0.1\\fs0\\restored\\a.mov", false));
    OmMediaInfo info;
    ASSERT_TRUE(query.getMovieInfo(&info));
    EXPECT_EQ(info.numMediaFiles, 3u);
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// ---- clips: the metadata file's place, what a restore finds, and faults in the middle ---------

// A clip on the FTP server: the description fs0/clips/a.mov lists itself and the media, whose
// files are written with the given sizes below fs0/clips.
void WriteClip(const MainRoad& road, const std::vector<std::pair<std::string, size_t>>& media)
{
    std::string description = "TAVFLOW-MOVIE 1\nmedia a.mov\n";
    unsigned seed = 20;
    for (const auto& [path, size] : media)
    {
        description += "media " + path + "\n";
        WriteWholeFile(road.server->Path("fs0/clips/" + path), PatternBytes(size, ++seed));
    }
    WriteWholeFile(road.server->Path("fs0/clips/a.mov"), description);
}

// The clip fs0/clips/a.mov archived as Clips/a, with search metadata (so the metadata file names
// its essence files) unless told otherwise; Move when move is set.
std::string ClipRequest(bool move = false, bool searchMetadata = true)
{
    const std::string verb = move ? "Move" : "Archive";
    return "<Request><" + verb + " Priority=\"1\" ServerID=\"Clip\" ServerPath=\"fs0/clips\" ArchivePath=\"Clips\" "
           "AssetName=\"a\">" +
           std::string(searchMetadata ? "<SearchMetadata><Column Name=\"Title\" Select=\"Clip A\"/></SearchMetadata>"
                                      : "") +
           "</" + verb + "></Request>";
}

std::string ClipRestore(const std::string& serverPath)
{
    return "<Request><Restore Priority=\"1\" ServerID=\"Clip\" ServerPath=\"" + serverPath +
           "\" ArchivePath=\"Clips\" AssetName=\"a\"/></Request>";
}

TEST(QuelloryClipRules, AFileInTheMetadataFilePlaceIsRefusedBeforeAnythingIsArchived)
{
    MainRoad road(Kind(FtpServer::Kind::Pyftpdlib));
    ASSERT_TRUE(road.started) << road.service.Output();
    const std::vector<std::string> before = EntriesBelow(road.Archived(""));
    // The metadata file is asset.xml; the name is compared as the system compares it, without case.
    for (const std::string name : {"asset.xml", "Asset.XML"})
    {
        SCOPED_TRACE(name);
        WriteClip(road, {{"media.dir/a.v0.mxf", 30000}, {name, 500}});
        Reply clip = RunJob(road.Port(), ClipRequest());
        ASSERT_EQ(clip.root, L"Fault") << clip.text;
        EXPECT_EQ(clip.Event(), 0xC0001782u) << clip.text;
        EXPECT_NE(clip.text.find(name), std::string::npos) << clip.text;
        EXPECT_EQ(EntriesBelow(road.Archived("")), before);
        fs::remove_all(road.server->Path("fs0/clips"));
    }
    // A plain file of that name through the protocol item: its restore would take it for the
    // metadata file, so it is refused as well.
    WriteWholeFile(road.server->Path("src/asset.xml"), PatternBytes(700, 3));
    Reply plain = RunJob(road.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Media\">" +
                                          road.FileEntry("src/asset.xml") + "</Archive></Request>");
    ASSERT_EQ(plain.root, L"Fault") << plain.text;
    EXPECT_EQ(plain.Event(), 0xC0001782u) << plain.text;
    EXPECT_EQ(EntriesBelow(road.Archived("")), before);
    // Deeper in the clip the name is a media file like any other (see the restore below).
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

TEST(QuelloryClipRules, OnlyTheMetadataFileAtTheTopIsLeftOutOfARestore)
{
    MainRoad road(Kind(FtpServer::Kind::Pyftpdlib));
    ASSERT_TRUE(road.started) << road.service.Output();
    WriteClip(road, {{"media.dir/a.v0.mxf", 30000}, {"media.dir/asset.xml", 900}, {"media.dir/sub/ASSET.XML", 400}});
    Reply archived = RunJob(road.Port(), ClipRequest());
    ASSERT_EQ(archived.Text("State"), L"Complete") << archived.text;
    const std::vector<std::string> media = {"a.mov", "media.dir/a.v0.mxf", "media.dir/asset.xml",
                                            "media.dir/sub/ASSET.XML"};
    for (const std::string& name : media)
        EXPECT_EQ(Sha256(road.Archived("Clips/a/" + name)), Sha256(road.server->Path("fs0/clips/" + name))) << name;
    EXPECT_TRUE(FileExists(road.Archived("Clips/a/asset.xml")));

    Reply restored = RunJob(road.Port(), ClipRestore("fs0/restored"));
    ASSERT_EQ(restored.Text("State"), L"Complete") << restored.text;
    EXPECT_EQ(restored.Text("TotalFiles"), L"4") << restored.text;
    EXPECT_EQ(FilesBelow(road.server->Path("fs0/restored")), media);
    for (const std::string& name : media)
        EXPECT_EQ(Sha256(road.server->Path("fs0/restored/" + name)), Sha256(road.server->Path("fs0/clips/" + name)))
            << name;
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// The movie description lists the clip's files whatever metadata the clip was archived with:
// with search metadata, without, and with no metadata file at all.
struct EssenceCheck
{
    const char* name;
    bool searchMetadata;
    std::string metadataFile;  // the service's AssetMetadataFile
};

void PrintTo(const EssenceCheck& check, std::ostream* os)
{
    *os << check.name;
}

class QuelloryEssenceChecks : public testing::TestWithParam<EssenceCheck>
{
};

TEST_P(QuelloryEssenceChecks, ARestoreThatCannotFindAnEssenceFileSendsNothing)
{
    const EssenceCheck& check = GetParam();
    MainRoad road(Kind(FtpServer::Kind::Pyftpdlib), check.metadataFile);
    ASSERT_TRUE(road.started) << road.service.Output();
    WriteClip(road, {{"media.dir/a.v0.mxf", 30000}, {"media.dir/a.a0.wav", 7000}});
    Reply archived = RunJob(road.Port(), ClipRequest(false, check.searchMetadata));
    ASSERT_EQ(archived.Text("State"), L"Complete") << archived.text;
    EXPECT_EQ(FileExists(road.Archived("Clips/a/asset.xml")), !check.metadataFile.empty());
    ASSERT_TRUE(fs::remove(road.Archived("Clips/a/media.dir/a.a0.wav")));
    fs::create_directories(road.server->Path("fs0/restored"));
    ASSERT_TRUE(road.server->ClearTranscriptWhenIdle()) << road.server->Log();

    Reply restored = RunJob(road.Port(), ClipRestore("fs0/restored"));
    ASSERT_EQ(restored.root, L"Fault") << restored.text;
    EXPECT_EQ(restored.Event(), 0xC0001783u) << restored.text;
    EXPECT_NE(restored.text.find("media.dir\\a.a0.wav"), std::string::npos) << restored.text;
    EXPECT_EQ(road.server->Transcript(), std::vector<std::string>{});
    EXPECT_EQ(EntriesBelow(road.server->Path("fs0/restored")), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(road.server->Path("fs0/tmp")));
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

INSTANTIATE_TEST_SUITE_P(Rows, QuelloryEssenceChecks,
                         testing::Values(EssenceCheck{"WithSearchMetadata", true, "asset.xml"},
                                         EssenceCheck{"WithoutSearchMetadata", false, "asset.xml"},
                                         EssenceCheck{"WithoutAMetadataFile", false, ""}),
                         [](const testing::TestParamInfo<EssenceCheck>& info) { return std::string(info.param.name); });

// Movies the service can't archive, each with a text the client can act on, naming the movie
// (and the media file where one is at fault); nothing reaches the archive.
TEST(QuelloryClipRules, AMovieThatCannotBeArchivedIsNamedWithItsReason)
{
    struct Case
    {
        const char* name;
        std::string description;  // of fs0/clips/a.mov
        const char* code;
        std::vector<std::string> texts;  // each in the Message
    };
    const std::string longName = std::string(250, 'v') + ".mxf";
    const std::vector<Case> cases = {
        {"a description that does not list itself", "TAVFLOW-MOVIE 1\nmedia media.dir/a.v0.mxf\n", "13",
         {"<Message>The movie description \\\\127.0.0.1\\fs0\\clips\\a.mov does not list itself"}},
        // The system's text of the code, naming the movie.
        {"no description", "a movie of another kind\n", "13",
         {"<Message>The data is invalid", "Object=\"\\\\127.0.0.1\\fs0\\clips\\a.mov\""}},
        {"a media path over the limit", "TAVFLOW-MOVIE 1\nmedia a.mov\nmedia media.dir/" + longName + "\n", "122",
         {"<Message>Media file 1 of the movie fs0\\clips\\a.mov has a path longer than the limit of 259 bytes: "
          "\\\\127.0.0.1\\fs0\\clips\\media.dir\\" + longName + "</Message>"}},
    };
    MainRoad road(Kind(FtpServer::Kind::Pyftpdlib));
    ASSERT_TRUE(road.started) << road.service.Output();
    WriteWholeFile(road.server->Path("fs0/clips/media.dir/a.v0.mxf"), PatternBytes(30000, 3));
    const std::vector<std::string> before = EntriesBelow(road.Archived(""));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteWholeFile(road.server->Path("fs0/clips/a.mov"), c.description);
        Reply archived = RunJob(road.Port(), ClipRequest());
        ASSERT_EQ(archived.root, L"Fault") << archived.text;
        EXPECT_EQ(archived.Text("Code"), WideFromUtf8(c.code)) << archived.text;
        // In the Message, or (a system error's object) in its Class.
        for (const std::string& text : c.texts)
            EXPECT_NE(archived.text.find(text), std::string::npos) << text << " in " << archived.text;
        EXPECT_EQ(archived.text.find("Error message"), std::string::npos) << archived.text;
        EXPECT_EQ(EntriesBelow(road.Archived("")), before);
    }
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// Faults in the middle of a clip job: the archive (files and folders) and the server are left
// exactly as they were.
struct ClipFault
{
    const char* name;
    std::string mode;                  // of the scripted FTP server
    std::vector<std::string> replies;  // replaced replies
    bool move;
    bool killServer;                   // once the first media file is on its way
    bool missingMedia;                 // the description lists a file the server does not have
};

class QuelloryClipFaults : public testing::TestWithParam<ClipFault>
{
};

TEST_P(QuelloryClipFaults, LeaveTheArchiveAndTheServerAsTheyWere)
{
    const ClipFault& fault = GetParam();
    FtpServer::Options options = Kind(FtpServer::Kind::Pyftpdlib, fault.mode);
    options.replies = fault.replies;
    MainRoad road(options);
    ASSERT_TRUE(road.started) << road.service.Output();
    WriteClip(road, {{"media.dir/a.v0.mxf", 3 * 1024 * 1024}, {"media.dir/a.v1.mxf", 200000},
                     {"media.dir/a.a0.wav", 70000}});
    if (fault.missingMedia)
    {
        WriteWholeFile(road.server->Path("fs0/clips/a.mov"),
                       ReadWholeFile(road.server->Path("fs0/clips/a.mov")) + "media media.dir/gone.mxf\n");
    }
    // Something of another job the fault must not touch.
    WriteWholeFile(road.Archived("Clips/other/o.mxf"), "archived before");
    const std::vector<std::string> archive = EntriesBelow(road.Archived(""));
    const std::vector<std::string> server = EntriesBelow(road.server->Folder());
    ASSERT_TRUE(road.server->ClearTranscriptWhenIdle()) << road.server->Log();

    const std::string submitted = Ask(road.Port(), ClipRequest(fault.move));
    const std::string job = JobOf(submitted);
    ASSERT_FALSE(job.empty()) << submitted;
    if (fault.killServer)
    {
        // The stalling server holds the first download open; it goes away in the middle of it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool retrieving = false;
        while (!retrieving && std::chrono::steady_clock::now() < deadline)
        {
            for (const std::string& line : road.server->Transcript())
                retrieving = retrieving || line.rfind("RETR ", 0) == 0;
            if (!retrieving)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(retrieving) << testing::PrintToString(road.server->Transcript());
        road.server->Kill();
    }
    const std::vector<std::string> replies = UntilComplete(road.Port(), job);
    ASSERT_FALSE(replies.empty());
    Reply reply(replies.back());
    EXPECT_EQ(reply.root, L"Fault") << reply.text;
    EXPECT_EQ(EntriesBelow(road.Archived("")), archive);
    EXPECT_EQ(EntriesBelow(road.server->Folder()), server);
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

std::string ClipFaultName(const testing::TestParamInfo<ClipFault>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, QuelloryClipFaults,
    testing::Values(ClipFault{"MissingMedia", "plain", {}, false, false, true},
                    ClipFault{"ServerKilledMidClip", "stall", {}, false, true, false},
                    ClipFault{"MoveWithARefusedDownload", "plain", {"RETR fs0/clips/media.dir/a.a0.wav=550 Refused."},
                              true, false, false},
                    ClipFault{"MoveWithServerKilledMidClip", "stall", {}, true, true, false}),
    ClipFaultName);

// The commands of a transcript with this verb, their arguments in order.
std::vector<std::string> Arguments(const std::vector<std::string>& transcript, const std::string& verb)
{
    std::vector<std::string> arguments;
    for (const std::string& line : transcript)
        if (line.rfind(verb + " ", 0) == 0)
            arguments.push_back(line.substr(verb.size() + 1));
    return arguments;
}

// A player that opens a clip while a job commits reads a description whose files are in place
// already: the description is the last file put into place and the last committed, archive and
// restore alike.
TEST(QuelloryClipRules, TheDescriptionGoesIntoPlaceAfterItsMedia)
{
    MainRoad road(Kind(FtpServer::Kind::Pyftpdlib));
    ASSERT_TRUE(road.started) << road.service.Output();
    std::vector<std::pair<std::string, size_t>> media = {{"top.wav", 700}};
    for (int i = 0; i < 40; ++i)
        media.push_back({"media.dir/v" + std::to_string(i) + ".mxf", 1000 + i});
    WriteClip(road, media);
    std::vector<std::string> files = {"a.mov"};
    for (const auto& entry : media)
        files.push_back(entry.first);
    // An older clip of the same files where the restore goes.
    for (const std::string& file : files)
        WriteWholeFile(road.server->Path("fs0/old/" + file), "old " + file);
    ASSERT_TRUE(road.server->ClearTranscriptWhenIdle()) << road.server->Log();

    // A move's sources leave the server as the job commits them.
    Reply moved = RunJob(road.Port(), ClipRequest(true));
    ASSERT_EQ(moved.Text("State"), L"Complete") << moved.text;
    const std::vector<std::string> deleted = Arguments(road.server->Transcript(), "DELE");
    ASSERT_EQ(deleted.size(), files.size()) << testing::PrintToString(deleted);
    EXPECT_EQ(deleted.back(), "fs0/clips/a.mov") << testing::PrintToString(deleted);
    ASSERT_TRUE(road.server->ClearTranscriptWhenIdle()) << road.server->Log();

    // A restore over the older clip renames each file into place, then deletes the old ones.
    Reply restored = RunJob(road.Port(), ClipRestore("fs0/old"));
    ASSERT_EQ(restored.Text("State"), L"Complete") << restored.text;
    const std::vector<std::string> transcript = road.server->Transcript();
    std::vector<std::string> intoPlace;
    for (const std::string& target : Arguments(transcript, "RNTO"))
        if (target.rfind("fs0/old/", 0) == 0 &&
            std::find(files.begin(), files.end(), target.substr(std::string("fs0/old/").size())) != files.end())
            intoPlace.push_back(target);
    ASSERT_EQ(intoPlace.size(), files.size()) << testing::PrintToString(transcript);
    EXPECT_EQ(intoPlace.back(), "fs0/old/a.mov") << testing::PrintToString(intoPlace);
    const std::vector<std::string> oldOnes = Arguments(transcript, "DELE");
    ASSERT_EQ(oldOnes.size(), files.size()) << testing::PrintToString(transcript);
    EXPECT_NE(oldOnes.back().find("a.mov"), std::string::npos) << testing::PrintToString(oldOnes);
    for (const std::string& file : files)
        EXPECT_EQ(Sha256(road.server->Path("fs0/old/" + file)), Sha256(road.Archived("Clips/a/" + file))) << file;
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

TEST(QuelloryClipRules, AMovedClipLeavesTheServerOnlyOnceArchived)
{
    MainRoad road(Kind(FtpServer::Kind::Pyftpdlib));
    ASSERT_TRUE(road.started) << road.service.Output();
    WriteClip(road, {{"media.dir/a.v0.mxf", 30000}, {"media.dir/a.a0.wav", 7000}});
    const std::vector<std::string> media = {"a.mov", "media.dir/a.a0.wav", "media.dir/a.v0.mxf"};
    std::vector<std::string> digests;
    for (const std::string& name : media)
        digests.push_back(Sha256(road.server->Path("fs0/clips/" + name)));
    Reply moved = RunJob(road.Port(), ClipRequest(true));
    ASSERT_EQ(moved.Text("State"), L"Complete") << moved.text;
    for (size_t i = 0; i < media.size(); ++i)
    {
        EXPECT_EQ(Sha256(road.Archived("Clips/a/" + media[i])), digests[i]) << media[i];
        EXPECT_FALSE(fs::exists(road.server->Path("fs0/clips/" + media[i]))) << media[i];
    }
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}

// The resident memory of a process in KiB (0 when it can't be read).
long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// The service's resident memory in KiB once the job before this one is gone from its completed
// list (one ended job is kept): the engine then gives back what the allocator holds, and on a
// loaded machine that may take a moment after the job shows Complete, so the lowest of a few
// readings counts. An idle service's memory only falls by that giving back.
long SettledResidentKiB(const MainRoad& road, const std::string& previousJob)
{
    if (!previousJob.empty())
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        Reply status(Ask(road.Port(), "<Request><GetStatus JobID=\"" + previousJob + "\"/></Request>"));
        while (status.root != L"Fault" && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = Reply(Ask(road.Port(), "<Request><GetStatus JobID=\"" + previousJob + "\"/></Request>"));
        }
        EXPECT_EQ(status.Event(), 0xC00007D0u) << "job " << previousJob << " still kept: " << status.text;
    }
    long lowest = 0;
    for (int reading = 0; reading < 5; ++reading)
    {
        if (reading > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long resident = ResidentKiB(road.service.Pid());
        if (resident > 0 && (lowest == 0 || resident < lowest))
            lowest = resident;
    }
    return lowest;
}

// Large clip jobs one after another keep the service's memory where the first of them took it:
// what a job's threads freed is given back once it has ended (only one ended job is kept here).
// Without that, glibc's thread arenas kept it: 46 MB after the second job, 72 MB after the tenth
// and 73 MB after the twentieth, where it now stays at 39 to 42 MB. Sanitizers' allocators keep
// freed memory aside on purpose: the tree without sanitizers runs this one (label plain).
TEST(QuelloryClipMemory, ManyLargeClipJobsLeaveTheResidentMemoryFlat)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory aside on purpose";
#endif
    MainRoad road(Kind(FtpServer::Kind::Pyftpdlib), "asset.xml", "<CompletedRequestsToKeep>1</CompletedRequestsToKeep>");
    ASSERT_TRUE(road.started) << road.service.Output();
    std::vector<std::pair<std::string, size_t>> media;
    for (int i = 0; i < 1500; ++i)
        media.push_back({"media.dir/m" + std::to_string(i) + ".mxf", 100 + i % 7});
    WriteClip(road, media);
    std::vector<long> resident;  // KiB after each job
    std::string previousJob;
    for (int job = 1; job <= 20; ++job)
    {
        const std::string submitted =
            Ask(road.Port(), "<Request><Archive Priority=\"1\" ServerID=\"Clip\" ServerPath=\"fs0/clips\" "
                             "ArchivePath=\"Clips" + std::to_string(job) + "\" AssetName=\"a\"/></Request>");
        const std::string id = JobOf(submitted);
        ASSERT_FALSE(id.empty()) << submitted;
        const std::vector<std::string> replies = UntilComplete(road.Port(), id, std::chrono::seconds(300));
        ASSERT_FALSE(replies.empty());
        Reply archived(replies.back());
        ASSERT_EQ(archived.Text("State"), L"Complete") << archived.text;
        resident.push_back(SettledResidentKiB(road, previousJob));
        ASSERT_GT(resident.back(), 0);
        previousJob = id;
    }
    std::printf("resident KiB after each job: %s\n", testing::PrintToString(resident).c_str());
    // Generous: one job's records and the allocator's kept free memory come and go between jobs.
    const long allowed = resident[1] + 10 * 1024;
    EXPECT_LE(resident[9], allowed) << testing::PrintToString(resident);
    EXPECT_LE(resident[19], allowed) << testing::PrintToString(resident);
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}
#endif

INSTANTIATE_TEST_SUITE_P(Servers, QuelloryMainRoad, testing::Values(FtpServer::Kind::Pyftpdlib, FtpServer::Kind::Vsftpd),
                         KindName);
