#include "service/SocketRequestEngine.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include "platform/Format.h"
#include "platform/Strings.h"
#include "platform/WinError.h"
#include "service/Response.h"

static const char THIS_MODULE[] = "SocketRequestEngine";

// A pause after a passing accept failure, so a shortage of descriptors does not spin the thread.
static constexpr DWORD ACCEPT_BACKOFF_MILLISECONDS = 100;

// ---- connection ------------------------------------------------------------------------------------------

CSocketConnection::CSocketConnection(CSocketRequestEngine* engine, SOCKET socket, const SOCKADDR_IN4& peer,
                                     int peerLength)
    : m_engine(engine), m_socket(socket), m_peer(peer), m_peerLength(peerLength)
{
    if (m_engine)
        m_engine->RegisterConnection(this);
}

CSocketConnection::~CSocketConnection()
{
    Close();
    if (m_inSet.load() && m_engine)
        m_engine->UnregisterConnection(this);
    if (m_socket != INVALID_SOCKET)
        CloseSocket(m_socket);
}

bool CSocketConnection::IsOpen()
{
    CAutoLock lock(m_lock);
    return m_open;
}

int CSocketConnection::Close()
{
    CAutoLock lock(m_lock);
    if (!m_open)
        return 0;
    m_open = false;
    if (m_socket != INVALID_SOCKET && ShutdownSocket(m_socket, SD_BOTH) != 0)
    {
        int error = WSAGetLastError();
        // A peer that has already gone leaves nothing to shut down.
        if (error != WSAENOTCONN && error != 0)
        {
            m_open = true;
            return SOCKET_ERROR;
        }
    }
    return 0;
}

void CSocketConnection::CloseWhenSent()
{
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (m_sending)
        {
            m_closeWhenSent = true;  // the sender closes once the queue is empty
            return;
        }
    }
    Close();
}

size_t CSocketConnection::QueuedReplies()
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_queued.size();
}

CStatus CSocketConnection::Send(const std::string& text)
{
    {
        std::unique_lock<std::mutex> lock(m_queueLock);
        if (m_sending)
        {
            // The sender gives up on a client that stops reading within its limits, and then
            // drops the queue: this wait ends with it.
            const DWORD limit = SEND_BASE_MILLISECONDS + SEND_STALL_MILLISECONDS;
            m_queueRoom.wait_for(lock, std::chrono::milliseconds(limit), [this] {
                return !m_sending || m_queued.size() < MAX_QUEUED_REPLIES || !IsOpen();
            });
            if (m_sending && m_queued.size() < MAX_QUEUED_REPLIES && IsOpen())
            {
                m_queued.push_back(text);
                return CStatus();
            }
            if (m_sending)
            {
                // Closed, or a sender that never made room within its own limits.
                WSASetLastError(IsOpen() ? WSAETIMEDOUT : WSAENOTCONN);
                return NET_ERROR();
            }
        }
        m_sending = true;
    }
    // This thread owns the send side until the queue is empty.
    CStatus result = SendNow(text);
    for (;;)
    {
        std::string next;
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            if (!m_queued.empty() && !IsOpen())
                m_queued.clear();  // nothing more can go out on this connection
            if (m_queued.empty())
            {
                m_sending = false;
                m_queueRoom.notify_all();
                if (m_closeWhenSent)
                    Close();
                break;
            }
            next = std::move(m_queued.front());
            m_queued.pop_front();
            m_queueRoom.notify_all();
        }
        // Its caller has gone on; a failure closed the connection, like any reply to a client
        // that has gone.
        SendNow(next).Ignored();
    }
    return result;
}

CStatus CSocketConnection::SendNow(const std::string& text)
{
    if (!IsOpen())
    {
        WSASetLastError(WSAENOTCONN);
        return NET_ERROR();
    }
    const DWORD total = SEND_BASE_MILLISECONDS + static_cast<DWORD>(std::min<size_t>(text.size() / 65536, 3600)) * 1000;
    if (SendAllWithin(m_socket, text.data(), text.size(), SEND_STALL_MILLISECONDS, total) != 0)
    {
        // Part of a reply may be out: nothing more can follow it on this connection.
        CStatus failed = NET_ERROR();
        int error = WSAGetLastError();
        Close();
        WSASetLastError(error);
        return failed;
    }
    if (m_closeOnResponse.load() && Close() != 0)
        return NET_ERROR();
    m_replyEvent.Set();
    return CStatus();
}

CStatus CSocketConnection::AddConnectionVariables(CResponse& response)
{
    SOCKADDR_IN4 local;
    {
        // A connected socket's local address never changes: asked once, on first success.
        CAutoLock lock(m_lock);
        if (!m_localKnown)
        {
            int length = sizeof(m_local);
            if (GetSocketLocalAddress(m_socket, &m_local, &length) != 0)
                return NET_ERROR();
            m_localKnown = true;
        }
        local = m_local;
    }
    CStatus status;
    auto addPair = [&](const SOCKADDR_IN4& address, const char* addressName, const char* portName) {
        if (!status.IsOK() || address.family != SOCKET_FAMILY_INET)
            return;
        status = response.AddElement(addressName, FormatW(L"%d.%d.%d.%d", address.address[0], address.address[1],
                                                          address.address[2], address.address[3]));
        if (status.IsOK())
            status = response.AddElement(portName, FormatW(L"%lu", static_cast<DWORD>(SocketAddressPort(address))));
    };
    addPair(local, "ServerIPAddress", "ServerPort");
    addPair(m_peer, "ClientIPAddress", "ClientPort");
    return status;
}

bool CSocketConnection::IsDocumentComplete(const char* data, size_t count)
{
    // The first element tag: declarations and comments before it are skipped.
    size_t startText = 0, startLength = 0;
    for (size_t i = 0;;)
    {
        while (i < count && data[i] != '<')
            ++i;
        if (i + 1 >= count)
            return false;
        const char* close = static_cast<const char*>(std::memchr(data + i + 1, '>', count - i - 1));
        if (!close)
            return false;
        size_t end = static_cast<size_t>(close - data);
        char kind = data[i + 1];
        if (kind == '?' || kind == '!')
        {
            i = end + 1;
            continue;
        }
        if (kind == '/')
            return false;
        startText = i + 1;
        startLength = end - startText;
        break;
    }
    // The last element tag, searched backwards: position 0 is never a tag's end.
    size_t endText = 0, endLength = 0;
    for (size_t limit = count;;)
    {
        if (limit < 2)
            return false;
        const char* greaterAt = static_cast<const char*>(memrchr(data + 1, '>', limit - 1));
        if (!greaterAt)
            return false;
        size_t greater = static_cast<size_t>(greaterAt - data);
        const char* lessAt = static_cast<const char*>(memrchr(data, '<', greater));
        if (!lessAt)
            return false;
        size_t less = static_cast<size_t>(lessAt - data);
        char kind = data[less + 1];
        if (kind == '?' || kind == '!')
        {
            limit = less;
            continue;
        }
        if (kind != '/')
            return false;
        endText = less + 2;
        endLength = greater - endText;
        break;
    }
    return startLength == endLength && std::memcmp(data + startText, data + endText, startLength) == 0;
}

void CSocketConnection::AnswerOversizedMessage()
{
    CStatus failure =
        CErrorNumber::NetError(THIS_MODULE, __LINE__, EVT_NETWORK_ERROR, static_cast<DWORD>(WSAEMSGSIZE), nullptr);
    CResponse response;
    response.SetResult(failure);
    CStatus sent = Send(Utf8FromWide(response.GetText()));
    CloseWhenSent();
    failure.LogEvent();
    if (!sent.IsOK())
        sent.LogEvent();
}

void CSocketConnection::LogReadFailure()
{
    // A read failure ends the connection; it is news only when this side did not close it.
    CStatus failure(NET_ERROR());
    if (IsOpen())
        failure.LogEvent();
}

void CSocketConnection::ReceiveLoop()
{
    std::vector<char> buffer(INITIAL_BUFFER_BYTES);
    const std::vector<CEvent*> replyOrStop{&m_replyEvent, &m_engine->m_transportStop};
    bool ending = false;
    while (!ending)
    {
        int received = ReceiveSome(m_socket, buffer.data(), buffer.size());
        if (received == 0)
        {
            // The client closed its side; a reply being built may still go out. A connection
            // this side closed has nothing more to wait for.
            if (IsOpen())
                CEvent::WaitAny(replyOrStop, REPLY_WAIT_MILLISECONDS);
            break;
        }
        if (received < 0)
        {
            LogReadFailure();
            break;
        }
        size_t count = static_cast<size_t>(received);
        bool oversized = false;
        bool test = true;
        while (!test || !IsDocumentComplete(buffer.data(), count))
        {
            int ready = WaitReadable(m_socket, QUIET_MILLISECONDS);
            DWORD waiting = 0;
            if (ready < 0 || (ready > 0 && BytesWaiting(m_socket, &waiting) != 0))
            {
                LogReadFailure();
                ending = true;
                break;
            }
            if (waiting == 0)
                break;  // quiet: what was collected is the message
            if (count + waiting > MAX_MESSAGE_BYTES)
            {
                oversized = true;
                break;
            }
            if (buffer.size() < count + waiting)
                buffer.resize(count + waiting);
            int more = ReceiveSome(m_socket, buffer.data() + count, waiting);
            if (more < 0)
            {
                LogReadFailure();
                ending = true;
                break;
            }
            if (more == 0)
                break;
            // Bytes without a '>' change no tag the test looks at: the answer stays "incomplete".
            test = std::memchr(buffer.data() + count, '>', static_cast<size_t>(more)) != nullptr;
            count += static_cast<size_t>(more);
        }
        if (oversized)
        {
            AnswerOversizedMessage();
            break;
        }
        m_replyEvent.Reset();
        OnMessage(buffer.data(), count);
    }
    m_engine->UnregisterConnection(this);
}

// ---- engine ------------------------------------------------------------------------------------------------

CSocketRequestEngine::CSocketRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider,
                                           const CAddInProviderTable* addIns)
    : CRequestEngine(engineNumber, searchProvider, addIns)
{
}

CSocketRequestEngine::CSocketRequestEngine(DWORD engineNumber, CWFSearchAPI* searchProvider,
                                           const CAddInProviderTable* addIns, CArchiveServiceClient& client)
    : CRequestEngine(engineNumber, searchProvider, addIns, client)
{
}

CSocketRequestEngine::~CSocketRequestEngine()
{
    CSocketRequestEngine::Stop();
}

CStatus CSocketRequestEngine::Start()
{
    if (m_port == 0 && !m_anyPort)
        return CStatus();
    if (IsStopping())
        return MESSAGE_ERROR(EVT_NO_ENGINE_THREAD);
    CAutoLock lock(m_listenLock);
    if (m_listener != INVALID_SOCKET)
        return CStatus();
    const SOCKADDR_IN4 address = MakeSocketAddress(m_bindAddress, m_anyPort ? 0 : m_port);
    SOCKET listener = ListenTcp(address, 0);
    if (listener == INVALID_SOCKET)
    {
        // "Address in use" says which address and port.
        const DWORD code = static_cast<DWORD>(WSAGetLastError());
        const SOCKADDR_IP named = SocketAddressIpFrom(address);
        const std::wstring where = WideFromUtf8(SocketAddressText(named) + ":" + std::to_string(named.port));
        return CErrorNumber::NetError(THIS_MODULE, __LINE__, EVT_NETWORK_ERROR_OBJECT, code, where.c_str());
    }
    SOCKADDR_IN4 local;
    int length = sizeof(local);
    if (GetSocketLocalAddress(listener, &local, &length) != 0)
    {
        CStatus failure(NET_ERROR());
        CloseSocket(listener);
        return failure;
    }
    m_listener = listener;
    m_listening.store(true);
    m_listeningPort.store(SocketAddressPort(local));
    auto thread = std::make_unique<CThread>();
    if (!thread->Start([this, listener] { AcceptLoop(listener); }))
    {
        m_listening.store(false);
        m_listeningPort.store(0);
        m_listener = INVALID_SOCKET;
        CloseSocket(listener);
        return OS_ERROR(ERROR_NOT_ENOUGH_MEMORY);
    }
    m_acceptThread = std::move(thread);
    return CStatus();
}

bool CSocketRequestEngine::IsRunning()
{
    return m_listening.load();
}

size_t CSocketRequestEngine::ConnectionCount()
{
    std::lock_guard<std::mutex> lock(m_setLock);
    return m_connections.size();
}

void CSocketRequestEngine::Stop()
{
    m_transportStop.Set();
    // A receive thread may be inside an archive-service call (a job identifier is made while its
    // request is read); the receive threads are joined below.
    AbortServiceRequests();

    // The listener first: a shut-down listening socket wakes the accept thread, and once that
    // thread has ended no connection can join the set behind the closing pass.
    SOCKET listener;
    std::unique_ptr<CThread> acceptThread;
    {
        CAutoLock lock(m_listenLock);
        listener = m_listener;
        m_listener = INVALID_SOCKET;
        m_listening.store(false);
        m_listeningPort.store(0);
        acceptThread = std::move(m_acceptThread);
    }
    if (listener != INVALID_SOCKET)
        ShutdownSocket(listener, SD_BOTH);
    if (acceptThread)
        acceptThread->Join();
    if (listener != INVALID_SOCKET)
        CloseSocket(listener);

    // Closing a connection ends its receive thread, which takes it out of the set. A connection
    // no receive thread serves (made outside the accept loop) leaves when its last holder does:
    // the receive threads are waited for, not an empty set.
    std::list<std::unique_ptr<CThread>> receivers;
    {
        std::lock_guard<std::mutex> lock(m_setLock);
        for (CSocketConnection* connection : m_connections)
            connection->Close();
        receivers = std::move(m_receivers);
        m_receivers.clear();
    }
    for (auto& receiver : receivers)
        receiver->Join();
    receivers.clear();
    {
        std::lock_guard<std::mutex> lock(m_setLock);
        m_endedReceivers.clear();
    }

    CRequestEngine::Stop();
}

void CSocketRequestEngine::RegisterConnection(CSocketConnection* connection)
{
    std::lock_guard<std::mutex> lock(m_setLock);
    m_connections.insert(connection);
    connection->m_inSet.store(true);
}

void CSocketRequestEngine::UnregisterConnection(CSocketConnection* connection)
{
    std::lock_guard<std::mutex> lock(m_setLock);
    m_connections.erase(connection);
    connection->m_inSet.store(false);
}

void CSocketRequestEngine::ReapReceivers()
{
    std::vector<std::unique_ptr<CThread>> ended;
    {
        std::lock_guard<std::mutex> lock(m_setLock);
        for (CThread* thread : m_endedReceivers)
        {
            auto it = std::find_if(m_receivers.begin(), m_receivers.end(),
                                   [thread](const std::unique_ptr<CThread>& t) { return t.get() == thread; });
            if (it != m_receivers.end())
            {
                ended.push_back(std::move(*it));
                m_receivers.erase(it);
            }
        }
        m_endedReceivers.clear();
    }
    for (auto& thread : ended)
        thread->Join();
}

bool CSocketRequestEngine::StartReceiver(const std::shared_ptr<CSocketConnection>& connection)
{
    std::lock_guard<std::mutex> lock(m_setLock);
    m_receivers.push_back(std::make_unique<CThread>());
    CThread* thread = m_receivers.back().get();
    bool started = thread->Start([this, holder = connection, thread]() mutable {
        holder->ReceiveLoop();
        // The receive thread lets go; requests made from its messages may hold on longer.
        holder.reset();
        std::lock_guard<std::mutex> ended(m_setLock);
        m_endedReceivers.push_back(thread);
    });
    if (!started)
        m_receivers.pop_back();
    return started;
}

void CSocketRequestEngine::Backoff()
{
    m_transportStop.Wait(ACCEPT_BACKOFF_MILLISECONDS);
}

void CSocketRequestEngine::AcceptLoop(SOCKET listener)
{
    for (;;)
    {
        ReapReceivers();
        SOCKADDR_IN4 peer;
        std::memset(&peer, 0, sizeof(peer));
        int length = sizeof(peer);
        SOCKET socket = AcceptTcp(listener, &peer, &length);
        if (socket == INVALID_SOCKET)
        {
            int error = WSAGetLastError();
            if (!m_listening.load())
                return;  // the listener was closed by Stop
            CStatus failure(NET_ERROR());
            failure.LogEvent();
            // A passing shortage must not end the listener for the service's life.
            if (!IsTransientAcceptError(error))
                return;
            Backoff();
            continue;
        }
        if (!m_listening.load())
        {
            CloseSocket(socket);
            return;
        }
        // Each reply goes out in whole writes; a reply written right after another one (a job's
        // JobID reply, then its result) would otherwise wait for the client's delayed
        // acknowledgement of the first. A failure only costs that delay.
        SetSocketNoDelay(socket, true);
        if (ConnectionCount() >= m_maxConnections.load())
        {
            // Not logged: a client that opens connections in a loop must not fill the event log.
            m_refused.fetch_add(1);
            ShutdownSocket(socket, SD_BOTH);
            CloseSocket(socket);
            continue;
        }
        std::shared_ptr<CSocketConnection> connection = CreateConnection(socket, peer, length);
        if (!connection)
        {
            CloseSocket(socket);
            CStatus(OS_ERROR(ERROR_NOT_ENOUGH_MEMORY)).LogEvent();
            Backoff();
            continue;
        }
        if (!StartReceiver(connection))
        {
            connection->Close();
            connection.reset();
            CStatus(OS_ERROR(ERROR_NOT_ENOUGH_MEMORY)).LogEvent();
            Backoff();
        }
    }
}
