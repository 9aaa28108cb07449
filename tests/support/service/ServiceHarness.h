// The service program as a process for end-to-end tests: a simulated archive volume E:, the
// archive service daemon, the service in a home of its own with plug-ins linked in, and the
// client side (one request per connection, jobs followed to their end). On a failed test the
// service's output, its trace and whatever the test added are printed.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include "tests/request/RequestTestSupport.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/ArchiveSimHarness.h"

// One request on a connection of its own; its reply.
std::string Ask(unsigned short port, const std::string& document);
// The JobID of a reply ("" when it has none).
std::string JobOf(const std::string& reply);
// Status queries until the job's reply is final (a Fault, or State Complete); every reply on the
// way. A job that never ends fails the test after the limit.
std::vector<std::string> UntilComplete(unsigned short port, const std::string& job,
                                       std::chrono::seconds limit = std::chrono::seconds(240));
// Submits a job and follows it to its end; the final reply (the submission's own when it names
// no job).
Reply RunJob(unsigned short port, const std::string& document,
             std::chrono::seconds limit = std::chrono::seconds(240));
// Regular files below a folder (paths relative to it, sorted), the simulation's state left out.
std::vector<std::string> FilesBelow(const std::string& folder);
// Files and folders below a folder (paths relative to it, folders ending in '/', sorted), the
// simulation's state left out: what a job left behind, empty folders included.
std::vector<std::string> EntriesBelow(const std::string& folder);

// Waits until the request port refuses connections, the first thing a stop does: from then on
// the stop waits for the commits under way. False when it did not happen within the limit.
bool StopHasBegun(unsigned short port, std::chrono::seconds limit = std::chrono::seconds(60));

class ServiceHarness
{
public:
    // Drive E: is an archive volume of the simulation.
    ServiceHarness();
    // Prints the diagnostics when the test failed, then stops the service and the daemon.
    ~ServiceHarness();
    ServiceHarness(const ServiceHarness&) = delete;
    ServiceHarness& operator=(const ServiceHarness&) = delete;

    // Configuration.xml: a System element with the asset metadata file, a trace file in the home
    // (the trace is shown on failure) and the further System keys, then the further top-level
    // elements.
    void Configure(const std::string& assetMetadataFile = "asset.xml", const std::string& elements = "",
                   const std::string& systemKeys = "");
    // Starts the daemon (when asked) and then the service; true when both run.
    bool Start(bool withDaemon = true);
    // A text shown when the test failed (a server's log, say), read at that moment.
    void ShowOnFailure(const std::string& title, std::function<std::string()> text);

    unsigned short Port() const { return service.Port(); }
    // A path inside drive E: as POSIX.
    std::string Archived(const std::string& inner) const { return sim.PosixPath(L'E', inner); }
    std::string TracePath() const { return service.Home().Sub("trace.log"); }

    ArchiveSimHarness sim;
    ServiceUnderTest service;
    ArchiveDaemon daemon;

private:
    bool m_daemonStarted = false;
    std::vector<std::pair<std::string, std::function<std::string()>>> m_diagnostics;
};
