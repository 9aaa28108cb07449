// A loopback port for a server a test starts a moment later.
#pragma once
#include <netinet/in.h>
#include <string>

// A port on 127.0.0.1 that no socket held when asked. It is taken below the system's ephemeral
// range: a port of that range can become the local port of any outgoing connection on the
// machine (the suite makes thousands) between the asking and the server's bind, and when that
// range is nearly used up the kernel's own pick for a bind lands on the very ports it then
// hands to new connections. 0 when none was found.
unsigned short PickLoopbackPort();

// The same on another loopback address: "::1" or an IPv4 address of 127/8 (empty: 127.0.0.1).
// 0 when none was found or the address is no loopback address.
unsigned short PickLoopbackPort(const std::string& address);

// The first of count consecutive ports on the address below the ephemeral range, nearly all
// free when asked for a server that binds with address reuse: a server's passive data ports. A server that draws its data ports from the
// whole port space (vsftpd tries a few random ones) fails a transfer once outgoing connections
// hold most of the ephemeral range; one whose kernel-picked data port comes from that range
// fails when it is used up. 0 when none was found.
unsigned short PickLoopbackPortRange(unsigned count, const std::string& address = std::string());

// The first port of the system's ephemeral range.
unsigned EphemeralPortLow();

// The address of a port on 127.0.0.1 (0: any free port at bind).
sockaddr_in LoopbackAddress(unsigned short port);
