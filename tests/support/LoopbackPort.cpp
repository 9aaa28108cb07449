#include "tests/support/LoopbackPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <random>

namespace
{

// Below this, fixed ports of system services.
constexpr unsigned kLowest = 10000;

// A loopback address to bind, its port set at each try.
struct Where
{
    sockaddr_storage address{};
    socklen_t length = 0;
    bool valid = false;
};

Where Parse(const std::string& text)
{
    Where where;
    if (text == "::1")
    {
        auto* a = reinterpret_cast<sockaddr_in6*>(&where.address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        where.length = sizeof *a;
        where.valid = true;
        return where;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&where.address);
    *a = LoopbackAddress(0);
    where.length = sizeof *a;
    // Test servers stay on loopback.
    where.valid = text.empty() ||
                  (inet_pton(AF_INET, text.c_str(), &a->sin_addr) == 1 && (ntohl(a->sin_addr.s_addr) >> 24) == 127);
    return where;
}

void SetPort(Where& where, unsigned short port)
{
    if (where.address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&where.address)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&where.address)->sin_port = htons(port);
}

// True when a socket could be bound to the port just now (no listener, connection or TIME_WAIT
// holds it; with reuse, as a server binds: no listener or connection); bound gets the port
// bound (for port 0, the kernel's pick).
bool Bindable(Where where, unsigned short port, unsigned short* bound, bool reuse = false)
{
    int fd = socket(where.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    SetPort(where, port);
    auto* address = reinterpret_cast<sockaddr*>(&where.address);
    bool ok = bind(fd, address, where.length) == 0;
    socklen_t length = where.length;
    if (ok && bound && getsockname(fd, address, &length) == 0)
        *bound = ntohs(where.address.ss_family == AF_INET6
                           ? reinterpret_cast<sockaddr_in6*>(&where.address)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&where.address)->sin_port);
    close(fd);
    return ok;
}

// Test programs run side by side: each draws its own sequence.
std::mt19937& Random()
{
    thread_local std::mt19937 random(static_cast<unsigned>(getpid()) * 2654435761u ^
                                     static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return random;
}

}  // namespace

unsigned EphemeralPortLow()
{
    unsigned low = 0;
    unsigned high = 0;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low >> high) || low == 0)
        return 32768;
    return low;
}

sockaddr_in LoopbackAddress(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

namespace
{

// The first of count ports below the ephemeral range of which all but at most spare can be
// bound just now (with reuse: as the server will); 0 when none was found.
unsigned short Draw(const Where& where, unsigned count, unsigned spare, bool reuse)
{
    const unsigned low = EphemeralPortLow();
    if (!where.valid || count == 0 || low < kLowest + count)
        return 0;
    std::uniform_int_distribution<unsigned> draw(kLowest, low - count);
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const unsigned first = draw(Random());
        unsigned taken = 0;
        for (unsigned n = 0; n < count && taken <= spare; ++n)
            taken += Bindable(where, static_cast<unsigned short>(first + n), nullptr, reuse) ? 0 : 1;
        if (taken <= spare)
            return static_cast<unsigned short>(first);
    }
    return 0;
}

}  // namespace

unsigned short PickLoopbackPortRange(unsigned count, const std::string& address)
{
    // The servers bind their data ports with address reuse, so their own connections' TIME_WAIT
    // there is no hindrance. Best none held otherwise (a listener there may stop and start
    // again); a few are borne (the servers try others).
    const Where where = Parse(address);
    const unsigned short first = Draw(where, count, 0, true);
    return first ? first : Draw(where, count, count / 8, true);
}

unsigned short PickLoopbackPort(const std::string& address)
{
    const Where where = Parse(address);
    if (!where.valid)
        return 0;
    if (EphemeralPortLow() > kLowest + 1000)
        if (const unsigned short port = Draw(where, 1, 0, false))
            return port;
    // A machine whose ephemeral range leaves nothing below it: any free port.
    unsigned short port = 0;
    return Bindable(where, 0, &port) ? port : 0;
}

unsigned short PickLoopbackPort()
{
    return PickLoopbackPort(std::string());
}
