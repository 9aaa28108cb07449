// The service program as a process: a temporary home, a free loopback port and its own archive
// service socket; started, asked and stopped like the real thing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "core/SearchDLL.h"
#include "core/XMLDocument.h"
#include "platform/Sockets.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "tests/http/HttpTestClient.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/ArchiveSimHarness.h"

namespace fs = std::filesystem;

namespace {

size_t CountEvents(const std::vector<LoggedEvent>& events, unsigned long id)
{
    size_t n = 0;
    for (const LoggedEvent& e : events)
        n += e.id == id;
    return n;
}

const LoggedEvent* FindEvent(const std::vector<LoggedEvent>& events, unsigned long id)
{
    for (const LoggedEvent& e : events)
        if (e.id == id)
            return &e;
    return nullptr;
}

std::string SearchProviderElement(const std::string& dataDirectory)
{
    return "<SearchProvider><DLL>TavFlowSeek.dll</DLL><DataDirectory>" + dataDirectory +
           "</DataDirectory></SearchProvider>";
}

// The value of one variable in a running process's environment ("" when it has none).
std::string EnvironmentOf(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at < all.size())
    {
        size_t end = all.find('\0', at);
        if (end == std::string::npos)
            end = all.size();
        std::string entry = all.substr(at, end - at);
        if (entry.compare(0, name.size() + 1, name + "=") == 0)
            return entry.substr(name.size() + 1);
        at = end + 1;
    }
    return "";
}

}  // namespace

// Two services under test (and the test itself) never share settings: a partner address one
// service keeps in its registry must not be what another one reads.
TEST(ServiceProcess, EveryServiceUnderTestHasSettingsOfItsOwn)
{
    ServiceUnderTest first, second;
    ASSERT_TRUE(first.Start()) << first.Output();
    ASSERT_TRUE(second.Start()) << second.Output();
    const std::string firstConfig = EnvironmentOf(first.Pid(), "XDG_CONFIG_HOME");
    const std::string secondConfig = EnvironmentOf(second.Pid(), "XDG_CONFIG_HOME");
    EXPECT_EQ(firstConfig.rfind(first.Home().Path() + "/", 0), 0u) << firstConfig;
    EXPECT_EQ(secondConfig.rfind(second.Home().Path() + "/", 0), 0u) << secondConfig;
    EXPECT_EQ(EnvironmentOf(first.Pid(), "HOME"), first.Home().Path());
    // The test program's own settings are a temporary folder, not the user's.
    const char* own = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(own, nullptr);
    const char* tmp = std::getenv("TMPDIR");
    EXPECT_EQ(std::string(own).rfind(std::string(tmp && *tmp ? tmp : "/tmp") + "/", 0), 0u) << own;
    EXPECT_EQ(first.Stop(), 0);
    EXPECT_EQ(second.Stop(), 0);
}

TEST(ServiceProcess, RunsWithoutConfigurationUntilTheStopSignal)
{
    for (int signal : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(signal);
        ServiceUnderTest service;
        ASSERT_TRUE(service.Start()) << service.Output();
        // It answers on its port.
        RequestClient client(service.Port());
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send("<Request><Echo/></Request>"));
        std::string reply;
        ASSERT_TRUE(client.Receive(reply));
        EXPECT_NE(reply.find("<Response"), std::string::npos) << reply;

        service.Signal(signal);
        EXPECT_EQ(service.Wait(), 0) << service.Output();
        std::vector<LoggedEvent> events = service.Events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().id, 1u);
        EXPECT_EQ(events.back().id, 2u);
        EXPECT_EQ(CountEvents(events, 1), 1u);
        EXPECT_EQ(CountEvents(events, 2), 1u);
        // Nothing listens any more.
        EXPECT_EQ(ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, service.Port())), INVALID_SOCKET);
    }
}

namespace {

// The CPU time a process has used so far, in seconds (-1 when it cannot be read).
double CpuSecondsOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the program name: state is the first, user and system time the 12th and 13th.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i)
    {
        if (i == 12)
            user = std::stoull(field);
        if (i == 13)
            system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

// SIGTERM while the largest requests the limits allow are made into jobs (tens of seconds of
// work each under the sanitizers; the stop used to wait for it): the service stops within
// seconds, and the requests get no reply.
TEST(ServiceProcess, AStopDuringTheParseOfLargeRequestsEndsWithinSeconds)
{
    ServiceUnderTest service;
    // Both requests are parsed at once.
    service.WriteConfiguration("<System><MaxRequestBytes>4294967295</MaxRequestBytes></System>");
    ASSERT_TRUE(service.Start()) << service.Output();

    const std::string archive = "<Archive Priority=\"1\" ArchivePath=\"News\" ServerID=\"S\">";
    std::string files = "<Request>" + archive;
    for (int i = 0; i < 50000; ++i)
    {
        files += "<File><FileUrl>ftp://h/m/u" + std::to_string(i) + ".mxf</FileUrl><SearchMetadata>";
        for (int c = 0; c < 8; ++c)
            files += "<Column Name=\"c" + std::to_string(c) + "\"/>";
        files += "</SearchMetadata></File>";
    }
    files += "</Archive></Request>";
    std::string elements = "<Request>";
    for (int i = 0; i < 1000000; ++i)
        elements += "<x/>";
    elements += archive + "<File><FileUrl>ftp://h/m/u.mxf</FileUrl></File></Archive></Request>";

    const double idle = CpuSecondsOf(service.Pid());
    ASSERT_GE(idle, 0);
    RequestClient first(service.Port()), second(service.Port());
    ASSERT_TRUE(first.Send(files));
    ASSERT_TRUE(second.Send(elements));
    // Reading them costs the service a fraction of a second: two seconds of work mean they are
    // being made into jobs.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (CpuSecondsOf(service.Pid()) < idle + 2 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(CpuSecondsOf(service.Pid()), idle + 2) << service.Output();

    const auto begun = std::chrono::steady_clock::now();
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << service.Output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_LT(seconds, 10.0) << "the stop waited for the requests to be made";
    std::string reply;
    EXPECT_FALSE(first.Receive(reply)) << reply.substr(0, 300);
    EXPECT_FALSE(second.Receive(reply)) << reply.substr(0, 300);
    std::vector<LoggedEvent> events = service.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().id, 2u);
}

namespace {

struct ElementCase
{
    std::string body;
    const char* refused;  // the element named by 0xC00003F2, or null when the service runs
};

}  // namespace

TEST(ServiceProcess, ConfigurationElementTable)
{
    const std::vector<ElementCase> cases = {
        {"<System><MaxRunningOperations>3</MaxRunningOperations></System>", nullptr},
        {"<system/><SYSTEM/>", nullptr},
        {"<http/>", nullptr},
        {"<MemDebug/><memdebug>1</memdebug>", nullptr},
        {"<!-- a comment --><System/>", nullptr},
        {"<AddInProvider Priority=\"1\" Provider=\"NotLoadedYet\"/>", nullptr},
        {"<Bogus/>", "Bogus"},
        {"<searchprovider DLL=\"TavFlowSeek.dll\"/>", "searchprovider"},
        {"<addInProvider Priority=\"1\" Provider=\"X\"/>", "addInProvider"},
        {"<System/><Other/>", "Other"},
    };
    for (const ElementCase& c : cases)
    {
        SCOPED_TRACE(c.body);
        ServiceUnderTest service;
        service.WriteConfiguration(c.body);
        if (!c.refused)
        {
            ASSERT_TRUE(service.Start()) << service.Output();
            EXPECT_EQ(service.Stop(), 0);
            continue;
        }
        EXPECT_EQ(service.RunToEnd({}), 1);
        std::vector<LoggedEvent> events = service.Events();
        const LoggedEvent* refused = FindEvent(events, 0xC00003F2);
        ASSERT_NE(refused, nullptr) << service.Output();
        ASSERT_EQ(refused->inserts.size(), 1u);
        EXPECT_EQ(refused->inserts[0], c.refused);
        EXPECT_EQ(CountEvents(events, 1), 0u);
        EXPECT_EQ(CountEvents(events, 2), 0u);
        // In the foreground the failure shows on stderr too.
        EXPECT_NE(service.Output().find(c.refused), std::string::npos);
    }
}

TEST(ServiceProcess, SearchProviderWithoutArchiveDriveFailsTheStart)
{
    ServiceUnderTest service;
    service.Link("TavFlowSeek.so");
    service.WriteConfiguration(SearchProviderElement(service.Home().Sub("catalogue")));
    service.SetEnvironment("TAVRENN_DRIVES", "");
    EXPECT_EQ(service.RunToEnd({}), 1);
    std::vector<LoggedEvent> events = service.Events();
    EXPECT_EQ(CountEvents(events, 0xC0001388), 1u) << service.Output();
    EXPECT_EQ(CountEvents(events, 1), 0u);
    EXPECT_EQ(CountEvents(events, 2), 0u);
}

TEST(ServiceProcess, RequestPortInUseFailsCleanly)
{
    ServiceUnderTest service;
    SOCKET holder = ListenTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, service.Port()), 1);
    ASSERT_NE(holder, INVALID_SOCKET);
    int code = service.RunToEnd({});
    CloseSocket(holder);
    EXPECT_EQ(code, 1);
    std::vector<LoggedEvent> events = service.Events();
    // "Address in use" names the address and the port.
    const LoggedEvent* failure = FindEvent(events, 0xC0000FA1);
    ASSERT_NE(failure, nullptr) << service.Output();
    ASSERT_EQ(failure->inserts.size(), 3u);
    EXPECT_EQ(failure->inserts[0], "10048");
    EXPECT_EQ(failure->inserts[2], "127.0.0.1:" + std::to_string(service.Port()));
    EXPECT_EQ(CountEvents(events, 1), 0u);
}

// The tests' own harness: a port taken between its pick and the start (by another program's
// outgoing connection, say) moves the service to another port instead of failing the test.
TEST(ServiceProcess, TheHarnessStartsAgainOnAnotherPortWhenItsOwnIsTaken)
{
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'E');
    ServiceUnderTest service;
    const unsigned short first = service.Port();
    SOCKET holder = ListenTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, first), 1);
    ASSERT_NE(holder, INVALID_SOCKET);
    EXPECT_TRUE(service.Start()) << service.Output();
    CloseSocket(holder);
    EXPECT_NE(service.Port(), first);
    EXPECT_EQ(CountEvents(service.Events(), 0xC0000FA1), 0u) << service.Output();
    EXPECT_EQ(service.Stop(), 0);
}

// A setting that cannot be read stops the start, naming the setting and its value: the service
// never listens on a default port or address in its place.
TEST(ServiceProcess, UnusableSettingsStopTheStart)
{
    struct Case
    {
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {"TAVFLOW_PORT", "abc"},          {"TAVFLOW_PORT", "0"},   {"TAVFLOW_PORT", "70000"},
        {"TAVRENN_ANSWER_TIMEOUT", "5s"}, {"TAVFLOW_SMB_PORT", "0"}, {"TAVFLOW_BIND", "127.0.0.300"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        ServiceUnderTest service;
        service.SetEnvironment(c.name, c.value);
        EXPECT_EQ(service.RunToEnd({}), 1) << service.Output();
        const std::vector<LoggedEvent> events = service.Events();
        const LoggedEvent* refused = FindEvent(events, 0xC0000BC1);
        ASSERT_NE(refused, nullptr) << service.Output();
        ASSERT_EQ(refused->inserts.size(), 3u);
        EXPECT_EQ(refused->inserts[0], "87");
        EXPECT_EQ(refused->inserts[2].rfind(std::string(c.name) + "=\"" + c.value + "\": not ", 0), 0u)
            << refused->inserts[2];
        EXPECT_EQ(CountEvents(events, 1), 0u);
        // Also on stderr (where the event's quotes are escaped).
        EXPECT_NE(service.Output().find(std::string(c.name) + "=\\\"" + c.value + "\\\""), std::string::npos)
            << service.Output();
    }
    // Nor is a unit written that would carry it into every start.
    ServiceUnderTest service;
    service.SetEnvironment("TAVFLOW_PORT", "abc");
    EXPECT_EQ(service.RunToEnd({"-Service"}), 1);
    EXPECT_FALSE(fs::exists(service.Home().Sub("units/TavFlowService.service")));
    EXPECT_NE(service.Output().find("TAVFLOW_PORT=\"abc\""), std::string::npos) << service.Output();

    // A value no unit line can carry: refused, naming the setting that holds it.
    ServiceUnderTest controlled;
    controlled.SetEnvironment("TAVRENN_DRIVES", "E=/srv/a\tb");
    EXPECT_EQ(controlled.RunToEnd({"-Service"}), 1);
    EXPECT_FALSE(fs::exists(controlled.Home().Sub("units/TavFlowService.service")));
    EXPECT_NE(controlled.Output().find("TAVRENN_DRIVES holds a control character"), std::string::npos)
        << controlled.Output();
}

TEST(ServiceProcess, FailedStartStopsTheCrawlerItStarted)
{
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'E');
    for (int i = 0; i < 50; ++i)
        sim.WriteFile(L'E', "Media/f" + std::to_string(i) + ".mxf", "x");
    ServiceUnderTest service;
    service.Link("TavFlowSeek.so");
    service.WriteConfiguration(SearchProviderElement(service.Home().Sub("catalogue")));
    SOCKET holder = ListenTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, service.Port()), 1);
    ASSERT_NE(holder, INVALID_SOCKET);
    int code = service.RunToEnd({});
    CloseSocket(holder);
    EXPECT_EQ(code, 1) << service.Output();
    // The catalogue was opened and the crawler started before the port failed.
    EXPECT_TRUE(fs::exists(service.Home().Sub("catalogue/ObjectsDB.sdf")));
    EXPECT_EQ(CountEvents(service.Events(), 0xC0000FA1), 1u);
    EXPECT_EQ(CountEvents(service.Events(), 1), 0u);
}

TEST(ServiceProcess, CrawlerFillsTheCatalogueAtStart)
{
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'E');
    sim.WriteFile(L'E', "root.mxf", "r");
    sim.WriteFile(L'E', "Clip1/Clip1.xml", "<Clip/>");
    sim.WriteFile(L'E', "Clip1/video.mxf", "v");
    ServiceUnderTest service;
    service.Link("TavFlowSeek.so");
    std::string data = service.Home().Sub("catalogue");
    service.WriteConfiguration(SearchProviderElement(data));
    ASSERT_TRUE(service.Start()) << service.Output();

    // The same catalogue, read while the service runs.
    ScopedEnv home("TAVFLOW_HOME", service.Home().Path());
    CWFSearchAPI catalogue;
    CXMLDocument document("Configuration");
    ASSERT_TRUE(document.LoadXML(WideFromUtf8("<Configuration>" + SearchProviderElement(data) + "</Configuration>"))
                    .IsOK());
    CXMLNode* node = nullptr;
    ASSERT_TRUE(document.EnumerateNode(0, node).IsOK());
    ASSERT_TRUE(catalogue.LoadDLL(L"TavFlowSeek.dll", node).IsOK());
    // A provider without Terminate keeps its instance for the life of the process.
    static void* keptInstance;
    keptInstance = catalogue.Instance();
    (void)keptInstance;
    CStatus status;
    catalogue.Run(catalogue.Instance(), status);
    ASSERT_TRUE(status.IsOK());
    auto exists = [&](const wchar_t* path, const wchar_t* name) {
        CStatus s;
        return catalogue.ObjectExists(catalogue.Instance(), path, name, s) && s.IsOK();
    };
    for (int i = 0; i < 6000 && !(exists(L"", L"root.mxf") && exists(L"Clip1", L"video.mxf")); ++i)
        Sleep(10);
    EXPECT_TRUE(exists(L"", L"root.mxf"));
    EXPECT_TRUE(exists(L"Clip1", L"video.mxf"));
    EXPECT_TRUE(exists(L"Clip1", L"Clip1.xml"));
    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

TEST(ServiceProcess, PageServerServesUntilTheStop)
{
    ServiceUnderTest service;
    unsigned short httpPort = FreeLoopbackPort();
    service.Home().WriteFile("pages/index.htm", "<html>TavFlow</html>");
    service.WriteConfiguration("<HTTP><URL>http://127.0.0.1:" + std::to_string(httpPort) +
                               "/</URL><Root>pages</Root></HTTP>");
    ASSERT_TRUE(service.Start()) << service.Output();
    HttpReply reply = SendHttp(httpPort, "GET", "/");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "<html>TavFlow</html>");
    EXPECT_EQ(SendHttp(httpPort, "GET", "/../Configuration.xml").status, 404u);
    EXPECT_EQ(service.Stop(), 0);
    EXPECT_FALSE(SendHttp(httpPort, "GET", "/").received);
}

TEST(ServiceProcess, PageServerPortInUseFailsTheStart)
{
    ServiceUnderTest service;
    SOCKET holder = ListenTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, 0), 1);
    ASSERT_NE(holder, INVALID_SOCKET);
    SOCKADDR_IN4 local;
    int length = sizeof(local);
    GetSocketLocalAddress(holder, &local, &length);
    service.WriteConfiguration("<HTTP URL=\"http://127.0.0.1:" + std::to_string(SocketAddressPort(local)) +
                               "/\" Root=\"pages\"/>");
    int code = service.RunToEnd({});
    CloseSocket(holder);
    EXPECT_EQ(code, 1);
    std::vector<LoggedEvent> events = service.Events();
    // "Address in use" names the address and the port, as the request port's does.
    const LoggedEvent* failure = FindEvent(events, 0xC0000FA1);
    ASSERT_NE(failure, nullptr) << service.Output();
    ASSERT_EQ(failure->inserts.size(), 3u);
    EXPECT_EQ(failure->inserts[0], "10048");
    EXPECT_EQ(failure->inserts[2], "127.0.0.1:" + std::to_string(SocketAddressPort(local)));
    EXPECT_EQ(CountEvents(events, 1), 0u);
}

namespace {

// An archive volume E: and the archive service daemon on the service's socket.
class ArchivedServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_sim.AddArchiveVolume(L'E');
        ASSERT_TRUE(m_daemon.Start(m_service.PipePath(), m_service.Home().Sub("daemon.out")));
        ASSERT_TRUE(m_service.Start()) << m_service.Output();
    }
    void TearDown() override
    {
        if (m_service.Running())
            m_service.Stop();
        m_daemon.Stop();
    }

    ArchiveSimHarness m_sim;
    ServiceUnderTest m_service;
    ArchiveDaemon m_daemon;
};

}  // namespace

TEST_F(ArchivedServiceTest, SystemStatusReportsTheArchiveOnline)
{
    RequestClient client(m_service.Port());
    ASSERT_TRUE(client.Send("<Request><SystemStatus/></Request>"));
    std::string reply;
    ASSERT_TRUE(client.Receive(reply));
    EXPECT_NE(reply.find("<ArchiveStatus>OnLine</ArchiveStatus>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<ProductName>Tavrenn Development Release</ProductName>"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("ArchiveError"), std::string::npos) << reply;
}

TEST_F(ArchivedServiceTest, ShutdownRepliesFirstAndStopsLast)
{
    RequestClient client(m_service.Port());
    ASSERT_TRUE(client.Send("<Request><Shutdown/></Request>"));
    std::string reply;
    ASSERT_TRUE(client.Receive(reply));
    EXPECT_NE(reply.find("<Response"), std::string::npos) << reply;
    EXPECT_EQ(m_service.Wait(), 0) << m_service.Output();
    std::vector<LoggedEvent> events = m_service.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().id, 2u);
    EXPECT_EQ(CountEvents(events, 2), 1u);
}

// Restarts that follow one another within a second, or with the clock behind the last run, never
// issue a JobID again: each run takes a value after its home's record.
TEST_F(ArchivedServiceTest, QuickRestartsNeverIssueAJobIDAgain)
{
    ASSERT_EQ(m_service.Stop(), 0) << m_service.Output();
    const unsigned long ahead = static_cast<unsigned long>(time(nullptr)) + 100000;
    std::ofstream(m_service.Home().Sub("JobIDStart.txt")) << ahead << "\n";
    std::set<std::string> issued;
    unsigned long last = ahead;
    for (int round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE("run " + std::to_string(round));
        ASSERT_TRUE(m_service.Start()) << m_service.Output();
        unsigned long start = 0;
        for (int job = 0; job < 2; ++job)
        {
            RequestClient client(m_service.Port());
            ASSERT_TRUE(client.Send("<Request><ListJobs/></Request>"));
            std::string reply;
            ASSERT_TRUE(client.Receive(reply));
            std::smatch found;
            ASSERT_TRUE(std::regex_search(reply, found, std::regex("<JobID>([0-9A-F]{8})-([0-9A-F]{8})-00-([0-9A-F]{8})</JobID>")))
                << reply;
            start = std::stoul(found[2].str(), nullptr, 16);
            EXPECT_TRUE(issued.insert(found[0].str()).second) << found[0].str() << " was issued before";
        }
        // Later than every earlier run (a start the harness repeated on another port took one too).
        EXPECT_GT(start, last);
        EXPECT_LE(start, last + 5);
        last = start;
        ASSERT_EQ(m_service.Stop(), 0) << m_service.Output();
        EXPECT_EQ(m_service.Home().ReadFile("JobIDStart.txt"), std::to_string(start) + "\n");
    }
}

// A record that cannot be read or written stops the start: a guess could issue identifiers again.
TEST_F(ArchivedServiceTest, AnUnusableStartRecordStopsTheStart)
{
    ASSERT_EQ(m_service.Stop(), 0) << m_service.Output();
    const std::string record = m_service.Home().Sub("JobIDStart.txt");
    struct Case
    {
        const char* name;
        std::function<void()> make;
        std::string code;
    };
    const Case cases[] = {
        {"not a number", [&] { std::ofstream(record) << "12ab\n"; }, "13"},
        {"a folder in its place", [&] { fs::create_directory(record); }, "5"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(record, ignored);
        fs::remove(m_service.EventLogPath(), ignored);
        c.make();
        EXPECT_FALSE(m_service.Start()) << m_service.Output();
        m_service.Wait();
        const std::vector<LoggedEvent> events = m_service.Events();
        const LoggedEvent* failure = FindEvent(events, 0xC0000BC1);
        ASSERT_NE(failure, nullptr) << m_service.Output();
        EXPECT_EQ(failure->inserts[0], c.code);
        bool named = false;
        for (const std::string& insert : failure->inserts)
            named = named || insert.find("JobIDStart.txt") != std::string::npos;
        EXPECT_TRUE(named) << "the event names the record";
    }
    fs::remove_all(record);
}

namespace {

// The JobID a ListJobs on the port is given ("" when none).
std::string ListingJobID(unsigned short port)
{
    RequestClient client(port);
    std::string reply;
    if (!client.Send("<Request><ListJobs/></Request>") || !client.Receive(reply))
        return "";
    std::smatch found;
    if (!std::regex_search(reply, found, std::regex("<JobID>([0-9A-F]{8}-[0-9A-F]{8}-00-[0-9A-F]{8})</JobID>")))
        return "";
    return found[1].str();
}

// The start field of a JobID.
unsigned long StartFieldOf(const std::string& jobID)
{
    return std::stoul(jobID.substr(9, 8), nullptr, 16);
}

// Waits until the process has ended or has logged its start; true when it ended without starting.
bool EndsWithoutStarting(ChildProcess& process, const std::string& eventLog)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (process.Running() && CountEvents(ReadEventLog(eventLog), 1) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !process.Running() && CountEvents(ReadEventLog(eventLog), 1) == 0;
}

}  // namespace

// A second service on the home of a running one refuses at once, naming the home and the process
// that holds it, before it reads or writes anything there: the running one's journal entry (a
// folder removal it left for later) stays as it is, whichever port the second one was given.
TEST_F(ArchivedServiceTest, ASecondStartOnAHomeInUseRefusesAndLeavesItsJournalAlone)
{
    const std::string made = m_service.Home().Sub("made-by-a-job");
    fs::create_directory(made);
    m_service.Home().WriteFile(
        "Journal/00000000-live.jnl", "S\t1\tarchive\nD\t" + m_service.Home().Path() + "\tmade-by-a-job\n");
    const std::string before = m_service.Home().ReadFile("Journal/00000000-live.jnl");
    struct Case
    {
        const char* name;
        bool samePort;
    };
    for (const Case& c : {Case{"on the running one's port", true}, Case{"on a port of its own", false}})
    {
        SCOPED_TRACE(c.name);
        const std::string tag = c.samePort ? "same-port" : "own-port";
        ChildProcess second;
        ASSERT_TRUE(m_service.LaunchAnother(second, c.samePort ? m_service.Port() : FreeLoopbackPort(), tag));
        ASSERT_TRUE(EndsWithoutStarting(second, m_service.Home().Sub(tag + ".events.log")))
            << "a second service runs on the home";
        EXPECT_EQ(second.Wait(), 1);
        const std::vector<LoggedEvent> events = ReadEventLog(m_service.Home().Sub(tag + ".events.log"));
        const LoggedEvent* refused = FindEvent(events, 0xC0000BC3);
        ASSERT_NE(refused, nullptr) << m_service.Home().ReadFile(tag + ".out");
        ASSERT_EQ(refused->inserts.size(), 2u) << refused->line;
        EXPECT_EQ(refused->inserts[0], m_service.Home().Path());
        EXPECT_EQ(refused->inserts[1], std::to_string(m_service.Pid()));
        EXPECT_EQ(CountEvents(events, 0xC0000FA1), 0u) << "refused before the port";
        EXPECT_EQ(m_service.Home().ReadFile("Journal/00000000-live.jnl"), before);
        EXPECT_TRUE(fs::is_directory(made));
    }
    // The running one goes on, its home still its own.
    RequestClient client(m_service.Port());
    ASSERT_TRUE(client.Send("<Request><SystemStatus/></Request>"));
    std::string reply;
    ASSERT_TRUE(client.Receive(reply));
    EXPECT_NE(reply.find("<ArchiveStatus>OnLine</ArchiveStatus>"), std::string::npos) << reply;
    EXPECT_EQ(m_service.Home().ReadFile("TavFlowService.lock"), std::to_string(m_service.Pid()) + "\n");
}

// The home folder is locked as well as its lock file: a lock file removed while its service runs
// (taken for one a crash left behind, or replaced by a plain file) lets no second service in, which
// would undo the running one's live journal entry.
TEST_F(ArchivedServiceTest, ASecondStartRefusesAHomeWhoseLockFileWasRemoved)
{
    const std::string made = m_service.Home().Sub("made-by-a-job");
    fs::create_directory(made);
    m_service.Home().WriteFile(
        "Journal/00000000-live.jnl", "S\t1\tarchive\nD\t" + m_service.Home().Path() + "\tmade-by-a-job\n");
    const std::string before = m_service.Home().ReadFile("Journal/00000000-live.jnl");
    struct Case
    {
        const char* name;
        const char* replacement;  // written in place of the removed file (nullptr: none)
    };
    for (const Case& c : {Case{"removed", nullptr}, Case{"replaced by an empty file", ""}})
    {
        SCOPED_TRACE(c.name);
        fs::remove(m_service.Home().Sub("TavFlowService.lock"));
        if (c.replacement)
            m_service.Home().WriteFile("TavFlowService.lock", c.replacement);
        const std::string tag = c.replacement ? "replaced" : "removed";
        ChildProcess second;
        ASSERT_TRUE(m_service.LaunchAnother(second, FreeLoopbackPort(), tag));
        const bool refused = EndsWithoutStarting(second, m_service.Home().Sub(tag + ".events.log"));
        if (!refused)
        {
            second.Signal(SIGTERM);
            second.Wait();
        }
        ASSERT_TRUE(refused) << "a second service runs on the home";
        EXPECT_EQ(second.Wait(), 1);
        const std::vector<LoggedEvent> events = ReadEventLog(m_service.Home().Sub(tag + ".events.log"));
        const LoggedEvent* event = FindEvent(events, 0xC0000BC3);
        ASSERT_NE(event, nullptr) << m_service.Home().ReadFile(tag + ".out");
        ASSERT_EQ(event->inserts.size(), 2u) << event->line;
        EXPECT_EQ(event->inserts[0], m_service.Home().Path());
        EXPECT_EQ(event->inserts[1], "unknown");
        EXPECT_EQ(m_service.Home().ReadFile("Journal/00000000-live.jnl"), before);
        EXPECT_TRUE(fs::is_directory(made));
    }
    RequestClient client(m_service.Port());
    ASSERT_TRUE(client.Send("<Request><SystemStatus/></Request>"));
    std::string reply;
    ASSERT_TRUE(client.Receive(reply));
    EXPECT_NE(reply.find("<ArchiveStatus>OnLine</ArchiveStatus>"), std::string::npos) << reply;
}

// The lock goes with its holder's process: a start after a SIGKILL is not held up, and the home is
// the new process's from then on.
TEST_F(ArchivedServiceTest, AKilledHolderLeavesTheHomeToTheNextStart)
{
    m_service.Signal(SIGKILL);
    EXPECT_EQ(m_service.Wait(), 128 + SIGKILL);
    ASSERT_TRUE(m_service.Start()) << m_service.Output();
    ChildProcess another;
    ASSERT_TRUE(m_service.LaunchAnother(another, FreeLoopbackPort(), "another"));
    ASSERT_TRUE(EndsWithoutStarting(another, m_service.Home().Sub("another.events.log")))
        << "a second service runs on the home";
    const std::vector<LoggedEvent> events = ReadEventLog(m_service.Home().Sub("another.events.log"));
    const LoggedEvent* refused = FindEvent(events, 0xC0000BC3);
    ASSERT_NE(refused, nullptr) << m_service.Home().ReadFile("another.out");
    ASSERT_EQ(refused->inserts.size(), 2u) << refused->line;
    EXPECT_EQ(refused->inserts[1], std::to_string(m_service.Pid()));
}

namespace {

// Waits until a file the watch sees is closed while the process runs; false when the process
// ended first or nothing came in two minutes.
bool ClosedWhileRunning(int watch, ChildProcess& process)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (process.Running() && std::chrono::steady_clock::now() < deadline)
    {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 50) == 1)
        {
            char events[4096];
            if (read(watch, events, sizeof events) > 0)
                return process.Running();
        }
    }
    return false;
}

}  // namespace

// A home lock held with no running service's note is a script's look at it (`flock -n <lock> true`,
// as run.sh and docs/running.md do it), also when the file still names a service that was killed:
// a start that meets the look waits for it, instead of refusing a free home in the name of a
// process that is not there.
TEST(ServiceProcess, AStartWaitsOutAScriptLookingAtTheHomeLock)
{
    struct Case
    {
        const char* name;
        bool killedHolderNote;  // else the file is empty, as a stop leaves it
    };
    for (const Case& c : {Case{"an empty lock file", false}, Case{"the note of a killed service", true}})
    {
        SCOPED_TRACE(c.name);
        ServiceUnderTest service;
        std::string note;
        if (c.killedHolderNote)
        {
            const pid_t gone = fork();
            if (gone == 0)
                _exit(0);
            ASSERT_GT(gone, 0);
            ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
            note = std::to_string(gone) + "\n";
        }
        const std::string lock = service.Home().WriteFile("TavFlowService.lock", note);
        // The look: the lock on an open of its own, as flock(1) takes it.
        const int look = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(look, 0);
        ASSERT_EQ(flock(look, LOCK_EX | LOCK_NB), 0);
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, lock.c_str(), IN_CLOSE), 0);
        ChildProcess start;
        ASSERT_TRUE(service.LaunchAnother(start, service.Port(), "start"));
        // The start has found the lock held once; only then does the look end.
        const bool metTheLook = ClosedWhileRunning(watch, start);
        close(look);
        close(watch);
        const std::string eventLog = service.Home().Sub("start.events.log");
        EXPECT_TRUE(metTheLook) << "the start ended at once: " << service.Home().ReadFile("start.events.log");
        ASSERT_FALSE(EndsWithoutStarting(start, eventLog)) << service.Home().ReadFile("start.events.log");
        const std::vector<LoggedEvent> events = ReadEventLog(eventLog);
        EXPECT_EQ(CountEvents(events, 0xC0000BC3), 0u);
        EXPECT_EQ(CountEvents(events, 1), 1u);
        EXPECT_EQ(service.Home().ReadFile("TavFlowService.lock"), std::to_string(start.Pid()) + "\n");
        start.Signal(SIGTERM);
        EXPECT_EQ(start.Wait(), 0);
    }
}

// A home that lost its start record (deleted, or an older copy put back) still takes a value after
// its last run's, from the archive volume's record: a restart, within the same second too, never
// issues a JobID of the run before.
TEST_F(ArchivedServiceTest, ARestartAfterTheHomeLostItsStartRecordIssuesNewJobIDs)
{
    const std::string record = m_service.Home().Sub("JobIDStart.txt");
    struct Case
    {
        const char* name;
        bool deleted;  // else the value recorded before the last run is put back
    };
    unsigned long ahead = static_cast<unsigned long>(time(nullptr)) + 100000;
    for (const Case& c : {Case{"deleted", true}, Case{"an older copy put back", false}})
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(m_service.Stop(), 0) << m_service.Output();
        std::ofstream(record) << ahead << "\n";
        ASSERT_TRUE(m_service.Start()) << m_service.Output();
        const std::string first = ListingJobID(m_service.Port());
        ASSERT_FALSE(first.empty());
        ASSERT_EQ(m_service.Stop(), 0) << m_service.Output();
        if (c.deleted)
            fs::remove(record);
        else
            std::ofstream(record) << ahead << "\n";
        ASSERT_TRUE(m_service.Start()) << m_service.Output();
        const std::string second = ListingJobID(m_service.Port());
        ASSERT_FALSE(second.empty());
        EXPECT_NE(second, first) << "issued again";
        EXPECT_GT(StartFieldOf(second), StartFieldOf(first));
        ahead = StartFieldOf(second) + 1000;
    }
}

// Homes that share an archive volume take their start values one after the other on it, so two
// started at the same moment never issue the same JobID, even when their own records agree.
TEST(ServiceProcess, TwoHomesOnOneArchiveVolumeNeverShareAJobID)
{
    struct Case
    {
        const char* name;
        bool recorded;  // both homes' records hold the same value, ahead of the clock
    };
    for (const Case& c : {Case{"records of one value", true}, Case{"no records", false}})
    {
        SCOPED_TRACE(c.name);
        ArchiveSimHarness sim;
        sim.AddArchiveVolume(L'E');
        ServiceUnderTest first, second;
        ArchiveDaemon firstDaemon, secondDaemon;
        ASSERT_TRUE(firstDaemon.Start(first.PipePath(), first.Home().Sub("daemon.out")));
        ASSERT_TRUE(secondDaemon.Start(second.PipePath(), second.Home().Sub("daemon.out")));
        const unsigned long ahead = static_cast<unsigned long>(time(nullptr)) + 100000;
        if (c.recorded)
        {
            for (ServiceUnderTest* service : {&first, &second})
                service->Home().WriteFile("JobIDStart.txt", std::to_string(ahead) + "\n");
        }
        bool secondStarted = false;
        std::thread starting([&] { secondStarted = second.Start(); });
        const bool firstStarted = first.Start();
        starting.join();
        ASSERT_TRUE(firstStarted) << first.Output();
        ASSERT_TRUE(secondStarted) << second.Output();
        const std::string a = ListingJobID(first.Port());
        const std::string b = ListingJobID(second.Port());
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        EXPECT_NE(a, b);
        EXPECT_NE(StartFieldOf(a), StartFieldOf(b));
        if (c.recorded)
        {
            EXPECT_GT(std::min(StartFieldOf(a), StartFieldOf(b)), ahead);
        }
        // The volume keeps the later of the two (a start the harness repeated took one more).
        std::ifstream volumeRecord(sim.PosixPath(L'E', ".tavflow/JobIDStart.txt"));
        unsigned long kept = 0;
        volumeRecord >> kept;
        EXPECT_GE(kept, std::max(StartFieldOf(a), StartFieldOf(b)));
        EXPECT_EQ(first.Stop(), 0);
        EXPECT_EQ(second.Stop(), 0);
        firstDaemon.Stop();
        secondDaemon.Stop();
    }
}

// A home that found no archive drive at its start (the volume not mounted yet) takes its value on
// the volume's record once it finds the drive, before its first JobID: another home on the volume,
// started at the same value, never sees its JobIDs issued again.
TEST(ServiceProcess, AHomeThatFindsItsArchiveDriveLateNeverSharesAJobID)
{
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'E');
    ServiceUnderTest first, late;
    ArchiveDaemon firstDaemon, lateDaemon;
    ASSERT_TRUE(firstDaemon.Start(first.PipePath(), first.Home().Sub("daemon.out")));
    ASSERT_TRUE(lateDaemon.Start(late.PipePath(), late.Home().Sub("daemon.out")));
    const unsigned long ahead = static_cast<unsigned long>(time(nullptr)) + 100000;
    for (ServiceUnderTest* service : {&first, &late})
        service->Home().WriteFile("JobIDStart.txt", std::to_string(ahead) + "\n");
    TempDir mounts("mounts");
    const std::string mount = mounts.Sub("E");
    late.SetEnvironment("TAVRENN_DRIVES", "E=" + mount);
    ASSERT_TRUE(first.Start()) << first.Output();
    ASSERT_TRUE(late.Start()) << late.Output();
    fs::create_directory_symlink(sim.Root(L'E'), mount);
    const std::string a = ListingJobID(first.Port());
    const std::string b = ListingJobID(late.Port());
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    EXPECT_NE(StartFieldOf(a), StartFieldOf(b));
    std::ifstream volumeRecord(sim.PosixPath(L'E', ".tavflow/JobIDStart.txt"));
    unsigned long kept = 0;
    volumeRecord >> kept;
    EXPECT_GE(kept, std::max(StartFieldOf(a), StartFieldOf(b)));
    EXPECT_EQ(late.Home().ReadFile("JobIDStart.txt"), std::to_string(StartFieldOf(b)) + "\n");
    EXPECT_EQ(first.Stop(), 0);
    EXPECT_EQ(late.Stop(), 0);
    firstDaemon.Stop();
    lateDaemon.Stop();
}

namespace {

struct VerbCase
{
    std::vector<std::string> arguments;
    int exitCode;
    bool unitAfter;
};

}  // namespace

TEST(ServiceProcess, CommandLineVerbs)
{
    ServiceUnderTest service;
    std::string unit = service.Home().Sub("units/TavFlowService.service");
    std::string link = service.Home().Sub("units/multi-user.target.wants/TavFlowService.service");
    const std::vector<VerbCase> cases = {
        {{"-RegServer"}, 0, false},
        {{"/RegServerPerUser"}, 0, false},
        {{"-UnregServerPerUser"}, 0, false},
        {{"-Service"}, 0, true},
        {{"/UnregServer"}, 0, false},
        {{"/service"}, 0, true},
        {{"-unregserver"}, 0, false},
        {{"-Bogus"}, 2, false},
        {{"Service"}, 2, false},
        {{"-Service", "-RegServer"}, 2, false},
    };
    for (const VerbCase& c : cases)
    {
        SCOPED_TRACE(c.arguments[0]);
        EXPECT_EQ(service.RunToEnd(c.arguments), c.exitCode) << service.Output();
        EXPECT_EQ(fs::exists(unit), c.unitAfter);
        EXPECT_EQ(fs::is_symlink(link), c.unitAfter);
        if (c.unitAfter)
        {
            EXPECT_EQ(fs::read_symlink(link), fs::path(unit));
            std::string text = service.Home().ReadFile("units/TavFlowService.service");
            EXPECT_NE(text.find("ExecStart=\"" + ProgramFolderOfTests() + "TavFlowService\"\n"), std::string::npos)
                << text;
            EXPECT_NE(text.find("Environment=\"TAVFLOW_HOME=" + service.Home().Path() + "\"\n"), std::string::npos)
                << text;
            // Registered loopback-only, it listens on loopback only under systemd too.
            EXPECT_NE(text.find("\nEnvironment=\"TAVFLOW_BIND=127.0.0.1\"\n"), std::string::npos) << text;
        }
        // No verb starts the service.
        EXPECT_EQ(CountEvents(service.Events(), 1), 0u);
    }
}
