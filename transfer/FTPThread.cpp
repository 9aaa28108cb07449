// The I/O thread of an FTP connection: reads the control connection into the reply queue,
// carries the data of downloads and uploads, ends each transfer and records why it ended.
// It waits in one call over the control and transfer sockets and its stop, start and exit
// events, so a stop or a disconnect is seen even while a server stalls a transfer.
#include <span>
#include "platform/Files.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "transfer/FTPClient.h"

namespace {
const char* const MODULE = "FTPClient";

bool IsPreliminary(int code)
{
    return code >= 100 && code <= 199;
}
}  // namespace

void CFTPClient::ThreadBody()
{
    // Made before the thread and closed only after it has been joined.
    Events& ev = *m_events;
    CStatus threadStatus;
    CStatus transferStatus;
    bool exitFlag = false;
    bool stopped = false;
    while (threadStatus.IsOK() && !exitFlag)
    {
        SOCKET_WAIT sockets[2];
        size_t count = 0;
        size_t controlIndex = SIZE_MAX;
        size_t transferIndex = SIZE_MAX;
        if (m_readControl)
        {
            controlIndex = count;
            sockets[count++] = SOCKET_WAIT{m_control, SOCKET_WAIT_READ, 0};
        }
        SOCKET transfer = m_transfer.load();
        Direction direction = m_direction.load();
        if (m_transferActive && transfer != INVALID_SOCKET)
        {
            if (direction == Direction::Download)
            {
                transferIndex = count;
                sockets[count++] = SOCKET_WAIT{transfer, SOCKET_WAIT_READ, 0};
            }
            else if (direction == Direction::Upload && m_pendingSent < m_pendingSend)
            {
                transferIndex = count;
                sockets[count++] = SOCKET_WAIT{transfer, SOCKET_WAIT_WRITE, 0};
            }
        }
        POLLABLE_WAIT events[4] = {{ev.stop.Descriptor(), false},
                                   {ev.startTransfer.Descriptor(), false},
                                   {ev.exit.Descriptor(), false},
                                   {PeerAbortDescriptor(), false}};
        // A server that moves no data of a running transfer, or holds back the final reply of one,
        // for as long as a reply may take ends it (a stopped one gets StopLimit for its final
        // reply); an idle connection waits without limit.
        bool finalPending;
        {
            std::lock_guard<std::mutex> lock(m_replyLock);
            finalPending = m_finalPending;
        }
        const bool bounded = transferIndex != SIZE_MAX || finalPending;
        const DWORD limit = finalPending && stopped ? StopLimit : m_replyTimeout.load();
        int ready = WaitSockets(std::span<SOCKET_WAIT>(sockets, count), std::span<POLLABLE_WAIT>(events, 4),
                                bounded ? limit : INFINITE);
        if (ready == SOCKET_ERROR)
        {
            threadStatus = CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
            break;
        }
        if (events[3].ready)
        {
            // A stop of the process: every wait on the server ends now, a command's send too.
            threadStatus = AbortFailure(__LINE__);
            ShutdownSocket(m_control, SD_BOTH);
            break;
        }
        if (ready == 0 && bounded)
        {
            WSASetLastError(WSAETIMEDOUT);
            CStatus late = CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
            // Without its final reply the control connection is out of step: the thread ends and
            // the transfer's completion gets the failure.
            if (finalPending)
            {
                threadStatus = late;
                break;
            }
            // Ended by us, as a stop ends it: the replies to the abort are taken whatever their
            // codes, and the completion gets the time-out.
            if (transferStatus.IsOK())
            {
                transferStatus = late;
                stopped = true;
            }
        }
        if (events[2].ready)
        {
            exitFlag = true;
            break;
        }
        // A start before a stop seen in the same pass: the stop is the new transfer's (a stale
        // one is cleared before a transfer starts), so the start must not undo it.
        if (events[1].ready)
        {
            ev.startTransfer.Reset();
            stopped = false;
            transferStatus = CStatus();
            if (m_direction.load() == Direction::Upload)
                threadStatus = NextUploadChunk(transferStatus);
        }
        if (threadStatus.IsOK() && events[0].ready)
        {
            ev.stop.Reset();
            stopped = true;
            if (m_transferActive)
            {
                threadStatus = AbortTransfer();
                // The server may have ended the transfer already: its final reply, queued before
                // the abort, is the end the stop waits for (no more control data would come).
                if (threadStatus.IsOK())
                    threadStatus = FinishTransfer(transferStatus, stopped);
            }
        }
        if (threadStatus.IsOK() && controlIndex != SIZE_MAX && sockets[controlIndex].found != 0)
            threadStatus = HandleControl(exitFlag, transferStatus, stopped);
        if (threadStatus.IsOK() && !exitFlag && transferIndex != SIZE_MAX && sockets[transferIndex].found != 0 &&
            m_transferActive && m_transfer.load() == transfer)
        {
            if (direction == Direction::Download)
                threadStatus = HandleDownload(transferStatus, stopped);
            else
                threadStatus = HandleUploadSend(transferStatus, stopped);
        }
        // A failed transfer ends now; its completion receives the failure.
        if (threadStatus.IsOK() && !transferStatus.IsOK() && m_transferActive)
        {
            threadStatus = AbortTransfer();
            if (threadStatus.IsOK())
                threadStatus = FinishTransfer(transferStatus, stopped);
        }
    }
    ExitSteps(threadStatus);
    CloseUploadFile();
}

CStatus CFTPClient::HandleControl(bool& exitFlag, CStatus& transferStatus, bool stopped)
{
    char chunk[4096];
    int n = ReceiveSome(m_control, chunk, sizeof chunk);
    bool overflow = false;
    auto reply = [this, &overflow](const std::string& line, FTPReply parsed) {
        Trace(L"FTP <<< %hs", line.c_str());
        m_answered = true;
        std::lock_guard<std::mutex> lock(m_replyLock);
        if (m_replies.size() >= MaxQueuedReplies)
            overflow = true;
        else
            m_replies.push_back(std::move(parsed));
    };
    auto noise = [this](const std::string& line) {
        Trace(L"??? %hs", line.c_str());
        // The lines inside a multi-line reply (FEAT, MLST) that a command asked for.
        std::lock_guard<std::mutex> lock(m_replyLock);
        if (m_collectLines && m_collected.size() < MaxCollectedLines)
            m_collected.push_back(WideFromUtf8(line));
    };
    if (n > 0)
    {
        if (m_reader.Feed(chunk, static_cast<size_t>(n), reply, noise))
            m_readControl = false;  // 221: the server closes the connection
        if (overflow)
        {
            // Replies were dropped, so the connection is out of step: it ends here.
            return NetFail(__LINE__, WSAECONNABORTED);
        }
        CStatus status;
        bool finalPending;
        {
            std::lock_guard<std::mutex> lock(m_replyLock);
            finalPending = m_finalPending;
        }
        if (finalPending)
            status = FinishTransfer(transferStatus, stopped);
        m_replyArrived.notify_all();
        return status;
    }
    // The server closed the control connection (or it failed): the thread ends.
    m_reader.Flush(reply, noise);
    exitFlag = true;
    CStatus status;
    if (m_transferActive && RepliesQueued())
    {
        {
            std::lock_guard<std::mutex> lock(m_replyLock);
            m_lastCode = 0;
        }
        status = AwaitResponse(226, false);
    }
    m_replyArrived.notify_all();
    return status;
}

CStatus CFTPClient::HandleDownload(CStatus& transferStatus, bool stopped)
{
    ReceiveBuffer& buffer = m_buffers[m_currentBuffer];
    CPollEvent& freeEvent = m_events->free[m_currentBuffer];
    CEvent& checked = m_events->checked[m_currentBuffer];
    // The hash and the check values may still read this buffer.
    if (transferStatus.IsOK() &&
        (freeEvent.Wait(INFINITE) != WAIT_OBJECT_0 || checked.Wait(INFINITE) != WAIT_OBJECT_0))
        transferStatus = CErrorNumber::OsError(MODULE, __LINE__, GetLastError());
    if (!transferStatus.IsOK())
        return CStatus();
    // A refused check-value record ends the transfer with its own reason.
    if (CheckFeederFailed())
    {
        transferStatus = EndCheckFeeder();
        return AbortTransfer();
    }
    int n = ReceiveSome(m_transfer.load(), buffer.storage.get(), m_bufferLength);
    if (n == SOCKET_ERROR)
    {
        transferStatus = CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
        return AbortTransfer();
    }
    if (n == 0)
    {
        CStatus status = CloseDataConnection();
        if (status.IsOK())
            status = EndDownload(transferStatus, stopped);
        return status;
    }
    m_currentBuffer = (m_currentBuffer + 1) % ReceiveBuffers;
    DWORD written = 0;
    const BYTE* data = buffer.storage.get();
    if (!::WriteFile(m_file, data, static_cast<DWORD>(n), &written) || written != static_cast<DWORD>(n))
        transferStatus = CErrorNumber::OsError(MODULE, __LINE__, written != static_cast<DWORD>(n) && GetLastError() == 0 ? ERROR_DISK_FULL : GetLastError());
    // The check values follow the bytes' write, as the archive sees them.
    if (transferStatus.IsOK() && CheckFeederRuns())
        PostCheckValues(&checked, data, written);
    else if (transferStatus.IsOK())
        transferStatus = FeedCheckValues(data, written);
    if (!transferStatus.IsOK())
        return AbortTransfer();
    transferStatus = Enqueue(&freeEvent, data, written);
    if (!transferStatus.IsOK())
        return AbortTransfer();
    m_transferredLength += written;
    if (m_progress)
        m_progress(m_operation, written, 0);
    if (m_suspendCount.load() != 0)
    {
        // Slowed, not stopped: the server would drop an idle data connection.
        DWORD pause = static_cast<DWORD>(static_cast<ULONGLONG>(written) * 1000 / SuspendedRate);
        m_sleeper(pause < 1 ? 1 : pause);
    }
    return CStatus();
}

CStatus CFTPClient::EndDownload(CStatus& transferStatus, bool stopped)
{
    CStatus status = MarkTransferEnded();
    if (!status.IsOK())
        return status;
    if (m_progress && transferStatus.IsOK())
        m_progress(m_operation, 0, 1);
    // Every record of the received blocks is in before the last block's: the queued ones are
    // fed (ending the thread first would drop them).
    for (CEvent& checked : m_events->checked)
    {
        if (checked.Wait(INFINITE) != WAIT_OBJECT_0)
            return CErrorNumber::OsError(MODULE, __LINE__, GetLastError());
    }
    CStatus fed = EndCheckFeeder();
    if (transferStatus.IsOK())
        transferStatus = fed;
    if (transferStatus.IsOK())
        transferStatus = FlushCheckValue();
    for (CPollEvent& freeEvent : m_events->free)
    {
        if (freeEvent.Wait(INFINITE) != WAIT_OBJECT_0)
            return CErrorNumber::OsError(MODULE, __LINE__, GetLastError());
    }
    if (transferStatus.IsOK())
    {
        std::wstring hash;
        transferStatus = CFileHash::Finish(hash);
        if (transferStatus.IsOK() && !m_hashValue.empty() && CompareNoCase(hash, m_hashValue) != 0)
            transferStatus = CErrorGenMessage(MODULE, __LINE__)(EVT_HASH_MISMATCH, m_hashAlgorithm);
    }
    // The file is complete: its descriptor goes now, not when the job commits. Written under
    // its final name (an expected hash) it is flushed first, as its commit would.
    CStatus closed = CommitLocalFile(transferStatus.IsOK() && !m_hashValue.empty());
    if (transferStatus.IsOK())
        transferStatus = closed;
    return FinishTransfer(transferStatus, stopped);
}

void CFTPClient::EndDownloadFile(bool flush)
{
    // Only the thread's own transfer: a new ReadFile may be setting up the next file.
    if (m_direction.load() == Direction::Download)
    {
        // The check values use the file until their thread has ended.
        EndCheckFeeder().Ignored();
        CommitLocalFile(flush).Ignored();  // a failed transfer's file goes with its rollback
    }
}

CStatus CFTPClient::NextUploadChunk(CStatus& transferStatus)
{
    if (m_uploadOffset >= m_expectedLength.load())
    {
        // Everything read and sent: closing the data connection tells the server the file ends.
        CloseUploadFile();
        CStatus status = CloseDataConnection();
        if (status.IsOK())
            status = MarkTransferEnded();
        if (status.IsOK() && m_progress && transferStatus.IsOK())
            m_progress(m_operation, 0, 1);
        return status;
    }
    // A buffer's worth at a time, read as it is sent: progress comes per buffer.
    // The last one is not cut at the expected size: a file that has grown sends more than that,
    // and the length check fails the transfer instead of keeping a truncated copy.
    m_pendingSend = m_bufferLength;
    m_pendingSent = 0;
    return CStatus();
}

CStatus CFTPClient::HandleUploadSend(CStatus& transferStatus, bool stopped)
{
    (void)stopped;
    int n = SendFileSome(m_transfer.load(), m_file, m_uploadOffset + m_pendingSent, m_pendingSend - m_pendingSent);
    if (n == SOCKET_ERROR)
    {
        if (WSAGetLastError() == WSAEWOULDBLOCK)
            return CStatus();
        transferStatus = CErrorNumber::NetError(MODULE, __LINE__, m_effective.Server.c_str());
        return CStatus();
    }
    if (n == 0 && m_uploadOffset + m_pendingSent < m_expectedLength.load())
    {
        // The file is shorter than the size the transfer was started with.
        transferStatus = CErrorNumber::OsError(MODULE, __LINE__, ERROR_HANDLE_EOF);
        return CStatus();
    }
    m_pendingSent += static_cast<DWORD>(n);
    if (n != 0 && m_pendingSent < m_pendingSend)
        return CStatus();
    if (m_readObserver)
        m_readObserver(m_uploadOffset, m_pendingSent);
    m_uploadOffset += m_pendingSent;
    m_transferredLength += m_pendingSent;
    if (m_progress)
        m_progress(m_operation, m_pendingSent, 0);
    return NextUploadChunk(transferStatus);
}

void CFTPClient::CloseUploadFile()
{
    // The local file of an upload is only read: nothing to commit, it just goes.
    if (m_direction.load() == Direction::Upload && m_file != INVALID_HANDLE_VALUE)
    {
        ::CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
    }
}

CStatus CFTPClient::MarkTransferEnded()
{
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        m_finalPending = true;
    }
    m_transferActive = false;
    return CStatus();
}

CStatus CFTPClient::AbortTransfer()
{
    CloseUploadFile();
    if (m_transferActive)
        EndDownloadFile(false);
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        m_finalPending = true;
    }
    CStatus status;
    if (m_transfer.load() != INVALID_SOCKET || m_data != INVALID_SOCKET)
        status = CloseDataConnection();
    m_transferActive = false;
    return status;
}

CStatus CFTPClient::FinishTransfer(CStatus& transferStatus, bool stopped)
{
    (void)stopped;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        if (!m_finalPending || m_replies.empty())
            return CStatus();  // again when the next control chunk arrives
    }
    // The final reply is taken whatever its code: a download whose data went well succeeds on
    // any code (the length decides), and a transfer that failed for a reason of its own (a full
    // disk, a refused check value, a dropped data connection) keeps that reason, while the
    // connection goes on.
    CStatus result;
    bool final = false;
    FTPReply reply;
    while (result.IsOK() && RepliesQueued())
    {
        FTPReply taken;
        result = TakeReply(PeekResponse(), false, true, taken);
        if (result.IsOK() && !IsPreliminary(taken.code))
        {
            final = true;
            reply = taken;
        }
    }
    if (result.IsOK() && !final)
        return CStatus();  // only a preliminary reply so far: the final one follows
    // An upload is only as good as the server says: one it did not store is no success.
    if (result.IsOK() && transferStatus.IsOK() && m_direction.load() == Direction::Upload && reply.code / 100 != 2)
        transferStatus = Fail(__LINE__, EVT_FTP_UNEXPECTED_REPLY, L"226", FormatReply(reply.code, reply.text));
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        m_finalPending = false;
    }
    m_replyArrived.notify_all();
    m_done.Set();
    if (result.IsOK())
    {
        TRANSFER_COMPLETION completion = m_completion.exchange(nullptr);
        if (completion)
        {
            if (transferStatus.IsOK())
                transferStatus = CheckTransferLength();
            result = completion(m_operation, transferStatus);
        }
        transferStatus = CStatus();
    }
    return result;
}

void CFTPClient::ExitSteps(const CStatus& threadStatus)
{
    CStatus status = threadStatus.IsOK() ? CStatus(CErrorGenMessage(MODULE, __LINE__)(EVT_FTP_CONNECTION_ENDED))
                                         : threadStatus;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        m_clientStatus = status;
        m_threadEnded = true;
        m_finalPending = false;
    }
    m_replyArrived.notify_all();
    if (m_transferActive)
        EndDownloadFile(false);
    TRANSFER_COMPLETION completion = m_completion.exchange(nullptr);
    if (completion)
    {
        m_transferActive = false;
        completion(m_operation, status).Ignored();  // the thread ends either way
    }
    m_transferActive = false;
    m_done.Set();
}
