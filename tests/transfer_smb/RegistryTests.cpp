// The share registry: one connection per share and credentials, one attempt at a time, waiters
// that try on their own after a failure, refused attempts that leave nothing behind, codes that
// count as success, and the last user's disconnect.
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "transfer/ServerConnections.h"

namespace
{

// A connector whose answers the test scripts; an attempt can be held until the test lets it go.
class ScriptedConnector : public CShareConnector
{
public:
    struct Shared
    {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::wstring> adds;     // "share|user"
        std::vector<std::wstring> cancels;
        std::vector<DWORD> addAnswers;      // by attempt; past the end: 0
        std::vector<DWORD> cancelAnswers;
        bool holdFirst = false;
        bool released = false;
        bool firstEntered = false;
    };
    explicit ScriptedConnector(Shared& shared) : m_shared(shared) {}
    DWORD AddConnection(const std::wstring& share, const std::wstring& user, const std::wstring&,
                        std::shared_ptr<CSmbConnection>&) override
    {
        std::unique_lock<std::mutex> lock(m_shared.lock);
        size_t attempt = m_shared.adds.size();
        m_shared.adds.push_back(share + L"|" + user);
        m_shared.changed.notify_all();
        if (attempt == 0 && m_shared.holdFirst)
        {
            m_shared.firstEntered = true;
            m_shared.changed.notify_all();
            m_shared.changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_shared.released; });
        }
        return attempt < m_shared.addAnswers.size() ? m_shared.addAnswers[attempt] : 0;
    }
    DWORD CancelConnection(const std::wstring& share, const std::shared_ptr<CSmbConnection>&) override
    {
        std::lock_guard<std::mutex> lock(m_shared.lock);
        size_t attempt = m_shared.cancels.size();
        m_shared.cancels.push_back(share);
        return attempt < m_shared.cancelAnswers.size() ? m_shared.cancelAnswers[attempt] : 0;
    }

private:
    Shared& m_shared;
};

class Registry : public ::testing::Test
{
public:
    ScriptedConnector::Shared shared;
    CServerConnections registry{std::make_unique<ScriptedConnector>(shared)};
    const std::wstring share = L"\\\\srv\\media";
    CShareKey Key(const std::wstring& user = L"u1", const std::wstring& password = L"p1")
    {
        return registry.Key(share, user, password);
    }

    // Starts a second caller of the same credentials once the first attempt is inside the
    // connector, and waits until the second caller has taken its place behind it (its use count
    // raised), before releasing.
    void TwoCallers(CStatus& first, CStatus& second)
    {
        shared.holdFirst = true;
        CThread a, b;
        a.Start([&] { first = registry.AddConnection(share, L"u1", L"p1"); });
        {
            std::unique_lock<std::mutex> lock(shared.lock);
            ASSERT_TRUE(shared.changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared.firstEntered; }));
        }
        b.Start([&] { second = registry.AddConnection(share, L"u1", L"p1"); });
        for (int i = 0; i < 30000 && registry.UseCount(Key()) < 2; ++i)
            Sleep(1);
        {
            std::lock_guard<std::mutex> lock(shared.lock);
            shared.released = true;
            shared.changed.notify_all();
        }
        a.Join();
        b.Join();
    }
};

TEST_F(Registry, TwoClientsOfOneShareConnectItOnce)
{
    CStatus first, second;
    TwoCallers(first, second);
    EXPECT_TRUE(first.IsOK());
    EXPECT_TRUE(second.IsOK());
    EXPECT_EQ(1u, shared.adds.size());
    EXPECT_EQ(2, registry.UseCount(Key()));
    EXPECT_TRUE(registry.IsConnected(Key()));
    // Only the last user's disconnect reaches the connector.
    EXPECT_TRUE(registry.CancelConnection(Key()).IsOK());
    EXPECT_TRUE(shared.cancels.empty());
    EXPECT_TRUE(registry.CancelConnection(Key()).IsOK());
    EXPECT_EQ(1u, shared.cancels.size());
    EXPECT_FALSE(registry.IsConnected(Key()));
    EXPECT_EQ(0u, registry.EntryCount());
}

TEST_F(Registry, AfterAFailedAttemptTheWaiterTriesOnItsOwn)
{
    shared.addAnswers = {ERROR_BAD_NETPATH};
    CStatus first, second;
    TwoCallers(first, second);
    EXPECT_EQ((DWORD)ERROR_BAD_NETPATH, first.ErrorCode());
    EXPECT_TRUE(second.IsOK());
    ASSERT_EQ(2u, shared.adds.size());
    EXPECT_TRUE(registry.IsConnected(Key()));
    // The failed caller took its count back: the last good user's disconnect ends it.
    EXPECT_EQ(1, registry.UseCount(Key()));
    EXPECT_TRUE(registry.CancelConnection(Key()).IsOK());
    EXPECT_EQ(1u, shared.cancels.size());
    EXPECT_EQ(0u, registry.EntryCount());
}

// A caller shares only a connection made with its own user and password: while the share is
// connected for one set of credentials, other credentials make an attempt of their own, which
// the server may refuse.
TEST_F(Registry, OtherCredentialsNeverShareAConnection)
{
    shared.addAnswers = {0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0};
    ASSERT_TRUE(registry.AddConnection(share, L"u1", L"p1").IsOK());
    struct Other
    {
        const wchar_t* user;
        const wchar_t* password;
    };
    for (const Other& other : {Other{L"u1", L"wrong"}, Other{L"stranger", L"p1"}})
    {
        CStatus status = registry.AddConnection(share, other.user, other.password);
        EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, status.ErrorCode()) << Utf8FromWide(other.user);
        EXPECT_EQ(0, registry.UseCount(Key(other.user, other.password)));
        EXPECT_FALSE(registry.IsConnected(Key(other.user, other.password)));
    }
    ASSERT_EQ(3u, shared.adds.size());
    EXPECT_EQ(share + L"|u1", shared.adds[1]);
    EXPECT_EQ(share + L"|stranger", shared.adds[2]);
    EXPECT_EQ(1, registry.UseCount(Key()));
    EXPECT_EQ(1u, registry.EntryCount());
    // A second good set of credentials gets a connection of its own beside the first.
    ASSERT_TRUE(registry.AddConnection(share, L"u2", L"p2").IsOK());
    EXPECT_EQ(4u, shared.adds.size());
    EXPECT_EQ(2u, registry.EntryCount());
}

// A refused attempt leaves no count and no connection: later callers with the wrong password
// still meet the server's refusal, also after a good user came and went.
TEST_F(Registry, RefusedAttemptsLeaveNothingBehind)
{
    shared.addAnswers = {ERROR_ACCESS_DENIED, 0, ERROR_ACCESS_DENIED};
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, registry.AddConnection(share, L"u1", L"wrong").ErrorCode());
    EXPECT_EQ(0u, registry.EntryCount());
    ASSERT_TRUE(registry.AddConnection(share, L"u1", L"p1").IsOK());
    ASSERT_TRUE(registry.CancelConnection(Key()).IsOK());
    EXPECT_EQ(1u, shared.cancels.size());
    EXPECT_EQ(0u, registry.EntryCount());
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, registry.AddConnection(share, L"u1", L"wrong").ErrorCode());
    EXPECT_EQ(3u, shared.adds.size());
    EXPECT_FALSE(registry.IsConnected(Key(L"u1", L"wrong")));
    EXPECT_EQ(0u, registry.EntryCount());
}

// The key holds no clear password and tells passwords apart.
TEST_F(Registry, KeysKeepOnlyAHashOfThePassword)
{
    const std::wstring password = L"s3cret-passw\u00f6rd";
    CShareKey key = registry.Key(share, L"u1", password);
    EXPECT_EQ(share, key.share);
    EXPECT_EQ(L"u1", key.user);
    const std::string utf8 = Utf8FromWide(password);
    const std::string secret(key.secret.begin(), key.secret.end());
    EXPECT_EQ(std::string::npos, secret.find(utf8.substr(0, 6)));
    EXPECT_TRUE(key == registry.Key(share, L"u1", password));
    EXPECT_FALSE(key == registry.Key(share, L"u1", password + L"x"));
    EXPECT_FALSE(key == registry.Key(share, L"U1", password));
    // Another registry (another process) derives other keys.
    ScriptedConnector::Shared otherShared;
    CServerConnections other{std::make_unique<ScriptedConnector>(otherShared)};
    EXPECT_FALSE(key.secret == other.Key(share, L"u1", password).secret);
}

TEST_F(Registry, CodesThatCountAsSuccess)
{
    shared.addAnswers = {ERROR_SESSION_CREDENTIAL_CONFLICT};
    shared.cancelAnswers = {ERROR_OPEN_FILES};
    EXPECT_TRUE(registry.AddConnection(share, L"u", L"p").IsOK());
    EXPECT_TRUE(registry.IsConnected(Key(L"u", L"p")));
    EXPECT_TRUE(registry.CancelConnection(Key(L"u", L"p")).IsOK());
    EXPECT_EQ(1u, shared.cancels.size());
    // Files still open: the connection stays, and a new user needs no new attempt.
    EXPECT_TRUE(registry.IsConnected(Key(L"u", L"p")));
    EXPECT_TRUE(registry.AddConnection(share, L"u", L"p").IsOK());
    EXPECT_EQ(1u, shared.adds.size());
}

TEST_F(Registry, CancelFailureIsReportedAndWaitersGoOn)
{
    shared.cancelAnswers = {ERROR_INVALID_PARAMETER};
    ASSERT_TRUE(registry.AddConnection(share, L"u", L"p").IsOK());
    CStatus status = registry.CancelConnection(Key(L"u", L"p"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, status.ErrorCode());
    // The event is set again: a new user does not wait for ever.
    EXPECT_TRUE(registry.AddConnection(share, L"u", L"p").IsOK());
    EXPECT_EQ(1, registry.UseCount(Key(L"u", L"p")));
}

TEST_F(Registry, ShareNamesAreComparedExactly)
{
    EXPECT_TRUE(registry.AddConnection(L"\\\\SRV\\media", L"u", L"p").IsOK());
    EXPECT_TRUE(registry.AddConnection(L"\\\\srv\\media", L"u", L"p").IsOK());
    EXPECT_EQ(2u, shared.adds.size());
    EXPECT_EQ(1, registry.UseCount(registry.Key(L"\\\\SRV\\media", L"u", L"p")));
    EXPECT_EQ(1, registry.UseCount(registry.Key(L"\\\\srv\\media", L"u", L"p")));
}

}  // namespace
