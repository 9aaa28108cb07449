/*
 * Keeps a process-wide list of stop hooks keyed by pointer, guarded by one mutex, and one lazily
 * made peer-abort event. RunStopHooks pops hooks from the back one at a time, releasing the lock
 * before each runs. The peer-abort functions set, reset, query and expose the descriptor of a
 * single manual-reset CPollEvent that starts unset.
 */
#include "platform/StopHooks.h"
#include <mutex>
#include "platform/Sync.h"
#include <utility>
#include <vector>

namespace {

struct Hook
{
    const void* key;
    std::function<void()> run;
};

std::mutex& HooksLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<Hook>& Hooks()
{
    static std::vector<Hook> hooks;
    return hooks;
}

}  // namespace

void RegisterStopHook(const void* key, std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(HooksLock());
    // A linear scan: a duplicate key keeps its first hook and the new one is dropped.
    for (const Hook& existing : Hooks())
        if (existing.key == key)
            return;
    Hooks().push_back(Hook{key, std::move(hook)});
}

void UnregisterStopHook(const void* key)
{
    std::lock_guard<std::mutex> guard(HooksLock());
    auto& hooks = Hooks();
    for (auto it = hooks.begin(); it != hooks.end(); ++it)
        if (it->key == key)
        {
            hooks.erase(it);
            return;
        }
}

void RunStopHooks()
{
    for (;;)
    {
        Hook hook;
        {
            std::lock_guard<std::mutex> guard(HooksLock());
            if (Hooks().empty())
                return;
            // Taking the back runs the last registered first; hooks added meanwhile are found on a
            // later pass.
            hook = std::move(Hooks().back());
            Hooks().pop_back();
        }
        // Outside the lock: a hook joins threads that may register or unregister hooks.
        if (hook.run)
            hook.run();
    }
}

namespace {

CPollEvent& PeerAbortEvent()
{
    // Made once and kept for the life of the process: waits anywhere may hold its descriptor.
    static CPollEvent* event = new CPollEvent(true, false);
    return *event;
}

}  // namespace

void SetPeerAbort(bool aborting)
{
    // Manual reset, so the descriptor stays readable for every waiter until SetPeerAbort(false).
    if (aborting)
        PeerAbortEvent().Set();
    else
        PeerAbortEvent().Reset();
}

bool PeerAbortInForce()
{
    return PeerAbortEvent().IsSet();
}

int PeerAbortDescriptor()
{
    return PeerAbortEvent().Descriptor();
}
