// The SMB client and transaction against an smbd of the test's own, on a free loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include "tests/support/servers/SmbServer.h"
#include "tests/support/servers/TestUser.h"
#include "tests/transfer_file/CommitCut.h"
#include "tests/transfer_file/FileFamilyFixture.h"
#include "tests/transfer_file/LargeJob.h"
#include "core/XMLDocument.h"
#include "transfer/CIFSClient.h"
#include "transfer/LocalPaths.h"
#include "transfer/ServerConnections.h"

// libsmbclient keeps process-wide state (its configuration and talloc pools) that it never frees;
// the leak checker is told so, and only about that library.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libtalloc.so\nleak:libsmbclient.so\nleak:libsmbconf.so\nleak:libsamba\n";
}

namespace
{

// The libsmbclient connector, with the share connections it makes and ends counted.
class CountingConnector : public CShareConnector
{
public:
    struct Counts
    {
        std::atomic<int> adds{0}, cancels{0};
    };
    explicit CountingConnector(Counts& counts) : m_counts(counts), m_real(MakeSmbShareConnector()) {}
    DWORD AddConnection(const std::wstring& share, const std::wstring& user, const std::wstring& password,
                        std::shared_ptr<CSmbConnection>& connection) override
    {
        m_counts.adds++;
        return m_real->AddConnection(share, user, password, connection);
    }
    DWORD CancelConnection(const std::wstring& share, const std::shared_ptr<CSmbConnection>& connection) override
    {
        m_counts.cancels++;
        return m_real->CancelConnection(share, connection);
    }

private:
    Counts& m_counts;
    std::unique_ptr<CShareConnector> m_real;
};

class SmbShare : public ::testing::Test
{
public:
    void SetUp() override
    {
        std::string why = SmbServer::Unavailable();
        if (why.empty())
            why = TestUser::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        user = std::make_unique<TestUser>();
        ASSERT_TRUE(user->Made()) << user->Error();
        smbd = std::make_unique<SmbServer>(user->Name(), user->Password(), user->Uid(), user->Gid());
        ASSERT_TRUE(smbd->Running()) << smbd->Error();
        port = std::make_unique<ScopedEnv>("TAVFLOW_SMB_PORT", std::to_string(smbd->Port()));
        params.Protocol = L"cifs";
        params.Server = L"127.0.0.1";
        params.Port = L"media";
        params.User = WideFromUtf8(user->Name());
        params.Password = WideFromUtf8(user->Password());
    }

    // The share's parameters with a wrong password, and with a user the server does not know.
    std::vector<CConnectionParams> OtherCredentials() const
    {
        CConnectionParams wrongPassword = params, unknownUser = params;
        wrongPassword.Password = L"wrong";
        unknownUser.User = L"nosuchuser";
        return {wrongPassword, unknownUser};
    }

    // A registry of the test's own: every test has an smbd of its own behind the same share name.
    CountingConnector::Counts connects;
    CServerConnections registry{std::make_unique<CountingConnector>(connects)};
    std::unique_ptr<TestUser> user;
    std::unique_ptr<SmbServer> smbd;
    std::unique_ptr<ScopedEnv> port;
    CConnectionParams params;
};

TEST_F(SmbShare, ClientCalls)
{
    smbd->WriteFile("dir/a.mxf", "hello");
    smbd->WriteFile("dir/b.mxf", "other");
    smbd->WriteFile("closed/c.mxf", "secret");
    chmod(smbd->SharePath("closed").c_str(), 0700);
    ASSERT_EQ(0, chown(smbd->SharePath("closed").c_str(), 0, 0));

    CCIFSClient client;
    client.SetRegistry(&registry);
    ASSERT_TRUE(client.Connect(params, L"dir\\a.mxf", false).IsOK());
    bool exists = true;
    ULONGLONG size = 0;
    ASSERT_TRUE(client.FileStatus(L"dir\\a.mxf", exists).IsOK());
    EXPECT_TRUE(exists);
    ASSERT_TRUE(client.FileStatus(L"dir\\a.mxf", size).IsOK());
    EXPECT_EQ(5u, size);
    ASSERT_TRUE(client.FileStatus(L"dir\\missing.mxf", exists).IsOK());
    EXPECT_FALSE(exists);
    ASSERT_TRUE(client.FileStatus(L"nodir\\missing.mxf", exists).IsOK());
    EXPECT_FALSE(exists);
    CStatus status = client.FileStatus(L"closed\\c.mxf", exists);
    EXPECT_EQ(0xC0000BC1u, status.ErrorEvent());
    EXPECT_EQ(ERROR_ACCESS_DENIED, status.ErrorCode());

    status = client.CreatePath(L"dir\\a.mxf\\x\\y.mxf");
    EXPECT_EQ(EVT_PATH_COMPONENT_IS_FILE, status.ErrorEvent());
    ASSERT_TRUE(client.CreatePath(L"new\\deep\\f.mxf").IsOK());
    struct stat st;
    EXPECT_EQ(0, stat(smbd->SharePath("new/deep").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    EXPECT_TRUE(client.DeleteFileW(L"dir\\missing.mxf").IsOK());
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, client.DeleteFileW(L"nodir\\missing.mxf").ErrorCode());

    EXPECT_FALSE(client.RenameFile(L"dir\\a.mxf", L"dir\\b.mxf").IsOK());
    EXPECT_EQ("other", smbd->ReadFile("dir/b.mxf"));
    EXPECT_EQ("hello", smbd->ReadFile("dir/a.mxf"));
    ASSERT_TRUE(client.RenameFile(L"dir\\a.mxf", L"moved\\a.mxf").IsOK());
    EXPECT_EQ("hello", smbd->ReadFile("moved/a.mxf"));

    // Names that a URL would change reach the server as they are.
    ASSERT_TRUE(client.RenameFile(L"moved\\a.mxf", L"moved\\50%41 #caf\u00e9.mxf").IsOK());
    EXPECT_EQ("hello", smbd->ReadFile("moved/50%41 #caf\xc3\xa9.mxf"));
    ASSERT_TRUE(client.Disconnect().IsOK());
}

TEST_F(SmbShare, WrongPasswordFailsConnectAndLeavesNoShare)
{
    CCIFSClient client;
    client.SetRegistry(&registry);
    params.Password = L"wrong";
    CStatus status = client.Connect(params, L"a.mxf", false);
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(ERROR_ACCESS_DENIED, status.ErrorCode());
    EXPECT_EQ(L"", client.ShareName());
    // A share the server does not have.
    params.Password = WideFromUtf8(user->Password());
    params.Port = L"nosuch";
    status = client.Connect(params, L"a.mxf", false);
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(L"", client.ShareName());
}

// A client shares a connection only when it was made with the client's own user and password:
// while the share is connected, a wrong password or an unknown user is refused by the server.
TEST_F(SmbShare, OtherCredentialsNeverRideOnAConnection)
{
    smbd->WriteFile("a.mxf", "hello");
    CCIFSClient holder;
    holder.SetRegistry(&registry);
    ASSERT_TRUE(holder.Connect(params, L"a.mxf", false).IsOK());
    for (const CConnectionParams& other : OtherCredentials())
    {
        SCOPED_TRACE(Utf8FromWide(other.User));
        CCIFSClient client;
        client.SetRegistry(&registry);
        CStatus status = client.Connect(other, L"a.mxf", false);
        EXPECT_EQ(ERROR_ACCESS_DENIED, status.ErrorCode());
        EXPECT_EQ(L"", client.ShareName());
        ULONGLONG size = 0;
        EXPECT_FALSE(client.FileStatus(L"a.mxf", size).IsOK());
    }
    EXPECT_EQ(3, connects.adds.load());
    // The holder's connection is untouched.
    ULONGLONG size = 0;
    ASSERT_TRUE(holder.FileStatus(L"a.mxf", size).IsOK());
    EXPECT_EQ(5u, size);
    ASSERT_TRUE(holder.Disconnect().IsOK());
    EXPECT_EQ(0u, registry.EntryCount());
}

// A refused login leaves no count and no connection: after it and a good client that came and
// went, the wrong password alone is refused again.
TEST_F(SmbShare, ARefusedLoginLeavesNothingConnected)
{
    smbd->WriteFile("a.mxf", "hello");
    CConnectionParams wrong = params;
    wrong.Password = L"wrong";
    {
        CCIFSClient client;
        client.SetRegistry(&registry);
        EXPECT_EQ(ERROR_ACCESS_DENIED, client.Connect(wrong, L"a.mxf", false).ErrorCode());
    }
    EXPECT_EQ(0u, registry.EntryCount());
    {
        CCIFSClient client;
        client.SetRegistry(&registry);
        ASSERT_TRUE(client.Connect(params, L"a.mxf", false).IsOK());
        ASSERT_TRUE(client.Disconnect().IsOK());
    }
    EXPECT_EQ(0u, registry.EntryCount());
    CCIFSClient client;
    client.SetRegistry(&registry);
    EXPECT_EQ(ERROR_ACCESS_DENIED, client.Connect(wrong, L"a.mxf", false).ErrorCode());
    EXPECT_EQ(3, connects.adds.load());
    EXPECT_EQ(0u, registry.EntryCount());
}

// The library's time-out is set on every connection, to the transfer library's reply time-out.
TEST_F(SmbShare, ConnectionsCarryTheReplyTimeout)
{
    CCIFSClient client;
    client.SetRegistry(&registry);
    ASSERT_TRUE(client.Connect(params, L"a.mxf", false).IsOK());
    auto connection = registry.Connection(registry.Key(client.ShareName(), params.User, params.Password));
    ASSERT_TRUE(connection != nullptr);
    EXPECT_EQ(TRANSFER_REPLY_TIMEOUT, connection->ReplyTimeout());
    ASSERT_TRUE(client.Disconnect().IsOK());
}

// A server that accepts the connection and then never answers fails the connect once the reply
// time-out has passed, instead of holding the caller.
TEST(SmbTimeout, ASilentServerFailsTheConnect)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, bind(listener, (sockaddr*)&address, sizeof address));
    ASSERT_EQ(0, listen(listener, 8));
    ASSERT_EQ(0, getsockname(listener, (sockaddr*)&address, &length));
    ScopedEnv port("TAVFLOW_SMB_PORT", std::to_string(ntohs(address.sin_port)));
    SetSmbReplyTimeout(1500);
    std::unique_ptr<CSmbConnection> connection;
    DWORD code = CSmbConnection::Open(L"127.0.0.1", L"media", L"user", L"password", connection);
    SetSmbReplyTimeout(TRANSFER_REPLY_TIMEOUT);
    EXPECT_EQ((DWORD)ERROR_BAD_NETPATH, code);
    EXPECT_FALSE(connection);
    close(listener);
}

// The transaction of the family, end to end: archive, move and restore with a Temp folder.
class SmbFamily : public SmbShare
{
public:
    void SetUp() override
    {
        SmbShare::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        sim.AddArchiveVolume(E);
        sim.WriteFile(E, "Media/keep", "");
        request.archiveRoot = sim.LongRoot(E);
        wiring.Wire(request);
        request.onOperationComplete = [this](CTransaction::COperation* op, const CStatus& status) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_completed.push_back({op, status});
            m_cond.notify_all();
            return CStatus();
        };
        transaction = std::make_unique<CCIFSTransaction>(&request);
        transaction->Temp = L"tmp";
        transaction->SetRegistry(&registry);
    }
    void TearDown() override { transaction.reset(); }

    bool RunJob(const std::function<void()>& beforeComplete = nullptr, std::vector<CStatus>* starts = nullptr)
    {
        EXPECT_TRUE((other ? other : transaction.get())->Seal().IsOK());
        std::vector<CTransaction::COperation*> ops = request.Operations();
        std::vector<CStatus> started;
        size_t running = 0;
        for (auto* op : ops)
        {
            started.push_back(op->StartProcessing());
            running += started.back().IsOK();
        }
        {
            std::unique_lock<std::mutex> lock(m_lock);
            EXPECT_TRUE(m_cond.wait_for(lock, std::chrono::seconds(120), [&] { return m_completed.size() >= running; }));
        }
        if (beforeComplete)
            beforeComplete();
        for (size_t i = 0; i < ops.size(); ++i)
        {
            CStatus result = started[i];
            if (result.IsOK())
            {
                std::lock_guard<std::mutex> lock(m_lock);
                for (auto& c : m_completed)
                    if (c.first == ops[i])
                        result = c.second;
            }
            ops[i]->CompleteProcessing(result).Ignored();
        }
        if (starts)
            *starts = started;
        for (auto& call : request.CallsNamed("Fail"))
            lastFailure = Utf8FromWide(ErrorText(call.status));
        for (auto& start : started)
            if (!start.IsOK())
                lastFailure = Utf8FromWide(ErrorText(start));
        return !(request.HasFailed() || request.CountCalls("Fail") > 0);
    }
    std::string ReadArchive(const std::string& inner)
    {
        std::string data;
        FILE* f = fopen(sim.PosixPath(E, inner).c_str(), "rb");
        if (!f)
            return "<missing>";
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            data.append(buffer, n);
        fclose(f);
        return data;
    }

    std::string lastFailure;
    // The transaction RunJob seals when it is not the share family's.
    CTransaction* other = nullptr;
    ArchiveSimHarness sim;
    ArchiveWiring wiring;
    FakeRequest request;
    std::unique_ptr<CCIFSTransaction> transaction;
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<std::pair<CTransaction::COperation*, CStatus>> m_completed;
};

TEST_F(SmbFamily, ArchiveOfALargeFile)
{
    const std::string data = Pattern(5 * 1024 * 1024 + 3, 11);
    smbd->WriteFile("clips/a.mxf", data);
    ASSERT_TRUE(transaction->AddArchiveOperation(params, L"clips\\a.mxf", L"Media", L"", L"a.mxf", nullptr, nullptr,
                                                 false, false).IsOK());
    ASSERT_TRUE(RunJob()) << lastFailure;
    EXPECT_TRUE(data == ReadArchive("Media/a.mxf"));
    EXPECT_EQ(data.size(), transaction->BytesProcessed.load());
    EXPECT_EQ(1u, transaction->FilesProcessed.load());
    EXPECT_TRUE(smbd->Exists("clips/a.mxf"));
}

// The size queries and restore checks of one transaction share one share connection.
TEST_F(SmbFamily, AddCallsShareOneConnection)
{
    for (const char* name : {"a.mxf", "b.mxf", "c.mxf"})
        smbd->WriteFile(std::string("clips/") + name, name);
    sim.WriteFile(E, "Media/r.mxf", "restored");
    for (const wchar_t* name : {L"a.mxf", L"b.mxf", L"c.mxf"})
        ASSERT_TRUE(transaction->AddArchiveOperation(params, std::wstring(L"clips\\") + name, L"Media", L"", name, nullptr,
                                                     nullptr, false, false).IsOK());
    ASSERT_TRUE(transaction->AddRestoreOperation(params, L"clips\\r.mxf", L"Media", L"", L"r.mxf", true).IsOK());
    EXPECT_EQ(1, connects.adds.load());
    EXPECT_EQ(0, connects.cancels.load());
    EXPECT_EQ(1, registry.UseCount(registry.Key(L"\\\\127.0.0.1\\media", params.User, params.Password)));
    // Other credentials get a connection of their own; the first is released.
    CConnectionParams other = params;
    other.Password = L"wrong";
    EXPECT_FALSE(transaction->AddArchiveOperation(other, L"clips\\a.mxf", L"Media", L"", L"x.mxf", nullptr, nullptr,
                                                  false, false).IsOK());
    EXPECT_EQ(2, connects.adds.load());
    EXPECT_EQ(1, connects.cancels.load());
    // The job still runs on its own connections; the transaction's goes with it.
    ASSERT_TRUE(RunJob()) << lastFailure;
    EXPECT_EQ("b.mxf", ReadArchive("Media/b.mxf"));
    EXPECT_EQ("restored", smbd->ReadFile("clips/r.mxf"));
}

// While one job holds the share, a job with a wrong password or an unknown user archives nothing.
TEST_F(SmbFamily, AJobWithOtherCredentialsDoesNotUseAHeldShare)
{
    smbd->WriteFile("clips/a.mxf", "held");
    ASSERT_TRUE(transaction->AddArchiveOperation(params, L"clips\\a.mxf", L"Media", L"", L"a.mxf", nullptr, nullptr,
                                                 false, false).IsOK());
    for (const CConnectionParams& other : OtherCredentials())
    {
        SCOPED_TRACE(Utf8FromWide(other.User));
        FakeRequest second;
        second.archiveRoot = sim.LongRoot(E);
        wiring.Wire(second);
        CCIFSTransaction job(&second);
        job.Temp = L"tmp";
        job.SetRegistry(&registry);
        CStatus status = job.AddArchiveOperation(other, L"clips\\a.mxf", L"Media", L"", L"b.mxf", nullptr, nullptr,
                                                 false, false);
        EXPECT_EQ(ERROR_ACCESS_DENIED, status.ErrorCode());
        EXPECT_TRUE(second.Operations().empty());
    }
    ASSERT_TRUE(RunJob()) << lastFailure;
    EXPECT_EQ("held", ReadArchive("Media/a.mxf"));
    EXPECT_EQ("<missing>", ReadArchive("Media/b.mxf"));
}

// A job of many files holds threads and descriptors only for the transfers that run, over one
// share connection (the size the test's time allows; the local family runs 10,000).
TEST_F(SmbFamily, ManyFilesWithinAThousandDescriptors)
{
    constexpr size_t kFiles = JobSize(400, 100);
    for (size_t i = 0; i < kFiles; ++i)
        smbd->WriteFile("many/f" + std::to_string(i) + ".mxf", "file " + std::to_string(i));
    for (size_t i = 0; i < kFiles; ++i)
        sim.WriteFile(E, "Back/r" + std::to_string(i) + ".mxf", "restored " + std::to_string(i));
    ScopedOpenFileLimit limit(1024);
    ASSERT_TRUE(limit.Set());
    const ProcessCounts before = ProcessCounts::Now();
    for (size_t i = 0; i < kFiles; ++i)
    {
        const std::wstring n = std::to_wstring(i);
        ASSERT_TRUE(transaction->AddArchiveOperation(params, L"many\\f" + n + L".mxf", L"Media", L"",
                                                     (L"f" + n + L".mxf").c_str(), nullptr, nullptr, false, false)
                        .IsOK())
            << i;
        ASSERT_TRUE(transaction->AddRestoreOperation(params, L"back\\r" + n + L".mxf", L"Back", L"",
                                                     (L"r" + n + L".mxf").c_str(), false)
                        .IsOK())
            << i;
    }
    ProcessCounts peak;
    CStatus failure;
    ASSERT_FALSE(RunBounded(request, *transaction, peak, failure)) << Utf8FromWide(ErrorText(failure));
    EXPECT_EQ(2 * kFiles, transaction->FilesCommitted.load());
    for (size_t i : {size_t(0), kFiles / 2, kFiles - 1})
    {
        EXPECT_EQ("file " + std::to_string(i), ReadArchive("Media/f" + std::to_string(i) + ".mxf"));
        EXPECT_EQ("restored " + std::to_string(i), smbd->ReadFile("back/r" + std::to_string(i) + ".mxf"));
    }
    EXPECT_EQ(1, connects.adds.load());
    ExpectBounded(before, peak);
}

TEST_F(SmbFamily, ArchiveWithAWrongHashRollsBack)
{
    const std::string data = Pattern(200000, 12);
    smbd->WriteFile("a.mxf", data);
    std::wstring wrong = Md5Hex(data + "x");
    ASSERT_TRUE(transaction->AddArchiveOperation(params, L"a.mxf", L"Media", L"", L"a.mxf", L"MD5", wrong.c_str(),
                                                 false, false).IsOK());
    EXPECT_FALSE(RunJob());
    EXPECT_EQ("<missing>", ReadArchive("Media/a.mxf"));
}

TEST_F(SmbFamily, MoveDeletesTheSourceAtCommit)
{
    smbd->WriteFile("m.mxf", "moving");
    ASSERT_TRUE(transaction->AddArchiveOperation(params, L"m.mxf", L"Media", L"", L"m.mxf", nullptr, nullptr, true,
                                                 false).IsOK());
    bool before = false;
    ASSERT_TRUE(RunJob([&] { before = smbd->Exists("m.mxf"); })) << lastFailure;
    EXPECT_TRUE(before);
    EXPECT_FALSE(smbd->Exists("m.mxf"));
    EXPECT_EQ("moving", ReadArchive("Media/m.mxf"));
}

TEST_F(SmbFamily, MoveOfAReadOnlySourceFailsAtStart)
{
    smbd->WriteFile("ro.mxf", "read only");
    std::string output;
    ASSERT_TRUE(smbd->Client("setmode ro.mxf +r", &output)) << output;
    ASSERT_TRUE(transaction->AddArchiveOperation(params, L"ro.mxf", L"Media", L"", L"ro.mxf", nullptr, nullptr, true,
                                                 false).IsOK());
    std::vector<CStatus> starts;
    EXPECT_FALSE(RunJob(nullptr, &starts));
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(EVT_MOVE_SOURCE_READ_ONLY, starts[0].ErrorEvent()) << lastFailure;
    EXPECT_TRUE(smbd->Exists("ro.mxf"));
}

// Every file and folder below the share, relative to it; folders end in "/".
std::vector<std::string> ShareTree(const SmbServer& smbd)
{
    std::vector<std::string> entries;
    const std::filesystem::path root = smbd.ShareFolder();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        entries.push_back(std::filesystem::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The upload goes under Temp, in folders the job makes there; the commit puts the file in place,
// and the folders made for the temporary name go with the job (those on the way to the final
// name hold the restored file and stay).
TEST_F(SmbFamily, RestoreReplacesTheOldFileOnlyAtCommit)
{
    const std::string data = Pattern(300000, 13);
    sim.WriteFile(E, "Media/r.mxf", data);
    sim.WriteFile(E, "Media/n.mxf", "new");
    smbd->WriteFile("clips/r.mxf", "old");
    ASSERT_TRUE(transaction->AddRestoreOperation(params, L"clips\\r.mxf", L"Media", L"", L"r.mxf", false).IsOK());
    ASSERT_TRUE(transaction->AddRestoreOperation(params, L"clips\\new\\n.mxf", L"Media", L"", L"n.mxf", false).IsOK());
    std::string during;
    std::vector<std::string> treeDuring;
    ASSERT_TRUE(RunJob([&] {
        during = smbd->ReadFile("clips/r.mxf");
        treeDuring = ShareTree(*smbd);
    })) << lastFailure;
    EXPECT_EQ("old", during);
    EXPECT_NE(std::find(treeDuring.begin(), treeDuring.end(), "clips/tmp/"), treeDuring.end())
        << testing::PrintToString(treeDuring);
    EXPECT_TRUE(data == smbd->ReadFile("clips/r.mxf"));
    EXPECT_EQ("new", smbd->ReadFile("clips/new/n.mxf"));
    EXPECT_EQ(ShareTree(*smbd),
              (std::vector<std::string>{"clips/", "clips/new/", "clips/new/n.mxf", "clips/r.mxf"}));
}

TEST_F(SmbFamily, RestoreWithoutTempAndOntoAFolderFailAtOnce)
{
    sim.WriteFile(E, "Media/r.mxf", "x");
    transaction->Temp.clear();
    CStatus status = transaction->AddRestoreOperation(params, L"r.mxf", L"Media", L"", L"r.mxf", false);
    EXPECT_EQ(EVT_RESTORE_WITHOUT_TEMP, status.ErrorEvent());
    transaction->Temp = L"tmp";
    ASSERT_EQ(0, mkdir(smbd->SharePath("dir.mxf").c_str(), 0755));
    status = transaction->AddRestoreOperation(params, L"dir.mxf", L"Media", L"", L"r.mxf", false);
    EXPECT_EQ(ERROR_ACCESS_DENIED, status.ErrorCode());
    EXPECT_TRUE(request.Operations().empty());
}

TEST_F(SmbFamily, FailedRestoreLeavesTheServerFileAndNoTemporary)
{
    sim.WriteFile(E, "Media/a.mxf", "new a");
    sim.WriteFile(E, "Media/b.mxf", "new b");
    smbd->WriteFile("srv/a.mxf", "old a");
    smbd->WriteFile("srv/b.mxf", "old b");
    ASSERT_TRUE(transaction->AddRestoreOperation(params, L"srv\\a.mxf", L"Media", L"", L"a.mxf", false).IsOK());
    ASSERT_TRUE(transaction->AddRestoreOperation(params, L"srv\\b.mxf", L"Media", L"", L"b.mxf", false).IsOK());
    // The second final name becomes a folder before the prepare.
    EXPECT_FALSE(RunJob([&] {
        unlink(smbd->SharePath("srv/b.mxf").c_str());
        mkdir(smbd->SharePath("srv/b.mxf").c_str(), 0755);
    }));
    EXPECT_EQ("old a", smbd->ReadFile("srv/a.mxf"));
    // Nothing of the job stays: neither its temporary files nor the folders it made for them.
    EXPECT_EQ(ShareTree(*smbd), (std::vector<std::string>{"srv/", "srv/a.mxf", "srv/b.mxf/"}));
}

// Every restore has prepared (the folders of a new final name made), then the job fails: the
// folders it made, for its temporary names and for its final names, go again.
TEST_F(SmbFamily, AFailedRestoreRemovesTheFoldersItMadeForTheFinalNameToo)
{
    sim.WriteFile(E, "Media/c.mxf", "new c");
    smbd->WriteFile("srv/keep.mxf", "kept");
    ASSERT_TRUE(transaction->AddRestoreOperation(params, L"srv\\fresh\\deep\\c.mxf", L"Media", L"", L"c.mxf", false)
                    .IsOK());
    request.commitMetadataResult = CErrorGenMessage("Test", __LINE__)(0xC0000BBDu, L"metadata");
    EXPECT_FALSE(RunJob());
    EXPECT_EQ(ShareTree(*smbd), (std::vector<std::string>{"srv/", "srv/keep.mxf"}));
}

// The local family on UNC paths reaches the share through its own connection.
TEST_F(SmbFamily, LocalFamilyOverUncPaths)
{
    const std::string data = Pattern(400000, 21);
    smbd->WriteFile("unc/a.mxf", data);
    sim.WriteFile(E, "Media/r.mxf", "restored over unc");
    smbd->WriteFile("unc/r.mxf", "old r");
    transaction.reset();
    CFILETransaction local(&request);
    CConnectionParams file;
    file.Protocol = L"file";
    file.User = params.User;
    file.Password = params.Password;
    ASSERT_TRUE(local.AddArchiveOperation(file, L"\\\\127.0.0.1\\media\\unc\\a.mxf", L"Media", L"", L"a.mxf",
                                          nullptr, nullptr, true, false).IsOK());
    ASSERT_TRUE(local.AddRestoreOperation(file, L"\\\\127.0.0.1\\media\\unc\\new\\r.mxf", L"Media", L"",
                                          L"r.mxf", false).IsOK());
    ASSERT_TRUE(local.AddRestoreOperation(file, L"\\\\127.0.0.1\\media\\unc\\r.mxf", L"Media", L"", L"r.mxf",
                                          false).IsOK());
    ASSERT_TRUE(local.Seal().IsOK());
    std::vector<CTransaction::COperation*> ops = request.Operations();
    for (auto* op : ops)
        ASSERT_TRUE(op->StartProcessing().IsOK());
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ASSERT_TRUE(m_cond.wait_for(lock, std::chrono::seconds(120), [&] { return m_completed.size() >= ops.size(); }));
    }
    EXPECT_EQ("old r", smbd->ReadFile("unc/r.mxf"));
    for (auto& c : m_completed)
        c.first->CompleteProcessing(c.second).Ignored();
    EXPECT_FALSE(request.HasFailed());
    EXPECT_TRUE(data == ReadArchive("Media/a.mxf"));
    EXPECT_FALSE(smbd->Exists("unc/a.mxf"));  // moved
    EXPECT_EQ("restored over unc", smbd->ReadFile("unc/new/r.mxf"));
    EXPECT_EQ("restored over unc", smbd->ReadFile("unc/r.mxf"));
    // Made by the share's user, and no temporary name left.
    struct stat st;
    ASSERT_EQ(0, stat(smbd->SharePath("unc/new/r.mxf").c_str(), &st));
    EXPECT_EQ(user->Uid(), st.st_uid);
}

// A move deletes its source at the commit, so it claims it as a restore claims its final name, on
// the share however a job reaches it: while one job restores or moves a file of the share, another
// that would restore or move it (over SMB or a UNC path, the server by its address or its name)
// is refused at once with 0xC0001785 naming it and changes nothing; once the first job's commit is
// over, the second is built and does its work.
TEST_F(SmbFamily, AMoveAndARestoreOfOneShareFileNeverRunAtOnce)
{
    enum Kind
    {
        ShareRestore,
        ShareMove,
        UncRestore,
        UncMove,
    };
    struct Case
    {
        const char* what;
        Kind first;
        Kind second;
        std::wstring secondServer;
    } cases[] = {
        {"a restore, then a move of its file", ShareRestore, ShareMove, L"localhost"},
        {"a move, then a restore over its source", ShareMove, ShareRestore, L"LOCALHOST"},
        {"a move, then a restore over a UNC path", ShareMove, UncRestore, L"localhost"},
        {"a move over a UNC path, then a restore", UncMove, ShareRestore, L"localhost"},
        {"two moves", ShareMove, UncMove, L"127.0.0.1"},
    };
    auto add = [this](OtherJob& job, Kind kind, const std::wstring& host, const std::string& folder) {
        const bool move = kind == ShareMove || kind == UncMove;
        if (!move)
            sim.WriteFile(E, folder + "/m.mxf", folder);
        CConnectionParams server = params;
        std::wstring path = L"srv\\m.mxf";
        if (kind == UncRestore || kind == UncMove)
        {
            server.Protocol = L"file";
            server.Server.clear();
            server.Port.clear();
            path = L"\\\\" + host + L"\\media\\srv\\m.mxf";
            CFILETransaction& files = job.Make<CFILETransaction>();
            return move ? files.AddArchiveOperation(server, path, WideFromUtf8(folder), L"", L"m.mxf", nullptr, nullptr,
                                                    true, false)
                        : files.AddRestoreOperation(server, path, WideFromUtf8(folder), L"", L"m.mxf", false);
        }
        server.Server = host;
        CCIFSTransaction& share = job.Make<CCIFSTransaction>();
        share.Temp = L"tmp";
        share.SetRegistry(&registry);
        const std::wstring archive = WideFromUtf8(folder);
        return move ? share.AddArchiveOperation(server, path, archive, L"", L"m.mxf", nullptr, nullptr, true, false)
                    : share.AddRestoreOperation(server, path, archive, L"", L"m.mxf", false);
    };
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string firstFolder = "First" + std::to_string(round);
        const std::string secondFolder = "Second" + std::to_string(round);
        ++round;
        smbd->WriteFile("srv/m.mxf", "old");
        OtherJob first(sim, wiring);
        const CStatus built = add(first, c.first, L"127.0.0.1", firstFolder);
        ASSERT_TRUE(built.IsOK()) << Utf8FromWide(ErrorText(built));
        {
            OtherJob second(sim, wiring);
            const CStatus refused = add(second, c.second, c.secondServer, secondFolder);
            EXPECT_EQ(refused.ErrorEvent(), 0xC0001785u) << Utf8FromWide(ErrorText(refused));
            EXPECT_NE(ErrorText(refused).find(L"m.mxf"), std::wstring::npos) << Utf8FromWide(ErrorText(refused));
            EXPECT_TRUE(second.request.Operations().empty());
        }
        EXPECT_EQ("old", smbd->ReadFile("srv/m.mxf"));

        const bool firstMoves = c.first == ShareMove || c.first == UncMove;
        const CStatus firstDone = first.Run();
        ASSERT_TRUE(firstDone.IsOK()) << Utf8FromWide(ErrorText(firstDone));
        EXPECT_EQ(firstMoves, !smbd->Exists("srv/m.mxf"));
        if (firstMoves)
            smbd->WriteFile("srv/m.mxf", "again");
        else
            EXPECT_EQ(firstFolder, smbd->ReadFile("srv/m.mxf"));
        // The first job's commit is over; its transaction is still there.
        OtherJob second(sim, wiring);
        const CStatus added = add(second, c.second, c.secondServer, secondFolder);
        ASSERT_TRUE(added.IsOK()) << Utf8FromWide(ErrorText(added));
        const CStatus secondDone = second.Run();
        ASSERT_TRUE(secondDone.IsOK()) << Utf8FromWide(ErrorText(secondDone));
        if (c.second == ShareMove || c.second == UncMove)
            EXPECT_FALSE(smbd->Exists("srv/m.mxf"));
        else
            EXPECT_EQ(secondFolder, smbd->ReadFile("srv/m.mxf"));
    }
}

// A job of the local family logs the user on once, for its local paths only: UNC paths reach the
// share through a connection that logs in with the credentials itself. A logon per file took
// PAM's time (one at a time in the process) on every file of a UNC restore.
TEST_F(SmbFamily, TheLocalFamilyLogsOnOncePerJobAndNeverForUncPaths)
{
    const std::string media = sim.AddPlainDrive(M);
    chmod(sim.Temp().Path().c_str(), 0755);
    chmod(media.c_str(), 0777);
    constexpr int kFiles = 4;
    struct Case
    {
        const char* what;
        bool unc;
        bool restore;
        ULONGLONG logons;
    };
    const std::vector<Case> cases = {{"restore to UNC paths", true, true, 0},
                                     {"archive from UNC paths", true, false, 0},
                                     {"restore to a local drive", false, true, 1},
                                     {"archive from a local drive", false, false, 1}};
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string folder = "logon" + std::to_string(++round);
        CConnectionParams file;
        file.Protocol = L"file";
        file.Server = c.unc ? L"" : L"M";
        file.User = params.User;
        file.Password = params.Password;
        const std::wstring where = c.unc ? L"\\\\127.0.0.1\\media\\" + WideFromUtf8(folder) + L"\\"
                                         : WideFromUtf8(folder) + L"\\";
        // Where the media files lie on disk, for either kind of path.
        auto onDisk = [&](const std::string& name) {
            return (c.unc ? smbd->SharePath(folder) : media + "/" + folder) + "/" + name;
        };
        FakeRequest job;
        job.archiveRoot = sim.LongRoot(E);
        wiring.Wire(job);
        auto local = std::make_unique<CFILETransaction>(&job);
        const ULONGLONG before = CFILEClient::LogonsMade();
        for (int i = 0; i < kFiles; ++i)
        {
            const std::string name = "f" + std::to_string(i) + ".mxf";
            const std::string content = folder + " " + name;
            if (c.restore)
                sim.WriteFile(E, folder + "/" + name, content);
            else if (c.unc)
                smbd->WriteFile(folder + "/" + name, content);
            else
                sim.WriteFile(M, folder + "/" + name, content);
            const std::wstring wide = WideFromUtf8(name);
            const CStatus added =
                c.restore ? local->AddRestoreOperation(file, where + wide, WideFromUtf8(folder), L"", wide.c_str(), false)
                          : local->AddArchiveOperation(file, where + wide, WideFromUtf8(folder + "-in"), L"",
                                                       wide.c_str(), nullptr, nullptr, false, false);
            ASSERT_TRUE(added.IsOK()) << Utf8FromWide(ErrorText(added));
        }
        ProcessCounts peak;
        CStatus failure;
        ASSERT_FALSE(RunBounded(job, *local, peak, failure)) << Utf8FromWide(ErrorText(failure));
        local.reset();
        EXPECT_EQ(c.logons, CFILEClient::LogonsMade() - before);
        for (int i = 0; i < kFiles; ++i)
        {
            const std::string name = "f" + std::to_string(i) + ".mxf";
            if (!c.restore)
            {
                EXPECT_EQ(folder + " " + name, ReadArchive(folder + "-in/" + name));
                continue;
            }
            // Made as the user: through the share, or impersonating with the job's one logon.
            struct stat st;
            ASSERT_EQ(0, stat(onDisk(name).c_str(), &st)) << name;
            EXPECT_EQ(user->Uid(), st.st_uid) << name;
            std::ifstream in(onDisk(name), std::ios::binary);
            EXPECT_EQ(folder + " " + name, std::string(std::istreambuf_iterator<char>(in), {})) << name;
        }
    }
}

// ---- a commit cut by the end of the process ------------------------------------------------------

// Restores of three files over old ones and of one new name in a new folder, the job's login in a
// server item of the home (the next start reads it there again): the process ends in the middle
// of the commit (as the second file takes its name) or before its commit point; the next start
// leaves every file old, or every file new, nothing under another name, and the journal empty.
class SmbCommitCut : public SmbFamily
{
public:
    void SetUp() override
    {
        SmbFamily::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        cut = std::make_unique<CommitCut>(smbd->SharePath(""), user->Uid(), user->Gid());
        cut->Home().WriteFile("Haulwicks.xml", "<HaulwickList><Haulwick ID=\"Share\"><Server>127.0.0.1</Server>"
                                               "<Share>media</Share><User>" + user->Name() + "</User><Password>" +
                                                   user->Password() + "</Password></Haulwick></HaulwickList>");
    }
    void TearDown() override
    {
        local.reset();
        SmbFamily::TearDown();
        cut.reset();
    }

    // The job: the share family, or the local family over UNC paths; the login in the item or,
    // with inRequest, in the request only.
    void AddJob(bool unc, bool inRequest)
    {
        CConnectionParams server = params;
        if (!inRequest)
            server.User.clear(), server.Password.clear();
        if (unc)
        {
            transaction.reset();
            local = std::make_unique<CFILETransaction>(&request);
            other = local.get();
            server.Protocol = L"file";
            server.Server.clear();
            server.Port.clear();
        }
        if (!inRequest)
        {
            CXMLDocument document("Haulwick", true);
            ASSERT_TRUE(document.LoadFile().IsOK());
            CXMLNode* item = nullptr;
            ASSERT_TRUE(document.EnumerateNode(0, item).IsOK());
            ASSERT_TRUE((unc ? local->Initialise(*item) : transaction->Initialise(*item)).IsOK());
            if (!unc)
                transaction->Temp = L"tmp";
        }
        for (const std::string& name : NAMES)
        {
            sim.WriteFile(E, "Media/" + name, "new " + name);
            if (name != "d.mxf")
                smbd->WriteFile("srv/" + name, "old " + name);
            const std::wstring file = WideFromUtf8(name);
            std::wstring where = WideFromUtf8(Where(name));
            for (wchar_t& c : where)
                if (c == L'/')
                    c = L'\\';
            ASSERT_TRUE((unc ? local->AddRestoreOperation(server, L"\\\\127.0.0.1\\media\\srv\\" + where, L"Media", L"",
                                                          file.c_str(), false)
                             : transaction->AddRestoreOperation(server, L"srv\\" + where, L"Media", L"", file.c_str(),
                                                                false))
                            .IsOK());
        }
    }

    // Cut past the commit point (the second file about to take its name) or before it (the
    // metadata's commit); the job itself ends well, then the next start finds the moment.
    void CutAndRestart(bool committed)
    {
        if (committed)
            cut->AtReplace(2);
        else
            request.onCommitMetadata = [this] {
                cut->Take();
                return CStatus();
            };
        ASSERT_TRUE(RunJob()) << lastFailure;
        EXPECT_EQ("new b.mxf", smbd->ReadFile("srv/b.mxf"));
        other = nullptr;
        local.reset();
        transaction.reset();
        cut->Restart();
    }

    // The job on the share, whose second file finds its new name taken by a folder at the
    // commit: the job fails past the commit point and keeps its journal entry. Returns the folder.
    std::string FailWithTheSecondNameTaken()
    {
        AddJob(false, false);
        const std::string taken = smbd->SharePath("srv/b.mxf");
        int replaces = 0;
        SetReplaceSeam([&](const std::wstring&) {
            if (++replaces == 2)
                mkdir(taken.c_str(), 0755);
        });
        EXPECT_FALSE(RunJob());
        SetReplaceSeam(nullptr);
        return taken;
    }

    // finished: how many files the start itself finished (the others the job had finished, and
    // the start leaves them alone).
    void ExpectWhole(bool committed, size_t finished = 4)
    {
        std::vector<std::string> tree = {"srv/"};
        for (const std::string& name : NAMES)
        {
            if (committed || name != "d.mxf")
                tree.push_back("srv/" + Where(name));
            if (name != "d.mxf" || committed)
            {
                EXPECT_EQ((committed ? "new " : "old ") + name, smbd->ReadFile("srv/" + Where(name)));
            }
        }
        // The new name's folder holds the new file, or is gone.
        if (committed)
            tree.push_back("srv/new/");
        std::sort(tree.begin(), tree.end());
        EXPECT_EQ(ShareTree(*smbd), tree);
        EXPECT_TRUE(cut->JournalEntries().empty());
        const std::vector<std::string> events = cut->Events(committed ? 0x40001787 : 0x40001786);
        EXPECT_EQ(events.size(), finished) << cut->AllEvents();
        for (const std::string& event : events)
            EXPECT_NE(event.find("srv"), std::string::npos) << event;
        EXPECT_TRUE(cut->Events(0xC0001788).empty()) << cut->AllEvents();
    }

    // The last name is new to the share, in a folder the job makes.
    static std::string Where(const std::string& name) { return name == "d.mxf" ? "new/" + name : name; }
    const std::vector<std::string> NAMES = {"a.mxf", "b.mxf", "c.mxf", "d.mxf"};
    std::unique_ptr<CFILETransaction> local;
    std::unique_ptr<CommitCut> cut;
};

TEST_F(SmbCommitCut, PastTheCommitPointTheNextStartFinishesTheCommit)
{
    AddJob(false, false);
    CutAndRestart(true);
    ExpectWhole(true);
}

TEST_F(SmbCommitCut, BeforeTheCommitPointTheNextStartUndoesTheJob)
{
    AddJob(false, false);
    CutAndRestart(false);
    ExpectWhole(false);
}

TEST_F(SmbCommitCut, UncPathsPastTheCommitPoint)
{
    AddJob(true, false);
    CutAndRestart(true);
    ExpectWhole(true);
}

TEST_F(SmbCommitCut, UncPathsBeforeTheCommitPoint)
{
    AddJob(true, false);
    CutAndRestart(false);
    ExpectWhole(false);
}

// The share refuses the second file's new name at the commit (a folder took it, so its old file
// can't go back either): the other files commit and the job fails with its entry kept; once the
// name is free again, the next start finishes that file's commit and leaves the others, which the
// job committed itself, alone.
TEST_F(SmbCommitCut, ACommitTheShareRefusedIsFinishedByTheNextStart)
{
    const std::string taken = FailWithTheSecondNameTaken();
    EXPECT_EQ("new a.mxf", smbd->ReadFile("srv/a.mxf"));
    EXPECT_FALSE(cut->JournalEntries().empty());
    transaction.reset();
    ASSERT_EQ(0, rmdir(taken.c_str()));
    cut->StartAgain();
    ExpectWhole(true, 1);
}

// As above, and the folder goes again at once, so the name is free on the share: until the next
// start has finished the commit (putting this job's file there), no other job may restore to that
// name, over SMB (in any letter case, the server by its address or by its name) or a UNC path;
// each is refused at once, naming the file, and changes nothing. Once the entry is finished the
// name is free again, and each job's upload has a name of its own.
TEST_F(SmbCommitCut, AFailedCommitKeepsItsNamesFromOtherJobsUntilItsEntryIsFinished)
{
    const std::string taken = FailWithTheSecondNameTaken();
    ASSERT_EQ(0, rmdir(taken.c_str()));
    transaction.reset();
    ASSERT_FALSE(cut->JournalEntries().empty());
    sim.WriteFile(E, "Other/b.mxf", "other b.mxf");

    // A later job of the same run: the share family or the local family over a UNC path.
    struct Case
    {
        const char* what;
        bool unc;
        std::wstring path;
        std::wstring server;  // the share family's server, when not the job's
    };
    const std::vector<Case> cases = {{"the same name", false, L"srv\\b.mxf", L""},
                                     {"another letter case", false, L"SRV\\B.mxf", L""},
                                     {"the server by its name", false, L"srv\\b.mxf", L"localhost"},
                                     {"a UNC path", true, L"\\\\127.0.0.1\\media\\srv\\b.mxf", L""},
                                     {"a UNC path by the server's name", true,
                                      L"\\\\LocalHost\\media\\srv\\b.mxf", L""}};
    // The share family's upload names, one a job.
    std::vector<std::wstring> uploads;
    auto restore = [&](const Case& c) {
        FakeRequest later;
        later.archiveRoot = sim.LongRoot(E);
        wiring.Wire(later);
        if (c.unc)
        {
            CFILETransaction files(&later);
            CConnectionParams unc = params;
            unc.Protocol = L"file";
            unc.Server.clear();
            unc.Port.clear();
            return files.AddRestoreOperation(unc, c.path, L"Other", L"", L"b.mxf", false);
        }
        CCIFSTransaction share(&later);
        share.Temp = L"tmp";
        share.SetRegistry(&registry);
        CConnectionParams server = params;
        if (!c.server.empty())
            server.Server = c.server;
        const CStatus added = share.AddRestoreOperation(server, c.path, L"Other", L"", L"b.mxf", false);
        for (CTransaction::COperation* operation : later.Operations())
            uploads.push_back(operation->GetTemporaryPath());
        return added;
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const CStatus refused = restore(c);
        EXPECT_EQ(refused.ErrorEvent(), 0xC0001785u) << Utf8FromWide(ErrorText(refused));
        EXPECT_NE(ErrorText(refused).find(c.path), std::wstring::npos) << Utf8FromWide(ErrorText(refused));
    }
    EXPECT_FALSE(smbd->Exists("srv/b.mxf"));
    EXPECT_FALSE(smbd->Exists("tmp/srv/b.mxf"));

    cut->StartAgain();
    ExpectWhole(true, 1);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const CStatus free = restore(c);
        EXPECT_TRUE(free.IsOK()) << Utf8FromWide(ErrorText(free));
    }
    ASSERT_EQ(uploads.size(), 3u);
    for (size_t i = 0; i < uploads.size(); ++i)
        for (size_t j = i + 1; j < uploads.size(); ++j)
            EXPECT_FALSE(SamePathNoCase(uploads[i], uploads[j])) << Utf8FromWide(uploads[i]);
}

// The job's login came from its request: the journal keeps no password, so the next start can't
// log in. It names each file, and where its old file lies, and gives the entry up.
TEST_F(SmbCommitCut, WithTheLoginOnlyInTheRequestTheNextStartNamesEachFile)
{
    AddJob(false, true);
    CutAndRestart(true);
    EXPECT_EQ(cut->SavedJournal().find(user->Password()), std::string::npos);
    EXPECT_NE(cut->SavedJournal().find(user->Name()), std::string::npos);
    EXPECT_TRUE(cut->JournalEntries().empty());
    const std::vector<std::string> left = cut->Events(0xC0001788);
    ASSERT_EQ(left.size(), NAMES.size()) << cut->AllEvents();
    for (const std::string& event : left)
        EXPECT_EQ(event.rfind("srv\\", 0), 0u) << event;
    // The second file's old one lies under the name its event gives.
    std::string aside;
    for (const std::string& event : left)
        if (event.rfind("srv\\b.mxf|", 0) == 0)
            aside = event.substr(event.find("srv\\b.mxf.old."));
    ASSERT_FALSE(aside.empty()) << cut->AllEvents();
    aside = aside.substr(0, aside.find('|'));
    std::replace(aside.begin(), aside.end(), '\\', '/');
    EXPECT_EQ("old b.mxf", smbd->ReadFile(aside));
    EXPECT_FALSE(smbd->Exists("srv/b.mxf"));
}

}  // namespace
