// The archive service client against the daemon running in this process: routing of answers to
// their threads, notifications, dropped and foreign answers, statuses, oversized answers, a
// daemon that closes or goes away, cancelling, and the volume fallback; answers beyond the
// client's usual receive room against a raw peer.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include "platform/PipeProtocol.h"
#include "platform/Sync.h"
#include "service/TVServiceInterface.h"
#include "tests/support/TestGate.h"
#include "tests/pipe/PipeTestSupport.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/TempDir.h"
#include "tools/archived/ArchiveDaemon.h"

namespace {

struct Outcome
{
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD returned = 0;
    uint64_t value = 0;   // u64 at 0
    uint32_t echoed = 0;  // u32 at 264
};

// 0x93058 with a u64 input: the scripted service answers v*3+1 at 0 and v at 264.
Outcome AskVolume(CTVServiceInterface& client, uint64_t v)
{
    uint8_t in[8];
    tavpipe::PutU64(in, v);
    std::vector<uint8_t> out(336, 0);
    Outcome o;
    o.ok = client.DeviceIoControl(nullptr, 0x93058, in, sizeof in, out.data(), (DWORD)out.size(), &o.returned);
    o.error = GetLastError();
    o.value = tavpipe::GetU64(out.data());
    o.echoed = tavpipe::GetU32(out.data() + 264);
    return o;
}

// A scripted service whose 0x93058 calls with an input of kHeld wait until the gate opens.
constexpr uint64_t kHeld = 1000;
class HeldService
{
public:
    tavarchived::Handler Handler()
    {
        return [this](uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned) {
            if (code == 0x93058 && inLen == 8 && tavpipe::GetU64(static_cast<const uint8_t*>(in)) == kHeld)
            {
                std::unique_lock<std::mutex> guard(m_lock);
                ++m_held;
                m_signal.notify_all();
                m_signal.wait(guard, [this] { return m_open; });
            }
            return ScriptedService(code, in, inLen, out, outLen, returned);
        };
    }
    void WaitForHeld(unsigned count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_signal.wait(guard, [&] { return m_held >= count; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
        m_signal.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_signal;
    unsigned m_held = 0;
    bool m_open = false;
};

class PipeClientTest : public ::testing::Test
{
protected:
    void StartDaemon(tavarchived::Options options = {}, tavarchived::Handler handler = ScriptedService)
    {
        options.socketPath = m_path;
        options.logPath = m_temp.Sub("daemon.log");
        m_daemon = std::make_unique<tavarchived::CArchiveDaemon>(options, handler);
        std::string error;
        ASSERT_TRUE(m_daemon->Start(error)) << error;
    }

    void StopDaemon()
    {
        CheckLayouts();
        m_daemon.reset();
    }

    void TearDown() override
    {
        m_held.Open();  // a test that ended early leaves no worker held
        if (m_daemon)
            StopDaemon();
    }

    // Every message the client sent kept the request layout.
    void CheckLayouts() { EXPECT_EQ(m_daemon->GetCounters().badMessages, 0u); }

    tavarchived::Counters Counters() const { return m_daemon->GetCounters(); }
    std::string DaemonLog() const { return m_temp.ReadFile("daemon.log"); }

    TempDir m_temp{"pipeclient"};
    std::string m_path = m_temp.Sub("run/TavrennAPIPipe");
    // Before the daemon: its workers may still be leaving the held handler when a test's body
    // ends, so the service they use goes only after the daemon (TearDown) has joined them.
    HeldService m_held;
    std::unique_ptr<tavarchived::CArchiveDaemon> m_daemon;
};

TEST_F(PipeClientTest, AnswerReachesItsCaller)
{
    StartDaemon();
    CTVServiceInterface client(m_path);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.IsSubscribed());
    Outcome o = AskVolume(client, 5);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.returned, 336u);
    EXPECT_EQ(o.value, 16u);
    EXPECT_EQ(o.echoed, 5u);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(Counters().requests, 1u);
    EXPECT_NE(DaemonLog().find("code 0x93058 in 8 out 336"), std::string::npos);
}

TEST_F(PipeClientTest, EightThreadsGetTheirOwnAnswersInReverseOrder)
{
    tavarchived::Options options;
    options.reverseBatch = 8;  // nothing leaves until all eight asked, then last first
    options.threads = 4;
    StartDaemon(options);
    CTVServiceInterface client(m_path);
    Outcome outcomes[8];
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { outcomes[i] = AskVolume(client, 100 + i); });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 8; ++i)
    {
        ASSERT_TRUE(outcomes[i].ok) << i << ": " << outcomes[i].error;
        EXPECT_EQ(outcomes[i].value, (100u + i) * 3 + 1) << i;
        EXPECT_EQ(outcomes[i].echoed, 100u + i) << i;
    }
    EXPECT_EQ(Counters().answers, 8u);
    EXPECT_EQ(client.Statistics().connections, 1u);
}

TEST_F(PipeClientTest, AnswerForUnknownIdIsDropped)
{
    tavarchived::Options options;
    options.wrongIdEvery = 1;  // each answer follows a copy addressed to nobody
    StartDaemon(options);
    CTVServiceInterface client(m_path);
    for (uint64_t v = 1; v <= 3; ++v)
    {
        Outcome o = AskVolume(client, v);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.echoed, v);
    }
    EXPECT_EQ(client.Statistics().answersDropped, 3u);
}

TEST_F(PipeClientTest, NotificationsBetweenAnswersAreDiscarded)
{
    tavarchived::Options options;
    options.notifyEvery = 1;
    StartDaemon(options);
    CTVServiceInterface client(m_path);
    for (uint64_t v = 1; v <= 4; ++v)
    {
        Outcome o = AskVolume(client, v);
        ASSERT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.echoed, v);
    }
    EXPECT_EQ(Counters().notifications, 4u);
    WaitUntil([&] { return client.Statistics().notificationsDiscarded == 4; });
    EXPECT_EQ(client.Statistics().answersDropped, 0u);
}

struct StatusCase
{
    uint32_t status;
    DWORD error;
};
void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << std::hex << "0x" << c.status;
}

class PipeClientStatus : public PipeClientTest, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(PipeClientStatus, BecomesTheLastError)
{
    tavarchived::Options options;
    options.fixedStatus[0x93058] = (int32_t)GetParam().status;
    StartDaemon(options);
    CTVServiceInterface client(m_path);
    Outcome o = AskVolume(client, 1);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, GetParam().error);
    EXPECT_EQ(o.value, 0u);
}

INSTANTIATE_TEST_SUITE_P(WindowsAndNt, PipeClientStatus,
                         ::testing::Values(StatusCase{87, 87}, StatusCase{5, 5}, StatusCase{1168, 1168},
                                           StatusCase{0xC000000D, 87}, StatusCase{0xC0000022, 5},
                                           StatusCase{0xC0000120, 995}, StatusCase{0xC0070020, 32},
                                           StatusCase{0x80000005, 234}, StatusCase{0xC0FFEE01, 317}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) {
                             std::ostringstream name;
                             name << "Status" << std::hex << std::uppercase << info.param.status;
                             return name.str();
                         });

TEST_F(PipeClientTest, NtStatusModeAndUnknownCodes)
{
    tavarchived::Options options;
    options.ntStatus = true;
    StartDaemon(options);
    CTVServiceInterface client(m_path);
    uint8_t keys[12] = {};
    uint8_t out[336];
    DWORD returned = 0;
    EXPECT_FALSE(client.DeviceIoControl(nullptr, 0x93054, keys, sizeof keys, out, sizeof out, &returned));
    EXPECT_EQ(GetLastError(), 1168u);
    // A code the service does not answer is the fallback signal.
    for (DWORD code : {0x93010u, 0x93100u})
    {
        EXPECT_FALSE(client.DeviceIoControl(nullptr, code, nullptr, 0, out, sizeof out, &returned));
        EXPECT_EQ(GetLastError(), 87u) << std::hex << code;
    }
    EXPECT_NE(DaemonLog().find("status -1073741275"), std::string::npos);  // 0xC0000225 on the wire
}

struct OversizeCase
{
    const char* name;
    bool oversize;  // more data than the caller can take; else a length above the message
    DWORD error;
};
void PrintTo(const OversizeCase& c, std::ostream* os)
{
    *os << c.name;
}

class PipeClientOversize : public PipeClientTest, public ::testing::WithParamInterface<OversizeCase>
{
};

TEST_P(PipeClientOversize, IsRefusedAndNothingIsCopied)
{
    tavarchived::Options options;
    (GetParam().oversize ? options.oversizeEvery : options.badLengthEvery) = 1;
    StartDaemon(options);
    CTVServiceInterface client(m_path);
    // Exactly the caller's size on the heap, so a copy past it trips the address checker.
    auto out = std::make_unique<uint8_t[]>(336);
    std::memset(out.get(), 0x5A, 336);
    uint8_t in[8] = {7};
    DWORD returned = 777;
    EXPECT_FALSE(client.DeviceIoControl(nullptr, 0x93058, in, sizeof in, out.get(), 336, &returned));
    EXPECT_EQ(GetLastError(), GetParam().error);
    EXPECT_EQ(returned, 777u);
    for (size_t i = 0; i < 336; ++i)
        ASSERT_EQ(out[i], 0x5A) << i;
    // A refused answer does not end the connection.
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.Statistics().connections, 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, PipeClientOversize,
                         ::testing::Values(OversizeCase{"LongerThanOutput", true, 122},
                                           OversizeCase{"ShorterThanDeclared", false, 234}),
                         [](const ::testing::TestParamInfo<OversizeCase>& info) { return info.param.name; });

// The scripted service waits at the gate for values below 100.

TEST_F(PipeClientTest, DaemonClosingMidRequestFailsWaitersAndNextRequestReconnects)
{
    auto gate = std::make_shared<TestGate>();
    tavarchived::Options options;
    options.closeAfter = 4;  // the fourth message on a connection closes it
    options.threads = 4;
    StartDaemon(options, [gate](uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                                uint32_t* returned) {
        if (inLen == 8 && tavpipe::GetU64(static_cast<const uint8_t*>(in)) < 100)
            gate->Pass();
        return ScriptedService(code, in, inLen, out, outLen, returned);
    });
    CTVServiceInterface client(m_path);
    Outcome waiting[3];
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] { waiting[i] = AskVolume(client, 10 + i); });
    WaitUntil([&] { return Counters().requests == 3; });
    Outcome fourth = AskVolume(client, 200);
    for (auto& t : threads)
        t.join();
    gate->Open();
    EXPECT_FALSE(fourth.ok);
    EXPECT_EQ(fourth.error, ERROR_BROKEN_PIPE);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE(waiting[i].ok) << i;
        EXPECT_EQ(waiting[i].error, ERROR_BROKEN_PIPE) << i;
    }
    Outcome next = AskVolume(client, 300);
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.echoed, 300u);
    EXPECT_EQ(client.Statistics().connections, 2u);
    EXPECT_EQ(client.Statistics().reconnects, 1u);
}

TEST_F(PipeClientTest, CancelEndsTheWaitingRequest)
{
    tavarchived::Options options;
    options.dropEvery = 1;  // the service never answers
    StartDaemon(options);
    CTVServiceInterface client(m_path);
    client.Cancel(GetCurrentThreadId());  // nothing waiting: no effect
    std::atomic<DWORD> waiter{0};
    Outcome o;
    std::thread t([&] {
        waiter = GetCurrentThreadId();
        o = AskVolume(client, 1);
    });
    WaitUntil([&] { return Counters().dropped == 1; });
    client.Cancel(waiter);
    t.join();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, ERROR_OPERATION_ABORTED);
}

// Answers are matched by thread id: the late answer of a cancelled request must not be taken by
// the next request of the same thread.
TEST_F(PipeClientTest, LateAnswerOfACancelledRequestIsNotTakenByTheNextOne)
{
    tavarchived::Options options;
    options.threads = 2;
    StartDaemon(options, m_held.Handler());
    CTVServiceInterface client(m_path);
    std::atomic<DWORD> waiter{0};
    std::atomic<bool> cancelled{false};
    Outcome first, second;
    std::thread t([&] {
        waiter = GetCurrentThreadId();
        first = AskVolume(client, kHeld);
        cancelled = true;
        // Asked while the first answer is still to come; it must get its own.
        second = AskVolume(client, 77);
    });
    m_held.WaitForHeld(1);
    client.Cancel(waiter);
    WaitUntil([&] { return cancelled.load(); });
    m_held.Open();
    t.join();
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error, ERROR_OPERATION_ABORTED);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.echoed, 77u);
    EXPECT_EQ(second.value, 77u * 3 + 1);
    // And later requests go on normally.
    Outcome third = AskVolume(client, 5);
    ASSERT_TRUE(third.ok) << third.error;
    EXPECT_EQ(third.echoed, 5u);
}

// An answer that does not come within the client's limit fails the request with ERROR_TIMEOUT,
// whether its thread was the one reading the connection or waited for another's reading; the late
// answers are not taken by later requests.
TEST_F(PipeClientTest, AnswersThatComeTooLateTimeOutAndAreNotTakenLater)
{
    tavarchived::Options options;
    options.threads = 3;
    StartDaemon(options, m_held.Handler());
    CTVServiceInterface client(m_path, 300);
    Outcome a, b;
    std::thread ta([&] { a = AskVolume(client, kHeld); });
    std::thread tb([&] { b = AskVolume(client, kHeld); });
    m_held.WaitForHeld(2);
    ta.join();
    tb.join();
    for (const Outcome* o : {&a, &b})
    {
        EXPECT_FALSE(o->ok);
        EXPECT_EQ(o->error, ERROR_TIMEOUT);
    }
    EXPECT_EQ(client.Statistics().answersTimedOut, 2u);
    // Asked while both late answers are still to come; it must get its own.
    Outcome next = AskVolume(client, 41);
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.echoed, 41u);
    m_held.Open();
    Outcome last = AskVolume(client, 42);
    ASSERT_TRUE(last.ok) << last.error;
    EXPECT_EQ(last.echoed, 42u);
    EXPECT_EQ(last.value, 42u * 3 + 1);
}

// The waiting callers read the connection for each other: whichever of two waiting requests is
// cancelled, the other one still gets its answer (the reading passes to it when needed).
class PipeClientCancelOneOfTwo : public PipeClientTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(PipeClientCancelOneOfTwo, TheOtherStillGetsItsAnswer)
{
    tavarchived::Options options;
    options.threads = 2;
    StartDaemon(options, m_held.Handler());
    CTVServiceInterface client(m_path);
    std::atomic<DWORD> ids[2] = {0, 0};
    Outcome outcomes[2];
    std::mutex lock;
    std::condition_variable signal;
    int finished = 0;
    auto finishedAtLeast = [&](int count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(lock);
        return signal.wait_for(guard, limit, [&] { return finished >= count; });
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
    {
        threads.emplace_back([&, i] {
            ids[i] = GetCurrentThreadId();
            outcomes[i] = AskVolume(client, kHeld);
            std::lock_guard<std::mutex> guard(lock);
            ++finished;
            signal.notify_all();
        });
        m_held.WaitForHeld(i + 1);
    }
    const int cancelled = GetParam();
    client.Cancel(ids[cancelled]);
    const bool cancelEnded = finishedAtLeast(1, std::chrono::seconds(20));
    m_held.Open();
    // Bounded: a request left without a reader would wait for ever; the abort then ends it.
    const bool bothEnded = cancelEnded && finishedAtLeast(2, std::chrono::seconds(20));
    if (!bothEnded)
        client.AbortRequests();
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(cancelEnded) << "the cancel did not end its request";
    ASSERT_TRUE(bothEnded) << "the request that was not cancelled never got its answer";
    EXPECT_FALSE(outcomes[cancelled].ok);
    EXPECT_EQ(outcomes[cancelled].error, ERROR_OPERATION_ABORTED);
    const Outcome& other = outcomes[1 - cancelled];
    ASSERT_TRUE(other.ok) << other.error;
    EXPECT_EQ(other.echoed, kHeld);
}

INSTANTIATE_TEST_SUITE_P(EitherOne, PipeClientCancelOneOfTwo, ::testing::Values(0, 1));

// A connection the service ended while the client was idle is noticed before the next request
// goes out: that request goes on a new connection and succeeds.
TEST_F(PipeClientTest, ServiceRestartedWhileIdleIsReconnectedTo)
{
    StartDaemon();
    CTVServiceInterface client(m_path);
    ASSERT_TRUE(AskVolume(client, 1).ok);
    StopDaemon();
    StartDaemon();
    Outcome o = AskVolume(client, 2);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.echoed, 2u);
    EXPECT_EQ(client.Statistics().connections, 2u);
}

// A request too large for the socket fails alone; another thread's request on the same connection
// is answered.
TEST_F(PipeClientTest, RequestTooLargeToSendFailsAlone)
{
    StartDaemon({}, m_held.Handler());
    CTVServiceInterface client(m_path);
    Outcome held;
    std::thread t([&] { held = AskVolume(client, kHeld); });
    m_held.WaitForHeld(1);
    std::vector<uint8_t> big(tavpipe::kMaxPayload - 1024, 1);
    uint8_t out[16];
    BOOL ok = client.DeviceIoControl(nullptr, 0x93068, big.data(), (DWORD)big.size(), out, sizeof out, nullptr);
    DWORD error = GetLastError();
    m_held.Open();
    t.join();
    ASSERT_TRUE(held.ok) << held.error;
    EXPECT_EQ(held.echoed, kHeld);
    if (Counters().requests == 2)
        GTEST_SKIP() << "this system's socket buffers carry a request of " << big.size() << " bytes";
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(client.Statistics().connections, 1u);
    Outcome after = AskVolume(client, 6);
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.echoed, 6u);
}

TEST_F(PipeClientTest, AbortEndsEveryWaitingRequestAndRefusesLaterOnes)
{
    tavarchived::Options options;
    options.dropEvery = 1;  // the service never answers
    StartDaemon(options);
    CTVServiceInterface client(m_path);
    Outcome waiting[3];
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] { waiting[i] = AskVolume(client, 10 + i); });
    WaitUntil([&] { return Counters().dropped == 3; });
    client.AbortRequests();
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE(waiting[i].ok) << i;
        EXPECT_EQ(waiting[i].error, ERROR_OPERATION_ABORTED) << i;
    }
    EXPECT_FALSE(client.IsConnected());
    Outcome later = AskVolume(client, 20);
    EXPECT_FALSE(later.ok);
    EXPECT_EQ(later.error, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(Counters().requests, 3u);  // the later one never left the client
    EXPECT_EQ(client.Statistics().connections, 1u);
}

TEST_F(PipeClientTest, AbortRefusesTheVolumesToo)
{
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'E');
    CTVServiceInterface client(m_path);  // no service: the volumes answer
    std::vector<uint8_t> out(1336);
    ASSERT_TRUE(client.DeviceIoControl(nullptr, 0x93000, nullptr, 0, out.data(), 1336, nullptr)) << GetLastError();
    ASSERT_EQ(sim.Calls(L'E', 0x93000).size(), 1u);
    client.AbortRequests();
    EXPECT_FALSE(client.DeviceIoControl(nullptr, 0x93000, nullptr, 0, out.data(), 1336, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(sim.Calls(L'E', 0x93000).size(), 1u);
}

TEST_F(PipeClientTest, ArgumentsBeyondTheLimitsAreRefused)
{
    StartDaemon();
    CTVServiceInterface client(m_path);
    uint8_t out[16];
    EXPECT_FALSE(client.DeviceIoControl(nullptr, 0x93058, nullptr, 8, out, sizeof out, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(client.DeviceIoControl(nullptr, 0x93058, out, tavpipe::kMaxPayload + 1, out, sizeof out, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Counters().requests, 0u);
}

TEST_F(PipeClientTest, BusyServiceIsWaitedForWithoutHoldingTheClient)
{
    // A listener whose backlog (0) is filled by one connection: further connects are busy.
    ASSERT_EQ(system(("mkdir -p " + m_temp.Sub("run")).c_str()), 0);
    int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    ASSERT_EQ(bind(listener, (sockaddr*)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    RawConnection filler;
    ASSERT_TRUE(filler.Connect(m_path));

    CTVServiceInterface client(m_path);
    Outcome o;
    std::thread asker([&] { o = AskVolume(client, 9); });
    // The request has met the busy service and waits to try again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client.Statistics().busyRetries == 0 && std::chrono::steady_clock::now() < deadline)
        Sleep(1);
    ASSERT_GT(client.Statistics().busyRetries, 0u) << "the request never met the busy service";
    // The state stays reachable while the request waits for the service.
    EXPECT_FALSE(client.IsConnected());
    client.Cancel(12345);

    int first = accept(listener, nullptr, nullptr);  // the filler; makes room for the client
    ASSERT_GE(first, 0);
    int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    std::vector<uint8_t> request(512);
    ssize_t got = recv(served, request.data(), request.size(), 0);
    ASSERT_EQ(got, 176 + 8);
    tavpipe::Request parsed;
    ASSERT_EQ(tavpipe::ParseRequest(request.data(), (size_t)got, parsed), "");
    std::vector<uint8_t> data(336, 0);
    tavpipe::PutU32(&data[264], 4242);
    std::vector<uint8_t> answer = tavpipe::BuildAnswer((uint32_t)parsed.id, 0, data.data(), 336);
    ASSERT_EQ(send(served, answer.data(), answer.size(), MSG_NOSIGNAL), (ssize_t)answer.size());
    asker.join();
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.echoed, 4242u);
    close(served);
    close(first);
    close(listener);
}

// ---- without the service: the volumes, and error 21 ------------------------------------------------

TEST_F(PipeClientTest, NeitherServiceNorVolumeIsNotReady)
{
    ScopedEnv drives("TAVRENN_DRIVES", "");
    CTVServiceInterface client(m_path);
    uint8_t out[1336];
    EXPECT_FALSE(client.DeviceIoControl(nullptr, 0x93000, nullptr, 0, out, sizeof out, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(PipeClientTest, ServiceNeverSeenFallsBackToTheVolume)
{
    ArchiveSimHarness sim;
    SimVolumeState state = SimVolumeState::Default();
    state.archiveNumber = 0x5150;
    sim.AddArchiveVolume(L'E', state);
    CTVServiceInterface client(m_path);
    std::vector<uint8_t> out(1336);
    DWORD returned = 0;
    ASSERT_TRUE(client.DeviceIoControl(nullptr, 0x93000, nullptr, 0, out.data(), 1336, &returned))
        << GetLastError();
    EXPECT_EQ(returned, 1336u);
    EXPECT_EQ(tavpipe::GetU32(&out[260]), 0x5150u);
    EXPECT_TRUE(client.IsConnected());
    auto calls = sim.Calls(L'E', 0x93000);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].source, "device");

    // Once the volumes answer, they keep answering even when a service appears.
    StartDaemon();
    ASSERT_TRUE(client.DeviceIoControl(nullptr, 0x93000, nullptr, 0, out.data(), 1336, &returned));
    EXPECT_EQ(tavpipe::GetU32(&out[260]), 0x5150u);
    EXPECT_EQ(Counters().requests, 0u);
}

// Direct volume calls run outside the client's lock: a slow one holds up no other caller.
TEST_F(PipeClientTest, VolumeCallsRunSideBySide)
{
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'E');
    CTVServiceInterface client(m_path);
    std::vector<uint8_t> info(1336);
    // The volumes are open and answer.
    ASSERT_TRUE(client.DeviceIoControl(nullptr, 0x93000, nullptr, 0, info.data(), 1336, nullptr)) << GetLastError();
    SimSwitch slow;
    slow.code = 0x93000;
    slow.delayMs = 3000;
    sim.SetSwitch(L'E', slow);
    std::atomic<bool> slowDone{false};
    std::atomic<bool> slowStarted{false};
    BOOL slowOk = FALSE;
    std::thread t([&] {
        std::vector<uint8_t> out(1336);
        slowStarted = true;
        slowOk = client.DeviceIoControl(nullptr, 0x93000, nullptr, 0, out.data(), 1336, nullptr);
        slowDone = true;
    });
    WaitUntil([&] { return slowStarted.load(); });
    // Behind a lock held for the slow call, at most one quick call (one that got in first) could
    // end before it.
    unsigned quickWhileSlow = 0;
    while (!slowDone)
    {
        AskVolume(client, 2);  // answered or refused by the volume: either way it returned
        if (!slowDone)
            ++quickWhileSlow;
        if (quickWhileSlow >= 3)
            break;
    }
    t.join();
    EXPECT_TRUE(slowOk);
    EXPECT_GE(quickWhileSlow, 3u);
}

TEST_F(PipeClientTest, FailedFirstVolumeCallTriesTheServiceNextTime)
{
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'E');
    CTVServiceInterface client(m_path);
    uint8_t keys[12];
    tavpipe::PutU32(keys, 9);
    tavpipe::PutU32(keys + 4, 9);
    tavpipe::PutU32(keys + 8, 9);
    uint8_t out[336];
    EXPECT_FALSE(client.DeviceIoControl(nullptr, 0x93054, keys, sizeof keys, out, sizeof out, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_FALSE(client.IsConnected());  // the volume handles opened for it are closed again

    StartDaemon();
    Outcome o = AskVolume(client, 4);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.echoed, 4u);
}

TEST_F(PipeClientTest, ServiceSeenOnceNeverFallsBack)
{
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'E');
    StartDaemon();
    CTVServiceInterface client(m_path);
    ASSERT_TRUE(AskVolume(client, 1).ok);
    StopDaemon();
    WaitUntil([&] { return !client.IsConnected(); });
    Outcome o = AskVolume(client, 2);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, ERROR_NOT_READY);
    EXPECT_TRUE(sim.Calls(L'E', 0x93058).empty());

    StartDaemon();
    o = AskVolume(client, 3);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.echoed, 3u);
}

// ---- through the archive interface, with the simulation behind the daemon ------------------------

TEST_F(PipeClientTest, ArchiveInterfaceFallsBackToTheOlderFormThroughTheService)
{
    ArchiveSimHarness sim;
    SimVolumeState state = SimVolumeState::Default();
    state.archiveNumber = 0x00C0FFEE;
    sim.AddArchiveVolume(L'E', state);
    tavarchived::Options options;
    options.oldArchiveInfo = true;
    StartDaemon(options, SimArchiveServiceControl);
    CTVServiceInterface client(m_path);
    CArchiveInterface archive(client);
    for (int round = 0; round < 2; ++round)
    {
        std::vector<uint8_t> out(1336, 0xCC);
        DWORD returned = 0;
        CStatus status = archive.Control(nullptr, 0x93000, nullptr, 0, out.data(), 1336, &returned);
        ASSERT_TRUE(status.IsOK()) << status.ErrorCode();
        EXPECT_EQ(returned, 1336u);
        EXPECT_EQ(tavpipe::GetU32(&out[260]), 0x00C0FFEEu);
        EXPECT_EQ(tavpipe::GetU32(&out[264]), 7u);  // major version
        EXPECT_EQ(out[128], 0);                      // a range the older form does not carry
    }
    // The 1336-byte form was asked once; after the refusal only the 816-byte form.
    std::string log = DaemonLog();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("code 0x93000 in 0 out 1336"), 1u);
    EXPECT_EQ(count("code 0x93000 in 0 out 816"), 2u);
}

}  // namespace

namespace {

// A peer on the service's socket that answers each request with what the case scripts: a large
// notification first, then a large answer, then (for the next request) a plain one.
struct LargeAnswerCase
{
    const char* name;
    uint32_t outLength;  // what the caller can take
    uint32_t dataBytes;  // data in the answer
    uint32_t declared;   // data length the answer declares
    DWORD error;         // 0: success with every byte
};
void PrintTo(const LargeAnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class LargeAnswerPeer
{
public:
    explicit LargeAnswerPeer(const std::string& path) : m_path(path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        m_listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        m_ok = m_listener >= 0 && path.size() < sizeof addr.sun_path &&
               bind(m_listener, (sockaddr*)&addr, sizeof addr) == 0 && listen(m_listener, 4) == 0;
    }
    ~LargeAnswerPeer()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            close(m_listener);
    }
    bool Ok() const { return m_ok; }

    // Serves one connection: two requests, the first answered as the case says.
    void Serve(const LargeAnswerCase& c)
    {
        m_thread = std::thread([this, c] {
            pollfd p{m_listener, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                return;
            int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            int room = 1 << 20;
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
            timeval limit{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::vector<uint8_t> request(64 * 1024);
            for (int n = 0; n < 2; ++n)
            {
                ssize_t got = recv(fd, request.data(), request.size(), 0);
                tavpipe::Request parsed;
                if (got <= 0 || !tavpipe::ParseRequest(request.data(), (size_t)got, parsed).empty())
                    break;
                std::vector<uint8_t> data(n == 0 ? c.dataBytes : 336);
                for (size_t i = 0; i < data.size(); ++i)
                    data[i] = ScriptedPatternByte(i);
                std::vector<uint8_t> answer =
                    tavpipe::BuildAnswer((uint32_t)parsed.id, 0, data.data(), (uint32_t)data.size());
                if (n == 0)
                {
                    tavpipe::PutU32(answer.data() + 12, c.declared);
                    std::vector<uint8_t> note = tavpipe::BuildNotification(1, c.dataBytes);
                    m_sentAll = send(fd, note.data(), note.size(), 0) == (ssize_t)note.size();
                }
                m_sentAll = send(fd, answer.data(), answer.size(), 0) == (ssize_t)answer.size() && m_sentAll;
            }
            close(fd);
        });
    }
    bool SentAll() const { return m_sentAll; }

private:
    std::string m_path;
    int m_listener = -1;
    bool m_ok = false;
    std::atomic<bool> m_sentAll{false};
    std::thread m_thread;
};

class PipeClientLargeAnswer : public ::testing::TestWithParam<LargeAnswerCase>
{
protected:
    TempDir m_temp{"pipelarge"};
};

// Answers larger than the client's usual receive room: whole when the caller can take them,
// else refused with the same errors as small ones, and the connection goes on.
TEST_P(PipeClientLargeAnswer, FailsOrArrivesWhole)
{
    const LargeAnswerCase& c = GetParam();
    ASSERT_EQ(mkdir(m_temp.Sub("run").c_str(), 0700), 0);
    const std::string path = m_temp.Sub("run/TavrennAPIPipe");
    LargeAnswerPeer peer(path);
    ASSERT_TRUE(peer.Ok());
    peer.Serve(c);
    {
        CTVServiceInterface client(path);
        std::vector<uint8_t> out(c.outLength, 0x5A);
        DWORD returned = 777;
        BOOL ok = client.DeviceIoControl(nullptr, 0x93000, nullptr, 0, out.data(), c.outLength, &returned);
        if (c.error == 0)
        {
            ASSERT_TRUE(ok) << GetLastError();
            ASSERT_EQ(returned, c.dataBytes);
            for (size_t i = 0; i < c.dataBytes; ++i)
                ASSERT_EQ(out[i], ScriptedPatternByte(i)) << i;
        }
        else
        {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(returned, 777u);
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], 0x5A) << i;
        }
        std::vector<uint8_t> small(336, 0);
        returned = 0;
        EXPECT_TRUE(client.DeviceIoControl(nullptr, 0x93058, nullptr, 0, small.data(), 336, &returned));
        EXPECT_EQ(returned, 336u);
        EXPECT_EQ(small[335], ScriptedPatternByte(335));
        EXPECT_EQ(client.Statistics().connections, 1u);
        WaitUntil([&] { return client.Statistics().notificationsDiscarded == 1; });
    }
    EXPECT_TRUE(peer.SentAll());
}

constexpr uint32_t kLarge = 96 * 1024;  // beyond the room the client keeps without a large request
INSTANTIATE_TEST_SUITE_P(
    Answers, PipeClientLargeAnswer,
    ::testing::Values(LargeAnswerCase{"LongerThanOutput", 336, kLarge, kLarge, 122},
                      LargeAnswerCase{"LongerThanOutputAndShorterThanDeclared", 336, kLarge, kLarge + 64, 234},
                      LargeAnswerCase{"ShorterThanDeclaredWithinOutput", kLarge + 128, kLarge, kLarge + 64, 234},
                      LargeAnswerCase{"FitsALargeOutput", kLarge, kLarge, kLarge, 0}),
    [](const ::testing::TestParamInfo<LargeAnswerCase>& info) { return info.param.name; });

}  // namespace
