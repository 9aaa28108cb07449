// FTP transactions and operations driven as the engine drives them, with the fake request over a
// simulated archive volume and real FTP servers on loopback.
#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/FtpServers.h"
#include "tests/transfer/FTPTestArchive.h"
#include "tests/transfer/PlainCheckValues.h"
#include "transfer/FTPClient.h"

namespace {
constexpr wchar_t E = L'E';

std::wstring W(const std::string& s)
{
    return WideFromUtf8(s);
}

std::string Message(const CStatus& s)
{
    return s.IsOK() ? "ok" : Utf8FromWide(s.ErrorMessage());
}

// The upper-case digest of a file as an independent tool (md5sum, sha256sum) computes it.
std::wstring DigestOf(const std::string& tool, const std::string& path)
{
    std::string cmd = tool + " '" + path + "' > '" + path + ".sum'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string text = ReadWholeFile(path + ".sum");
    std::remove((path + ".sum").c_str());
    std::wstring hex = WideFromUtf8(text.substr(0, text.find(' ')));
    for (wchar_t& c : hex)
        c = static_cast<wchar_t>(towupper(c));
    return hex;
}

// The largest file the tests move: the whole path (size query, transfer, hash, check values,
// two-phase commit) runs in a few seconds under AddressSanitizer.
constexpr size_t kLargeFile = 16u << 20;

class FTPTransactionWorld
{
public:
    explicit FTPTransactionWorld(FtpServer::Kind kind, const std::string& mode = "plain", bool passive = true)
    {
        FtpServer::Options o;
        o.kind = kind;
        o.mode = mode;
        server = std::make_unique<FtpServer>(o);
        sim.AddArchiveVolume(E);
        request.archiveRoot = sim.LongRoot(E);
        request.assetMetadataFile = L"asset.xml";
        archive = WireArchive(request);
        request.onOperationComplete = [this](CTransaction::COperation* op, const CStatus&) {
            std::lock_guard<std::mutex> g(lock);
            completed.push_back(op);
            changed.notify_all();
            return CStatus();
        };
        transaction = std::make_unique<CFTPTransaction>(&request);
        CConnectionParams p;
        p.Protocol = L"ftp";
        p.Server = L"127.0.0.1";
        p.Port = server->PortText();
        p.User = W(server->User());
        p.Password = W(server->Password());
        transaction->SetConfiguredParams(p);
        transaction->SetPassive(passive);
        transaction->Temp = L"temp";
    }
    ~FTPTransactionWorld()
    {
        // The operations disconnect when the transaction goes: its trace and the server's log
        // are complete only after that.
        const bool failed = testing::Test::HasFailure();
        transaction.reset();
        if (failed)
        {
            for (const std::wstring& l : request.TraceLines())
                std::fprintf(stderr, "trace: %s\n", Utf8FromWide(l).c_str());
            std::fprintf(stderr, "server log:\n%s\n", server->Log().c_str());
        }
    }

    // Starts every registered operation, completes each once its transfer reported, and returns
    // the request's failure (success when it did not fail).
    CStatus Run()
    {
        CStatus sealed = transaction->Seal();
        if (!sealed.IsOK())
            return sealed;
        std::vector<CTransaction::COperation*> ops = request.Operations();
        for (CTransaction::COperation* op : ops)
        {
            CStatus started = op->StartProcessing();
            if (!started.IsOK())
            {
                op->CompleteProcessing(started).Ignored();
                continue;
            }
            CTransaction::COperation* done = nullptr;
            {
                std::unique_lock<std::mutex> g(lock);
                if (!changed.wait_for(g, std::chrono::seconds(120), [&] { return !completed.empty(); }))
                    return CErrorGenMessage("Test", __LINE__)(0xC0000BBDu, L"no completion");
                done = completed.front();
                completed.pop_front();
            }
            done->CompleteProcessing().Ignored();
        }
        auto fails = request.CallsNamed("Fail");
        return fails.empty() ? CStatus() : fails.front().status;
    }

    std::string Archived(const std::string& inner) { return ReadWholeFile(sim.PosixPath(E, inner)); }
    bool InArchive(const std::string& inner) { return FileExists(sim.PosixPath(E, inner)); }
    size_t Traced(const std::wstring& prefix)
    {
        size_t n = 0;
        for (const std::wstring& l : request.TraceLines())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    void ExpectNoPassword()
    {
        for (const std::wstring& l : request.TraceLines())
            EXPECT_EQ(l.find(W(server->Password())), std::wstring::npos) << Utf8FromWide(l);
    }

    std::unique_ptr<FtpServer> server;
    ArchiveSimHarness sim;
    FakeRequest request;
    std::shared_ptr<void> archive;
    std::unique_ptr<CFTPTransaction> transaction;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<CTransaction::COperation*> completed;
};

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
    {
        std::unique_lock<std::mutex> g(w.lock);
        ASSERT_TRUE(w.changed.wait_for(g, std::chrono::seconds(60), [&] { return !w.completed.empty(); }));
    }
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
        {
            std::unique_lock<std::mutex> g(w.lock);
            ASSERT_TRUE(w.changed.wait_for(g, std::chrono::seconds(60), [&] { return !w.completed.empty(); }));
        }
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
