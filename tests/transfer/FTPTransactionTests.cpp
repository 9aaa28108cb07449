// FTP transactions and operations driven as the engine drives them, with the fake request over a
// simulated archive volume and real FTP servers on loopback.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "core/CommitJournal.h"
#include "platform/Files.h"
#include "platform/Strings.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/FtpServers.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/FTPTestArchive.h"
#include "tests/transfer/FTPTransactionWorld.h"
#include "tests/transfer/PlainCheckValues.h"
#include "transfer/FTPClient.h"
#include "transfer/ServerNames.h"

using namespace ftptest;

namespace {
struct Kind
{
    FtpServer::Kind kind;
    bool passive;
};

class FTPTransactionServers : public testing::TestWithParam<Kind>
{
};

std::string KindName(const testing::TestParamInfo<Kind>& info)
{
    return std::string(info.param.kind == FtpServer::Kind::Vsftpd ? "vsftpd" : "pyftpdlib") +
           (info.param.passive ? "Passive" : "Active");
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Servers, FTPTransactionServers,
                         // pyftpdlib's active mode with several sessions open loses sessions
                         // (docs/transfer.md, "pyftpdlib in active mode"); the client tests cover it
                         // with one session at a time.
                         testing::Values(Kind{FtpServer::Kind::Vsftpd, true}, Kind{FtpServer::Kind::Vsftpd, false},
                                         Kind{FtpServer::Kind::Pyftpdlib, true}),
                         KindName);

TEST(FTPTransactionPaths, LocalAndTemporaryPathRules)
{
    EXPECT_EQ(CFTPTransaction::LocalPathFor(L"X:\\", L"Vol1/Media", L"", L"a.mxf"), L"X:\\Vol1\\Media\\a.mxf");
    EXPECT_EQ(CFTPTransaction::LocalPathFor(L"X:\\", L"\\Vol1/Media", L"", L"a.mxf"), L"X:\\\\Vol1\\Media\\a.mxf");
    EXPECT_EQ(CFTPTransaction::LocalPathFor(L"X:\\", L"Vol1", L"sub/dir", L"a.mxf"), L"X:\\Vol1\\sub\\dir\\a.mxf");

    struct Case
    {
        const wchar_t* remote;
        const wchar_t* temp;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"media/clips/a.mxf", L"media/temp", L"media/temp/clips/a.mxf"},
        {L"a.mxf", L"tmp", L"tmp/a.mxf"},
        {L"media/a.mxf", L"media", L"media/a.mxf"},
        {L"MEDIA/a.mxf", L"media", L"media/a.mxf"},
        {L"/media/clips/a.mxf", L"/media/temp", L"/media/temp/clips/a.mxf"},
        {L"media//clips/a.mxf", L"media/temp/", L"media/temp/clips/a.mxf"},
        {L"other/a.mxf", L"/", L"/other/a.mxf"},
    };
    for (const Case& c : cases)
    {
        std::wstring result;
        ASSERT_TRUE(CFTPTransaction::TemporaryPathFor(c.remote, c.temp, result).IsOK()) << Utf8FromWide(c.remote);
        EXPECT_EQ(result, c.expected) << Utf8FromWide(c.remote);
    }
    std::wstring result;
    EXPECT_EQ(CFTPTransaction::TemporaryPathFor(L"media/../../etc/a.mxf", L"media/temp", result).ErrorCode(), 87u);
    EXPECT_EQ(CFTPTransaction::TemporaryPathFor(L"./a.mxf", L"tmp", result).ErrorCode(), 87u);
}

TEST_P(FTPTransactionServers, ArchiveWithAndWithoutHash)
{
    FTPTransactionWorld w(GetParam().kind, "plain", GetParam().passive);
    struct File
    {
        std::string name;
        size_t size;
        const wchar_t* hash;
    };
    const std::vector<File> files = {{"f0.bin", 0, nullptr},      {"f1.bin", 1, nullptr},
                                     {"f2.bin", 131072, nullptr}, {"f3.bin", 131073, L"MD5"},
                                     {"f4.bin", 1048577, L"SHA256"}};
    for (const File& f : files)
        WriteWholeFile(w.server->Path("clips/" + f.name), PatternBytes(f.size, static_cast<unsigned>(f.size)));
    for (const File& f : files)
    {
        std::wstring value;
        if (f.hash)
            value = DigestOf(std::wstring(f.hash) == L"MD5" ? "md5sum" : "sha256sum", w.server->Path("clips/" + f.name));
        CStatus s = w.transaction->AddArchiveOperation(CConnectionParams(), W("clips/" + f.name), L"\\Media", L"",
                                                       W(f.name).c_str(), f.hash, f.hash ? value.c_str() : nullptr,
                                                       false, false);
        ASSERT_TRUE(s.IsOK()) << f.name << ": " << Message(s);
    }
    EXPECT_EQ(w.transaction->TotalFiles.load(), files.size());
    EXPECT_EQ(w.transaction->TotalBytes.load(), 0u + 1 + 131072 + 131073 + 1048577);
    // One login for all size queries.
    EXPECT_EQ(w.Traced(L"FTP >>> USER"), 1u);
    CStatus result = w.Run();
    ASSERT_TRUE(result.IsOK()) << Message(result);
    for (const File& f : files)
    {
        EXPECT_EQ(w.Archived("Media/" + f.name), ReadWholeFile(w.server->Path("clips/" + f.name))) << f.name;
        EXPECT_FALSE(w.InArchive("Media/" + f.name + ".tmp")) << f.name;
    }
    EXPECT_EQ(w.transaction->BytesProcessed.load(), w.transaction->TotalBytes.load());
    EXPECT_EQ(w.transaction->FilesProcessed.load(), files.size());
    w.ExpectNoPassword();
}

TEST_P(FTPTransactionServers, WrongHashFailsAndLeavesNothing)
{
    FTPTransactionWorld w(GetParam().kind, "plain", GetParam().passive);
    WriteWholeFile(w.server->Path("h.bin"), PatternBytes(5000));
    ASSERT_TRUE(w.transaction
                    ->AddArchiveOperation(CConnectionParams(), L"h.bin", L"\\Media", L"", L"h.bin", L"MD5",
                                          L"00000000000000000000000000000000", false, false)
                    .IsOK());
    CStatus result = w.Run();
    EXPECT_EQ(result.ErrorEvent(), EVT_HASH_MISMATCH);
    EXPECT_FALSE(w.InArchive("Media/h.bin"));
}

TEST_P(FTPTransactionServers, RestoreThroughTemp)
{
    FTPTransactionWorld w(GetParam().kind, "plain", GetParam().passive);
    std::vector<std::pair<std::string, size_t>> files = {{"r0.bin", 0}, {"r1.bin", 1}, {"r2.bin", 300000}};
    WriteWholeFile(w.server->Path("media/clips/r2.bin"), "the old file");
    for (auto& f : files)
        w.sim.WriteFile(E, "Media/" + f.first, PatternBytes(f.second, 7));
    w.transaction->Temp = L"media/temp";
    for (auto& f : files)
    {
        CStatus s = w.transaction->AddRestoreOperation(CConnectionParams(), W("media/clips/" + f.first), L"\\Media",
                                                       L"", W(f.first).c_str(), false);
        ASSERT_TRUE(s.IsOK()) << Message(s);
    }
    // The old file stays until the new one has arrived.
    EXPECT_EQ(ReadWholeFile(w.server->Path("media/clips/r2.bin")), "the old file");
    CStatus result = w.Run();
    ASSERT_TRUE(result.IsOK()) << Message(result);
    for (auto& f : files)
    {
        EXPECT_EQ(ReadWholeFile(w.server->Path("media/clips/" + f.first)), PatternBytes(f.second, 7)) << f.first;
        EXPECT_FALSE(FileExists(w.server->Path("media/temp/clips/" + f.first))) << f.first;
    }
    EXPECT_GE(w.Traced(L"FTP >>> STOR media/temp/clips/r2.bin"), 1u);
    EXPECT_GE(w.Traced(L"FTP >>> RNTO media/clips/r2.bin"), 1u);
    // The folders the job made for its temporary names go once the old file set aside there has.
    EXPECT_FALSE(std::filesystem::exists(w.server->Path("media/temp")));
    EXPECT_TRUE(std::filesystem::is_directory(w.server->Path("media/clips")));
}

TEST_P(FTPTransactionServers, MoveDeletesTheSourceOnlyInCommit)
{
    FTPTransactionWorld w(GetParam().kind, "plain", GetParam().passive);
    WriteWholeFile(w.server->Path("m.bin"), PatternBytes(4096));
    ASSERT_TRUE(w.transaction->AddArchiveOperation(CConnectionParams(), L"m.bin", L"\\Media", L"", L"m.bin", nullptr,
                                                   nullptr, true, false)
                    .IsOK());
    CTransaction::COperation* op = w.request.Operations().at(0);
    ASSERT_TRUE(w.transaction->Seal().IsOK());
    ASSERT_TRUE(op->StartProcessing().IsOK());
    ASSERT_NE(w.runner.WaitForCompletion(), nullptr);
    ASSERT_TRUE(op->Complete().IsOK());
    ASSERT_TRUE(op->PrepareToCommit().IsOK());
    EXPECT_TRUE(FileExists(w.server->Path("m.bin")));
    ASSERT_TRUE(op->Commit().IsOK());
    EXPECT_FALSE(FileExists(w.server->Path("m.bin")));
    EXPECT_EQ(w.Archived("Media/m.bin"), PatternBytes(4096));
}

// A large file both ways. Archived with its MD5 it is written under its final name, so the
// archive gets check values: they must equal a recomputation from the data alone.
TEST(FTPTransactionLarge, ArchiveWithCheckValuesAndRestore)
{
    FTPTransactionWorld w(FtpServer::Kind::Vsftpd);
    const std::string data = PatternBytes(kLargeFile, 5);
    WriteWholeFile(w.server->Path("clips/big.mxf"), data);
    std::wstring md5 = DigestOf("md5sum", w.server->Path("clips/big.mxf"));
    ASSERT_TRUE(w.transaction
                    ->AddArchiveOperation(CConnectionParams(), L"clips/big.mxf", L"\\Media", L"", L"big.mxf", L"MD5",
                                          md5.c_str(), false, false)
                    .IsOK());
    w.sim.WriteFile(E, "Media/back.mxf", data);
    w.transaction->Temp = L"temp";
    ASSERT_TRUE(w.transaction->AddRestoreOperation(CConnectionParams(), L"clips/back.mxf", L"\\Media", L"",
                                                   L"back.mxf", true)
                    .IsOK());
    CStatus result = w.Run();
    ASSERT_TRUE(result.IsOK()) << Message(result);
    EXPECT_TRUE(w.Archived("Media/big.mxf") == data);
    EXPECT_TRUE(ReadWholeFile(w.server->Path("clips/back.mxf")) == data);
    EXPECT_EQ(w.transaction->BytesProcessed.load(), 2 * kLargeFile);

    std::vector<plain::Record> logged;
    for (const auto& v : w.sim.CheckValues(E))
    {
        if (v.target.find("big.mxf") == std::string::npos)
            continue;
        plain::Record r;
        r.kind = v.kind;
        r.blockSize = v.blockSize;
        r.reduction = v.reduction;
        r.blockStart = v.blockStart;
        r.value = v.value;
        logged.push_back(r);
    }
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    const std::vector<plain::Record> expected = plain::Expected(bytes, {plain::Layout{}}, 0);
    EXPECT_EQ(expected.size(), logged.size());
    EXPECT_TRUE(expected == logged);
}

// An upload the server drops part-way over an existing file: the restore fails, the old file
// stays as it was and Rollback deletes the partial temporary file.
TEST(FTPTransactionScripted, RestoreDroppedMidwayKeepsTheOldFile)
{
    FTPTransactionWorld w(FtpServer::Kind::Pyftpdlib, "drop-upload");
    WriteWholeFile(w.server->Path("media/clips/d.mxf"), "the old file");
    w.sim.WriteFile(E, "Media/d.mxf", PatternBytes(8u << 20, 3));
    w.transaction->Temp = L"media/temp";
    ASSERT_TRUE(w.transaction->AddRestoreOperation(CConnectionParams(), L"media/clips/d.mxf", L"\\Media", L"",
                                                   L"d.mxf", true)
                    .IsOK());
    CStatus result = w.Run();
    EXPECT_FALSE(result.IsOK());
    EXPECT_TRUE(ReadWholeFile(w.server->Path("media/clips/d.mxf")) == "the old file");
    EXPECT_FALSE(FileExists(w.server->Path("media/temp/clips/d.mxf")));
    EXPECT_GE(w.Traced(L"FTP >>> STOR media/temp/clips/d.mxf"), 1u);
}

TEST(FTPTransactionMove, RollbackKeepsTheSourceAndARefusedDeleteFailsTheMove)
{
    {
        FTPTransactionWorld w(FtpServer::Kind::Pyftpdlib);
        WriteWholeFile(w.server->Path("m.bin"), PatternBytes(4096));
        ASSERT_TRUE(w.transaction->AddArchiveOperation(CConnectionParams(), L"m.bin", L"\\Media", L"", L"m.bin",
                                                       nullptr, nullptr, true, false)
                        .IsOK());
        CTransaction::COperation* op = w.request.Operations().at(0);
        ASSERT_TRUE(op->StartProcessing().IsOK());
        ASSERT_NE(w.runner.WaitForCompletion(), nullptr);
        ASSERT_TRUE(op->Complete().IsOK());
        ASSERT_TRUE(op->Rollback().IsOK());
        EXPECT_TRUE(FileExists(w.server->Path("m.bin")));
        EXPECT_FALSE(w.InArchive("Media/m.bin"));
        EXPECT_FALSE(w.InArchive("Media/m.bin.tmp"));
    }
    {
        FTPTransactionWorld w(FtpServer::Kind::Pyftpdlib, "nodelete");
        WriteWholeFile(w.server->Path("m.bin"), PatternBytes(4096));
        ASSERT_TRUE(w.transaction->AddArchiveOperation(CConnectionParams(), L"m.bin", L"\\Media", L"", L"m.bin",
                                                       nullptr, nullptr, true, false)
                        .IsOK());
        CStatus result = w.Run();
        EXPECT_EQ(result.ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY);
        EXPECT_TRUE(FileExists(w.server->Path("m.bin")));
        // The archived copy was committed before the source's delete failed.
        EXPECT_EQ(w.Archived("Media/m.bin"), PatternBytes(4096));
    }
}

TEST_P(FTPTransactionServers, BadRequestsAreRefusedBeforeAnythingHappens)
{
    FTPTransactionWorld w(GetParam().kind, "plain", GetParam().passive);
    WriteWholeFile(w.server->Path("a.bin"), "abc");
    // A size query of a missing file.
    CStatus s = w.transaction->AddArchiveOperation(CConnectionParams(), L"missing.bin", L"\\Media", L"", L"a.bin",
                                                   nullptr, nullptr, false, false);
    EXPECT_EQ(s.ErrorEvent(), EVT_FTP_FILE_NOT_LISTED);
    // Names that would leave the archive root, and a line end in the remote path.
    EXPECT_EQ(w.transaction
                  ->AddArchiveOperation(CConnectionParams(), L"a.bin", L"\\Media\\..\\..", L"", L"a.bin", nullptr,
                                        nullptr, false, false)
                  .ErrorCode(),
              87u);
    EXPECT_EQ(w.transaction
                  ->AddArchiveOperation(CConnectionParams(), L"a.bin", L"\\Media", L"", L"..", nullptr, nullptr, false,
                                        false)
                  .ErrorCode(),
              87u);
    size_t lines = w.request.TraceLines().size();
    EXPECT_EQ(w.transaction
                  ->AddArchiveOperation(CConnectionParams(), L"a.bin\r\nDELE a.bin", L"\\Media", L"", L"a.bin",
                                        nullptr, nullptr, false, false)
                  .ErrorCode(),
              87u);
    // A file in the asset metadata file's place (the top of the object's folder, any case).
    s = w.transaction->AddArchiveOperation(CConnectionParams(), L"a.bin", L"\\Media", L"", L"Asset.Xml", nullptr,
                                           nullptr, false, false);
    EXPECT_EQ(s.ErrorEvent(), EVT_METADATA_FILE_PLACE);
    EXPECT_STREQ(s.ErrorModule(), "FTPTransaction");
    EXPECT_EQ(w.request.TraceLines().size(), lines);
    EXPECT_TRUE(FileExists(w.server->Path("a.bin")));

    // Restores: no Temp, the asset metadata file, a missing archived file.
    w.transaction->Temp.clear();
    w.sim.WriteFile(E, "Media/a.bin", "abc");
    s = w.transaction->AddRestoreOperation(CConnectionParams(), L"a.bin", L"\\Media", L"", L"a.bin", false);
    EXPECT_EQ(s.ErrorEvent(), 0xC000138Au);
    EXPECT_STREQ(s.ErrorModule(), "FTPTransaction");
    w.transaction->Temp = L"tmp";
    EXPECT_TRUE(w.transaction->AddRestoreOperation(CConnectionParams(), L"asset.xml", L"\\Media", L"", L"ASSET.XML", false)
                    .IsOK());
    // Deeper, that name is a media file like any other: not left out (here: not archived, its
    // folder missing, so the restore fails naming it).
    s = w.transaction->AddRestoreOperation(CConnectionParams(), L"sub/asset.xml", L"\\Media", L"sub", L"asset.xml",
                                           false);
    EXPECT_EQ(s.ErrorCode(), 2u);
    EXPECT_EQ(s.ErrorEvent(), EVT_NOT_IN_ARCHIVE);
    EXPECT_NE(s.ErrorMessage().find(L"asset.xml is not in the archive"), std::wstring::npos)
        << Utf8FromWide(s.ErrorMessage());
    s = w.transaction->AddRestoreOperation(CConnectionParams(), L"b.bin", L"\\Media", L"", L"b.bin", false);
    EXPECT_EQ(s.ErrorCode(), 2u);
    // Said as what it is, for a missing file and a missing folder alike (not "Not a directory").
    EXPECT_EQ(s.ErrorEvent(), EVT_NOT_IN_ARCHIVE);
    EXPECT_NE(s.ErrorMessage().find(L"Media\\b.bin is not in the archive"), std::wstring::npos)
        << Utf8FromWide(s.ErrorMessage());
    s = w.transaction->AddRestoreOperation(CConnectionParams(), L"b.bin", L"\\Nowhere", L"", L"b.bin", false);
    EXPECT_EQ(s.ErrorEvent(), EVT_NOT_IN_ARCHIVE);
    EXPECT_NE(s.ErrorMessage().find(L"Nowhere\\b.bin is not in the archive"), std::wstring::npos)
        << Utf8FromWide(s.ErrorMessage());
    EXPECT_TRUE(w.request.Operations().empty());
    EXPECT_EQ(w.transaction->TotalFiles.load(), 0u);
}

TEST(FTPTransactionAdd, ARefusedOperationIsDeletedAndNotCounted)
{
    FTPTransactionWorld w(FtpServer::Kind::Pyftpdlib);
    WriteWholeFile(w.server->Path("a.bin"), "abc");
    w.request.addOperationResult = CErrorGenMessage("Test", __LINE__)(EVT_OPERATION_JOB_ENDED);
    CStatus s = w.transaction->AddArchiveOperation(CConnectionParams(), L"a.bin", L"\\Media", L"", L"a.bin", nullptr,
                                                   nullptr, false, false);
    EXPECT_EQ(s.ErrorEvent(), EVT_OPERATION_JOB_ENDED);
    EXPECT_EQ(w.transaction->TotalFiles.load(), 0u);
    EXPECT_EQ(w.transaction->TotalBytes.load(), 0u);
    EXPECT_TRUE(w.request.Operations().empty());
}

// ---- a failed restore leaves the server as it was -------------------------------------------------

namespace {
const std::string kOldA = "the old a", kOldB = "the old b";

// A file's content on a server, or "(missing)".
std::string OnServer(const FtpServer& server, const std::string& relative)
{
    return FileExists(server.Path(relative)) ? ReadWholeFile(server.Path(relative)) : "(missing)";
}

// The later of two operations in the order the transaction prepares them (by address).
CTransaction::COperation* PreparedLast(const std::vector<CTransaction::COperation*>& ops)
{
    return *std::max_element(ops.begin(), ops.end(), std::less<CTransaction::COperation*>());
}
}  // namespace

// Two restores over old files; the job fails after the first has put its file in place. Both
// old files stay, and nothing of the job is left (its temporary files and the folders it made).
TEST_P(FTPTransactionServers, AFailedCommitLeavesEveryOldFile)
{
    struct Case
    {
        const char* name;
        bool uploadGone;  // the later operation's temporary file is gone before the commit
        bool metadataFails;
    };
    for (const Case c : {Case{"a later operation's upload is gone", true, false},
                         Case{"the metadata commit fails", false, true}})
    {
        SCOPED_TRACE(c.name);
        FTPTransactionWorld w(GetParam().kind, "plain", GetParam().passive);
        WriteWholeFile(w.server->Path("media/clips/a.mxf"), kOldA);
        WriteWholeFile(w.server->Path("media/clips/b.mxf"), kOldB);
        const std::vector<std::string> before = TreeOf(w.server->Folder());
        w.transaction->Temp = L"media/temp";
        w.AddRestore("a.mxf", "media/clips/a.mxf", PatternBytes(70000, 1));
        w.AddRestore("b.mxf", "media/clips/b.mxf", PatternBytes(90000, 2));
        if (c.metadataFails)
            w.request.commitMetadataResult = CErrorGenMessage("Test", __LINE__)(0xC0000BBDu, L"metadata");
        CStatus result = w.Run([&] {
            if (c.uploadGone)
            {
                std::wstring temporary = PreparedLast(w.request.Operations())->GetTemporaryPath();
                ASSERT_EQ(std::remove(w.server->Path(Utf8FromWide(temporary)).c_str()), 0);
            }
        });
        EXPECT_FALSE(result.IsOK());
        EXPECT_EQ(OnServer(*w.server, "media/clips/a.mxf"), kOldA);
        EXPECT_EQ(OnServer(*w.server, "media/clips/b.mxf"), kOldB);
        EXPECT_EQ(TreeOf(w.server->Folder()), before);
    }
}

// One restore over an old file, with one step of its commit refused or cut off (a reply lost
// after the server made the change): the final name holds the old file, or, once Commit has
// begun, the new one; never neither.
TEST(FTPTransactionCommit, EveryFailingStepLeavesTheOldFileOrTheNew)
{
    struct Case
    {
        const char* name;
        std::string rule;
        bool committed;        // the failure comes after the commit point: the new file stays
        bool oldFileLeftAside;  // the old file stays under its name of our own
    };
    const Case cases[] = {
        {"the upload's rename is refused", "[2]RNTO media/clips/b.mxf=550 Refused.", false, false},
        {"the old file's move aside is refused", "RNTO media/temp/clips/b.mxf.old.*=550 Refused.", false, false},
        {"the upload's rename is made, its reply lost", "[1]RNTO media/clips/b.mxf=!drop", false, false},
        {"the move aside is made, its reply lost", "[1]RNTO media/temp/clips/b.mxf.old.*=!drop", false, false},
        {"the connection closes at the upload's rename", "[1]RNTO media/clips/b.mxf=421 Closing.", false, false},
        {"the old file's delete is refused", "DELE media/temp/clips/b.mxf.old.*=550 Refused.", true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FtpServer::Options o;
        o.replies = {c.rule};
        FTPTransactionWorld w(o);
        WriteWholeFile(w.server->Path("media/clips/b.mxf"), kOldB);
        w.transaction->Temp = L"media/temp";
        const std::string fresh = PatternBytes(90000, 3);
        w.AddRestore("b.mxf", "media/clips/b.mxf", fresh);
        CStatus result = w.Run();
        EXPECT_FALSE(result.IsOK());
        EXPECT_TRUE(OnServer(*w.server, "media/clips/b.mxf") == (c.committed ? fresh : kOldB));
        std::vector<std::string> tree = TreeOf(w.server->Folder());
        if (c.oldFileLeftAside)
        {
            ASSERT_EQ(tree.size(), 6u);  // media/, clips/, b.mxf, temp/, temp/clips/, the old file
            EXPECT_EQ(tree[5].rfind("media/temp/clips/b.mxf.old.", 0), 0u) << tree[5];
            EXPECT_EQ(OnServer(*w.server, tree[5]), kOldB);
        }
        else
        {
            EXPECT_EQ(tree, (std::vector<std::string>{"media/", "media/clips/", "media/clips/b.mxf"}));
        }
    }
}

// A server that ignores case (as Windows servers do), Temp spelt otherwise than the file's own
// folder: the temporary name would be the final file itself. Nothing is deleted while the job is
// built, the upload takes a name of its own, and a failed job leaves the old file.
TEST(FTPTransactionCase, TempThatIsTheFinalFolderInAnotherCase)
{
    struct Case
    {
        const char* temp;
        const char* remote;
        const char* onDisk;  // the file as the server stores it
    };
    const Case cases[] = {{"clips", "Clips/a.mxf", "Clips/a.mxf"}, {"MEDIA/Clips/", "media/clips/a.mxf", "media/clips/a.mxf"}};
    for (const Case& c : cases)
    {
        for (bool fails : {false, true})
        {
            SCOPED_TRACE(std::string(c.remote) + (fails ? ", failing" : ""));
            FTPTransactionWorld w(FtpServer::Kind::Pyftpdlib, "casefold");
            WriteWholeFile(w.server->Path(c.onDisk), kOldA);
            w.transaction->Temp = W(c.temp);
            const std::string fresh = PatternBytes(50000, 4);
            w.AddRestore("a.mxf", c.remote, fresh);
            EXPECT_EQ(OnServer(*w.server, c.onDisk), kOldA);
            if (fails)
                w.request.commitMetadataResult = CErrorGenMessage("Test", __LINE__)(0xC0000BBDu, L"metadata");
            CStatus result = w.Run();
            EXPECT_EQ(result.IsOK(), !fails) << Message(result);
            EXPECT_TRUE(OnServer(*w.server, c.onDisk) == (fails ? kOldA : fresh));
            std::vector<std::string> tree = TreeOf(w.server->Folder());
            EXPECT_EQ(std::count_if(tree.begin(), tree.end(), [](const std::string& e) { return e.back() != '/'; }), 1)
                << tree.back();
        }
    }
}

// Temp is the file's own folder: the upload goes under a name of its own there, so an upload the
// server drops leaves the old file whole, and a good one replaces it.
TEST(FTPTransactionScripted, TempThatIsTheFilesOwnFolderKeepsTheOldFileUntilCommit)
{
    for (bool drop : {true, false})
    {
        SCOPED_TRACE(drop ? "upload dropped" : "upload whole");
        FTPTransactionWorld w(FtpServer::Kind::Pyftpdlib, drop ? "drop-upload" : "plain");
        WriteWholeFile(w.server->Path("media/clips/d.mxf"), kOldA);
        w.transaction->Temp = L"media/clips";
        const std::string fresh = PatternBytes(1u << 20, 5);
        w.AddRestore("d.mxf", "media/clips/d.mxf", fresh);
        CStatus result = w.Run();
        EXPECT_EQ(result.IsOK(), !drop) << Message(result);
        EXPECT_TRUE(OnServer(*w.server, "media/clips/d.mxf") == (drop ? kOldA : fresh));
        EXPECT_EQ(TreeOf(w.server->Folder()), (std::vector<std::string>{"media/", "media/clips/", "media/clips/d.mxf"}));
        const std::vector<std::wstring> lines = w.request.TraceLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), L"FTP >>> DELE media/clips/d.mxf"), 0);
        EXPECT_GE(w.Traced(L"FTP >>> STOR media/clips/d.mxf."), 1u);
    }
}

// The server refuses for good every rename onto one restore's final name: its upload's rename,
// and then the old file's way back. The rollback goes on past the refused step (every other undo
// of the job done, the uploads deleted, the folders emptied removed), and the job's failure,
// still the server's refusal, and the event log name where the old file is left and where it
// belongs.
TEST(FTPTransactionRollback, ARefusedRenameBackEndsNothingElseAndIsNamed)
{
    TempDir events("ftp-undo-events");
    ScopedEnv log("TAVFLOW_EVENT_LOG", events.Sub("events.log"));
    FtpServer::Options o;
    o.replies = {"RNTO media/clips/b.mxf=550 Refused."};
    FTPTransactionWorld w(o);
    WriteWholeFile(w.server->Path("media/clips/a.mxf"), kOldA);
    WriteWholeFile(w.server->Path("media/clips/b.mxf"), kOldB);
    w.transaction->Temp = L"media/temp";
    w.AddRestore("a.mxf", "media/clips/a.mxf", PatternBytes(70000, 1));
    w.AddRestore("b.mxf", "media/clips/b.mxf", PatternBytes(90000, 2));
    CStatus result = w.Run();
    ASSERT_FALSE(result.IsOK());
    EXPECT_EQ(result.ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY) << Message(result);
    EXPECT_EQ(OnServer(*w.server, "media/clips/a.mxf"), kOldA);
    // Only b's old file is left of the job, under its name of our own, in the folders that hold it.
    const std::vector<std::string> tree = TreeOf(w.server->Folder());
    ASSERT_EQ(tree.size(), 6u) << testing::PrintToString(tree);
    EXPECT_EQ(std::vector<std::string>(tree.begin(), tree.begin() + 5),
              (std::vector<std::string>{"media/", "media/clips/", "media/clips/a.mxf", "media/temp/",
                                        "media/temp/clips/"}));
    const std::string aside = tree[5];
    ASSERT_EQ(aside.rfind("media/temp/clips/b.mxf.old.", 0), 0u) << aside;
    EXPECT_EQ(OnServer(*w.server, aside), kOldB);
    const std::string message = Message(result);
    EXPECT_NE(message.find("550 Refused."), std::string::npos) << message;
    EXPECT_NE(message.find(aside), std::string::npos) << message;
    EXPECT_NE(message.find("media/clips/b.mxf "), std::string::npos) << message;
    const std::string logged = events.ReadFile("events.log");
    EXPECT_NE(logged.find("id=0xC000178A"), std::string::npos) << logged;
    EXPECT_NE(logged.find(aside), std::string::npos) << logged;
}

// The rollback of a suspended restore whose upload still runs stops the upload first: its end is
// never reported, and its file goes from the server.
TEST(FTPTransactionRollback, AnUploadStillRunningIsStoppedBeforeItsFileGoes)
{
    FTPTransactionWorld w(FtpServer::Kind::Pyftpdlib, "slow-upload");
    WriteWholeFile(w.server->Path("media/clips/s.mxf"), kOldA);
    w.transaction->Temp = L"media/temp";
    w.AddRestore("s.mxf", "media/clips/s.mxf", PatternBytes(4u << 20, 6));  // a minute at the server's pace
    ASSERT_TRUE(w.transaction->Seal().IsOK());
    CTransaction::COperation* op = w.request.Operations().at(0);
    ASSERT_TRUE(op->Start().IsOK());
    ASSERT_TRUE(op->Suspend().IsOK());
    CStatus rolledBack = op->Rollback();
    EXPECT_TRUE(rolledBack.IsOK()) << Message(rolledBack);
    EXPECT_FALSE(w.runner.HasCompletion());
    EXPECT_EQ(OnServer(*w.server, "media/clips/s.mxf"), kOldA);
    EXPECT_EQ(TreeOf(w.server->Folder()), (std::vector<std::string>{"media/", "media/clips/", "media/clips/s.mxf"}));
}

// The archive refuses a check-value record (as a full disk would): the job fails with the
// archive's own error, not with a complaint about the server's reply to the aborted transfer.
TEST_P(FTPTransactionServers, ARefusedCheckValueFailsTheJobWithItsOwnError)
{
    FTPTransactionWorld w(GetParam().kind, "plain", GetParam().passive);
    // Large enough that the server is still sending when the transfer is aborted.
    WriteWholeFile(w.server->Path("clips/big.mxf"), PatternBytes(kLargeFile * 2, 8));
    std::wstring md5 = DigestOf("md5sum", w.server->Path("clips/big.mxf"));
    ASSERT_TRUE(w.transaction
                    ->AddArchiveOperation(CConnectionParams(), L"clips/big.mxf", L"\\Media", L"", L"big.mxf", L"MD5",
                                          md5.c_str(), false, false)
                    .IsOK());
    w.sim.SetSwitch(E, SimSwitch{0x920F8, ERROR_DISK_FULL, 2, 0, 0});
    CStatus result = w.Run();
    EXPECT_EQ(result.ErrorCode(), (DWORD)ERROR_DISK_FULL) << Message(result);
    EXPECT_NE(result.ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY) << Message(result);
    EXPECT_FALSE(w.InArchive("Media/big.mxf"));
}

// The records run behind the receives: a refusal of any of them, early, of a file's last record
// when that is a whole block's (its refusal may come only after every byte has arrived) or of a
// short last block's, fails the job with the archive's own error and leaves nothing behind.
TEST(FTPTransactionLarge, ARefusedRecordAnywhereFailsTheJobAndLeavesNothing)
{
    struct Case
    {
        size_t size;
        bool last;       // the last record refused, else the second
        uint32_t delay;  // each record's wait: the records fall behind the receives
    };
    for (const Case& c :
         {Case{kLargeFile + 12345, false, 0}, Case{kLargeFile, true, 20}, Case{kLargeFile + 12345, true, 0}})
    {
        const std::string data = PatternBytes(c.size, 9);
        const std::vector<uint8_t> bytes(data.begin(), data.end());
        const size_t records = plain::Expected(bytes, {plain::Layout{}}, 0).size();
        ASSERT_GE(records, 3u);
        const size_t refused = c.last ? records - 1 : 1;
        SCOPED_TRACE(std::to_string(c.size) + " bytes, record " + std::to_string(refused) + " refused");
        FTPTransactionWorld w(FtpServer::Kind::Vsftpd);
        WriteWholeFile(w.server->Path("clips/big.mxf"), data);
        std::wstring md5 = DigestOf("md5sum", w.server->Path("clips/big.mxf"));
        ASSERT_TRUE(w.transaction
                        ->AddArchiveOperation(CConnectionParams(), L"clips/big.mxf", L"\\Media", L"", L"big.mxf",
                                              L"MD5", md5.c_str(), false, false)
                        .IsOK());
        w.sim.SetSwitch(E, SimSwitch{0x920F8, ERROR_DISK_FULL, static_cast<uint32_t>(refused), c.delay, 0});
        CStatus result = w.Run();
        EXPECT_EQ(result.ErrorCode(), (DWORD)ERROR_DISK_FULL) << Message(result);
        EXPECT_NE(result.ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY) << Message(result);
        if (FileExists(w.sim.PosixPath(E, "Media")))
        {
            for (const std::string& entry : TreeOf(w.sim.PosixPath(E, "Media")))
                EXPECT_EQ(entry.find("big"), std::string::npos) << entry;
        }
        EXPECT_FALSE(w.InArchive("Media/big.mxf"));
        // No record after the refused one reached the archive.
        size_t logged = 0;
        for (const auto& v : w.sim.CheckValues(E))
            logged += v.target.find("big.mxf") != std::string::npos;
        EXPECT_LE(logged, refused);
    }
}

// Operations of a transaction reuse the logins of its size queries, but only a login made with
// the same user and password: files of two passwords (vsftpd takes any anonymous one) cost two
// logins for the whole job, queries, transfers and commits alike.
TEST(FTPTransactionLogins, OneLoginPerCredentialsForTheWholeJob)
{
    FTPTransactionWorld w(FtpServer::Kind::Vsftpd);
    for (int i = 0; i < 6; ++i)
        WriteWholeFile(w.server->Path("c/f" + std::to_string(i) + ".bin"), PatternBytes(1000 + i, i));
    for (int i = 0; i < 6; ++i)
    {
        CConnectionParams server;
        server.Password = i % 2 ? L"first@example.org" : L"second@example.org";
        std::wstring name = L"f" + std::to_wstring(i) + L".bin";
        ASSERT_TRUE(w.transaction
                        ->AddArchiveOperation(server, L"c/" + name, L"\\Media", L"", name.c_str(), nullptr, nullptr,
                                              false, false)
                        .IsOK());
    }
    CStatus result = w.Run();
    ASSERT_TRUE(result.IsOK()) << Message(result);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(w.Archived("Media/f" + std::to_string(i) + ".bin"), PatternBytes(1000 + i, i));
    EXPECT_EQ(w.Traced(L"FTP >>> USER"), 2u);
    EXPECT_EQ(w.Traced(L"FTP >>> PASS"), 2u);
    w.ExpectNoPassword();
}

TEST(FTPConnectionPool, IdleConnectionsOnlyForTheSameParameters)
{
    CFTPConnectionPool pool;
    CConnectionParams params;
    params.Protocol = L"ftp";
    params.Server = L"127.0.0.1";
    params.Port = L"21";
    params.User = L"u";
    params.Password = L"p";
    CFTPConnectionPool::Idle idle;
    idle.params = params;
    idle.passive = true;
    idle.control = OpenTcpSocket(SOCKET_FAMILY_INET);
    ASSERT_NE(idle.control, INVALID_SOCKET);
    ASSERT_TRUE(pool.Give(idle));
    EXPECT_EQ(idle.control, INVALID_SOCKET);
    for (auto change : std::vector<std::function<void(CConnectionParams&)>>{
             [](CConnectionParams& p) { p.Password = L"P"; }, [](CConnectionParams& p) { p.User = L"U"; },
             [](CConnectionParams& p) { p.Server = L"127.0.0.2"; }, [](CConnectionParams& p) { p.Port = L"2121"; }})
    {
        CConnectionParams other = params;
        change(other);
        CFTPConnectionPool::Idle taken;
        EXPECT_FALSE(pool.Take(other, true, taken));
    }
    CFTPConnectionPool::Idle taken;
    EXPECT_FALSE(pool.Take(params, false, taken));
    ASSERT_TRUE(pool.Take(params, true, taken));
    EXPECT_NE(taken.control, INVALID_SOCKET);
    EXPECT_EQ(pool.IdleCount(), 0u);
    // Full or closed: the giver keeps its connection.
    for (size_t i = 0; i < CFTPConnectionPool::MaxIdle; ++i)
    {
        CFTPConnectionPool::Idle more;
        more.params = params;
        more.control = OpenTcpSocket(SOCKET_FAMILY_INET);
        ASSERT_TRUE(pool.Give(more));
    }
    EXPECT_FALSE(pool.Give(taken));
    pool.Close();
    EXPECT_EQ(pool.IdleCount(), 0u);
    EXPECT_FALSE(pool.Give(taken));
    CFTPConnectionPool::End(taken);
    EXPECT_EQ(taken.control, INVALID_SOCKET);
}

// ---- two jobs on one server file ------------------------------------------------------------------

namespace {
// Another job of the same run on the world's archive: a request and a transaction of its own,
// with the server settings given.
struct SecondJob
{
    SecondJob(ArchiveSimHarness& sim, const CConnectionParams& configured, const std::wstring& temp)
    {
        request.archiveRoot = sim.LongRoot(E);
        request.assetMetadataFile = L"asset.xml";
        archive = WireArchive(request);
        transaction = std::make_unique<CFTPTransaction>(&request);
        transaction->SetConfiguredParams(configured);
        transaction->Temp = temp;
    }

    FakeRequest request;
    std::shared_ptr<void> archive;
    std::unique_ptr<CFTPTransaction> transaction;
    OperationRunner runner{request};
};
}  // namespace

// Two jobs restore one file, the second naming the server otherwise than the first (localhost
// for 127.0.0.1, in any case): while the first works on the file, the second is refused at once
// with 0xC0001785 naming it, as is the next start's claim of it by the server's name, and the
// first's file goes in place whole. Once the first has gone the second restores it; each job's
// upload has a name of its own, so neither could take the other's whatever a claim said.
TEST(FTPTransactionClaims, AnotherSpellingOfTheServerIsTheSameServer)
{
    FTPTransactionWorld w(FtpServer::Kind::Pyftpdlib);
    WriteWholeFile(w.server->Path("media/clips/a.mxf"), kOldA);
    w.transaction->Temp = L"media/temp";
    const std::string first = PatternBytes(70000, 1), second = PatternBytes(50000, 2);
    w.AddRestore("a.mxf", "media/clips/a.mxf", first);
    w.sim.WriteFile(E, "Other/a.mxf", second);
    ASSERT_EQ(w.request.Operations().size(), 1u);
    const std::wstring firstUpload = w.request.Operations()[0]->GetTemporaryPath();

    const CConnectionParams configured = w.transaction->GetConfiguredParams();
    auto login = [&](const std::wstring& server) {
        CConnectionParams p = configured;
        p.Server = server;
        return p;
    };
    struct Spelling
    {
        const char* what;
        std::wstring server;
        std::wstring path;
    };
    const Spelling spellings[] = {
        {"the same address", L"127.0.0.1", L"media/clips/a.mxf"},
        {"the host's name", L"localhost", L"media/clips/a.mxf"},
        {"the name in capitals, the path with a doubled separator", L"LOCALHOST", L"media//clips/a.mxf"},
    };
    for (const Spelling& s : spellings)
    {
        SCOPED_TRACE(s.what);
        SecondJob job(w.sim, configured, w.transaction->Temp);
        const CStatus refused = job.transaction->AddRestoreOperation(login(s.server), s.path, L"\\Other", L"",
                                                                     L"a.mxf", false);
        EXPECT_EQ(refused.ErrorEvent(), EVT_SERVER_FILE_IN_USE) << Message(refused);
        EXPECT_NE(refused.ErrorMessage().find(s.path), std::wstring::npos) << Message(refused);
        EXPECT_TRUE(job.request.Operations().empty());
        CServerNameClaim nextStart;
        EXPECT_EQ(nextStart.Claim("Test", login(s.server), {s.path}).ErrorEvent(), EVT_SERVER_FILE_IN_USE);
    }

    CStatus result = w.Run();
    ASSERT_TRUE(result.IsOK()) << Message(result);
    EXPECT_EQ(OnServer(*w.server, "media/clips/a.mxf"), first);
    w.transaction.reset();

    SecondJob job(w.sim, configured, L"media/temp");
    CStatus added = job.transaction->AddRestoreOperation(login(L"localhost"), L"media/clips/a.mxf", L"\\Other", L"",
                                                         L"a.mxf", false);
    ASSERT_TRUE(added.IsOK()) << Message(added);
    const std::wstring secondUpload = job.request.Operations().at(0)->GetTemporaryPath();
    EXPECT_NE(firstUpload, secondUpload);
    for (const std::wstring& upload : {firstUpload, secondUpload})
        EXPECT_EQ(upload.rfind(L"media/temp/clips/a.mxf.new.", 0), 0u) << Utf8FromWide(upload);
    result = job.runner.Run(*job.transaction);
    ASSERT_TRUE(result.IsOK()) << Message(result);
    EXPECT_EQ(OnServer(*w.server, "media/clips/a.mxf"), second);
    EXPECT_EQ(TreeOf(w.server->Folder()), (std::vector<std::string>{"media/", "media/clips/", "media/clips/a.mxf"}));
}

// A job that reached the server by its address, and the next start of a run whose entry names the
// server by a name that no longer resolves (its DNS entry went meanwhile): the entry keeps where
// the job claimed its names, so the start claims them there too, and a job reaching the server by
// its address is refused at once with 0xC0001785 naming the file. An entry that keeps no such
// place (one written before entries kept it) holds its names on every server while its server's
// name resolves to nothing; one that keeps its place holds them only there. Once the start has
// done with the entry the name is free.
TEST(FTPTransactionClaims, TheNextStartMeetsAJobThatReachesTheServerByItsAddress)
{
    TempDir home("tavflow-home");
    ASSERT_TRUE(CCommitJournal::Open(WideFromUtf8(home.Sub("Journal"))).IsOK());
    struct Closing
    {
        ~Closing() { CCommitJournal::Close(); }
    } closing;

    FTPTransactionWorld w(FtpServer::Kind::Pyftpdlib);
    WriteWholeFile(w.server->Path("media/clips/a.mxf"), kOldA);
    w.transaction->Temp = L"media/temp";
    w.AddRestore("a.mxf", "media/clips/a.mxf", PatternBytes(5000, 1));
    JOURNAL_RECORDS records;
    CStatus result = w.Run([&] {
        const std::vector<std::wstring> entries = CCommitJournal::Entries();
        ASSERT_EQ(entries.size(), 1u);
        ASSERT_TRUE(CCommitJournal::Read(entries[0], records).IsOK());
    });
    ASSERT_TRUE(result.IsOK()) << Message(result);
    auto server = std::find_if(records.begin(), records.end(),
                               [](const JOURNAL_RECORD& r) { return !r.empty() && r[0] == L"S"; });
    ASSERT_NE(server, records.end());
    EXPECT_EQ((*server)[4], L"127.0.0.1");
    EXPECT_EQ(server->size() > 10 ? (*server)[10] : L"<none>", L"ftp://127.0.0.1:" + w.server->PortText());

    const CConnectionParams configured = w.transaction->GetConfiguredParams();
    struct Case
    {
        const char* what;
        std::wstring server;  // as the entry names it
        bool placeKept;
        bool otherAddress;  // a job on another server of the same port
        bool refused;
    };
    const Case cases[] = {
        {"a name that resolves", L"localhost", true, false, true},
        {"a name that no longer resolves", L"tavflow-gone.invalid", true, false, true},
        {"a name that no longer resolves, no place kept", L"tavflow-gone.invalid", false, false, true},
        {"no place kept: another server too", L"tavflow-gone.invalid", false, true, true},
        {"the place kept: another server is free", L"tavflow-gone.invalid", true, true, false},
    };
    JOURNAL_RECOVERER recover = FindJournalRecoverer(L"ftp");
    ASSERT_NE(recover, nullptr);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        JOURNAL_RECORDS left = records;
        for (JOURNAL_RECORD& r : left)
            if (r[0] == L"S")
            {
                r[4] = c.server;
                if (!c.placeKept && r.size() > 10)
                    r.resize(10);
            }
        std::unique_ptr<CJournalTask> start = recover(WideFromUtf8(home.Sub("left.jnl")), left);
        ASSERT_NE(start, nullptr);
        auto job = [&]() {
            if (c.otherAddress)
            {
                SOCKADDR_IP other{};
                EXPECT_TRUE(ParseSocketAddress("127.0.0.2", w.server->Port(), &other));
                CServerNameClaim claim;
                return claim.ClaimReached("Test", other, {L"media/clips/a.mxf"});
            }
            SecondJob second(w.sim, configured, L"media/temp");
            return second.transaction->AddRestoreOperation(CConnectionParams(), L"media/clips/a.mxf", L"\\Other", L"",
                                                           L"a.mxf", false);
        };
        w.sim.WriteFile(E, "Other/a.mxf", "other");
        const CStatus claimed = job();
        if (c.refused)
        {
            EXPECT_EQ(claimed.ErrorEvent(), EVT_SERVER_FILE_IN_USE) << Message(claimed);
            EXPECT_NE(claimed.ErrorMessage().find(L"media/clips/a.mxf"), std::wstring::npos) << Message(claimed);
        }
        else
        {
            EXPECT_TRUE(claimed.IsOK()) << Message(claimed);
        }
        start.reset();
        const CStatus free = job();
        EXPECT_TRUE(free.IsOK()) << Message(free);
    }
}
