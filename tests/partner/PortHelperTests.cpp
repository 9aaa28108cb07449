// Service ports, their descriptions and host texts of the partner libraries.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include "partner/cvUtils/Instancing.h"
#include "partner/cvUtils/TcpComms.h"

namespace {

using namespace cvUtils;

// Runs the call and returns the exception it throws (code 0 when it throws none).
cvException Thrown(const std::function<void()>& call)
{
    // Only cvException is caught; any other exception passes through to the test.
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

TEST(PartnerPorts, InstancePorts)
{
    // Per these cases, instancePort gives base + 16 × instance, with bases 60772 to 60787. For
    // example, 60776 with instance 2 gives 60776 + 32 = 60808. instanceFromPort takes (port −
    // 60772) / 16, so 60772 + 83 gives 5.
    EXPECT_EQ(Instancing::instancePort(60779), 60779u);
    EXPECT_EQ(Instancing::instancePort(60772, 1), 60788u);
    EXPECT_EQ(Instancing::instancePort(60787, 0), 60787u);
    EXPECT_EQ(Instancing::instancePort(60776, 2), 60808u);
    EXPECT_EQ(Instancing::instanceFromPort(60772), 0u);
    EXPECT_EQ(Instancing::instanceFromPort(60787), 0u);
    EXPECT_EQ(Instancing::instanceFromPort(60788), 1u);
    EXPECT_EQ(Instancing::instanceFromPort(60772 + 16 * 5 + 3), 5u);

    struct Case
    {
        std::function<void()> call;
        const wchar_t* message;
    };
    // Every failure throws code 0x80E06007 from module Instancing. 60792 reduces to base 60792 −
    // 16 = 60776, which has no description, the same as 60776 itself.
    const Case failures[] = {
        {[] { Instancing::instancePort(60771, 0); }, L"Expected port >= 60772, given 60771"},
        {[] { Instancing::instancePort(60788, 0); }, L"Expected port <= 60787, given 60788"},
        {[] { Instancing::instancePort(0); }, L"Expected port >= 60772, given 0"},
        {[] { Instancing::instanceFromPort(60771); }, L"Expected port >= 60772"},
        {[] { Instancing::descriptionOfPort(60776); }, L"No description for port 60776 (base port 60776)"},
        {[] { Instancing::descriptionOfPort(60792); }, L"No description for port 60792 (base port 60776)"},
        {[] { Instancing::descriptionOfPort(60786); }, L"No description for port 60786 (base port 60786)"},
        {[] { Instancing::descriptionOfPort(1); }, L"Expected port >= 60772"},
        {[] { TcpComms::descriptionOfConnectionTo(L"h", 60776); }, L"No description for port 60776 (base port 60776)"},
        {[] { TcpComms::descriptionOfConnectionFrom(L"h", 60787); }, L"No description for port 60787 (base port 60787)"},
    };
    for (const Case& c : failures)
    {
        cvException failure = Thrown(c.call);
        EXPECT_EQ(failure.Code(), static_cast<int32_t>(0x80E06007)) << c.message;
        EXPECT_EQ(failure.Module(), L"Instancing");
        EXPECT_EQ(failure.Message(), c.message);
        EXPECT_GT(failure.Line(), 0);
    }
}

TEST(PartnerPorts, Descriptions)
{
    const struct
    {
        unsigned port;
        const wchar_t* text;
    } cases[] = {
        {60772, L"port 60772 (is cvObserver)"},
        {60773, L"port 60773 (is cvObserverCB)"},
        {60773 + 16, L"port 60789 (is instance 1 of cvObserverCB)"},
        {60774, L"port 60774 (is cvTransfer)"},
        {60775, L"port 60775 (is cvTransferCB)"},
        {60777, L"port 60777 (is cvDBServer)"},
        {60778, L"port 60778 (is cvMarshalSync)"},
        {60779, L"port 60779 (is cvCliSyncServer)"},
        {60780, L"port 60780 (is cvArchiveDriver)"},
        {60781, L"port 60781 (is cvArchiveDriverCB)"},
        {60782, L"port 60782 (is DolvastMAM HTTP server)"},
        {60783, L"port 60783 (is WendleSync HTTP server)"},
        {60784, L"port 60784 (is WendleControl HTTP server)"},
        {60785, L"port 60785 (is WendleEngine HTTP server)"},
        {4294967295u, L"port 4294967295 (is instance 268431657 of WendleSync HTTP server)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Instancing::descriptionOfPort(c.port), c.text);

    EXPECT_EQ(TcpComms::descriptionOfConnectionTo(L"srv", 60779), L"\"srv:60779\" (port 60779 (is cvCliSyncServer))");
    // Port 0 leaves out the port part and gives the quoted host alone.
    EXPECT_EQ(TcpComms::descriptionOfConnectionTo(L"srv", 0), L"\"srv\"");
    EXPECT_EQ(TcpComms::descriptionOfConnectionFrom(L"srv", 60773), L"\"srv\" on my port 60773 (is cvObserverCB)");
    EXPECT_EQ(TcpComms::descriptionOfConnectionFrom(L"", 0), L"\"\"");
}

TEST(PartnerPorts, HostAndPortTexts)
{
    const unsigned none = 4294967295u;
    const struct
    {
        const wchar_t* text;
        const wchar_t* host;
        unsigned port;
    } cases[] = {
        {L"host", L"host", 60772},
        {L"", L"", 60772},
        {L"host:61000", L"host", 61000},
        {L"host:", L"host", none},
        {L"h:abc", L"h", none},
        {L"h: 61000", L"h", 61000},
        {L"h:\t 7x", L"h", 7},
        {L"h:-5", L"h", none},
        {L"h:+5", L"h", none},
        {L"h:99999", L"h", 99999},
        {L"h:4294967295", L"h", none},
        {L"h:4294967294", L"h", 4294967294u},
        {L"h:99999999999", L"h", none},
        {L"h:1:2", L"h", 1},
        {L":60779", L"", 60779},
        {L"::1", L"", none},
    };
    for (const auto& c : cases)
    {
        // The starting values differ from every expected result, so each case shows both outputs
        // are written.
        std::wstring host = L"old";
        unsigned port = 1;
        TcpComms::getHostAndPort(c.text, 60772, host, port);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(PartnerPorts, ExceptionsCopyWithTheirFields)
{
    cvException original("cvSocketBase", 42, std::wstring(L"text"), static_cast<int32_t>(0x81407005));
    cvException copy = original;
    EXPECT_EQ(copy.Code(), static_cast<int32_t>(0x81407005));
    EXPECT_EQ(copy.Module(), L"cvSocketBase");
    EXPECT_EQ(copy.Line(), 42);
    EXPECT_EQ(copy.Message(), L"text");
    cvException empty;
    EXPECT_EQ(empty.Code(), 0);
    EXPECT_TRUE(empty.Module().empty());
    // A message passed as a wide character pointer keeps the same text.
    cvException fromPointer("m", 1, L"p", 5);
    EXPECT_EQ(fromPointer.Message(), L"p");
}

}  // namespace
