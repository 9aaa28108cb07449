#include "service/TVServiceInterface.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>
#include "platform/DeviceControl.h"
#include "platform/Environment.h"
#include "platform/LocalPipe.h"
#include "platform/PipeProtocol.h"
#include "platform/Sync.h"
#include "platform/WinError.h"

namespace {

// How long a busy service is waited for before the attempt is given up.
constexpr ULONGLONG kBusyWaitMs = 10000;
constexpr DWORD kBusyRetryMs = 20;
// How long a write waits for the service to make room (at most the answer limit).
constexpr DWORD kSendLimitMs = 30000;
// The receive room kept for a connection when no request waiting on it asks for more.
constexpr size_t kSmallAnswerRoom = 64 * 1024;
constexpr DWORD kPipeBuffer = (DWORD)(tavpipe::kMaxRequestMessage + 4096);

// Keeps the thread's last error across pipe calls whose failures travel another way.
class CKeepLastError
{
public:
    CKeepLastError() : m_code(GetLastError()) {}
    ~CKeepLastError() { SetLastError(m_code); }
    CKeepLastError(const CKeepLastError&) = delete;
    CKeepLastError& operator=(const CKeepLastError&) = delete;

private:
    DWORD m_code;
};

}  // namespace

DWORD Win32ErrorFromNtStatus(LONG status)
{
    return tavpipe::Win32FromNtStatus((uint32_t)status);
}

bool IsTrustedServiceUser(uint32_t peerUid, uint32_t ownUid)
{
    return peerUid == 0 || peerUid == ownUid;
}

class CTVServiceInterfaceImpl::CRep
{
public:
    CRep(std::string pipePath, DWORD answerLimitMs) : m_pipePath(std::move(pipePath)), m_answerLimitMs(answerLimitMs) {}
    ~CRep() { Stop(); }

    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    bool Release() { return m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }

    BOOL Request(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                 DWORD* returned);
    void CancelRequest(DWORD threadId);
    void AbortRequests();
    bool IsConnected();
    CTVServiceStatistics Statistics() const;

private:
    // One pipe to the service. No thread of its own reads it: one of the callers that wait on
    // it reads for all of them (the reader), so an answer reaches its caller without a hand-off
    // when that caller is the one reading. The pipe is closed only here, with the last holder;
    // others end the connection with a shutdown.
    struct Connection
    {
        LOCAL_PIPE pipe = INVALID_LOCAL_PIPE;
        // Wakes the reader to look at its own request again (a cancel).
        CPollEvent wake{false, false};
        size_t messageLimit = 0;  // the largest request the socket can carry
        // Under the state lock: the pipe failed or ended (ended), or no request may go on it any
        // more (closing: ended, a write failed, or an abort).
        bool closing = false;
        bool ended = false;
        // Under the state lock: a caller reads the pipe for every request on it.
        bool reading = false;
        // Under the state lock: a request on it was cancelled, so a late answer for that thread
        // may still come. No new request is sent on it; it ends once its last request has.
        bool retired = false;
        // The reader's receive buffer (only the thread reading the pipe touches it).
        std::vector<uint8_t> buffer;
        ~Connection()
        {
            // The last holder may be a request that has already set its own error.
            CKeepLastError keep;
            if (pipe != INVALID_LOCAL_PIPE)
                CloseLocalPipe(pipe);
        }
    };

    // A thread waiting for its answer; lives on that thread's stack while it is in the map.
    struct Pending
    {
        CEvent event{true, false};
        Connection* connection = nullptr;
        DWORD outLength = 0;
        bool done = false;
        int32_t status = 0;
        DWORD failure = 0;  // a failure found by the client itself
        // The caller's output: the answer is copied there under the state lock, while the caller
        // still waits for it (it leaves only once it sees done under that lock).
        void* out = nullptr;
        size_t received = 0;
    };

    // The archive volumes opened for direct calls. Shared by the calls that use them, so a
    // close while a call runs only drops the client's reference: the handles close with the last.
    struct Volumes
    {
        std::vector<std::pair<std::wstring, HANDLE>> handles;
        ~Volumes()
        {
            CKeepLastError keep;
            for (auto& v : handles)
                CloseHandle(v.second);
        }
    };

    void Connect(DWORD& connectError, bool& volumesOpenedNow);
    LOCAL_PIPE OpenPipe(DWORD& error);
    bool OpenVolumes();
    void CloseVolumes();
    BOOL VolumeRequest(std::shared_ptr<Volumes> volumes, DWORD code, const void* in, DWORD inLength, void* out,
                       DWORD outLength, DWORD* returned, bool openedNow);
    // Under the state lock: a retired connection that no request waits on any more, taken out
    // of the list so the caller can end it outside the lock.
    std::shared_ptr<Connection> TakeIdleRetired(Connection* connection);
    // Under the state lock: whether a request waits on the connection.
    bool HasPending(const Connection* connection) const;
    // Under the state lock: the receive room that holds any answer a request waiting on the
    // connection can take whole.
    size_t AnswerRoom(const Connection* connection) const;
    // Reads the pipe for every request on it (the caller has claimed the reading) until mine is
    // done or its deadline has passed; with mine null, only the messages already there.
    void ReadFor(Connection* connection, Pending* mine, ULONGLONG deadline = 0);
    // Ends a request whose answer did not come in time, as a cancel would.
    void Expire(Pending& pending);
    // Gives the reading up and hands it to another request still waiting on the connection.
    void ReleaseReading(Connection* connection);
    // Under the state lock: with nobody reading, wakes the requests waiting on the connection.
    void HandOverLocked(Connection* connection);
    // With nobody reading: takes what came while the connection was idle, so that an end the
    // service made is known before the next request goes out.
    void CheckIdle();
    // The pipe failed or ended: every request still waiting on it fails with the error.
    void EndConnection(Connection* connection, DWORD error);
    // held: the bytes of the message in hand; size: its length on the pipe (at least held).
    void Dispatch(Connection* connection, const uint8_t* message, size_t held, size_t size);
    void QueueNotification(const uint8_t* body, size_t length);
    void NotificationThread();
    void Stop();

    std::atomic<LONG> m_refs{1};
    const std::string m_pipePath;
    const DWORD m_answerLimitMs;
    std::atomic<bool> m_stop{false};
    // Set under the state lock, so that no request registers itself after the abort has passed.
    std::atomic<bool> m_aborted{false};

    mutable CCriticalSection m_stateLock;  // guards everything below up to the notification part
    std::shared_ptr<Connection> m_connection;
    bool m_pipeSeen = false;
    std::map<DWORD, Pending*> m_pending;
    std::vector<std::shared_ptr<Connection>> m_retired;  // retired connections with requests left
    std::shared_ptr<Volumes> m_volumes;

    CCriticalSection m_notificationLock;
    std::deque<std::vector<uint8_t>> m_notifications;
    CEvent m_notificationEvent{false, false};
    CThread m_notificationThread;
    bool m_notificationStarted = false;  // under the state lock

    std::atomic<uint64_t> m_connections{0};
    std::atomic<uint64_t> m_answersDropped{0};
    std::atomic<uint64_t> m_notificationsDiscarded{0};
    std::atomic<uint64_t> m_reconnects{0};
    std::atomic<uint64_t> m_answersTimedOut{0};
    std::atomic<uint64_t> m_busyRetries{0};
};

// ---- connecting ---------------------------------------------------------------------------------

// Opens the service's socket: a service that is busy (its backlog full) is tried again for up to
// ten seconds; a missing socket, or one held by a process of another user, is not opened.
LOCAL_PIPE CTVServiceInterfaceImpl::CRep::OpenPipe(DWORD& error)
{
    CKeepLastError keep;
    ULONGLONG deadline = 0;
    LOCAL_PIPE pipe;
    while ((pipe = ConnectLocalPipe(m_pipePath)) == INVALID_LOCAL_PIPE)
    {
        error = GetLastError();
        if (error != ERROR_PIPE_BUSY)
            return INVALID_LOCAL_PIPE;
        if (m_aborted)
        {
            error = ERROR_OPERATION_ABORTED;
            return INVALID_LOCAL_PIPE;
        }
        if (m_stop)
        {
            error = ERROR_FILE_NOT_FOUND;
            return INVALID_LOCAL_PIPE;
        }
        ULONGLONG now = GetTickCount64();
        if (deadline == 0)
            deadline = now + kBusyWaitMs;
        if (now >= deadline)
            return INVALID_LOCAL_PIPE;
        ++m_busyRetries;
        Sleep(kBusyRetryMs);
    }

    uint32_t serverUser = 0;
    if (!GetLocalPipeServerUser(pipe, &serverUser) || !IsTrustedServiceUser(serverUser, CurrentProcessUser()))
    {
        CloseLocalPipe(pipe);
        error = ERROR_ACCESS_DENIED;
        return INVALID_LOCAL_PIPE;
    }
    SetLocalPipeBufferSize(pipe, kPipeBuffer);
    // A service that reads nothing fails the write instead of holding the caller.
    SetLocalPipeSendTimeout(pipe, std::min<DWORD>(m_answerLimitMs, kSendLimitMs));
    return pipe;
}

bool CTVServiceInterfaceImpl::CRep::OpenVolumes()
{
    CDriveLetterFinder finder;
    finder.Find();
    auto opened = std::make_shared<Volumes>();
    for (size_t i = 0; i < finder.Count(); ++i)
    {
        std::wstring root = finder.Drive(i);
        HANDLE h = CreateFileW(root.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_POSIX_SEMANTICS);
        if (h == INVALID_HANDLE_VALUE)
            return false;  // the ones opened close with the set
        opened->handles.emplace_back(root, h);
    }
    if (opened->handles.empty())
        return false;
    m_volumes = std::move(opened);
    return true;
}

void CTVServiceInterfaceImpl::CRep::CloseVolumes()
{
    m_volumes.reset();
}

// Makes sure there is a connection (or, before the service was ever reached, the volume handles).
// The socket is opened outside the state lock, so a busy service holds up no other thread.
void CTVServiceInterfaceImpl::CRep::Connect(DWORD& connectError, bool& volumesOpenedNow)
{
    connectError = 0;
    volumesOpenedNow = false;
    CheckIdle();
    std::shared_ptr<Connection> retired;
    {
        CAutoLock lock(m_stateLock);
        if (m_stop || m_aborted || m_volumes)
            return;
        if (m_connection && !m_connection->closing && !m_connection->retired)
            return;
        if (m_connection && m_connection->retired && !m_connection->closing)
        {
            // Requests of other threads may still wait on it; it ends with the last of them.
            bool waited = false;
            for (auto& entry : m_pending)
                waited = waited || entry.second->connection == m_connection.get();
            if (waited)
                m_retired.push_back(std::move(m_connection));
        }
        retired = std::move(m_connection);
    }
    if (retired)
    {
        // Closes the socket; the next connection starts clean.
        retired.reset();
        ++m_reconnects;
    }

    LOCAL_PIPE pipe = OpenPipe(connectError);

    CAutoLock lock(m_stateLock);
    if (pipe != INVALID_LOCAL_PIPE)
    {
        if (m_stop || m_connection)
        {
            // Stopping, or another thread connected meanwhile: use its connection.
            CloseLocalPipe(pipe);
            return;
        }
        auto connection = std::make_shared<Connection>();
        connection->pipe = pipe;
        if (!GetLocalPipeMessageLimit(pipe, &connection->messageLimit))
            connection->messageLimit = 0;  // nothing goes: each request fails with 8
        m_pipeSeen = true;
        if (!connection->wake.IsValid())
        {
            connectError = ERROR_NOT_ENOUGH_MEMORY;
            return;  // the connection closes its pipe
        }
        m_connection = std::move(connection);
        ++m_connections;
        if (!m_notificationStarted)
            m_notificationStarted = m_notificationThread.Start([this] { NotificationThread(); });
        return;
    }
    if (!m_pipeSeen && !m_volumes && connectError != ERROR_ACCESS_DENIED)
        volumesOpenedNow = OpenVolumes();
}

bool CTVServiceInterfaceImpl::CRep::IsConnected()
{
    CheckIdle();
    CAutoLock lock(m_stateLock);
    return m_volumes || (m_connection && !m_connection->closing);
}

std::shared_ptr<CTVServiceInterfaceImpl::CRep::Connection> CTVServiceInterfaceImpl::CRep::TakeIdleRetired(
    Connection* connection)
{
    if (!connection || !connection->retired)
        return nullptr;
    for (auto& entry : m_pending)
        if (entry.second->connection == connection)
            return nullptr;
    for (auto it = m_retired.begin(); it != m_retired.end(); ++it)
        if (it->get() == connection)
        {
            std::shared_ptr<Connection> taken = std::move(*it);
            m_retired.erase(it);
            return taken;
        }
    return nullptr;
}

// ---- requests -----------------------------------------------------------------------------------

// Runs outside the state lock, so a slow volume holds up no other caller; the set stays open
// for this call whatever another thread does meanwhile.
BOOL CTVServiceInterfaceImpl::CRep::VolumeRequest(std::shared_ptr<Volumes> volumes, DWORD code, const void* in,
                                                  DWORD inLength, void* out, DWORD outLength, DWORD* returned,
                                                  bool openedNow)
{
    DWORD got = 0;
    if (::DeviceIoControl(volumes->handles.front().second, code, in, inLength, out, outLength, &got))
    {
        if (returned)
            *returned = got;
        return TRUE;
    }
    DWORD error = GetLastError();
    if (openedNow)
    {
        // The volumes were opened for this very call and do not answer: try the service next time.
        CAutoLock lock(m_stateLock);
        if (m_volumes == volumes)
            CloseVolumes();
    }
    volumes.reset();
    SetLastError(error);
    return FALSE;
}

BOOL CTVServiceInterfaceImpl::CRep::Request(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out,
                                            DWORD outLength, DWORD* returned)
{
    if (inLength > tavpipe::kMaxPayload || outLength > tavpipe::kMaxPayload || (inLength && !in) ||
        (outLength && !out))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (m_aborted)
    {
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    DWORD threadId = GetCurrentThreadId();
    Pending pending;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Volumes> volumes;
    bool volumesOpenedNow = false;
    // A connection retired by another thread's cancel between the connect and the check below is
    // replaced by trying again.
    for (int attempt = 0;; ++attempt)
    {
        DWORD connectError = 0;
        Connect(connectError, volumesOpenedNow);
        CAutoLock lock(m_stateLock);
        if (m_aborted)
        {
            SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        }
        if (m_volumes)
        {
            volumes = m_volumes;
            break;
        }
        connection = m_connection;
        if (!connection)
        {
            SetLastError(connectError == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_NOT_READY);
            return FALSE;
        }
        if (connection->retired && !connection->closing && attempt < 3)
            continue;
        if (connection->closing || connection->retired)
        {
            // Its pipe has ended; nobody would hand us an answer. The next request reconnects.
            SetLastError(ERROR_PROCESS_ABORTED);
            return FALSE;
        }
        if (m_pending.count(threadId))
        {
            SetLastError(ERROR_BUSY);
            return FALSE;
        }
        pending.connection = connection.get();
        pending.outLength = outLength;
        pending.out = out;
        m_pending[threadId] = &pending;
        break;
    }
    if (volumes)
        return VolumeRequest(std::move(volumes), code, in, inLength, out, outLength, returned, volumesOpenedNow);

    std::vector<uint8_t> message;
    tavpipe::BuildRequest(message, tavpipe::RequestIdOfThread(threadId), HandleValue(handle), code, in, inLength,
                          outLength);
    // A request the socket cannot carry fails alone; the connection and the requests of other
    // threads on it go on.
    bool tooLarge = message.size() > connection->messageLimit;
    if (tooLarge || !WriteLocalPipeMessage(connection->pipe, message.data(), message.size()))
    {
        DWORD error = tooLarge ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
        std::shared_ptr<Connection> idle;
        {
            CAutoLock lock(m_stateLock);
            m_pending.erase(threadId);
            // The reading may have been handed to this request: another one takes it.
            HandOverLocked(connection.get());
            if (error != ERROR_NOT_ENOUGH_MEMORY)
            {
                // A connection that cannot be written is finished; its reader ends on the shutdown.
                connection->closing = true;
                ShutdownLocalPipe(connection->pipe);
            }
            idle = TakeIdleRetired(connection.get());
            // The write may have failed because an abort shut the connection down.
            if (pending.done && pending.status == tavpipe::kStatusCancelled)
                error = ERROR_OPERATION_ABORTED;
        }
        idle.reset();
        connection.reset();
        SetLastError(error);
        return FALSE;
    }

    // The first caller to wait reads for all; the others wait for their answer, a cancel, the
    // end of the connection, the reading handed to them, or their deadline. Whoever reads sets
    // the events.
    const ULONGLONG deadline = GetTickCount64() + m_answerLimitMs;
    for (;;)
    {
        bool read = false;
        {
            CAutoLock lock(m_stateLock);
            if (pending.done)
                break;
            if (!connection->reading)
                connection->reading = read = true;
            else
                pending.event.Reset();  // every Set happens under the lock: none is lost
        }
        if (!read)
        {
            ULONGLONG now = GetTickCount64();
            if (now >= deadline || pending.event.Wait((DWORD)(deadline - now)) == WAIT_TIMEOUT)
                Expire(pending);
            continue;
        }
        ReadFor(connection.get(), &pending, deadline);
        ReleaseReading(connection.get());
    }
    {
        std::shared_ptr<Connection> idle;
        {
            CAutoLock lock(m_stateLock);
            m_pending.erase(threadId);
            idle = TakeIdleRetired(connection.get());
        }
        // A retired connection ends outside the lock: its pipe is closed.
        idle.reset();
        connection.reset();
    }
    if (pending.failure)
    {
        SetLastError(pending.failure);
        return FALSE;
    }
    if (pending.status < 0)
    {
        SetLastError(Win32ErrorFromNtStatus(pending.status));
        return FALSE;
    }
    if (pending.status > 0)
    {
        SetLastError((DWORD)pending.status);
        return FALSE;
    }
    if (returned)
        *returned = (DWORD)pending.received;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

void CTVServiceInterfaceImpl::CRep::CancelRequest(DWORD threadId)
{
    CAutoLock lock(m_stateLock);
    // Volume calls run synchronously in the caller's thread; there is nothing to wake.
    if (m_volumes)
        return;
    auto it = m_pending.find(threadId);
    if (it == m_pending.end() || it->second->done)
        return;
    Pending& p = *it->second;
    p.status = tavpipe::kStatusCancelled;
    p.done = true;
    // Answers are matched by thread id: the service may still answer the cancelled request, and
    // that answer must not reach the thread's next one. Later requests go on a new connection.
    if (p.connection)
    {
        p.connection->retired = true;
        // The request's own thread may be the one reading the pipe.
        p.connection->wake.Set();
    }
    p.event.Set();
}

void CTVServiceInterfaceImpl::CRep::Expire(Pending& pending)
{
    CAutoLock lock(m_stateLock);
    if (pending.done)
        return;
    pending.failure = ERROR_TIMEOUT;
    pending.done = true;
    // The answer may still come: like a cancelled request's, it must not reach the thread's next
    // request, so later requests go on a new connection.
    if (pending.connection)
        pending.connection->retired = true;
    ++m_answersTimedOut;
}

void CTVServiceInterfaceImpl::CRep::AbortRequests()
{
    CKeepLastError keep;
    CAutoLock lock(m_stateLock);
    m_aborted = true;
    for (auto& entry : m_pending)
    {
        Pending& p = *entry.second;
        if (p.done)
            continue;
        p.status = tavpipe::kStatusCancelled;
        p.done = true;
        p.event.Set();
        if (p.connection)
            p.connection->wake.Set();
    }
    // Nothing more is asked on it, and a writer the service no longer reads from wakes up.
    if (m_connection && !m_connection->closing)
    {
        m_connection->closing = true;
        ShutdownLocalPipe(m_connection->pipe);
    }
}

// ---- reading ---------------------------------------------------------------------------------------

bool CTVServiceInterfaceImpl::CRep::HasPending(const Connection* connection) const
{
    for (auto& entry : m_pending)
        if (entry.second->connection == connection)
            return true;
    return false;
}

size_t CTVServiceInterfaceImpl::CRep::AnswerRoom(const Connection* connection) const
{
    size_t largest = kSmallAnswerRoom;
    for (auto& entry : m_pending)
        if (entry.second->connection == connection)
            largest = std::max<size_t>(largest, entry.second->outLength);
    return std::min(largest + tavpipe::kAnswerHeader, tavpipe::kMaxAnswerMessage);
}

void CTVServiceInterfaceImpl::CRep::ReadFor(Connection* connection, Pending* mine, ULONGLONG deadline)
{
    DWORD error = 0;
    for (;;)
    {
        if (mine)
        {
            CAutoLock lock(m_stateLock);
            if (mine->done)
                return;
        }
        // Waits for as long as the request may (a cancel, an abort or a stop ends it early).
        DWORD limit = 0;
        if (mine)
        {
            ULONGLONG now = GetTickCount64();
            if (now >= deadline)
            {
                Expire(*mine);
                return;
            }
            limit = (DWORD)std::min<ULONGLONG>(deadline - now, INFINITE - 1);
        }
        DWORD woken = WaitLocalPipeMessage(connection->pipe, connection->wake.Descriptor(), limit);
        if (woken == WAIT_TIMEOUT)
        {
            if (!mine)
                return;  // only looking: nothing is there
            continue;    // the deadline is looked at again above
        }
        if (woken == WAIT_OBJECT_0 + 1)
        {
            connection->wake.TryTake();
            if (!mine)
                return;
            continue;
        }
        if (woken == WAIT_FAILED)
        {
            error = GetLastError();
            break;
        }
        // Every request is registered before it is sent, so any answer on the pipe now fits
        // this room whole when its request can take it: one receive per message.
        size_t room = 0;
        {
            CAutoLock lock(m_stateLock);
            room = AnswerRoom(connection);
        }
        std::vector<uint8_t>& buffer = connection->buffer;
        if (buffer.size() < room)
            buffer.resize(room);
        size_t got = 0;
        if (!ReadLocalPipeMessage(connection->pipe, buffer.data(), room, &got))
        {
            error = GetLastError();
            break;
        }
        // A message beyond the largest answer is seen as its header alone; one beyond the room
        // is kept in part (no request waiting can take it whole, and the size tells so).
        if (got > tavpipe::kMaxAnswerMessage)
            Dispatch(connection, buffer.data(), std::min(got, tavpipe::kAnswerHeader),
                     std::min(got, tavpipe::kAnswerHeader));
        else
            Dispatch(connection, buffer.data(), std::min(got, room), got);
        // A buffer grown for one large answer is not kept for the connection's life.
        if (buffer.size() > kSmallAnswerRoom + tavpipe::kAnswerHeader)
            std::vector<uint8_t>().swap(buffer);
    }
    EndConnection(connection, error);
}

void CTVServiceInterfaceImpl::CRep::ReleaseReading(Connection* connection)
{
    CAutoLock lock(m_stateLock);
    connection->reading = false;
    HandOverLocked(connection);
}

void CTVServiceInterfaceImpl::CRep::HandOverLocked(Connection* connection)
{
    // Every waiting request is woken: one of them may not have sent yet, or may fail to send and
    // leave, so the first that comes back to wait takes the reading.
    if (connection->reading)
        return;
    for (auto& entry : m_pending)
    {
        Pending& p = *entry.second;
        if (p.connection == connection && !p.done)
            p.event.Set();
    }
}

void CTVServiceInterfaceImpl::CRep::CheckIdle()
{
    std::shared_ptr<Connection> idle;
    {
        CAutoLock lock(m_stateLock);
        if (!m_connection || m_connection->closing || m_connection->reading || HasPending(m_connection.get()))
            return;
        m_connection->reading = true;
        idle = m_connection;
    }
    ReadFor(idle.get(), nullptr);
    ReleaseReading(idle.get());
}

void CTVServiceInterfaceImpl::CRep::EndConnection(Connection* connection, DWORD error)
{
    {
        // Every request still waiting on this connection fails with the error; the connection is
        // finished and the next request opens a new one.
        CAutoLock lock(m_stateLock);
        if (connection->ended)
            return;
        connection->ended = true;
        connection->closing = true;
        for (auto& entry : m_pending)
        {
            Pending& p = *entry.second;
            if (p.connection != connection || p.done)
                continue;
            p.failure = error;
            p.done = true;
            p.event.Set();
        }
    }
    if (error == ERROR_BROKEN_PIPE)
    {
        std::vector<uint8_t> closed = tavpipe::BuildNotification(tavpipe::kNotificationPipeClosed);
        QueueNotification(closed.data() + tavpipe::kAnswerHeader, closed.size() - tavpipe::kAnswerHeader);
    }
}

void CTVServiceInterfaceImpl::CRep::Dispatch(Connection* connection, const uint8_t* message, size_t held,
                                            size_t size)
{
    tavpipe::Answer answer;
    if (!tavpipe::ParseAnswer(message, held, answer))
    {
        ++m_answersDropped;
        return;
    }
    const size_t inHand = answer.dataAvailable;
    answer.dataAvailable = size - tavpipe::kAnswerHeader;
    if (answer.id == 0)
    {
        // Notifications are only counted and dropped: the part in hand stands for the whole.
        if (answer.dataLength >= tavpipe::kNotificationMinLength && answer.dataLength <= answer.dataAvailable)
            QueueNotification(answer.data, std::min<size_t>(answer.dataLength, inHand));
        return;
    }
    CAutoLock lock(m_stateLock);
    auto it = m_pending.find(answer.id);
    if (it == m_pending.end() || it->second->done || it->second->connection != connection)
    {
        ++m_answersDropped;
        return;
    }
    Pending& p = *it->second;
    p.status = answer.status;
    if (answer.status == 0)
    {
        // Copied only when it fits both the message and the caller's output.
        if (answer.dataLength > answer.dataAvailable)
            p.failure = ERROR_MORE_DATA;
        else if (answer.dataLength > p.outLength)
            p.failure = ERROR_INSUFFICIENT_BUFFER;
        else if (answer.dataLength > inHand)
            p.failure = ERROR_MORE_DATA;  // not reached: the room holds what the request can take
        else
        {
            if (answer.dataLength)
                std::memcpy(p.out, answer.data, answer.dataLength);
            p.received = answer.dataLength;
        }
    }
    p.done = true;
    p.event.Set();
}

// ---- notifications ----------------------------------------------------------------------------------

void CTVServiceInterfaceImpl::CRep::QueueNotification(const uint8_t* body, size_t length)
{
    {
        CAutoLock lock(m_notificationLock);
        m_notifications.emplace_back(body, body + length);
    }
    m_notificationEvent.Set();
}

// The client subscribes to nothing, so every notification is taken off the queue and dropped.
void CTVServiceInterfaceImpl::CRep::NotificationThread()
{
    for (;;)
    {
        m_notificationEvent.Wait();
        std::deque<std::vector<uint8_t>> taken;
        {
            CAutoLock lock(m_notificationLock);
            taken.swap(m_notifications);
        }
        m_notificationsDiscarded += taken.size();
        if (m_stop)
            return;
    }
}

// ---- stopping ----------------------------------------------------------------------------------------

void CTVServiceInterfaceImpl::CRep::Stop()
{
    m_stop = true;
    std::shared_ptr<Connection> connection;
    std::vector<std::shared_ptr<Connection>> retired;
    {
        CAutoLock lock(m_stateLock);
        CloseVolumes();
        connection = std::move(m_connection);
        retired.swap(m_retired);
    }
    connection.reset();  // closes the pipe
    retired.clear();
    m_notificationEvent.Set();
    m_notificationThread.Join();
}

CTVServiceStatistics CTVServiceInterfaceImpl::CRep::Statistics() const
{
    CTVServiceStatistics s;
    s.connections = m_connections;
    s.answersDropped = m_answersDropped;
    s.notificationsDiscarded = m_notificationsDiscarded;
    s.reconnects = m_reconnects;
    s.busyRetries = m_busyRetries;
    s.answersTimedOut = m_answersTimedOut;
    return s;
}

// ---- the holder and the interface -----------------------------------------------------------------

CTVServiceInterfaceImpl::CTVServiceInterfaceImpl(const std::string& pipePath, DWORD answerLimitMs)
    : m_rep(new CRep(pipePath, answerLimitMs))
{
}

CTVServiceInterfaceImpl::CTVServiceInterfaceImpl(const CTVServiceInterfaceImpl& other) : m_rep(other.m_rep)
{
    m_rep->AddRef();
}

CTVServiceInterfaceImpl::~CTVServiceInterfaceImpl()
{
    if (m_rep->Release())
        delete m_rep;
}

CTVServiceInterface::CTVServiceInterface() : CTVServiceInterface(std::string()) {}

CTVServiceInterface::CTVServiceInterface(const std::string& pipePath)
    : CTVServiceInterface(pipePath, ArchiveAnswerTimeoutMs())
{
}

CTVServiceInterface::CTVServiceInterface(const std::string& pipePath, DWORD answerLimitMs)
    : m_impl(pipePath.empty() ? ArchivePipePath() : pipePath, std::max<DWORD>(answerLimitMs, 1))
{
}

CTVServiceInterface::~CTVServiceInterface() = default;

bool CTVServiceInterface::IsConnected()
{
    return m_impl->IsConnected();
}

bool CTVServiceInterface::IsSubscribed()
{
    return false;
}

BOOL CTVServiceInterface::DeviceIoControl(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out,
                                          DWORD outLength, DWORD* returned)
{
    return m_impl->Request(handle, code, in, inLength, out, outLength, returned);
}

void CTVServiceInterface::Cancel(DWORD threadId)
{
    m_impl->CancelRequest(threadId);
}

void CTVServiceInterface::AbortRequests()
{
    m_impl->AbortRequests();
}

CTVServiceStatistics CTVServiceInterface::Statistics() const
{
    return m_impl->Statistics();
}
