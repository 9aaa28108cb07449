// Throughput of the FTP and local transfer families, each case beside its peers measured in the
// same run against the same server and disk, three times interleaved with them (a benchmark, not
// a test: goals are printed beside the medians, nothing fails on a number). Every side is timed
// the same way: the transfer alone, its result removed off the clock.
//   FTP against vsftpd on loopback: archive and restore of one large file through
//   CFTPTransaction (size query, transfer, two-phase commit into a simulated volume) beside
//   curl -o / curl -T (goal >= 0.95); the archive with MD5 and the volume's check values beside
//   the slower of curl and md5sum of the file (goal >= 0.9); many small files in one transaction
//   beside lftp's mirror, in ms per file (goal >= 0.8), with a per-file breakdown of that job.
//   The same against pyftpdlib, without goals.
//   Local family: the archive of the large file from a mapped media drive (with the check values
//   the archive asks for) beside dd bs=1M (goal >= 0.95) and cp; and a restore of the small files
//   to UNC paths beside the same restore through the SMB family, to one smbd of the fixtures on
//   loopback (goal >= 0.9; root only, for its user).
// A case that fails prints "not measured" and why; the others go on.
// Usage: FamilyBench [MiB of the large file (default 1024)] [small files (default 1000)]
#include <sys/prctl.h>
#include <unistd.h>
#include <algorithm>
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
#include "tests/bench/BenchSupport.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/FtpServers.h"
#include "tests/support/TempDir.h"
#include "tests/support/servers/SmbServer.h"
#include "tests/support/servers/TestUser.h"
#include "tests/transfer/FTPTestArchive.h"
#include "transfer/CIFSClient.h"
#include "transfer/FILEClient.h"
#include "transfer/FTPClient.h"

using bench::Clock;
using bench::Figure;
using bench::Quoted;

namespace
{
constexpr wchar_t E = L'E';
constexpr wchar_t M = L'M';

// One job of a transaction as the engine runs it: Add calls, then every operation started,
// completed (Complete, then CompleteProcessing); the time covers all of it.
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

    // Empty when every operation completed and nothing failed the request, else why not.
    std::string RunAll(CTransaction& transaction)
    {
        CStatus sealed = transaction.Seal();
        if (!sealed.IsOK())
            return Text(sealed);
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
                    return "an operation did not complete within 600 s";
                done = completed.front();
                completed.pop_front();
            }
            // As the engine does: Complete ends the transfer's connection before the commit, else
            // every file of the transaction holds one open (vsftpd refuses a 51st from one address).
            CStatus complete = done->Complete();
            if (!complete.IsOK())
                return "Complete: " + Text(complete);
            done->CompleteProcessing().Ignored();
        }
        std::vector<FakeRequest::Call> fails = request.CallsNamed("Fail");
        return fails.empty() ? std::string() : Text(fails.front().status);
    }

    static std::string Text(const CStatus& status)
    {
        if (status.IsOK())
            return "failed";
        char code[32];
        std::snprintf(code, sizeof(code), "0x%08X", unsigned(status.ErrorCode()));
        return std::string("code ") + code + " (" + (status.ErrorModule() ? status.ErrorModule() : "") + ":" +
               std::to_string(status.ErrorLine()) + "): " + Utf8FromWide(status.ErrorMessage());
    }
};

// The time of a job whose Add calls gave `added`, its transaction's end included: missing when a
// call or the job failed.
template <class Transaction>
Figure Outcome(const char* what, const CStatus& added, Job& job, std::unique_ptr<Transaction>& owner,
               Clock::time_point start)
{
    std::string failure = added.IsOK() ? job.RunAll(*owner) : Job::Text(added);
    owner.reset();
    double seconds = bench::Seconds(start);
    if (!failure.empty())
    {
        std::fprintf(stderr, "%s: %s\n", what, failure.c_str());
        return Figure::Failed(failure);
    }
    return Figure::Of(seconds);
}

class FtpCases
{
public:
    FtpCases(ArchiveSimHarness& sim, FtpServer& server) : m_sim(sim), m_server(server)
    {
        m_url = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/";
        m_login = "-u " + Quoted(server.User() + ":" + server.Password());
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
    Figure Archive(const std::string& target, const std::wstring& md5)
    {
        Job job(m_sim);
        std::unique_ptr<CFTPTransaction> t = Transaction(job.request);
        auto start = Clock::now();
        CStatus s = t->AddArchiveOperation(CConnectionParams(), L"big.mxf", L"Media", L"", WideFromUtf8(target).c_str(),
                                           md5.empty() ? nullptr : L"MD5", md5.empty() ? nullptr : md5.c_str(), false,
                                           true);
        Figure f = Outcome("FTP archive", s, job, t, start);
        DeleteFileW(m_sim.LongPath(E, "Media/" + target).c_str());
        return f;
    }
    Figure Restore(const std::string& source)
    {
        Job job(m_sim);
        std::unique_ptr<CFTPTransaction> t = Transaction(job.request);
        auto start = Clock::now();
        CStatus s = t->AddRestoreOperation(CConnectionParams(), L"back.mxf", L"Media", L"",
                                           WideFromUtf8(source).c_str(), true);
        Figure f = Outcome("FTP restore", s, job, t, start);
        std::remove(m_server.Path("back.mxf").c_str());
        return f;
    }
    // The small files in one transaction; with a breakdown, counted as it runs.
    Figure Small(size_t count, bench::Breakdown* breakdown = nullptr)
    {
        Job job(m_sim);
        std::unique_ptr<CFTPTransaction> t = Transaction(job.request);
        std::vector<SimCall> callsBefore;
        bench::SyscallTrace strace;
        if (breakdown)
        {
            callsBefore = m_sim.Calls(E);
            breakdown->syscallFailure = strace.Attach(getpid(), m_sim.Temp().Sub("strace.out"));
        }
        auto start = Clock::now();
        CStatus s;
        for (size_t i = 0; i < count && s.IsOK(); ++i)
        {
            std::wstring name = L"s" + std::to_wstring(i) + L".bin";
            s = t->AddArchiveOperation(CConnectionParams(), L"small/" + name, L"Media\\small", L"", name.c_str(),
                                       nullptr, nullptr, false, i + 1 == count);
        }
        Figure f = Outcome("FTP small files", s, job, t, start);
        if (breakdown)
            Count(*breakdown, count, job, strace, callsBefore);
        bench::Cleanup("rm -rf " + Quoted(m_sim.PosixPath(E, "Media/small")));
        return f;
    }
    // With flush: also the time to flush curl's file to the disk afterwards (its own figure).
    Figure CurlGet(const std::string& local, Figure* flush = nullptr)
    {
        Figure f = bench::TimeCommand("curl -s " + m_login + " -o " + Quoted(local) + " " + Quoted(m_url + "big.mxf"));
        if (flush)
            *flush = bench::TimeCommand("sync --data " + Quoted(local));
        std::remove(local.c_str());
        return f;
    }
    Figure CurlPut(const std::string& local)
    {
        Figure f = bench::TimeCommand("curl -s " + m_login + " -T " + Quoted(local) + " " + Quoted(m_url + "put.mxf"));
        std::remove(m_server.Path("put.mxf").c_str());
        return f;
    }
    // The restore's own work done by curl: the upload under a temporary name in a folder of its
    // own, its size, whether the final name is taken, the rename and the folder's removal.
    Figure CurlPutAside(const std::string& local)
    {
        Figure f = bench::TimeCommand("curl -s " + m_login + " --ftp-method nocwd -Q " + Quoted("*MKD temp") + " -T " +
                                      Quoted(local) + " " + Quoted(m_url + "temp/put.mxf") + " -Q " +
                                      Quoted("-SIZE temp/put.mxf") + " -Q " + Quoted("-*SIZE put.mxf") + " -Q " +
                                      Quoted("-RNFR temp/put.mxf") + " -Q " + Quoted("-RNTO put.mxf") + " -Q " +
                                      Quoted("-RMD temp"));
        if (f.Ok() && !FileExists(m_server.Path("put.mxf")))
            f = Figure::Failed("curl's upload did not arrive under its final name");
        std::remove(m_server.Path("put.mxf").c_str());
        bench::Cleanup("rm -rf " + Quoted(m_server.Path("temp")));
        return f;
    }
    Figure LftpMirror(const std::string& folder)
    {
        Figure f = bench::TimeCommand("lftp -u " + Quoted(m_server.User() + "," + m_server.Password()) + " -p " +
                                      std::to_string(m_server.Port()) + " -e " +
                                      Quoted("set net:max-retries 1; mirror small \"" + folder + "\"; quit") +
                                      " 127.0.0.1 > /dev/null");
        bench::Cleanup("rm -rf " + Quoted(folder));
        return f;
    }

private:
    void Count(bench::Breakdown& b, size_t count, Job& job, bench::SyscallTrace& strace,
               const std::vector<SimCall>& callsBefore)
    {
        b.files = count;
        const std::string archive = m_sim.Root(E);
        if (b.syscallFailure.empty())
            b.syscallFailure = strace.Finish(b.syscalls, [&](const std::string& path) -> std::string {
                if (path.find("/.tavrenn/") != std::string::npos)
                    return "simulation state";
                return path.rfind(archive, 0) == 0 ? "archived files" : "other";
            });
        std::vector<std::string> lines;
        for (const std::wstring& line : job.request.TraceLines())
            lines.push_back(Utf8FromWide(line));
        b.ftpCommands = bench::FtpCommands(lines);
        uint64_t last = callsBefore.empty() ? 0 : callsBefore.back().sequence;
        for (const SimCall& call : m_sim.Calls(E))
            if (call.sequence > last)
                ++b.archiveCalls[call.code];
    }

    ArchiveSimHarness& m_sim;
    FtpServer& m_server;
    std::string m_url, m_login;
};

std::wstring Md5Of(const std::string& path)
{
    std::string out;
    FILE* pipe = popen(("md5sum " + Quoted(path)).c_str(), "r");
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
    bench::Cleanup("cp " + Quoted(big) + " " + Quoted(server.Path("big.mxf")));
    bench::Cleanup("mkdir -p " + Quoted(server.Path("small")));
    const std::string small(10 * 1024, 's');
    for (size_t i = 0; i < smallCount; ++i)
        WriteWholeFile(server.Path("small/s" + std::to_string(i) + ".bin"), small);
    sim.WriteFile(E, "Media/back.mxf", "");
    bench::Cleanup("cp " + Quoted(big) + " " + Quoted(sim.PosixPath(E, "Media/back.mxf")));
    const std::wstring md5 = Md5Of(big);

    FtpCases cases(sim, server);
    std::vector<Figure> ours, peer, flushes, hashed, md5sum, restore, put, putAside, smallOurs, smallPeer;
    for (int round = 0; round < 3; ++round)
    {
        bench::Settle();
        ours.push_back(cases.Archive("a.mxf", L""));
        Figure flush;
        bench::Settle();
        peer.push_back(cases.CurlGet(work + "/curl.bin", &flush));
        flushes.push_back(flush);
        bench::Settle();
        hashed.push_back(md5.empty() ? Figure::Failed("md5sum gave no hash") : cases.Archive("h.mxf", md5));
        bench::Settle();
        md5sum.push_back(bench::TimeCommand("md5sum " + Quoted(server.Path("big.mxf")) + " > /dev/null"));
        bench::Settle();
        restore.push_back(cases.Restore("back.mxf"));
        bench::Settle();
        put.push_back(cases.CurlPut(big));
        bench::Settle();
        putAside.push_back(cases.CurlPutAside(big));
        bench::Settle();
        smallOurs.push_back(cases.Small(smallCount));
        bench::Settle();
        smallPeer.push_back(cases.LftpMirror(work + "/mirror"));
    }
    const double m = double(mib);
    auto goal = [goals](const char* text) { return std::string(goals ? text : ""); };
    const Figure curl = bench::Median(peer);
    bench::PrintLine(name + ": archive", bench::Median(ours), {{"curl", curl, goal(">= 0.95")}}, m);
    bench::PrintLine(name + ": archive, MD5 and check values", bench::Median(hashed),
                     {{"slower of curl and md5sum", bench::Slower(curl, bench::Median(md5sum)), goal(">= 0.9")},
                      {"curl", curl, ""}},
                     m);
    // A file archived with an expected hash is flushed to the disk before its commit (the
    // others at the archive's own pace): the same work on the peers' side.
    bench::PrintLine("  the same beside peers that flush", bench::Median(hashed),
                     {{"slower of curl and md5sum, then flush", bench::Sum(bench::Slower(curl, bench::Median(md5sum)),
                                                                            bench::Median(flushes)),
                       ""}},
                     m);
    bench::PrintLine(name + ": restore", bench::Median(restore), {{"curl -T", bench::Median(put), goal(">= 0.95")}}, m);
    // A restore goes under a temporary name and is renamed once its size is checked (the
    // two-phase commit's price): curl doing the same commands.
    bench::PrintLine("  the same beside curl under a temporary name", bench::Median(restore),
                     {{"curl -T, size, rename", bench::Median(putAside), ""}}, m);
    bench::PrintLine(name + ": " + std::to_string(smallCount) + " files of 10 KiB", bench::Median(smallOurs),
                     {{"lftp mirror", bench::Median(smallPeer), goal(">= 0.8")}}, 0, double(smallCount));
    if (goals)
    {
        bench::Breakdown breakdown;
        Figure counted = cases.Small(smallCount, &breakdown);
        if (counted.Ok())
            bench::PrintBreakdown("the " + name + " small-file archive", breakdown);
        else
            std::printf("  per-file breakdown: not measured: %s\n", counted.failure.c_str());
    }
}

Figure LocalArchive(ArchiveSimHarness& sim)
{
    Job job(sim);
    auto t = std::make_unique<CFILETransaction>(&job.request);
    CConnectionParams p;
    p.Protocol = L"file";
    p.Server = L"M";
    auto start = Clock::now();
    CStatus s = t->AddArchiveOperation(p, L"big.mxf", L"Media", L"", L"local.mxf", nullptr, nullptr, false, true);
    Figure f = Outcome("local archive", s, job, t, start);
    DeleteFileW(sim.LongPath(E, "Media/local.mxf").c_str());
    return f;
}

// The small files restored to one smbd: through the SMB family (a Temp folder, a rename at the
// commit) and through the local family's UNC paths (a name of its own beside the final one).
void ShareRound(ArchiveSimHarness& sim, size_t count)
{
    const char* what = "local family: restore to UNC paths";
    std::string why = SmbServer::Unavailable();
    if (why.empty())
        why = TestUser::Unavailable();
    if (!why.empty())
    {
        std::printf("%-48s not measured: %s\n", what, why.c_str());
        return;
    }
    TestUser user;
    if (!user.Made())
    {
        std::printf("%-48s not measured: %s\n", what, user.Error().c_str());
        return;
    }
    SmbServer smbd(user.Name(), user.Password(), user.Uid(), user.Gid());
    if (!smbd.Running())
    {
        std::printf("%-48s not measured: %s\n", what, smbd.Error().c_str());
        return;
    }
    ScopedEnv port("TAVFLOW_SMB_PORT", std::to_string(smbd.Port()));
    const std::string small(10 * 1024, 'u');
    for (size_t i = 0; i < count; ++i)
        sim.WriteFile(E, "Share/r" + std::to_string(i) + ".bin", small);
    CConnectionParams login;
    login.User = WideFromUtf8(user.Name());
    login.Password = WideFromUtf8(user.Password());

    auto smb = [&]() {
        Job job(sim);
        auto t = std::make_unique<CCIFSTransaction>(&job.request);
        t->Temp = L"tmp";
        CConnectionParams p = login;
        p.Protocol = L"cifs";
        p.Server = L"127.0.0.1";
        p.Port = L"media";
        auto start = Clock::now();
        CStatus s;
        for (size_t i = 0; i < count && s.IsOK(); ++i)
        {
            const std::wstring name = L"r" + std::to_wstring(i) + L".bin";
            s = t->AddRestoreOperation(p, L"smb\\" + name, L"Share", L"", name.c_str(), i + 1 == count);
        }
        Figure f = Outcome("SMB restore", s, job, t, start);
        bench::Cleanup("rm -rf " + Quoted(smbd.SharePath("smb")));
        return f;
    };
    auto unc = [&]() {
        Job job(sim);
        auto t = std::make_unique<CFILETransaction>(&job.request);
        CConnectionParams p = login;
        p.Protocol = L"file";
        auto start = Clock::now();
        CStatus s;
        for (size_t i = 0; i < count && s.IsOK(); ++i)
        {
            const std::wstring name = L"r" + std::to_wstring(i) + L".bin";
            s = t->AddRestoreOperation(p, L"\\\\127.0.0.1\\media\\unc\\" + name, L"Share", L"", name.c_str(),
                                       i + 1 == count);
        }
        Figure f = Outcome("UNC restore", s, job, t, start);
        bench::Cleanup("rm -rf " + Quoted(smbd.SharePath("unc")));
        return f;
    };
    std::vector<Figure> ours, peer;
    for (int round = 0; round < 3; ++round)
    {
        bench::Settle();
        ours.push_back(unc());
        bench::Settle();
        peer.push_back(smb());
    }
    bench::PrintLine(std::string(what) + ", " + std::to_string(count) + " files of 10 KiB", bench::Median(ours),
                     {{"the same through SMB", bench::Median(peer), ">= 0.9"}}, 0, double(count));
}
}  // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const size_t smallCount = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    // The breakdown's strace attaches to this process, whatever the machine's ptrace policy.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(E);
    const std::string media = sim.AddPlainDrive(M);
    sim.WriteFile(E, "Media/keep", "");
    const std::string work = media + "/work";
    bench::Cleanup("mkdir -p " + Quoted(work));
    const std::string big = media + "/big.mxf";
    if (!bench::Cleanup("head -c " + std::to_string(mib) + "M /dev/urandom > " + Quoted(big)))
    {
        std::printf("not measured: the large file could not be written\n");
        return 0;
    }
    bench::Cleanup("cat " + Quoted(big) + " > /dev/null");
    std::printf("large file: %zu MiB; small files: %zu; medians of three interleaved runs\n\n", mib, smallCount);

    for (bool vsftpd : {true, false})
    {
        std::unique_ptr<FtpServer> server;
        try
        {
            server = vsftpd ? FtpServer::Vsftpd() : FtpServer::Pyftpdlib();
        }
        catch (const std::exception& e)
        {
            std::printf("%-48s not measured: the server did not start (%s)\n", vsftpd ? "vsftpd" : "pyftpdlib",
                        e.what());
            continue;
        }
        FtpRound(sim, *server, big, mib, smallCount, work, vsftpd);
    }
    std::vector<Figure> ours, dd, cp;
    const std::string copy = Quoted(work + "/copy.bin");
    for (int round = 0; round < 3; ++round)
    {
        ours.push_back(LocalArchive(sim));
        dd.push_back(bench::TimeCommand("dd if=" + Quoted(big) + " of=" + copy + " bs=1M status=none"));
        bench::Cleanup("rm -f " + copy);
        cp.push_back(bench::TimeCommand("cp " + Quoted(big) + " " + copy));
        bench::Cleanup("rm -f " + copy);
    }
    bench::PrintLine("local family: archive from M:", bench::Median(ours),
                     {{"dd", bench::Median(dd), ">= 0.95"}, {"cp", bench::Median(cp), ""}}, double(mib));
    ShareRound(sim, smallCount);
    return 0;
}
