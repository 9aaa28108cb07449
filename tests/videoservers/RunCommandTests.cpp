// The run command as a new user starts it: scripts/run.sh on a fresh home (the program folder
// built already), every plug-in of the build linked in, and the Vantory item that
// docs/videoservers.md shows archiving from a Vantory server's FTP service as written there.
#include <gtest/gtest.h>

#include <signal.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "platform/Strings.h"
#include "tests/request/RequestTestSupport.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/FtpServers.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string TextOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The children of a process, and theirs.
std::vector<pid_t> Descendants(pid_t pid)
{
    std::vector<pid_t> found;
    std::istringstream children(TextOf("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    pid_t child;
    while (children >> child)
    {
        for (pid_t below : Descendants(child))
            found.push_back(below);
        found.push_back(child);
    }
    return found;
}

// The Haulwicks.xml that docs/videoservers.md shows, with the server's port and login in place of
// the example's (2121, user, secret).
std::string DocumentedVantoryItem(const FtpServer& server)
{
    std::istringstream docs(TextOf(std::string(TAVFLOW_SOURCE_DIR) + "/docs/videoservers.md"));
    std::string line, item;
    bool inside = false;
    while (std::getline(docs, line))
    {
        if (line == "    <?xml version=\"1.0\" encoding=\"UTF-8\"?>" || line == "    <HaulwickList>")
            inside = true;
        if (inside)
            item += line.substr(std::min<size_t>(4, line.size())) + "\n";
        if (line == "    </HaulwickList>")
            break;
    }
    for (const auto& [example, value] : std::vector<std::pair<std::string, std::string>>{
             {"<Port>2121</Port>", "<Port>" + std::to_string(server.Port()) + "</Port>"},
             {"<User>user</User>", "<User>" + server.User() + "</User>"},
             {"<Password>secret</Password>", "<Password>" + server.Password() + "</Password>"}})
    {
        const size_t at = item.find(example);
        EXPECT_NE(at, std::string::npos) << example << " in\n" << item;
        if (at != std::string::npos)
            item.replace(at, example.size(), value);
    }
    return item;
}

std::string AskOnce(unsigned short port, const std::string& request)
{
    RequestClient client(port);
    std::string reply;
    if (client.Connected() && client.Send(request))
        client.Receive(reply);
    return reply;
}

class RunCommand : public testing::Test
{
protected:
    void TearDown() override
    {
        if (m_run.Running())
        {
            // Whatever the script started goes with it: the service and the archive daemon.
            for (pid_t pid : Descendants(m_run.Pid()))
                kill(pid, SIGKILL);
            m_run.Signal(SIGKILL);
            m_run.Wait(10000);
        }
        if (HasFailure())
            std::fprintf(stderr, "run.sh output:\n%s\n", TextOf(m_work.Sub("run.out")).c_str());
    }

    TempDir m_work{"tavrun"};
    ChildProcess m_run;
};

TEST_F(RunCommand, ServesEveryPluginOfTheBuildAndTheDocumentedVantoryItem)
{
    FtpServer::Options options;
    options.mode = "vantory";
    FtpServer server(options);
    WriteWholeFile(server.Path("clip7"), PatternBytes(250000, 7));
    WriteWholeFile(server.Path("clip7.mxf"), "the probed name only");

    const std::string home = m_work.Sub("home");
    fs::create_directories(home);
    m_work.WriteFile("home/Haulwicks.xml", DocumentedVantoryItem(server));
    // The ports were free when they were picked; another program may take one before the
    // service binds it: then run.sh ends, and it starts again on others.
    unsigned short port = 0;
    bool ready = false;
    for (int attempt = 0; attempt < 5 && !ready; ++attempt)
    {
        port = FreeLoopbackPort();
        const std::map<std::string, std::string> environment = {
            {"TAVFLOW_BIN_DIR", ProgramFolderOfTests()},
            {"TAVFLOW_HOME", home},
            {"TAVFLOW_PORT", std::to_string(port)},
            {"TAVFLOW_BIND", "127.0.0.1"},
            {"TAVRENN_PIPE", m_work.Sub("run/TavrennAPIPipe")},
            {"TAVFLOW_HTTP_URL", "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/"},
            {"TAVFLOW_CATALOGUE_DIR", m_work.Sub("catalogue")},
            {"TAVFLOW_EVENT_LOG", m_work.Sub("events.log")},
        };
        ASSERT_TRUE(m_run.Start("/bin/bash", {std::string(TAVFLOW_SOURCE_DIR) + "/scripts/run.sh"}, environment,
                                {"TAVRENN_DRIVES"}, m_work.Sub("run.out")));

        // Ready once the service answers; a loaded machine may take its time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (!ready && m_run.Running() && std::chrono::steady_clock::now() < deadline)
        {
            ready = Reply(AskOnce(port, "<Request><Echo/></Request>")).root == L"Response";
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (ready || m_run.Running() || TextOf(m_work.Sub("run.out")).find("Network error 10048") == std::string::npos)
            break;
        m_run.Wait(10000);
    }
    ASSERT_TRUE(ready) << "the service did not answer";

    std::istringstream plugins(TextOf(ProgramFolderOfTests() + "plugins.txt"));
    std::vector<std::string> linked;
    for (std::string plugin; std::getline(plugins, plugin);)
    {
        if (plugin.empty())
            continue;
        linked.push_back(plugin);
        EXPECT_TRUE(fs::is_symlink(home + "/" + plugin)) << plugin;
        EXPECT_TRUE(fs::is_regular_file(home + "/" + plugin)) << plugin;
    }
    for (const std::string name : {"TavFlowSeek.so", "Quellory.so", "Vantory.so", "Snipwell.so"})
        EXPECT_NE(std::find(linked.begin(), linked.end(), name), linked.end()) << name;

    // The documented request through the documented item.
    const std::string request = "<Request><Archive Priority=\"1\" ServerID=\"Vantory\" ArchivePath=\"Media\" "
                                "ServerPath=\"\"><FileName>clip7</FileName></Archive></Request>";
    const std::string job = Utf8FromWide(Reply(AskOnce(port, request)).Text("JobID"));
    ASSERT_FALSE(job.empty());
    Reply last("");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end)
    {
        last = Reply(AskOnce(port, "<Request><GetStatus JobID=\"" + job + "\"/></Request>"));
        if (last.root == L"Fault" || last.Text("State") == L"Complete")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(last.Text("State"), L"Complete") << last.text;
    EXPECT_EQ(ReadWholeFile(home + "/archive/Media/clip7/clip7.mxf"), PatternBytes(250000, 7));

    // A Shutdown stops the service; the script then stops the daemon and ends.
    AskOnce(port, "<Request><Shutdown/></Request>");
    EXPECT_EQ(m_run.Wait(60000), 0);
}

}  // namespace
