// Addresses of either family, name and service look-ups, time-limited connects, UDP datagrams
// and waits over several sockets, all on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "platform/Sockets.h"
#include "platform/WinError.h"
#include "tests/support/LoopbackPort.h"

namespace {

// Closes a socket when the test ends, whatever way it ends.
class Owned
{
public:
    explicit Owned(SOCKET socket = INVALID_SOCKET) : m_socket(socket) {}
    ~Owned() { Reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    void Reset(SOCKET socket = INVALID_SOCKET)
    {
        if (m_socket != INVALID_SOCKET)
            CloseSocket(m_socket);
        m_socket = socket;
    }
    SOCKET Get() const { return m_socket; }
    bool Valid() const { return m_socket != INVALID_SOCKET; }

private:
    SOCKET m_socket;
};

SOCKADDR_IP Loopback(WORD port = 0)
{
    return MakeSocketAddressIp(SOCKET_ADDRESS_LOOPBACK, port);
}

WORD LocalPort(SOCKET socket)
{
    SOCKADDR_IP local{};
    EXPECT_EQ(GetSocketLocalAddress(socket, &local), 0);
    return local.port;
}

// A loopback port with nothing listening on it.
WORD FreePort()
{
    const unsigned short port = PickLoopbackPort();
    EXPECT_NE(port, 0);
    return port;
}

TEST(SocketAddresses, ConvertBetweenFormsAndText)
{
    SOCKADDR_IP ip = MakeSocketAddressIp(0x7F000102, 8021);
    EXPECT_EQ(ip.family, SOCKET_FAMILY_INET);
    EXPECT_EQ(ip.port, 8021);
    EXPECT_EQ(SocketAddressIPv4(ip), 0x7F000102u);
    EXPECT_EQ(SocketAddressText(ip), "127.0.1.2");

    SOCKADDR_IN4 in4{};
    ASSERT_TRUE(SocketAddressIpToIn4(ip, &in4));
    EXPECT_EQ(SocketAddressPort(in4), 8021);
    EXPECT_EQ(in4.address[0], 127);
    EXPECT_EQ(in4.address[3], 2);
    SOCKADDR_IP back = SocketAddressIpFrom(in4);
    EXPECT_EQ(back.port, 8021);
    EXPECT_EQ(SocketAddressIPv4(back), 0x7F000102u);

    SOCKADDR_IP v6{};
    ASSERT_TRUE(ParseSocketAddress("::1", 21, &v6));
    EXPECT_EQ(v6.family, SOCKET_FAMILY_INET6);
    EXPECT_FALSE(SocketAddressIpToIn4(v6, &in4));
    EXPECT_EQ(SocketAddressIPv4(v6), 0u);
    EXPECT_EQ(SocketAddressText(v6), "::1");
    EXPECT_EQ(v6.port, 21);
}

TEST(SocketAddresses, ParseTakesOnlyNumericTexts)
{
    struct Case
    {
        const char* text;
        bool ok;
        WORD family;
        const char* shown;
    };
    const Case cases[] = {
        {"127.0.0.1", true, SOCKET_FAMILY_INET, "127.0.0.1"},
        {"10.20.30.40", true, SOCKET_FAMILY_INET, "10.20.30.40"},
        {"::1", true, SOCKET_FAMILY_INET6, "::1"},
        {"2001:db8:0:0:0:0:0:1", true, SOCKET_FAMILY_INET6, "2001:db8::1"},
        {"::ffff:127.0.0.1", true, SOCKET_FAMILY_INET6, "::ffff:127.0.0.1"},
        {"fe80::1%1", true, SOCKET_FAMILY_INET6, "fe80::1%1"},
        {"127.1", false, 0, ""},
        {"1.2.3.256", false, 0, ""},
        {"1.2.3.4 ", false, 0, ""},
        {"1host", false, 0, ""},
        {"localhost", false, 0, ""},
        {":::", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const Case& c : cases)
    {
        SOCKADDR_IP address{};
        EXPECT_EQ(ParseSocketAddress(c.text, 7, &address), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(address.family, c.family) << c.text;
        EXPECT_EQ(address.port, 7) << c.text;
        EXPECT_EQ(SocketAddressText(address), c.shown) << c.text;
    }
    SOCKADDR_IP address{};
    EXPECT_FALSE(ParseSocketAddress(std::string("127.0.0.1\0junk", 14), 7, &address));
}

TEST(SocketNames, ResolveSplitsTheFamilies)
{
    std::vector<SOCKADDR_IP> v4, v6;
    ASSERT_EQ(ResolveHost("127.0.0.5", &v4, &v6), 0);
    ASSERT_EQ(v4.size(), 1u);
    EXPECT_TRUE(v6.empty());
    EXPECT_EQ(SocketAddressIPv4(v4[0]), 0x7F000005u);
    EXPECT_EQ(v4[0].port, 0);

    ASSERT_EQ(ResolveHost("::1", &v4, &v6), 0);
    EXPECT_TRUE(v4.empty());
    ASSERT_EQ(v6.size(), 1u);
    EXPECT_EQ(SocketAddressText(v6[0]), "::1");

    // localhost is in every hosts file; its IPv4 list holds 127.0.0.1 once, whatever else it has.
    ASSERT_EQ(ResolveHost("localhost", &v4, nullptr), 0);
    int loopbacks = 0;
    for (const SOCKADDR_IP& address : v4)
    {
        EXPECT_EQ(address.family, SOCKET_FAMILY_INET);
        loopbacks += SocketAddressIPv4(address) == SOCKET_ADDRESS_LOOPBACK;
    }
    EXPECT_EQ(loopbacks, 1);
}

TEST(SocketNames, UnknownNamesFailWithASocketCode)
{
    std::vector<SOCKADDR_IP> v4{Loopback()}, v6{Loopback()};
    EXPECT_EQ(ResolveHost("", &v4, &v6), WSAHOST_NOT_FOUND);
    EXPECT_TRUE(v4.empty());
    EXPECT_TRUE(v6.empty());
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);

    v4.push_back(Loopback());
    // The reserved top-level domain never resolves; without a resolver the answer is "try
    // again" rather than "not found", so any look-up failure is accepted here.
    int code = ResolveHost("no-such-host.invalid", &v4, &v6);
    EXPECT_TRUE(code == WSAHOST_NOT_FOUND || code == WSATRY_AGAIN || code == WSANO_DATA ||
                code == WSANO_RECOVERY)
        << code;
    EXPECT_EQ(WSAGetLastError(), code);
    EXPECT_TRUE(v4.empty());
    EXPECT_EQ(ResolveHost(std::string("local\0host", 10), &v4, &v6), WSAHOST_NOT_FOUND);
}

TEST(SocketNames, ServicePorts)
{
    struct Case
    {
        const char* service;
        const char* protocol;
        int port;  // -1: not found
    };
    const Case cases[] = {
        {"ftp", "tcp", 21},  {"syslog", "udp", 514},       {"8021", "tcp", 8021},
        {"65535", "udp", 65535}, {"no-such-service", "tcp", -1}, {"", "tcp", -1},
        {"021", "tcp", 21},
    };
    for (const Case& c : cases)
    {
        WORD port = 1;
        int rc = LookupServicePort(c.service, c.protocol, &port);
        if (c.port < 0)
        {
            EXPECT_EQ(rc, SOCKET_ERROR) << c.service;
            EXPECT_NE(WSAGetLastError(), 0) << c.service;
        }
        else
        {
            EXPECT_EQ(rc, 0) << c.service;
            EXPECT_EQ(port, c.port) << c.service;
        }
    }
}

// A port number out of range, or with anything but digits, is refused: the resolver would keep
// only its low 16 bits (90536 became 25000).
TEST(SocketNames, PortNumbersOutOfRangeAreRefused)
{
    for (const char* text : {"90536", "65536", "0", "00000", "4294967317", "21a", "-21", "+21", " 21", "2 1",
                             "99999999999999999999"})
    {
        WORD port = 1;
        EXPECT_EQ(LookupServicePort(text, "tcp", &port), SOCKET_ERROR) << text;
        EXPECT_EQ(WSAGetLastError(), ERROR_INVALID_PARAMETER) << text;
        EXPECT_EQ(port, 1) << text;
    }
}

TEST(SocketConnect, ConnectsWithinTheLimitAndKnowsBothEnds)
{
    Owned listener(ListenTcp(Loopback(), 4));
    ASSERT_TRUE(listener.Valid());
    WORD port = LocalPort(listener.Get());

    Owned client(ConnectTcp(Loopback(port), 5000));
    ASSERT_TRUE(client.Valid()) << WSAGetLastError();
    SOCKADDR_IP peer{};
    Owned server(AcceptTcp(listener.Get(), &peer));
    ASSERT_TRUE(server.Valid());

    SOCKADDR_IP clientPeer{}, clientLocal{};
    ASSERT_EQ(GetSocketPeerAddress(client.Get(), &clientPeer), 0);
    ASSERT_EQ(GetSocketLocalAddress(client.Get(), &clientLocal), 0);
    EXPECT_EQ(clientPeer.port, port);
    EXPECT_EQ(SocketAddressIPv4(clientPeer), SOCKET_ADDRESS_LOOPBACK);
    EXPECT_EQ(peer.port, clientLocal.port);
    EXPECT_EQ(SocketAddressText(peer), "127.0.0.1");

    // The socket is blocking again after the time-limited connect: a receive waits for data.
    ASSERT_EQ(SendAll(server.Get(), "hi", 2), 0);
    char buffer[4] = {};
    EXPECT_EQ(ReceiveSome(client.Get(), buffer, sizeof(buffer)), 2);
    EXPECT_EQ(std::string(buffer, 2), "hi");
}

// The request engine turns the hold-back of small writes off on each accepted connection.
TEST(SocketConnect, NoDelayTurnsOnAndOffAndFailsOnAClosedSocket)
{
    Owned listener(ListenTcp(Loopback(), 4));
    ASSERT_TRUE(listener.Valid());
    Owned client(ConnectTcp(Loopback(LocalPort(listener.Get())), 5000));
    ASSERT_TRUE(client.Valid()) << WSAGetLastError();
    Owned server(AcceptTcp(listener.Get(), nullptr));
    ASSERT_TRUE(server.Valid());
    auto noDelay = [&] {
        int value = -1;
        socklen_t length = sizeof(value);
        EXPECT_EQ(getsockopt(server.Get(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
        return value != 0;
    };
    EXPECT_FALSE(noDelay());
    ASSERT_EQ(SetSocketNoDelay(server.Get(), true), 0);
    EXPECT_TRUE(noDelay());
    ASSERT_EQ(SetSocketNoDelay(server.Get(), false), 0);
    EXPECT_FALSE(noDelay());
    EXPECT_EQ(SetSocketNoDelay(INVALID_SOCKET, true), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEBADF);
}

TEST(SocketConnect, OpenThenConnectAndInfiniteLimit)
{
    Owned listener(ListenTcp(Loopback(), 4));
    ASSERT_TRUE(listener.Valid());
    Owned client(OpenTcpSocket(SOCKET_FAMILY_INET));
    ASSERT_TRUE(client.Valid());
    SOCKADDR_IP peer{};
    EXPECT_EQ(GetSocketPeerAddress(client.Get(), &peer), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    ASSERT_EQ(ConnectSocket(client.Get(), Loopback(LocalPort(listener.Get())), INFINITE), 0);
    EXPECT_EQ(GetSocketPeerAddress(client.Get(), &peer), 0);
}

TEST(SocketConnect, RefusedAndTimedOut)
{
    for (DWORD limit : {DWORD(2000), INFINITE})
    {
        Owned refused(ConnectTcp(Loopback(FreePort()), limit));
        EXPECT_FALSE(refused.Valid());
        EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    }

    // A listener that never accepts: once its queue is full, further handshakes get no answer
    // and the connect runs into its limit.
    Owned listener(ListenTcp(Loopback(), 1));
    ASSERT_TRUE(listener.Valid());
    SOCKADDR_IP remote = Loopback(LocalPort(listener.Get()));
    std::vector<SOCKET> open;
    bool timedOut = false;
    for (int i = 0; i < 16 && !timedOut; ++i)
    {
        SOCKET s = ConnectTcp(remote, 300);
        if (s != INVALID_SOCKET)
            open.push_back(s);
        else
        {
            EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
            timedOut = true;
        }
    }
    for (SOCKET s : open)
        CloseSocket(s);
    EXPECT_TRUE(timedOut);
}

TEST(SocketConnect, IPv6Loopback)
{
    SOCKADDR_IP local{};
    ASSERT_TRUE(ParseSocketAddress("::1", 0, &local));
    Owned listener(ListenTcp(local, 4));
    if (!listener.Valid())
        GTEST_SKIP() << "no IPv6 loopback here (" << WSAGetLastError() << ")";
    SOCKADDR_IP bound{};
    ASSERT_EQ(GetSocketLocalAddress(listener.Get(), &bound), 0);
    EXPECT_EQ(bound.family, SOCKET_FAMILY_INET6);
    Owned client(ConnectTcp(bound, 5000));
    ASSERT_TRUE(client.Valid()) << WSAGetLastError();
    SOCKADDR_IP peer{};
    Owned server(AcceptTcp(listener.Get(), &peer));
    ASSERT_TRUE(server.Valid());
    EXPECT_EQ(peer.family, SOCKET_FAMILY_INET6);
    EXPECT_EQ(SocketAddressText(peer), "::1");
    SOCKADDR_IP clientPeer{};
    ASSERT_EQ(GetSocketPeerAddress(client.Get(), &clientPeer), 0);
    EXPECT_EQ(clientPeer.port, bound.port);
}

TEST(SocketUdp, DatagramsArriveOneByOneEmptyOnesIncluded)
{
    Owned receiver(OpenUdp(Loopback()));
    ASSERT_TRUE(receiver.Valid());
    Owned sender(OpenUdp(MakeSocketAddressIp(SOCKET_ADDRESS_ANY, 0)));
    ASSERT_TRUE(sender.Valid());
    ASSERT_EQ(ConnectSocket(sender.Get(), Loopback(LocalPort(receiver.Get())), 1000), 0);

    EXPECT_EQ(SendDatagram(sender.Get(), "abc", 3), 3);
    EXPECT_EQ(SendDatagram(sender.Get(), "", 0), 0);
    EXPECT_EQ(SendDatagram(sender.Get(), "defg", 4), 4);

    char buffer[16];
    const int expected[] = {3, 0, 4};
    for (int size : expected)
    {
        ASSERT_EQ(WaitReadable(receiver.Get(), 5000), 1);
        EXPECT_EQ(ReceiveSome(receiver.Get(), buffer, sizeof(buffer)), size);
    }
    EXPECT_EQ(std::string(buffer, 4), "defg");

}

TEST(SocketWait, SocketsAndPollablesTogether)
{
    Owned listener(ListenTcp(Loopback(), 4));
    ASSERT_TRUE(listener.Valid());
    Owned client(ConnectTcp(Loopback(LocalPort(listener.Get())), 5000));
    ASSERT_TRUE(client.Valid());
    Owned server(AcceptTcp(listener.Get(), nullptr));
    ASSERT_TRUE(server.Valid());
    // A UDP socket's descriptor stands in for a pollable event: it reads ready while a datagram waits.
    Owned event(OpenUdp(Loopback()));
    Owned setter(OpenUdp(Loopback()));
    ASSERT_EQ(ConnectSocket(setter.Get(), Loopback(LocalPort(event.Get())), 1000), 0);

    SOCKET_WAIT sockets[] = {{client.Get(), SOCKET_WAIT_READ, 99}};
    POLLABLE_WAIT events[] = {{event.Get(), true}};
    EXPECT_EQ(WaitSockets(sockets, events, 50), 0);
    EXPECT_EQ(sockets[0].found, 0u);
    EXPECT_FALSE(events[0].ready);

    // Writable at once; a read is still not ready.
    SOCKET_WAIT both[] = {{client.Get(), SOCKET_WAIT_READ | SOCKET_WAIT_WRITE, 0}};
    EXPECT_EQ(WaitSockets(both, {}, 5000), 1);
    EXPECT_EQ(both[0].found, SOCKET_WAIT_WRITE);

    // An event set from another thread ends an unlimited wait.
    std::thread other([&] { SendDatagram(setter.Get(), "!", 1); });
    EXPECT_EQ(WaitSockets(sockets, events, INFINITE), 1);
    other.join();
    EXPECT_TRUE(events[0].ready);
    EXPECT_EQ(sockets[0].found, 0u);

    // Data on the socket as well: both count.
    ASSERT_EQ(SendAll(server.Get(), "x", 1), 0);
    ASSERT_EQ(WaitReadable(client.Get(), 5000), 1);
    EXPECT_EQ(WaitSockets(sockets, events, 5000), 2);
    EXPECT_EQ(sockets[0].found, SOCKET_WAIT_READ);

    // A peer that has gone: readable (the read then returns 0), and marked once fully closed.
    char byte;
    ASSERT_EQ(ReceiveSome(client.Get(), &byte, 1), 1);
    server.Reset();
    EXPECT_EQ(WaitSockets(sockets, {}, 5000), 1);
    EXPECT_TRUE(sockets[0].found & SOCKET_WAIT_READ);
    EXPECT_EQ(ReceiveSome(client.Get(), &byte, 1), 0);
}

}  // namespace

// SendSome never waits: once the peer stops reading it reports WSAEWOULDBLOCK, and what it did
// send arrives whole and in order.
TEST(SocketSend, SendSomeStopsWhenThePeerDoesNotRead)
{
    Owned listener(ListenTcp(Loopback(), 4));
    ASSERT_TRUE(listener.Valid());
    Owned client(ConnectTcp(Loopback(LocalPort(listener.Get())), 5000));
    ASSERT_TRUE(client.Valid());
    Owned server(AcceptTcp(listener.Get(), nullptr));
    ASSERT_TRUE(server.Valid());

    std::vector<char> block(65536);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i % 251);
    size_t total = 0;
    int last = 0;
    for (int i = 0; i < 100000; ++i)
    {
        size_t offset = total % block.size();
        last = SendSome(client.Get(), block.data() + offset, block.size() - offset);
        if (last == SOCKET_ERROR)
            break;
        total += static_cast<size_t>(last);
    }
    ASSERT_EQ(last, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_GT(total, 0u);

    std::vector<char> received(total);
    size_t got = 0;
    while (got < total)
    {
        int n = ReceiveSome(server.Get(), received.data() + got, total - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < total; ++i)
        ASSERT_EQ(received[i], block[i % block.size()]) << i;
}

// A cancelled network scope ends the waits of the sockets opened while it was current (a receive
// blocked on another thread returns), and every later open in it fails; a socket closed before
// the cancel has left the scope, so the descriptor number given out again is not touched.
TEST(SocketNetworkScope, CancelEndsTheWaitsOfItsSocketsOnly)
{
    Owned listener(ListenTcp(Loopback(), 8));
    ASSERT_TRUE(listener.Valid());
    SOCKADDR_IP bound{};
    ASSERT_EQ(GetSocketLocalAddress(listener.Get(), &bound), 0);

    CNetworkScope scope;
    Owned waiting, early;
    {
        CNetworkScopeUse use(&scope);
        waiting.Reset(ConnectTcp(Loopback(bound.port), 10000));
        early.Reset(ConnectTcp(Loopback(bound.port), 10000));
    }
    ASSERT_TRUE(waiting.Valid() && early.Valid());
    EXPECT_EQ(scope.SocketCount(), 2u);
    Owned servedWaiting(AcceptTcp(listener.Get(), static_cast<SOCKADDR_IP*>(nullptr)));
    Owned servedEarly(AcceptTcp(listener.Get(), static_cast<SOCKADDR_IP*>(nullptr)));
    // Closed before the cancel: its number may go to an unrelated socket, made outside the scope.
    early.Reset();
    EXPECT_EQ(scope.SocketCount(), 1u);
    Owned unrelated(ConnectTcp(Loopback(bound.port), 10000));
    ASSERT_TRUE(unrelated.Valid());
    Owned servedUnrelated(AcceptTcp(listener.Get(), static_cast<SOCKADDR_IP*>(nullptr)));

    int received = 1;
    std::thread receiver([&] {
        char byte;
        received = ReceiveSome(waiting.Get(), &byte, 1);
    });
    scope.Cancel();
    receiver.join();
    EXPECT_EQ(received, 0) << "the receive ends as at the end of the stream";
    EXPECT_TRUE(scope.IsCancelled());

    // The unrelated socket still works both ways.
    ASSERT_EQ(SendAll(unrelated.Get(), "x", 1), 0);
    char byte = 0;
    EXPECT_EQ(ReceiveSome(servedUnrelated.Get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');

    // Nothing new opens in a cancelled scope.
    CNetworkScopeUse use(&scope);
    EXPECT_EQ(ConnectTcp(Loopback(bound.port), 10000), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAECONNABORTED);
    EXPECT_EQ(ListenTcp(Loopback(), 1), INVALID_SOCKET);
}
