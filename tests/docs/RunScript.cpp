/*
 * Runs scripts/run.sh under bash as a child process and watches it from outside. Launch builds the
 * environment, clears this run's output file and starts the script, and Start, RunToEnd and Stop
 * all go through it. Start then polls the output for the start line and probes the request port,
 * and RunToEnd waits for the script to exit by itself. Stop first sends a Shutdown request and
 * then signals the script's children, which it finds in /proc. HttpGet is a separate loopback
 * helper for reading the pages the service serves.
 */
#include "tests/docs/RunScript.h"

#include <dirent.h>
#include <signal.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>
#include "platform/Sockets.h"

namespace {

// Prefix of the line run.sh prints once the service is up; Start probes the port only after
// StartLine finds a line beginning with it.
constexpr char START_LINE[] = "TavFlowService on port ";

// The processes whose parent is pid (run.sh's service and archive daemon), from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (!proc)
        return children;
    while (dirent* entry = readdir(proc))
    {
        char* end = nullptr;
        // Entries such as "self" leave end at the first character, so only all-digit names with a
        // positive value count as processes.
        long candidate = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || candidate <= 0)
            continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // For "123 (a (b) sh) S 45 ..." the last ')' leaves " S 45 ...", so state reads "S" and
        // parent reads 45.
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        if (fields >> state >> parent && parent == pid)
            children.push_back(static_cast<pid_t>(candidate));
    }
    closedir(proc);
    return children;
}

void Sleep(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

std::string SourceFile(const std::string& relative)
{
    return std::string(TAVFLOW_SOURCE_TREE) + "/" + relative;
}

RunScript::RunScript(const TempDir& folder, std::string output)
    : m_folder(folder), m_output(std::move(output)), m_home(folder.Sub("home"))
{
}

RunScript::~RunScript()
{
    if (m_script.Running())
        Stop();
}

bool RunScript::Launch(const std::map<std::string, std::string>& variables)
{
    // emplace keeps a TAVFLOW_BIN_DIR the caller gave, while the two assignments below always
    // replace the caller's values.
    std::map<std::string, std::string> set = variables;
    set.emplace("TAVFLOW_BIN_DIR", ProgramFolderOfTests());
    set["TAVFLOW_HOME"] = m_home;
    // Events go to a file of the test, not to the system log.
    set["TAVFLOW_EVENT_LOG"] = m_folder.Sub("events.log");
    auto port = variables.find("TAVFLOW_PORT");
    // atoi stops at the first non-digit: "0" + "12345" gives 12345 and "34x" gives 34, and a
    // missing variable gives 0. The value is used only to reach the service with RequestClient.
    m_port = port == variables.end() ? 0 : static_cast<unsigned short>(std::atoi(port->second.c_str()));
    // The output of this run alone.
    std::remove(m_folder.Sub(m_output).c_str());
    return m_script.Start("/bin/bash", {SourceFile("scripts/run.sh")}, set, {"INVOCATION_ID"},
                          m_folder.Sub(m_output));
}

bool RunScript::Start(const std::map<std::string, std::string>& variables)
{
    if (!Launch(variables))
        return false;
    // A loaded two-core machine may take long to start a sanitised service.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // A script that exited stops the wait early instead of polling for the full two minutes.
        if (!m_script.Running())
            break;
        if (!StartLine().empty())
        {
            // A fresh client on each pass, because the service may print its line before it
            // accepts requests.
            RequestClient client(m_port);
            std::string reply;
            if (client.Connected() && client.Send("<Request><SystemStatus/></Request>") && client.Receive(reply))
                return true;
        }
        Sleep(50);
    }
    std::fprintf(stderr, "run.sh did not start the service:\n%s\n", Output().c_str());
    return false;
}

int RunScript::RunToEnd(const std::map<std::string, std::string>& variables)
{
    if (!Launch(variables))
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Polls every 50 ms for up to a minute; a refused start is expected to exit well within that.
    while (m_script.Running() && std::chrono::steady_clock::now() < deadline)
        Sleep(50);
    // A run that went on to start the service leaves nothing behind either.
    if (m_script.Running())
    {
        std::fprintf(stderr, "run.sh did not end by itself:\n%s\n", Output().c_str());
        Stop();
        return -1;
    }
    // Wait gives the script's exit code, which the tests compare with the codes run.sh uses for a
    // refusal.
    return m_script.Wait();
}

int RunScript::Stop()
{
    // An already ended script gets no request; its exit code is returned as it is.
    if (!m_script.Running())
        return m_script.Wait();
    {
        // The client lives in its own block, so its connection is closed before the wait for the
        // script to end.
        RequestClient client(m_port);
        std::string reply;
        if (client.Connected() && client.Send("<Request><Shutdown/></Request>"))
            client.Receive(reply);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (m_script.Running() && std::chrono::steady_clock::now() < deadline)
        Sleep(50);
    if (m_script.Running())
    {
        std::fprintf(stderr, "run.sh did not end after a Shutdown:\n%s\n", Output().c_str());
        // The service first: run.sh then stops the daemon itself.
        for (pid_t child : ChildrenOf(m_script.Pid()))
            kill(child, SIGTERM);
        // Gives the script 30 seconds to end once its children have had SIGTERM.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_script.Running() && std::chrono::steady_clock::now() < guard)
            Sleep(50);
        // The children are looked up again, so SIGKILL goes only to processes still under the
        // script.
        for (pid_t child : ChildrenOf(m_script.Pid()))
            kill(child, SIGKILL);
    }
    return m_script.Wait();
}

std::string RunScript::Output() const
{
    return m_folder.ReadFile(m_output);
}

std::string RunScript::StartLine() const
{
    std::istringstream lines(Output());
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(START_LINE, 0) == 0)
            return line;
    return std::string();
}

std::string HttpGet(unsigned short port, const std::string& path)
{
    SOCKET s = ConnectTcp(MakeSocketAddress(SOCKET_ADDRESS_LOOPBACK, port));
    if (s == INVALID_SOCKET)
        return std::string();
    SetSocketTimeouts(s, 60000, 60000);
    // HTTP/1.0 makes the server close the connection after its answer, which ends the read loop
    // below at a zero return.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string answer;
    if (SendAll(s, request.data(), request.size()) != SOCKET_ERROR)
    {
        char chunk[4096];
        int n;
        while ((n = ReceiveSome(s, chunk, sizeof chunk)) > 0)
            answer.append(chunk, static_cast<size_t>(n));
    }
    CloseSocket(s);
    // The body starts after the blank line ending the headers; an answer without one, including an
    // empty answer, yields "".
    size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}
