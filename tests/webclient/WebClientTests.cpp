// The web client: bodies, errors by phase, HTTP status, handler failures, two hosts on one
// dispatch thread, destruction with a request in flight, and the request as the server sees it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/indexer/IndexerTestServer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TempDir.h"
#include "core/WebClient.h"
#include "platform/StopHooks.h"
#include "platform/Sync.h"

using indexertest::Answer;
using indexertest::IndexerTestServer;

namespace {

constexpr DWORD kWait = 30000;

// Records every call of the web client, in order, with the thread it ran on.
class RecordingClient : public CWebClient
{
public:
    struct Event
    {
        bool error = false;
        bool end = false;
        std::string data;
        CStatus status;
        DWORD thread = 0;
    };

    // The cancel is called in the derived destructor so it runs while m_lock and m_events still
    // exist; the base destructor runs only after these members are gone.
    ~RecordingClient() override { CancelRequests(); }

    // A null data pointer marks the end of the body. The event is recorded before the failure
    // check, so the failing chunk still appears in Events. With failOnChunk 2, "one" makes
    // m_chunks 1 and returns OK, and "two" makes it 2 and returns failure.
    CStatus OnResponseData(const BYTE* data, DWORD length) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Event event;
        event.end = data == nullptr;
        if (data)
            event.data.assign(reinterpret_cast<const char*>(data), length);
        event.thread = GetCurrentThreadId();
        m_events.push_back(event);
        if (data)
            ++m_chunks;
        // A failing return neither counts a final nor notifies, because the error callback that
        // follows is what ends the request for WaitForFinals.
        if (data && failOnChunk != 0 && m_chunks == failOnChunk)
            return failure;
        if (!data)
            m_finals++;
        m_changed.notify_all();
        return CStatus();
    }

    // An error is a final event just as the end is, so WaitForFinals wakes on either.
    void OnRequestError(CStatus error) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Event event;
        event.error = true;
        event.status = error;
        event.thread = GetCurrentThreadId();
        m_events.push_back(event);
        m_finals++;
        m_changed.notify_all();
    }

    // The predicate also covers finals that arrived before the wait began. The result is false on
    // time-out, which the tests turn into an ASSERT failure.
    bool WaitForFinals(int count, DWORD ms = kWait)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return m_finals >= count; });
    }

    // Returns a copy taken under the lock, so the caller can inspect it while the dispatch thread
    // keeps appending.
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }

    // The host is widened one char at a time, which holds only for ASCII names such as the
    // loopback addresses used here. An OK result means only that the request was started; its
    // outcome arrives through the callbacks. The receive argument is the receive time-out; 0
    // leaves it unset.
    CStatus Get(const std::string& address, uint16_t port, const wchar_t* object = L"/x", int32_t receive = 30000)
    {
        std::wstring host(address.begin(), address.end());
        CStatus status = Connect(host.c_str(), port);
        if (status.IsOK())
            status = SendHTTPRequest(nullptr, object, 0, 0, 10000, 30000, receive);
        return status;
    }

    // This is a 1-based index of the data chunk whose handler returns failure; 0 turns it off.
    int failOnChunk = 0;
    CStatus failure;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    // This counts non-null chunks only.
    int m_chunks = 0;
    // This counts ends and errors, the events WaitForFinals waits for.
    int m_finals = 0;
};

// A raw loopback peer with one behaviour for every connection.
class RawPeer
{
public:
    // The enumerators double as FailureCase::peer values, which is why the table uses -1 and -2
    // for the other kinds of target.
    enum Behaviour
    {
        Silent,          // reads the request and says nothing
        CloseAfterRequest,
        ResetInBody,     // a head announcing 1000 bytes, 10 of them, then a reset
        Garbage,         // an answer that is no HTTP
    };

    // Binding to port 0 lets the system pick a free loopback port, which getsockname reads back.
    // The serving thread starts last, after m_port is set.
    explicit RawPeer(Behaviour behaviour) : m_behaviour(behaviour)
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listen, 8);
        socklen_t length = sizeof address;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }

    // m_stop is set under the lock so that a Silent wait wakes. Shutting down the listening socket
    // makes the blocked accept fail, which ends Serve. The join comes before close so the thread
    // never uses a closed descriptor.
    ~RawPeer()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }

    uint16_t Port() const { return m_port; }

private:
    // Connections are served one at a time, each with the single behaviour chosen at construction.
    void Serve()
    {
        for (;;)
        {
            int peer = accept(m_listen, nullptr, nullptr);
            if (peer < 0)
                return;
            // The request head, up to its blank line.
            std::string head;
            char buffer[1024];
            // A ten-second receive limit keeps a client that never finishes its head from holding
            // the loop forever.
            timeval limit{10, 0};
            setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            // The loop stops early on close, error or time-out, and the behaviour runs anyway with
            // whatever head arrived.
            while (head.find("\r\n\r\n") == std::string::npos)
            {
                ssize_t got = recv(peer, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                head.append(buffer, static_cast<size_t>(got));
            }
            switch (m_behaviour)
            {
            case Silent:
            {
                std::unique_lock<std::mutex> guard(m_lock);
                // The connection stays open without an answer until the destructor sets m_stop or
                // 60 seconds pass.
                m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return m_stop; });
                break;
            }
            // The connection is closed at once, so the client sees the close before any response.
            case CloseAfterRequest:
                break;
            case ResetInBody:
            {
                std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789";
                // MSG_NOSIGNAL keeps a send to a client that already closed from raising SIGPIPE.
                send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
                // Let the client read what was sent before the reset discards it.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // Linger on with a zero time-out makes the close below send a reset instead of an
                // orderly end.
                linger reset{1, 0};
                setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                break;
            }
            case Garbage:
            {
                std::string answer = "this is not a response\r\n\r\n";
                send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
                break;
            }
            }
            close(peer);
        }
    }

    Behaviour m_behaviour;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
};

// A port where nothing listens.
uint16_t FreePort()
{
    return PickLoopbackPort();
}

class WebClientTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start("127.0.0.1")); }
    void TearDown() override
    {
        // The process's stop hooks end the dispatch thread, as the service's stop does.
        RunStopHooks();
        // Because every test must end with the engine stopped, each test starts a fresh engine.
        EXPECT_FALSE(CWebClientEngineImpl::IsRunning());
        m_server.Stop();
    }

    IndexerTestServer m_server;
    TempDir m_dir{"tavflow-webclient"};
    // The event log is sent into the temporary directory so the failure test can search it for the
    // host.
    ScopedEnv m_events{"TAVFLOW_EVENT_LOG", m_dir.Sub("events.log")};
    // The proxy points at port 1 on loopback, so any test that reaches its server shows the client
    // connected directly.
    ScopedEnv m_proxy{"http_proxy", "http://127.0.0.1:1"};  // must never be used
};

TEST_F(WebClientTest, BodyInChunksArrivesInOrderThenEnds)
{
    m_server.AnswerAnyPath(true);
    // The body is split into three chunks, so the joined data checks both the order and the
    // absence of gaps.
    m_server.Script(Answer::InChunks({"<Index", "erReport IndexResult=", "\"Succeeded\"/>"}, 100));
    RecordingClient client;
    ASSERT_TRUE(client.Get("127.0.0.1", m_server.Port()).IsOK());
    ASSERT_TRUE(client.WaitForFinals(1));
    auto events = client.Events();
    ASSERT_GE(events.size(), 2u);
    std::string body;
    // The bound i + 1 leaves out the last event, which must be the end rather than data.
    for (size_t i = 0; i + 1 < events.size(); ++i)
    {
        EXPECT_FALSE(events[i].error);
        EXPECT_FALSE(events[i].end);
        body += events[i].data;
    }
    EXPECT_EQ(body, "<IndexerReport IndexResult=\"Succeeded\"/>");
    EXPECT_TRUE(events.back().end);
    // Every callback, data and end alike, must run on the engine's one dispatch thread.
    for (const auto& event : events)
        EXPECT_EQ(event.thread, CWebClientEngineImpl::DispatchThreadId());
}

TEST_F(WebClientTest, EmptyBodyGivesOneEnd)
{
    m_server.AnswerAnyPath(true);
    // An empty body must give no zero-length data event, only the end.
    m_server.Script(Answer::Raw(200, ""));
    RecordingClient client;
    ASSERT_TRUE(client.Get("127.0.0.1", m_server.Port()).IsOK());
    ASSERT_TRUE(client.WaitForFinals(1));
    auto events = client.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].end);
}

// Failures by where the request got: event, code, host as object text.
struct FailureCase
{
    const char* name;
    // -1 and -2 lie outside the RawPeer enumerators, so one field selects among all three kinds of
    // target.
    int peer;  // -1: nothing listening, -2: indexer server with a status, else a RawPeer behaviour
    unsigned status;
    int32_t receiveTimeout;
    // event and code are compared with the final status's ErrorEvent and ErrorCode.
    DWORD event;
    DWORD code;
};

// The two silent cases expect the same event and code whether the end comes from the case's 300 ms
// receive time-out or from the 300 ms default idle limit set in the test. For 404 and 500 the HTTP
// status itself becomes the error code, and the error body is not delivered as data.
const FailureCase kFailures[] = {
    {"NothingListening", -1, 0, 30000, 0xC0000FAE, 12029},
    {"SilentServer", RawPeer::Silent, 0, 300, 0xC0000FAA, 12002},
    // No receive time-out given: the default idle limit (shortened here) still ends it.
    {"SilentServerWithoutTimeOut", RawPeer::Silent, 0, 0, 0xC0000FAA, 12002},
    {"CloseBeforeResponse", RawPeer::CloseAfterRequest, 0, 30000, 0xC0000FAA, 12030},
    {"ResetWithinBody", RawPeer::ResetInBody, 0, 30000, 0xC0000FAC, 12030},
    {"UnreadableResponse", RawPeer::Garbage, 0, 30000, 0xC0000FAA, 12152},
    {"NotFound", -2, 404, 30000, 0xC0000FAA, 404},
    {"ServerErrorWithBody", -2, 500, 30000, 0xC0000FAA, 500},
};

// The case's name where a test list shows the parameter (not the object's bytes).
void PrintTo(const FailureCase& failure, std::ostream* out)
{
    *out << failure.name;
}

// The fixture is inherited so every case also gets the indexer server and TearDown's check that
// the engine stopped.
class WebClientFailureTest : public WebClientTest, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(WebClientFailureTest, EndsInOneErrorWithoutData)
{
    const FailureCase& c = GetParam();
    // peer is declared before client, so the client is destroyed and cancels first, and the peer's
    // thread is stopped after it.
    std::unique_ptr<RawPeer> peer;
    uint16_t port;
    if (c.peer == -1)
        port = FreePort();
    else if (c.peer == -2)
    {
        m_server.AnswerAnyPath(true);
        m_server.Script(Answer::Raw(c.status, "<Error>not here</Error>"));
        port = m_server.Port();
    }
    else
    {
        peer = std::make_unique<RawPeer>(static_cast<RawPeer::Behaviour>(c.peer));
        port = peer->Port();
    }
    // The limit is set back to 0 on every exit from the test, including an early return from a
    // failed ASSERT.
    struct DefaultIdleLimit
    {
        explicit DefaultIdleLimit(DWORD ms) { CWebClientEngineImpl::SetDefaultIdleLimit(ms); }
        ~DefaultIdleLimit() { CWebClientEngineImpl::SetDefaultIdleLimit(0); }
    } idleLimit(300);
    RecordingClient client;
    ASSERT_TRUE(client.Get("127.0.0.1", port, L"/x", c.receiveTimeout).IsOK());
    ASSERT_TRUE(client.WaitForFinals(1));
    auto events = client.Events();
    // Reset within the body may deliver what came before the reset, never the end.
    ASSERT_FALSE(events.empty());
    // Only ResetInBody may have events before the last one; for any other case an earlier event
    // fails the second check.
    for (size_t i = 0; i + 1 < events.size(); ++i)
    {
        EXPECT_FALSE(events[i].end);
        EXPECT_EQ(c.peer, RawPeer::ResetInBody) << "data delivered before the error";
    }
    const auto& last = events.back();
    ASSERT_TRUE(last.error);
    EXPECT_EQ(last.status.ErrorEvent(), c.event);
    EXPECT_EQ(last.status.ErrorCode(), c.code);
    EXPECT_STREQ(last.status.ErrorClass(), "Network");
    EXPECT_STREQ(last.status.ErrorModule(), "WebClient");
    ASSERT_NE(last.status.Error(), nullptr);
    // The third parameter of the error is the host, so logs and messages name the server.
    EXPECT_EQ(last.status.Error()->Param(2), L"127.0.0.1");
    // Logged, with the host.
    EXPECT_NE(m_dir.ReadFile("events.log").find("127.0.0.1"), std::string::npos);
}

// The name lambda makes each case's name the test's suffix, as in
// Phases/WebClientFailureTest.NothingListening.
INSTANTIATE_TEST_SUITE_P(Phases, WebClientFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebClientTest, UnresolvableNameFailsBeforeSending)
{
    // A label longer than 63 characters: the resolver refuses it without asking any server.
    RecordingClient client;
    // The host is 64 'a' characters plus ".invalid", 72 characters in all. Connect still returns
    // OK; the failure arrives later as the request's only event.
    std::string host(64, 'a');
    host += ".invalid";
    ASSERT_TRUE(client.Get(host, 80).IsOK());
    ASSERT_TRUE(client.WaitForFinals(1));
    auto events = client.Events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].error);
    EXPECT_EQ(events[0].status.ErrorEvent(), 0xC0000FAEu);
    EXPECT_EQ(events[0].status.ErrorCode(), 12007u);
}

TEST_F(WebClientTest, FailingChunkHandlerEndsRequestWithItsStatus)
{
    m_server.AnswerAnyPath(true);
    m_server.Script(Answer::InChunks({"one", "two", "three"}, 100));
    RecordingClient client;
    // With failOnChunk set to 2, the events expected are "one", "two" and then one error.
    client.failOnChunk = 2;
    // The handler's own status must come back as the error, so code 1234 is checked rather than a
    // network code.
    client.failure = CErrorNumber::OsError("Test", 1, 1234);
    ASSERT_TRUE(client.Get("127.0.0.1", m_server.Port()).IsOK());
    ASSERT_TRUE(client.WaitForFinals(1));
    // A later request on the same thread shows that nothing more came for the first.
    RecordingClient other;
    ASSERT_TRUE(other.Get("127.0.0.1", m_server.Port()).IsOK());
    ASSERT_TRUE(other.WaitForFinals(1));
    auto events = client.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].data, "one");
    EXPECT_EQ(events[1].data, "two");
    ASSERT_TRUE(events[2].error);
    EXPECT_EQ(events[2].status.ErrorCode(), 1234u);
}

TEST_F(WebClientTest, TwoHostsShareTheDispatchThread)
{
    IndexerTestServer second;
    IndexerTestServer third;
    ASSERT_TRUE(second.Start("127.0.0.2"));
    ASSERT_TRUE(third.Start("127.0.0.3"));
    RecordingClient a, b;
    ASSERT_TRUE(a.Get("127.0.0.2", second.Port(), L"/indexfile?filepath=a").IsOK());
    ASSERT_TRUE(b.Get("127.0.0.3", third.Port(), L"/indexfile?filepath=b").IsOK());
    ASSERT_TRUE(a.WaitForFinals(1));
    ASSERT_TRUE(b.WaitForFinals(1));
    auto ea = a.Events();
    auto eb = b.Events();
    ASSERT_TRUE(ea.back().end);
    ASSERT_TRUE(eb.back().end);
    EXPECT_EQ(ea.back().thread, eb.back().thread);
    EXPECT_EQ(second.Requests().at(0).filePath, L"a");
    EXPECT_EQ(third.Requests().at(0).filePath, L"b");
    // The hooks end the engine while both extra servers still run; TearDown runs them again for
    // m_server.
    RunStopHooks();
    second.Stop();
    third.Stop();
}

TEST_F(WebClientTest, ClientGoneWhileItsEngineStarts)
{
    // The destructor's cancel reads the dispatch thread's id while that thread begins; the
    // thread sanitizer sees a write of it that the engine's lock does not order.
    for (int i = 0; i < 50; ++i)
    {
        {
            RecordingClient client;
            ASSERT_TRUE(client.Connect(L"127.0.0.1", m_server.Port()).IsOK());
        }
        RunStopHooks();
    }
    // A full request after the loop shows that the repeated starts and stops left a working
    // engine.
    RecordingClient after;
    m_server.AnswerAnyPath(true);
    ASSERT_TRUE(after.Get("127.0.0.1", m_server.Port()).IsOK());
    ASSERT_TRUE(after.WaitForFinals(1));
    EXPECT_TRUE(after.Events().back().end);
}

TEST_F(WebClientTest, ClientDestroyedWithRequestInFlightHearsNothing)
{
    m_server.AnswerAnyPath(true);
    // The 1500 ms delay keeps the answer pending while the client is destroyed.
    m_server.Script(Answer::Delayed(1500));
    {
        auto client = std::make_unique<RecordingClient>();
        ASSERT_TRUE(client->Get("127.0.0.1", m_server.Port()).IsOK());
        // Waiting for the server to see the request makes sure it is really in flight when the
        // client goes.
        ASSERT_TRUE(m_server.WaitForRequests(1, kWait));
        client.reset();  // AddressSanitizer reports any later call
    }
    // Requests after it still complete on the same engine.
    RecordingClient after;
    ASSERT_TRUE(after.Get("127.0.0.1", m_server.Port()).IsOK());
    ASSERT_TRUE(after.WaitForFinals(1));
    EXPECT_TRUE(after.Events().back().end);
}

TEST_F(WebClientTest, ClientDestroyedInsideItsHandlerRunsNothingMore)
{
    // A client that deletes itself from its own handler, as an operation completed and released
    // by its handler would: the dispatch thread must not touch it afterwards.
    struct SelfDeleting : RecordingClient
    {
        CStatus OnResponseData(const BYTE* data, DWORD length) override
        {
            RecordingClient::OnResponseData(data, length);
            // The event is Set before delete this because the member is gone afterwards; the test
            // holds its own reference to it.
            done->Set();
            delete this;
            return CStatus();
        }
        std::shared_ptr<CEvent> done;
    };
    m_server.AnswerAnyPath(true);
    // Three chunks are sent, so "b" and "c" would still be pending for the deleted client after
    // the first handler call.
    m_server.Script(Answer::InChunks({"a", "b", "c"}, 50));
    auto done = std::make_shared<CEvent>();
    // The object deletes itself in its first data callback, so the test never deletes it.
    auto* client = new SelfDeleting;
    client->done = done;
    ASSERT_TRUE(client->Get("127.0.0.1", m_server.Port()).IsOK());
    ASSERT_EQ(done->Wait(kWait), WAIT_OBJECT_0);
    RecordingClient after;
    ASSERT_TRUE(after.Get("127.0.0.1", m_server.Port()).IsOK());
    ASSERT_TRUE(after.WaitForFinals(1));
}

TEST_F(WebClientTest, TargetGoesOutUnchangedWithTheUserAgent)
{
    RecordingClient client;
    // The percent escapes must reach the server as written. The server decodes %3A, %5C, %2F and
    // %20 into ':', '\', '/' and a space, which gives filePath E:\a/b c.
    ASSERT_TRUE(client.Get("127.0.0.1", m_server.Port(), L"/indexfile?filepath=E%3A%5Ca%2Fb%20c").IsOK());
    ASSERT_TRUE(client.WaitForFinals(1));
    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/indexfile?filepath=E%3A%5Ca%2Fb%20c");
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].userAgent, WEB_CLIENT_USER_AGENT);
    EXPECT_EQ(requests[0].filePath, L"E:\\a/b c");
}

TEST_F(WebClientTest, ObjectTextThatCannotGoOutIsRefusedAtOnce)
{
    RecordingClient client;
    ASSERT_TRUE(client.Connect(L"127.0.0.1", m_server.Port()).IsOK());
    // A space in the object text is refused by the call itself, before anything is sent, so no
    // callback follows.
    CStatus status = client.SendHTTPRequest(nullptr, L"/a b", 0, 0, 0, 0, 0);
    EXPECT_EQ(status.ErrorEvent(), 0xC0000BC1u);
    EXPECT_EQ(client.Events().size(), 0u);
}

TEST_F(WebClientTest, StopHookCancelsOutstandingRequests)
{
    m_server.AnswerAnyPath(true);
    // The 20000 ms delay keeps the request outstanding while the hooks run.
    m_server.Script(Answer::Delayed(20000));
    RecordingClient client;
    ASSERT_TRUE(client.Get("127.0.0.1", m_server.Port()).IsOK());
    ASSERT_TRUE(m_server.WaitForRequests(1, kWait));
    RunStopHooks();
    // Events is read without waiting, so the cancel's error must already have been delivered when
    // RunStopHooks returns.
    auto events = client.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status.ErrorEvent(), 0xC0000FA9u);
    EXPECT_EQ(events[0].status.ErrorCode(), 12017u);
    EXPECT_FALSE(CWebClientEngineImpl::IsRunning());
    // A later Connect starts a new engine.
    m_server.Stop();
}

}  // namespace
