// The daemon seen from a raw socket: its socket file and folder, the check of every message's
// layout, and several connections served at once.
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include "platform/PipeProtocol.h"
#include "tests/support/TestGate.h"
#include "tests/pipe/PipeTestSupport.h"
#include "tests/support/TempDir.h"
#include "tools/archived/ArchiveDaemon.h"

namespace {

using namespace tavpipe;

std::vector<uint8_t> VolumeRequest(uint32_t threadId, uint64_t v)
{
    uint8_t in[8];
    PutU64(in, v);
    std::vector<uint8_t> m;
    BuildRequest(m, RequestIdOfThread(threadId), 0, 0x93058, in, sizeof in, 336);
    return m;
}

// 0x93068 with an output length: that many bytes; anything else as the scripted service.
uint32_t LargeAnswers(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned)
{
    if (code != 0x93068)
        return ScriptedService(code, in, inLen, out, outLen, returned);
    std::memset(out, 0x5A, outLen);
    *returned = outLen;
    return 0;
}

std::vector<uint8_t> LargeRequest(uint32_t threadId, uint32_t outputLength)
{
    uint8_t in[8] = {1};
    std::vector<uint8_t> m;
    BuildRequest(m, RequestIdOfThread(threadId), 0, 0x93068, in, sizeof in, outputLength);
    return m;
}

// Holds every 0x93068 call until opened; counts the calls the handler gets.
class Gate
{
public:
    tavarchived::Handler Handler()
    {
        return [this](uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned) {
            ++calls;
            if (code == 0x93068)
                m_gate.Pass();
            return ScriptedService(code, in, inLen, out, outLen, returned);
        };
    }
    void Open() { m_gate.Open(); }
    std::atomic<unsigned> calls{0};

private:
    TestGate m_gate;
};

// A quick handler over an answer handler: answers every code but one on the reader (that one is
// declined, so the pool works it) and counts both.
class Quick
{
public:
    explicit Quick(tavarchived::Handler inner, uint32_t slowCode = 0) : m_inner(std::move(inner)), m_slow(slowCode) {}
    tavarchived::QuickHandler Handler()
    {
        return [this](uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned,
                      uint32_t* result) {
            if (code == m_slow)
            {
                ++declined;
                return false;
            }
            ++answered;
            *result = m_inner(code, in, inLen, out, outLen, returned);
            return true;
        };
    }
    std::atomic<unsigned> answered{0};
    std::atomic<unsigned> declined{0};

private:
    tavarchived::Handler m_inner;
    uint32_t m_slow;
};

class PipeDaemonTest : public ::testing::Test
{
protected:
    bool Start(std::string& error, tavarchived::Options options = {},
               tavarchived::Handler handler = ScriptedService, tavarchived::QuickHandler quick = nullptr)
    {
        options.socketPath = m_path;
        options.logPath = m_temp.Sub("daemon.log");
        m_daemon = std::make_unique<tavarchived::CArchiveDaemon>(options, handler, quick);
        return m_daemon->Start(error);
    }

    // One request on a fresh connection, answered within a bounded wait: its value, or 0.
    uint64_t AskOnce(uint32_t threadId, uint64_t v)
    {
        RawConnection c;
        if (!c.Connect(m_path))
            return 0;
        c.SetReceiveTimeout(20000);
        std::vector<uint8_t> answer;
        if (!c.Send(VolumeRequest(threadId, v)) || !c.Receive(answer) || answer.size() < 24 ||
            GetU32(&answer[0]) != threadId)
            return 0;
        return GetU64(&answer[16]);
    }

    TempDir m_temp{"pipedaemon"};
    std::string m_path = m_temp.Sub("run/tavrenn/TavrennAPIPipe");
    std::unique_ptr<tavarchived::CArchiveDaemon> m_daemon;
};

TEST_F(PipeDaemonTest, SocketFolderIsOwnerOnlyAndSocketIsRemovedOnStop)
{
    std::string error;
    ASSERT_TRUE(Start(error)) << error;
    struct stat st;
    ASSERT_EQ(stat(m_temp.Sub("run/tavrenn").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
    m_daemon->Stop();
    EXPECT_NE(lstat(m_path.c_str(), &st), 0);
}

// A reader with nothing in flight waits in the receive itself: a stop still ends it, for a
// connection that has been answered and for one that never asked, with or without readers that
// answer calls themselves.
TEST_F(PipeDaemonTest, StopEndsConnectionsWaitingForTheirNextRequest)
{
    for (bool quickly : {false, true})
    {
        SCOPED_TRACE(quickly ? "answered on the reader" : "answered by the pool");
        Quick quick(ScriptedService);
        std::string error;
        ASSERT_TRUE(Start(error, {}, ScriptedService, quickly ? quick.Handler() : nullptr)) << error;
        RawConnection answered, silent;
        ASSERT_TRUE(answered.Connect(m_path));
        ASSERT_TRUE(silent.Connect(m_path));
        answered.SetReceiveTimeout(20000);
        silent.SetReceiveTimeout(20000);
        ASSERT_TRUE(answered.Send(VolumeRequest(0x900, 2)));
        std::vector<uint8_t> answer;
        ASSERT_TRUE(answered.Receive(answer));
        EXPECT_EQ(GetU64(&answer[16]), 7u);
        WaitUntil([&] { return m_daemon->GetCounters().connections == 2; });
        m_daemon->Stop();
        EXPECT_EQ(m_daemon->GetCounters().closedConnections, 2u);
        EXPECT_FALSE(answered.Receive(answer));  // the end, not a time-out: the receive waits 20 s
        EXPECT_FALSE(silent.Receive(answer));
        m_daemon.reset();
    }
}

TEST_F(PipeDaemonTest, StaleSocketIsReplacedLiveOneAndOtherFilesAreNot)
{
    // A socket file nobody listens on any more.
    ASSERT_EQ(system(("mkdir -p " + m_temp.Sub("run/tavrenn")).c_str()), 0);
    int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    ASSERT_EQ(bind(stale, (sockaddr*)&addr, sizeof addr), 0);
    close(stale);
    std::string error;
    ASSERT_TRUE(Start(error)) << error;

    tavarchived::Options second;
    second.socketPath = m_path;
    second.logPath = m_temp.Sub("second.log");
    tavarchived::CArchiveDaemon other(second, ScriptedService);
    EXPECT_FALSE(other.Start(error));
    EXPECT_NE(error.find("another archive service"), std::string::npos) << error;
    m_daemon->Stop();

    m_temp.WriteFile("run/tavrenn/TavrennAPIPipe", "not a socket");
    EXPECT_FALSE(Start(error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    EXPECT_EQ(m_temp.ReadFile("run/tavrenn/TavrennAPIPipe"), "not a socket");
}

// Every call is logged, so the log is bounded: past its limit it moves to FILE.1 and starts anew.
TEST_F(PipeDaemonTest, LogMovesAsideAtItsLimit)
{
    tavarchived::Options options;
    options.logLimitBytes = 2048;
    std::string error;
    ASSERT_TRUE(Start(error, options)) << error;
    for (uint64_t v = 1; v <= 60; ++v)
        ASSERT_EQ(AskOnce(0x100 + (uint32_t)v, v), v * 3 + 1);
    std::string current = m_temp.ReadFile("daemon.log");
    std::string older = m_temp.ReadFile("daemon.log.1");
    EXPECT_LT(current.size(), 2048u);
    EXPECT_GE(older.size(), 2048u);
    EXPECT_LT(older.size(), 2048u + 1300u);
    // The newest lines are in the current file, whole.
    EXPECT_NE((current + older).find("TavrennService:"), std::string::npos);
    EXPECT_TRUE(current.empty() || current.back() == '\n');
    EXPECT_EQ(older.back(), '\n');
    m_daemon.reset();
    EXPECT_NE(m_temp.ReadFile("daemon.log").find("stopped"), std::string::npos);
}

TEST_F(PipeDaemonTest, AnswersAWellFormedRequest)
{
    std::string error;
    ASSERT_TRUE(Start(error)) << error;
    RawConnection c;
    ASSERT_TRUE(c.Connect(m_path));
    ASSERT_TRUE(c.Send(VolumeRequest(0x4242, 6)));
    std::vector<uint8_t> answer;
    ASSERT_TRUE(c.Receive(answer));
    ASSERT_EQ(answer.size(), 16u + 336u);
    EXPECT_EQ(GetU32(&answer[0]), 0x4242u);
    EXPECT_EQ(GetU32(&answer[4]), 0u);
    EXPECT_EQ(GetU32(&answer[8]), 0u);
    EXPECT_EQ(GetU32(&answer[12]), 336u);
    EXPECT_EQ(GetU64(&answer[16]), 19u);
    EXPECT_EQ(m_daemon->GetCounters().badMessages, 0u);
}

struct LayoutCase
{
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class PipeDaemonLayout : public PipeDaemonTest, public ::testing::WithParamInterface<LayoutCase>
{
};

TEST_P(PipeDaemonLayout, BadMessageIsRefusedAndTheConnectionGoesOn)
{
    std::string error;
    ASSERT_TRUE(Start(error)) << error;
    RawConnection c;
    ASSERT_TRUE(c.Connect(m_path));
    std::vector<uint8_t> bad = VolumeRequest(0x777, 1);
    GetParam().spoil(bad);
    ASSERT_TRUE(c.Send(bad));
    std::vector<uint8_t> answer;
    ASSERT_TRUE(c.Receive(answer));
    ASSERT_EQ(answer.size(), 16u);
    EXPECT_EQ(GetU32(&answer[0]), 0x777u);
    EXPECT_EQ(GetU32(&answer[8]), 87u);
    EXPECT_EQ(GetU32(&answer[12]), 0u);

    ASSERT_TRUE(c.Send(VolumeRequest(0x778, 2)));
    ASSERT_TRUE(c.Receive(answer));
    EXPECT_EQ(GetU32(&answer[0]), 0x778u);
    EXPECT_EQ(GetU32(&answer[8]), 0u);
    auto counters = m_daemon->GetCounters();
    EXPECT_EQ(counters.badMessages, 1u);
    EXPECT_EQ(counters.requests, 1u);
    EXPECT_NE(m_temp.ReadFile("daemon.log").find("bad message (id 1911)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeDaemonLayout,
    ::testing::Values(
        LayoutCase{"Short", [](std::vector<uint8_t>& m) { m.resize(40); }},
        LayoutCase{"WrongType", [](std::vector<uint8_t>& m) { PutU32(&m[4], 1); }},
        LayoutCase{"TotalMismatch", [](std::vector<uint8_t>& m) { PutU32(&m[0], 500); }},
        LayoutCase{"InputLengthMismatch", [](std::vector<uint8_t>& m) { PutU32(&m[28], 4); }},
        LayoutCase{"ReservedSet", [](std::vector<uint8_t>& m) { PutU32(&m[20], 9); }},
        LayoutCase{"TrailerNotZero", [](std::vector<uint8_t>& m) { m[m.size() - 70] = 1; }},
        LayoutCase{"HighIdBits", [](std::vector<uint8_t>& m) { PutU32(&m[12], 5); }},
        LayoutCase{"OutputAboveLimit", [](std::vector<uint8_t>& m) { PutU32(&m[32], 0x7FFFFFFF); }}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST_F(PipeDaemonTest, EmptyMessageEndsTheConnection)
{
    std::string error;
    ASSERT_TRUE(Start(error)) << error;
    RawConnection c;
    ASSERT_TRUE(c.Connect(m_path));
    ASSERT_TRUE(c.Send({}));
    std::vector<uint8_t> answer;
    EXPECT_FALSE(c.Receive(answer));
}

TEST_F(PipeDaemonTest, ConnectionsAreServedSideBySide)
{
    tavarchived::Options options;
    options.reverseBatch = 2;  // each connection's first answer waits for its second request
    options.threads = 1;       // answers are made in arrival order, so the reversal is exact
    std::string error;
    ASSERT_TRUE(Start(error, options)) << error;
    RawConnection a, b;
    ASSERT_TRUE(a.Connect(m_path));
    ASSERT_TRUE(b.Connect(m_path));
    ASSERT_TRUE(a.Send(VolumeRequest(11, 1)));
    ASSERT_TRUE(b.Send(VolumeRequest(21, 2)));
    ASSERT_TRUE(b.Send(VolumeRequest(22, 3)));
    std::vector<uint8_t> answer;
    ASSERT_TRUE(b.Receive(answer));
    EXPECT_EQ(GetU32(&answer[0]), 22u);  // reversed within its connection
    ASSERT_TRUE(b.Receive(answer));
    EXPECT_EQ(GetU32(&answer[0]), 21u);
    ASSERT_TRUE(a.Send(VolumeRequest(12, 4)));
    ASSERT_TRUE(a.Receive(answer));
    EXPECT_EQ(GetU32(&answer[0]), 12u);
    ASSERT_TRUE(a.Receive(answer));
    EXPECT_EQ(GetU32(&answer[0]), 11u);
    EXPECT_EQ(GetU64(&answer[16]), 4u);  // v=1 -> 1*3+1
    EXPECT_EQ(m_daemon->GetCounters().connections, 2u);
}

// A client that has seen an answer reads counters that already hold its connection, its request
// and the answer. Many rounds, so that a count made after the send is caught under load.
TEST_F(PipeDaemonTest, CountersHoldWhatTheClientHasSeen)
{
    tavarchived::Options options;
    options.threads = 2;
    std::string error;
    ASSERT_TRUE(Start(error, options)) << error;
    constexpr uint64_t kRounds = 300;
    for (uint64_t round = 1; round <= kRounds; ++round)
    {
        RawConnection c;
        ASSERT_TRUE(c.Connect(m_path));
        ASSERT_TRUE(c.Send(VolumeRequest(0x100 + (uint32_t)round, round)));
        std::vector<uint8_t> answer;
        ASSERT_TRUE(c.Receive(answer));
        ASSERT_EQ(GetU64(&answer[16]), round * 3 + 1);
        tavarchived::Counters counters = m_daemon->GetCounters();
        ASSERT_EQ(counters.connections, round);
        ASSERT_EQ(counters.requests, round);
        ASSERT_EQ(counters.answers, round);
    }
}

TEST_F(PipeDaemonTest, OlderArchiveInformationOnlyIn816Bytes)
{
    tavarchived::Options options;
    options.oldArchiveInfo = true;
    std::string error;
    ASSERT_TRUE(Start(error, options)) << error;
    RawConnection c;
    ASSERT_TRUE(c.Connect(m_path));
    std::vector<uint8_t> answer;
    for (uint32_t length : {1336u, 1000u, 815u})
    {
        std::vector<uint8_t> m;
        BuildRequest(m, 31, 0, 0x93000, nullptr, 0, length);
        ASSERT_TRUE(c.Send(m));
        ASSERT_TRUE(c.Receive(answer));
        EXPECT_EQ(GetU32(&answer[8]), 87u) << length;
    }
    std::vector<uint8_t> m;
    BuildRequest(m, 31, 0, 0x93000, nullptr, 0, 816);
    ASSERT_TRUE(c.Send(m));
    ASSERT_TRUE(c.Receive(answer));
    ASSERT_EQ(answer.size(), 16u + 816u);
    EXPECT_EQ(GetU32(&answer[8]), 0u);
    EXPECT_EQ(GetU32(&answer[16 + 128]), kScriptedArchiveNumber);
    EXPECT_EQ(answer[16 + 5], ScriptedPatternByte(5));
    EXPECT_EQ(answer[16 + 700], ScriptedPatternByte(1208 + 12));
}

// ---- what one peer can make the daemon spend ----------------------------------------------------

// A peer that asks and never reads: its answers fill its socket. Neither the workers nor a reader
// answering at once may wait on it, and once its socket has stayed full past the time limit it is
// dropped. Run with the pool answering and with the readers answering.
class PipeDaemonFlooder : public PipeDaemonTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(PipeDaemonFlooder, NonReadingFlooderDelaysNobodyAndIsDropped)
{
    tavarchived::Options options;
    options.threads = 2;
    options.maxInFlight = 8;
    options.sendTimeoutMs = 300;
    std::string error;
    Quick quick(LargeAnswers);
    ASSERT_TRUE(Start(error, options, LargeAnswers, GetParam() ? quick.Handler() : nullptr)) << error;
    RawConnection flooder;
    ASSERT_TRUE(flooder.Connect(m_path));
    // Megabyte answers: a few fill the socket.
    for (uint32_t i = 0; i < 64; ++i)
        ASSERT_EQ(send(flooder.Fd(), LargeRequest(0x500 + i, 1024 * 1024).data(), 176 + 8, MSG_DONTWAIT), 184);
    // Every worker has met the full socket by now: the in-flight cap was reached.
    WaitUntil([&] { return m_daemon->GetCounters().requests >= options.maxInFlight; });
    EXPECT_EQ(AskOnce(0x4242, 7), 22u);
    WaitUntil([&] { return m_daemon->GetCounters().droppedPeers == 1; });
    // It sent 64, but was read only while it had room: the rest was never taken.
    EXPECT_LT(m_daemon->GetCounters().requests, 64u);
    EXPECT_EQ(AskOnce(0x4243, 8), 25u);
    if (GetParam())
    {
        EXPECT_EQ(quick.answered, m_daemon->GetCounters().requests);  // the pool had none of them
    }
}

INSTANTIATE_TEST_SUITE_P(AnsweredBy, PipeDaemonFlooder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Reader" : "Pool";
                         });

// A call that cannot wait is answered by the connection's reader: neither a slow call before it on
// the same connection nor a pool whose every worker is busy holds it up. The slow one is answered
// by the pool when it is done.
TEST_F(PipeDaemonTest, QuickCallsPassASlowOneAndABusyPool)
{
    tavarchived::Options options;
    options.threads = 1;
    Gate gate;  // holds 0x93068 in the pool's only worker
    Quick quick(ScriptedService, 0x93068);
    std::string error;
    ASSERT_TRUE(Start(error, options, gate.Handler(), quick.Handler())) << error;
    RawConnection a;
    ASSERT_TRUE(a.Connect(m_path));
    a.SetReceiveTimeout(20000);
    ASSERT_TRUE(a.Send(LargeRequest(0x700, 64)));
    WaitUntil([&] { return gate.calls == 1; });
    // A call the reader declined is logged before it is worked.
    EXPECT_NE(m_temp.ReadFile("daemon.log").find("request id 1792 "), std::string::npos);

    // On the slow call's connection, then on another one.
    ASSERT_TRUE(a.Send(VolumeRequest(0x701, 5)));
    std::vector<uint8_t> answer;
    ASSERT_TRUE(a.Receive(answer));
    ASSERT_EQ(answer.size(), 16u + 336u);
    EXPECT_EQ(GetU32(&answer[0]), 0x701u);
    EXPECT_EQ(GetU64(&answer[16]), 16u);
    // Answered at once, its request line and answer line are both logged by the time it is seen.
    const std::string log = m_temp.ReadFile("daemon.log");
    const size_t asked = log.find("request id 1793 ");
    ASSERT_NE(asked, std::string::npos);
    EXPECT_NE(log.find("answer id 1793 status 0 data 336", asked), std::string::npos);
    EXPECT_EQ(AskOnce(0x702, 6), 19u);
    EXPECT_EQ(quick.answered, 2u);
    EXPECT_EQ(quick.declined, 1u);

    gate.Open();
    ASSERT_TRUE(a.Receive(answer));
    EXPECT_EQ(GetU32(&answer[0]), 0x700u);
    EXPECT_EQ(GetU32(&answer[8]), 87u);  // the scripted service knows no 0x93068
    // The pool worked the slow call alone.
    EXPECT_EQ(gate.calls, 1u);
    tavarchived::Counters counters = m_daemon->GetCounters();
    EXPECT_EQ(counters.requests, 3u);
    EXPECT_EQ(counters.answers, 3u);
}

// Answered on the reader, a call still passes through the test switches and the in-flight count:
// with the reversal switch a connection's answers wait for the next request, and a connection capped
// at one request in flight goes on once its answer has left.
TEST_F(PipeDaemonTest, QuickCallsKeepTheSwitchesAndTheInFlightCap)
{
    tavarchived::Options options;
    options.reverseBatch = 2;
    options.maxInFlight = 2;
    Quick quick(ScriptedService);
    std::string error;
    ASSERT_TRUE(Start(error, options, ScriptedService, quick.Handler())) << error;
    RawConnection c;
    ASSERT_TRUE(c.Connect(m_path));
    c.SetReceiveTimeout(20000);
    std::vector<uint8_t> answer;
    for (uint32_t round = 0; round < 3; ++round)
    {
        ASSERT_TRUE(c.Send(VolumeRequest(0x800 + 2 * round, 1)));
        ASSERT_TRUE(c.Send(VolumeRequest(0x801 + 2 * round, 2)));
        ASSERT_TRUE(c.Receive(answer));
        EXPECT_EQ(GetU32(&answer[0]), 0x801u + 2 * round);
        ASSERT_TRUE(c.Receive(answer));
        EXPECT_EQ(GetU32(&answer[0]), 0x800u + 2 * round);
    }
    EXPECT_EQ(quick.answered, 6u);
}

// Jobs of a peer that has gone are not worked: its backlog is dropped, not served to nobody.
TEST_F(PipeDaemonTest, ClosedFloodersBacklogIsDropped)
{
    tavarchived::Options options;
    options.threads = 1;
    Gate gate;
    std::string error;
    ASSERT_TRUE(Start(error, options, gate.Handler())) << error;
    constexpr unsigned kBacklog = 20;
    {
        RawConnection flooder;
        ASSERT_TRUE(flooder.Connect(m_path));
        for (uint32_t i = 0; i < kBacklog; ++i)
            ASSERT_TRUE(flooder.Send(LargeRequest(0x600 + i, 64)));
        WaitUntil([&] { return gate.calls == 1 && m_daemon->GetCounters().requests == kBacklog; });
    }
    WaitUntil([&] { return m_daemon->GetCounters().closedConnections == 1; });
    gate.Open();
    EXPECT_EQ(AskOnce(0x4242, 7), 22u);
    // The one call under way when it left, and the other client's.
    EXPECT_EQ(gate.calls, 2u);
    EXPECT_EQ(m_daemon->GetCounters().skippedJobs, kBacklog - 1);
}

TEST_F(PipeDaemonTest, ConnectionsBeyondTheCapAreClosedAtOnce)
{
    tavarchived::Options options;
    options.maxConnections = 2;
    std::string error;
    ASSERT_TRUE(Start(error, options)) << error;
    RawConnection a, b, c;
    ASSERT_TRUE(a.Connect(m_path));
    ASSERT_TRUE(b.Connect(m_path));
    WaitUntil([&] { return m_daemon->GetCounters().connections == 2; });
    ASSERT_TRUE(c.Connect(m_path));
    c.SetReceiveTimeout(20000);
    std::vector<uint8_t> answer;
    c.Send(VolumeRequest(3, 3));
    EXPECT_FALSE(c.Receive(answer));
    EXPECT_EQ(m_daemon->GetCounters().refusedConnections, 1u);
    ASSERT_TRUE(a.Send(VolumeRequest(1, 1)));
    ASSERT_TRUE(a.Receive(answer));
    EXPECT_EQ(GetU64(&answer[16]), 4u);
    // A place that frees up is taken again.
    b.Close();
    WaitUntil([&] { return m_daemon->GetCounters().closedConnections == 1; });
    EXPECT_EQ(AskOnce(0x4242, 7), 22u);
}

// With few descriptors, connections beyond what it can open wait or are refused; once the peers
// have left, their descriptors come back and the daemon serves again.
TEST_F(PipeDaemonTest, DescriptorExhaustionDoesNotWedgeTheDaemon)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start({"--socket", m_path, "--log", m_temp.Sub("daemon.log"), "--threads", "1"}, -1, 16))
        << daemon.ReadyLine();
    {
        std::vector<std::unique_ptr<RawConnection>> peers;
        for (int i = 0; i < 30; ++i)
        {
            auto peer = std::make_unique<RawConnection>();
            if (peer->ConnectNow(m_path))
            {
                send(peer->Fd(), VolumeRequest(0x700 + i, 1).data(), 184, MSG_DONTWAIT);
                peers.push_back(std::move(peer));
            }
        }
        ASSERT_GT(peers.size(), 10u);
        // The peers stay until the daemon has run out: a slow acceptor would otherwise only see
        // connections that have already ended, and never be short of descriptors.
        for (int wait = 0; wait < 3000; ++wait)
        {
            if (m_temp.ReadFile("daemon.log").find("Too many open files") != std::string::npos)
                break;
            poll(nullptr, 0, 10);
        }
    }
    // Everybody has left. A new client is served within a bounded number of attempts (while
    // descriptors are still short, a connection may be refused; the next one is served).
    bool answered = false;
    for (int attempt = 0; attempt < 2000 && !answered; ++attempt)
    {
        RawConnection c;
        if (!c.ConnectNow(m_path))
        {
            poll(nullptr, 0, 10);
            continue;
        }
        c.SetReceiveTimeout(20000);
        std::vector<uint8_t> answer;
        answered = c.Send(VolumeRequest(0x4242, 7)) && c.Receive(answer) && answer.size() >= 16 &&
                   GetU32(&answer[0]) == 0x4242u;
        if (!answered)
            poll(nullptr, 0, 10);
    }
    EXPECT_TRUE(answered) << "the daemon never served again";
    EXPECT_NE(m_temp.ReadFile("daemon.log").find("Too many open files"), std::string::npos);
    int status = daemon.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
