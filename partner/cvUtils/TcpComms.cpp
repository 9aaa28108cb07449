/*
 * Splits host texts at their first colon and builds quoted connection descriptions. Port names
 * come from Instancing::descriptionOfPort, so a nonzero port without a service name makes both
 * descriptions throw.
 */
#include "partner/cvUtils/TcpComms.h"
#include <cstdint>
#include <locale>
#include "partner/cvUtils/Instancing.h"

namespace cvUtils {
namespace TcpComms {

void getHostAndPort(const std::wstring& text, unsigned defaultPort, std::wstring& host, unsigned& port)
{
    size_t colon = text.find(L':');
    if (colon == std::wstring::npos)
    {
        host = text;
        port = defaultPort;
        return;
    }
    host = text.substr(0, colon);
    // kNoPort stays in place on every early return: no digits, a sign, or a value that is too
    // large.
    port = kNoPort;
    // Read by hand: a stream extraction would store 0 for "abc" and wrap "-5" around.
    std::locale locale;
    size_t at = colon + 1;
    while (at < text.size() && std::isspace(text[at], locale))
        ++at;
    uint64_t value = 0;
    bool digits = false;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at)
    {
        digits = true;
        value = value * 10 + static_cast<uint64_t>(text[at] - L'0');
        // This is checked after each digit, so value never exceeds kNoPort before the next
        // multiply and the uint64_t can't overflow. For example, "4294967296" returns with
        // kNoPort.
        if (value > kNoPort)
            return;
    }
    if (digits)
        port = static_cast<unsigned>(value);
}

std::wstring descriptionOfConnectionTo(const std::wstring& host, unsigned port)
{
    // Port 0 skips the service lookup, so this form never throws.
    if (port == 0)
        return L"\"" + host + L"\"";
    return L"\"" + host + L":" + std::to_wstring(port) + L"\" (" + Instancing::descriptionOfPort(port) + L")";
}

std::wstring descriptionOfConnectionFrom(const std::wstring& host, unsigned port)
{
    if (port == 0)
        return L"\"" + host + L"\"";
    return L"\"" + host + L"\" on my " + Instancing::descriptionOfPort(port);
}

}  // namespace TcpComms
}  // namespace cvUtils
