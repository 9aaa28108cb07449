// The frame transport of the partner client against a raw loopback peer and the partner test
// server; the endpoint's socket-call table records chunks and injects failures.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "partner/CorvaneLog/CorvaneLog.h"
#include "partner/cvAPI/cvServices.h"
#include "partner/cvAPI/cvSocketBase.h"
#include "platform/WinError.h"
#include "tests/support/partner/PartnerTestServer.h"

namespace {

using partnertest::Fault;
using partnertest::PartnerTestServer;
using partnertest::Service;

// Turns text such as "63 76 00 10" into bytes. Spaces are skipped and every other pair of
// characters is read as one base-16 byte, so "63 76" gives {0x63, 0x76}.
std::vector<uint8_t> Hex(const char* text)
{
    std::vector<uint8_t> bytes;
    for (const char* p = text; *p;)
    {
        if (*p == ' ')
        {
            ++p;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return bytes;
}

// Builds the 10-byte frame header in little-endian order: 16-bit packet, interface and method ids,
// then the 32-bit body length. For example, Header(30307, 0x1000, 100, 0) gives "63 76 00 10 64 00
// 00 00 00 00", which is the golden empty frame in EmptyAndGoldenFrames.
std::vector<uint8_t> Header(uint16_t packetId, uint16_t interfaceId, uint16_t methodId, uint32_t length)
{
    return {static_cast<uint8_t>(packetId), static_cast<uint8_t>(packetId >> 8),
            static_cast<uint8_t>(interfaceId), static_cast<uint8_t>(interfaceId >> 8),
            static_cast<uint8_t>(methodId), static_cast<uint8_t>(methodId >> 8),
            static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

// Log lines, as the debugger output would show them.
std::mutex g_logLock;
// Filled by RecordLine and emptied by TakeLog, both under g_logLock, because the hook may be
// called from threads other than the test's.
std::vector<std::wstring> g_log;
// Installed as the debug output hook in SetUp, so every line the logger emits during a test lands
// in g_log in order.
void RecordLine(const wchar_t* line)
{
    std::lock_guard<std::mutex> lock(g_logLock);
    g_log.emplace_back(line);
}
// Returns everything logged so far and leaves the log empty. Tests call it before a step to drop
// earlier lines, so the lines checked afterwards belong to that step alone.
std::vector<std::wstring> TakeLog()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    std::vector<std::wstring> lines;
    lines.swap(g_log);
    return lines;
}
// The text after a line's prefix.
std::wstring TextOf(const std::wstring& line)
{
    // The 4 skips the separator "] : " itself. A line without the separator yields an empty
    // string, which matches none of the expected texts.
    size_t at = line.find(L"] : ");
    return at == std::wstring::npos ? std::wstring() : line.substr(at + 4);
}

// A peer that listens on a partner port of a free 127.0.0.x and speaks raw bytes.
class RawPeer
{
public:
    explicit RawPeer(uint16_t port) : m_port(port)
    {
        for (DWORD x = 2; x < 255 && m_listener == INVALID_SOCKET; ++x)
        {
            m_listener = ListenTcp(MakeSocketAddressIp(0x7F000000 | x, port), 4);
            if (m_listener != INVALID_SOCKET)
                m_host = L"127.0.0." + std::to_wstring(x);
        }
    }
    // Closes the accepted connection before the listener. Both closes are guarded, so a peer that
    // never listened or never accepted is still torn down without a close on INVALID_SOCKET.
    ~RawPeer()
    {
        CloseConnection();
        if (m_listener != INVALID_SOCKET)
            CloseSocket(m_listener);
    }
    // The "127.0.0.x:port" text handed to cvSocketBase::Connect.
    std::wstring Text() const { return m_host + L":" + std::to_wstring(m_port); }
    // Waits up to 5 s for a pending connection. It returns false on timeout or a failed accept.
    // The client's address is not kept.
    bool Accept()
    {
        if (WaitReadable(m_listener, 5000) != 1)
            return false;
        m_connection = AcceptTcp(m_listener, static_cast<SOCKADDR_IP*>(nullptr));
        return m_connection != INVALID_SOCKET;
    }
    // ASSERT_EQ in a void helper only returns from Send. The test goes on after a failed send, so
    // the next check reports the gap.
    void Send(const std::vector<uint8_t>& bytes) { ASSERT_EQ(SendAll(m_connection, bytes.data(), bytes.size()), 0); }
    // Reads up to count bytes, stopping early when nothing more comes within the time.
    std::vector<uint8_t> Read(size_t count, DWORD milliseconds = 5000)
    {
        std::vector<uint8_t> bytes(count);
        size_t have = 0;
        // Each wait gets the full time again, so a trickling sender can keep Read going longer
        // than milliseconds in total. A close or error (got <= 0) ends it at once.
        while (have < count && WaitReadable(m_connection, milliseconds) == 1)
        {
            int got = ReceiveSome(m_connection, bytes.data() + have, count - have);
            if (got <= 0)
                break;
            have += static_cast<size_t>(got);
        }
        // The result is shortened to what arrived, so callers compare it with the full expected
        // bytes to see both short and wrong data.
        bytes.resize(have);
        return bytes;
    }
    SOCKET Connection() const { return m_connection; }
    // Shuts both directions down before closing so the endpoint sees end of stream, which is recv
    // returning 0. The reset tests expect exactly that in the message. Resetting to INVALID_SOCKET
    // makes a second call, or the destructor, do nothing.
    void CloseConnection()
    {
        if (m_connection != INVALID_SOCKET)
        {
            ShutdownSocket(m_connection, SD_BOTH);
            CloseSocket(m_connection);
        }
        m_connection = INVALID_SOCKET;
    }

private:
    uint16_t m_port;
    SOCKET m_listener = INVALID_SOCKET;
    SOCKET m_connection = INVALID_SOCKET;
    std::wstring m_host;
};

// An endpoint whose socket calls are counted and can be made to fail.
struct Recorder
{
    // Atomic because tests read them after the endpoint's calls. sendChunks and bytesReceived are
    // plain and are read only once the sending or receiving call has returned.
    std::atomic<int> opens{0};
    std::atomic<int> connects{0};
    std::atomic<int> resolves{0};
    std::vector<size_t> sendChunks;
    size_t bytesReceived = 0;
    // Each injected failure takes one off the count, so a value of n makes the next n calls fail
    // before the real call is used.
    int sendNoBufs = 0;     // WSAENOBUFS answers still to give on send
    int receiveNoBufs = 0;  // and on receive
    std::vector<SOCKADDR_IP> resolveAnswer;  // non-empty: the resolver's answer

    // Wraps each entry of the endpoint's socket-call table. Each lambda holds its own copy of the
    // platform table and forwards to it after counting or injecting. They capture this, so the
    // Recorder must live as long as the endpoint makes calls.
    void Install(cvSocketBase& endpoint)
    {
        cvSocketCalls platform = cvSocketCalls::Platform();
        endpoint.m_calls.open = [this, platform] {
            ++opens;
            return platform.open();
        };
        endpoint.m_calls.connect = [this, platform](SOCKET s, const SOCKADDR_IP& remote, DWORD ms) {
            ++connects;
            return platform.connect(s, remote, ms);
        };
        endpoint.m_calls.resolve = [this, platform](const std::string& host, std::vector<SOCKADDR_IP>& ipv4) {
            ++resolves;
            // An empty answer falls through to the real resolver. Otherwise the fixed list is
            // copied out and 0 is returned as success without any lookup.
            if (resolveAnswer.empty())
                return platform.resolve(host, ipv4);
            ipv4 = resolveAnswer;
            return 0;
        };
        endpoint.m_calls.send = [this, platform](SOCKET s, const void* data, size_t length, DWORD ms) {
            // A failure is injected before the length is recorded, so sendChunks lists only calls
            // that reached the platform.
            if (sendNoBufs > 0)
            {
                --sendNoBufs;
                WSASetLastError(WSAENOBUFS);
                return SOCKET_ERROR;
            }
            // One entry per send call. LargeFramesGoOutInChunks checks how a frame is split by
            // these lengths.
            sendChunks.push_back(length);
            return platform.send(s, data, length, ms);
        };
        endpoint.m_calls.receive = [this, platform](SOCKET s, void* buffer, size_t length) {
            if (receiveNoBufs > 0)
            {
                --receiveNoBufs;
                WSASetLastError(WSAENOBUFS);
                return SOCKET_ERROR;
            }
            int got = platform.receive(s, buffer, length);
            // Only positive counts are added, so a close (0) or an error adds nothing. BadHeaders
            // uses this total to prove that no body byte was read.
            if (got > 0)
                bytesReceived += static_cast<size_t>(got);
            return got;
        };
    }
};

// Runs the call on a rethrowing endpoint and returns the exception it threw (code 0: none).
template <class Call>
cvException Thrown(Call call)
{
    // Every exception other than cvException passes straight through to gtest and fails the test.
    try
    {
        call();
    }
    catch (const cvException& failure)
    {
        return failure;
    }
    return cvException();
}

// SetUp routes the logger into g_log and clears it, so each test starts with no lines. TearDown
// removes the hook so nothing writes into g_log after the fixture ends.
class PartnerTransport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CorvaneLog::SetDebugOutputHook(RecordLine);
        TakeLog();
    }
    void TearDown() override { CorvaneLog::SetDebugOutputHook(nullptr); }
};

TEST_F(PartnerTransport, EmptyAndGoldenFrames)
{
    RawPeer peer(60772);
    // A false third argument makes Connect, Send and Receive return codes instead of throwing, as
    // RefusedConnectionRethrownOrLogged shows side by side.
    cvSocketBase endpoint(CV_INTERFACE_OBSERVER, 60772, false);
    ASSERT_EQ(endpoint.Connect(peer.Text()), 0);
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(endpoint.Connected());

    ASSERT_EQ(endpoint.Send(100, {}), 0);
    // An empty body still makes a full 10-byte frame: packet id 30307 (63 76), interface 0x1000
    // (00 10), method 100 (64 00) and length 0.
    EXPECT_EQ(peer.Read(10), Hex("63 76 00 10 64 00 00 00 00 00"));
    // The answer carries method 101 (0x65), the one Receive is told to expect below.
    peer.Send(Hex("63 76 00 10 65 00 00 00 00 00"));
    uint16_t method = 101;
    // Pre-filled so the check below proves Receive replaces the body and does not append to it.
    std::vector<uint8_t> body = {1, 2, 3};
    ASSERT_EQ(endpoint.Receive(method, body), 0);
    EXPECT_EQ(method, 101);
    EXPECT_TRUE(body.empty());

    // Register with client type 4 and its answer, byte for byte.
    cvObserver fields;
    fields.m_clientType = 4;
    cvMarshalBuffer request;
    ASSERT_TRUE(fields.Marshal(MSHL_METHOD_REGISTER_CLIENT_TYPE, request));
    ASSERT_EQ(endpoint.Send(MSHL_METHOD_REGISTER_CLIENT_TYPE, request.Data()), 0);
    // The header carries method 0xAE (174) and body length 6, followed by the 6 marshalled bytes.
    EXPECT_EQ(peer.Read(16), Hex("63 76 00 10 AE 00 06 00 00 00 0B 80 04 00 00 00"));
    peer.Send(Hex("63 76 00 10 AF 00 06 00 00 00 16 00 00 00 00 00"));
    // After Receive, method holds the id that arrived, here 0xAF = 175.
    method = 0;  // any
    ASSERT_EQ(endpoint.Receive(method, body), 0);
    EXPECT_EQ(method, 175);
    EXPECT_EQ(body, Hex("16 00 00 00 00 00"));
    // Set to a value the answer does not carry, so the check proves Unmarshal wrote the field.
    fields.m_result = 99;
    cvMarshalBuffer answer(body);
    ASSERT_TRUE(fields.Unmarshal(175, answer));
    EXPECT_EQ(fields.m_result, 0);

    // The connect was logged at level 7 (below the default threshold, so not here) and nothing failed.
    for (const std::wstring& line : TakeLog())
        EXPECT_EQ(line.find(L"WARNING"), std::wstring::npos) << line;
}

TEST_F(PartnerTransport, LargeFramesGoOutInChunks)
{
    RawPeer peer(60772);
    cvSocketBase endpoint(CV_INTERFACE_OBSERVER, 60772, false);
    Recorder recorder;
    recorder.Install(endpoint);
    ASSERT_EQ(endpoint.Connect(peer.Text()), 0);
    ASSERT_TRUE(peer.Accept());
    // 39990 body bytes plus the 10-byte header make a 40000-byte frame. The i * 7 pattern, cut to
    // a byte, shows any shifted or dropped offset.
    std::vector<uint8_t> body(40000 - 10);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> received;
    // The peer drains the socket while Send runs. Without a concurrent reader, the sending side
    // could stall once the socket buffers fill.
    std::thread reader([&] { received = peer.Read(40000); });
    EXPECT_EQ(endpoint.Send(300, body), 0);
    reader.join();
    // Header and body go out as one stream in calls of at most 16384 bytes: 16384 + 16384 + 7232 =
    // 40000, so the header rides in the first chunk.
    EXPECT_EQ(recorder.sendChunks, (std::vector<size_t>{16384, 16384, 7232}));
    ASSERT_EQ(received.size(), 40000u);
    EXPECT_EQ(std::vector<uint8_t>(received.begin() + 10, received.end()), body);
    EXPECT_EQ(std::vector<uint8_t>(received.begin(), received.begin() + 10), Header(30307, 0x1000, 300, 39990));
}

// Takes a few KiB now and then from a connection, never fast enough for a large frame, until
// told to stop, the connection ends or its own time is up.
class SlowReader
{
public:
    // The thread starts in the initializer list. m_thread is declared last, so the mutex,
    // condition variable, m_stop and m_bytes exist before the thread touches them.
    explicit SlowReader(SOCKET connection)
        : m_thread([this, connection] {
              // Its own limit, so the thread ends even if Stop is late and the endpoint never
              // gives up.
              const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              std::vector<uint8_t> buffer(4096);
              std::unique_lock<std::mutex> guard(m_lock);
              // The predicate makes the wait return true as soon as m_stop is set. Otherwise it
              // times out after 10 ms and the loop reads once more while before the deadline. The
              // lock is held during the receive, so Stop waits at most for one read.
              while (!m_changed.wait_for(guard, std::chrono::milliseconds(10), [&] { return m_stop; }) &&
                     std::chrono::steady_clock::now() < end)
              {
                  // A zero-time poll: with nothing pending it goes back to waiting, so at most
                  // 4096 bytes are taken per tick.
                  if (WaitReadable(connection, 0) != 1)
                      continue;
                  int got = ReceiveSome(connection, buffer.data(), buffer.size());
                  if (got <= 0)
                      break;
                  m_bytes += static_cast<size_t>(got);
              }
          })
    {
    }
    // Joining in the destructor keeps the thread from outliving the connection it reads, even when
    // a test assertion returns early.
    ~SlowReader() { Stop(); }
    // The bytes taken; the reader has stopped.
    size_t Stop()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        // Read after the join, so the count is final and not shared with the running thread.
        return m_bytes;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    size_t m_bytes = 0;
    std::thread m_thread;
};

TEST_F(PartnerTransport, FrameToASlowReaderEndsAtTheFrameTime)
{
    // The peer keeps taking bytes, so no single send call waits long; the frame as a whole
    // still has to go out within the frame time.
    RawPeer peer(60772);
    // Rethrowing endpoint. The frame time of 300 limits the whole frame, while the slow reader
    // keeps each single send call short.
    cvSocketBase endpoint(CV_INTERFACE_OBSERVER, 60772, true);
    endpoint.m_frameTimeout = 300;
    ASSERT_EQ(endpoint.Connect(peer.Text()), 0);
    ASSERT_TRUE(peer.Accept());
    SlowReader reader(peer.Connection());
    std::vector<uint8_t> body(CV_MAX_BODY, 0x5A);
    cvException failure = Thrown([&] { endpoint.Send(300, body); });
    size_t taken = reader.Stop();
    EXPECT_EQ(failure.Code(), CV_E_SEND);
    EXPECT_EQ(failure.Message(), L"Could not send data (error " + std::to_wstring(WSAETIMEDOUT) + L")");
    // Some bytes got through but not the whole body, so the timeout cut the frame mid-stream
    // rather than before it started.
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, body.size());
    // Closed as after any transport failure: nothing of the cut frame is taken for the next.
    EXPECT_FALSE(endpoint.Valid());
    // After the failure the endpoint is closed, and a further call throws "not connected" instead
    // of sending onto the cut stream.
    EXPECT_EQ(Thrown([&] { endpoint.Send(100, {}); }).Code(), CV_E_NOT_CONNECTED);
}

TEST_F(PartnerTransport, NoBufferRetries)
{
    struct Case
    {
        bool onSend;
        int noBufs;
        int32_t result;
    };
    // Nine WSAENOBUFS answers are retried and the call then succeeds. A tenth exhausts the retries
    // and becomes CV_E_SEND on send or CV_E_RESET on receive. Both cases log exactly nine retry
    // lines.
    const Case cases[] = {{true, 9, 0}, {true, 10, CV_E_SEND}, {false, 9, 0}, {false, 10, CV_E_RESET}};
    for (const Case& c : cases)
    {
        RawPeer peer(60779);
        cvSocketBase endpoint(CV_INTERFACE_SYNC, 60779, false);
        Recorder recorder;
        recorder.Install(endpoint);
        ASSERT_EQ(endpoint.Connect(peer.Text()), 0);
        ASSERT_TRUE(peer.Accept());
        // Drops the connect logging so only the retry and failure lines of this case are counted.
        TakeLog();
        if (c.onSend)
        {
            recorder.sendNoBufs = c.noBufs;
            EXPECT_EQ(endpoint.Send(104, {}), c.result) << c.noBufs;
            if (c.result == 0)
            {
                // After nine refusals the frame still arrives whole, with interface 0x8000 for the
                // sync endpoint.
                EXPECT_EQ(peer.Read(10), Header(30307, 0x8000, 104, 0));
            }
        }
        else
        {
            // The frame is already waiting before failures are armed, so only the injected errors
            // stand between Receive and the data.
            peer.Send(Header(30307, 0x8000, 105, 0));
            recorder.receiveNoBufs = c.noBufs;
            uint16_t method = 105;
            std::vector<uint8_t> body;
            EXPECT_EQ(endpoint.Receive(method, body), c.result) << c.noBufs;
        }
        int retries = 0, failures = 0;
        for (const std::wstring& line : TakeLog())
        {
            std::wstring text = TextOf(line);
            // Each comparison adds 0 or 1. Send and receive log their retries with different
            // texts.
            retries += text == L"(cvCOM) Could not send data - WSAENOBUFS retrying" ||
                       text == L"recv returned error WSAENOBUFS -- retrying";
            // A failure shows as one line that starts with the WARNING prefix, laid out as checked
            // in RefusedConnectionRethrownOrLogged.
            failures += line.find(L"     WARNING") == 0;
        }
        EXPECT_EQ(retries, 9);
        EXPECT_EQ(failures, c.result == 0 ? 0 : 1);
        EXPECT_EQ(endpoint.Valid(), c.result == 0);
        // On the failing cases both directions then report not connected as a code, without
        // throwing, since this endpoint does not rethrow.
        if (c.result != 0)
        {
            uint16_t method = 0;
            std::vector<uint8_t> body;
            EXPECT_EQ(endpoint.Send(104, {}), CV_E_NOT_CONNECTED);
            EXPECT_EQ(endpoint.Receive(method, body), CV_E_NOT_CONNECTED);
        }
    }
}

TEST_F(PartnerTransport, BadHeadersCloseTheEndpointBeforeAnyBodyByte)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool closeAfter;
        int32_t code;
        std::wstring message;
    };
    // 0x7664 is 30308 against the expected 30307, and 0x2000 is 8192 against 4096 (0x1000).
    // Lengths of 16 MiB + 1 and 0xFFFFFFFF are both turned away as CV_E_SHORT_BODY from the header
    // alone.
    const Case cases[] = {
        {"half a header", {0x63, 0x76, 0x00, 0x10}, true, CV_E_RESET, L""},
        {"packet id", Header(0x7664, 0x1000, 101, 4), false, CV_E_PACKET_ID,
         L"30308 is not an cvCOM Corvane id, expected 30307"},
        {"callback interface", Header(30307, 0x2000, 101, 4), false, CV_E_INTERFACE_ID,
         L"8192 is the wrong interface id, expected 4096"},
        {"method", Header(30307, 0x1000, 203, 4), false, CV_E_METHOD_ID, L"203 is the wrong method id, expected 101"},
        {"body over 16 MiB", Header(30307, 0x1000, 101, 16u * 1024 * 1024 + 1), false, CV_E_SHORT_BODY, L""},
        {"body length all ones", Header(30307, 0x1000, 101, 0xFFFFFFFFu), false, CV_E_SHORT_BODY, L""},
    };
    for (const Case& c : cases)
    {
        RawPeer peer(60772);
        cvSocketBase endpoint(CV_INTERFACE_OBSERVER, 60772, true);
        Recorder recorder;
        recorder.Install(endpoint);
        ASSERT_EQ(endpoint.Connect(peer.Text()), 0);
        ASSERT_TRUE(peer.Accept());
        std::vector<uint8_t> bytes = c.bytes;
        // Four body bytes follow each whole header. bytesReceived <= 10 then proves that none of
        // them was read after the header was judged.
        if (!c.closeAfter)
            bytes.insert(bytes.end(), {1, 2, 3, 4});
        peer.Send(bytes);
        if (c.closeAfter)
        {
            // Closing after half a header makes recv return 0, which the endpoint reports as a
            // reset.
            peer.CloseConnection();
        }
        uint16_t method = 101;
        std::vector<uint8_t> body;
        cvException failure = Thrown([&] { endpoint.Receive(method, body); });
        EXPECT_EQ(failure.Code(), c.code) << c.name;
        EXPECT_EQ(failure.Module(), L"cvSocketBase") << c.name;
        if (!c.message.empty())
        {
            EXPECT_EQ(failure.Message(), c.message) << c.name;
        }
        if (c.closeAfter)
        {
            EXPECT_NE(failure.Message().find(L"was reset (recv returned 0, error \""), std::wstring::npos)
                << failure.Message();
        }
        EXPECT_LE(recorder.bytesReceived, 10u) << c.name;
        EXPECT_FALSE(endpoint.Valid()) << c.name;
        EXPECT_FALSE(endpoint.Connected()) << c.name;
        EXPECT_EQ(Thrown([&] { endpoint.Send(100, {}); }).Code(), CV_E_NOT_CONNECTED) << c.name;
    }
}

TEST_F(PartnerTransport, ResetMessageNamesThePeer)
{
    RawPeer peer(60772);
    cvSocketBase endpoint(CV_INTERFACE_OBSERVER, 60772, true);
    ASSERT_EQ(endpoint.Connect(peer.Text()), 0);
    ASSERT_TRUE(peer.Accept());
    peer.CloseConnection();
    uint16_t method = 0;
    std::vector<uint8_t> body;
    // The host part of "127.0.0.x:port". The message names the peer without its port and names the
    // endpoint's own port instead.
    std::wstring host = peer.Text().substr(0, peer.Text().find(L':'));
    cvException failure = Thrown([&] { endpoint.Receive(method, body); });
    EXPECT_EQ(failure.Code(), CV_E_RESET);
    EXPECT_EQ(failure.Message(),
              L"Connection with \"" + host + L"\" on my port 60772 (is cvObserver) was reset (recv returned 0, error \"error 0\")");
}

TEST_F(PartnerTransport, ShortBodyAndSilentPeer)
{
    RawPeer peer(60772);
    cvSocketBase endpoint(CV_INTERFACE_OBSERVER, 60772, true);
    endpoint.m_frameTimeout = 200;
    ASSERT_EQ(endpoint.Connect(peer.Text()), 0);
    ASSERT_TRUE(peer.Accept());
    std::vector<uint8_t> bytes = Header(30307, 0x1000, 101, 20);
    // Eight of the 20 announced body bytes, so the message asks for another 20 - 8 = 12.
    bytes.insert(bytes.end(), 8, 0xEE);
    peer.Send(bytes);
    peer.CloseConnection();
    uint16_t method = 101;
    std::vector<uint8_t> body;
    cvException failure = Thrown([&] { endpoint.Receive(method, body); });
    EXPECT_EQ(failure.Code(), CV_E_SHORT_BODY);
    EXPECT_EQ(failure.Message(), L"Didn't receive all of packet body, need another 12 (out of 20) bytes");
    EXPECT_FALSE(endpoint.Valid());

    // A peer that sends nothing: the frame time runs out, as a reset.
    ASSERT_EQ(endpoint.Connect(peer.Text()), 0);
    ASSERT_TRUE(peer.Accept());
    failure = Thrown([&] { endpoint.Receive(method, body); });
    EXPECT_EQ(failure.Code(), CV_E_RESET);
    // 10060 is WSAETIMEDOUT. A silent peer ends as CV_E_RESET, not as a short body.
    EXPECT_NE(failure.Message().find(L"error \"error 10060\""), std::wstring::npos) << failure.Message();
    EXPECT_FALSE(endpoint.Valid());

    // A body that stops half-way runs into the same limit.
    ASSERT_EQ(endpoint.Connect(peer.Text()), 0);
    ASSERT_TRUE(peer.Accept());
    // The same header and 8 bytes, but the connection stays open. The frame time then ends the
    // wait as a reset instead of the short-body failure seen after a close.
    peer.Send(bytes);
    failure = Thrown([&] { endpoint.Receive(method, body); });
    EXPECT_EQ(failure.Code(), CV_E_RESET);
    EXPECT_FALSE(endpoint.Valid());
}

TEST_F(PartnerTransport, ConnectFailuresBeforeAnySocket)
{
    struct Case
    {
        const wchar_t* text;
        int32_t code;
        const wchar_t* module;
    };
    // The first two texts are turned away with code 0x80E06007 from module "Instancing". The
    // others have a port that is out of the 16-bit range, not a number or empty.
    const Case cases[] = {
        {L"127.0.0.1:60776", static_cast<int32_t>(0x80E06007), L"Instancing"},
        {L"127.0.0.1:1", static_cast<int32_t>(0x80E06007), L"Instancing"},
        {L"h:99999", CV_E_CONNECT, L"cvSocketBase"},
        {L"h:abc", CV_E_CONNECT, L"cvSocketBase"},
        {L"h:", CV_E_CONNECT, L"cvSocketBase"},
    };
    for (const Case& c : cases)
    {
        cvSocketBase endpoint(CV_INTERFACE_SYNC, 60779, true);
        Recorder recorder;
        recorder.Install(endpoint);
        cvException failure = Thrown([&] { endpoint.Connect(c.text); });
        EXPECT_EQ(failure.Code(), c.code) << c.text;
        EXPECT_EQ(failure.Module(), c.module) << c.text;
        // In every case the text is rejected before any socket is opened or any connect is tried.
        EXPECT_EQ(recorder.opens.load(), 0) << c.text;
        EXPECT_EQ(recorder.connects.load(), 0) << c.text;
        EXPECT_FALSE(endpoint.Valid());
    }
}

TEST_F(PartnerTransport, RefusedConnectionRethrownOrLogged)
{
    const std::wstring expected =
        L"Failed trying to connect to \"127.0.0.1:60779\" (port 60779 (is cvCliSyncServer)) - error 10061";
    cvSocketBase thrower(CV_INTERFACE_SYNC, 60779, true);
    cvException failure = Thrown([&] { thrower.Connect(L"127.0.0.1"); });
    EXPECT_EQ(failure.Code(), CV_E_CONNECT);
    EXPECT_EQ(failure.Message(), expected);
    EXPECT_EQ(failure.Module(), L"cvSocketBase");
    EXPECT_FALSE(thrower.Valid());

    TakeLog();
    cvSocketBase quiet(CV_INTERFACE_SYNC, 60779, false);
    EXPECT_EQ(quiet.Connect(L"127.0.0.1"), CV_E_CONNECT);
    std::vector<std::wstring> lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    // 17 characters: five spaces, "WARNING", three spaces, ":" and a space.
    EXPECT_EQ(lines[0].substr(0, 17), L"     WARNING   : ");
    EXPECT_NE(lines[0].find(L"         Wendle_API ["), std::wstring::npos);
    std::wstring text = TextOf(lines[0]);
    std::wstring prefix = L"(cvCOM) " + expected + L", at cvSocketBase (";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    // The logged line number equals the one in the thrower's exception, so both endpoints report
    // the same failure site.
    EXPECT_EQ(text.substr(prefix.size()), std::to_wstring(failure.Line()) + L")");
}

TEST_F(PartnerTransport, NamesAndTheirAddresses)
{
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    cvSocketBase endpoint(CV_INTERFACE_SYNC, 60779, false);
    Recorder recorder;
    recorder.Install(endpoint);
    SOCKADDR_IP first{};
    ASSERT_TRUE(ParseSocketAddress(server.Address(), 0, &first));
    // Three answers with the test server's address first. The endpoint logs each answer and a
    // warning, then connects to the first one only.
    recorder.resolveAnswer = {first, MakeSocketAddressIp(0x7F0000FE, 0), MakeSocketAddressIp(0x0A000001, 0)};
    TakeLog();
    ASSERT_EQ(endpoint.Connect(L"archive-partner"), 0);
    std::vector<std::wstring> lines = TakeLog();
    ASSERT_EQ(lines.size(), 4u);
    const std::wstring addresses[] = {server.WideAddress(), L"127.0.0.254", L"10.0.0.1"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(TextOf(lines[i]), L"[cvCOM Warning]: Resolved \"archive-partner\" to " + addresses[i]);
    EXPECT_EQ(TextOf(lines[3]),
              L"[cvCOM Warning]: Resolved host \"archive-partner\" to 3 IP addresse(s) - we're only using first one!");
    EXPECT_TRUE(endpoint.Connected());
    // Host keeps the name as given, not the address it resolved to.
    EXPECT_EQ(endpoint.Host(), L"archive-partner");

    // The first address was used: the test server answers.
    ASSERT_EQ(endpoint.Send(MSHL_METHOD_GET_PRIMARY_SERVER, {}), 0);
    uint16_t method = 105;
    std::vector<uint8_t> body;
    ASSERT_EQ(endpoint.Receive(method, body), 0);
    cvMarshalClientSync sync;
    cvMarshalBuffer in(body);
    ASSERT_TRUE(sync.Unmarshal(105, in));
    EXPECT_EQ(sync.m_primaryServer, server.WideAddress());

    // Dotted addresses are not looked up; a name that starts with a digit is.
    int before = recorder.resolves.load();
    EXPECT_EQ(endpoint.ResolveHost(L"127.0.0.9"), 0x7F000009u);
    EXPECT_EQ(recorder.resolves.load(), before);
    recorder.resolveAnswer = {MakeSocketAddressIp(0x7F000003, 0)};
    // "1host" starts with a digit but is not a dotted address, so it goes through the resolver and
    // gets the faked answer.
    EXPECT_EQ(endpoint.ResolveHost(L"1host"), 0x7F000003u);
    EXPECT_EQ(recorder.resolves.load(), before + 1);

    // An unknown name fails to connect with the resolve code.
    cvSocketBase unknown(CV_INTERFACE_SYNC, 60779, true);
    // Replaced directly rather than through a Recorder. It fails with WSAHOST_NOT_FOUND, 11001.
    unknown.m_calls.resolve = [](const std::string&, std::vector<SOCKADDR_IP>&) {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return WSAHOST_NOT_FOUND;
    };
    TakeLog();
    cvException failure = Thrown([&] { unknown.Connect(L"nowhere"); });
    EXPECT_EQ(failure.Code(), CV_E_RESOLVE);
    EXPECT_EQ(failure.Message(), L"Unable to resolve host \"nowhere\" - error 11001");
    lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    // The rethrowing endpoint still writes one ERROR line for a failed resolve, besides throwing.
    EXPECT_EQ(lines[0].substr(0, 10), L"*    ERROR");
    EXPECT_EQ(TextOf(lines[0]), L"(cvCOM) Unable to resolve host \"nowhere\" - error 11001");
    EXPECT_FALSE(unknown.Valid());
}

TEST_F(PartnerTransport, AgainstTheTestServer)
{
    PartnerTestServer server;
    ASSERT_TRUE(server.Start());
    server.SetObserverVersion(66);
    // The test server answers GET_MOVIE_V2 with method 203 instead of the expected reply.
    server.SetFault(Service::Observer, MSHL_METHOD_GET_MOVIE_V2, Fault{Fault::OtherMethod, 0, 203});
    cvSocketBase endpoint(CV_INTERFACE_OBSERVER, 60772, false);
    ASSERT_EQ(endpoint.Connect(server.WideAddress()), 0);

    ASSERT_EQ(endpoint.Send(MSHL_METHOD_GET_OBSERVER_VERSION, {}), 0);
    uint16_t method = 101;
    std::vector<uint8_t> body;
    ASSERT_EQ(endpoint.Receive(method, body), 0);
    cvObserver fields;
    cvMarshalBuffer in(body);
    ASSERT_TRUE(fields.Unmarshal(101, in));
    EXPECT_EQ(fields.m_serverVersion, 66);

    // An answer 203 to a request 208: the body is never read and the endpoint closes.
    fields.m_movieId = 5;
    cvMarshalBuffer request;
    fields.Marshal(MSHL_METHOD_GET_MOVIE_V2, request);
    ASSERT_EQ(endpoint.Send(MSHL_METHOD_GET_MOVIE_V2, request.Data()), 0);
    method = 209;
    // Receive returns CV_E_METHOD_ID and leaves the id that arrived, 203, in method, without
    // reading the body.
    EXPECT_EQ(endpoint.Receive(method, body), CV_E_METHOD_ID);
    EXPECT_EQ(method, 203);
    EXPECT_FALSE(endpoint.Valid());
    EXPECT_EQ(endpoint.Send(MSHL_METHOD_GET_OBSERVER_VERSION, {}), CV_E_NOT_CONNECTED);
    // The server did get the request with movie id 5, so the failure lies only on the reply side.
    EXPECT_TRUE(server.WaitForFrame(
        [](const partnertest::ReceivedFrame& f) { return f.methodId == MSHL_METHOD_GET_MOVIE_V2 && f.movieId == 5; }, 5000));

    // A silent server: the frame time runs out.
    server.SetFault(Service::Observer, MSHL_METHOD_GET_OBSERVER_VERSION, Fault{Fault::Delay, 10000, 0});
    endpoint.m_frameTimeout = 200;
    ASSERT_EQ(endpoint.Connect(server.WideAddress()), 0);
    ASSERT_EQ(endpoint.Send(MSHL_METHOD_GET_OBSERVER_VERSION, {}), 0);
    method = 101;
    EXPECT_EQ(endpoint.Receive(method, body), CV_E_RESET);
    EXPECT_FALSE(endpoint.Valid());
}

}  // namespace
