/*
 * Client helpers and the harness lifecycle for end-to-end tests. Ask sends one request on a fresh
 * connection, and JobOf, UntilComplete and RunJob build on it to submit a job and poll it until it
 * ends. Below walks a folder into sorted relative paths, and StopHasBegun probes the request port
 * until it is refused. ServiceHarness owns the simulation, daemon and service; its destructor
 * prints diagnostics when the test failed and then stops both processes.
 */
#include "tests/support/service/ServiceHarness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include "platform/Strings.h"

namespace fs = std::filesystem;

namespace {

// A file's bytes, or a note when it can't be read (diagnostics never throw).
std::string TextOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "(" + path + " not readable)";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string Ask(unsigned short port, const std::string& document)
{
    RequestClient client(port);
    // EXPECT rather than ASSERT: ASSERT cannot be used in a function that returns a value, so a
    // failure is recorded and whatever reply was received, possibly empty, is returned.
    EXPECT_TRUE(client.Connected());
    std::string reply;
    EXPECT_TRUE(client.Send(document));
    EXPECT_TRUE(client.Receive(reply)) << document;
    return reply;
}

std::string JobOf(const std::string& reply)
{
    return Utf8FromWide(Reply(reply).Text("JobID"));
}

std::vector<std::string> UntilComplete(unsigned short port, const std::string& job, std::chrono::seconds limit)
{
    std::vector<std::string> replies;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Each poll is a separate connection; every reply is kept so a test can check the states
        // the job went through.
        replies.push_back(Ask(port, "<Request><GetStatus JobID=\"" + job + "\"/></Request>"));
        Reply reply(replies.back());
        if (reply.root == L"Fault" || reply.Text("State") == L"Complete")
            return replies;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << job << " never ended";
    return replies;
}

Reply RunJob(unsigned short port, const std::string& document, std::chrono::seconds limit)
{
    const std::string submitted = Ask(port, document);
    const std::string job = JobOf(submitted);
    EXPECT_FALSE(job.empty()) << submitted;
    if (job.empty())
        return Reply(submitted);
    std::vector<std::string> replies = UntilComplete(port, job, limit);
    // The list is empty only when the limit had already run out before the first poll, for example
    // a limit of zero; then an empty Reply is built.
    return Reply(replies.empty() ? std::string() : replies.back());
}

namespace {

std::vector<std::string> Below(const std::string& folder, bool folders)
{
    std::vector<std::string> entries;
    if (!fs::exists(folder))
        return entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
    {
        // The entry named ".tavrenn" is skipped together with everything inside it, because
        // disable_recursion_pending stops the iterator from descending into it.
        if (it->path().filename() == ".tavrenn")
        {
            it.disable_recursion_pending();
            continue;
        }
        // By name only: the service may remove an entry while the test looks, and a path that
        // is gone cannot be made canonical.
        if (it->is_regular_file())
            entries.push_back(it->path().lexically_relative(folder).string());
        else if (folders && it->is_directory())
            entries.push_back(it->path().lexically_relative(folder).string() + "/");
    }
    // Directory iteration order is unspecified, so the list is sorted to make comparisons with
    // expected lists stable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

std::vector<std::string> FilesBelow(const std::string& folder)
{
    return Below(folder, false);
}

std::vector<std::string> EntriesBelow(const std::string& folder)
{
    return Below(folder, true);
}

bool StopHasBegun(unsigned short port, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // errno is read only when connect failed; a successful connection or any other error
        // counts as not stopped yet and the probe is repeated.
        const bool refused = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
                             errno == ECONNREFUSED;
        // A new socket is made each round, since one whose connect has failed cannot be reused.
        close(fd);
        if (refused)
            return true;
        // The deadline is checked after a probe, so even a zero limit makes one attempt.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ServiceHarness::ServiceHarness()
{
    sim.AddArchiveVolume(L'E');
}

ServiceHarness::~ServiceHarness()
{
    // The diagnostics are printed before anything is stopped, so they show the state the failing
    // test left.
    if (testing::Test::HasFailure())
    {
        std::fprintf(stderr, "service output:\n%s\n", service.Output().c_str());
        if (m_daemonStarted)
            std::fprintf(stderr, "archive daemon output:\n%s\n", TextOf(service.Home().Sub("daemon.out")).c_str());
        for (const auto& [title, text] : m_diagnostics)
            std::fprintf(stderr, "%s:\n%s\n", title.c_str(), text().c_str());
        std::fprintf(stderr, "trace:\n%s\n", TextOf(TracePath()).c_str());
    }
    // The service is stopped before the daemon it talks to.
    if (service.Running())
        service.Stop();
    if (m_daemonStarted)
        daemon.Stop();
}

void ServiceHarness::Configure(const std::string& assetMetadataFile, const std::string& elements,
                               const std::string& systemKeys)
{
    // With the defaults this writes a System element holding AssetMetadataFile "asset.xml" and a
    // TraceFile in the home; systemKeys and elements are inserted as raw XML without escaping.
    service.WriteConfiguration("<System><AssetMetadataFile>" + assetMetadataFile + "</AssetMetadataFile><TraceFile>" +
                               TracePath() + "</TraceFile>" + systemKeys + "</System>" + elements);
}

bool ServiceHarness::Start(bool withDaemon)
{
    if (withDaemon)
    {
        // The flag is set before the daemon starts, so a daemon that fails to start still has its
        // output printed and Stop called.
        m_daemonStarted = true;
        if (!daemon.Start(service.PipePath(), service.Home().Sub("daemon.out")))
            return false;
    }
    return service.Start();
}

void ServiceHarness::ShowOnFailure(const std::string& title, std::function<std::string()> text)
{
    m_diagnostics.emplace_back(title, std::move(text));
}
