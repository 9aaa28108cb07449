// The FTP server fixtures under the conditions of a loaded machine: a picked port that another
// program takes before the server binds it, outgoing connections that hold the ephemeral range,
// and passive data ports that must not come from that range.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "tests/support/FtpServers.h"
#include "tests/support/LoopbackPort.h"

namespace {

// A socket on an address of the fixtures ("", "127.0.0.x" or "::1") and a port.
int SocketOn(const std::string& host, unsigned short port, bool connectTo)
{
    sockaddr_storage address{};
    socklen_t length;
    if (host == "::1")
    {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        length = sizeof *a;
    }
    else
    {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        *a = LoopbackAddress(port);
        if (!host.empty())
            inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // No test here waits on a peer for long, however loaded the machine.
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int rc = connectTo ? connect(fd, reinterpret_cast<sockaddr*>(&address), length)
                             : bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    if (rc != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// A port held the way another program on the machine holds one: a listener, or the local end of
// an outgoing connection (as the kernel gives it to connect()).
class TakenPort
{
public:
    TakenPort(const std::string& host, unsigned short port, bool outgoing)
    {
        m_fd = SocketOn(host, port, false);
        if (m_fd < 0)
            return;
        if (!outgoing)
        {
            m_ok = listen(m_fd, 1) == 0;
            return;
        }
        // The peer of the connection: a listener on a port the kernel picks.
        m_peer = SocketOn(host, 0, false);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        m_ok = m_peer >= 0 && listen(m_peer, 1) == 0 &&
               getsockname(m_peer, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
               connect(m_fd, reinterpret_cast<sockaddr*>(&peer), length) == 0;
    }
    ~TakenPort()
    {
        if (m_fd >= 0)
            close(m_fd);
        if (m_peer >= 0)
            close(m_peer);
    }
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    bool Ok() const { return m_ok; }

private:
    int m_fd = -1;
    int m_peer = -1;
    bool m_ok = false;
};

// A control connection that reads whole replies (the last line of a multi-line one).
class Control
{
public:
    Control(const std::string& host, unsigned short port) : m_fd(SocketOn(host, port, true)) {}
    ~Control()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Connected() const { return m_fd >= 0; }
    std::string Reply()
    {
        for (;;)
        {
            const size_t end = m_buffer.find("\r\n");
            if (end != std::string::npos)
            {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 2);
                if (line.size() >= 4 && line[3] == ' ')
                    return line;
                continue;
            }
            char chunk[4096];
            const ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "(connection ended: " + m_buffer + ")";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    std::string Ask(const std::string& command)
    {
        const std::string line = command + "\r\n";
        if (send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return "(not sent)";
        return Reply();
    }

private:
    int m_fd;
    std::string m_buffer;
};

// The port of a 227 or 229 reply; 0 when it names none.
unsigned PassivePort(const std::string& reply)
{
    unsigned h[6];
    const size_t open = reply.find('(');
    if (reply.rfind("227 ", 0) == 0 && open != std::string::npos &&
        std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) == 6)
        return h[4] * 256 + h[5];
    unsigned port = 0;
    if (reply.rfind("229 ", 0) == 0 && open != std::string::npos && std::sscanf(reply.c_str() + open, "(|||%u|)", &port) == 1)
        return port;
    return 0;
}

struct FixtureCase
{
    const char* name;
    FtpServer::Kind kind;
    std::string mode;
    std::string address;  // pyftpdlib: another 127.0.0.x
    bool ipv6 = false;
};

std::vector<FixtureCase> Cases()
{
    std::vector<FixtureCase> cases = {
        {"vsftpd", FtpServer::Kind::Vsftpd, "plain", ""},
        {"pyftpdlib", FtpServer::Kind::Pyftpdlib, "plain", ""},
        {"pyftpdlib on 127.0.0.3", FtpServer::Kind::Pyftpdlib, "plain", "127.0.0.3"},
        {"raw", FtpServer::Kind::Raw, "bytewise", ""},
    };
    if (FtpServer::Ipv6Available())
        cases.push_back({"pyftpdlib on ::1", FtpServer::Kind::Pyftpdlib, "plain", "", true});
    return cases;
}

FtpServer::Options OptionsOf(const FixtureCase& c)
{
    FtpServer::Options options;
    options.kind = c.kind;
    options.mode = c.mode;
    options.address = c.address;
    options.ipv6 = c.ipv6;
    return options;
}

}  // namespace

// Every server starts, on a port of its own, when its picked port is taken before it binds it:
// the first one by a listener, and afterwards every port the fixture could pick from the
// ephemeral range, by outgoing connections (as on a machine whose connections have used up that
// range, where the kernel hands each port freed by a pick to the next connect()).
TEST(FtpServerFixture, StartsOnAnotherPortWhenItsPickedPortIsTaken)
{
    const unsigned ephemeral = EphemeralPortLow();
    for (const FixtureCase& c : Cases())
    {
        SCOPED_TRACE(c.name);
        const std::string host = c.ipv6 ? "::1" : c.address;
        std::vector<unsigned short> picked;
        std::vector<std::unique_ptr<TakenPort>> taken;
        FtpServer::Options options = OptionsOf(c);
        options.portPicked = [&](unsigned short port) {
            picked.push_back(port);
            if (picked.size() == 1 || port >= ephemeral)
            {
                taken.push_back(std::make_unique<TakenPort>(host, port, picked.size() > 1));
                EXPECT_TRUE(taken.back()->Ok()) << port;
            }
        };
        std::unique_ptr<FtpServer> server;
        try
        {
            server = std::make_unique<FtpServer>(options);
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << "ports picked: " << picked.size() << "\n" << e.what();
            continue;
        }
        ASSERT_GE(picked.size(), 2u);
        EXPECT_EQ(server->Port(), picked.back());
        EXPECT_NE(server->Port(), picked.front());
        EXPECT_LT(server->Port(), ephemeral);
        Control control(host, server->Port());
        ASSERT_TRUE(control.Connected());
        EXPECT_EQ(control.Reply().substr(0, 4), "220 ");
        EXPECT_EQ(control.Ask("QUIT").substr(0, 4), "221 ") << server->Log();
    }
}

// vsftpd and pyftpdlib take their passive data ports from a range of their own below the
// ephemeral range: vsftpd tries nine random ports of the whole port space and answers
// "500 OOPS: vsf_sysutil_bind" when outgoing connections hold them, and a kernel-picked port
// fails when the ephemeral range is used up. Two servers at once each keep to their own.
TEST(FtpServerFixture, PassiveDataPortsComeFromTheServersOwnRange)
{
    const unsigned ephemeral = EphemeralPortLow();
    for (const FixtureCase& c : Cases())
    {
        if (c.kind == FtpServer::Kind::Raw)
            continue;
        SCOPED_TRACE(c.name);
        const std::string host = c.ipv6 ? "::1" : c.address;
        FtpServer first(OptionsOf(c));
        FtpServer second(OptionsOf(c));
        ASSERT_GT(first.PassiveCount(), 0u);
        ASSERT_GT(second.PassiveCount(), 0u);
        EXPECT_LE(first.PassiveFirst() + first.PassiveCount(), ephemeral);
        EXPECT_LE(second.PassiveFirst() + second.PassiveCount(), ephemeral);
        // Not its own control port.
        for (const FtpServer* s : {&first, &second})
            EXPECT_FALSE(s->Port() >= s->PassiveFirst() && s->Port() < s->PassiveFirst() + s->PassiveCount());
        for (FtpServer* server : {&first, &second})
        {
            Control control(host, server->Port());
            ASSERT_TRUE(control.Connected());
            ASSERT_EQ(control.Reply().substr(0, 4), "220 ");
            ASSERT_EQ(control.Ask("USER " + server->User()).substr(0, 4), "331 ");
            ASSERT_EQ(control.Ask("PASS " + server->Password()).substr(0, 4), "230 ");
            std::set<unsigned> ports;
            for (int i = 0; i < 30; ++i)
            {
                const std::string reply = control.Ask(c.ipv6 ? "EPSV" : "PASV");
                const unsigned port = PassivePort(reply);
                ASSERT_NE(port, 0u) << reply << "\n" << server->Log();
                EXPECT_GE(port, server->PassiveFirst()) << reply;
                EXPECT_LT(port, server->PassiveFirst() + server->PassiveCount()) << reply;
                ports.insert(port);
            }
            // Drawn over the range, not one fixed port.
            EXPECT_GT(ports.size(), 1u);
        }
    }
}
