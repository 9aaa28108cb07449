// The FTP client against real servers on loopback: vsftpd and pyftpdlib, passive and active,
// the scripted misbehaviours of ftp_scripted_server.py and the raw server's byte-wise replies.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/FtpServers.h"
#include "tests/support/TempDir.h"
#include "tests/transfer/PlainCheckValues.h"
#include "transfer/FTPClient.h"

namespace {

// What a transfer reported. The client hands the operation pointer back unread, so the tests
// pass the recorder's address in its place.
struct Recorder
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CStatus> completions;
    std::vector<DWORD> chunks;
    ULONGLONG bytes = 0;
    DWORD files = 0;

    CTransaction::COperation* AsOperation() { return reinterpret_cast<CTransaction::COperation*>(this); }
    static Recorder* From(CTransaction::COperation* op) { return reinterpret_cast<Recorder*>(op); }

    static void Progress(CTransaction::COperation* op, DWORD bytes, DWORD files)
    {
        Recorder* r = From(op);
        std::lock_guard<std::mutex> g(r->lock);
        r->bytes += bytes;
        r->files += files;
        if (bytes)
            r->chunks.push_back(bytes);
    }
    static CStatus Complete(CTransaction::COperation* op, const CStatus& result)
    {
        Recorder* r = From(op);
        std::lock_guard<std::mutex> g(r->lock);
        r->completions.push_back(result);
        r->changed.notify_all();
        return CStatus();
    }
    // The one completion, waited for at most a minute.
    CStatus Wait()
    {
        std::unique_lock<std::mutex> g(lock);
        if (!changed.wait_for(g, std::chrono::seconds(60), [&] { return !completions.empty(); }))
            return CErrorGenMessage("Test", __LINE__)(0xC0000BBDu, L"no completion");
        return completions.front();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> g(lock);
        return completions.size();
    }
};

// Opens the protected command calls.
class TestClient : public CFTPClient
{
public:
    using CFTPClient::AwaitResponse;
    using CFTPClient::CFTPClient;
    using CFTPClient::PeekResponse;
    using CFTPClient::SendCommand;
};

std::wstring W(const std::string& s)
{
    return WideFromUtf8(s);
}

struct Setup
{
    FtpServer::Kind kind;
    bool passive;
};

std::string SetupName(const testing::TestParamInfo<Setup>& info)
{
    return std::string(info.param.kind == FtpServer::Kind::Vsftpd ? "vsftpd" : "pyftpdlib") +
           (info.param.passive ? "Passive" : "Active");
}

class FTPClientWorld
{
public:
    explicit FTPClientWorld(FtpServer::Options options, bool passive = true)
        : server(options), transaction(&request), client(&transaction)
    {
        client.SetPassive(passive);
        CConnectionParams p;
        p.Protocol = L"ftp";
        p.Server = W(server.Host());
        p.Port = server.PortText();
        p.User = W(server.User());
        p.Password = W(server.Password());
        client.SetConfiguredParams(p);
        client.SetReplyTimeout(30000);
        // The local files of these tests lie outside any archive volume: no check values wanted.
        client.SetControlCall(NoCheckValues);
    }

    static BOOL NoCheckValues(HANDLE, DWORD, const void*, DWORD, void* out, DWORD outLength, DWORD* returned)
    {
        if (out && outLength)
        {
            std::memset(out, 0, outLength);
            static_cast<BYTE*>(out)[0] = 1;
        }
        if (returned)
            *returned = outLength;
        return TRUE;
    }

    std::vector<std::wstring> Trace() const { return request.TraceLines(); }
    ~FTPClientWorld()
    {
        if (testing::Test::HasFailure())
        {
            for (const std::wstring& l : Trace())
                std::fprintf(stderr, "trace: %s\n", Utf8FromWide(l).c_str());
        }
    }
    bool Traced(const std::wstring& line) const
    {
        auto lines = Trace();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    size_t TracedStartingWith(const std::wstring& prefix) const
    {
        size_t n = 0;
        for (const std::wstring& l : Trace())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // The password is never in the trace.
    void ExpectNoPassword() const
    {
        std::wstring pw = W(server.Password());
        for (const std::wstring& l : Trace())
            EXPECT_EQ(l.find(pw), std::wstring::npos) << Utf8FromWide(l);
    }
    std::wstring Local(const std::string& name) const { return W(local.Sub(name)); }

    FtpServer server;
    TempDir local{"ftplocal"};
    FakeRequest request;
    FakeTransaction transaction;
    TestClient client;
};

FtpServer::Options Opts(FtpServer::Kind kind, const std::string& mode = "plain")
{
    FtpServer::Options o;
    o.kind = kind;
    o.mode = mode;
    return o;
}

class FTPClientServers : public testing::TestWithParam<Setup>
{
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Servers, FTPClientServers,
                         testing::Values(Setup{FtpServer::Kind::Vsftpd, true}, Setup{FtpServer::Kind::Vsftpd, false},
                                         Setup{FtpServer::Kind::Pyftpdlib, true},
                                         Setup{FtpServer::Kind::Pyftpdlib, false}),
                         SetupName);

TEST_P(FTPClientServers, LoginSizeQueriesAndListings)
{
    FTPClientWorld w(Opts(GetParam().kind), GetParam().passive);
    WriteWholeFile(w.server.Path("clips/a.bin"), PatternBytes(12345));
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    EXPECT_TRUE(w.client.IsConnected());
    EXPECT_TRUE(w.Traced(L"FTP >>> PASS"));

    ULONGLONG size = 0;
    CStatus s = w.client.FileStatus(L"clips/a.bin", size);
    ASSERT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
    EXPECT_EQ(size, 12345u);
    s = w.client.FileStatus(L"clips/missing.bin", size);
    EXPECT_EQ(s.ErrorEvent(), EVT_FTP_FILE_NOT_LISTED);
    EXPECT_EQ(s.Error() ? s.Error()->Param(0) : L"", L"clips/missing.bin");

    bool exists = false;
    ASSERT_TRUE(w.client.FileStatus(L"clips/a.bin", exists).IsOK());
    EXPECT_TRUE(exists);
    ASSERT_TRUE(w.client.FileStatus(L"clips/none.bin", exists).IsOK());
    EXPECT_FALSE(exists);

    // The connection still answers after the failures.
    ASSERT_TRUE(w.client.FileStatus(L"clips/a.bin", size).IsOK());
    ASSERT_TRUE(w.client.Disconnect().IsOK());
    EXPECT_FALSE(w.client.IsConnected());
    EXPECT_TRUE(w.Traced(L"FTP >>> QUIT"));
    // A second Disconnect sends nothing.
    size_t lines = w.Trace().size();
    EXPECT_TRUE(w.client.Disconnect().IsOK());
    EXPECT_EQ(w.Trace().size(), lines);
    w.ExpectNoPassword();
}

// Two commands refused with the same code each get their own reply: the second is no leftover
// of the first (waiting for another would take the whole reply time).
TEST_P(FTPClientServers, CommandsRefusedAlikeEachGetTheirOwnReply)
{
    FTPClientWorld w(Opts(GetParam().kind), GetParam().passive);
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    w.client.SetReplyTimeout(10000);
    for (const wchar_t* folder : {L"none/deeper", L"none", L"none"})
    {
        SCOPED_TRACE(Utf8FromWide(folder));
        ASSERT_TRUE(w.client.SendCommand(L"RMD %s", folder).IsOK());
        CStatus s = w.client.AwaitResponse(250, true);
        EXPECT_EQ(s.ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY) << Utf8FromWide(s.ErrorMessage());
    }
    ASSERT_TRUE(w.client.SendCommand(L"NOOP").IsOK());
    CStatus s = w.client.AwaitResponse(200, true);
    EXPECT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST_P(FTPClientServers, DownloadsOfEverySizeBoundary)
{
    FTPClientWorld w(Opts(GetParam().kind), GetParam().passive);
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    for (size_t n : {size_t(0), size_t(1), size_t(131072), size_t(131073), size_t(3 * 1048576 + 17)})
    {
        SCOPED_TRACE(n);
        std::string name = "d" + std::to_string(n) + ".bin";
        std::string content = PatternBytes(n, static_cast<unsigned>(n));
        WriteWholeFile(w.server.Path(name), content);
        Recorder r;
        CStatus s = w.client.ReadFile(W(name), w.Local(name), n, &Recorder::Progress, &Recorder::Complete,
                                      r.AsOperation());
        ASSERT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
        CStatus result = r.Wait();
        EXPECT_TRUE(result.IsOK()) << Utf8FromWide(result.ErrorMessage());
        ASSERT_TRUE(w.client.CommitLocalFile(false).IsOK());
        EXPECT_EQ(ReadWholeFile(w.local.Sub(name)), content);
        EXPECT_EQ(r.bytes, n);
        EXPECT_EQ(r.files, 1u);
        EXPECT_EQ(r.Count(), 1u);
    }
    // The final replies were consumed: the next command gets its own reply.
    ULONGLONG size = 0;
    ASSERT_TRUE(w.client.FileStatus(L"d1.bin", size).IsOK());
    EXPECT_EQ(size, 1u);
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST_P(FTPClientServers, UploadsMakeMissingFoldersAndReadWholeBuffers)
{
    FTPClientWorld w(Opts(GetParam().kind), GetParam().passive);
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    std::vector<std::pair<ULONGLONG, DWORD>> reads;
    w.client.SetUploadReadObserver([&](ULONGLONG offset, DWORD n) { reads.emplace_back(offset, n); });
    std::string content = PatternBytes(300000, 3);
    WriteWholeFile(w.local.Sub("up.bin"), content);
    Recorder r;
    CStatus s = w.client.WriteFile(L"new/sub/up.bin", w.Local("up.bin"), content.size(), &Recorder::Progress,
                                   &Recorder::Complete, r.AsOperation());
    ASSERT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
    CStatus result = r.Wait();
    ASSERT_TRUE(result.IsOK()) << Utf8FromWide(result.ErrorMessage());
    EXPECT_EQ(ReadWholeFile(w.server.Path("new/sub/up.bin")), content);
    std::vector<std::pair<ULONGLONG, DWORD>> expected = {{0, 131072}, {131072, 131072}, {262144, 37856}};
    EXPECT_EQ(reads, expected);
    EXPECT_EQ(r.chunks, (std::vector<DWORD>{131072, 131072, 37856}));
    EXPECT_EQ(r.bytes, 300000u);
    EXPECT_EQ(r.files, 1u);
    EXPECT_TRUE(w.Traced(L"FTP >>> MKD new"));
    EXPECT_TRUE(w.Traced(L"FTP >>> MKD new/sub"));
    EXPECT_FALSE(w.Traced(L"FTP >>> MKD"));
    EXPECT_EQ(w.TracedStartingWith(L"FTP >>> STOR new/sub/up.bin"), 2u);

    // An empty file, and an absolute path into missing folders (vsftpd runs without a chroot
    // here, so its absolute paths are the machine's).
    WriteWholeFile(w.local.Sub("empty.bin"), "");
    std::string root = w.server.IsVsftpd() ? w.server.Folder() : "";
    Recorder r2;
    CStatus s2 = w.client.WriteFile(W(root + "/abs/deep/empty.bin"), w.Local("empty.bin"), 0, &Recorder::Progress,
                                    &Recorder::Complete, r2.AsOperation());
    ASSERT_TRUE(s2.IsOK()) << Utf8FromWide(s2.ErrorMessage());
    ASSERT_TRUE(r2.Wait().IsOK());
    ASSERT_TRUE(FileExists(w.server.Path("abs/deep/empty.bin")));
    EXPECT_EQ(ReadWholeFile(w.server.Path("abs/deep/empty.bin")), "");
    EXPECT_TRUE(w.Traced(W("FTP >>> MKD " + root + "/abs")));
    EXPECT_TRUE(w.Traced(W("FTP >>> MKD " + root + "/abs/deep")));
    EXPECT_FALSE(w.Traced(L"FTP >>> MKD"));
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

// A local file shorter than the size its upload started with fails the upload with
// ERROR_HANDLE_EOF, never a success with the bytes there were; the connection goes on.
TEST_P(FTPClientServers, AnUploadOfAFileShorterThanItsSizeFails)
{
    FTPClientWorld w(Opts(GetParam().kind), GetParam().passive);
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    std::string content = PatternBytes(200000, 5);
    WriteWholeFile(w.local.Sub("short.bin"), content);
    Recorder r;
    CStatus s = w.client.WriteFile(L"short.bin", w.Local("short.bin"), content.size() + 70000, &Recorder::Progress,
                                   &Recorder::Complete, r.AsOperation());
    ASSERT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
    CStatus result = r.Wait();
    EXPECT_EQ(result.ErrorCode(), static_cast<DWORD>(ERROR_HANDLE_EOF)) << Utf8FromWide(result.ErrorMessage());
    EXPECT_EQ(r.files, 0u);
    EXPECT_LE(r.bytes, content.size());
    WriteWholeFile(w.server.Path("there.bin"), "12345");
    ULONGLONG size = 0;
    ASSERT_TRUE(w.client.FileStatus(L"there.bin", size).IsOK());
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST_P(FTPClientServers, RenameIntoMissingFoldersAndDeletes)
{
    FTPClientWorld w(Opts(GetParam().kind), GetParam().passive);
    WriteWholeFile(w.server.Path("r.bin"), "rename me");
    WriteWholeFile(w.server.Path("x/target.bin"), "old");
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    CStatus s = w.client.RenameFile(L"r.bin", L"m1/m2/r.bin");
    ASSERT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
    EXPECT_EQ(ReadWholeFile(w.server.Path("m1/m2/r.bin")), "rename me");
    EXPECT_FALSE(FileExists(w.server.Path("r.bin")));
    // Onto an existing file: replaced.
    ASSERT_TRUE(w.client.RenameFile(L"m1/m2/r.bin", L"x/target.bin").IsOK());
    EXPECT_EQ(ReadWholeFile(w.server.Path("x/target.bin")), "rename me");

    ASSERT_TRUE(w.client.DeleteFileW(L"x/target.bin").IsOK());
    EXPECT_FALSE(FileExists(w.server.Path("x/target.bin")));
    // Already gone: success.
    EXPECT_TRUE(w.client.DeleteFileW(L"x/target.bin").IsOK());
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST_P(FTPClientServers, LineEndsInCommandsAreRefusedBeforeSending)
{
    FTPClientWorld w(Opts(GetParam().kind), GetParam().passive);
    WriteWholeFile(w.server.Path("keep.bin"), "keep");
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    size_t lines = w.Trace().size();
    ULONGLONG size = 0;
    bool exists = false;
    const std::wstring bad = L"a.bin\r\nDELE keep.bin";
    EXPECT_EQ(w.client.FileStatus(bad, size).ErrorCode(), 87u);
    EXPECT_EQ(w.client.FileStatus(bad, exists).ErrorCode(), 87u);
    EXPECT_EQ(w.client.DeleteFileW(bad).ErrorCode(), 87u);
    EXPECT_EQ(w.client.RenameFile(L"keep.bin", bad).ErrorCode(), 87u);
    EXPECT_EQ(w.client.CreatePath(std::wstring(L"a\0b/c", 5)).ErrorCode(), 87u);
    Recorder r;
    EXPECT_EQ(w.client.ReadFile(L"x\ny", w.Local("x"), 1, &Recorder::Progress, &Recorder::Complete, r.AsOperation())
                  .ErrorCode(),
              87u);
    EXPECT_EQ(w.client.SendCommand(L"NOOP\r\nDELE keep.bin").ErrorCode(), 87u);
    EXPECT_EQ(w.Trace().size(), lines);
    EXPECT_TRUE(FileExists(w.server.Path("keep.bin")));
    EXPECT_FALSE(FileExists(w.local.Sub("x")));
    EXPECT_TRUE(w.client.Disconnect().IsOK());

    // In the login: nothing reaches the server, not even USER.
    for (const std::wstring& field : {std::wstring(L"user"), std::wstring(L"password")})
    {
        FakeRequest request;
        FakeTransaction transaction(&request);
        CFTPClient client(&transaction);
        CConnectionParams p = w.client.GetConfiguredParams();
        (field == L"user" ? p.User : p.Password) += L"\r\nDELE keep.bin";
        client.SetConfiguredParams(p);
        EXPECT_EQ(client.Connect(CConnectionParams()).ErrorCode(), 87u);
        EXPECT_TRUE(request.TraceLines().empty());
    }
    EXPECT_TRUE(FileExists(w.server.Path("keep.bin")));
}

TEST_P(FTPClientServers, ALocalFileThatCannotBeMadeStartsNothing)
{
    FTPClientWorld w(Opts(GetParam().kind), GetParam().passive);
    WriteWholeFile(w.server.Path("a.bin"), "abc");
    WriteWholeFile(w.local.Sub("exists.bin"), "mine");
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    Recorder r;
    CStatus s = w.client.ReadFile(L"a.bin", w.Local("exists.bin"), 3, &Recorder::Progress, &Recorder::Complete,
                                  r.AsOperation());
    EXPECT_FALSE(s.IsOK());
    EXPECT_EQ(w.TracedStartingWith(L"FTP >>> RETR"), 0u);
    EXPECT_EQ(ReadWholeFile(w.local.Sub("exists.bin")), "mine");
    // A missing remote file: the new local file is rolled back.
    s = w.client.ReadFile(L"missing.bin", w.Local("new.bin"), 3, &Recorder::Progress, &Recorder::Complete,
                          r.AsOperation());
    EXPECT_EQ(s.ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY);
    EXPECT_FALSE(FileExists(w.local.Sub("new.bin")));
    EXPECT_EQ(r.Count(), 0u);
    // The connection goes on.
    ULONGLONG size = 0;
    ASSERT_TRUE(w.client.FileStatus(L"a.bin", size).IsOK());
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST(FTPClientLogin, VsftpdVariants)
{
    {
        FtpServer::Options o = Opts(FtpServer::Kind::Vsftpd);
        o.noAnonPassword = true;
        FTPClientWorld w(o);
        ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
        EXPECT_FALSE(w.Traced(L"FTP >>> PASS"));
        EXPECT_TRUE(w.client.Disconnect().IsOK());
    }
    {
        FtpServer::Options o = Opts(FtpServer::Kind::Vsftpd);
        o.banner = true;
        FTPClientWorld w(o);
        WriteWholeFile(w.server.Path("a.bin"), "12");
        ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
        EXPECT_GE(w.TracedStartingWith(L"FTP <<< 220-"), 3u);
        ULONGLONG size = 0;
        ASSERT_TRUE(w.client.FileStatus(L"a.bin", size).IsOK());
        EXPECT_EQ(size, 2u);
        EXPECT_TRUE(w.client.Disconnect().IsOK());
    }
}

TEST(FTPClientLogin, WrongPasswordAndUnknownServer)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib));
    CConnectionParams wrong;
    wrong.Password = L"not-it";
    CStatus s = w.client.Connect(wrong);
    EXPECT_EQ(s.ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY);
    EXPECT_EQ(s.Error() ? s.Error()->Param(0) : L"", L"230");
    // Nothing stays connected: the next Connect logs in afresh instead of taking the refused
    // session for a logged-in one.
    EXPECT_FALSE(w.client.IsConnected());
    EXPECT_TRUE(w.client.Disconnect().IsOK());
    WriteWholeFile(w.server.Path("a.bin"), "123");
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    ULONGLONG size = 0;
    CStatus listed = w.client.FileStatus(L"a.bin", size);
    EXPECT_TRUE(listed.IsOK()) << Utf8FromWide(listed.ErrorMessage());
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(w.TracedStartingWith(L"FTP >>> PASS"), 2u);
    EXPECT_TRUE(w.client.Disconnect().IsOK());

    CFTPClient client;
    CConnectionParams p;
    p.Server = L"127.0.0.1";
    p.Port = L"no-such-service-name";
    p.User = L"anonymous";
    CStatus unknown = client.Connect(p);
    EXPECT_FALSE(unknown.IsOK());
    EXPECT_EQ(unknown.ErrorMessage().find(L"Error message"), std::wstring::npos);
}

// Neither the URL nor the settings name a user: the client says so and sends nothing, where an
// empty USER earned a reply (501, 530) that does not say what is missing.
TEST(FTPClientLogin, AMissingUserIsNamedBeforeAnythingIsSent)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Vsftpd));
    CConnectionParams none = w.client.GetConfiguredParams();
    none.User.clear();
    none.Password.clear();
    w.client.SetConfiguredParams(none);
    CStatus s = w.client.Connect(CConnectionParams());
    EXPECT_EQ(s.ErrorEvent(), 0xC00003E9u);
    EXPECT_EQ(s.ErrorCode(), 87u);
    EXPECT_NE(s.ErrorMessage().find(L"User for the FTP server 127.0.0.1"), std::wstring::npos)
        << Utf8FromWide(s.ErrorMessage());
    EXPECT_TRUE(w.Trace().empty());
    EXPECT_FALSE(w.client.IsConnected());
    // A user from the request's URL is laid over the settings and logs in.
    CConnectionParams fromUrl;
    fromUrl.User = L"anonymous";
    fromUrl.Password = L"guest";
    ASSERT_TRUE(w.client.Connect(fromUrl).IsOK());
    EXPECT_TRUE(w.Traced(L"FTP >>> USER anonymous"));
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST(FTPClientDelete, RefusedDeleteIsNotSuccess)
{
    FtpServer::Options o = Opts(FtpServer::Kind::Vsftpd);
    o.otherWrite = false;
    FTPClientWorld w(o);
    WriteWholeFile(w.server.Path("kept.bin"), "kept");
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    CStatus s = w.client.DeleteFileW(L"kept.bin");
    ASSERT_EQ(s.ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY);
    EXPECT_EQ(s.Error()->Param(0), L"250");
    EXPECT_EQ(s.Error()->Param(1).rfind(L"550", 0), 0u);
    EXPECT_TRUE(FileExists(w.server.Path("kept.bin")));
    EXPECT_TRUE(w.client.DeleteFileW(L"never-there.bin").IsOK());
    EXPECT_TRUE(w.client.Disconnect().IsOK());

    FTPClientWorld p(Opts(FtpServer::Kind::Pyftpdlib, "nodelete"));
    WriteWholeFile(p.server.Path("kept.bin"), "kept");
    ASSERT_TRUE(p.client.Connect(CConnectionParams()).IsOK());
    EXPECT_EQ(p.client.DeleteFileW(L"kept.bin").ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY);
    EXPECT_TRUE(FileExists(p.server.Path("kept.bin")));
    EXPECT_TRUE(p.client.Disconnect().IsOK());
}

// ---- pooled connections

// A connection given to the pool may be taken by another client at once, while its giver is
// still inside Disconnect: the giver's closing steps never reach the connection's thread again,
// so the taker's session and its download go on.
TEST(FTPClientPool, AConnectionTakenWhileItsGiverClosesKeepsRunning)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Vsftpd));
    auto pool = std::make_shared<CFTPConnectionPool>();
    w.client.SetConnectionPool(pool);
    TestClient taker(&w.transaction);
    taker.Initialise(w.client);
    taker.SetReplyTimeout(30000);
    taker.SetControlCall(FTPClientWorld::NoCheckValues);
    const std::string content = PatternBytes(5u << 20, 5);
    WriteWholeFile(w.server.Path("f5.bin"), content);
    WriteWholeFile(w.server.Path("f1.bin"), "1");
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    bool listed = false;
    ASSERT_TRUE(w.client.FileStatus(L"f1.bin", listed).IsOK());

    CStatus taken = CErrorGenMessage("Test", __LINE__)(0xC0000BBDu, L"not taken");
    pool->SetKeptObserver([&] { taken = taker.Connect(CConnectionParams()); });
    EXPECT_TRUE(w.client.Disconnect().IsOK());
    pool->SetKeptObserver(nullptr);
    ASSERT_TRUE(taken.IsOK()) << Utf8FromWide(taken.ErrorMessage());
    EXPECT_EQ(w.TracedStartingWith(L"FTP >>> USER"), 1u);  // the taker rides on the given login
    EXPECT_TRUE(taker.IsConnected());

    Recorder r;
    CStatus started = taker.ReadFile(L"f5.bin", w.Local("f5.bin"), content.size(), &Recorder::Progress,
                                     &Recorder::Complete, r.AsOperation());
    ASSERT_TRUE(started.IsOK()) << Utf8FromWide(started.ErrorMessage());
    CStatus result = r.Wait();
    EXPECT_TRUE(result.IsOK()) << Utf8FromWide(result.ErrorMessage());
    ASSERT_TRUE(taker.CommitLocalFile(false).IsOK());
    EXPECT_TRUE(ReadWholeFile(w.local.Sub("f5.bin")) == content);
    EXPECT_TRUE(taker.Disconnect().IsOK());
}

// ---- scripted servers

namespace {
struct Scripted
{
    const char* mode;
    bool passive;
};

// Waits until a download's first data has been reported.
void WaitUntilDataFlows(Recorder& r)
{
    for (int i = 0; i < 6000; ++i)
    {
        {
            std::lock_guard<std::mutex> g(r.lock);
            if (r.bytes > 0)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Connects, uploads the content as up.bin and returns the transfer's result.
CStatus UploadAndWait(FTPClientWorld& w, Recorder& r, const std::string& content)
{
    WriteWholeFile(w.local.Sub("up.bin"), content);
    CStatus s = w.client.Connect(CConnectionParams());
    if (s.IsOK())
        s = w.client.WriteFile(L"up.bin", w.Local("up.bin"), content.size(), &Recorder::Progress, &Recorder::Complete,
                               r.AsOperation());
    return s.IsOK() ? r.Wait() : s;
}

CStatus DownloadHalfMeg(FTPClientWorld& w, Recorder& r, size_t n = 524288)
{
    WriteWholeFile(w.server.Path("s.bin"), PatternBytes(n, 9));
    CStatus s = w.client.Connect(CConnectionParams());
    if (!s.IsOK())
        return s;
    return w.client.ReadFile(L"s.bin", w.Local("s.bin"), n, &Recorder::Progress, &Recorder::Complete,
                             r.AsOperation());
}
}  // namespace

TEST(FTPClientScripted, DataDroppedMidwayFailsTheLengthCheck)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib, "drop-midway"));
    Recorder r;
    ASSERT_TRUE(DownloadHalfMeg(w, r).IsOK());
    CStatus result = r.Wait();
    EXPECT_EQ(result.ErrorEvent(), EVT_FTP_TRANSFER_LENGTH);
    EXPECT_EQ(result.Error() ? result.Error()->Param(0) : L"", L"524288");
    EXPECT_EQ(result.Error() ? result.Error()->Param(1) : L"", L"262144");
    ASSERT_TRUE(w.client.RollbackLocalFile(w.Local("s.bin")).IsOK());
    EXPECT_FALSE(FileExists(w.local.Sub("s.bin")));
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST(FTPClientScripted, Reply426AfterCompleteDataSucceeds)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib, "reply426"));
    Recorder r;
    ASSERT_TRUE(DownloadHalfMeg(w, r).IsOK());
    CStatus result = r.Wait();
    EXPECT_TRUE(result.IsOK()) << Utf8FromWide(result.ErrorMessage());
    EXPECT_TRUE(w.Traced(L"FTP <<< 426 Connection closed; transfer aborted."));
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST(FTPClientScripted, ShortRetrReportsBothLengths)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib, "short"));
    Recorder r;
    ASSERT_TRUE(DownloadHalfMeg(w, r, 1000).IsOK());
    CStatus result = r.Wait();
    ASSERT_EQ(result.ErrorEvent(), EVT_FTP_TRANSFER_LENGTH);
    EXPECT_EQ(result.Error()->Param(0), L"1000");
    EXPECT_EQ(result.Error()->Param(1), L"990");
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST(FTPClientScripted, ControlClosedDuringADownload)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib, "close-control"));
    Recorder r;
    // The server may close before the download has been handed to the connection's thread: then
    // the start itself fails with the connection's end, and nothing is reported later.
    CStatus started = DownloadHalfMeg(w, r);
    CStatus result = started.IsOK() ? r.Wait() : started;
    EXPECT_EQ(result.ErrorEvent(), EVT_FTP_CONNECTION_ENDED) << Utf8FromWide(result.ErrorMessage());
    EXPECT_EQ(r.Count(), started.IsOK() ? 1u : 0u);
    size_t lines = w.Trace().size();
    EXPECT_TRUE(w.client.Disconnect().IsOK());
    EXPECT_FALSE(w.Traced(L"FTP >>> QUIT"));
    EXPECT_EQ(w.Trace().size(), lines);
    // Later commands fail with the connection's end instead of waiting.
    EXPECT_FALSE(w.client.IsConnected());
}

TEST(FTPClientScripted, StopDuringADownload)
{
    for (const char* mode : {"stall", "stall-drop"})
    {
        SCOPED_TRACE(mode);
        FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib, mode));
        Recorder r;
        ASSERT_TRUE(DownloadHalfMeg(w, r).IsOK());
        WaitUntilDataFlows(r);
        ASSERT_TRUE(w.client.StopTransfer().IsOK());
        EXPECT_EQ(r.Count(), 0u);
        if (std::string(mode) == "stall")
        {
            // The final reply was consumed: the next command works.
            ULONGLONG size = 0;
            CStatus s = w.client.FileStatus(L"s.bin", size);
            EXPECT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
            EXPECT_TRUE(w.client.Disconnect().IsOK());
        }
        else
            EXPECT_TRUE(w.client.Disconnect().IsOK());
        EXPECT_EQ(r.Count(), 0u);
        w.client.RollbackLocalFile(w.Local("s.bin")).Ignored();
    }
}

// A server that holds a download's data connection open and sends nothing more fails the
// transfer after the reply time-out instead of holding it for good; the connection goes on.
TEST(FTPClientScripted, StalledDownloadTimesOut)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib, "stall"));
    w.client.SetReplyTimeout(1500);
    Recorder r;
    ASSERT_TRUE(DownloadHalfMeg(w, r).IsOK());
    CStatus result = r.Wait();
    ASSERT_FALSE(result.IsOK());
    EXPECT_EQ(result.ErrorCode(), (DWORD)WSAETIMEDOUT);
    EXPECT_EQ(r.Count(), 1u);
    ULONGLONG size = 0;
    CStatus s = w.client.FileStatus(L"s.bin", size);
    EXPECT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
    EXPECT_TRUE(w.client.Disconnect().IsOK());
    w.client.RollbackLocalFile(w.Local("s.bin")).Ignored();
}

TEST(FTPClientScripted, PassiveAddressOfTheReplyIsNotFollowed)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib, "masquerade"));
    Recorder r;
    ASSERT_TRUE(DownloadHalfMeg(w, r, 4000).IsOK());
    ASSERT_TRUE(r.Wait().IsOK());
    EXPECT_GE(w.TracedStartingWith(L"FTP <<< 227 Entering passive mode (127,0,0,2,"), 1u);
    ASSERT_TRUE(w.client.CommitLocalFile(false).IsOK());
    EXPECT_EQ(ReadWholeFile(w.local.Sub("s.bin")), PatternBytes(4000, 9));
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST(FTPClientScripted, ActiveModeRefusesAForeignDataConnection)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib, "rogue-active"), false);
    Recorder r;
    ASSERT_TRUE(DownloadHalfMeg(w, r, 5000).IsOK());
    ASSERT_TRUE(r.Wait().IsOK());
    ASSERT_TRUE(w.client.CommitLocalFile(false).IsOK());
    EXPECT_EQ(ReadWholeFile(w.local.Sub("s.bin")), PatternBytes(5000, 9));
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST(FTPClientScripted, RepliesByteByByte)
{
    FtpServer::Options o = Opts(FtpServer::Kind::Raw, "bytewise");
    FTPClientWorld w(o);
    std::string content = PatternBytes(200000, 4);
    WriteWholeFile(w.server.Path("b.bin"), content);
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    ULONGLONG size = 0;
    ASSERT_TRUE(w.client.FileStatus(L"b.bin", size).IsOK());
    EXPECT_EQ(size, content.size());
    Recorder r;
    ASSERT_TRUE(w.client.ReadFile(L"b.bin", w.Local("b.bin"), size, &Recorder::Progress, &Recorder::Complete,
                                  r.AsOperation())
                    .IsOK());
    ASSERT_TRUE(r.Wait().IsOK());
    ASSERT_TRUE(w.client.CommitLocalFile(false).IsOK());
    EXPECT_EQ(ReadWholeFile(w.local.Sub("b.bin")), content);
    EXPECT_TRUE(w.Traced(L"FTP <<< 220-Welcome"));
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

// A server that sends reply lines nobody waits for cannot grow the reply queue without end: the
// connection ends once too many are queued.
TEST(FTPClientScripted, FloodOfRepliesEndsTheConnection)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Raw, "flood"));
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (w.client.IsConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(w.client.IsConnected());
    EXPECT_EQ(w.client.GetClientStatus().ErrorCode(), (DWORD)WSAECONNABORTED);
    // Later commands fail at once instead of reading the flood as their replies.
    ULONGLONG size = 0;
    EXPECT_FALSE(w.client.FileStatus(L"any.bin", size).IsOK());
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

// A listing that never ends (a byte now and then, each within the reply time-out) fails after
// the reply time-out as a whole; its final reply is taken, so the next command works.
TEST(FTPClientScripted, TricklingListingTimesOut)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Raw, "trickle"));
    w.client.SetReplyTimeout(1500);
    WriteWholeFile(w.server.Path("trickle.bin"), PatternBytes(10, 1));
    WriteWholeFile(w.server.Path("b.bin"), PatternBytes(1234, 2));
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    ULONGLONG size = 0;
    CStatus s = w.client.FileStatus(L"trickle.bin", size);
    ASSERT_FALSE(s.IsOK());
    EXPECT_EQ(s.ErrorCode(), (DWORD)WSAETIMEDOUT);
    s = w.client.FileStatus(L"b.bin", size);
    ASSERT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
    EXPECT_EQ(size, 1234u);
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST(FTPClientScripted, UnexpectedQuitReplyStillClosesEverything)
{
    FtpServer::Options o = Opts(FtpServer::Kind::Raw, "badquit");
    FTPClientWorld w(o);
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    CStatus s = w.client.Disconnect();
    ASSERT_EQ(s.ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY);
    EXPECT_EQ(s.Error()->Param(0), L"221");
    EXPECT_EQ(s.Error()->Param(1), L"500 Not now");
    EXPECT_FALSE(w.client.IsConnected());
    size_t lines = w.Trace().size();
    EXPECT_TRUE(w.client.Disconnect().IsOK());
    EXPECT_EQ(w.Trace().size(), lines);
}

TEST(FTPClientSuspend, SuspendedDownloadPausesPerChunkUploadDoesNot)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib));
    std::mutex lock;
    std::vector<DWORD> pauses;
    w.client.SetSleeper([&](DWORD ms) {
        std::lock_guard<std::mutex> g(lock);
        pauses.push_back(ms);
    });
    std::string content = PatternBytes(1048576, 5);
    WriteWholeFile(w.server.Path("big.bin"), content);
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    w.client.IncrementSuspendCount();
    Recorder r;
    ASSERT_TRUE(w.client.ReadFile(L"big.bin", w.Local("big.bin"), content.size(), &Recorder::Progress,
                                  &Recorder::Complete, r.AsOperation())
                    .IsOK());
    ASSERT_TRUE(r.Wait().IsOK());
    std::vector<DWORD> expected;
    for (DWORD n : r.chunks)
        expected.push_back(std::max<DWORD>(1, static_cast<DWORD>(static_cast<ULONGLONG>(n) * 1000 / 102400)));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(pauses, expected);
        pauses.clear();
    }
    ASSERT_TRUE(w.client.CommitLocalFile(false).IsOK());

    WriteWholeFile(w.local.Sub("up.bin"), content);
    Recorder u;
    ASSERT_TRUE(w.client.WriteFile(L"up.bin", w.Local("up.bin"), content.size(), &Recorder::Progress,
                                   &Recorder::Complete, u.AsOperation())
                    .IsOK());
    ASSERT_TRUE(u.Wait().IsOK());
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_TRUE(pauses.empty());
    }
    w.client.DecrementSuspendCount();
    EXPECT_EQ(ReadWholeFile(w.server.Path("up.bin")), content);
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

TEST(FTPClientIPv6, ExtendedPassiveAndActiveOnLoopback)
{
    if (!FtpServer::Ipv6Available())
        GTEST_SKIP() << "::1 is not available";
    for (bool passive : {true, false})
    {
        SCOPED_TRACE(passive);
        FtpServer::Options o = Opts(FtpServer::Kind::Pyftpdlib);
        o.ipv6 = true;
        FTPClientWorld w(o, passive);
        std::string content = PatternBytes(70000, 6);
        WriteWholeFile(w.server.Path("v6.bin"), content);
        ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
        Recorder r;
        ASSERT_TRUE(w.client.ReadFile(L"v6.bin", w.Local("v6.bin"), content.size(), &Recorder::Progress,
                                      &Recorder::Complete, r.AsOperation())
                        .IsOK());
        ASSERT_TRUE(r.Wait().IsOK());
        ASSERT_TRUE(w.client.CommitLocalFile(false).IsOK());
        EXPECT_EQ(ReadWholeFile(w.local.Sub("v6.bin")), content);
        EXPECT_TRUE(w.Traced(passive ? L"FTP >>> EPSV" : L"FTP >>> EPRT |2|::1|" ) ||
                    w.TracedStartingWith(L"FTP >>> EPRT |2|::1|") == 1u);
        EXPECT_TRUE(w.client.Disconnect().IsOK());
    }
}

// ---- size and existence of one file

// vsftpd reads "*", "?" and "{a,b}" in a LIST or NLST argument as patterns, and a listing of a
// folder names what it holds: a size or existence query names one file, whatever its name.
TEST_P(FTPClientServers, SizeAndExistenceOfNamesAServerWouldReadAsPatterns)
{
    FTPClientWorld w(Opts(GetParam().kind), GetParam().passive);
    struct File
    {
        std::string name;
        size_t size;
    };
    // Each decoy sorts before the name it matches as a pattern.
    const std::vector<File> files = {{"star*.mxf", 11}, {"star!.mxf", 22222}, {"q?.mxf", 44},
                                     {"q0.mxf", 5555},  {"{a,b}.mxf", 333},   {"a.mxf", 3},
                                     {"b.mxf", 4},      {"only1.mxf", 7}};
    for (const File& f : files)
        WriteWholeFile(w.server.Path("p/" + f.name), PatternBytes(f.size));
    WriteWholeFile(w.server.Path("p/folder.mxf/inner.bin"), PatternBytes(77));
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    for (const File& f : files)
    {
        SCOPED_TRACE(f.name);
        ULONGLONG size = 0;
        CStatus s = w.client.FileStatus(W("p/" + f.name), size);
        ASSERT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
        EXPECT_EQ(size, f.size);
        bool exists = false;
        ASSERT_TRUE(w.client.FileStatus(W("p/" + f.name), exists).IsOK());
        EXPECT_TRUE(exists);
    }
    // A pattern that matches only other files names nothing; nor does a folder name a file.
    for (const char* name : {"p/only*.mxf", "p/folder.mxf"})
    {
        SCOPED_TRACE(name);
        ULONGLONG size = 0;
        CStatus s = w.client.FileStatus(W(name), size);
        EXPECT_EQ(s.ErrorEvent(), EVT_FTP_FILE_NOT_LISTED) << Utf8FromWide(s.ErrorMessage());
    }
    bool exists = true;
    ASSERT_TRUE(w.client.FileStatus(L"p/only*.mxf", exists).IsOK());
    EXPECT_FALSE(exists);
    EXPECT_TRUE(w.client.GetFeatures().known);
    EXPECT_TRUE(w.client.GetFeatures().size);
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

// A server without FEAT is asked by LIST and NLST; only a line that names the file counts.
TEST(FTPClientListing, WithoutFeaturesOnlyALineNamingTheFileCounts)
{
    FtpServer::Options o = Opts(FtpServer::Kind::Pyftpdlib);
    o.replies = {"FEAT=502 Command not implemented."};
    FTPClientWorld w(o);
    WriteWholeFile(w.server.Path("a.bin"), PatternBytes(1234));
    WriteWholeFile(w.server.Path("dir.bin/inner.bin"), PatternBytes(77));
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    ULONGLONG size = 0;
    ASSERT_TRUE(w.client.FileStatus(L"a.bin", size).IsOK());
    EXPECT_EQ(size, 1234u);
    EXPECT_EQ(w.client.FileStatus(L"dir.bin", size).ErrorEvent(), EVT_FTP_FILE_NOT_LISTED);
    struct Case
    {
        const wchar_t* path;
        bool exists;
    };
    for (const Case& c : {Case{L"a.bin", true}, Case{L"dir.bin", false}, Case{L"none.bin", false}})
    {
        bool exists = !c.exists;
        ASSERT_TRUE(w.client.FileStatus(c.path, exists).IsOK()) << Utf8FromWide(c.path);
        EXPECT_EQ(exists, c.exists) << Utf8FromWide(c.path);
    }
    EXPECT_FALSE(w.client.GetFeatures().size);
    EXPECT_EQ(w.TracedStartingWith(L"FTP >>> SIZE"), 0u);
    EXPECT_EQ(w.TracedStartingWith(L"FTP >>> MLST"), 0u);
    EXPECT_TRUE(w.Traced(L"FTP >>> LIST a.bin"));
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

// ---- transfers that fail for a reason of their own

// The server drops the upload part-way: the transfer's own failure reaches the completion (not a
// complaint about the server's 426), and the connection goes on.
TEST(FTPClientScripted, ADroppedUploadKeepsItsOwnFailureAndTheConnection)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib, "drop-upload"));
    WriteWholeFile(w.server.Path("other.bin"), PatternBytes(321));
    Recorder r;
    CStatus result = UploadAndWait(w, r, PatternBytes(8u << 20, 2));
    ASSERT_FALSE(result.IsOK());
    EXPECT_NE(result.ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY) << Utf8FromWide(result.ErrorMessage());
    EXPECT_EQ(r.files, 0u);
    EXPECT_TRUE(w.client.IsConnected());
    ULONGLONG size = 0;
    CStatus s = w.client.FileStatus(L"other.bin", size);
    EXPECT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
    EXPECT_EQ(size, 321u);
    EXPECT_TRUE(w.client.Disconnect().IsOK());
    EXPECT_EQ(r.Count(), 1u);
}

// All data sent, but the server answers that it did not keep the file: no success.
TEST(FTPClientScripted, AnUploadTheServerDidNotKeepFails)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib, "refuse-stored"));
    Recorder r;
    CStatus result = UploadAndWait(w, r, PatternBytes(300000, 4));
    ASSERT_EQ(result.ErrorEvent(), EVT_FTP_UNEXPECTED_REPLY) << Utf8FromWide(result.ErrorMessage());
    EXPECT_EQ(result.Error()->Param(0), L"226");
    EXPECT_EQ(result.Error()->Param(1).rfind(L"552", 0), 0u);
    EXPECT_TRUE(w.client.IsConnected());
    ULONGLONG size = 0;
    EXPECT_TRUE(w.client.FileStatus(L"up.bin", size).IsOK());
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}

// ---- stops and servers that fall silent

// A server that never greets: the login fails after the reply time-out, and the disconnect
// sends no QUIT that would wait as long again.
TEST(FTPClientStop, NoQuitToAServerThatNeverAnswered)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Raw, "silent"));
    w.client.SetReplyTimeout(1500);
    CStatus s = w.client.Connect(CConnectionParams());
    EXPECT_EQ(s.ErrorCode(), (DWORD)WSAETIMEDOUT) << Utf8FromWide(s.ErrorMessage());
    EXPECT_TRUE(w.client.Disconnect().IsOK());
    EXPECT_EQ(w.TracedStartingWith(L"FTP >>> QUIT"), 0u);
    EXPECT_FALSE(w.client.IsConnected());
}

// A server that never answers QUIT: the disconnect gives it StopLimit, far less than the reply
// time-out, and closes the connection all the same.
TEST(FTPClientStop, QuitIsWaitedForOnlyBriefly)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Raw, "hangquit"));
    w.client.SetReplyTimeout(120000);
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    const auto before = std::chrono::steady_clock::now();
    CStatus s = w.client.Disconnect();
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
    // A loaded machine may take a few seconds more; the reply time-out would be two minutes.
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_TRUE(w.Traced(L"FTP >>> QUIT"));
    EXPECT_FALSE(w.client.IsConnected());
}

// A stopped download whose server sends no final reply: the stop returns after StopLimit
// without one (the reply time-out here is ten minutes); the connection is then out of step and
// ends, and no completion is reported.
TEST(FTPClientStop, AStopDoesNotWaitForAFinalReplyThatNeverComes)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Raw, "stallmute"));
    w.client.SetReplyTimeout(600000);
    Recorder r;
    ASSERT_TRUE(DownloadHalfMeg(w, r).IsOK());
    WaitUntilDataFlows(r);
    CStatus s = w.client.StopTransfer();
    EXPECT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
    EXPECT_FALSE(w.client.IsConnected());
    EXPECT_TRUE(w.client.Disconnect().IsOK());
    EXPECT_EQ(r.Count(), 0u);
    EXPECT_FALSE(w.Traced(L"FTP >>> QUIT"));
    // The stopped download's file is closed: its rollback deletes it.
    ASSERT_TRUE(w.client.RollbackLocalFile(w.Local("s.bin")).IsOK());
    EXPECT_FALSE(FileExists(w.local.Sub("s.bin")));
}

// The server has ended the download (its final reply is in) while the data connection's end is
// still unread: a stop takes that reply as the transfer's end at once, and the connection goes
// on. Stopped as soon as the transfer starts, or once the reply has been queued.
TEST(FTPClientStop, AFinalReplyInBeforeTheStopEndsTheTransfer)
{
    for (bool replyFirst : {true, false})
    {
        SCOPED_TRACE(replyFirst ? "reply queued first" : "stopped at once");
        FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib, "early226"));
        w.client.SetReplyTimeout(600000);
        Recorder r;
        ASSERT_TRUE(DownloadHalfMeg(w, r, 4000).IsOK());
        if (replyFirst)
        {
            ASSERT_EQ(w.client.PeekResponse(), 226);
        }
        CStatus s = w.client.StopTransfer();
        EXPECT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
        EXPECT_TRUE(w.client.IsConnected());
        ULONGLONG size = 0;
        s = w.client.FileStatus(L"s.bin", size);
        EXPECT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
        EXPECT_EQ(size, 4000u);
        EXPECT_TRUE(w.client.Disconnect().IsOK());
        EXPECT_TRUE(w.Traced(L"FTP >>> QUIT"));
        EXPECT_EQ(r.Count(), 0u);
        ASSERT_TRUE(w.client.RollbackLocalFile(w.Local("s.bin")).IsOK());
        EXPECT_FALSE(FileExists(w.local.Sub("s.bin")));
    }
}

namespace {
// Holds the connection's I/O thread in a seam of the client (its first call there) until released.
struct IoHold
{
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    void Enter()
    {
        std::unique_lock<std::mutex> g(lock);
        if (entered)
            return;
        entered = true;
        changed.notify_all();
        changed.wait(g, [&] { return released; });
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(60), [&] { return entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        changed.notify_all();
    }
};

// Lets the held thread go however the test ends, before the client is closed.
struct ReleaseOnExit
{
    IoHold& hold;
    ~ReleaseOnExit() { hold.Release(); }
};

// The descriptors of the client's data connections: its sockets whose peer port lies in the
// server's passive range.
std::vector<int> DataSockets(const FtpServer& server)
{
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.ss_family != AF_INET)
            continue;
        const unsigned port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        if (port >= server.PassiveFirst() && port < server.PassiveFirst() + server.PassiveCount())
            found.push_back(fd);
    }
    return found;
}

// What a descriptor number refers to now ("socket:[inode]"; empty: nothing). Read through its
// link, not the descriptor, so that watching it races with no thread that closes it.
std::string WhatIs(int fd)
{
    char target[256];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}
}  // namespace

// A disconnect whose stop timed out (the I/O thread held up, as on a loaded machine) closes the
// connection while the I/O thread is still ending the transfer and closes its data socket. A
// closed descriptor's number goes to the next socket any thread of the process opens (another
// job's connection): the disconnect must shut down no socket but its own. Here a socket pair
// takes the number as soon as the I/O thread has let it go, while the disconnect is under way.
TEST(FTPClientStop, AClosingConnectionLeavesTheSocketThatTookItsDataSocketsNumber)
{
    struct Case
    {
        const char* name;
        bool upload;
    };
    for (const Case& c : {Case{"download", false}, Case{"upload", true}})
    {
        SCOPED_TRACE(c.name);
        IoHold hold;
        FTPClientWorld w(Opts(FtpServer::Kind::Pyftpdlib));
        ReleaseOnExit releaseOnExit{hold};
        // Held after its first chunk: in the pause of a suspended download, or after an upload's read.
        w.client.SetSleeper([&](DWORD) { hold.Enter(); });
        w.client.SetUploadReadObserver([&](ULONGLONG, DWORD) { hold.Enter(); });
        const std::string content = PatternBytes(4 * 1048576, 3);
        ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
        Recorder r;
        CStatus started;
        if (c.upload)
        {
            WriteWholeFile(w.local.Sub("up.bin"), content);
            started = w.client.WriteFile(L"up.bin", w.Local("up.bin"), content.size(), &Recorder::Progress,
                                         &Recorder::Complete, r.AsOperation());
        }
        else
        {
            WriteWholeFile(w.server.Path("s.bin"), content);
            w.client.IncrementSuspendCount();
            started = w.client.ReadFile(L"s.bin", w.Local("s.bin"), content.size(), &Recorder::Progress,
                                        &Recorder::Complete, r.AsOperation());
        }
        ASSERT_TRUE(started.IsOK()) << Utf8FromWide(started.ErrorMessage());
        ASSERT_TRUE(hold.WaitEntered());
        const std::vector<int> data = DataSockets(w.server);
        ASSERT_EQ(data.size(), 1u);
        const int number = data[0];
        const std::string socket = WhatIs(number);
        std::vector<int> pairs;
        bool taken = false;
        w.client.SetClosingObserver([&] {
            hold.Release();
            // The I/O thread, let go, takes the stop and closes its data socket.
            for (int i = 0; i < 6000 && WhatIs(number) == socket; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // A new descriptor takes the lowest free number.
            for (int i = 0; i < 16 && !taken && WhatIs(number) != socket; ++i)
            {
                int pair[2];
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                    break;
                pairs.insert(pairs.end(), {pair[0], pair[1]});
                taken = pair[0] == number || pair[1] == number;
            }
        });
        // Its stop times out, as the I/O thread is held.
        w.client.Disconnect().Ignored();
        w.client.SetClosingObserver(nullptr);
        EXPECT_FALSE(w.client.IsConnected());
        EXPECT_EQ(r.Count(), 0u);
        EXPECT_TRUE(taken) << "the data socket's number was not free while the connection closed";
        if (taken)
        {
            // Neither direction of the socket that took the number has been shut down.
            char byte = 0;
            errno = 0;
            const ssize_t got = recv(number, &byte, 1, MSG_DONTWAIT);
            const int error = errno;
            EXPECT_EQ(got, -1);
            EXPECT_EQ(error, EAGAIN);
            EXPECT_EQ(send(number, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL), 1);
        }
        for (int fd : pairs)
            close(fd);
        if (!c.upload)
            w.client.RollbackLocalFile(w.Local("s.bin")).Ignored();
    }
}

// A stop of the process (a peer abort) ends a login that waits for a greeting at once, whatever
// the reply time-out, and no new connection begins until it is over.
TEST(FTPClientStop, APeerAbortEndsEveryWait)
{
    FTPClientWorld w(Opts(FtpServer::Kind::Raw, "silent"));
    w.client.SetReplyTimeout(600000);
    CStatus connected;
    std::thread login([&] { connected = w.client.Connect(CConnectionParams()); });
    // The server has taken the connection (the readiness probe was the first).
    for (int i = 0; i < 6000 && w.server.Log().find("accepted 2") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(w.server.Log().find("accepted 2"), std::string::npos) << w.server.Log();
    SetPeerAbort(true);
    login.join();
    EXPECT_EQ(connected.ErrorCode(), (DWORD)WSAEINTR) << Utf8FromWide(connected.ErrorMessage());
    EXPECT_TRUE(w.client.Disconnect().IsOK());
    EXPECT_EQ(w.TracedStartingWith(L"FTP >>> QUIT"), 0u);
    CFTPClient other;
    other.Initialise(w.client);
    EXPECT_EQ(other.Connect(CConnectionParams()).ErrorCode(), (DWORD)WSAEINTR);
    SetPeerAbort(false);
    EXPECT_FALSE(PeerAbortInForce());
}

// The archive's check-value records of a download, through the control seam: whatever the pace
// of the records beside the receives, they equal a computation from the data alone, in order,
// and a refused one (one call only, the next would be taken) fails the transfer with its error.
TEST(FTPClientCheckValues, RecordsFollowTheBytesAndARefusalEndsTheTransfer)
{
    struct Case
    {
        int refused;     // the record refused, -1: none
        DWORD delayMs;   // each record's wait: the records fall behind the receives
    };
    const std::string content = PatternBytes(16 * 65536 + 777, 11);
    const std::vector<uint8_t> bytes(content.begin(), content.end());
    const std::vector<plain::Record> expected = plain::Expected(bytes, {plain::Layout{}}, 0);
    ASSERT_EQ(expected.size(), 17u);
    FTPClientWorld w(Opts(FtpServer::Kind::Vsftpd));
    WriteWholeFile(w.server.Path("big.bin"), content);
    std::mutex lock;
    std::vector<plain::Record> records;
    int calls = 0;
    Case current{-1, 0};
    w.client.SetControlCall([&](HANDLE, DWORD code, const void* in, DWORD, void* out, DWORD outLength, DWORD*) {
        BYTE* o = static_cast<BYTE*>(out);
        if (o && outLength)
            std::memset(o, 0, outLength);
        if (code == 0x92014)
        {
            const DWORD header[2] = {1072, 1};
            const DWORD flags = 2;
            std::memcpy(o, header, 8);
            std::memcpy(o + 8, &flags, 4);
            return TRUE;
        }
        if (code == 0x920F4)
        {
            const plain::Layout layout;
            const DWORD size = 4;
            o[0] = 1;
            o[1] = layout.kind;
            std::memcpy(o + 4, &size, 4);
            o[8] = layout.pad ? 1 : 0;
            std::memcpy(o + 12, &layout.blockSize, 4);
            std::memcpy(o + 16, &layout.reduction, 4);
            return TRUE;
        }
        const BYTE* r = static_cast<const BYTE*>(in);
        DWORD delayMs;
        {
            std::lock_guard<std::mutex> g(lock);
            delayMs = current.delayMs;
        }
        if (delayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        std::lock_guard<std::mutex> g(lock);
        if (calls++ == current.refused)
        {
            SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }
        plain::Record rec;
        DWORD size = 0;
        rec.kind = r[0];
        std::memcpy(&size, r + 4, 4);
        std::memcpy(&rec.blockSize, r + 8, 4);
        std::memcpy(&rec.reduction, r + 12, 4);
        std::memcpy(&rec.blockStart, r + 16, 8);
        rec.value.assign(r + 28, r + 28 + size);
        records.push_back(rec);
        return TRUE;
    });
    ASSERT_TRUE(w.client.Connect(CConnectionParams()).IsOK());
    int n = 0;
    for (const Case& c : {Case{-1, 0}, Case{-1, 5}, Case{1, 0}, Case{15, 20}, Case{16, 0}})
    {
        SCOPED_TRACE("record " + std::to_string(c.refused) + " refused, " + std::to_string(c.delayMs) + " ms each");
        {
            std::lock_guard<std::mutex> g(lock);
            records.clear();
            calls = 0;
            current = c;
        }
        const std::string name = "copy" + std::to_string(n++) + ".bin";
        Recorder r;
        CStatus s = w.client.ReadFile(L"big.bin", w.Local(name), content.size(), &Recorder::Progress,
                                      &Recorder::Complete, r.AsOperation());
        ASSERT_TRUE(s.IsOK()) << Utf8FromWide(s.ErrorMessage());
        CStatus result = r.Wait();
        ASSERT_TRUE(w.client.CommitLocalFile(false).IsOK());
        std::lock_guard<std::mutex> g(lock);
        if (c.refused < 0)
        {
            EXPECT_TRUE(result.IsOK()) << Utf8FromWide(result.ErrorMessage());
            EXPECT_EQ(ReadWholeFile(w.local.Sub(name)), content);
            EXPECT_TRUE(records == expected);
        }
        else
        {
            EXPECT_EQ(result.ErrorCode(), (DWORD)ERROR_DISK_FULL) << Utf8FromWide(result.ErrorMessage());
            // Those before the refused one, and none after it.
            ASSERT_EQ(records.size(), static_cast<size_t>(c.refused));
            EXPECT_TRUE(std::equal(records.begin(), records.end(), expected.begin()));
        }
    }
    // The connection goes on after the refusals.
    ULONGLONG size = 0;
    ASSERT_TRUE(w.client.FileStatus(L"big.bin", size).IsOK());
    EXPECT_EQ(size, content.size());
    EXPECT_TRUE(w.client.Disconnect().IsOK());
}
