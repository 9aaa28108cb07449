// SystemStatus with the archive service answering and silent, and Shutdown inside the test
// process (the stop of the own service replaced), through the request port.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>
#include "service/TavFlowService.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/system/SystemTestSupport.h"

namespace
{

// Runs the request engine inside the test process and talks to it over a loopback conversation. It
// covers SystemStatus with the simulated archive answering or failing, and Shutdown with the
// service stopper replaced. Each test adds an archive volume if it needs one and then calls
// StartEngine, which builds the engine, asserts that it configured and opens the conversation.
// TearDown closes the conversation before the engine is destroyed and clears the stopper, whose
// lambdas capture the test's locals by reference and must not outlive them. Ask records a failure
// with the raw reply text when sending, reading or parsing fails.
class ServiceSideRequests : public ::testing::Test
{
protected:
    // The test home is touched before any engine is built.
    void SetUp() override { TestHome::Get(); }
    void TearDown() override
    {
        conversation.reset();
        engine.reset();
        SetOwnServiceStopper({});
    }
    void StartEngine()
    {
        engine = std::make_unique<SystemEngine>();
        ASSERT_TRUE(engine->configured.IsOK()) << Describe(engine->configured);
        // ASSERT_TRUE returns only from this function, so the conversation is opened only for an
        // engine that configured.
        conversation = std::make_unique<Conversation>(engine->Port());
    }
    XmlElement Ask(const std::string& document)
    {
        XmlElement reply;
        std::string text;
        EXPECT_TRUE(conversation->Ask(document, reply, &text)) << text;
        return reply;
    }

    ArchiveSimHarness archive;
    std::unique_ptr<SystemEngine> engine;
    std::unique_ptr<Conversation> conversation;
};

// ---- SystemStatus -------------------------------------------------------------------------------------

struct ArchiveCase
{
    const char* name;
    DWORD error;  // what the archive service answers the archive information with (0: it answers)
};

// Names the parameter by its case name in gtest messages instead of dumping its bytes.
void PrintTo(const ArchiveCase& c, std::ostream* os)
{
    *os << c.name;
}

class SystemStatusArchive : public ServiceSideRequests, public ::testing::WithParamInterface<ArchiveCase>
{
};

TEST_P(SystemStatusArchive, ReportsTheProductTheArchiveAndTheConnection)
{
    const ArchiveCase& c = GetParam();
    archive.AddArchiveVolume(L'E');
    StartEngine();
    // Only the failing cases make the archive service answer, with the given error, the same code
    // whose requests are counted below.
    if (c.error)
        engine->service.Fail(0x93000, c.error);

    XmlElement reply = Ask("<Request><SystemStatus/></Request>");
    // The archive's silence is reported, not a failure of the request.
    ASSERT_EQ(reply.name, "Response");
    // The reply's children must appear in exactly this order, with ArchiveError after
    // ProductVersion only when the archive failed.
    std::vector<std::string> names{"State", "ProductName", "ProductVersion"};
    if (c.error)
        names.push_back("ArchiveError");
    for (const char* name : {"ArchiveStatus", "ArchiveRoot", "ServerIPAddress", "ServerPort", "ClientIPAddress",
                             "ClientPort"})
        names.push_back(name);
    EXPECT_EQ(reply.ChildNames(), names);

    EXPECT_EQ(reply.ChildText("State"), "Complete");
    EXPECT_EQ(reply.ChildText("ProductName"), "Tavrenn Development Release");
    EXPECT_EQ(reply.ChildText("ProductVersion"), "7.03.development (03/14/19)");
    EXPECT_EQ(reply.ChildText("ArchiveStatus"), c.error ? "Offline" : "OnLine");
    EXPECT_EQ(reply.ChildText("ArchiveRoot"), "\\\\?\\E:\\");
    if (c.error)
    {
        // The expected message is the one CErrorNumber::OsError forms for this error code,
        // narrowed to compare with the reply's text.
        CStatus failure = CErrorNumber::OsError("ArchiveInterface", 1, c.error);
        EXPECT_EQ(reply.ChildText("ArchiveError"), Narrow(failure.ErrorMessage()));
    }
    EXPECT_EQ(reply.ChildText("ServerIPAddress"), "127.0.0.1");
    EXPECT_EQ(reply.ChildText("ServerPort"), std::to_string(engine->Port()));
    EXPECT_EQ(reply.ChildText("ClientIPAddress"), "127.0.0.1");
    // The system picks the client port, so the test checks only that it is not 0.
    EXPECT_NE(reply.ChildText("ClientPort"), "0");
    // The archive was asked for its information once.
    EXPECT_GE(engine->service.Requests(0x93000).size(), 1u);
}

// The lambda turns each case name into the test's suffix, as in
// Archive/SystemStatusArchive.ReportsTheProductTheArchiveAndTheConnection/Answers.
INSTANTIATE_TEST_SUITE_P(Archive, SystemStatusArchive,
                         ::testing::Values(ArchiveCase{"Answers", 0},
                                           ArchiveCase{"ServiceGone", 233},  // ERROR_PIPE_NOT_CONNECTED
                                           // An unknown code: the older form is asked and fails too.
                                           ArchiveCase{"ServiceRefuses", 87}),
                         [](const ::testing::TestParamInfo<ArchiveCase>& info) {
                             return std::string(info.param.name);
                         });

// The connection's addresses are its own, asked again on the same connection or another one.
TEST_F(ServiceSideRequests, SystemStatusAddressesAreEachConnectionsOwn)
{
    archive.AddArchiveVolume(L'E');
    StartEngine();
    // The second connection is opened before any request, so it holds its own client port through
    // both rounds.
    Conversation other(engine->Port());
    std::vector<XmlElement> first, second;
    // Each round asks both connections once, so each connection answers twice.
    for (int round = 0; round < 2; ++round)
    {
        first.push_back(Ask("<Request><SystemStatus/></Request>"));
        XmlElement reply;
        std::string text;
        ASSERT_TRUE(other.Ask("<Request><SystemStatus/></Request>", reply, &text)) << text;
        second.push_back(reply);
    }
    for (const std::vector<XmlElement>* replies : {&first, &second})
    {
        for (const XmlElement& reply : *replies)
        {
            ASSERT_EQ(reply.name, "Response");
            EXPECT_EQ(reply.ChildText("ServerIPAddress"), "127.0.0.1");
            EXPECT_EQ(reply.ChildText("ServerPort"), std::to_string(engine->Port()));
        }
        // Both answers on one connection carry the same client port.
        EXPECT_EQ((*replies)[0].ChildText("ClientPort"), (*replies)[1].ChildText("ClientPort"));
    }
    // The two connections report different client ports.
    EXPECT_NE(first[0].ChildText("ClientPort"), second[0].ChildText("ClientPort"));
}

TEST_F(ServiceSideRequests, SystemStatusWithoutArchiveDriveFaults)
{
    // No archive volume is added here, so the request faults instead of answering.
    StartEngine();
    XmlElement reply = Ask("<Request><SystemStatus/></Request>");
    ASSERT_EQ(reply.name, "Fault");
    // The Event holds the code as decimal text.
    EXPECT_EQ(reply.ChildText("Event"), std::to_string(0xC0001388u));
    EXPECT_EQ(reply.Child("ProductName"), nullptr);
}

TEST_F(ServiceSideRequests, SystemStatusCarriesTheJobVariables)
{
    archive.AddArchiveVolume(L'E');
    StartEngine();
    // The JobVariable's Name becomes an element name, with its Select value as the text, inside
    // one Variable child.
    XmlElement reply = Ask("<Request><SystemStatus><JobVariable Name=\"Site\" Select=\"North\"/></SystemStatus>"
                           "</Request>");
    ASSERT_EQ(reply.name, "Response");
    std::vector<const XmlElement*> variables = reply.Children("Variable");
    ASSERT_EQ(variables.size(), 1u);
    EXPECT_EQ(variables[0]->ChildText("Site"), "North");
}

// ---- Shutdown -----------------------------------------------------------------------------------------

TEST_F(ServiceSideRequests, ShutdownAnswersBeforeTheServiceStopsThenReportsItself)
{
    StartEngine();
    // Atomics are used because the stopper runs apart from the test thread, which waits on
    // stopped.
    std::atomic<int> stops{0};
    std::atomic<bool> stopped{false};
    std::string beforeStop;
    // The stop finds the early reply already on the connection.
    SetOwnServiceStopper([&]() -> HRESULT {
        // Only the first call reads, and any further call would still raise stops and fail the
        // final check.
        if (++stops == 1)
        {
            // The read, with a 10-second limit, happens while the stop is in progress, so it shows
            // the early reply was sent before the stop.
            conversation->Client().ReadReply(beforeStop, 10);
            stopped.store(true);
        }
        return S_OK;
    });
    ASSERT_TRUE(conversation->Send("<Request><Shutdown/></Request>"));
    // A false result means the stopper never finished its read in time.
    ASSERT_TRUE(WaitFor([&] { return stopped.load(); }));

    XmlElement early;
    ASSERT_TRUE(ParseXml(beforeStop, early)) << beforeStop;
    EXPECT_EQ(early.name, "Response");
    EXPECT_EQ(early.ChildText("State"), "Complete");
    EXPECT_EQ(early.Child("Code"), nullptr);

    // The request then ends like any request without job: its own reply follows.
    std::string text;
    XmlElement last;
    ASSERT_TRUE(conversation->Read(text, last)) << text;
    EXPECT_EQ(last.name, "Response");
    EXPECT_EQ(last.ChildText("State"), "Complete");
    // One Shutdown request ran the stopper exactly once.
    EXPECT_EQ(stops.load(), 1);
}

TEST_F(ServiceSideRequests, ShutdownWhoseStopFailsReportsTheFailure)
{
    StartEngine();
    std::atomic<int> stops{0};
    SetOwnServiceStopper([&]() -> HRESULT {
        ++stops;
        // E_ACCESSDENIED wraps the Win32 access-denied code, which the Fault reports as Code 5.
        return E_ACCESSDENIED;
    });
    // The early reply is still a Response, and the failure comes in the second reply.
    XmlElement early = Ask("<Request><Shutdown/></Request>");
    EXPECT_EQ(early.name, "Response");

    std::string text;
    XmlElement last;
    ASSERT_TRUE(conversation->Read(text, last)) << text;
    ASSERT_EQ(last.name, "Fault") << text;
    EXPECT_EQ(last.ChildText("Code"), "5");
    EXPECT_EQ(last.ChildText("Event"), std::to_string(0xC0000BB8u));
    ASSERT_NE(last.Child("Class"), nullptr);
    // The Fault's Class element carries the HRESULT.
    EXPECT_NE(last.Child("Class")->Child("HRESULT"), nullptr);
    EXPECT_EQ(stops.load(), 1);
}

}  // namespace
