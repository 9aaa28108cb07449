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

unsigned EphemeralLow()
{
    unsigned low = 0;
    unsigned high = 0;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low >> high) || low == 0)
        return 32768;
    return low;
}

// True when a socket could be bound to the port just now (no listener, connection or TIME_WAIT
// holds it).
bool Bindable(unsigned short port, unsigned short* bound)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = LoopbackAddress(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    socklen_t length = sizeof address;
    if (ok && bound && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        *bound = ntohs(address.sin_port);
    close(fd);
    return ok;
}

}  // namespace

sockaddr_in LoopbackAddress(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

unsigned short PickLoopbackPort()
{
    const unsigned low = EphemeralLow();
    if (low > kLowest + 1000)
    {
        // Test programs run side by side: each draws its own sequence.
        thread_local std::mt19937 random(static_cast<unsigned>(getpid()) * 2654435761u ^
                                         static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::uniform_int_distribution<unsigned> draw(kLowest, low - 1);
        for (int attempt = 0; attempt < 1000; ++attempt)
        {
            const auto port = static_cast<unsigned short>(draw(random));
            if (Bindable(port, nullptr))
                return port;
        }
    }
    // A machine whose ephemeral range leaves nothing below it: any free port.
    unsigned short port = 0;
    return Bindable(0, &port) ? port : 0;
}
