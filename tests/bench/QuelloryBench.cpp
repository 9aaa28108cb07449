// The main road's speed (a benchmark, not a test): jobs through the running service from vsftpd on
// loopback, from submission to Complete, each beside its peer measured in the same run on the same
// files, three times interleaved with it; the medians and their ratios are printed with the goals.
// Only the ratios mean anything, and only within one run; nothing fails on a number.
//   Archive of one large file          beside curl fetching it
//   Archive of a clip of many files    beside lftp mirror of its folder
//   Restore of the large file          beside curl -T
//   Restore of the clip                beside lftp mirror -R
// then a per-file breakdown of the clip archive and restore (one more run of each, off the clock),
// and a clip of 10,000 small files: its time beside lftp mirror (one run of each, which alone
// takes most of a minute), the longest wait for a status reply while it ran, the service's
// resident memory above its idle size and its descriptors at the peak.
// The service runs as the run command's home sets it up: a trace file and the search catalogue
// (on /dev/shm where there is one, as for the search measure: a disk flush per row would measure
// the disk). Every side is timed the same way; what a run left is removed off the clock.
// A case that fails prints "not measured" and why; the others go on.
// Usage: QuelloryBench [MiB of the large file (default 1024)] [media files of the clip (default 500)]
//                      [files of the large clip (default 10000)] [its time limit, s (default 120)]
#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "tests/bench/BenchSupport.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FtpServers.h"

using bench::Between;
using bench::Clock;
using bench::Figure;
using bench::Quoted;

namespace
{
std::string Ask(RequestClient& client, const std::string& document)
{
    std::string reply;
    if (!client.Connected() || !client.Send(document) || !client.Receive(reply))
        return std::string();
    return reply;
}

// One job through the service: seconds from submission until its reply is final (missing when it
// failed), and how long its status queries waited for their replies at the most.
struct JobRun
{
    Figure seconds;
    double longestStatusWait = 0;
    unsigned unansweredStatus = 0;  // status queries without a reply within the client's 60 s
};

// Its state is asked on a connection of its own, so no poll costs a connection; a query that gets
// no reply is counted and asked again on a new connection (a few times), so a slow answer shows
// in the figures instead of ending the measure. With a limit, a job still running after that many
// seconds is missing and asked to cancel (without waiting for the answer).
JobRun RunTimedJob(unsigned short port, const std::string& document, double limit = 0)
{
    JobRun run;
    auto start = Clock::now();
    std::string job;
    {
        RequestClient submission(port);
        const std::string reply = Ask(submission, document);
        job = Between(reply, "<JobID>", "</JobID>");
        if (job.empty())
        {
            run.seconds = Figure::Failed("no job: " +
                                         (reply.empty() ? std::string("no reply") : Between(reply, "<Message>", "</Message>")));
            return run;
        }
    }
    auto status = std::make_unique<RequestClient>(port);
    for (;;)
    {
        auto asked = Clock::now();
        const std::string reply = Ask(*status, "<Request><GetStatus JobID=\"" + job + "\"/></Request>");
        run.longestStatusWait = std::max(run.longestStatusWait, bench::Seconds(asked));
        if (reply.find("<State>Complete</State>") != std::string::npos)
        {
            run.seconds = Figure::Of(bench::Seconds(start));
            return run;
        }
        if (reply.empty())
        {
            if (++run.unansweredStatus > 3 || (limit > 0 && bench::Seconds(start) > limit))
            {
                RequestClient(port).Send("<Request><CancelJob JobID=\"" + job + "\"/></Request>");
                run.seconds = Figure::Failed("no reply to a status query within 60 s (" +
                                             std::to_string(run.unansweredStatus) + " such; cancelled)");
                return run;
            }
            status = std::make_unique<RequestClient>(port);
            continue;
        }
        if (reply.find("<Fault>") != std::string::npos)
        {
            run.seconds = Figure::Failed("the job failed: " + Between(reply, "<Message>", "</Message>"));
            return run;
        }
        if (limit > 0 && bench::Seconds(start) > limit)
        {
            RequestClient(port).Send("<Request><CancelJob JobID=\"" + job + "\"/></Request>");
            run.seconds = Figure::Failed("not complete after " + std::to_string(int(limit)) + " s (cancelled)");
            return run;
        }
        // A poll every 5 ms, up to 1 % of the time so far: at most that much lateness.
        double so = bench::Seconds(start);
        std::this_thread::sleep_for(std::chrono::microseconds(std::max(5000L, long(so * 10000))));
    }
}

Figure RunJob(unsigned short port, const std::string& document)
{
    return RunTimedJob(port, document).seconds;
}

void WriteLarge(const std::string& path, size_t mib)
{
    WriteWholeFile(path, "");
    std::ofstream out(path, std::ios::binary);
    const std::string block = PatternBytes(1024 * 1024, 7);
    for (size_t i = 0; i < mib; ++i)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// A clip on the server: a description that lists itself and media files of the given size.
void WriteClip(FtpServer& server, const std::string& folder, const std::string& name, size_t media, size_t bytes)
{
    std::string description = "TAVFLOW-MOVIE 1\nmedia " + name + ".mov\n";
    const std::string content = PatternBytes(bytes, 3);
    for (size_t i = 0; i < media; ++i)
    {
        const std::string file = "m" + std::to_string(i) + ".mxf";
        WriteWholeFile(server.Path(folder + "/media.dir/" + file), content);
        description += "media media.dir/" + file + "\n";
    }
    WriteWholeFile(server.Path(folder + "/" + name + ".mov"), description);
}

// A number of the catalogue, from the sqlite3 tool; -1 when it cannot be read.
long CatalogueRows(const std::string& database)
{
    FILE* pipe = popen(("sqlite3 -readonly " + Quoted(database) + " 'SELECT count(*) FROM Objects' 2>/dev/null").c_str(), "r");
    if (!pipe)
        return -1;
    char line[64] = {};
    bool read = fgets(line, sizeof(line), pipe) != nullptr;
    int status = pclose(pipe);
    return read && status == 0 ? std::strtol(line, nullptr, 10) : -1;
}

// The service's resident memory (KiB) and open descriptors, sampled while a job runs.
class Sampler
{
public:
    explicit Sampler(pid_t pid) : m_pid(std::to_string(pid)) {}

    long RssKiB(const char* field = "VmRSS:") const
    {
        std::ifstream in("/proc/" + m_pid + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0)
                return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
        return -1;
    }
    long Descriptors() const
    {
        DIR* dir = opendir(("/proc/" + m_pid + "/fd").c_str());
        if (!dir)
            return -1;
        long n = 0;
        while (dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.';
        closedir(dir);
        return n;
    }
    // Starts the peak over again (the kernel's high-water mark too, where it lets us).
    void Start()
    {
        m_resetPeak = static_cast<bool>(std::ofstream("/proc/" + m_pid + "/clear_refs") << "5");
        m_peakRss = RssKiB();
        m_peakFds = Descriptors();
        m_stop = false;
        m_thread = std::thread([this] {
            while (!m_stop)
            {
                m_peakRss = std::max(m_peakRss.load(), RssKiB());
                m_peakFds = std::max(m_peakFds.load(), Descriptors());
                // Seldom enough that listing many descriptors takes little from the job.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_resetPeak)
            m_peakRss = std::max(m_peakRss.load(), RssKiB("VmHWM:"));
    }
    long PeakRssKiB() const { return m_peakRss; }
    long PeakDescriptors() const { return m_peakFds; }

private:
    std::string m_pid;
    bool m_resetPeak = false;
    std::atomic<long> m_peakRss{0}, m_peakFds{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A folder on /dev/shm for the catalogue, or none; removed with everything in it.
class ShmFolder
{
public:
    ShmFolder()
    {
        char name[] = "/dev/shm/quellorybench.XXXXXX";
        if (access("/dev/shm", W_OK) == 0 && mkdtemp(name))
            m_path = name;
    }
    ~ShmFolder()
    {
        if (!m_path.empty())
            bench::Cleanup("rm -rf " + Quoted(m_path));
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

class Bench
{
public:
    Bench(size_t mib, size_t files) : m_mib(mib), m_files(files) {}

    // Empty when the servers run, else why not.
    std::string Start()
    {
        FtpServer::Options options;
        options.kind = FtpServer::Kind::Vsftpd;
        try
        {
            m_server = std::make_unique<FtpServer>(options);
        }
        catch (const std::exception& e)
        {
            return std::string("vsftpd did not start: ") + e.what();
        }
        m_sim.AddArchiveVolume(L'E');
        m_port = std::to_string(m_server->Port());
        m_base = "ftp://" + m_login + "@127.0.0.1:" + m_port + "/";
        m_catalogue = m_shm.Path().empty() ? m_service.Home().Sub("catalogue") : m_shm.Path();
        m_trace = m_service.Home().Sub("trace.log");
        m_service.Link("Quellory.so");
        m_service.Link("TavFlowSeek.so");
        m_service.Home().WriteFile("Protocols.xml", "<ProtocolList><Protocol ID=\"ftp\" DLL=\"Quellory.dll\">"
                                                    "<CIFSPrefix>media</CIFSPrefix><FTPPrefix>media</FTPPrefix>"
                                                    "<Temp>tavflow/tmp</Temp></Protocol></ProtocolList>");
        m_service.Home().WriteFile("Haulwicks.xml", "<HaulwickList><Haulwick ID=\"Clip\" DLL=\"Quellory.dll\">"
                                                    "<Server>127.0.0.1</Server><Port>" + m_port + "</Port>"
                                                    "<User>anonymous</User><Password>guest</Password>"
                                                    "<FileExtension>.mov</FileExtension><Temp>tmp</Temp>"
                                                    "</Haulwick></HaulwickList>");
        m_service.WriteConfiguration("<System><AssetMetadataFile>asset.xml</AssetMetadataFile><TraceFile>" + m_trace +
                                     "</TraceFile></System><SearchProvider><DLL>TavFlowSeek.dll</DLL><DataDirectory>" +
                                     m_catalogue + "</DataDirectory></SearchProvider>");
        m_service.SetEnvironment("TAVFLOW_SHARES", "127.0.0.1=" + m_server->Folder());
        if (!m_daemon.Start(m_service.PipePath(), m_service.Home().Sub("daemon.out")))
            return "the archive daemon did not start";
        if (!m_service.Start())
            return "the service did not start:\n" + m_service.Output();
        m_request = m_service.Port();

        WriteLarge(m_server->Path("big/big.bin"), m_mib);
        WriteClip(*m_server, "fs0/clips", "c", m_files, 1024 * 1024);
        std::printf("vsftpd on loopback; a %zu MiB file; a clip of %zu files of 1 MiB; catalogue %s; "
                    "medians of three interleaved runs\n",
                    m_mib, m_files, m_shm.Path().empty() ? "in the home" : "on /dev/shm");
        return std::string();
    }

    void Rounds()
    {
        std::vector<Figure> curlGet, archiveBig, mirror, archiveClip, curlPut, restoreBig, mirrorUp, restoreClip;
        const std::string lftp = "lftp -u " + Quoted(m_login.substr(0, m_login.find(':')) + "," +
                                                    m_login.substr(m_login.find(':') + 1)) +
                                 " -p " + m_port + " -e ";
        for (int round = 0; round < 3; ++round)
        {
            const std::string r = std::to_string(round);
            const std::string local = m_peer.Sub("big.bin"), clip = m_peer.Sub("clip" + r);
            bench::Settle();
            curlGet.push_back(bench::TimeCommand("curl -s -o " + Quoted(local) + " " + Quoted(m_base + "big/big.bin")));
            bench::Settle();
            archiveBig.push_back(RunJob(m_request, "<Request><Archive Priority=\"1\" ArchivePath=\"Big" + r +
                                                       "\"><File><FileUrl>" + m_base +
                                                       "big/big.bin</FileUrl></File></Archive></Request>"));
            bench::Settle();
            mirror.push_back(bench::TimeCommand(lftp + Quoted("set net:max-retries 1; mirror fs0/clips " + clip + "; quit") +
                                                " 127.0.0.1 > /dev/null"));
            bench::Settle();
            archiveClip.push_back(RunJob(m_request, "<Request><Archive Priority=\"1\" ServerID=\"Clip\" "
                                                    "ServerPath=\"fs0/clips\" ArchivePath=\"Clips" + r +
                                                        "\" AssetName=\"c\"/></Request>"));
            bench::Settle();
            curlPut.push_back(bench::TimeCommand("curl -s --ftp-create-dirs -T " + Quoted(local) + " " +
                                                 Quoted(m_base + "peer" + r + "/big.bin")));
            bench::Settle();
            restoreBig.push_back(RunJob(m_request, "<Request><Restore Priority=\"1\" ArchivePath=\"Big" + r +
                                                       "\"><File><FileUrl>" + m_base + "restored" + r +
                                                       "/big.bin</FileUrl></File></Restore></Request>"));
            bench::Settle();
            mirrorUp.push_back(bench::TimeCommand(lftp + Quoted("set net:max-retries 1; mirror -R " + clip + " fs0/peer" +
                                                                r + "; quit") +
                                                  " 127.0.0.1 > /dev/null"));
            bench::Settle();
            restoreClip.push_back(RunJob(m_request, "<Request><Restore Priority=\"1\" ServerID=\"Clip\" "
                                                    "ServerPath=\"fs0/restored" + r + "\" ArchivePath=\"Clips" + r +
                                                        "\" AssetName=\"c\"/></Request>"));
            // Off the clock: what this round left on both sides.
            bench::Cleanup("rm -rf " + Quoted(local) + " " + Quoted(clip) + " " + Quoted(m_server->Path("peer" + r)) +
                           " " + Quoted(m_server->Path("restored" + r)) + " " + Quoted(m_server->Path("fs0/peer" + r)) +
                           " " + Quoted(m_server->Path("fs0/restored" + r)) + " " +
                           Quoted(m_sim.PosixPath(L'E', "Big" + r)) + " " + Quoted(m_sim.PosixPath(L'E', "Clips" + r)));
        }
        bench::PrintLine("Archive of one large file", bench::Median(archiveBig), {{"curl", bench::Median(curlGet), "keep"}},
                         double(m_mib));
        bench::PrintLine("Archive of a clip", bench::Median(archiveClip),
                         {{"lftp mirror", bench::Median(mirror), ">= 0.8"}}, 0);
        bench::PrintLine("Restore of the large file", bench::Median(restoreBig),
                         {{"curl -T", bench::Median(curlPut), ""}}, double(m_mib));
        bench::PrintLine("Restore of the clip", bench::Median(restoreClip),
                         {{"lftp mirror -R", bench::Median(mirrorUp), ">= 0.6"}}, 0);
    }

    // One more clip archive and restore, counted, off the clock.
    void Breakdowns()
    {
        std::string archived = "ClipsCounted";
        Counted("the clip archive", "<Request><Archive Priority=\"1\" ServerID=\"Clip\" ServerPath=\"fs0/clips\" "
                                    "ArchivePath=\"" + archived + "\" AssetName=\"c\"/></Request>");
        Counted("the clip restore", "<Request><Restore Priority=\"1\" ServerID=\"Clip\" ServerPath=\"fs0/counted\" "
                                    "ArchivePath=\"" + archived + "\" AssetName=\"c\"/></Request>");
        bench::Cleanup("rm -rf " + Quoted(m_server->Path("fs0/counted")));
    }

    // The clip of many small files: time beside lftp mirror, memory and descriptors at the peak.
    // One run of each (a run alone takes most of a minute); the peaks are printed also when the
    // job fails, since they may be why.
    void LargeClip(size_t files, double limit)
    {
        if (files < 2)
            return;
        const size_t bytes = 4096;
        WriteClip(*m_server, "fs0/many", "b", files - 1, bytes);
        std::printf("\nA clip of %zu files of %zu KiB through the service (one run of each):\n", files, bytes / 1024);
        Sampler sampler(m_service.Pid());
        // Idle: every earlier job has ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long idle = sampler.RssKiB();
        sampler.Start();
        const JobRun run = RunTimedJob(m_request, "<Request><Archive Priority=\"1\" ServerID=\"Clip\" ServerPath=\"fs0/many\" "
                                              "ArchivePath=\"Many\" AssetName=\"b\"/></Request>",
                                           limit);
        sampler.Stop();
        const std::string local = m_peer.Sub("many");
        const Figure mirror = bench::TimeCommand("lftp -u anonymous,guest -p " + m_port + " -e " +
                                                 Quoted("set net:max-retries 1; mirror fs0/many " + local + "; quit") +
                                                 " 127.0.0.1 > /dev/null");
        bench::Cleanup("rm -rf " + Quoted(local) + " " + Quoted(m_sim.PosixPath(L'E', "Many")));
        // Its goals are memory and descriptors; the time is printed beside lftp's for a view.
        bench::PrintLine("Archive of the clip", run.seconds, {{"lftp mirror", mirror, ""}}, 0, double(files));
        std::printf("%-48s %8.3f s (%u without a reply within 60 s)\n", "  longest wait for a status reply",
                    run.longestStatusWait, run.unansweredStatus);
        if (idle < 0 || sampler.PeakRssKiB() < 0)
            std::printf("%-48s not measured: the service's memory cannot be read\n", "  resident memory at the peak");
        else
            std::printf("%-48s %8.1f MiB above the idle service (goal < 64)\n", "  resident memory at the peak",
                        (sampler.PeakRssKiB() - idle) / 1024.0);
        std::printf("%-48s %8ld (goal <= 1024)\n", "  descriptors at the peak (sampled)", sampler.PeakDescriptors());
        std::fflush(stdout);
    }

    void Stop()
    {
        m_service.Stop();
        m_daemon.Stop();
    }

private:
    void Counted(const std::string& what, const std::string& document)
    {
        bench::Breakdown b;
        b.files = m_files + 1;  // the media and the description
        size_t traceOffset = 0;
        bench::LinesFrom(m_trace, traceOffset);
        const std::vector<SimCall> callsBefore = m_sim.Calls(L'E');
        const std::string database = m_catalogue + "/ObjectsDB.sdf";
        const long rowsBefore = CatalogueRows(database);
        bench::SyscallTrace strace;
        b.syscallFailure = strace.Attach(m_service.Pid(), m_peer.Sub("strace.out"));
        Figure job = RunJob(m_request, document);
        const std::string archive = m_sim.Root(L'E');
        if (b.syscallFailure.empty())
            b.syscallFailure = strace.Finish(b.syscalls, [&](const std::string& path) -> std::string {
                if (path.rfind(m_catalogue, 0) == 0)
                    return "catalogue";
                if (path.find("/.tavrenn/") != std::string::npos)
                    return "simulation state";
                return path.rfind(archive, 0) == 0 ? "archived files" : "other";
            });
        if (!job.Ok())
        {
            std::printf("  per file of %s: not measured: %s\n", what.c_str(), job.failure.c_str());
            return;
        }
        b.ftpCommands = bench::FtpCommands(bench::LinesFrom(m_trace, traceOffset));
        if (b.ftpCommands.empty())
            b.ftpFailure = "the trace file shows no FTP command";
        const uint64_t last = callsBefore.empty() ? 0 : callsBefore.back().sequence;
        for (const SimCall& call : m_sim.Calls(L'E'))
            if (call.sequence > last)
                ++b.archiveCalls[call.code];
        const long rowsAfter = CatalogueRows(database);
        b.catalogueRows = rowsBefore >= 0 && rowsAfter >= 0 ? rowsAfter - rowsBefore : -1;
        bench::PrintBreakdown(what, b);
    }

    size_t m_mib, m_files;
    const std::string m_login = "anonymous:guest";
    std::unique_ptr<FtpServer> m_server;
    ArchiveSimHarness m_sim;
    ShmFolder m_shm;
    ServiceUnderTest m_service;
    ArchiveDaemon m_daemon;
    TempDir m_peer{"quellorybench"};
    std::string m_port, m_base, m_catalogue, m_trace;
    unsigned short m_request = 0;
};
}  // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
    const size_t manyFiles = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10000;
    // The large clip's job is given up after this many seconds, so a slow service cannot
    // stretch the whole run.
    const double manyLimit = argc > 4 ? std::strtod(argv[4], nullptr) : 120;
    Bench bench(mib, files);
    std::string failure = bench.Start();
    if (!failure.empty())
    {
        std::printf("%-48s not measured: %s\n", "The main road through the service", failure.c_str());
        return 0;
    }
    bench.Rounds();
    bench.Breakdowns();
    bench.LargeClip(manyFiles, manyLimit);
    bench.Stop();
    return 0;
}
