// A loopback port for a server a test starts a moment later.
#pragma once
#include <netinet/in.h>

// A port on 127.0.0.1 that no socket held when asked. It is taken below the system's ephemeral
// range: a port of that range can become the local port of any outgoing connection on the
// machine (the suite makes thousands) between the asking and the server's bind. 0 when none
// was found.
unsigned short PickLoopbackPort();

// The address of a port on 127.0.0.1 (0: any free port at bind).
sockaddr_in LoopbackAddress(unsigned short port);
