// Jobs of many files for the SMB and local families: the operations run as the engine runs them,
// a bounded number at once, under a lowered open-file limit, while the threads and descriptors
// the process holds are sampled.
#pragma once
#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>
#include "core/Transaction.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/ProcessCounts.h"

// Transfers running at once in these jobs (the engine's MaxRunningOperations).
constexpr size_t kJobParallel = 8;

// The size of a job: ThreadSanitizer makes every thread and allocation far dearer, so its build
// runs a smaller one.
constexpr size_t JobSize(size_t full, size_t underThreadSanitizer)
{
#if defined(__SANITIZE_THREAD__)
    (void)full;
    return underThreadSanitizer;
#else
    (void)underThreadSanitizer;
    return full;
#endif
}

// What a job may hold beyond what the process held before it: per running transfer its thread,
// the copy's reader and the hash at most, and a few descriptors each (sources, archive files,
// the cache holds' share of their bounded budget).
inline void ExpectBounded(const ProcessCounts& before, const ProcessCounts& peak)
{
    EXPECT_LE(peak.threads, before.threads + 3 * kJobParallel + 4);
    EXPECT_LE(peak.descriptors, before.descriptors + 300);
}

// Seals the transaction, starts its operations with at most kJobParallel transfers running (the
// next once one has reported its end), then completes each with its transfer's result: the last
// completion commits or rolls back. peak: the most threads and descriptors seen meanwhile, the
// commit included (sampled while the metadata is committed, between the prepares and the
// commits). Returns whether the request failed; failure: its first failure.
inline bool RunBounded(FakeRequest& request, CTransaction& transaction, ProcessCounts& peak, CStatus& failure)
{
    std::mutex lock;
    std::condition_variable changed;
    size_t running = 0;
    std::map<CTransaction::COperation*, CStatus> results;
    request.onOperationComplete = [&](CTransaction::COperation* op, const CStatus& status) {
        std::lock_guard<std::mutex> guard(lock);
        results[op] = status;
        running--;
        changed.notify_all();
        return CStatus();
    };
    request.onCommitMetadata = [&]() {
        peak.TakeMax(ProcessCounts::Now());
        return CStatus();
    };
    EXPECT_TRUE(transaction.Seal().IsOK());
    std::vector<CTransaction::COperation*> ops = request.Operations();
    std::map<CTransaction::COperation*, CStatus> starts;
    for (size_t i = 0; i < ops.size(); ++i)
    {
        {
            std::unique_lock<std::mutex> guard(lock);
            if (!changed.wait_for(guard, std::chrono::seconds(120), [&] { return running < kJobParallel; }))
            {
                ADD_FAILURE() << "transfers did not end";
                break;
            }
            running++;
        }
        CStatus started = ops[i]->StartProcessing();
        if (!started.IsOK())
        {
            std::lock_guard<std::mutex> guard(lock);
            running--;
            starts[ops[i]] = started;
        }
        if (i % 16 == 0)
            peak.TakeMax(ProcessCounts::Now());
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(120), [&] { return running == 0; }))
            << "transfers did not end";
    }
    peak.TakeMax(ProcessCounts::Now());
    for (CTransaction::COperation* op : ops)
    {
        CStatus result;
        {
            std::lock_guard<std::mutex> guard(lock);
            result = starts.count(op) ? starts[op] : results[op];
        }
        op->CompleteProcessing(result).Ignored();
    }
    peak.TakeMax(ProcessCounts::Now());
    request.onOperationComplete = nullptr;
    request.onCommitMetadata = nullptr;
    auto fails = request.CallsNamed("Fail");
    if (!fails.empty())
        failure = fails[0].status;
    return request.HasFailed() || !fails.empty();
}
