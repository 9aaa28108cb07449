// The TCP request transport on loopback: framing, replies, closing, stopping and limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <future>
#include "service/Response.h"
#include "tests/transport/TransportDoubles.h"

namespace
{
class TransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(engine.Start().IsOK());
        ASSERT_TRUE(engine.IsRunning());
        port = engine.ListeningPort();
        ASSERT_NE(port, 0);
    }
    static void Echo(const std::shared_ptr<TestConnection>& connection, const std::string& message)
    {
        connection->Send("echo:" + message);
    }
    template <typename Condition>
    static bool WaitFor(Condition condition)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    TestSocketEngine engine;
    WORD port = 0;
};
}  // namespace

// ---- the document-complete test ------------------------------------------------------------------------

TEST(Framing, DocumentCompleteTest)
{
    struct Case
    {
        const char* bytes;
        bool complete;
    };
    const Case cases[] = {
        {"<Request><Echo/></Request>", true},
        {"<Request><Echo/></Request>\r\n  ", true},
        {"<?xml version=\"1.0\"?><Request><Echo/></Request>", true},
        {"<?xml version=\"1.0\"?>\n<!-- before --><Request></Request><!-- after -->\n", true},
        {"<Request><Echo/></Request><?pi after?>", true},
        {"<Request></Request><Request></Request>", true},  // two documents: one message
        {"<Request><Echo/>", false},
        {"<Request><Echo/></Reques", false},
        {"<Request a=\"1\"><Echo/></Request>", false},     // attributes: only the quiet rule hands it on
        {"<Echo/>", false},                                // one empty-element tag never passes
        {"<Request></Other>", false},
        {"</Request><Request>", false},
        {"", false},
        {"no markup", false},
        {"<", false},
        {"text <", false},
        {"<Request", false},
        {"<!-- only a comment -->", false},
        {">", false},
        {"<a></a>", true},
        {"<a></b>", false},
        {"<ab></a>", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CSocketConnection::IsDocumentComplete(c.bytes, strlen(c.bytes)), c.complete) << c.bytes;
}

// ---- framing over a connection ---------------------------------------------------------------------------

TEST_F(TransportTest, EachWayOfWritingADocumentArrivesAsOneMessage)
{
    struct Case
    {
        const char* title;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {"plain root", {"<Request><Echo/></Request>"}},
        {"several segments", {"<Request><Ec", "ho/>", "</Request>"}},
        {"attributes on the root", {"<Request Connection=\"x\"><Echo/></Request>"}},
        {"empty-element root", {"<Echo/>"}},
        {"declaration and comments", {"<?xml version=\"1.0\"?>\r\n<!-- a -->", "<Request><Echo/></Request><!-- b -->"}},
        {"two documents in one write", {"<Request><Echo/></Request><Request><Nothing/></Request>"}},
    };
    size_t expectedCount = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        TestClient client(port);
        ASSERT_TRUE(client.Connected());
        std::string whole;
        for (const std::string& write : c.writes)
        {
            ASSERT_TRUE(client.Send(write));
            whole += write;
        }
        ++expectedCount;
        ASSERT_TRUE(engine.WaitMessages(expectedCount));
        EXPECT_EQ(engine.Messages().back(), whole);
    }
}

TEST_F(TransportTest, SuccessiveDocumentsOnOneConnectionAreSeparateMessages)
{
    engine.handler = Echo;
    TestClient client(port);
    ASSERT_TRUE(client.Connected());
    std::string line;
    for (const char* document : {"<Request><Echo/></Request>", "<Request><Nothing/></Request>"})
    {
        ASSERT_TRUE(client.Send(document));
        ASSERT_TRUE(client.ReadLine(line));
        EXPECT_EQ(line, std::string("echo:") + document);
    }
    EXPECT_EQ(engine.Messages().size(), 2u);
}

TEST_F(TransportTest, CloseOnResponseClosesAfterTheFirstReply)
{
    engine.handler = [](const std::shared_ptr<TestConnection>& connection, const std::string&) {
        connection->SetCloseOnResponse(true);
        EXPECT_TRUE(connection->Send("reply").IsOK());
        CStatus late = connection->Send("second");
        EXPECT_EQ(late.ErrorEvent(), 0xC0000FA0u);
        EXPECT_EQ(late.ErrorCode(), static_cast<DWORD>(WSAENOTCONN));
    };
    TestClient client(port);
    ASSERT_TRUE(client.Send("<Request><Echo/></Request>"));
    std::string line;
    ASSERT_TRUE(client.ReadLine(line));
    EXPECT_EQ(line, "reply");
    EXPECT_TRUE(client.ReadsEnd());
    EXPECT_TRUE(WaitFor([&] { return engine.ConnectionCount() == 0; }));
}

TEST_F(TransportTest, AReplyAfterTheClientHasGoneFailsQuietly)
{
    std::mutex lock;
    std::condition_variable arrived;
    std::shared_ptr<TestConnection> kept;  // as a request made from the message would keep it
    engine.handler = [&](const std::shared_ptr<TestConnection>& connection, const std::string&) {
        std::lock_guard<std::mutex> guard(lock);
        kept = connection;
        arrived.notify_all();
    };
    std::shared_ptr<TestConnection> connection;
    {
        TestClient client(port);
        ASSERT_TRUE(client.Send("<Request><Archive/></Request>"));
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(60), [&] { return kept != nullptr; }));
        connection = kept;
    }
    ASSERT_TRUE(connection);
    // The first sends may still be taken by the kernel; a later one meets the closed peer.
    CStatus status;
    for (int attempt = 0; attempt < 200 && status.IsOK(); ++attempt)
    {
        status = connection->Send(std::string(1024, 'r'));
        if (status.IsOK())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorEvent(), 0xC0000FA0u);
    EXPECT_STREQ(status.ErrorClass(), "Network");
    EXPECT_TRUE(WaitFor([&] { return engine.ConnectionCount() == 0; }));
    EXPECT_FALSE(connection->Send("after the end").IsOK());
    // The service is still serving.
    engine.handler = Echo;
    TestClient next(port);
    ASSERT_TRUE(next.Send("<Request><Echo/></Request>"));
    std::string line;
    ASSERT_TRUE(next.ReadLine(line));
}

TEST_F(TransportTest, AClientThatSendsAndClosesStillGetsItsReply)
{
    std::mutex lock;
    std::condition_variable arrived;
    std::shared_ptr<TestConnection> kept;
    engine.handler = [&](const std::shared_ptr<TestConnection>& connection, const std::string&) {
        std::lock_guard<std::mutex> guard(lock);
        kept = connection;
        arrived.notify_all();
    };
    TestClient client(port);
    ASSERT_TRUE(client.Send("<Request><Echo/></Request>"));
    client.ShutdownSend();
    std::shared_ptr<TestConnection> connection;
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(60), [&] { return kept != nullptr; }));
        connection = kept;
    }
    // Built after the client's side closed: the receive thread still waits for it.
    ASSERT_TRUE(connection->Send("late reply").IsOK());
    std::string line;
    ASSERT_TRUE(client.ReadLine(line));
    EXPECT_EQ(line, "late reply");
    EXPECT_TRUE(WaitFor([&] { return engine.ConnectionCount() == 0; }));
}

// A reply that the client takes slowly holds only the thread sending it: replies from other
// threads queue behind it and their calls return, and on the wire every reply is whole and in
// the order of the calls. With the queue full, the next caller waits for room.
TEST_F(TransportTest, RepliesBehindASlowOneQueueInOrderAndFreeTheirSenders)
{
    std::mutex lock;
    std::condition_variable arrived;
    std::shared_ptr<TestConnection> kept;
    engine.handler = [&](const std::shared_ptr<TestConnection>& connection, const std::string&) {
        std::lock_guard<std::mutex> guard(lock);
        kept = connection;
        arrived.notify_all();
    };
    // A small receive buffer, and nothing read yet: the large reply cannot go out whole.
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(client, INVALID_SOCKET);
    int smallBuffer = 4096;
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof(smallBuffer)), 0);
    SOCKADDR_IN4 server = MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof(server)), 0);
    ASSERT_EQ(SetSocketTimeouts(client, 60000, 60000), 0);
    ASSERT_EQ(SendAll(client, "<Request/>", 10), 0);
    std::shared_ptr<TestConnection> connection;
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(60), [&] { return kept != nullptr; }));
        connection = kept;
    }

    const std::string large(8u << 20, 'L');
    std::future<CStatus> slow = std::async(std::launch::async, [&] { return connection->Send(large); });
    // The slow send has begun once its first bytes reach the client.
    ASSERT_TRUE(WaitFor([&] { return WaitReadable(client, 0) == 1; }));
    std::vector<std::string> small;
    for (size_t i = 0; i < CSocketConnection::MAX_QUEUED_REPLIES; ++i)
    {
        small.push_back("reply " + std::to_string(i));
        ASSERT_TRUE(connection->Send(small.back()).IsOK());
    }
    // Returned while the large reply is still being sent: they wait in the queue.
    EXPECT_EQ(connection->QueuedReplies(), CSocketConnection::MAX_QUEUED_REPLIES);
    EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    small.push_back("waits for room");
    std::future<CStatus> last = std::async(std::launch::async, [&] { return connection->Send(small.back()); });

    // Now the client reads: the large reply first, whole, then every other in order.
    std::string received;
    const std::string expected = large + "\r\n";
    char buffer[65536];
    size_t want = expected.size();
    for (const std::string& text : small)
        want += text.size() + 2;
    while (received.size() < want)
    {
        int got = ReceiveSome(client, buffer, sizeof(buffer));
        ASSERT_GT(got, 0) << "after " << received.size() << " bytes";
        received.append(buffer, static_cast<size_t>(got));
        EXPECT_LE(connection->QueuedReplies(), CSocketConnection::MAX_QUEUED_REPLIES);
    }
    EXPECT_TRUE(slow.get().IsOK());
    EXPECT_TRUE(last.get().IsOK());
    ASSERT_EQ(received.size(), want);
    EXPECT_TRUE(received.compare(0, expected.size(), expected) == 0) << "the large reply came first and whole";
    size_t at = expected.size();
    for (const std::string& text : small)
    {
        EXPECT_EQ(received.substr(at, text.size() + 2), text + "\r\n");
        at += text.size() + 2;
    }
    EXPECT_EQ(connection->QueuedReplies(), 0u);
    CloseSocket(client);
}

// Each connection costs a receive thread: at the limit a new one is closed at once, and once one
// of the others has ended a new one is served again.
TEST_F(TransportTest, ConnectionsBeyondTheLimitAreClosedAtOnce)
{
    engine.handler = Echo;
    engine.SetMaxConnections(2);
    auto first = std::make_unique<TestClient>(port);
    TestClient second(port);
    ASSERT_TRUE(first->Connected());
    ASSERT_TRUE(second.Connected());
    ASSERT_TRUE(WaitFor([&] { return engine.ConnectionCount() == 2; }));

    TestClient refused(port);
    ASSERT_TRUE(refused.Connected());
    EXPECT_TRUE(refused.ReadsEnd());
    EXPECT_EQ(engine.RefusedConnections(), 1u);
    EXPECT_EQ(engine.ConnectionCount(), 2u);

    first.reset();
    ASSERT_TRUE(WaitFor([&] { return engine.ConnectionCount() == 1; }));
    TestClient later(port);
    ASSERT_TRUE(later.Connected());
    std::string line;
    ASSERT_TRUE(later.Send("<Request><Echo/></Request>"));
    ASSERT_TRUE(later.ReadLine(line));
    EXPECT_EQ(line, "echo:<Request><Echo/></Request>");
    ASSERT_TRUE(second.Send("<Request><Nothing/></Request>"));
    ASSERT_TRUE(second.ReadLine(line));
    EXPECT_EQ(line, "echo:<Request><Nothing/></Request>");
    EXPECT_EQ(engine.RefusedConnections(), 1u);
}

TEST_F(TransportTest, StopWithIdleConnectionsReturnsAfterClosingThemAll)
{
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 5; ++i)
    {
        clients.push_back(std::make_unique<TestClient>(port));
        ASSERT_TRUE(clients.back()->Connected());
    }
    ASSERT_TRUE(WaitFor([&] { return engine.ConnectionCount() == 5; }));
    engine.Stop();
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_EQ(engine.ConnectionCount(), 0u);
    EXPECT_EQ(engine.ListeningPort(), 0);
    for (auto& client : clients)
        EXPECT_TRUE(client->ReadsEnd());
    engine.Stop();
}

TEST_F(TransportTest, StopDoesNotWaitForAConnectionNoReceiveThreadServes)
{
    // A connection made outside the accept loop, held (as a request holds its connection).
    SOCKET socket = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
    ASSERT_NE(socket, INVALID_SOCKET);
    SOCKADDR_IN4 peer = MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, 0);
    std::shared_ptr<CSocketConnection> held = engine.CreateConnection(socket, peer, sizeof(peer));
    ASSERT_TRUE(held);
    std::promise<void> stopped;
    std::future<void> done = stopped.get_future();
    std::thread stopper([&] {
        engine.Stop();
        stopped.set_value();
    });
    // A bound for a stop that hangs; letting go of the connection then frees it.
    bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    held.reset();
    stopper.join();
    EXPECT_TRUE(returned) << "Stop waited for the last holder of a connection";
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_EQ(engine.ConnectionCount(), 0u);
}

TEST(TransportStart, PortZeroStartsNoListener)
{
    struct Engine : public CSocketRequestEngine
    {
        Engine() : CSocketRequestEngine(0, nullptr, nullptr) {}
        ~Engine() override { Stop(); }
        std::shared_ptr<CSocketConnection> CreateConnection(SOCKET, const SOCKADDR_IN4&, int) override { return {}; }
    } engine;
    ASSERT_TRUE(engine.Start().IsOK());
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_EQ(engine.ListeningPort(), 0);
    engine.Stop();
}

TEST(TransportStart, ARestartedServiceBindsItsPortAtOnce)
{
    WORD port = 0;
    {
        TestSocketEngine first;
        first.handler = [](const std::shared_ptr<TestConnection>& connection, const std::string&) {
            connection->Send("bye");
        };
        ASSERT_TRUE(first.Start().IsOK());
        port = first.ListeningPort();
        TestClient client(port);
        ASSERT_TRUE(client.Send("<Request><Echo/></Request>"));
        std::string line;
        ASSERT_TRUE(client.ReadLine(line));
        // The service closes first, so its side of the connection lingers in TIME_WAIT.
        first.Stop();
        EXPECT_TRUE(client.ReadsEnd());
    }
    TestSocketEngine second;
    second.SetPort(port);
    CStatus status = second.Start();
    ASSERT_TRUE(status.IsOK()) << "bind failed with " << status.ErrorCode();
    EXPECT_EQ(second.ListeningPort(), port);
}

TEST(TransportStart, ABusyPortIsANetworkError)
{
    TestSocketEngine first;
    ASSERT_TRUE(first.Start().IsOK());
    TestSocketEngine second;
    second.SetPort(first.ListeningPort());
    CStatus status = second.Start();
    ASSERT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorEvent(), 0xC0000FA1u);
    EXPECT_EQ(status.ErrorCode(), static_cast<DWORD>(WSAEADDRINUSE));
    // The error names the address and the port that are in use.
    ASSERT_NE(status.Error(), nullptr);
    ASSERT_EQ(status.Error()->ParamCount(), 3u);
    EXPECT_EQ(status.Error()->Param(2), L"127.0.0.1:" + std::to_wstring(first.ListeningPort()));
    EXPECT_FALSE(second.IsRunning());
}

TEST_F(TransportTest, AMessageLargerThan16MiBIsAnsweredWithAFaultAndClosed)
{
    TestClient client(port);
    ASSERT_TRUE(client.Connected());
    // Never a complete document, and more than the limit.
    std::string huge = "<Request>" + std::string(CSocketConnection::MAX_MESSAGE_BYTES, 'x');
    std::thread sender([&] { client.Send(huge); });
    std::string reply;
    bool ended = client.ReadAll(reply);
    sender.join();
    EXPECT_TRUE(ended);
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(reply.substr(reply.size() - 2), "\r\n");
    EXPECT_NE(reply.find("<Fault"), std::string::npos) << reply;
    EXPECT_NE(reply.find("10040"), std::string::npos) << reply;
    EXPECT_TRUE(engine.Messages().empty());
}

TEST_F(TransportTest, ConnectionVariablesNameBothEnds)
{
    engine.handler = [](const std::shared_ptr<TestConnection>& connection, const std::string&) {
        CResponse response;
        response.SetResult(CStatus());
        CStatus status = connection->AddConnectionVariables(response);
        connection->SetCloseOnResponse(true);
        connection->Send(status.IsOK() ? Utf8FromWide(response.GetText()) : std::string("failed"));
    };
    TestClient client(port);
    ASSERT_TRUE(client.Send("<Request><Echo/></Request>"));
    std::string line;
    ASSERT_TRUE(client.ReadAll(line));
    for (const std::string& expected :
         {std::string("<ServerIPAddress>127.0.0.1</ServerIPAddress>"),
          "<ServerPort>" + std::to_string(port) + "</ServerPort>",
          std::string("<ClientIPAddress>127.0.0.1</ClientIPAddress>"),
          "<ClientPort>" + std::to_string(client.LocalPort()) + "</ClientPort>"})
        EXPECT_NE(line.find(expected), std::string::npos) << expected << " in " << line;
}

TEST(TransportAccept, PassingShortagesAreTriedAgain)
{
    struct Case
    {
        int code;
        bool transient;
    };
    const Case cases[] = {
        {WSAEMFILE, true},  {WSAENOBUFS, true},   {WSAECONNABORTED, true}, {WSAETIMEDOUT, true},
        {WSAEINVAL, false}, {WSAENOTSOCK, false}, {WSAEBADF, false},       {WSAEFAULT, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsTransientAcceptError(c.code), c.transient) << c.code;
}
