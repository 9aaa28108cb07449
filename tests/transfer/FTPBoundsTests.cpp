// The FTP family under a job of the documented largest size: 10,000 files in one transaction
// within a limit of 1024 descriptors. A program of its own: it runs for minutes under a sanitizer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include "tests/transfer/FTPTransactionWorld.h"

using namespace ftptest;

namespace {
// The process's descriptor limit lowered for the scope (tests run one to a process).
class DescriptorLimit
{
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit lowered = m_old;
        lowered.rlim_cur = std::min(soft, m_old.rlim_max);
        m_set = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_old); }
    bool Set() const { return m_set; }

private:
    rlimit m_old{};
    bool m_set = false;
};

size_t EntriesIn(const char* folder)
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}
}  // namespace

// The documented largest clip: 10,000 files archived in one transaction (and restores beside
// them), four operations running at once as the engine may run them, within a limit of 1024
// descriptors and with a few threads, however many operations the job holds.
TEST(FTPTransactionBounds, TenThousandFilesWithinAThousandDescriptors)
{
    constexpr int kFiles = 10000;
    constexpr int kRestores = 300;
    FTPTransactionWorld w(FtpServer::Kind::Vsftpd);
    for (int i = 0; i < kFiles; ++i)
        WriteWholeFile(w.server->Path("clip/f" + std::to_string(i) + ".bin"), PatternBytes(i % 5, i));
    for (int i = 0; i < kRestores; ++i)
        w.sim.WriteFile(E, "Back/r" + std::to_string(i) + ".bin", PatternBytes(i % 7, i));
    w.transaction->Temp = L"tmp";
    DescriptorLimit limit(1024);
    ASSERT_TRUE(limit.Set());
    std::mutex peakLock;
    size_t threads = 0, descriptors = 0, completions = 0;
    auto previous = w.request.onOperationComplete;
    w.request.onOperationComplete = [&](CTransaction::COperation* op, const CStatus& result) {
        {
            std::lock_guard<std::mutex> g(peakLock);
            if (completions++ % 50 == 0)
            {
                threads = std::max(threads, EntriesIn("/proc/self/task"));
                descriptors = std::max(descriptors, EntriesIn("/proc/self/fd"));
            }
        }
        return previous(op, result);
    };
    for (int i = 0; i < kFiles; ++i)
    {
        std::wstring name = L"f" + std::to_wstring(i) + L".bin";
        CStatus s = w.transaction->AddArchiveOperation(CConnectionParams(), L"clip/" + name, L"\\Media", L"clip",
                                                       name.c_str(), nullptr, nullptr, false, false);
        ASSERT_TRUE(s.IsOK()) << i << ": " << Message(s);
        if (i >= kRestores)
            continue;
        std::wstring back = L"r" + std::to_wstring(i) + L".bin";
        s = w.transaction->AddRestoreOperation(CConnectionParams(), L"out/" + back, L"\\Back", L"", back.c_str(),
                                               false);
        ASSERT_TRUE(s.IsOK()) << i << ": " << Message(s);
    }
    CStatus result = w.RunConcurrently(4);
    ASSERT_TRUE(result.IsOK()) << Message(result);
    for (int i = 0; i < kFiles; i += 997)
        EXPECT_EQ(w.Archived("Media/clip/f" + std::to_string(i) + ".bin"), PatternBytes(i % 5, i)) << i;
    for (int i = 0; i < kRestores; i += 97)
        EXPECT_EQ(ReadWholeFile(w.server->Path("out/r" + std::to_string(i) + ".bin")), PatternBytes(i % 7, i)) << i;
    EXPECT_EQ(w.transaction->FilesCommitted.load(), static_cast<DWORD>(kFiles + kRestores));
    // What the process holds besides the job (the test program, the archive simulation) is well
    // below these; the job itself holds only what its running operations use.
    EXPECT_LT(descriptors, 200u);
    EXPECT_LT(threads, 40u);
    std::printf("at most %zu descriptors and %zu threads\n", descriptors, threads);
}
