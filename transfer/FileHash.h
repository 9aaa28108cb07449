// Hashing of a transfer's data on a thread of its own, fed through a locked queue of the
// transfer's buffers, so that hashing overlaps the network and disk work.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include "platform/Sync.h"
#include "transfer/Haulwick.h"

class HAULWICK_API CFileHash
{
public:
    CFileHash();
    // Ends the hash thread (as Stop) and frees what is still queued.
    virtual ~CFileHash();
    CFileHash(const CFileHash&) = delete;
    CFileHash& operator=(const CFileHash&) = delete;

    // Starts hashing with the named algorithm: "", "MD2", "MD4", "MD5", "SHA" (SHA-1), "SHA1",
    // "SHA256", "SHA384" or "SHA512", without regard to case. The empty name hashes nothing and
    // ends a hash still running from an earlier transfer.
    // Another name fails with 0xC00007D5 (the name) before anything is hashed.
    CStatus Start(const std::wstring& algorithm);
    // Queues a buffer: its free event is reset here and set by the hash thread once the bytes are
    // hashed; the caller must not reuse the buffer before. Without a hash, or after the hash
    // thread failed, nothing is queued and the event stays set.
    CStatus Enqueue(CPollEvent* freeEvent, const void* data, DWORD bytes);
    // Waits until every queued buffer has been hashed, then gives the hash as upper-case
    // hexadecimal text (two digits per byte). The text is empty when no hash is computed; a
    // failure of the hash thread is returned here.
    CStatus Finish(std::wstring& text);
    // Ends and joins the hash thread, then frees the hash. Buffers still queued are released
    // (their free events set) without being hashed. An owner of queued buffers calls it before it
    // frees them (the destructor runs only after a derived class's members are gone).
    CStatus Stop();

    // Whether a hash is being computed (between a Start with a name and Stop).
    bool IsHashing() const;

    // Test seam: runs on the hash thread before each buffer is hashed; a failure ends the thread
    // as a failing hash call would. Set it while no hash is running.
    void SetHashHook(std::function<CStatus(const void* data, DWORD bytes)> hook) { m_hook = std::move(hook); }

    // The algorithm behind a hash, by its accepted name; a defined interface so that the two
    // libraries behind it stay out of this header.
    class Digest;

private:
    struct Entry
    {
        const void* data;
        DWORD bytes;
        CPollEvent* freeEvent;
    };
    void ThreadBody();
    void ReleaseQueueLocked();

    std::unique_ptr<Digest> m_digest;  // present while a hash is computed
    std::function<CStatus(const void*, DWORD)> m_hook;
    mutable std::mutex m_lock;          // guards everything below
    std::condition_variable m_wake;     // data available or exit, for the hash thread
    std::condition_variable m_done;     // a buffer was hashed or the thread ended
    std::deque<Entry> m_queue;
    bool m_busy = false;                // the hash thread is hashing a taken entry
    bool m_exit = false;
    bool m_threadEnded = false;
    CStatus m_failure;                  // the hash thread's failure
    CThread m_thread;
};
