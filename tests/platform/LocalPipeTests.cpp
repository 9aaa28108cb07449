// The client end of a message-mode local pipe against a listening socket the test holds itself.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "platform/LocalPipe.h"
#include "platform/WinError.h"
#include "tests/support/TempDir.h"

namespace {

// A listening SEQPACKET socket at a path in the test's own folder.
class Listener
{
public:
    // Each send on a SEQPACKET socket arrives as one record, and the tests rely on those message
    // boundaries. m_ok stays false if socket, bind or listen fails, and the short-circuit skips
    // the steps that follow a failure.
    Listener(const std::string& path, int backlog)
    {
        m_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The terminating null is copied too, so the path plus its null must fit in sun_path;
        // nothing here checks the length.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        m_ok = m_fd >= 0 && bind(m_fd, (sockaddr*)&addr, sizeof addr) == 0 && listen(m_fd, backlog) == 0;
    }
    ~Listener()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Ok() const { return m_ok; }
    // Returns the server end of the next pending connection, or -1; the caller must close it.
    int Accept() { return accept(m_fd, nullptr, nullptr); }

private:
    int m_fd = -1;
    bool m_ok = false;
};

class LocalPipeTest : public ::testing::Test
{
protected:
    // The client connects first and only then is accepted, because the listener queues the pending
    // connection until accept takes it.
    void Connect()
    {
        ASSERT_TRUE(m_listener.Ok());
        m_pipe = ConnectLocalPipe(m_path);
        ASSERT_NE(m_pipe, INVALID_LOCAL_PIPE) << GetLastError();
        m_server = m_listener.Accept();
        ASSERT_GE(m_server, 0);
    }
    void ServerSends(const std::vector<uint8_t>& message)
    {
        // MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE, and a SEQPACKET record
        // is sent whole or not at all.
        ASSERT_EQ(send(m_server, message.data(), message.size(), MSG_NOSIGNAL), (ssize_t)message.size());
    }
    // Each end is closed only if it is still open, because a test may already have closed the
    // server end and set it to -1.
    void TearDown() override
    {
        if (m_server >= 0)
            close(m_server);
        if (m_pipe != INVALID_LOCAL_PIPE)
            CloseLocalPipe(m_pipe);
    }

    // Byte i is i*13 + seed truncated to 8 bits. With seed 1 the bytes run 1, 14, 27 and so on,
    // and each test's seed keeps its messages apart.
    static std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
    {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = (uint8_t)(i * 13 + seed);
        return bytes;
    }

    // Members are built in declaration order: the temp folder, then the socket path inside it,
    // then the listener bound to that path with a backlog of 4. That order must stay as it is.
    TempDir m_temp{"localpipe"};
    std::string m_path = m_temp.Sub("pipe");
    Listener m_listener{m_path, 4};
    LOCAL_PIPE m_pipe = INVALID_LOCAL_PIPE;
    int m_server = -1;
};

TEST_F(LocalPipeTest, PeekGivesTheWholeSizeAndLeavesTheMessage)
{
    Connect();
    // At 70000 bytes the message is larger than 64 KiB, so the peek must report the whole size and
    // not a capped count.
    std::vector<uint8_t> big = Pattern(70000, 1);
    ServerSends(big);
    size_t size = 0;
    ASSERT_TRUE(PeekLocalPipeMessage(m_pipe, &size)) << GetLastError();
    EXPECT_EQ(size, big.size());
    // A second peek gives the same size, which shows that peeking leaves the message in place.
    ASSERT_TRUE(PeekLocalPipeMessage(m_pipe, &size));
    EXPECT_EQ(size, big.size());

    std::vector<uint8_t> got(size);
    size_t read = 0;
    ASSERT_TRUE(ReadLocalPipeMessage(m_pipe, got.data(), got.size(), &read)) << GetLastError();
    EXPECT_EQ(read, big.size());
    EXPECT_EQ(got, big);
}

TEST_F(LocalPipeTest, ShortBufferKeepsTheHeadReportsTheSizeAndKeepsBoundaries)
{
    Connect();
    std::vector<uint8_t> first = Pattern(5000, 2);
    std::vector<uint8_t> second = Pattern(300, 9);
    ServerSends(first);
    ServerSends(second);

    uint8_t head[16] = {};
    size_t size = 0;
    // A 16-byte buffer still succeeds and reports the full 5000 bytes, but only the first 16 are
    // delivered.
    ASSERT_TRUE(ReadLocalPipeMessage(m_pipe, head, sizeof head, &size)) << GetLastError();
    EXPECT_EQ(size, first.size());
    EXPECT_EQ(std::memcmp(head, first.data(), sizeof head), 0);

    // The rest of the cut message is gone; the next read is the next message, whole.
    std::vector<uint8_t> got(1000);
    ASSERT_TRUE(ReadLocalPipeMessage(m_pipe, got.data(), got.size(), &size));
    ASSERT_EQ(size, second.size());
    got.resize(size);
    EXPECT_EQ(got, second);
}

TEST_F(LocalPipeTest, WritesArriveAsSeparateMessages)
{
    Connect();
    std::vector<uint8_t> a = Pattern(176, 3), b = Pattern(40000, 4);
    // A 64 KiB buffer is enough to take the 40000-byte message in one write.
    ASSERT_TRUE(SetLocalPipeBufferSize(m_pipe, 64 * 1024)) << GetLastError();
    ASSERT_TRUE(WriteLocalPipeMessage(m_pipe, a.data(), a.size())) << GetLastError();
    ASSERT_TRUE(WriteLocalPipeMessage(m_pipe, b.data(), b.size())) << GetLastError();
    std::vector<uint8_t> got(65536);
    // Each recv on the server returns exactly one record, so the two writes arrive as 176 bytes
    // and then 40000 bytes, never merged.
    ASSERT_EQ(recv(m_server, got.data(), got.size(), 0), (ssize_t)a.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
    ASSERT_EQ(recv(m_server, got.data(), got.size(), 0), (ssize_t)b.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin()));
}

// The limit is what the granted buffer carries: a message at it goes, one well above it fails
// with 8 and leaves the pipe usable.
TEST_F(LocalPipeTest, MessageLimitFollowsTheGrantedBuffer)
{
    Connect();
    ASSERT_TRUE(SetLocalPipeBufferSize(m_pipe, 64 * 1024)) << GetLastError();
    size_t limit = 0;
    ASSERT_TRUE(GetLocalPipeMessageLimit(m_pipe, &limit)) << GetLastError();
    int granted = 0;
    socklen_t length = sizeof granted;
    ASSERT_EQ(getsockopt(m_pipe, SOL_SOCKET, SO_SNDBUF, &granted, &length), 0);
    EXPECT_LT(limit, (size_t)granted);
    EXPECT_GT(limit, 64u * 1024);  // the system doubles what is asked for
    // fits is exactly the reported limit. tooBig is 4096 bytes past the whole granted buffer, so
    // it cannot fit at all.
    std::vector<uint8_t> fits = Pattern(limit, 5), tooBig = Pattern((size_t)granted + 4096, 6);
    ASSERT_TRUE(WriteLocalPipeMessage(m_pipe, fits.data(), fits.size())) << GetLastError();
    EXPECT_FALSE(WriteLocalPipeMessage(m_pipe, tooBig.data(), tooBig.size()));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    // The buffer has one byte more than the limit, which shows that recv returned exactly limit
    // bytes and not a truncated message.
    std::vector<uint8_t> got(limit + 1);
    ASSERT_EQ(recv(m_server, got.data(), got.size(), 0), (ssize_t)limit);
    EXPECT_TRUE(std::equal(fits.begin(), fits.end(), got.begin()));
}

TEST_F(LocalPipeTest, ServerGoneIsABrokenPipe)
{
    Connect();
    close(m_server);
    // Set to -1 so that TearDown does not close the same descriptor a second time.
    m_server = -1;
    size_t size = 0;
    EXPECT_FALSE(PeekLocalPipeMessage(m_pipe, &size));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    uint8_t buffer[8] = {};
    EXPECT_FALSE(ReadLocalPipeMessage(m_pipe, buffer, sizeof buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    // No SIGPIPE: the write fails and the test goes on.
    EXPECT_FALSE(WriteLocalPipeMessage(m_pipe, buffer, sizeof buffer));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
}

// A server that reads nothing stalls a writer only for the send time-out.
TEST_F(LocalPipeTest, WriteToAServerThatReadsNothingTimesOut)
{
    Connect();
    // With a 50 ms send time-out, a full buffer fails the write instead of blocking the test
    // forever.
    ASSERT_TRUE(SetLocalPipeSendTimeout(m_pipe, 50));
    std::vector<uint8_t> message = Pattern(4096, 3);
    BOOL written = TRUE;
    // Bounded: the buffers hold a few hundred such messages at most.
    for (int i = 0; i < 100000 && written; ++i)
        written = WriteLocalPipeMessage(m_pipe, message.data(), message.size());
    ASSERT_FALSE(written);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // Room again: the next write goes.
    std::vector<uint8_t> got(message.size());
    // Taking one 4096-byte message off the server frees room for the next write.
    ASSERT_EQ(recv(m_server, got.data(), got.size(), 0), (ssize_t)got.size());
    EXPECT_TRUE(WriteLocalPipeMessage(m_pipe, message.data(), message.size()));
}

TEST_F(LocalPipeTest, ShutdownWakesAReaderAndKeepsTheDescriptor)
{
    Connect();
    BOOL peeked = TRUE;
    DWORD error = 0;
    // Nothing is ever sent to this reader, so the peek blocks until the shutdown ends it.
    std::thread reader([&] {
        size_t size = 0;
        peeked = PeekLocalPipeMessage(m_pipe, &size);
        error = GetLastError();
    });
    // The shutdown must wake the blocked peek with ERROR_BROKEN_PIPE, but the handle itself stays
    // open for TearDown to close.
    ASSERT_TRUE(ShutdownLocalPipe(m_pipe)) << GetLastError();
    reader.join();
    EXPECT_FALSE(peeked);
    EXPECT_EQ(error, ERROR_BROKEN_PIPE);
    // The server sees the end, while the descriptor stays open until its owner closes it.
    uint8_t buffer[8];
    // recv returning 0 is end of stream on the server side.
    EXPECT_EQ(recv(m_server, buffer, sizeof buffer, 0), 0);
    uint32_t uid = 0;
    // The peer's user can still be asked for, which shows the descriptor is still open after the
    // shutdown.
    EXPECT_TRUE(GetLocalPipeServerUser(m_pipe, &uid)) << GetLastError();
}

TEST_F(LocalPipeTest, ServerUserIsThisProcessUser)
{
    Connect();
    uint32_t uid = 0xFFFFFFFF;
    ASSERT_TRUE(GetLocalPipeServerUser(m_pipe, &uid)) << GetLastError();
    EXPECT_EQ(uid, (uint32_t)geteuid());
    EXPECT_EQ(CurrentProcessUser(), (uint32_t)geteuid());
}

TEST_F(LocalPipeTest, FullBacklogIsBusyUntilTheServerAccepts)
{
    TempDir temp("localpipe-busy");
    std::string path = temp.Sub("pipe");
    // With a backlog of 0, the test expects the filler connection to take the only queue slot, so
    // the next connect is refused as busy.
    Listener listener(path, 0);
    ASSERT_TRUE(listener.Ok());
    LOCAL_PIPE filler = ConnectLocalPipe(path);
    ASSERT_NE(filler, INVALID_LOCAL_PIPE) << GetLastError();

    EXPECT_EQ(ConnectLocalPipe(path), INVALID_LOCAL_PIPE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

    // Accepting the filler frees the queue slot, so a new connect succeeds.
    int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    LOCAL_PIPE second = ConnectLocalPipe(path);
    EXPECT_NE(second, INVALID_LOCAL_PIPE) << GetLastError();
    if (second != INVALID_LOCAL_PIPE)
        CloseLocalPipe(second);
    close(accepted);
    CloseLocalPipe(filler);
}

TEST(LocalPipeConnect, NoServerIsFileNotFound)
{
    TempDir temp("localpipe-none");
    std::string closed = temp.Sub("closed");
    {
        // The destructor closes the listening socket but leaves its file on disk, so a later
        // connect finds the file with nobody listening.
        Listener gone(closed, 1);  // leaves a socket file nobody listens on
        ASSERT_TRUE(gone.Ok());
    }
    std::string plain = temp.WriteFile("plain", "not a socket");
    // The cases are an empty path, a missing file, a socket nobody listens on, a regular file, a
    // directory and a path too long for sun_path. Each of them must map to ERROR_FILE_NOT_FOUND.
    const std::string cases[] = {"", temp.Sub("missing"), closed, plain, temp.Path(), "/" + std::string(200, 'x')};
    for (const std::string& path : cases)
    {
        // Cleared for each case, so the error checked below belongs to that case alone.
        SetLastError(0);
        EXPECT_EQ(ConnectLocalPipe(path), INVALID_LOCAL_PIPE) << path;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << path;
    }
}

}  // namespace
