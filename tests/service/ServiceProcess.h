// Helpers of the service's process-level tests: a child process with an environment of its own,
// the service program in a temporary home, the event log it writes, a free loopback port and a
// client of the request port.
#pragma once
#include <sys/types.h>
#include <map>
#include <string>
#include <vector>
#include "tests/support/TempDir.h"

// The folder of the running test program (the programs under test live beside it).
std::string ProgramFolderOfTests();

// A port on 127.0.0.1 that was free a moment ago.
unsigned short FreeLoopbackPort();

// One event of the event-log file.
struct LoggedEvent
{
    unsigned long id = 0;
    std::string line;
    std::vector<std::string> inserts;  // insert1, insert2, ...
};
std::vector<LoggedEvent> ReadEventLog(const std::string& path);

class ChildProcess
{
public:
    ChildProcess() = default;
    // Kills a child that still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program with the arguments; the environment is the test's own with `set`
    // replacing or adding variables and `unset` removed. stdout and stderr go to the file.
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& set, const std::vector<std::string>& unset,
               const std::string& outputFile);
    bool Running();
    void Signal(int signal);
    // Waits for the end (at most the guard, then SIGKILL and -1); the exit code, or 128 + the
    // signal that ended it.
    int Wait(unsigned guardMilliseconds = 120000);
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

// The service program in a home of its own: TAVFLOW_HOME, TAVFLOW_PORT (free), TAVRENN_PIPE and
// TAVFLOW_EVENT_LOG inside a fresh temp folder; the request port bound to loopback.
class ServiceUnderTest
{
public:
    ServiceUnderTest();
    ~ServiceUnderTest();

    const TempDir& Home() const { return m_home; }
    unsigned short Port() const { return m_port; }
    std::string PipePath() const { return m_home.Sub("tavrenn.sock"); }
    std::string EventLogPath() const { return m_home.Sub("events.log"); }
    std::string OutputPath() const { return m_home.Sub("service.out"); }
    // Writes Configuration.xml into the home.
    void WriteConfiguration(const std::string& body) const;
    // Links a program-folder file (a plug-in) into the home.
    void Link(const std::string& name) const;
    // Further variables for the child (e.g. TAVRENN_DRIVES).
    void SetEnvironment(const std::string& name, const std::string& value) { m_extra[name] = value; }

    // Starts the service with the arguments and waits until it has logged event 1 (one more than
    // an earlier run in the same home did) or ended. True when it runs.
    bool Start(const std::vector<std::string>& arguments = {});
    // Runs the program with the arguments to its end; the exit code.
    int RunToEnd(const std::vector<std::string>& arguments);
    // SIGTERM and wait: the exit code.
    int Stop();
    // Waits for the end (at most the guard, then SIGKILL and -1).
    int Wait(unsigned guardMilliseconds = 120000) { return m_process.Wait(guardMilliseconds); }
    bool Running() { return m_process.Running(); }
    void Signal(int signal) { m_process.Signal(signal); }
    pid_t Pid() const { return m_process.Pid(); }
    std::vector<LoggedEvent> Events() const { return ReadEventLog(EventLogPath()); }
    std::string Output() const;
    // Starts one more service program in this home, as an operator could by mistake: on the
    // port given, with this one's settings otherwise, its event log and output in the home
    // (tag + ".events.log", tag + ".out"). The caller waits for it and ends it.
    bool LaunchAnother(ChildProcess& process, unsigned short port, const std::string& tag) const;

private:
    bool Launch(const std::vector<std::string>& arguments);
    std::map<std::string, std::string> Settings(unsigned short port, const std::string& eventLog) const;

    TempDir m_home{"tavsvc"};
    unsigned short m_port;
    std::map<std::string, std::string> m_extra;
    ChildProcess m_process;
};

// The archive service daemon TavrennService on a socket path; waits for its ready line.
class ArchiveDaemon
{
public:
    bool Start(const std::string& socketPath, const std::string& outputFile);
    int Stop();

private:
    ChildProcess m_process;
};

// One connection to the request port.
class RequestClient
{
public:
    explicit RequestClient(unsigned short port);
    ~RequestClient();
    bool Connected() const { return m_socket >= 0; }
    bool Send(const std::string& document);
    // The next reply (the text before its CR LF); false when the connection ended first.
    bool Receive(std::string& reply);

private:
    int m_socket = -1;
    std::string m_buffer;
};
