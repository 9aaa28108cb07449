// The copy engine every transfer client derives from: the local file of a transfer (through
// CTransaction::CWorker), the hash of its data (CFileHash), the Logical Block Protection check
// values handed to the archive file system, and the pipelined copy of the SMB and local clients.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include "core/Transaction.h"
#include "platform/ArchiveVolume.h"
#include "platform/Sync.h"
#include "transfer/FileHash.h"
#include "transfer/Haulwick.h"

// Archive file-system control codes of the check values.
constexpr DWORD LBP_ARCHIVE_FILE_INFO = 0x92014;   // no input; out 1072: u32 flags at 8, u64 interval at 16
constexpr DWORD LBP_BLOCK_LAYOUT = 0x920F4;   // in u64 position; out 20 bytes
constexpr DWORD LBP_CHECK_VALUE = 0x920F8;    // in: a check-value record; no output
constexpr DWORD LBP_WANTS_CHECK_VALUES = 2;   // bit of the flags at offset 8
constexpr DWORD LBP_BLOCK_LAYOUT_SIZE = 20;
constexpr DWORD CHECK_VALUE_RECORD_HEADER = 28;         // the value follows
constexpr DWORD CHECK_VALUE_ROOM = 516;
constexpr ULONGLONG NO_FURTHER_PARAMETER_POINT = 0x7FFFFFFFFFFFFFFFULL;
// Large blocks, as dd bs=1M: each slot costs a read, a write and hand-offs between the threads,
// which cost more than the bytes at 128 KiB.
constexpr DWORD COPY_SLOT_SIZE = 1048576;
// Slots in flight: a read ahead, a write, and the hash and check values behind them.
constexpr int COPY_SLOTS = 4;
// Bytes per kernel copy when nothing needs the bytes in memory.
constexpr DWORD KERNEL_COPY_SIZE = COPY_SLOT_SIZE;
// Progress comes in steps of this many bytes (the last one shorter), whatever the blocks.
constexpr DWORD COPY_PROGRESS_STEP = 131072;

// Where OverlappedCopy reads its source from: a local file by default; other families supply
// their own (a share). Reads may run on another thread than the open and the close.
class HAULWICK_API CCopySource
{
public:
    virtual ~CCopySource();
    // Opens the source for sequential reading and gives its size.
    virtual CStatus Open(const std::wstring& path, ULONGLONG& size) = 0;
    // Reads up to bytes at offset; 0 bytes read means the source ends there.
    virtual CStatus ReadAt(void* buffer, DWORD bytes, ULONGLONG offset, DWORD& read) = 0;
    virtual CStatus Close() = 0;
    // The open source as a platform file, when it is one: the copy may then move the bytes
    // inside the kernel when nothing needs them in memory. INVALID_HANDLE_VALUE otherwise.
    virtual HANDLE PlatformFile() const;
};

// A local file through platform/Files.h.
class HAULWICK_API CLocalCopySource : public CCopySource
{
public:
    ~CLocalCopySource() override;
    CStatus Open(const std::wstring& path, ULONGLONG& size) override;
    CStatus ReadAt(void* buffer, DWORD bytes, ULONGLONG offset, DWORD& read) override;
    CStatus Close() override;
    HANDLE PlatformFile() const override { return m_file; }

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
    std::wstring m_path;
};

// Feeds the check values of written buffers, in their order, on a thread of its own, so that
// the archive's records overlap the next reads and writes instead of holding them up. Each
// posted buffer's checked event is set once the buffer is no longer needed, also after a failure
// (then without feeding).
class HAULWICK_API CCheckFeeder
{
public:
    using Feed = std::function<CStatus(const void* data, DWORD length)>;
    explicit CCheckFeeder(Feed feed);
    ~CCheckFeeder();
    CCheckFeeder(const CCheckFeeder&) = delete;
    CCheckFeeder& operator=(const CCheckFeeder&) = delete;

    bool Start();
    // Queues a written buffer: checked is reset here; the caller reuses the buffer only once it
    // is set again.
    void Post(CEvent* checked, const void* data, DWORD length);
    bool Failed() const { return m_failed.load(); }
    // Ends the thread; buffers still queued are released unfed. The failure, if any.
    CStatus Finish();

private:
    struct Item
    {
        CEvent* checked;
        const void* data;
        DWORD length;
    };
    void Body();

    Feed m_feed;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    bool m_stop = false;
    CStatus m_failure;
    std::atomic<bool> m_failed{false};
    CThread m_thread;
};

class HAULWICK_API CLBPCopier : public CTransaction::CWorker, public CFileHash
{
public:
    CLBPCopier();
    ~CLBPCopier() override;

    // Set once right after the operation is created; null gives an empty text.
    void SetExpectedHash(const wchar_t* algorithm, const wchar_t* value);
    const std::wstring& GetExpectedHashAlgorithm() const { return m_hashAlgorithm; }
    const std::wstring& GetExpectedHashValue() const { return m_hashValue; }

    // Accounts the next length bytes written to the worker's file: computes the check values of
    // the blocks the archive file system asks for and hands each to it. Length 0 closes the
    // current block (end of file).
    CStatus FeedCheckValues(const void* data, DWORD length);
    // Sends the check value of the current block, when it holds data.
    CStatus FlushCheckValue();
    // Starts the check values of a new transfer: position, block and layout back to zero, and the
    // archive file information read again (it is another file). Every transfer calls it.
    void ResetCheckValues();

    // Copies the source to a new destination file (kept open in the worker) with check values
    // and the expected hash. stopEvent and exitEvent may be null; when set they end the copy,
    // which then reports *stopped = true (and *exitSeen = true for the exit event) and returns
    // the result of its closing steps: such a copy is not a complete file. An existing
    // destination fails with 80; a differing hash with 0xC00007D6 (the algorithm). source null:
    // the local file at sourcePath.
    CStatus OverlappedCopy(const std::wstring& hashAlgorithm, const std::wstring& hashValue,
                           const std::wstring& sourcePath, const std::wstring& destinationPath,
                           CTransaction::COperation* operation, TRANSFER_PROGRESS progress, CEvent* stopEvent,
                           CEvent* exitEvent, bool* exitSeen, bool* stopped = nullptr, CCopySource* source = nullptr);

    // The control call of the check values, on the worker's handle; DeviceIoControl unless a
    // test replaces it. Set it before the first transfer.
    using ControlCall = std::function<BOOL(HANDLE, DWORD, const void*, DWORD, void*, DWORD, DWORD*)>;
    void SetControlCall(ControlCall call) { m_control = std::move(call); }

protected:
    // Check values of a transfer that receives its bytes in buffers, fed on a thread of their
    // own while the transfer runs; FeedCheckValues and FlushCheckValue are not called meanwhile.
    // Whether the archive asks for check values for the worker's file (it is asked once).
    bool ArchiveWantsCheckValuesNow();
    // False when the thread cannot be made (the caller feeds them itself).
    bool StartCheckFeeder();
    bool CheckFeederRuns() const { return m_feeder != nullptr; }
    // Queues a written buffer's check values (see CCheckFeeder::Post).
    void PostCheckValues(CEvent* checked, const void* data, DWORD length) { m_feeder->Post(checked, data, length); }
    bool CheckFeederFailed() const { return m_feeder && m_feeder->Failed(); }
    // Ends the thread (buffers still queued go unfed); the refused record's failure, if any.
    CStatus EndCheckFeeder();

    std::wstring m_hashAlgorithm;
    std::wstring m_hashValue;

private:
    CStatus AskBlockLayout();
    // The archive file information of the worker's file, asked once per transfer.
    CStatus ReadArchiveFileInfo();
    bool ArchiveWantsCheckValues() const;
    // The copy's loop through memory slots, with the check values on a thread of their own.
    CStatus CopyThroughSlots(CCopySource& input, ULONGLONG size, bool checkValues, const std::wstring& sourcePath,
                             const std::wstring& destinationPath, CTransaction::COperation* operation,
                             TRANSFER_PROGRESS progress, CEvent* stopEvent, CEvent* exitEvent, bool* exitSeen,
                             bool& wasStopped);
    // The copy inside the kernel, between two platform files.
    CStatus CopyInKernel(HANDLE source, ULONGLONG size, const std::wstring& sourcePath,
                         const std::wstring& destinationPath, CTransaction::COperation* operation,
                         TRANSFER_PROGRESS progress, CEvent* stopEvent, CEvent* exitEvent, bool* exitSeen,
                         bool& wasStopped);

    ControlCall m_control;
    std::unique_ptr<CCheckFeeder> m_feeder;
    // Logical Block Protection state of one transfer. Of the archive's file information only its
    // head is kept (its id, flags and parameter interval), and the record only while check values
    // are made: a job holds an operation per file, 10,000 of them for a large clip.
    static constexpr DWORD ArchiveInfoHead = 24;
    BYTE m_archiveInfo[ArchiveInfoHead];
    ULONGLONG m_position = 0;
    ULONGLONG m_blockStart = 0;
    ULONGLONG m_nextParameterPoint = 0;
    bool m_pad = false;
    BYTE m_checkKind = 0;
    DWORD m_checkSize = 0;
    DWORD m_blockSize = 0;
    DWORD m_reduction = 0;
    std::unique_ptr<BYTE[]> m_record;  // CHECK_VALUE_RECORD_HEADER + CHECK_VALUE_ROOM bytes
    bool m_firstBlock = false;
    DWORD m_bytesInBlock = 0;
};
