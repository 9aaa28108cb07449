// The engine's way to the archive for the FTP transaction tests, in a file of its own: the
// service's archive header and the transfer library's name some control codes alike. Also the
// engine's way of driving a transaction's operations, for the FTP and the video-server tests.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include "core/Transaction.h"

class FakeRequest;

// Routes the request's archive control calls to a fake archive service; keep the result alive
// while the request is used.
std::shared_ptr<void> WireArchive(FakeRequest& request);

// Takes the request's operation completions (its onOperationComplete) and drives the registered
// operations as the engine does: up to width at once, each completed (Complete, then the
// completion work) once its transfer reported.
class OperationRunner
{
public:
    explicit OperationRunner(FakeRequest& request);

    // Seals the transaction, starts the operations (at most width running), waits until each
    // transfer reports and completes it; the last completion commits the transaction (or rolls it
    // back), and beforeCommit runs right before that one. Returns the request's failure (success
    // when it did not fail).
    CStatus Run(CTransaction& transaction, const std::function<void()>& beforeCommit = {}, size_t width = 1);
    // The next operation whose transfer reported its end; null when none does within the time
    // (a loaded machine moves the tests' files within it many times over).
    CTransaction::COperation* WaitForCompletion();
    // Whether a completion is waiting to be taken.
    bool HasCompletion();

private:
    FakeRequest& m_request;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<CTransaction::COperation*> m_completed;
};
