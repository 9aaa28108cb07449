// Stopping the request engine and the service module while their threads wait for an archive
// service that does not answer (the daemon drops every answer): the stop ends those waits.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include "platform/Sockets.h"
#include "service/TVServiceInterface.h"
#include "service/TavFlowService.h"
#include "service/XMLRequestEngine.h"
#include "tests/pipe/PipeTestSupport.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/TempDir.h"
#include "tools/archived/ArchiveDaemon.h"

namespace {

// Made on a receive thread: parsing an Archive request asks the service for the archive number.
const char kArchiveRequest[] =
    "<Request><Archive Priority=\"1\" ArchivePath=\"News\"><File FileUrl=\"ftp://h/a.mxf\"/></Archive></Request>";
// Made on a worker: the system status asks the service for the archive information.
const char kStatusRequest[] = "<Request><SystemStatus/></Request>";

// A client of the request port that sends one document and keeps the connection open.
class Sender
{
public:
    Sender(WORD port, const std::string& document)
    {
        m_socket = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
        m_sent = m_socket != INVALID_SOCKET && SendAll(m_socket, document.data(), document.size()) == 0;
    }
    ~Sender()
    {
        if (m_socket != INVALID_SOCKET)
            CloseSocket(m_socket);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    bool Sent() const { return m_sent; }

private:
    SOCKET m_socket = INVALID_SOCKET;
    bool m_sent = false;
};

class PipeStopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tavarchived::Options options;
        options.socketPath = m_path;
        options.logPath = m_temp.Sub("daemon.log");
        options.dropEvery = 1;  // the service never answers
        m_daemon = std::make_unique<tavarchived::CArchiveDaemon>(options, SimArchiveServiceControl);
        std::string error;
        ASSERT_TRUE(m_daemon->Start(error)) << error;
        m_sim.AddArchiveVolume(L'E');
    }

    void WaitForDropped(uint64_t count)
    {
        WaitUntil([&] { return m_daemon->GetCounters().dropped >= count; });
    }

    // Runs stop on a thread of its own: true when it returned. A generous bound only turns a
    // hang into a failure: the daemon then goes, which ends every wait, and the thread is joined.
    bool StopReturns(const std::function<void()>& stop)
    {
        std::promise<void> done;
        std::future<void> returned = done.get_future();
        std::thread stopper([&] {
            stop();
            done.set_value();
        });
        bool ok = returned.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!ok)
            m_daemon.reset();
        stopper.join();
        return ok;
    }

    TempDir m_temp{"pipestop"};
    std::string m_path = m_temp.Sub("run/TavrennAPIPipe");
    // The service keeps its JobID start value in its home: the home exists.
    bool m_homeMade = std::filesystem::create_directories(m_temp.Sub("home"));
    ScopedEnv m_home{"TAVFLOW_HOME", m_temp.Sub("home")};
    ScopedEnv m_events{"TAVFLOW_EVENT_LOG", m_temp.Sub("events.log")};
    ArchiveSimHarness m_sim;
    std::unique_ptr<tavarchived::CArchiveDaemon> m_daemon;
};

TEST_F(PipeStopTest, EngineStopEndsArchiveCallsOfReceiveThreadsAndWorkers)
{
    CTVServiceInterface client(m_path);
    CAddInProviderTable addIns;
    CXMLRequestEngine engine(0, nullptr, &addIns, client);
    engine.SetAnyPort();
    engine.SetBindAddress(SOCKET_ADDRESS_LOOPBACK);
    ASSERT_TRUE(engine.Start().IsOK());
    Sender archive(engine.ListeningPort(), kArchiveRequest);
    Sender status(engine.ListeningPort(), kStatusRequest);
    ASSERT_TRUE(archive.Sent());
    ASSERT_TRUE(status.Sent());
    WaitForDropped(2);

    EXPECT_TRUE(StopReturns([&] { engine.Stop(); }));
    // The client takes nothing more once its engine has stopped.
    uint8_t out[1336];
    EXPECT_FALSE(client.DeviceIoControl(nullptr, 0x93000, nullptr, 0, out, sizeof out, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    if (m_daemon)
    {
        EXPECT_EQ(m_daemon->GetCounters().requests, 2u);
    }
}

// The process-wide client for the life of the object.
class ProcessClient
{
public:
    explicit ProcessClient(CArchiveServiceClient& client) { CArchiveInterface::SetProcessServiceClient(&client); }
    ~ProcessClient() { CArchiveInterface::SetProcessServiceClient(nullptr); }
    ProcessClient(const ProcessClient&) = delete;
    ProcessClient& operator=(const ProcessClient&) = delete;
};

TEST_F(PipeStopTest, ModuleStopEndsArchiveCallsThroughTheProcessWideClient)
{
    ScopedEnv bind("TAVFLOW_BIND", "127.0.0.1");
    ScopedEnv units("TAVFLOW_UNIT_DIR", m_temp.Sub("units"));
    CTVServiceInterface client(m_path);
    {
        ProcessClient processClient(client);
        CTavFlowServiceModule module;
        module.Engine().SetAnyPort();
        CStatus started = module.Start();
        ASSERT_TRUE(started.IsOK()) << started.ErrorCode();
        Sender archive(module.Engine().ListeningPort(), kArchiveRequest);
        Sender status(module.Engine().ListeningPort(), kStatusRequest);
        ASSERT_TRUE(archive.Sent());
        ASSERT_TRUE(status.Sent());
        WaitForDropped(2);
        EXPECT_TRUE(StopReturns([&] { module.Stop(); }));
    }
    uint8_t out[1336];
    EXPECT_FALSE(client.DeviceIoControl(nullptr, 0x93000, nullptr, 0, out, sizeof out, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

}  // namespace
