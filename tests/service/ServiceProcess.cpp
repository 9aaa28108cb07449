/*
 * Starts and supervises the programs that the service tests run, and talks to the service over
 * loopback TCP. ChildProcess forks and execs a program with an edited copy of the test's
 * environment and sends its stdout and stderr to a file. ServiceUnderTest and ArchiveDaemon use
 * it, and poll the event log or the output file every 10 ms until the program reports that it has
 * started. ReadEventLog turns the log's lines into ids and inserts. RequestClient buffers incoming
 * bytes and splits them into replies, each one a whole XML document followed by CR LF.
 */
#include "tests/service/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include "platform/Sockets.h"
#include "tests/support/LoopbackPort.h"

// The test's own environment, which Start copies as the base of the child's environment.
extern char** environ;

namespace {

// The polling step used by Wait, ServiceUnderTest::Start and ArchiveDaemon::Start.
void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The text holds one whole document: its root element is closed, as an empty element or by the
// last end tag.
bool IsWholeDocument(const std::string& text)
{
    // Skips leading <?...?> and <!...> parts by jumping to their first '>'. For example, in
    // "<?xml?><r/>" the root's '<' is found at index 7.
    size_t start = 0;
    for (;;)
    {
        start = text.find('<', start);
        if (start == std::string::npos || start + 1 >= text.size())
            return false;
        if (text[start + 1] != '?' && text[start + 1] != '!')
            break;
        start = text.find('>', start);
        if (start == std::string::npos)
            return false;
    }
    // The root name ends at whitespace, '/' or '>'. For "<r/>" the name is "r", tagEnd is 3 and
    // text[2] is '/', so the text is whole only if nothing but whitespace follows. For "<r>x</r>"
    // the text must end with "</r>".
    size_t nameEnd = text.find_first_of(" \t\r\n/>", start + 1);
    size_t tagEnd = text.find('>', start);
    if (nameEnd == std::string::npos || tagEnd == std::string::npos)
        return false;
    std::string name = text.substr(start + 1, nameEnd - start - 1);
    size_t last = text.find_last_not_of(" \t\r\n");
    if (text[tagEnd - 1] == '/')
        return last == tagEnd;
    std::string close = "</" + name + ">";
    return last != std::string::npos && last + 1 >= close.size() &&
           text.compare(last + 1 - close.size(), close.size(), close) == 0;
}

}  // namespace

std::string ProgramFolderOfTests()
{
    char path[PATH_MAX];
    // readlink does not add a terminator, so n gives the length. The slash is kept: "/b/tests"
    // becomes "/b/".
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        throw std::runtime_error("cannot read /proc/self/exe");
    std::string text(path, static_cast<size_t>(n));
    return text.substr(0, text.rfind('/') + 1);
}

unsigned short FreeLoopbackPort()
{
    // A zero from PickLoopbackPort is treated as no free port.
    const unsigned short port = PickLoopbackPort();
    if (port == 0)
        throw std::runtime_error("no free port");
    return port;
}

std::vector<LoggedEvent> ReadEventLog(const std::string& path)
{
    std::vector<LoggedEvent> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        // Lines without " id=0x" are skipped. The id is read as hex just past those six
        // characters.
        size_t id = line.find(" id=0x");
        if (id == std::string::npos)
            continue;
        LoggedEvent event;
        event.line = line;
        event.id = std::strtoul(line.c_str() + id + 6, nullptr, 16);
        // Keys are tried as insert1, insert2 and so on, and the first missing number ends the
        // list.
        for (unsigned n = 1;; ++n)
        {
            std::string key = " insert" + std::to_string(n) + "=\"";
            size_t at = line.find(key);
            if (at == std::string::npos)
                break;
            std::string value;
            for (size_t i = at + key.size(); i < line.size() && line[i] != '"'; ++i)
            {
                // A backslash makes the next character literal, so insert1="a\"b" yields a"b.
                if (line[i] == '\\' && i + 1 < line.size())
                    ++i;
                value += line[i];
            }
            event.inserts.push_back(value);
        }
        events.push_back(event);
    }
    return events;
}

// ---- a child process ---------------------------------------------------------------------------------

ChildProcess::~ChildProcess()
{
    // The child is killed and reaped, so no zombie outlives the object.
    if (m_pid > 0 && Running())
    {
        kill(m_pid, SIGKILL);
        Wait();
    }
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& set, const std::vector<std::string>& unset,
                         const std::string& outputFile)
{
    std::vector<std::string> environment;
    // Variables named in `set` or `unset` are dropped here, and then every `set` pair is appended,
    // so `set` replaces as well as adds.
    for (char** e = environ; *e; ++e)
    {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool drop = set.count(name) != 0;
        for (const std::string& u : unset)
            drop = drop || u == name;
        if (!drop)
            environment.push_back(entry);
    }
    for (const auto& [name, value] : set)
        environment.push_back(name + "=" + value);

    // argv[0] is the program path. The char pointers point into args and environment, which stay
    // alive until execve in the child.
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The file is opened before fork, so a failure returns false with no child. O_APPEND lets
    // repeated runs add to the same file. O_CLOEXEC does not carry over to descriptors 1 and 2
    // made by dup2, so those survive execve.
    int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    pid_t pid = fork();
    if (pid == 0)
    {
        // The child starts with no blocked signals, whatever mask the test thread had, so SIGTERM
        // from Stop reaches it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only if execve fails; Wait then reports 127.
        _exit(127);
    }
    close(out);
    if (pid < 0)
        return false;
    m_pid = pid;
    // Clears the status of an earlier run of this object.
    m_status = -1;
    return true;
}

bool ChildProcess::Running()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    // With WNOHANG, 0 means still running. Reaping stores the status and sets m_pid to -1. A
    // waitpid error returns false but leaves m_pid as it was.
    pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid)
    {
        m_status = status;
        m_pid = -1;
        return false;
    }
    return done == 0;
}

void ChildProcess::Signal(int signal)
{
    if (m_pid > 0)
        kill(m_pid, signal);
}

int ChildProcess::Wait(unsigned guardMilliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMilliseconds);
    while (Running())
    {
        // After the guard the child is killed and reaped without its status, and the result is -1.
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        Pause();
    }
    // Still -1 when no child was ever reaped, for example after a failed Start.
    if (m_status < 0)
        return -1;
    if (WIFEXITED(m_status))
        return WEXITSTATUS(m_status);
    // For example, a child ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(m_status))
        return 128 + WTERMSIG(m_status);
    return -1;
}

// ---- the service -------------------------------------------------------------------------------------

ServiceUnderTest::ServiceUnderTest() : m_port(FreeLoopbackPort()) {}

ServiceUnderTest::~ServiceUnderTest()
{
    if (m_process.Running())
        Stop();
}

void ServiceUnderTest::WriteConfiguration(const std::string& body) const
{
    // The body goes inside a Configuration root, after an XML declaration.
    m_home.WriteFile("Configuration.xml", "<?xml version=\"1.0\"?>\n<Configuration>" + body + "</Configuration>\n");
}

void ServiceUnderTest::Link(const std::string& name) const
{
    // std::filesystem::create_symlink throws if the link cannot be made, for example when the name
    // already exists in the home.
    std::filesystem::create_symlink(ProgramFolderOfTests() + name, m_home.Sub(name));
}

std::map<std::string, std::string> ServiceUnderTest::Settings(unsigned short port, const std::string& eventLog) const
{
    // Passed through from the test's environment, or empty when it is not set.
    const char* drives = std::getenv("TAVRENN_DRIVES");
    std::map<std::string, std::string> set = {
        {"TAVFLOW_HOME", m_home.Path()},
        {"TAVFLOW_PORT", std::to_string(port)},
        {"TAVFLOW_BIND", "127.0.0.1"},
        {"TAVRENN_PIPE", PipePath()},
        {"TAVFLOW_EVENT_LOG", eventLog},
        {"TAVFLOW_UNIT_DIR", m_home.Sub("units")},
        {"TAVRENN_DRIVES", drives ? drives : ""},
        // Settings of its own: two services under test never share a registry (a partner's
        // address written by one would be read by the other).
        {"HOME", m_home.Path()},
        {"XDG_CONFIG_HOME", m_home.Sub("config")},
    };
    // Values from SetEnvironment are applied last and override the defaults above.
    for (const auto& [name, value] : m_extra)
        set[name] = value;
    return set;
}

bool ServiceUnderTest::Launch(const std::vector<std::string>& arguments)
{
    // INVOCATION_ID is removed from the child's environment, and output goes to service.out.
    return m_process.Start(ProgramFolderOfTests() + "TavFlowService", arguments, Settings(m_port, EventLogPath()),
                           {"INVOCATION_ID"}, OutputPath());
}

bool ServiceUnderTest::LaunchAnother(ChildProcess& process, unsigned short port, const std::string& tag) const
{
    // Runs with no arguments, with a log and output file of its own, so it does not mix with this
    // service's files.
    return process.Start(ProgramFolderOfTests() + "TavFlowService", {}, Settings(port, m_home.Sub(tag + ".events.log")),
                         {"INVOCATION_ID"}, m_home.Sub(tag + ".out"));
}

bool ServiceUnderTest::Start(const std::vector<std::string>& arguments)
{
    // The port was free when it was picked; another program may have taken it since (an
    // outgoing connection's own port, from the same range): then the service starts again on
    // another, with nothing of the first attempt left in its log.
    for (int attempt = 0;; ++attempt)
    {
        // A service started again in the same home logs to the same file: only a start logged
        // after the earlier ones counts.
        size_t startedBefore = 0;
        // A start counts only when the number of id-1 events grows past this count.
        for (const LoggedEvent& event : Events())
            startedBefore += event.id == 1;
        if (!Launch(arguments))
            return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        bool portTaken = false;
        for (;;)
        {
            size_t started = 0;
            for (const LoggedEvent& event : Events())
                started += event.id == 1;
            if (started > startedBefore)
                return true;
            if (!m_process.Running())
            {
                // A port is treated as taken only by an event with id 0xC0000FA1, exactly three
                // inserts, first insert "10048" and third insert equal to this address.
                const std::string where = "127.0.0.1:" + std::to_string(m_port);
                for (const LoggedEvent& event : Events())
                    portTaken = portTaken || (event.id == 0xC0000FA1 && event.inserts.size() == 3 &&
                                              event.inserts[0] == "10048" && event.inserts[2] == where);
                break;
            }
            // Returns false with the child possibly still running; the destructor kills it.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Pause();
        }
        // Attempts 0 to 4 allow five launches at most.
        if (!portTaken || attempt == 4)
            return false;
        // The child was already reaped by Running, so this returns at once. The old log and output
        // are deleted so a retry starts from empty files.
        m_process.Wait();
        std::remove(EventLogPath().c_str());
        std::remove(OutputPath().c_str());
        m_port = FreeLoopbackPort();
    }
}

int ServiceUnderTest::RunToEnd(const std::vector<std::string>& arguments)
{
    // A failed launch gives -1, the same value as a timeout in Wait.
    if (!Launch(arguments))
        return -1;
    return m_process.Wait();
}

int ServiceUnderTest::Stop()
{
    // If SIGTERM does not end the child within Wait's default guard of 120000 ms, it is killed and
    // the result is -1.
    m_process.Signal(SIGTERM);
    return m_process.Wait();
}

std::string ServiceUnderTest::Output() const
{
    return m_home.ReadFile("service.out");
}

// ---- the archive service daemon ------------------------------------------------------------------------

bool ArchiveDaemon::Start(const std::string& socketPath, const std::string& outputFile)
{
    // The daemon gets the test's environment unchanged.
    if (!m_process.Start(ProgramFolderOfTests() + "TavrennService", {"--socket", socketPath}, {}, {}, outputFile))
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;)
    {
        // Rereads the whole file on each poll until the ready line appears. Gives false if the
        // daemon ends or two minutes pass.
        std::ifstream in(outputFile);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("TavrennService ready on") != std::string::npos)
            return true;
        if (!m_process.Running() || std::chrono::steady_clock::now() > deadline)
            return false;
        Pause();
    }
}

int ArchiveDaemon::Stop()
{
    m_process.Signal(SIGTERM);
    return m_process.Wait();
}

// ---- a request client ----------------------------------------------------------------------------------

RequestClient::RequestClient(unsigned short port)
{
    // On a failed connect m_socket stays -1, so Connected, Send and Receive all return false.
    SOCKET s = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
    if (s == INVALID_SOCKET)
        return;
    SetSocketTimeouts(s, 60000, 60000);
    m_socket = s;
}

RequestClient::~RequestClient()
{
    if (m_socket >= 0)
        CloseSocket(m_socket);
}

bool RequestClient::Send(const std::string& document)
{
    return m_socket >= 0 && SendAll(m_socket, document.data(), document.size()) != SOCKET_ERROR;
}

bool RequestClient::Receive(std::string& reply)
{
    for (;;)
    {
        // Replies have CR LF line ends inside too: a reply ends at the CR LF after a whole document.
        for (size_t end = m_buffer.find("\r\n"); end != std::string::npos; end = m_buffer.find("\r\n", end + 2))
        {
            if (IsWholeDocument(m_buffer.substr(0, end)))
            {
                reply = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 2);
                return true;
            }
        }
        char chunk[4096];
        // A closed socket or a read error gives false. Bytes already buffered are kept.
        int n = m_socket >= 0 ? ReceiveSome(m_socket, chunk, sizeof(chunk)) : -1;
        if (n <= 0)
            return false;
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}
