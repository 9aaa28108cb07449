// The copy engine of the transfer clients: Logical Block Protection check values and the
// pipelined copy of the SMB and local downloads.
#include "transfer/LBPCopier.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>
#include "platform/DeviceControl.h"
#include "platform/Strings.h"
#include "platform/Files.h"
#include "transfer/CheckValue.h"

static const char THIS_MODULE[] = "LBPCopier";

namespace
{

// Reads a T from any byte position by copying its bytes, so fields of a device record can be read
// at offsets that are not aligned for T.
template <typename T>
T Get(const BYTE* p)
{
    T value;
    memcpy(&value, p, sizeof(T));
    return value;
}

// The write counterpart of Get: copies the value's bytes in host order to any position of a
// record.
template <typename T>
void Put(BYTE* p, T value)
{
    memcpy(p, &value, sizeof(T));
}

}  // namespace

// ---- sources ------------------------------------------------------------------------------------

CCopySource::~CCopySource() = default;

// The default has no platform handle, which keeps OverlappedCopy off the kernel copy and on the
// slot copy.
HANDLE CCopySource::PlatformFile() const
{
    return INVALID_HANDLE_VALUE;
}

// A failure to close is dropped here; callers that care call Close themselves first.
CLocalCopySource::~CLocalCopySource()
{
    Close().Ignored();
}

// Any file still open is closed first. The path is kept for the error texts of later reads and of
// Close. The size joins the two 32-bit halves: a high word of 1 and a low word of 16 give
// 4294967312.
CStatus CLocalCopySource::Open(const std::wstring& path, ULONGLONG& size)
{
    Close().Ignored();
    m_path = path;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE)
        return LAST_OS_ERROR_OBJ(path.c_str());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
    {
        // The error is taken before CloseHandle, which could change the last error.
        CStatus status = LAST_OS_ERROR_OBJ(path.c_str());
        ::CloseHandle(file);
        return status;
    }
    size = (ULONGLONG(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // The handle is stored only once the size is known, so a failed Open leaves the source closed.
    m_file = file;
    return CStatus();
}

// read is zeroed first, so a failed read reports no bytes. A read that ends at the file's end
// succeeds with fewer bytes than asked, and a read of 0 bytes is what the slot copy takes for a
// shrunken source.
CStatus CLocalCopySource::ReadAt(void* buffer, DWORD bytes, ULONGLONG offset, DWORD& read)
{
    read = 0;
    if (!ReadFileAt(m_file, buffer, bytes, offset, &read))
        return LAST_OS_ERROR_OBJ(m_path.c_str());
    return CStatus();
}

// m_file is cleared before the close, so a second Close (the destructor's after an explicit one)
// does nothing, even when the first close failed.
CStatus CLocalCopySource::Close()
{
    if (m_file == INVALID_HANDLE_VALUE)
        return CStatus();
    HANDLE file = m_file;
    m_file = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(file))
        return LAST_OS_ERROR_OBJ(m_path.c_str());
    return CStatus();
}

// ---- check values ---------------------------------------------------------------------------------

CLBPCopier::CLBPCopier()
{
    // While the info's first eight bytes are zero, ReadArchiveFileInfo asks the device again.
    // Every device call goes through m_control, which by default forwards to DeviceIoControl.
    memset(m_archiveInfo, 0, sizeof(m_archiveInfo));
    m_control = [](HANDLE device, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                   DWORD* returned) { return DeviceIoControl(device, code, in, inLength, out, outLength, returned); };
}

CLBPCopier::~CLBPCopier() = default;

// Null pointers are kept as empty strings.
void CLBPCopier::SetExpectedHash(const wchar_t* algorithm, const wchar_t* value)
{
    m_hashAlgorithm = algorithm ? algorithm : L"";
    m_hashValue = value ? value : L"";
}

// Runs at each parameter point and asks the device for the block layout at the current position.
// The layout gives a present flag (byte 0), the check kind (byte 1), the check size (4), the pad
// flag (8), the block size (12) and the first block's reduction (16). When the archive wants no
// check values, everything is cleared and no further parameter point is set, so FeedCheckValues
// never asks again.
CStatus CLBPCopier::AskBlockLayout()
{
    const DWORD flags = Get<DWORD>(m_archiveInfo + 8);
    const bool wanted = (flags & LBP_WANTS_CHECK_VALUES) != 0;
    if (!wanted)
    {
        m_checkKind = 0;
        m_pad = false;
        m_checkSize = m_blockSize = m_reduction = 0;
        m_nextParameterPoint = NO_FURTHER_PARAMETER_POINT;
        return CStatus();
    }
    BYTE layout[LBP_BLOCK_LAYOUT_SIZE] = {};
    ULONGLONG position = m_position;
    DWORD returned = 0;
    CStatus status;
    bool present = false;
    // A failing device call is kept, not returned at once: it is handled like a missing layout,
    // and the fields are cleared before it is returned.
    if (!m_control(GetLocalHandle(), LBP_BLOCK_LAYOUT, &position, sizeof(position), layout, sizeof(layout),
                   &returned))
        status = LAST_OS_ERROR();
    else
        present = layout[0] != 0;
    if (present)
    {
        const BYTE kind = layout[1];
        // With a block size of 4096 and a reduction of 512, the first block after a parameter
        // point holds 3584 bytes and later blocks 4096.
        const DWORD blockSize = Get<DWORD>(layout + 12);
        const DWORD reduction = Get<DWORD>(layout + 16);
        // A block that never fills would hold the feed loop for ever.
        if (kind != 0 && (blockSize == 0 || reduction >= blockSize))
            return OS_ERROR(ERROR_INVALID_PARAMETER);
        if (kind != 0 && !m_record)
        {
            // The record (header plus room for the check value) is zero-filled, allocated once per
            // file and kept across parameter points. The nothrow form turns an allocation failure
            // into a memory error.
            m_record.reset(new (std::nothrow) BYTE[CHECK_VALUE_RECORD_HEADER + CHECK_VALUE_ROOM]());
            if (!m_record)
                return MEMORY_ERROR(CHECK_VALUE_RECORD_HEADER + CHECK_VALUE_ROOM);
        }
        m_checkKind = kind;
        m_checkSize = Get<DWORD>(layout + 4);
        m_pad = layout[8] != 0;
        m_blockSize = blockSize;
        m_reduction = reduction;
    }
    else
    {
        // Without a layout, a running hash fails with EVT_NO_BLOCK_LAYOUT in place of any device
        // error.
        if (IsHashing())
            return MESSAGE_ERROR(EVT_NO_BLOCK_LAYOUT);
        m_checkKind = 0;
        m_pad = false;
        m_checkSize = m_blockSize = m_reduction = 0;
        if (!status.IsOK())
            return status;
    }
    // The next point is counted from the previous point, not from the current position. After
    // ResetCheckValues the first point is 0, so with an interval of 65536 the layout is asked at
    // 0, 65536, 131072 and so on. A zero interval asks only once.
    const ULONGLONG interval = Get<ULONGLONG>(m_archiveInfo + 16);
    m_nextParameterPoint = interval != 0 ? m_nextParameterPoint + interval : NO_FURTHER_PARAMETER_POINT;
    return CStatus();
}

// Runs once per file: the cached archive info is cleared so it is read again through the new
// destination handle, and the record is dropped.
void CLBPCopier::ResetCheckValues()
{
    memset(m_archiveInfo, 0, sizeof(m_archiveInfo));
    m_record.reset();
    m_position = m_blockStart = m_nextParameterPoint = 0;
    m_pad = false;
    m_checkKind = 0;
    m_checkSize = m_blockSize = m_reduction = m_bytesInBlock = 0;
    m_firstBlock = false;
}

// Reads the archive info once per file. A reply is kept only when its first eight bytes are not
// all zero; otherwise the next call asks again. Only sizeof(m_archiveInfo) bytes of the reply are
// kept.
CStatus CLBPCopier::ReadArchiveFileInfo()
{
    static const BYTE zero8[8] = {};
    if (memcmp(m_archiveInfo, zero8, 8) != 0)
        return CStatus();
    DWORD returned = 0;
    BYTE info[ARCHIVE_FILE_INFO_SIZE] = {};
    if (!m_control(GetLocalHandle(), LBP_ARCHIVE_FILE_INFO, nullptr, 0, info, ARCHIVE_FILE_INFO_SIZE, &returned))
        return LAST_OS_ERROR();
    memcpy(m_archiveInfo, info, sizeof(m_archiveInfo));
    return CStatus();
}

// Looks only at the cached flags word, so it is false until ReadArchiveFileInfo has filled the
// cache.
bool CLBPCopier::ArchiveWantsCheckValues() const
{
    return (Get<DWORD>(m_archiveInfo + 8) & LBP_WANTS_CHECK_VALUES) != 0;
}

// Splits the data at parameter points and, within them, at block ends; each full block is flushed
// as one check value. A length of 0 ends the file and flushes a partial block. Example: with a
// 3584-byte first block and 4096 after it, 5000 bytes fed from a parameter point flush one
// 3584-byte value and leave 1416 bytes in the next block.
CStatus CLBPCopier::FeedCheckValues(const void* data, DWORD length)
{
    CStatus info = ReadArchiveFileInfo();
    if (!info.IsOK())
        return info;
    if (length == 0)
        return FlushCheckValue();
    const BYTE* p = static_cast<const BYTE*>(data);
    ULONGLONG n = length;
    while (n > 0)
    {
        // Reaching or passing the point flushes the old block under its old layout before the new
        // layout applies.
        if (m_position >= m_nextParameterPoint)
        {
            CStatus status = FlushCheckValue();
            if (!status.IsOK())
                return status;
            m_firstBlock = true;
            status = AskBlockLayout();
            if (!status.IsOK())
                return status;
        }
        // m stops at the next parameter point, so no chunk spans two layouts.
        const ULONGLONG m = std::min<ULONGLONG>(n, m_nextParameterPoint - m_position);
        // With no check kind the bytes only advance the position, which keeps the parameter points
        // in step with file offsets.
        if (m_checkKind != 0)
        {
            ULONGLONG fed = 0;
            while (fed < m)
            {
                const DWORD blockLength = m_blockSize - (m_firstBlock ? m_reduction : 0);
                ULONGLONG chunk = blockLength - m_bytesInBlock;
                // Bytes behind the next parameter point belong to the block after it.
                if (fed + chunk > m)
                    chunk = m - fed;
                // UpdateCheckValue adds to the value held behind the record's header. A nonzero
                // result is an OS error code.
                DWORD error = UpdateCheckValue(m_record.get() + CHECK_VALUE_RECORD_HEADER, p + fed, chunk, 0, m_checkKind,
                                               m_checkSize);
                if (error)
                    return OS_ERROR(error);
                // chunk is at most the block's remaining room, which is a DWORD.
                m_bytesInBlock += static_cast<DWORD>(chunk);
                if (m_bytesInBlock == blockLength)
                {
                    CStatus status = FlushCheckValue();
                    if (!status.IsOK())
                        return status;
                }
                fed += chunk;
            }
        }
        p += m;
        m_position += m;
        n -= m;
    }
    return CStatus();
}

// Does nothing while the block is empty, so an end of file or a parameter point that falls on a
// block boundary sends no extra value.
CStatus CLBPCopier::FlushCheckValue()
{
    if (m_bytesInBlock == 0)
        return CStatus();
    const DWORD blockLength = m_blockSize - (m_firstBlock ? m_reduction : 0);
    // Example: a 3584-byte first block holding 1000 bytes, with padding, is padded by 2584 and the
    // next block starts 1000 bytes on; without padding it starts 3584 bytes on.
    DWORD pad = 0;
    if (m_pad)
    {
        pad = blockLength - m_bytesInBlock;
        if (pad > 0)
        {
            DWORD error = UpdateCheckValue(m_record.get() + CHECK_VALUE_RECORD_HEADER, nullptr, 0, pad, m_checkKind,
                                           m_checkSize);
            if (error)
                return OS_ERROR(error);
        }
    }
    // The header is the kind, three zero bytes, the check size, the block size, the reduction, the
    // block's start offset and a count of 1 at offset 24. It is sent with m_checkSize bytes of
    // value behind it.
    m_record[0] = m_checkKind;
    m_record[1] = m_record[2] = m_record[3] = 0;
    Put<DWORD>(m_record.get() + 4, m_checkSize);
    Put<DWORD>(m_record.get() + 8, m_blockSize);
    Put<DWORD>(m_record.get() + 12, m_reduction);
    Put<ULONGLONG>(m_record.get() + 16, m_blockStart);
    Put<DWORD>(m_record.get() + 24, 1);
    DWORD returned = 0;
    if (!m_control(GetLocalHandle(), LBP_CHECK_VALUE, m_record.get(), CHECK_VALUE_RECORD_HEADER + m_checkSize,
                   nullptr, 0, &returned))
        return LAST_OS_ERROR();
    // Without padding the next block starts a whole block further on, even after a short one.
    m_blockStart += blockLength - pad;
    m_bytesInBlock = 0;
    m_firstBlock = false;
    // UpdateCheckValue adds to what is already there, so the value area is cleared before the next
    // block.
    memset(m_record.get() + CHECK_VALUE_RECORD_HEADER, 0, CHECK_VALUE_ROOM);
    return CStatus();
}

// ---- check values behind the writes ----------------------------------------------------------------

CCheckFeeder::CCheckFeeder(Feed feed) : m_feed(std::move(feed)) {}

// The thread is ended and any items still queued are released; the failure is dropped.
CCheckFeeder::~CCheckFeeder()
{
    Finish().Ignored();
}

bool CCheckFeeder::Start()
{
    return m_thread.Start([this] { Body(); });
}

// The event is reset before the item is queued, so a wait on it returns only once the feeder
// thread has handled this item.
void CCheckFeeder::Post(CEvent* checked, const void* data, DWORD length)
{
    checked->Reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back({checked, data, length});
    m_wake.notify_one();
}

// Once the thread is joined, the events of items still queued are set so nobody waits on them for
// ever. After a failure no further item is fed, so m_failure holds the first failure.
CStatus CCheckFeeder::Finish()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_wake.notify_one();
    }
    m_thread.Join();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Item& item : m_queue)
        item.checked->Set();
    m_queue.clear();
    return m_failure;
}

void CCheckFeeder::Body()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        // The thread ends only once the queue is empty. Items left after a stop are still taken
        // and their events set, but they are not fed.
        if (m_queue.empty())
            return;
        Item item = m_queue.front();
        m_queue.pop_front();
        const bool feed = m_failure.IsOK() && !m_stop;
        lock.unlock();
        CStatus status;
        if (feed)
            status = m_feed(item.data, item.length);
        lock.lock();
        if (!status.IsOK())
        {
            m_failure = status;
            m_failed = true;
        }
        // The event is set even when the feed failed, so the copy can reuse the slot.
        item.checked->Set();
    }
}

// The feeder is kept only when its thread started; otherwise no feeder is held and false is
// returned.
bool CLBPCopier::StartCheckFeeder()
{
    auto feeder = std::make_unique<CCheckFeeder>([this](const void* data, DWORD length) {
        return FeedCheckValues(data, length);
    });
    if (!feeder->Start())
        return false;
    m_feeder = std::move(feeder);
    return true;
}

// Gives the feeder's first failure, or success when there is no feeder.
CStatus CLBPCopier::EndCheckFeeder()
{
    if (!m_feeder)
        return CStatus();
    CStatus status = m_feeder->Finish();
    m_feeder.reset();
    return status;
}

// A failed read of the archive info counts as "no check values".
bool CLBPCopier::ArchiveWantsCheckValuesNow()
{
    return ReadArchiveFileInfo().IsOK() && ArchiveWantsCheckValues();
}

// ---- the overlapped copy ------------------------------------------------------------------------------

namespace
{

// A slot is read into again only once both free and checked are set. readDone is set by the reader
// and reset by the copy once it has taken the read.
struct CopySlot
{
    std::unique_ptr<BYTE[]> data;
    DWORD capacity = 0;
    CEvent readDone{true, false};
    CPollEvent free{true, true};   // the hash is done with it
    CEvent checked{true, true};    // the check values are done with it
    DWORD read = 0;
    CStatus readStatus;
};

// Keeps one read of the source in flight ahead of the writes, on a thread of its own.
class CopyReader
{
public:
    explicit CopyReader(CCopySource& source) : m_source(source) {}
    ~CopyReader() { Finish(); }

    bool Start() { return m_thread.Start([this] { Body(); }); }

    // Starts a read into the slot; its read-done event is set when it has ended.
    void Post(CopySlot* slot, ULONGLONG offset)
    {
        // Without the reader thread the read runs synchronously and readDone is set before Post
        // returns, so the next WaitAny returns this slot at once.
        if (!m_thread.Joinable())
        {
            // Not started (a source of one read): the read runs here.
            slot->readStatus = m_source.ReadAt(slot->data.get(), slot->capacity, offset, slot->read);
            slot->readDone.Set();
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slot = slot;
        m_offset = offset;
        m_wake.notify_one();
    }

    // No further read starts; a read that runs ends before this returns.
    void Finish()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_wake.notify_one();
        }
        m_thread.Join();
    }

private:
    void Body()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_wake.wait(lock, [this] { return m_stop || m_slot; });
            // Stop is checked before the pending slot, so a read posted but not yet begun is
            // dropped after Finish.
            if (m_stop)
                return;
            CopySlot* slot = m_slot;
            ULONGLONG offset = m_offset;
            m_slot = nullptr;
            lock.unlock();
            slot->readStatus = m_source.ReadAt(slot->data.get(), slot->capacity, offset, slot->read);
            slot->readDone.Set();
            lock.lock();
        }
    }

    CCopySource& m_source;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    CopySlot* m_slot = nullptr;
    ULONGLONG m_offset = 0;
    bool m_stop = false;
    CThread m_thread;
};

// The stop and exit events, in the order the copy looks at them.
struct StopWaits
{
    std::vector<CEvent*> events;
    int exitIndex = -1;
    int stopIndex = -1;

    // Exit is listed before stop. With both events given, exit is at index 0 and stop at 1; with
    // only a stop event, stop is at 0 and exitIndex stays -1.
    StopWaits(CEvent* stopEvent, CEvent* exitEvent)
    {
        if (exitEvent)
        {
            exitIndex = static_cast<int>(events.size());
            events.push_back(exitEvent);
        }
        if (stopEvent)
        {
            stopIndex = static_cast<int>(events.size());
            events.push_back(stopEvent);
        }
    }
    // Whether index names one of them; records which.
    bool Ended(int index, bool* exitSeen, bool& wasStopped) const
    {
        if (index != exitIndex && index != stopIndex)
            return false;
        if (index == exitIndex && exitSeen)
            *exitSeen = true;
        wasStopped = true;
        return true;
    }
};

// Reports bytes to the progress callback (when there is one) in COPY_PROGRESS_STEP steps, the
// last one shorter. False when stopped(), asked between two steps, ended the reports early.
template <typename Stopped>
bool ReportInSteps(TRANSFER_PROGRESS progress, CTransaction::COperation* operation, DWORD bytes, Stopped stopped)
{
    // Example: bytes of two and a half steps give reports of a step, a step and half a step.
    // stopped is not asked after the last step, and 0 bytes report nothing and give true.
    for (DWORD reported = 0; reported < bytes;)
    {
        const DWORD step = std::min(COPY_PROGRESS_STEP, bytes - reported);
        if (progress)
            progress(operation, step, 0);
        reported += step;
        if (reported < bytes && stopped())
            return false;
    }
    return true;
}

}  // namespace

// Copies in the kernel at matching source and destination offsets, KERNEL_COPY_SIZE bytes at a
// time. A stop or exit returns success with wasStopped set, so the caller tells a stop from a
// finished copy only by that flag.
CStatus CLBPCopier::CopyInKernel(HANDLE source, ULONGLONG size, const std::wstring& sourcePath,
                                 const std::wstring& destinationPath, CTransaction::COperation* operation,
                                 TRANSFER_PROGRESS progress, CEvent* stopEvent, CEvent* exitEvent, bool* exitSeen,
                                 bool& wasStopped)
{
    // A look at the events, not a wait: it costs no system call between the slots.
    auto ended = [&] {
        // Exit is looked at before stop, so when both are set exitSeen is recorded as well.
        if (exitEvent && exitEvent->IsSet())
        {
            if (exitSeen)
                *exitSeen = true;
            wasStopped = true;
        }
        else if (stopEvent && stopEvent->IsSet())
            wasStopped = true;
        return wasStopped;
    };
    const HANDLE destination = GetLocalHandle();
    ULONGLONG offset = 0;
    while (offset < size)
    {
        if (ended())
            return CStatus();
        const DWORD want = static_cast<DWORD>(std::min<ULONGLONG>(KERNEL_COPY_SIZE, size - offset));
        DWORD copied = 0;
        if (!CopyFileRangeAt(source, offset, destination, offset, want, &copied))
            return LAST_OS_ERROR_OBJ(destinationPath.c_str());
        // A stop between the progress steps is seen at once.
        if (!ReportInSteps(progress, operation, copied, ended))
            return CStatus();
        offset += copied;
        // The source ends before the size it had at open: it shrank.
        if (copied < want)
            return OS_ERROR_OBJ(ERROR_HANDLE_EOF, sourcePath.c_str());
    }
    return CStatus();
}

// Reads, writes, check values and the hash run in a ring of slots: the reader fills one slot while
// the copy writes another, and a written slot goes to the check feeder and then to the hash. A
// stop or exit ends the loop with success and wasStopped set.
CStatus CLBPCopier::CopyThroughSlots(CCopySource& input, ULONGLONG size, bool checkValues,
                                     const std::wstring& sourcePath, const std::wstring& destinationPath,
                                     CTransaction::COperation* operation, TRANSFER_PROGRESS progress,
                                     CEvent* stopEvent, CEvent* exitEvent, bool* exitSeen, bool& wasStopped)
{
    // Storage only for the slots the file's reads will use, and no more than the file needs:
    // a job of many small files does not allocate a MiB per file.
    const ULONGLONG reads = (size + COPY_SLOT_SIZE - 1) / COPY_SLOT_SIZE;
    // Example: a file of two and a half slots needs 3 reads, so it gets the smaller of COPY_SLOTS
    // and 3 slots. A 10-byte file gets a single 10-byte slot.
    const size_t count = static_cast<size_t>(std::min<ULONGLONG>(COPY_SLOTS, reads));
    std::vector<std::unique_ptr<CopySlot>> slots;
    for (size_t i = 0; i < count; ++i)
    {
        auto slot = std::make_unique<CopySlot>();
        slot->capacity = (DWORD)std::min<ULONGLONG>(COPY_SLOT_SIZE, size);
        slot->data.reset(new (std::nothrow) BYTE[slot->capacity]);
        if (!slot->data)
            return MEMORY_ERROR(slot->capacity);
        if (!slot->free.IsValid())
            return LAST_OS_ERROR();
        slots.push_back(std::move(slot));
    }
    const HANDLE destination = GetLocalHandle();
    CStatus status;
    CopyReader reader(input);
    CCheckFeeder feeder([this](const void* data, DWORD length) { return FeedCheckValues(data, length); });
    // A source of one read needs no read ahead, and its check values no thread: no threads for it.
    if (size > COPY_SLOT_SIZE && (!reader.Start() || (checkValues && !feeder.Start())))
        status = OS_ERROR(ERROR_NOT_ENOUGH_MEMORY);
    // When check values are wanted but the feeder thread does not run, they are fed inline after
    // each write.
    const bool feederRuns = checkValues && size > COPY_SLOT_SIZE && status.IsOK();
    // The wait: exit, stop, then the read events of the slots.
    StopWaits waits(stopEvent, exitEvent);
    std::vector<CEvent*> events = waits.events;
    // A slot's read event sits at firstRead plus the slot's index, which is how a wait result maps
    // back to the slot.
    const int firstRead = static_cast<int>(events.size());
    for (auto& slot : slots)
        events.push_back(&slot->readDone);

    if (status.IsOK())
        reader.Post(slots[0].get(), 0);
    ULONGLONG offset = 0;
    bool done = false;
    while (status.IsOK() && !done)
    {
        DWORD result = CEvent::WaitAny(events);
        // WAIT_FAILED or a result outside the list ends the copy with the last OS error.
        int index = result == WAIT_FAILED ? -1 : static_cast<int>(result - WAIT_OBJECT_0);
        if (index < 0 || index >= static_cast<int>(events.size()))
        {
            status = LAST_OS_ERROR();
            break;
        }
        if (waits.Ended(index, exitSeen, wasStopped))
            break;
        CopySlot& current = *slots[index - firstRead];
        // The reset keeps WaitAny from returning this slot again before its next read ends.
        current.readDone.Reset();
        status = current.readStatus;
        if (!status.IsOK())
            break;
        const DWORD n = current.read;
        // The source ends before the size it had at open: it shrank.
        if (n == 0)
        {
            status = OS_ERROR_OBJ(ERROR_HANDLE_EOF, sourcePath.c_str());
            break;
        }
        ReportInSteps(progress, operation, n, [] { return false; });
        const ULONGLONG writeOffset = offset;
        // The ring takes the slot after the current one; after the last slot it wraps to the
        // first.
        CopySlot& next = *slots[(index - firstRead + 1) % slots.size()];
        // The next slot is read into only once the hash and the check values have finished with it.
        if (next.free.Wait(INFINITE) != WAIT_OBJECT_0 || next.checked.Wait(INFINITE) != WAIT_OBJECT_0)
        {
            status = LAST_OS_ERROR();
            break;
        }
        // A feeder failure ends the loop here; its status comes from feeder.Finish below.
        if (feeder.Failed())
            break;
        offset += n;
        // The next read is posted before the write, so the read overlaps the write.
        if (offset < size)
            reader.Post(&next, offset);
        else
            done = true;
        DWORD written = 0;
        if (!WriteFileAt(destination, current.data.get(), n, writeOffset, &written))
            status = LAST_OS_ERROR_OBJ(destinationPath.c_str());
        // The check values of a slot follow its write, as the archive sees them.
        if (status.IsOK() && feederRuns)
            feeder.Post(&current.checked, current.data.get(), n);
        else if (status.IsOK() && checkValues)
            status = FeedCheckValues(current.data.get(), n);
        // A slot is handed to the hash last. When no hash runs, the free event stays set and the
        // slot is reusable at once.
        if (status.IsOK())
            status = Enqueue(&current.free, current.data.get(), n);
    }
    // No slot goes while a read still fills it, or while the check values or the hash use it.
    reader.Finish();
    for (auto& slot : slots)
        slot->checked.Wait(INFINITE);
    CStatus fed = feeder.Finish();
    // The feeder's failure is used only when nothing failed earlier.
    if (status.IsOK())
        status = fed;
    for (auto& slot : slots)
        slot->free.Wait(INFINITE);
    return status;
}

// Copies a source (the given one, or a local file) to a new destination, feeds the archive's check
// values and the hash along the way, then flushes the last check value and compares the hash. A
// stop returns success with *stopped set. With no algorithm the hash text is empty, so it matches
// only an empty expected value.
CStatus CLBPCopier::OverlappedCopy(const std::wstring& hashAlgorithm, const std::wstring& hashValue,
                                   const std::wstring& sourcePath, const std::wstring& destinationPath,
                                   CTransaction::COperation* operation, TRANSFER_PROGRESS progress, CEvent* stopEvent,
                                   CEvent* exitEvent, bool* exitSeen, bool* stopped, CCopySource* source)
{
    if (exitSeen)
        *exitSeen = false;
    if (stopped)
        *stopped = false;
    CLocalCopySource localSource;
    CCopySource& input = source ? *source : localSource;

    ULONGLONG size = 0;
    CStatus status = input.Open(sourcePath, size);
    if (!status.IsOK())
        return status;
    // CREATE_NEW makes the copy fail when the destination already exists.
    HANDLE destination = CreateFileW(destinationPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     CREATE_NEW, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL);
    if (destination == INVALID_HANDLE_VALUE)
    {
        status = LAST_OS_ERROR_OBJ(destinationPath.c_str());
        input.Close().Ignored();
        return status;
    }
    // The handle is set before ResetCheckValues and the archive info read, since every device call
    // goes through GetLocalHandle.
    SetLocalHandle(destination);
    ResetCheckValues();
    // An empty algorithm here also ends a hash left from an earlier copy.
    status = Start(hashAlgorithm);
    // Whether anything needs the bytes in memory: the check values the archive asks for, the hash.
    bool checkValues = false;
    if (status.IsOK() && size > 0)
    {
        status = ReadArchiveFileInfo();
        checkValues = ArchiveWantsCheckValues();
    }
    // Preallocated to the source's size.
    if (status.IsOK() && (!SetFilePointerEx(destination, static_cast<LONGLONG>(size), nullptr, FILE_BEGIN) ||
                          !SetEndOfFile(destination) || !SetFilePointerEx(destination, 0, nullptr, FILE_BEGIN)))
        status = LAST_OS_ERROR_OBJ(destinationPath.c_str());

    bool wasStopped = false;
    if (status.IsOK() && size > 0)
    {
        const HANDLE platformSource = input.PlatformFile();
        // The kernel copy runs only when no check values or hash need the bytes and the source has
        // a platform handle.
        if (!checkValues && !IsHashing() && platformSource != INVALID_HANDLE_VALUE)
            status = CopyInKernel(platformSource, size, sourcePath, destinationPath, operation, progress, stopEvent,
                                  exitEvent, exitSeen, wasStopped);
        else
            status = CopyThroughSlots(input, size, checkValues, sourcePath, destinationPath, operation, progress,
                                      stopEvent, exitEvent, exitSeen, wasStopped);
    }
    if (stopped)
        *stopped = wasStopped;

    // A stopped copy is not a complete file: neither its last block nor its hash is checked.
    if (status.IsOK() && !wasStopped)
        status = FeedCheckValues(nullptr, 0);
    if (status.IsOK() && !wasStopped)
    {
        std::wstring text;
        status = Finish(text);
        // The comparison ignores case; Finish gives upper-case hexadecimal.
        if (status.IsOK() && !EqualsNoCase(text, hashValue))
            status = MESSAGE_ERROR(EVT_HASH_MISMATCH, hashAlgorithm);
    }
    // The source is closed on every path after a successful open; a close failure is returned only
    // when nothing failed before it.
    CStatus closed = input.Close();
    if (status.IsOK())
        status = closed;
    return status;
}
