// The system requests through the service program itself: a temporary home, a free loopback
// port, the archive service daemon on its own socket and a simulated archive volume.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "tests/service/ServiceProcess.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/system/SystemTestSupport.h"

namespace
{

// Drives the service program as its own process from end to end: each test gets a simulated
// archive volume E, an archive daemon on the service's pipe path, the started service and one
// loopback conversation on the service's port. SetUp keeps that order, and each step asserts, so a
// test body runs only once the client is connected. TearDown closes the conversation first, stops
// the service only if it still runs, then stops the daemon. Ask sends one document and returns the
// parsed reply, recording a failure with the raw reply text and the service output.
class SystemRequestsProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.AddArchiveVolume(L'E');
        ASSERT_TRUE(daemon.Start(service.PipePath(), service.Home().Sub("daemon.out")));
        ASSERT_TRUE(service.Start()) << service.Output();
        // The port is read only after the service has started and is cast to WORD for the
        // Conversation constructor.
        conversation = std::make_unique<Conversation>((WORD)service.Port());
        ASSERT_TRUE(conversation->Client().Connected());
    }
    void TearDown() override
    {
        conversation.reset();
        // A test that shut the service down leaves nothing to stop here.
        if (service.Running())
            service.Stop();
        daemon.Stop();
    }
    XmlElement Ask(const std::string& document)
    {
        XmlElement reply;
        std::string text;
        // On failure the reply stays a default element, so the caller's checks fail as well, and
        // this message shows what was received.
        EXPECT_TRUE(conversation->Ask(document, reply, &text)) << text << service.Output();
        return reply;
    }

    ArchiveSimHarness sim;
    ServiceUnderTest service;
    ArchiveDaemon daemon;
    std::unique_ptr<Conversation> conversation;
};

TEST_F(SystemRequestsProgram, AnswersStatusJobListAndListings)
{
    XmlElement status = Ask("<Request><SystemStatus/></Request>");
    ASSERT_EQ(status.name, "Response");
    EXPECT_EQ(status.ChildText("ProductName"), "Tavrenn Development Release");
    EXPECT_EQ(status.ChildText("ProductVersion"), "7.03.development (03/14/19)");
    EXPECT_EQ(status.ChildText("ArchiveStatus"), "OnLine");
    EXPECT_EQ(status.ChildText("ArchiveRoot"), "\\\\?\\E:\\");
    EXPECT_EQ(status.ChildText("ServerPort"), std::to_string(service.Port()));

    // The JobID of the ListJobs request itself is asked for next, and the status page must list
    // exactly that job as Current.
    std::string listJobs = Ask("<Request><ListJobs/></Request>").ChildText("JobID");
    XmlElement page = Ask(StatusRequest("GetStatus", WideFromUtf8(listJobs)));
    EXPECT_EQ(page.ChildText("State"), "Complete");
    ASSERT_EQ(page.Children("Job").size(), 1u);
    EXPECT_EQ(page.Child("Job")->ChildText("ID"), listJobs);
    EXPECT_EQ(page.Child("Job")->ChildText("State"), "Current");

    // The default volume: one group over every path, one volume set with one volume.
    XmlElement groups = Ask("<Request><ListFileGroups/></Request>");
    ASSERT_EQ(groups.Children("FileGroup").size(), 1u) << service.Output();
    EXPECT_EQ(groups.Child("FileGroup")->ChildText("Name"), "Media");
    EXPECT_NE(groups.Child("FileGroup")->Child("FreeSpace"), nullptr);
    XmlElement sets = Ask("<Request><ListVolumeSets/></Request>");
    ASSERT_EQ(sets.Children("VolumeSet").size(), 1u);
    EXPECT_EQ(sets.Child("VolumeSet")->ChildText("Name"), "Default");
    EXPECT_EQ(sets.Child("VolumeSet")->ChildText("NumVolumes"), "1");
}

TEST_F(SystemRequestsProgram, ShutdownRepliesThenTheServiceExits)
{
    ASSERT_TRUE(conversation->Send("<Request><Shutdown/></Request>"));
    std::string text;
    XmlElement reply;
    ASSERT_TRUE(conversation->Read(text, reply)) << service.Output();
    EXPECT_EQ(reply.name, "Response") << text;
    EXPECT_EQ(reply.ChildText("State"), "Complete");
    // A successful reply carries no Code child.
    EXPECT_EQ(reply.Child("Code"), nullptr);

    // Wait returns the process's exit code, and 0 is expected after a requested shutdown.
    EXPECT_EQ(service.Wait(), 0) << service.Output();
    std::vector<LoggedEvent> events = service.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().id, 2u);  // stopped as on any stop request
    // Nothing listens any more.
    LoopbackClient late((WORD)service.Port());
    EXPECT_FALSE(late.Connected());
}

}  // namespace
