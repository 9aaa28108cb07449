// The share registry: one connection attempt per share, waiters that try on their own after a
// failure, codes that count as success, and the last user's disconnect.
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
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
    DWORD AddConnection(const std::wstring& share, const std::wstring& user, const std::wstring&) override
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
    DWORD CancelConnection(const std::wstring& share) override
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

    // Starts a second caller once the first attempt is inside the connector, and waits until the
    // second caller has taken its place behind it (its use count raised), before releasing.
    void TwoCallers(const std::wstring& secondUser, CStatus& first, CStatus& second)
    {
        shared.holdFirst = true;
        CThread a, b;
        a.Start([&] { first = registry.AddConnection(share, L"u1", L"p1"); });
        {
            std::unique_lock<std::mutex> lock(shared.lock);
            ASSERT_TRUE(shared.changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared.firstEntered; }));
        }
        b.Start([&] { second = registry.AddConnection(share, secondUser, L"p2"); });
        for (int i = 0; i < 30000 && registry.UseCount(share) < 2; ++i)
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
    TwoCallers(L"u2", first, second);
    EXPECT_TRUE(first.IsOK());
    EXPECT_TRUE(second.IsOK());
    EXPECT_EQ(1u, shared.adds.size());
    EXPECT_EQ(2, registry.UseCount(share));
    EXPECT_TRUE(registry.IsConnected(share));
    // Only the last user's disconnect reaches the connector.
    EXPECT_TRUE(registry.CancelConnection(share).IsOK());
    EXPECT_TRUE(shared.cancels.empty());
    EXPECT_TRUE(registry.CancelConnection(share).IsOK());
    EXPECT_EQ(1u, shared.cancels.size());
    EXPECT_FALSE(registry.IsConnected(share));
}

TEST_F(Registry, AfterAFailedAttemptTheWaiterTriesWithItsOwnCredentials)
{
    shared.addAnswers = {5};
    CStatus first, second;
    TwoCallers(L"u2", first, second);
    EXPECT_EQ(5u, first.ErrorCode());
    EXPECT_TRUE(second.IsOK());
    ASSERT_EQ(2u, shared.adds.size());
    EXPECT_EQ(share + L"|u1", shared.adds[0]);
    EXPECT_EQ(share + L"|u2", shared.adds[1]);
    EXPECT_TRUE(registry.IsConnected(share));
    // The failed caller's count stays raised: the share stays connected until exit.
    EXPECT_EQ(2, registry.UseCount(share));
}

TEST_F(Registry, CodesThatCountAsSuccess)
{
    shared.addAnswers = {ERROR_SESSION_CREDENTIAL_CONFLICT};
    shared.cancelAnswers = {ERROR_OPEN_FILES};
    EXPECT_TRUE(registry.AddConnection(share, L"u", L"p").IsOK());
    EXPECT_TRUE(registry.IsConnected(share));
    EXPECT_TRUE(registry.CancelConnection(share).IsOK());
    EXPECT_EQ(1u, shared.cancels.size());
    // Files still open: the connection stays, and a new user needs no new attempt.
    EXPECT_TRUE(registry.IsConnected(share));
    EXPECT_TRUE(registry.AddConnection(share, L"u", L"p").IsOK());
    EXPECT_EQ(1u, shared.adds.size());
}

TEST_F(Registry, CancelFailureIsReportedAndWaitersGoOn)
{
    shared.cancelAnswers = {ERROR_INVALID_PARAMETER};
    ASSERT_TRUE(registry.AddConnection(share, L"u", L"p").IsOK());
    CStatus status = registry.CancelConnection(share);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, status.ErrorCode());
    // The event is set again: a new user does not wait for ever.
    EXPECT_TRUE(registry.AddConnection(share, L"u", L"p").IsOK());
    EXPECT_EQ(1, registry.UseCount(share));
}

TEST_F(Registry, ShareNamesAreComparedExactly)
{
    EXPECT_TRUE(registry.AddConnection(L"\\\\SRV\\media", L"u", L"p").IsOK());
    EXPECT_TRUE(registry.AddConnection(L"\\\\srv\\media", L"u", L"p").IsOK());
    EXPECT_EQ(2u, shared.adds.size());
    EXPECT_EQ(1, registry.UseCount(L"\\\\SRV\\media"));
    EXPECT_EQ(1, registry.UseCount(L"\\\\srv\\media"));
}

}  // namespace
