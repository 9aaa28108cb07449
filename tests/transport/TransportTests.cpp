// The TCP request transport on loopback: framing, replies, closing, stopping and limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include "platform/EventSink.h"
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

// A client socket that takes little and reads nothing until told: a large reply cannot go out
// whole at once.
struct NonReadingClient
{
    explicit NonReadingClient(WORD port)
    {
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        int smallBuffer = 4096;
        ok = socket != INVALID_SOCKET &&
             setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof(smallBuffer)) == 0;
        SOCKADDR_IN4 server = MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port);
        ok = ok && connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == 0 &&
             SetSocketTimeouts(socket, 60000, 60000) == 0;
    }
    ~NonReadingClient()
    {
        if (socket != INVALID_SOCKET)
            CloseSocket(socket);
    }
    // Reads until `want` bytes arrived or the stream ends.
    std::string Read(size_t want)
    {
        std::string received;
        std::vector<char> buffer(65536);
        while (received.size() < want)
        {
            int got = ReceiveSome(socket, buffer.data(), buffer.size());
            if (got <= 0)
                break;
            received.append(buffer.data(), static_cast<size_t>(got));
        }
        return received;
    }
    SOCKET socket = INVALID_SOCKET;
    bool ok = false;
};

// The connection a test's message arrived on, kept as a request would keep it for a moment.
struct KeptConnection
{
    explicit KeptConnection(TestSocketEngine& engine)
    {
        engine.handler = [this](const std::shared_ptr<TestConnection>& connection, const std::string&) {
            std::lock_guard<std::mutex> guard(lock);
            kept = connection;
            arrived.notify_all();
        };
    }
    std::shared_ptr<TestConnection> Wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        arrived.wait_for(guard, std::chrono::seconds(60), [&] { return kept != nullptr; });
        return kept;
    }
    std::mutex lock;
    std::condition_variable arrived;
    std::shared_ptr<TestConnection> kept;
};

// A client that reads nothing, having sent one message, and the server's connection of it.
struct NonReadingPair
{
    NonReadingPair(TestSocketEngine& engine, WORD port) : keep(engine), client(port)
    {
        if (client.ok && SendAll(client.socket, "<Request/>", 10) == 0)
            connection = keep.Wait();
    }
    KeptConnection keep;
    NonReadingClient client;
    std::shared_ptr<TestConnection> connection;
};

// A reply the client does not take at once waits on the connection, not on the thread that sent
// it: the call returns while the client reads nothing, later replies queue behind it, and on the
// wire every reply is whole and in the order of the calls.
TEST_F(TransportTest, RepliesWaitOnTheConnectionNotOnTheirSender)
{
    // Only the queue is under test: a loaded machine may take seconds between the sends and the read.
    engine.SetSendLimits(600000, 600000);
    NonReadingPair pair(engine, port);
    NonReadingClient& client = pair.client;
    std::shared_ptr<TestConnection> connection = pair.connection;
    ASSERT_TRUE(connection);

    const std::string large(8u << 20, 'L');
    ASSERT_TRUE(connection->Send(large).IsOK());
    EXPECT_EQ(connection->QueuedReplies(), 1u) << "the socket cannot have taken 8 MiB";
    std::vector<std::string> small;
    for (size_t i = 1; i < CSocketConnection::MAX_QUEUED_REPLIES; ++i)
    {
        small.push_back("reply " + std::to_string(i));
        ASSERT_TRUE(connection->Send(small.back()).IsOK());
    }
    EXPECT_EQ(connection->QueuedReplies(), CSocketConnection::MAX_QUEUED_REPLIES);
    EXPECT_TRUE(connection->IsOpen());

    // Now the client reads: the large reply first, whole, then every other in order.
    const std::string expected = large + "\r\n";
    size_t want = expected.size();
    for (const std::string& text : small)
        want += text.size() + 2;
    const std::string received = client.Read(want);
    ASSERT_EQ(received.size(), want);
    EXPECT_TRUE(received.compare(0, expected.size(), expected) == 0) << "the large reply came first and whole";
    size_t at = expected.size();
    for (const std::string& text : small)
    {
        EXPECT_EQ(received.substr(at, text.size() + 2), text + "\r\n");
        at += text.size() + 2;
    }
    EXPECT_TRUE(WaitFor([&] { return connection->QueuedReplies() == 0 && engine.QueuedReplyBytes() == 0; }));
    EXPECT_EQ(engine.StalledConnectionsClosed(), 0u);
}

// What waits on a connection is bounded: the reply past the count or the bytes allowed closes
// the connection of a client that does not read, and fails; nothing of it stays queued.
TEST_F(TransportTest, AClientThatReadsNothingLosesItsConnectionPastTheQueueBounds)
{
    struct Case
    {
        const char* name;
        std::vector<size_t> behind;  // sizes of the replies queued behind the large one
    };
    const size_t mib = 1u << 20;
    const std::vector<Case> cases = {
        {"count", std::vector<size_t>(CSocketConnection::MAX_QUEUED_REPLIES, 10)},
        {"bytes", {4 * mib, CSocketConnection::MAX_QUEUED_BYTES - 8 * mib}},
    };
    // The queue's bounds close the connection here, not the stall limit a slow machine may reach.
    engine.SetSendLimits(600000, 600000);
    size_t closed = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        NonReadingPair pair(engine, port);
        std::shared_ptr<TestConnection> connection = pair.connection;
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->Send(std::string(8 * mib, 'L')).IsOK());
        for (size_t i = 0; i + 1 < c.behind.size(); ++i)
            ASSERT_TRUE(connection->Send(std::string(c.behind[i], 's')).IsOK()) << "reply " << i;
        CStatus past = connection->Send(std::string(c.behind.back(), 's'));
        ASSERT_FALSE(past.IsOK());
        EXPECT_STREQ(past.ErrorClass(), "Network");
        EXPECT_FALSE(connection->IsOpen());
        EXPECT_EQ(connection->QueuedReplies(), 0u);
        EXPECT_EQ(engine.StalledConnectionsClosed(), ++closed);
        EXPECT_TRUE(WaitFor([&] { return engine.QueuedReplyBytes() == 0; }));
        // The client gets what was already out, then the end of the stream.
        pair.client.Read(SIZE_MAX);
    }
}

// A client that takes no byte within the stall limit has stopped reading: the reply thread
// closes its connection and drops what waited for it.
TEST_F(TransportTest, TheReplyThreadClosesAClientThatStopsReading)
{
    engine.SetSendLimits(200, 30000);
    NonReadingPair pair(engine, port);
    std::shared_ptr<TestConnection> connection = pair.connection;
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Send(std::string(8u << 20, 'L')).IsOK());
    EXPECT_TRUE(WaitFor([&] { return !connection->IsOpen(); }));
    EXPECT_EQ(engine.StalledConnectionsClosed(), 1u);
    EXPECT_EQ(connection->QueuedReplies(), 0u);
    EXPECT_EQ(engine.QueuedReplyBytes(), 0u);
    EXPECT_FALSE(connection->Send("after").IsOK());
}

// The receive thread closes its connection when it ends, whoever still holds the object: a
// client that has gone leaves no socket open on this side.
TEST_F(TransportTest, AConnectionClosesWhenItsClientDoes)
{
    KeptConnection keep(engine);
    std::shared_ptr<TestConnection> connection;
    {
        TestClient client(port);
        ASSERT_TRUE(client.Send("<Request><Archive/></Request>"));
        connection = keep.Wait();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->Send("submitted").IsOK());
        std::string line;
        ASSERT_TRUE(client.ReadLine(line));
    }
    EXPECT_TRUE(WaitFor([&] { return !connection->IsOpen(); }));
    EXPECT_TRUE(WaitFor([&] { return engine.ConnectionCount() == 0; }));
}

// A connection that never sends a byte is closed after the first-byte limit; one that has
// spoken is not (after the first byte the much longer idle limit runs).
TEST_F(TransportTest, AConnectionThatNeverSpeaksIsClosedAfterTheFirstByteLimit)
{
    engine.handler = Echo;
    engine.SetFirstByteLimit(200);
    TestClient talker(port);
    ASSERT_TRUE(talker.Send("<Request><Echo/></Request>"));
    std::string line;
    ASSERT_TRUE(talker.ReadLine(line));
    TestClient silent(port);
    ASSERT_TRUE(silent.Connected());
    EXPECT_TRUE(silent.ReadsEnd());
    EXPECT_EQ(engine.SilentConnectionsClosed(), 1u);
    ASSERT_TRUE(talker.Send("<Request><Nothing/></Request>"));
    ASSERT_TRUE(talker.ReadLine(line));
    EXPECT_EQ(line, "echo:<Request><Nothing/></Request>");
    EXPECT_EQ(engine.SilentConnectionsClosed(), 1u);
}

// Holds the receive thread of every connection that sends "<Hold/>" inside its handler (the
// connection is busy) until released; echoes everything else. The state outlives this object as
// long as a handler runs.
class HoldingHandler
{
public:
    explicit HoldingHandler(TestSocketEngine& engine) : m_state(std::make_shared<State>())
    {
        engine.handler = [state = m_state](const std::shared_ptr<TestConnection>& connection,
                                           const std::string& message) {
            // "<Hold/>" is held unanswered; "<AnswerThenHold/>" is answered first, then held.
            const bool answerFirst = message == "<AnswerThenHold/>";
            if (message != "<Hold/>" && !answerFirst)
                return (void)connection->Send("echo:" + message);
            if (answerFirst)
                connection->Send("echo:" + message);
            std::unique_lock<std::mutex> guard(state->lock);
            ++state->held;
            state->changed.notify_all();
            state->changed.wait_for(guard, std::chrono::seconds(120), [&] { return state->released; });
        };
    }
    ~HoldingHandler() { Release(); }
    // Waits until this many messages are held.
    bool WaitHeld(int count)
    {
        std::unique_lock<std::mutex> guard(m_state->lock);
        return m_state->changed.wait_for(guard, std::chrono::seconds(60), [&] { return m_state->held >= count; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    struct State
    {
        std::mutex lock;
        std::condition_variable changed;
        int held = 0;
        bool released = false;
    };
    std::shared_ptr<State> m_state;
};

// Each connection costs a receive thread: at the limit, with every place busy, a new one is
// closed at once, and once one of the others has ended a new one is served again.
TEST_F(TransportTest, ConnectionsBeyondTheLimitAreClosedAtOnce)
{
    HoldingHandler holding(engine);
    engine.SetMaxConnections(2);
    auto first = std::make_unique<TestClient>(port);
    TestClient second(port);
    ASSERT_TRUE(first->Connected());
    ASSERT_TRUE(second.Connected());
    ASSERT_TRUE(first->Send("<Hold/>"));
    ASSERT_TRUE(second.Send("<Hold/>"));
    ASSERT_TRUE(holding.WaitHeld(2));
    ASSERT_EQ(engine.ConnectionCount(), 2u);

    TestClient refused(port);
    ASSERT_TRUE(refused.Connected());
    EXPECT_TRUE(refused.ReadsEnd());
    EXPECT_EQ(engine.RefusedConnections(), 1u);
    EXPECT_EQ(engine.ConnectionCount(), 2u);

    holding.Release();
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

// A connection from a source address of the loopback net (127.0.0.0/8) other than 127.0.0.1.
SOCKET ConnectFrom(DWORD source, WORD port)
{
    SOCKET client = ::socket(AF_INET, SOCK_STREAM, 0);
    SOCKADDR_IN4 local = MakeSocketAddress(source, 0);
    SOCKADDR_IN4 server = MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port);
    if (client == INVALID_SOCKET || bind(client, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0 ||
        SetSocketTimeouts(client, 60000, 60000) != 0)
    {
        if (client != INVALID_SOCKET)
            CloseSocket(client);
        return INVALID_SOCKET;
    }
    return client;
}

// True when the server ends the stream without a byte.
bool EndsAtOnce(SOCKET client)
{
    char byte;
    int got = ReceiveSome(client, &byte, 1);
    return got == 0 || (got < 0 && WSAGetLastError() == WSAECONNRESET);
}

// One peer address holds at most its share of the connections, so it cannot take them all: once
// its share is busy, a further connection is refused; refusals are logged, one entry now and then
// with the count since the last.
TEST_F(TransportTest, OneAddressHoldsOnlyItsShareOfTheConnections)
{
    std::mutex lock;
    std::vector<EventRecord> events;
    SetEventRecorder([&](const EventRecord& record) {
        std::lock_guard<std::mutex> guard(lock);
        if (record.eventId == 0x80000FB2)
            events.push_back(record);
    });
    HoldingHandler holding(engine);
    engine.SetMaxConnections(3);
    engine.SetMaxConnectionsPerAddress(2);
    const DWORD first = SOCKET_ADDRESS_LOOPBACK, second = SOCKET_ADDRESS_LOOPBACK + 1;

    std::vector<SOCKET> open;
    for (int i = 0; i < 2; ++i)
    {
        open.push_back(ConnectFrom(first, port));
        ASSERT_NE(open.back(), INVALID_SOCKET);
        ASSERT_EQ(SendAll(open.back(), "<Hold/>", 7), 0);
    }
    ASSERT_TRUE(holding.WaitHeld(2));
    for (int i = 0; i < 2; ++i)
    {
        SOCKET refused = ConnectFrom(first, port);
        ASSERT_NE(refused, INVALID_SOCKET);
        EXPECT_TRUE(EndsAtOnce(refused)) << "connection " << i + 3 << " of the first address";
        CloseSocket(refused);
    }
    EXPECT_EQ(engine.RefusedConnections(), 2u);

    // Another address still gets its connection served, up to the service's own limit.
    TestClient other(ConnectFrom(second, port));
    ASSERT_TRUE(other.Connected());
    const std::string echo = "<Request><Echo/></Request>";
    ASSERT_TRUE(other.Send(echo));
    std::string line;
    ASSERT_TRUE(other.ReadLine(line));
    EXPECT_EQ(line, "echo:" + echo);
    ASSERT_TRUE(other.Send("<Hold/>"));
    ASSERT_TRUE(holding.WaitHeld(3));
    SOCKET over = ConnectFrom(second, port);
    ASSERT_NE(over, INVALID_SOCKET);
    EXPECT_TRUE(EndsAtOnce(over));
    CloseSocket(over);
    EXPECT_EQ(engine.RefusedConnections(), 3u);

    SetEventRecorder(nullptr);
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(events.size(), 1u) << "refusals within a minute share one entry";
    ASSERT_GE(events[0].inserts.size(), 3u);
    EXPECT_EQ(events[0].inserts[0], L"1");
    EXPECT_EQ(events[0].inserts[1], L"127.0.0.1");
    EXPECT_NE(events[0].inserts[2].find(L"one address"), std::wstring::npos) << Utf8FromWide(events[0].inserts[2]);
    EXPECT_EQ(engine.IdleConnectionsEvicted(), 0u);
    holding.Release();
    for (SOCKET socket : open)
        CloseSocket(socket);
}

// Idle connections hold no place a new one needs: at a limit the longest idle connection (for an
// address's share, the longest idle of that address) is closed and the new one is served. A
// connection that never spoke is idle from its start; a busy one is never closed for room.
TEST_F(TransportTest, AtALimitTheLongestIdleConnectionMakesRoom)
{
    HoldingHandler holding(engine);
    engine.SetMaxConnections(4);
    engine.SetMaxConnectionsPerAddress(3);
    const DWORD first = SOCKET_ADDRESS_LOOPBACK, second = SOCKET_ADDRESS_LOOPBACK + 1;
    const std::string echo = "<Request><Echo/></Request>";
    std::string line;

    // The first address: one busy connection, then two that were answered, the older first.
    TestClient busy(ConnectFrom(first, port));
    ASSERT_TRUE(busy.Send("<Hold/>"));
    ASSERT_TRUE(holding.WaitHeld(1));
    std::vector<std::unique_ptr<TestClient>> answered;
    for (int i = 0; i < 2; ++i)
    {
        answered.push_back(std::make_unique<TestClient>(ConnectFrom(first, port)));
        ASSERT_TRUE(answered.back()->Send(echo));
        ASSERT_TRUE(answered.back()->ReadLine(line));
    }
    ASSERT_TRUE(WaitFor([&] { return engine.ConnectionCount() == 3 && engine.IdleConnections() == 2; }));

    // Its share is full: its longest idle connection goes for the new one.
    TestClient fourth(ConnectFrom(first, port));
    ASSERT_TRUE(fourth.Connected());
    EXPECT_TRUE(answered[0]->ReadsEnd());
    ASSERT_TRUE(answered[1]->Send(echo));
    ASSERT_TRUE(answered[1]->ReadLine(line)) << "a younger idle connection was closed";
    ASSERT_TRUE(fourth.Send(echo));
    ASSERT_TRUE(fourth.ReadLine(line));
    EXPECT_EQ(line, "echo:" + echo);
    ASSERT_TRUE(WaitFor([&] { return engine.ConnectionCount() == 3; }));

    // The service's limit: another address's connection takes the place of the longest idle one
    // of any address (answered[1] spoke before fourth did, and other has not spoken).
    TestClient other(ConnectFrom(second, port));
    ASSERT_TRUE(other.Connected());
    ASSERT_TRUE(WaitFor([&] { return engine.ConnectionCount() == 4 && engine.IdleConnections() == 3; }));
    TestClient more(ConnectFrom(second, port));
    ASSERT_TRUE(more.Connected());
    EXPECT_TRUE(answered[1]->ReadsEnd());
    ASSERT_TRUE(more.Send(echo));
    ASSERT_TRUE(more.ReadLine(line));
    EXPECT_EQ(line, "echo:" + echo);
    EXPECT_EQ(engine.IdleConnectionsEvicted(), 2u);
    EXPECT_EQ(engine.RefusedConnections(), 0u);

    // Nothing idle left but the new ones: busy ones stay, and once every place is busy a new
    // connection is refused.
    ASSERT_TRUE(fourth.Send("<Hold/>"));
    ASSERT_TRUE(other.Send("<Hold/>"));
    ASSERT_TRUE(more.Send("<Hold/>"));
    ASSERT_TRUE(holding.WaitHeld(4));
    SOCKET refused = ConnectFrom(second, port);
    ASSERT_NE(refused, INVALID_SOCKET);
    EXPECT_TRUE(EndsAtOnce(refused));
    CloseSocket(refused);
    EXPECT_EQ(engine.RefusedConnections(), 1u);
    EXPECT_EQ(engine.IdleConnectionsEvicted(), 2u);
    holding.Release();
    ASSERT_TRUE(busy.Send(echo));
    ASSERT_TRUE(busy.ReadLine(line)) << "a busy connection was closed";
}

// Which idle connection makes room follows what its client saw: one answered before another
// connection even opened stays the older, however late its own thread gets back from the reply.
TEST_F(TransportTest, AConnectionAnsweredFirstIsTheOlderWhateverItsThreadDoesAfterTheReply)
{
    // The first connection's thread is held between its reply and its return from the message.
    HoldingHandler holding(engine);
    engine.SetMaxConnectionsPerAddress(2);
    std::string line;
    TestClient older(port);
    ASSERT_TRUE(older.Send("<AnswerThenHold/>"));
    ASSERT_TRUE(older.ReadLine(line));
    ASSERT_TRUE(holding.WaitHeld(1));
    TestClient younger(port);
    const std::string echo = "<Request><Echo/></Request>";
    ASSERT_TRUE(younger.Send(echo));
    ASSERT_TRUE(younger.ReadLine(line));
    ASSERT_TRUE(WaitFor([&] { return engine.IdleConnections() == 1; }));
    // Only now does the older connection's thread return and wait for its next message.
    holding.Release();
    ASSERT_TRUE(WaitFor([&] { return engine.IdleConnections() == 2; }));

    TestClient newcomer(port);
    ASSERT_TRUE(newcomer.Connected());
    EXPECT_TRUE(older.ReadsEnd());
    ASSERT_TRUE(younger.Send(echo));
    EXPECT_TRUE(younger.ReadLine(line)) << "the younger idle connection was closed";
    ASSERT_TRUE(newcomer.Send(echo));
    ASSERT_TRUE(newcomer.ReadLine(line));
    EXPECT_EQ(line, "echo:" + echo);
    EXPECT_EQ(engine.IdleConnectionsEvicted(), 1u);
}

// Between messages a connection that owes its client nothing has the idle limit: it is closed
// after it, counted from its last reply.
TEST_F(TransportTest, AConnectionIdleBetweenMessagesIsClosedAfterTheIdleLimit)
{
    engine.handler = Echo;
    engine.SetIdleConnectionLimit(300);
    TestClient talker(port);
    const std::string echo = "<Request><Echo/></Request>";
    std::string line;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(talker.Send(echo));
    ASSERT_TRUE(talker.ReadLine(line));
    EXPECT_EQ(line, "echo:" + echo);
    EXPECT_TRUE(talker.ReadsEnd());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    EXPECT_EQ(engine.IdleConnectionsClosed(), 1u);
    EXPECT_EQ(engine.SilentConnectionsClosed(), 0u);
    EXPECT_TRUE(WaitFor([&] { return engine.ConnectionCount() == 0; }));
}

// A connection with a reply still waiting to go out is not idle, however long its client waits.
TEST_F(TransportTest, AConnectionWithAReplyWaitingIsNotIdle)
{
    engine.SetSendLimits(600000, 600000);  // the client takes its time to read
    engine.SetIdleConnectionLimit(200);
    const std::string large(8u << 20, 'L');
    std::promise<std::shared_ptr<TestConnection>> answered;
    engine.handler = [&](const std::shared_ptr<TestConnection>& connection, const std::string&) {
        // Answered before the message's handling ends: never idle in between.
        connection->Send(large).Ignored();
        answered.set_value(connection);
    };
    NonReadingClient client(port);
    ASSERT_TRUE(client.ok);
    ASSERT_EQ(SendAll(client.socket, "<Request/>", 10), 0);
    auto arrived = answered.get_future();
    ASSERT_EQ(arrived.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    std::shared_ptr<TestConnection> connection = arrived.get();
    ASSERT_EQ(connection->QueuedReplies(), 1u) << "the socket cannot have taken 8 MiB";
    // The limit has passed (twice) with the reply still waiting: the connection stays.
    ASSERT_TRUE(WaitFor([&] { return engine.BusyAtIdleLimit() >= 2; }));
    EXPECT_TRUE(connection->IsOpen());
    EXPECT_EQ(engine.IdleConnectionsClosed(), 0u);

    // Taken whole; then the connection is idle, and closed after the limit.
    EXPECT_EQ(client.Read(large.size() + 2), large + "\r\n");
    EXPECT_EQ(client.Read(SIZE_MAX), "");
    EXPECT_FALSE(connection->IsOpen());
    EXPECT_EQ(engine.IdleConnectionsClosed(), 1u);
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
