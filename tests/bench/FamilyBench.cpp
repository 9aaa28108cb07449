// Throughput of the FTP and local transfer families, each case beside its peer measured in the
// same run against the same server and disk (a benchmark, not a test: targets are goals it
// prints, nothing fails on a number).
//   FTP against vsftpd on loopback: archive and restore of one large file through
//   CFTPTransaction (size query, transfer, two-phase commit into a simulated volume) beside
//   curl -o / curl -T (goal >= 0.95); the archive also with MD5 and the volume's check values;
//   many small files in one transaction beside lftp's mirror, in ms per file (goal: no worse).
//   The same against pyftpdlib, without goals.
//   Local family: the archive of the large file from a mapped media drive beside cp (goal
//   >= 0.95).
// Usage: FamilyBench [MiB of the large file (default 1024)] [small files (default 1000)]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/FtpServers.h"
#include "tests/transfer/FTPTestArchive.h"
#include "transfer/FILEClient.h"
#include "transfer/FTPClient.h"

namespace
{
typedef std::chrono::steady_clock Clock;
constexpr wchar_t E = L'E';
constexpr wchar_t M = L'M';

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double Run(const std::string& command)
{
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return Seconds(start);
}

double Median3(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What a measure printed: ours and the peer's seconds for the same work.
void Line(const char* what, double ours, double peer, const char* peerName, double mib, const char* goal)
{
    if (mib > 0)
        std::printf("%-44s %8.3f s %8.1f MiB/s   %-6s %8.3f s   ratio %.2f", what, ours, mib / ours, peerName, peer,
                    peer / ours);
    else
        std::printf("%-44s %8.3f ms/file        %-6s %8.3f ms/file   ratio %.2f", what, ours, peerName, peer,
                    peer / ours);
    std::printf("%s%s\n", goal ? "   goal " : "", goal ? goal : "");
}

// One job of a transaction as the engine runs it: Add calls, then every operation started,
// completed (Complete, then CompleteProcessing); the time covers all of it. False when the job failed.
struct Job
{
    ArchiveSimHarness& sim;
    FakeRequest request;
    std::shared_ptr<void> archive;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<CTransaction::COperation*> completed;

    explicit Job(ArchiveSimHarness& s) : sim(s)
    {
        request.archiveRoot = sim.LongRoot(E);
        archive = WireArchive(request);
        request.onOperationComplete = [this](CTransaction::COperation* op, const CStatus&) {
            std::lock_guard<std::mutex> g(lock);
            completed.push_back(op);
            changed.notify_all();
            return CStatus();
        };
    }

    bool RunAll(CTransaction& transaction)
    {
        if (!transaction.Seal().IsOK())
            return false;
        for (CTransaction::COperation* op : request.Operations())
        {
            CStatus started = op->StartProcessing();
            if (!started.IsOK())
            {
                op->CompleteProcessing(started).Ignored();
                continue;
            }
            CTransaction::COperation* done = nullptr;
            {
                std::unique_lock<std::mutex> g(lock);
                if (!changed.wait_for(g, std::chrono::seconds(600), [&] { return !completed.empty(); }))
                    return false;
                done = completed.front();
                completed.pop_front();
            }
            // As the engine does: Complete ends the transfer's connection before the commit, else
            // every file of the transaction holds one open (vsftpd refuses a 51st from one address).
            CStatus complete = done->Complete();
            if (!complete.IsOK())
                std::fprintf(stderr, "Complete: %s\n", Utf8FromWide(complete.ErrorMessage()).c_str());
            done->CompleteProcessing().Ignored();
        }
        return request.CallsNamed("Fail").empty();
    }

    // Why a job failed: the first status the request was failed with.
    CStatus FirstFailure() const
    {
        std::vector<FakeRequest::Call> fails = request.CallsNamed("Fail");
        return fails.empty() ? CStatus() : fails.front().status;
    }
};

// A failed Add call's status, else the status the job's request was failed with.
void Fail(const char* what, const CStatus& added, const Job& job)
{
    const CStatus status = added.IsOK() ? job.FirstFailure() : added;
    if (status.IsOK())
        std::fprintf(stderr, "%s: failed\n", what);
    else
        std::fprintf(stderr, "%s: failed, code 0x%08X (%s:%u): %s\n", what, unsigned(status.ErrorCode()),
                     status.ErrorModule() ? status.ErrorModule() : "", unsigned(status.ErrorLine()),
                     Utf8FromWide(status.ErrorMessage()).c_str());
}

class FtpCases
{
public:
    FtpCases(ArchiveSimHarness& sim, FtpServer& server) : m_sim(sim), m_server(server)
    {
        m_url = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/";
        m_login = "-u '" + server.User() + ":" + server.Password() + "'";
    }

    std::unique_ptr<CFTPTransaction> Transaction(FakeRequest& request)
    {
        auto t = std::make_unique<CFTPTransaction>(&request);
        CConnectionParams p;
        p.Protocol = L"ftp";
        p.Server = L"127.0.0.1";
        p.Port = m_server.PortText();
        p.User = WideFromUtf8(m_server.User());
        p.Password = WideFromUtf8(m_server.Password());
        t->SetConfiguredParams(p);
        t->Temp = L"temp";
        return t;
    }

    // Archive of big.mxf into Media/<target>; hash: MD5 of the file (written under its final
    // name, so the volume's check values are computed too).
    double Archive(const std::string& target, const std::wstring& md5)
    {
        Job job(m_sim);
        auto t = Transaction(job.request);
        auto start = Clock::now();
        CStatus s = t->AddArchiveOperation(CConnectionParams(), L"big.mxf", L"Media", L"", WideFromUtf8(target).c_str(),
                                           md5.empty() ? nullptr : L"MD5", md5.empty() ? nullptr : md5.c_str(), false,
                                           true);
        if (!s.IsOK() || !job.RunAll(*t))
            Fail("FTP archive", s, job);
        t.reset();
        double seconds = Seconds(start);
        DeleteFileW(m_sim.LongPath(E, "Media/" + target).c_str());
        return seconds;
    }
    double Restore(const std::string& source)
    {
        Job job(m_sim);
        auto t = Transaction(job.request);
        auto start = Clock::now();
        CStatus s = t->AddRestoreOperation(CConnectionParams(), L"back.mxf", L"Media", L"",
                                           WideFromUtf8(source).c_str(), true);
        if (!s.IsOK() || !job.RunAll(*t))
            Fail("FTP restore", s, job);
        t.reset();
        double seconds = Seconds(start);
        std::remove(m_server.Path("back.mxf").c_str());
        return seconds;
    }
    double Small(size_t count)
    {
        Job job(m_sim);
        auto t = Transaction(job.request);
        auto start = Clock::now();
        CStatus s;
        for (size_t i = 0; i < count && s.IsOK(); ++i)
        {
            std::wstring name = L"s" + std::to_wstring(i) + L".bin";
            s = t->AddArchiveOperation(CConnectionParams(), L"small/" + name, L"Media\\small", L"", name.c_str(),
                                       nullptr, nullptr, false, i + 1 == count);
        }
        if (!s.IsOK() || !job.RunAll(*t))
            Fail("FTP small files", s, job);
        t.reset();
        double seconds = Seconds(start);
        Run("rm -rf '" + m_sim.PosixPath(E, "Media/small") + "'");
        return seconds;
    }
    double CurlGet(const std::string& local)
    {
        double s = Run("curl -s " + m_login + " -o '" + local + "' '" + m_url + "big.mxf'");
        std::remove(local.c_str());
        return s;
    }
    double CurlPut(const std::string& local)
    {
        double s = Run("curl -s " + m_login + " -T '" + local + "' '" + m_url + "put.mxf'");
        std::remove(m_server.Path("put.mxf").c_str());
        return s;
    }
    double LftpMirror(const std::string& folder)
    {
        double s = Run("lftp -u '" + m_server.User() + "," + m_server.Password() + "' -p " +
                       std::to_string(m_server.Port()) + " -e 'mirror small \"" + folder + "\"; quit' 127.0.0.1 > /dev/null");
        Run("rm -rf '" + folder + "'");
        return s;
    }

private:
    ArchiveSimHarness& m_sim;
    FtpServer& m_server;
    std::string m_url, m_login;
};

std::wstring Md5Of(const std::string& path)
{
    std::string out;
    FILE* pipe = popen(("md5sum '" + path + "'").c_str(), "r");
    char buffer[256];
    while (pipe && fgets(buffer, sizeof(buffer), pipe))
        out += buffer;
    if (pipe)
        pclose(pipe);
    return WideFromUtf8(out.substr(0, out.find(' ')));
}

void FtpRound(ArchiveSimHarness& sim, FtpServer& server, const std::string& big, size_t mib, size_t smallCount,
              const std::string& work, bool goals)
{
    const std::string name = server.Name();
    WriteWholeFile(server.Path("big.mxf"), "");
    Run("cp '" + big + "' '" + server.Path("big.mxf") + "'");
    Run("mkdir -p '" + server.Path("small") + "'");
    const std::string small(10 * 1024, 's');
    for (size_t i = 0; i < smallCount; ++i)
        WriteWholeFile(server.Path("small/s" + std::to_string(i) + ".bin"), small);
    sim.WriteFile(E, "Media/back.mxf", "");
    Run("cp '" + big + "' '" + sim.PosixPath(E, "Media/back.mxf") + "'");
    const std::wstring md5 = Md5Of(big);

    FtpCases cases(sim, server);
    std::vector<double> ours, peer, hashed, restore, put, smallOurs, smallPeer;
    for (int round = 0; round < 3; ++round)
    {
        ours.push_back(cases.Archive("a.mxf", L""));
        peer.push_back(cases.CurlGet(work + "/curl.bin"));
        hashed.push_back(cases.Archive("h.mxf", md5));
        restore.push_back(cases.Restore("back.mxf"));
        put.push_back(cases.CurlPut(big));
        smallOurs.push_back(cases.Small(smallCount) * 1000 / double(smallCount));
        smallPeer.push_back(cases.LftpMirror(work + "/mirror") * 1000 / double(smallCount));
    }
    const double m = double(mib);
    Line((name + ": archive").c_str(), Median3(ours), Median3(peer), "curl", m, goals ? ">= 0.95" : nullptr);
    Line((name + ": archive, MD5 and check values").c_str(), Median3(hashed), Median3(peer), "curl", m, nullptr);
    Line((name + ": restore").c_str(), Median3(restore), Median3(put), "curl", m, goals ? ">= 0.95" : nullptr);
    Line((name + ": " + std::to_string(smallCount) + " files of 10 KiB").c_str(), Median3(smallOurs),
         Median3(smallPeer), "lftp", 0, goals ? ">= 1 (no worse per file)" : nullptr);
}

double LocalArchive(ArchiveSimHarness& sim)
{
    Job job(sim);
    auto t = std::make_unique<CFILETransaction>(&job.request);
    CConnectionParams p;
    p.Protocol = L"file";
    p.Server = L"M";
    auto start = Clock::now();
    CStatus s = t->AddArchiveOperation(p, L"big.mxf", L"Media", L"", L"local.mxf", nullptr, nullptr, false, true);
    if (!s.IsOK() || !job.RunAll(*t))
        Fail("local archive", s, job);
    t.reset();
    double seconds = Seconds(start);
    DeleteFileW(sim.LongPath(E, "Media/local.mxf").c_str());
    return seconds;
}
}  // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const size_t smallCount = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(E);
    const std::string media = sim.AddPlainDrive(M);
    sim.WriteFile(E, "Media/keep", "");
    const std::string work = media + "/work";
    Run("mkdir -p '" + work + "'");
    const std::string big = media + "/big.mxf";
    Run("head -c " + std::to_string(mib) + "M /dev/urandom > '" + big + "'");
    Run("cat '" + big + "' > /dev/null");
    std::printf("large file: %zu MiB; small files: %zu; medians of three interleaved runs\n\n", mib, smallCount);

    {
        auto vsftpd = FtpServer::Vsftpd();
        FtpRound(sim, *vsftpd, big, mib, smallCount, work, true);
    }
    {
        auto pyftpdlib = FtpServer::Pyftpdlib();
        FtpRound(sim, *pyftpdlib, big, mib, smallCount, work, false);
    }
    std::vector<double> ours, peer;
    for (int round = 0; round < 3; ++round)
    {
        ours.push_back(LocalArchive(sim));
        peer.push_back(Run("cp '" + big + "' '" + work + "/cp.bin' && rm -f '" + work + "/cp.bin'"));
    }
    Line("local family: archive from M:", Median3(ours), Median3(peer), "cp", double(mib), ">= 0.95");
    return 0;
}
