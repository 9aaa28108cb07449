#include "service/SocketRequestEngine.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include "core/XMLDocument.h"
#include "platform/Format.h"
#include "platform/Strings.h"
#include "platform/WinError.h"
#include "service/Response.h"

static const char THIS_MODULE[] = "SocketRequestEngine";

// "%1 new connections were closed at once, the last from %2: %3." (a warning)
static constexpr DWORD EVT_CONNECTIONS_REFUSED = 0x80000FB2;

// A pause after a passing accept failure, so a shortage of descriptors does not spin the thread.
static constexpr DWORD ACCEPT_BACKOFF_MILLISECONDS = 100;

// ---- connection ------------------------------------------------------------------------------------------

namespace
{
DWORD HostAddress(const SOCKADDR_IN4& peer)
{
    return (DWORD)peer.address[0] << 24 | (DWORD)peer.address[1] << 16 | (DWORD)peer.address[2] << 8 |
           (DWORD)peer.address[3];
}

bool WouldBlock()
{
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

// One sequence for every connection: strictly increasing, so no two stamps tie.
std::atomic<uint64_t> g_spokeSequence{0};

uint64_t NextSpokeStamp()
{
    return g_spokeSequence.fetch_add(1);
}
}  // namespace

CSocketConnection::CSocketConnection(CSocketRequestEngine* engine, SOCKET socket, const SOCKADDR_IN4& peer,
                                     int peerLength)
    : m_engine(engine),
      m_socket(socket),
      m_peer(peer),
      m_peerLength(peerLength),
      m_spokeOrder(NextSpokeStamp()),
      m_peerAddress(HostAddress(peer))
{
    if (m_engine)
        m_engine->RegisterConnection(this);
}

CSocketConnection::~CSocketConnection()
{
    // First: the reply thread may be writing to this connection until it lets go of it.
    if (m_engine && m_flushWanted.load())
        m_engine->ForgetFlush(this);
    Close();
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        DropQueueLocked();
    }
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
        if (!m_queued.empty())
        {
            m_closeWhenSent = true;  // closed once the queue is out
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

void CSocketConnection::DropQueueLocked()
{
    if (m_engine && m_queuedBytes)
        m_engine->m_queuedBytesTotal.fetch_sub(m_queuedBytes);
    m_queued.clear();
    m_queuedBytes = 0;
    m_frontSent = 0;
}

void CSocketConnection::ReplySentLocked()
{
    if (m_closeOnResponse.load())
    {
        // The first reply out closes the connection: nothing queued behind it goes.
        Close();
        DropQueueLocked();
    }
    if (m_queued.empty())
    {
        if (m_closeWhenSent)
            Close();
        Touch();
        m_replyEvent.Set();
    }
}

void CSocketConnection::MarkSpoke()
{
    m_spokeOrder.store(NextSpokeStamp());
}

CSocketConnection::Clock::time_point CSocketConnection::ReplyDeadline(Clock::time_point from, size_t bytes) const
{
    const DWORD base = m_engine ? m_engine->m_sendBase.load() : SEND_BASE_MILLISECONDS;
    const DWORD perSize = static_cast<DWORD>(std::min<size_t>(bytes / 65536, 3600)) * 1000;
    return from + std::chrono::milliseconds(base + perSize);
}

CStatus CSocketConnection::Send(const std::string& text)
{
    return SendReply(text, nullptr);
}

CStatus CSocketConnection::Send(std::string&& text)
{
    return SendReply(text, &text);
}

CStatus CSocketConnection::SendReply(const std::string& text, std::string* movable)
{
    // What waits is moved into the queue when the caller gave the text up: a reply of many
    // megabytes is not copied once more.
    auto queued = [&]() { return movable ? std::move(*movable) : text; };
    const size_t size = text.size();
    std::unique_lock<std::mutex> lock(m_queueLock);
    if (!IsOpen())
    {
        WSASetLastError(WSAENOTCONN);
        return NET_ERROR();
    }
    MarkSpoke();
    const auto now = Clock::now();
    if (m_queued.empty())
    {
        // What the socket takes at once goes now, without a hand-off.
        size_t sent = 0;
        while (sent < text.size())
        {
            int count = SendSome(m_socket, text.data() + sent, text.size() - sent);
            if (count < 0)
            {
                if (WouldBlock())
                    break;
                // Part of a reply may be out: nothing more can follow it on this connection.
                CStatus failed = NET_ERROR();
                int error = WSAGetLastError();
                lock.unlock();
                Close();
                WSASetLastError(error);
                return failed;
            }
            sent += static_cast<size_t>(count);
        }
        if (sent == text.size())
        {
            ReplySentLocked();
            return CStatus();
        }
        // The rest waits on the connection, unless every connection together holds too much.
        const size_t rest = text.size() - sent;
        if (!m_engine || (m_engine->m_queuedBytesTotal.load() != 0 &&
                          m_engine->m_queuedBytesTotal.load() + rest > CSocketRequestEngine::MAX_QUEUED_BYTES_TOTAL))
        {
            lock.unlock();
            if (m_engine)
                m_engine->m_stalledClosed.fetch_add(1);
            Close();
            WSASetLastError(WSAENOBUFS);
            return NET_ERROR();
        }
        m_queued.push_back(queued());
        m_frontSent = sent;
        m_queuedBytes = size;
        m_engine->m_queuedBytesTotal.fetch_add(size);
        m_lastProgress = now;
        m_replyDeadline = ReplyDeadline(now, size);
        lock.unlock();
        m_flushWanted.store(true);
        m_engine->WantFlush(this);
        return CStatus();
    }
    // Behind replies the client has not taken yet: a client that reads stays within the bounds;
    // one that does not loses its connection, not the sender's time.
    if (m_queued.size() >= MAX_QUEUED_REPLIES || m_queuedBytes + size > MAX_QUEUED_BYTES ||
        m_engine->m_queuedBytesTotal.load() + size > CSocketRequestEngine::MAX_QUEUED_BYTES_TOTAL)
    {
        DropQueueLocked();
        lock.unlock();
        m_engine->m_stalledClosed.fetch_add(1);
        Close();
        WSASetLastError(WSAENOBUFS);
        return NET_ERROR();
    }
    m_queued.push_back(queued());
    m_queuedBytes += size;
    m_engine->m_queuedBytesTotal.fetch_add(size);
    return CStatus();
}

bool CSocketConnection::FlushSome(Clock::time_point now, Clock::time_point& deadline)
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (m_queued.empty())
        return false;
    if (!IsOpen())
    {
        DropQueueLocked();
        return false;
    }
    while (!m_queued.empty())
    {
        const std::string& front = m_queued.front();
        int count = SendSome(m_socket, front.data() + m_frontSent, front.size() - m_frontSent);
        if (count < 0)
        {
            if (WouldBlock())
                break;
            Close();  // the client has gone: its replies go with it
            DropQueueLocked();
            return false;
        }
        m_lastProgress = now;
        m_frontSent += static_cast<size_t>(count);
        if (m_frontSent < front.size())
            continue;
        const size_t size = front.size();
        m_queued.pop_front();
        m_frontSent = 0;
        m_queuedBytes -= size;
        m_engine->m_queuedBytesTotal.fetch_sub(size);
        if (!m_queued.empty())
            m_replyDeadline = ReplyDeadline(now, m_queued.front().size());
        ReplySentLocked();
    }
    if (m_queued.empty())
        return false;
    const auto stalled = m_lastProgress + std::chrono::milliseconds(m_engine->m_sendStall.load());
    if (now >= stalled || now >= m_replyDeadline)
    {
        // The client has stopped reading: a half-sent reply cannot be continued.
        m_engine->m_stalledClosed.fetch_add(1);
        Close();
        DropQueueLocked();
        return false;
    }
    deadline = std::min(stalled, m_replyDeadline);
    return true;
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

void CSocketConnection::AnswerUnreadMessage(CStatus failure)
{
    if (failure.IsOK())
        failure = CErrorNumber::NetError(THIS_MODULE, __LINE__, EVT_NETWORK_ERROR, static_cast<DWORD>(WSAEMSGSIZE),
                                         nullptr);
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

bool CSocketConnection::IsIdle()
{
    // Only a connection its receive thread serves is ever between messages: the thread keeps it
    // alive meanwhile.
    if (!m_betweenMessages.load())
        return false;
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_queued.empty() && IsOpen() && !OwesReplies();
}

bool CSocketConnection::WaitForMessage(bool first)
{
    // A connection whose client says nothing holds this thread: its first byte, and each later
    // message while nothing is owed to it, come within a limit (a close or a stop ends the wait).
    const DWORD limit = first ? m_engine->m_firstByteLimit.load() : m_engine->GetIdleConnectionLimit();
    m_betweenMessages.store(true);
    bool readable = false;
    for (;;)
    {
        const auto now = Clock::now();
        const auto deadline = Clock::time_point(Clock::duration(m_lastActivity.load())) + std::chrono::milliseconds(limit);
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (wait.count() <= 0)
        {
            if (first || IsIdle())
                break;
            // Busy: its end touches the connection, and the limit counts again from there.
            m_engine->m_busyAtIdleLimit.fetch_add(1);
            wait = std::chrono::milliseconds(std::max<DWORD>(limit, 1));
        }
        if (WaitReadable(m_socket, static_cast<DWORD>(std::min<long long>(wait.count(), 0x7FFFFFFF))) != 0)
        {
            readable = true;
            break;
        }
    }
    m_betweenMessages.store(false);
    if (!readable)
        (first ? m_engine->m_silentClosed : m_engine->m_idleClosed).fetch_add(1);
    return readable;
}

void CSocketConnection::ReceiveLoop()
{
    // At the stop, the message being read or parsed is dropped: the parse and the walks that
    // make a request of it end within moments, whatever its size (the stop joins this thread).
    const std::atomic<bool>& stopping = m_engine->m_transportStopping;
    CXMLStopScope stopScope(stopping);
    std::vector<char> buffer(INITIAL_BUFFER_BYTES);
    const std::vector<CEvent*> replyOrStop{&m_replyEvent, &m_engine->m_transportStop};
    bool ending = false;
    for (bool first = true; !ending; first = false)
    {
        if (!WaitForMessage(first))
            break;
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
        CStatus unread;  // why the rest of the message is not read
        bool test = true;
        while (!test || !IsDocumentComplete(buffer.data(), count))
        {
            // A client still sending at the stop is read no further.
            if (stopping.load())
                break;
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
            {
                // While it is read, a message takes its bytes from the budget of requests.
                if (!m_messageShare)
                    m_messageShare = m_engine->RequestBudget().Open();
                if (!m_messageShare->Take(count + waiting - buffer.size(), m_engine->RequestBytesWait()))
                    unread = m_engine->RequestBytesRefusal();
                else
                {
                    try
                    {
                        buffer.resize(count + waiting);
                    }
                    catch (const std::bad_alloc&)
                    {
                        unread = MEMORY_ERROR(count + waiting);
                    }
                }
                if (!unread.IsOK())
                    break;
            }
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
        if (stopping.load())
        {
            // Read at the stop (perhaps only in part): no request is made of it, and no reply
            // could go out on the closed connection.
            m_messageShare.reset();
            break;
        }
        if (oversized || !unread.IsOK())
        {
            m_messageShare.reset();
            AnswerUnreadMessage(unread);
            break;
        }
        m_replyEvent.Reset();
        m_engine->m_messages.fetch_add(1);
        MarkSpoke();
        OnMessage(buffer.data(), count);
        Touch();
        // What a request holds from here on is its own; the connection keeps a small buffer.
        m_messageShare.reset();
        if (buffer.size() > INITIAL_BUFFER_BYTES)
            std::vector<char>(INITIAL_BUFFER_BYTES).swap(buffer);
    }
    // Nothing reads this socket any more: it closes now, not when the last request made from its
    // messages lets go (a reply still queued is dropped with it).
    Close();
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

size_t CSocketRequestEngine::IdleConnections()
{
    std::lock_guard<std::mutex> lock(m_setLock);
    return static_cast<size_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                             [](CSocketConnection* connection) { return connection->IsIdle(); }));
}

void CSocketRequestEngine::StopTakingWork()
{
    CloseTransport();
    CRequestEngine::StopTakingWork();
}

void CSocketRequestEngine::CloseTransport()
{
    m_transportStopping.store(true);
    m_transportStop.Set();
    RequestBudget().Stop();  // no receive thread waits for room any more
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
    // Closing a connection ends its receive thread, which takes it out of the set.
    std::lock_guard<std::mutex> lock(m_setLock);
    for (CSocketConnection* connection : m_connections)
        connection->Close();
}

void CSocketRequestEngine::Stop()
{
    CloseTransport();
    // A receive thread may be inside an archive-service call (a job identifier is made while its
    // request is read); the receive threads are joined below.
    AbortServiceRequests();

    // A connection no receive thread serves (made outside the accept loop) leaves when its last
    // holder does: the receive threads are waited for, not an empty set.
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
    // Every connection is closed: nothing is left to write.
    StopFlushing();

    CRequestEngine::Stop();
}

void CSocketRequestEngine::RegisterConnection(CSocketConnection* connection)
{
    std::lock_guard<std::mutex> lock(m_setLock);
    if (m_connections.insert(connection).second)
        ++m_perAddress[connection->m_peerAddress];
    connection->m_inSet.store(true);
}

void CSocketRequestEngine::UnregisterConnection(CSocketConnection* connection)
{
    std::lock_guard<std::mutex> lock(m_setLock);
    if (m_connections.erase(connection))
    {
        auto count = m_perAddress.find(connection->m_peerAddress);
        if (count != m_perAddress.end() && --count->second == 0)
            m_perAddress.erase(count);
    }
    connection->m_inSet.store(false);
}

bool CSocketRequestEngine::RefuseNewConnection(DWORD address)
{
    const size_t maxTotal = m_maxConnections.load();
    const size_t maxAddress = m_maxPerAddress.load();
    size_t total = 0, fromAddress = 0;
    {
        std::lock_guard<std::mutex> lock(m_setLock);
        total = m_connections.size();
        auto count = m_perAddress.find(address);
        fromAddress = count != m_perAddress.end() ? count->second : 0;
        if (total < maxTotal && fromAddress < maxAddress)
            return false;
        // At a limit, idle connections make room, the longest idle first (one of the address's
        // own for its share): only busy ones keep a new connection out. Connections closed
        // already are on their way out and hold no place.
        total = fromAddress = 0;
        CSocketConnection* idlest = nullptr;
        CSocketConnection* idlestOfAddress = nullptr;
        for (CSocketConnection* connection : m_connections)
        {
            if (!connection->IsOpen())
                continue;
            ++total;
            const bool own = connection->m_peerAddress == address;
            fromAddress += own ? 1 : 0;
            if (!connection->IsIdle())
                continue;
            const uint64_t since = connection->m_spokeOrder.load();
            if (!idlest || since < idlest->m_spokeOrder.load())
                idlest = connection;
            if (own && (!idlestOfAddress || since < idlestOfAddress->m_spokeOrder.load()))
                idlestOfAddress = connection;
        }
        CSocketConnection* victim = nullptr;
        if (fromAddress >= maxAddress)
            victim = idlestOfAddress;
        else if (total >= maxTotal)
            victim = idlest;
        else
            return false;
        if (victim && victim->Close() == 0)
        {
            m_idleEvicted.fetch_add(1);
            return false;
        }
    }
    m_refused.fetch_add(1);
    // One entry now and then, with the count since the last: a client opening connections in a
    // loop must not fill the event log.
    ++m_refusalsUnlogged;
    const ULONGLONG now = GetTickCount64();
    if (!m_refusalLogged || now - m_lastRefusalLog >= REFUSAL_LOG_MILLISECONDS)
    {
        const std::wstring peer = FormatW(L"%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                                          (address >> 8) & 0xFF, address & 0xFF);
        const std::wstring reason =
            fromAddress >= maxAddress
                ? FormatW(L"that address has %u connections open, the most one address may have",
                          static_cast<unsigned>(fromAddress))
                : FormatW(L"%u connections are open, the most the service takes", static_cast<unsigned>(total));
        CStatus::LogMessage(nullptr, EVT_CONNECTIONS_REFUSED, std::to_wstring(m_refusalsUnlogged), peer, reason);
        m_refusalsUnlogged = 0;
        m_lastRefusalLog = now;
        m_refusalLogged = true;
    }
    return true;
}

// ---- the reply thread ---------------------------------------------------------------------------------------

void CSocketRequestEngine::WantFlush(CSocketConnection* connection)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_flushLock);
        if (m_flushStopped)
        {
            // Stopping: every connection is being closed; nothing more goes out.
            connection->Close();
            return;
        }
        m_flushing.insert(connection);
        if (!m_flushThread)
        {
            auto thread = std::make_unique<CThread>();
            if (!thread->Start([this] { FlushLoop(); }))
            {
                m_flushing.erase(connection);
                connection->Close();  // its reply cannot go out
                CStatus(OS_ERROR(ERROR_NOT_ENOUGH_MEMORY)).LogEvent();
                return;
            }
            m_flushThread = std::move(thread);
        }
        wake = true;
    }
    if (wake)
        m_flushWake.Set();
}

void CSocketRequestEngine::ForgetFlush(CSocketConnection* connection)
{
    std::lock_guard<std::mutex> lock(m_flushLock);
    m_flushing.erase(connection);
}

void CSocketRequestEngine::FlushLoop()
{
    typedef CSocketConnection::Clock Clock;
    // A wait never sleeps longer than this, so a deadline is never missed by much.
    constexpr auto kLongestWait = std::chrono::milliseconds(1000);
    std::vector<SOCKET_WAIT> sockets;
    for (;;)
    {
        sockets.clear();
        auto wake = Clock::now() + kLongestWait;
        {
            std::lock_guard<std::mutex> lock(m_flushLock);
            if (m_flushStopped)
                break;
            const auto now = Clock::now();
            for (auto it = m_flushing.begin(); it != m_flushing.end();)
            {
                Clock::time_point deadline;
                if (!(*it)->FlushSome(now, deadline))
                {
                    it = m_flushing.erase(it);
                    continue;
                }
                sockets.push_back(SOCKET_WAIT{(*it)->m_socket, SOCKET_WAIT_WRITE, 0});
                wake = std::min(wake, deadline);
                ++it;
            }
        }
        // Nothing waits: sleep until a reply is handed over (or the stop).
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
        POLLABLE_WAIT events[1] = {{m_flushWake.Descriptor(), false}};
        WaitSockets(sockets, events, sockets.empty() ? INFINITE : static_cast<DWORD>(std::max<long long>(left, 0) + 1));
        m_flushWake.TryTake();
    }
}

void CSocketRequestEngine::StopFlushing()
{
    std::unique_ptr<CThread> thread;
    {
        std::lock_guard<std::mutex> lock(m_flushLock);
        m_flushStopped = true;
        m_flushing.clear();
        thread = std::move(m_flushThread);
    }
    m_flushWake.Set();
    if (thread)
        thread->Join();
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
        if (RefuseNewConnection(HostAddress(peer)))
        {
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
