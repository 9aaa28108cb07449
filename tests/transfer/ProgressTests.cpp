// Progress of a transfer transaction reported by several transfer threads at once.
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include "tests/support/IdleOperation.h"
#include "tests/support/FakeRequest.h"
#include "transfer/CIFSClient.h"
#include "transfer/FILEClient.h"
#include "transfer/FTPClient.h"
#include "transfer/TransferModel.h"

namespace
{

class CountingTransaction : public CTransaction
{
public:
    explicit CountingTransaction(CRequest* request) : CTransaction(request) {}
    void ProgressCallback(COperation*, DWORD bytes, DWORD files) override { AddTransferProgress(*this, bytes, files); }
};


// Eight transfer threads report at once on one transaction: the sums are exact.
void ReportFromEightThreads(CTransaction& transaction)
{
    constexpr int kThreads = 8;
    constexpr int kCalls = 100000;
    std::vector<IdleOperation*> operations;
    for (int t = 0; t < kThreads; ++t)
        operations.push_back(new IdleOperation(&transaction));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Large counts so the 64-bit sum passes 2^32 and a lost update shows.
            for (int i = 0; i < kCalls; ++i)
                CTransaction::COperation::ProgressCallback(operations[t], 131072 + t, i == kCalls - 1 ? 1 : 0);
        });
    for (auto& thread : threads)
        thread.join();
    ULONGLONG expected = 0;
    for (int t = 0; t < kThreads; ++t)
        expected += ULONGLONG(kCalls) * (131072 + t);
    EXPECT_GT(expected, 0xFFFFFFFFULL);
    EXPECT_EQ(expected, transaction.BytesProcessed.load());
    EXPECT_EQ(DWORD(kThreads), transaction.FilesProcessed.load());
}

TEST(TransferProgress, ConcurrentReportsGiveExactSums)
{
    FakeRequest request;
    CountingTransaction transaction(&request);
    ReportFromEightThreads(transaction);
}

// Each family's transaction counts with the same body.
TEST(TransferProgress, EveryFamilysTransactionGivesExactSums)
{
    FakeRequest request;
    {
        SCOPED_TRACE("FTP");
        CFTPTransaction transaction(&request);
        ReportFromEightThreads(transaction);
    }
    {
        SCOPED_TRACE("SMB");
        CCIFSTransaction transaction(&request);
        ReportFromEightThreads(transaction);
    }
    {
        SCOPED_TRACE("local");
        CFILETransaction transaction(&request);
        ReportFromEightThreads(transaction);
    }
}

}  // namespace
