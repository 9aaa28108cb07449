// The copy engine every transfer client derives from: the local file of a transfer (through
// CTransaction::CWorker), the hash of its data (CFileHash), the Logical Block Protection check
// values handed to the archive file system, and the pipelined copy of the SMB and local clients.
#pragma once
#include <functional>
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
constexpr DWORD COPY_SLOT_SIZE = 131072;
// Slots in flight: a read ahead, a write, and the hash and check values behind them.
constexpr int COPY_SLOTS = 8;
// Bytes per kernel copy when nothing needs the bytes in memory (progress still comes per slot).
constexpr DWORD KERNEL_COPY_SIZE = 8 * COPY_SLOT_SIZE;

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
    // Logical Block Protection state of one transfer.
    BYTE m_archiveInfo[ARCHIVE_FILE_INFO_SIZE];
    ULONGLONG m_position = 0;
    ULONGLONG m_blockStart = 0;
    ULONGLONG m_nextParameterPoint = 0;
    bool m_pad = false;
    BYTE m_checkKind = 0;
    DWORD m_checkSize = 0;
    DWORD m_blockSize = 0;
    DWORD m_reduction = 0;
    BYTE m_record[CHECK_VALUE_RECORD_HEADER + CHECK_VALUE_ROOM];
    bool m_firstBlock = false;
    DWORD m_bytesInBlock = 0;
};
