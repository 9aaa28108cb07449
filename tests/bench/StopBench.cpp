// What waiting jobs add to a stop (a benchmark, not a test): the service with Quellory against a
// scripted FTP server that holds every download back, one operation at a time, so that the files of
// the jobs queued behind the first download all wait. SIGTERM, and the time until the process has
// ended; beside it the same stop with only the held download and no job waiting. Three runs of
// each, interleaved, each in a fresh home; the medians, and what one waiting file adds to the stop
// (their difference over the waiting files), with the stop that many files would take at the
// largest MaxHeldJobBytes.
// Only the figures of one run compare; nothing fails on a number.
// Usage: StopBench [jobs (default 3)] [files a job (default 10000, at most 50000)]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "service/RequestEngine.h"
#include "service/XMLRequest.h"
#include "tests/bench/BenchSupport.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FtpServers.h"

using bench::Between;
using bench::Clock;
using bench::Figure;

namespace
{
std::string Ask(unsigned short port, const std::string& document)
{
    RequestClient client(port);
    std::string reply;
    if (!client.Connected() || !client.Send(document) || !client.Receive(reply))
        return std::string();
    return reply;
}

constexpr double CEILING_FILES =
    static_cast<double>(CRequestEngine::MAX_HELD_JOB_BYTES) / static_cast<double>(CXMLRequest::FILE_OBJECT_BYTES);

class Bench
{
public:
    Bench(size_t jobs, size_t files) : m_jobs(jobs), m_files(files) {}

    // Empty when the server runs, else why not.
    std::string Start()
    {
        FtpServer::Options options;
        options.kind = FtpServer::Kind::Pyftpdlib;
        options.replies = {"RETR *=!hold"};
        try
        {
            m_server = std::make_unique<FtpServer>(options);
        }
        catch (const std::exception& e)
        {
            return std::string("pyftpdlib did not start: ") + e.what();
        }
        WriteWholeFile(m_server->Path("held.bin"), "x");
        for (size_t j = 0; j < m_jobs; ++j)
        {
            std::string entries;
            for (size_t i = 0; i < m_files; ++i)
            {
                const std::string path = "src" + std::to_string(j) + "/f" + std::to_string(i) + ".bin";
                WriteWholeFile(m_server->Path(path), "x");
                entries += "<File><FileUrl>" + Url(path) + "</FileUrl></File>";
            }
            m_documents.push_back("<Request><Archive Priority=\"1\" ArchivePath=\"Media\">" + entries +
                                  "</Archive></Request>");
        }
        std::printf("pyftpdlib on loopback holding every download; one operation at a time; medians of three "
                    "interleaved runs, each in a fresh home\n");
        return std::string();
    }

    // One stop: the seconds from SIGTERM until the service has ended, or why not.
    Figure Stop(bool waiting)
    {
        m_server->Release(false);
        ArchiveSimHarness sim;
        sim.AddArchiveVolume(L'E');
        ServiceUnderTest service;
        ArchiveDaemon daemon;
        service.Link("Quellory.so");
        service.Home().WriteFile("Protocols.xml", "<ProtocolList><Protocol ID=\"ftp\" DLL=\"Quellory.dll\">"
                                                  "<CIFSPrefix>media</CIFSPrefix><FTPPrefix>media</FTPPrefix>"
                                                  "<Temp>tavflow/tmp</Temp></Protocol></ProtocolList>");
        service.WriteConfiguration("<System><AssetMetadataFile>asset.xml</AssetMetadataFile>"
                                   "<MaxRunningOperations>1</MaxRunningOperations></System>");
        if (!daemon.Start(service.PipePath(), service.Home().Sub("daemon.out")))
            return Figure::Failed("the archive daemon did not start");
        if (!service.Start())
            return Figure::Failed("the service did not start");
        const Figure figure = HeldAndStopped(service, waiting);
        if (service.Running())
            service.Stop();
        daemon.Stop();
        m_server->Release(true);
        return figure;
    }

    void Stop() { m_server.reset(); }

    size_t Files() const { return m_jobs * m_files; }

private:
    std::string Url(const std::string& path) const
    {
        return "ftp://" + m_server->User() + ":" + m_server->Password() + "@127.0.0.1:" +
               std::to_string(m_server->Port()) + "/" + path;
    }

    Figure HeldAndStopped(ServiceUnderTest& service, bool waiting)
    {
        m_server->ClearTranscript();
        const std::string held = Ask(service.Port(), "<Request><Archive Priority=\"1\" ArchivePath=\"Held\"><File><FileUrl>" +
                                                         Url("held.bin") + "</FileUrl></File></Archive></Request>");
        if (Between(held, "<JobID>", "</JobID>").empty())
            return Figure::Failed("the held job was not accepted");
        if (!Received("RETR held.bin"))
            return Figure::Failed("the server did not see the held download");
        if (waiting)
            for (const std::string& document : m_documents)
            {
                const std::string job = Between(Ask(service.Port(), document), "<JobID>", "</JobID>");
                if (job.empty())
                    return Figure::Failed("a waiting job was not accepted");
                // Queued once its plug-in has counted every file.
                const auto deadline = Clock::now() + std::chrono::minutes(10);
                while (Between(Ask(service.Port(), "<Request><GetStatus JobID=\"" + job + "\"/></Request>"),
                               "<TotalFiles>", "</TotalFiles>") != std::to_string(m_files))
                {
                    if (Clock::now() > deadline)
                        return Figure::Failed("a waiting job did not count its files within 10 minutes");
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            }
        bench::Settle();
        const auto start = Clock::now();
        service.Signal(SIGTERM);
        const int code = service.Wait(120000);
        const double seconds = bench::Seconds(start);
        if (code != 0)
            return Figure::Failed("the service ended with " + std::to_string(code));
        return Figure::Of(seconds);
    }

    bool Received(const std::string& line)
    {
        const auto deadline = Clock::now() + std::chrono::minutes(2);
        while (Clock::now() < deadline)
        {
            for (const std::string& seen : m_server->Transcript())
                if (seen == line)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    size_t m_jobs, m_files;
    std::unique_ptr<FtpServer> m_server;
    std::vector<std::string> m_documents;
};
}  // namespace

int main(int argc, char** argv)
{
    const size_t jobs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3;
    const size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
    const std::string name = "Stop with " + std::to_string(jobs) + " x " + std::to_string(files) + " files waiting";
    if (jobs == 0 || files == 0 || files > 50000)
    {
        std::printf("%-48s not measured: jobs and files must be 1 or more, files at most 50000\n", name.c_str());
        return 0;
    }
    Bench bench(jobs, files);
    const std::string failure = bench.Start();
    if (!failure.empty())
    {
        std::printf("%-48s not measured: %s\n", name.c_str(), failure.c_str());
        return 0;
    }
    std::vector<Figure> loaded, bare;
    for (int round = 0; round < 3; ++round)
    {
        loaded.push_back(bench.Stop(true));
        bare.push_back(bench.Stop(false));
    }
    bench.Stop();
    const Figure withJobs = bench::Median(loaded), without = bench::Median(bare);
    bench::PrintLine(name, withJobs, {{"no job waiting", without, ""}}, 0);
    if (withJobs.Ok() && without.Ok())
    {
        const double perFile = (withJobs.value - without.value) / double(bench.Files());
        std::printf("%-48s %8.2f us a waiting file; %.0f files (the largest MaxHeldJobBytes): %.1f s (goal < 5)\n",
                    "  what a waiting file adds", perFile * 1e6, CEILING_FILES,
                    without.value + perFile * CEILING_FILES);
    }
    std::fflush(stdout);
    return 0;
}
