// scripts/run.sh as a user meets it: the start line and the start page name the ports the service
// really uses, also when the home was made by an earlier run with other settings; a port the
// service could not use is refused before anything starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include "tests/docs/RunScript.h"

namespace {

std::string PageUrl(unsigned short port)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::string StartLineFor(unsigned short port, unsigned short pagePort)
{
    return "TavFlowService on port " + std::to_string(port) + " (127.0.0.1), pages on " + PageUrl(pagePort) +
           "; Ctrl-C stops it.";
}

std::string PortSentence(unsigned short port)
{
    return "answers XML requests on TCP port " + std::to_string(port) + ".";
}

}  // namespace

// The second run reuses the home the first one made: its page server URL is the one the home's
// configuration holds (TAVFLOW_HTTP_URL only shapes a new home), and its request port is the new
// TAVFLOW_PORT, on the start line and on the page the script wrote.
TEST(RunScript, StartLineAndPageShowThePortsInUse)
{
    TempDir folder("runscript");
    const unsigned short firstPort = FreeLoopbackPort();
    const unsigned short pagePort = FreeLoopbackPort();
    {
        RunScript run(folder);
        ASSERT_TRUE(run.Start({{"TAVFLOW_PORT", std::to_string(firstPort)}, {"TAVFLOW_HTTP_URL", PageUrl(pagePort)}}));
        EXPECT_EQ(run.StartLine(), StartLineFor(firstPort, pagePort)) << run.Output();
        const std::string page = HttpGet(pagePort, "/");
        EXPECT_NE(page.find(PortSentence(firstPort)), std::string::npos) << page;
        EXPECT_EQ(run.Stop(), 0) << run.Output();
    }
    const unsigned short secondPort = FreeLoopbackPort();
    const unsigned short unusedPagePort = FreeLoopbackPort();
    {
        RunScript run(folder);
        ASSERT_TRUE(
            run.Start({{"TAVFLOW_PORT", "0" + std::to_string(secondPort)}, {"TAVFLOW_HTTP_URL", PageUrl(unusedPagePort)}}));
        EXPECT_EQ(run.StartLine(), StartLineFor(secondPort, pagePort)) << run.Output();
        EXPECT_NE(run.Output().find("TAVFLOW_HTTP_URL applies to a new home only"), std::string::npos) << run.Output();
        const std::string page = HttpGet(pagePort, "/");
        EXPECT_NE(page.find(PortSentence(secondPort)), std::string::npos) << page;
        EXPECT_EQ(HttpGet(unusedPagePort, "/"), "");
        EXPECT_EQ(run.Stop(), 0) << run.Output();
    }
}

// The service would listen on 3466 instead of a port it cannot read; the script says so and
// starts nothing.
TEST(RunScript, RefusesAPortTheServiceWouldReplace)
{
    for (const char* port : {"34x", "0", "65536", " 80", "-1"})
    {
        SCOPED_TRACE(port);
        TempDir folder("runscript");
        RunScript run(folder);
        EXPECT_EQ(run.RunToEnd({{"TAVFLOW_PORT", port}}), 2) << run.Output();
        EXPECT_NE(run.Output().find("TAVFLOW_PORT must be a port number from 1 to 65535"), std::string::npos)
            << run.Output();
        EXPECT_EQ(run.StartLine(), "");
    }
}

// A second run on the home of a running service stops before it writes anything there (the
// start page with its own port, the plug-in links, the daemon's output), naming the process that
// holds the home; the running one goes on.
TEST(RunScript, RefusesAHomeInUse)
{
    TempDir folder("runscript");
    const unsigned short port = FreeLoopbackPort();
    RunScript first(folder);
    ASSERT_TRUE(first.Start({{"TAVFLOW_PORT", std::to_string(port)}, {"TAVFLOW_HTTP_URL", PageUrl(FreeLoopbackPort())}}));
    const std::string page = folder.ReadFile("home/pages/index.htm");
    const std::string holder = folder.ReadFile("home/TavFlowService.lock");
    ASSERT_FALSE(holder.empty());
    RunScript second(folder);
    EXPECT_EQ(second.RunToEnd({{"TAVFLOW_PORT", std::to_string(FreeLoopbackPort())}}), 1) << second.Output();
    EXPECT_NE(second.Output().find("is in use by the service process " + holder.substr(0, holder.find('\n'))),
              std::string::npos)
        << second.Output();
    EXPECT_EQ(folder.ReadFile("home/pages/index.htm"), page) << "the running one's start page was rewritten";
    RequestClient client(port);
    std::string reply;
    ASSERT_TRUE(client.Send("<Request><SystemStatus/></Request>"));
    EXPECT_TRUE(client.Receive(reply));
    EXPECT_EQ(first.Stop(), 0) << first.Output();
}

// A second run while the first is still in its own start (its daemon up, its service not yet
// holding the home) stops before it writes anything there, naming the run that holds the home;
// the first then starts as if it were alone.
TEST(RunScript, RefusesAHomeWhoseFirstRunIsStillStarting)
{
    namespace fs = std::filesystem;
    TempDir folder("runscript");
    // The programs of this build, with a service program that waits to be let go before it runs.
    const std::string bin = folder.Sub("bin");
    fs::create_directory(bin);
    for (const fs::directory_entry& entry : fs::directory_iterator(ProgramFolderOfTests()))
    {
        if (entry.path().filename() != "TavFlowService")
            fs::create_symlink(entry.path(), bin + "/" + entry.path().filename().string());
    }
    const std::string waiting = folder.Sub("service-waits");
    const std::string go = folder.Sub("service-may-start");
    const std::string service = folder.WriteFile(
        "bin/TavFlowService", "#!/bin/sh\n: > '" + waiting + "'\nwhile [ ! -e '" + go +
                                  "' ]; do sleep 0.05; done\nexec '" + ProgramFolderOfTests() + "TavFlowService' \"$@\"\n");
    fs::permissions(service, fs::perms::owner_all, fs::perm_options::add);

    const unsigned short port = FreeLoopbackPort();
    RunScript first(folder, "first.out");
    bool started = false;
    std::thread starting([&] {
        started = first.Start({{"TAVFLOW_BIN_DIR", bin},
                               {"TAVFLOW_PORT", std::to_string(port)},
                               {"TAVFLOW_HTTP_URL", PageUrl(FreeLoopbackPort())}});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(waiting) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool firstInItsStart = fs::exists(waiting);
    const std::string page = folder.ReadFile("home/pages/index.htm");
    const std::string daemonOutput = folder.ReadFile("home/archive-service.out");

    RunScript second(folder, "second.out");
    const int secondEnd =
        firstInItsStart ? second.RunToEnd({{"TAVFLOW_BIN_DIR", bin}, {"TAVFLOW_PORT", std::to_string(FreeLoopbackPort())}})
                        : -1;
    folder.WriteFile("service-may-start", "");
    starting.join();
    ASSERT_TRUE(firstInItsStart) << first.Output();
    EXPECT_EQ(secondEnd, 1) << second.Output();
    EXPECT_NE(second.Output().find("The home " + first.Home() + " is in use by the run of scripts/run.sh in process " +
                                   std::to_string(first.Pid()) + ";"),
              std::string::npos)
        << second.Output();
    EXPECT_EQ(folder.ReadFile("home/pages/index.htm"), page) << "the first run's start page was rewritten";
    EXPECT_EQ(folder.ReadFile("home/archive-service.out"), daemonOutput) << "the first run's daemon output was cut";
    ASSERT_TRUE(started) << first.Output();
    RequestClient client(port);
    std::string reply;
    ASSERT_TRUE(client.Send("<Request><SystemStatus/></Request>"));
    EXPECT_TRUE(client.Receive(reply));
    EXPECT_EQ(first.Stop(), 0) << first.Output();
}
