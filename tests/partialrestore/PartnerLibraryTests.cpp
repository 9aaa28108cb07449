// The notification engine over the real partner client library, against the partner test server
// on loopback: connection and registration, and a partner that is not there.
#include <gtest/gtest.h>
#include "PartnerApi.h"
#include "SnipwellTestSupport.h"
#include "Snipwell.h"
#include "WorkerEngine.h"
#include "core/SearchDLL.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/TempDir.h"
#include "tests/support/partner/PartnerTestServer.h"

namespace {

using partnertest::PartnerTestServer;
using partnertest::StoredServer;
using snipwelltest::CompletionWaiter;

// SetUp shortens the engine singleton's retry delays to 20 and 80 so reconnect attempts follow
// quickly. TearDown runs the stop hooks between tests. XDG_CONFIG_HOME points at a temporary
// folder for each test.
class SnipwellPartnerLibrary : public ::testing::Test
{
protected:
    void SetUp() override { CWorkerEngineImpl::Instance().SetRetryDelays(20, 80); }
    void TearDown() override { RunStopHooks(); }

    // Each call appends a clips/a.mxf file object and returns a new Restore operation for
    // E:\clips\a.mxf under the given name. The caller owns it.
    CCorvaneOperation* Operation(const std::wstring& name)
    {
        m_request.FileObjects.emplace_back(m_search, L"clips", L"");
        EXPECT_TRUE(m_request.FileObjects.back().SetLocalName(L"a.mxf").IsOK());
        return new CCorvaneOperation(&m_transaction, CTransaction::COperation::Restore, m_request.FileObjects.back(),
                                     L"", L"", L"E:\\clips\\a.mxf", 0, name);
    }

    TempDir m_home{"snipwell-partner"};
    ScopedEnv m_config{"XDG_CONFIG_HOME", m_home.Path()};
    CWFSearchAPI m_search;
    FakeRequest m_request;
    // Members are built in declaration order, so m_request exists before the transaction takes its
    // address.
    CCorvaneTransaction m_transaction{&m_request};
};

// Registration succeeds once connected, and destroying the operation removes its name from the
// engine's registered set.
TEST_F(SnipwellPartnerLibrary, ConnectsRegistersAndEntersOperations)
{
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    StoredServer stored;
    stored.serverId = 3;
    stored.name = L"alpha";
    server.AddServer(stored);
    ASSERT_TRUE(CWorkerEngineImpl::Instance().Start(server.WideAddress()).IsOK());
    ASSERT_TRUE(CWorkerEngineImpl::Instance().WaitUntilConnected(30000));
    std::unique_ptr<CCorvaneOperation> operation(Operation(L"J-0000"));
    CStatus status = CWorkerEngineImpl::Instance().RegisterOperation(operation.get());
    EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    EXPECT_TRUE(CWorkerEngineImpl::Instance().IsRegistered(L"J-0000"));
    operation.reset();
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsRegistered(L"J-0000"));
    RunStopHooks();
    server.Stop();
}

// A registration made while the first refused attempt is still running returns OK. In that case
// the failure arrives as a completion instead. Either way the error event is 0xC0002EE0 and names
// the partner address.
TEST_F(SnipwellPartnerLibrary, PartnerNotThereFailsOnlyThePartialRestores)
{
    CompletionWaiter completions(m_request);
    // Nothing listens on this loopback address: every attempt is refused.
    ASSERT_TRUE(CWorkerEngineImpl::Instance().Start(L"127.0.0.254").IsOK());
    std::unique_ptr<CCorvaneOperation> operation(Operation(L"J-0001"));
    CStatus status = CWorkerEngineImpl::Instance().RegisterOperation(operation.get());
    if (status.IsOK())
    {
        // Registered while the first attempt still ran: the refused attempt fails it.
        ASSERT_TRUE(completions.WaitFor(1));
        status = completions.Results()[0].second;
    }
    EXPECT_EQ(status.ErrorEvent(), 0xC0002EE0u);
    ASSERT_NE(status.Error(), nullptr);
    EXPECT_EQ(status.Error()->Param(0), L"127.0.0.254");
    // Once that attempt has failed, a registration fails at once.
    std::unique_ptr<CCorvaneOperation> later(Operation(L"J-0002"));
    EXPECT_EQ(CWorkerEngineImpl::Instance().RegisterOperation(later.get()).ErrorEvent(), 0xC0002EE0u);
}

}  // namespace
