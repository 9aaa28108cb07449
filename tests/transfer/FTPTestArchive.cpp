/*
 * Connects a fake request to a fake archive, and drives a sealed transaction's operations the way
 * the engine does. WireArchive keeps the archive in a shared object that the request's callback
 * reaches through a raw pointer. OperationRunner's callback queues finished operations under a
 * lock. Run then starts up to width of them and finishes each queued completion in the order it
 * arrived.
 */
#include "tests/transfer/FTPTestArchive.h"

#include <chrono>
#include "service/ArchiveInterface.h"
#include "tests/support/FakeArchiveService.h"
#include "tests/support/FakeRequest.h"

namespace {
struct Archive
{
    CFakeArchiveService service;
    // Declared after service, so that service is already constructed when the interface is built
    // on it.
    CArchiveInterface archive{service};
};
}  // namespace

std::shared_ptr<void> WireArchive(FakeRequest& request)
{
    auto a = std::make_shared<Archive>();
    Archive* raw = a.get();
    // The lambda holds no ownership, so any call made after the returned pointer is released
    // reaches a destroyed Archive.
    request.onArchiveControl = [raw](HANDLE file, DWORD code, const void* in, DWORD inLength, void* out,
                                     DWORD outLength, DWORD* returned) {
        return raw->archive.Control(file, code, in, inLength, out, outLength, returned);
    };
    return a;
}

OperationRunner::OperationRunner(FakeRequest& request) : m_request(request)
{
    // Captures this, so the runner must outlive every completion the request can still report.
    request.onOperationComplete = [this](CTransaction::COperation* op, const CStatus&) {
        std::lock_guard<std::mutex> g(m_lock);
        m_completed.push_back(op);
        m_changed.notify_all();
        return CStatus();
    };
}

CTransaction::COperation* OperationRunner::WaitForCompletion()
{
    std::unique_lock<std::mutex> g(m_lock);
    // Returns null once 120 seconds pass with the queue still empty.
    if (!m_changed.wait_for(g, std::chrono::seconds(120), [&] { return !m_completed.empty(); }))
        return nullptr;
    CTransaction::COperation* done = m_completed.front();
    m_completed.pop_front();
    return done;
}

bool OperationRunner::HasCompletion()
{
    std::lock_guard<std::mutex> g(m_lock);
    return !m_completed.empty();
}

CStatus OperationRunner::Run(CTransaction& transaction, const std::function<void()>& beforeCommit, size_t width)
{
    CStatus sealed = transaction.Seal();
    if (!sealed.IsOK())
        return sealed;
    std::vector<CTransaction::COperation*> ops = m_request.Operations();
    size_t next = 0, running = 0, finished = 0;
    // With three operations, beforeCommit runs when finished reaches 3, just before the last
    // CompleteProcessing.
    auto finishing = [&] {
        if (++finished == ops.size() && beforeCommit)
            beforeCommit();
    };
    while (next < ops.size() || running > 0)
    {
        while (running < width && next < ops.size())
        {
            CTransaction::COperation* op = ops[next++];
            CStatus started = op->StartProcessing();
            if (started.IsOK())
            {
                ++running;
                continue;
            }
            // An operation that fails to start still counts as finished, and it is completed with
            // its start error instead of going through Complete.
            finishing();
            op->CompleteProcessing(started).Ignored();
        }
        // Nothing is running, so the loop starts more operations or ends.
        if (running == 0)
            continue;
        CTransaction::COperation* done = WaitForCompletion();
        if (!done)
            return CErrorGenMessage("Test", __LINE__)(0xC0000BBDu, L"no completion");
        --running;
        done->Complete().Ignored();
        finishing();
        done->CompleteProcessing().Ignored();
    }
    auto fails = m_request.CallsNamed("Fail");
    // Success unless the request recorded a Fail call; the first one's status is returned.
    return fails.empty() ? CStatus() : fails.front().status;
}
