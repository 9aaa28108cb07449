// scripts/run.sh of this checkout as a child process: the service on a home of its own in a
// temporary folder, with the programs of this build (TAVFLOW_BIN_DIR, so nothing is built) and
// the ports the test gives. The test sees what a user of the script sees: its output and the
// service it starts.
#pragma once
#include <map>
#include <string>
#include "tests/service/ServiceProcess.h"
#include "tests/support/TempDir.h"

// The source tree's own file (docs/protocol.md, scripts/run.sh).
std::string SourceFile(const std::string& relative);

class RunScript
{
public:
    // The home is folder/home; the output of run.sh's last run goes to folder/<output> (two runs
    // at once on one home each need a file of their own).
    explicit RunScript(const TempDir& folder, std::string output = "run.out");
    // Stops what still runs.
    ~RunScript();
    RunScript(const RunScript&) = delete;
    RunScript& operator=(const RunScript&) = delete;

    // Starts run.sh with these variables besides TAVFLOW_HOME and TAVFLOW_EVENT_LOG (and
    // TAVFLOW_BIN_DIR, the programs of this build, unless they name another); TAVFLOW_PORT must be
    // among them. True once the start line is out and the
    // request port answers a SystemStatus; false when run.sh ended first or nothing answered in
    // two minutes (its output is then printed).
    bool Start(const std::map<std::string, std::string>& variables);
    // Runs run.sh to its end (a start it refuses); its exit code, or -1 when it was still
    // running after a minute (it is then stopped as Stop does).
    int RunToEnd(const std::map<std::string, std::string>& variables);
    // Asks the service to shut down and waits for run.sh to end (it stops the archive daemon
    // after the service). When that takes too long, the service and the daemon are ended by
    // their process ids. run.sh's exit code.
    int Stop();

    std::string Home() const { return m_home; }
    unsigned short Port() const { return m_port; }
    // run.sh's own process id (its $$).
    pid_t Pid() const { return m_script.Pid(); }
    std::string Output() const;
    // The line run.sh prints when it starts the service ("" when there is none).
    std::string StartLine() const;

private:
    bool Launch(const std::map<std::string, std::string>& variables);

    const TempDir& m_folder;
    std::string m_output;
    std::string m_home;
    unsigned short m_port = 0;
    ChildProcess m_script;
};

// The body of an HTTP GET of a path on the loopback port ("" when nothing answered).
std::string HttpGet(unsigned short port, const std::string& path);
