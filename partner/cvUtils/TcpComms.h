// Host texts and connection descriptions of the partner libraries.
#pragma once
#include <string>
#include "partner/cvUtils/cvException.h"

namespace cvUtils {
namespace TcpComms {
// Marks a port text that gives no port.
constexpr unsigned kNoPort = 4294967295u;

// "host" -> host, defaultPort; "host:port" -> host and the decimal number after the colon (white
// space skipped, reading stops at the first non-digit); no digits, a sign, or a value above
// 4294967295 give kNoPort. A second colon belongs to the port text.
CVUTILS_API void getHostAndPort(const std::wstring& text, unsigned defaultPort, std::wstring& host, unsigned& port);
// "\"host:60779\" (port 60779 (is cvCliSyncServer))", or "\"host\"" for port 0. Throws as
// descriptionOfPort for a port without a service name.
CVUTILS_API std::wstring descriptionOfConnectionTo(const std::wstring& host, unsigned port);
// "\"host\" on my port 60773 (is cvObserverCB)", or "\"host\"" for port 0.
CVUTILS_API std::wstring descriptionOfConnectionFrom(const std::wstring& host, unsigned port);
}  // namespace TcpComms
}  // namespace cvUtils
