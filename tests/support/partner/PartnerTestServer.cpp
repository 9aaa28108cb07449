/*
 * Runs three loopback TCP services (sync, observer and callback) on one 127.0.0.x address, each
 * with its own accept thread, and gives every accepted connection its own serving thread. A
 * serving thread reads 10-byte-header frames, records each one in m_frames, and on sync and
 * observer connections answers from the stored names, version, servers and movies. On a callback
 * connection it first sends the instance-UUID request and afterwards only records what the client
 * sends. Per-service, per-method faults distort or delay answers, and notifications go out on the
 * newest callback connection. Shared state lives under m_lock, and m_changed is notified on new
 * frames, connections and stopping so that tests and delays can wait with timeouts. StopServing
 * shuts sockets, joins partner, accept and connection threads in that order, and only then closes
 * or hands back the listeners.
 */
#include "tests/support/partner/PartnerTestServer.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <sys/socket.h>
#include "platform/WinError.h"

namespace partnertest {

namespace {

// Every frame header must carry this id; a received frame with another is recorded, then ends its
// connection.
constexpr uint16_t kPacketId = 30307;
// The client sends short requests and one identifier: a longer body is a fault of the peer.
constexpr uint32_t kMaxBody = 1024 * 1024;
// A body is read as it arrives, this much at a time, never sized by what the header declares.
constexpr size_t kReadChunk = 64 * 1024;

// Maps a service to the interface id expected in its incoming headers and used in its answers; any
// service other than Sync or Observer counts as callback.
uint16_t InterfaceOf(Service service)
{
    switch (service)
    {
    case Service::Sync: return CV_INTERFACE_SYNC;
    case Service::Observer: return CV_INTERFACE_OBSERVER;
    default: return CV_INTERFACE_CALLBACK;
    }
}

// Slot in m_accepted: 0 sync, 1 observer, 2 callback.
int IndexOf(Service service)
{
    return service == Service::Sync ? 0 : service == Service::Observer ? 1 : 2;
}

// Loops because one receive can return fewer bytes than asked. A close (0) or an error gives
// false, with the buffer partly filled.
bool ReadExactly(SOCKET socket, uint8_t* into, size_t count)
{
    size_t have = 0;
    while (have < count)
    {
        int got = ReceiveSome(socket, into + have, count - have);
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

// Ten bytes, little-endian: packet id (2), interface (2), method (2), body length (4). A length of
// 0x00012345 is sent as 45 23 01 00, and ReadFrame reassembles it the same way.
std::vector<uint8_t> Header(uint16_t packetId, uint16_t interfaceId, uint16_t methodId, uint32_t length)
{
    return {static_cast<uint8_t>(packetId), static_cast<uint8_t>(packetId >> 8),
            static_cast<uint8_t>(interfaceId), static_cast<uint8_t>(interfaceId >> 8),
            static_cast<uint8_t>(methodId), static_cast<uint8_t>(methodId >> 8),
            static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
}

}  // namespace

// refused is set by Refuse so that the accept loop returns instead of retrying once its socket has
// been shut down.
struct PartnerTestServer::Listener
{
    Service service;
    SOCKET socket = INVALID_SOCKET;
    std::atomic<bool> refused{false};
    CThread thread;
};

// Shared through shared_ptr by m_connections, m_served, m_callback and its serving thread, so a
// sender holding a copy keeps it alive after EndConnection.
struct PartnerTestServer::Connection
{
    Service service;
    SOCKET socket = INVALID_SOCKET;  // changes under m_lock and sendLock both
    std::mutex sendLock;
    std::atomic<bool> ended{false};  // its thread has finished and may be joined
    // The movie listing in progress on this connection (batches are taken off its front).
    bool listing = false;
    // Movies of the listed volume not yet handed out; each batch answer takes from the front.
    std::deque<cvMovie> pending;
};

PartnerTestServer::PartnerTestServer() = default;

PartnerTestServer::~PartnerTestServer()
{
    Stop();
}

bool PartnerTestServer::Start()
{
    // 127.0.0.1 stays free for tests that want a refused connection.
    return StartOn(2, 254);
}

bool PartnerTestServer::Start(const std::string& address)
{
    unsigned a = 0, b = 0, c = 0, x = 0;
    char end = 0;
    if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &x, &end) != 4 || a != 127 || b != 0 || c != 0 ||
        x < 2 || x > 254)
        return false;
    return StartOn(x, x);
}

// Listens again on sockets handed back by StopKeepingAddress, expected as three in sync, observer,
// callback order. Any other count, a failing listen, a server already listening or one that is
// stopping closes them all and returns false.
bool PartnerTestServer::StartOnBound(const std::string& address, std::vector<SOCKET> bound)
{
    const Service services[] = {Service::Sync, Service::Observer, Service::Callback};
    std::vector<std::unique_ptr<Listener>> listeners;
    // With a wrong count the sockets are still wrapped below, so the failure path closes every one
    // of them.
    bool listening = bound.size() == 3;
    for (size_t i = 0; i < bound.size(); ++i)
    {
        // Reuse again at the very moment of listening: the connections of a server that held the
        // address may still be closing there.
        int on = 1;
        setsockopt(bound[i], SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // After one listen fails, the remaining sockets are not listened on but are still
        // collected for closing.
        if (listening && listen(bound[i], 16) != 0)
            listening = false;
        auto listener = std::make_unique<Listener>();
        listener->service = services[i % 3];
        listener->socket = bound[i];
        listeners.push_back(std::move(listener));
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (listening && m_listeners.empty() && !m_stopping)
        {
            m_address = address;
            m_listeners = std::move(listeners);
        }
        else
            listening = false;
    }
    if (!listening)
    {
        // On failure the local vector still owns the listeners, since the move into m_listeners
        // happens only on success.
        for (auto& listener : listeners)
            CloseSocket(listener->socket);
        return false;
    }
    // Accept threads start only after m_listeners is final, outside the lock that AcceptLoop
    // itself takes.
    for (auto& listener : m_listeners)
    {
        Listener* raw = listener.get();
        raw->thread.Start([this, raw] { AcceptLoop(raw); });
    }
    return true;
}

// For each x in [first, last], binds the sync, observer and callback ports on 127.0.0.x. If a bind
// fails with address-in-use, it releases what it bound and tries x+1; any other bind failure ends
// the attempt. The first x with all three bound wins.
bool PartnerTestServer::StartOn(DWORD first, DWORD last)
{
    const Service services[] = {Service::Sync, Service::Observer, Service::Callback};
    const uint16_t ports[] = {kSyncPort, kObserverPort, kCallbackPort};
    for (DWORD x = first; x <= last && m_listeners.empty(); ++x)
    {
        std::vector<std::unique_ptr<Listener>> bound;
        bool taken = false;
        for (int i = 0; i < 3; ++i)
        {
            auto listener = std::make_unique<Listener>();
            listener->service = services[i];
            // 0x7F000000 | x is 127.0.0.x as a host-order address.
            listener->socket = ListenTcp(MakeSocketAddressIp(0x7F000000 | x, ports[i]), 16);
            if (listener->socket == INVALID_SOCKET)
            {
                taken = true;
                break;
            }
            bound.push_back(std::move(listener));
        }
        if (taken)
        {
            // The error is read before CloseSocket can overwrite it.
            bool inUse = WSAGetLastError() == WSAEADDRINUSE;
            for (auto& listener : bound)
                CloseSocket(listener->socket);
            if (!inUse)
                return false;
            continue;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_address = "127.0.0." + std::to_string(x);
        m_listeners = std::move(bound);
    }
    if (m_listeners.empty())
        return false;
    for (auto& listener : m_listeners)
    {
        Listener* raw = listener.get();
        raw->thread.Start([this, raw] { AcceptLoop(raw); });
    }
    return true;
}

void PartnerTestServer::Stop()
{
    StopServing(nullptr);
}

std::vector<SOCKET> PartnerTestServer::StopKeepingAddress()
{
    std::vector<SOCKET> kept;
    StopServing(&kept);
    return kept;
}

// Runs once. m_stopping makes later calls return at once, so StopKeepingAddress after Stop hands
// back no sockets.
void PartnerTestServer::StopServing(std::vector<SOCKET>* keep)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopping)
            return;
        m_stopping = true;
        for (auto& listener : m_listeners)
        {
            // Without address reuse the bound socket keeps every other bind off the address once
            // it no longer listens; a shut down listener stays bound and may listen again.
            if (keep)
            {
                int off = 0;
                setsockopt(listener->socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
            }
            // Shutting a listener down wakes its blocked accept, which then sees m_stopping and
            // returns.
            ShutdownSocket(listener->socket, SD_BOTH);
        }
        for (auto& connection : m_connections)
            ShutdownSocket(connection->socket, SD_BOTH);
    }
    // Wakes Pause and every waiter, so fault delays and waits end early instead of running out.
    m_changed.notify_all();
    // Partner mode first: its script sends on the callback connections.
    m_pollThread.Join();
    m_scriptThread.Join();
    // No connection is added once the accept threads have ended.
    for (auto& listener : m_listeners)
        listener->thread.Join();
    std::vector<ServedConnection> served;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The serving threads are taken out under the lock but joined without it, because each
        // ending thread needs m_lock in EndConnection.
        served.swap(m_served);
        // A second pass catches connections accepted between the first pass and the end of the
        // accept threads.
        for (auto& connection : m_connections)
            ShutdownSocket(connection->socket, SD_BOTH);
    }
    // Each thread closes its own connection as it ends.
    for (auto& item : served)
        item.thread->Join();
    std::lock_guard<std::mutex> lock(m_lock);
    m_connections.clear();
    // Dropping m_callback makes later notifications and raw sends fail.
    m_callback.reset();
    for (auto& listener : m_listeners)
    {
        if (keep)
            keep->push_back(listener->socket);
        else
            CloseSocket(listener->socket);
        listener->socket = INVALID_SOCKET;
    }
}

std::string PartnerTestServer::Address() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_address;
}

std::wstring PartnerTestServer::WideAddress() const
{
    std::string address = Address();
    return std::wstring(address.begin(), address.end());
}

void PartnerTestServer::SetServerNames(const std::vector<std::wstring>& names)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_names = names;
}

void PartnerTestServer::SetObserverVersion(int32_t version)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_version = version;
}

void PartnerTestServer::SetRegisterResult(int32_t result)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_registerResult = result;
}

void PartnerTestServer::SetListingEnd(int32_t result, bool onLastBatch)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_endResult = result;
    m_endOnLastBatch = onLastBatch;
}

void PartnerTestServer::AddServer(const StoredServer& server)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_servers.push_back(server);
}

void PartnerTestServer::AddMovie(const cvMovie& movie)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_movies.push_back(movie);
}

void PartnerTestServer::SetFault(Service service, uint16_t methodId, const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_faults[{service, methodId}] = fault;
}

void PartnerTestServer::Refuse(Service service)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& listener : m_listeners)
        if (listener->service == service)
        {
            // A listener shut down keeps its address bound and answers connects with a reset.
            listener->refused = true;
            ShutdownSocket(listener->socket, SD_BOTH);
        }
}

// One thread per listener. Transient accept errors are retried, and other errors, stopping or
// refusal end the loop. A new connection is registered and its thread started under m_lock, so
// StopServing's shutdown passes always see it.
void PartnerTestServer::AcceptLoop(Listener* listener)
{
    for (;;)
    {
        SOCKET socket = AcceptTcp(listener->socket, static_cast<SOCKADDR_IP*>(nullptr));
        if (socket == INVALID_SOCKET)
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stopping || listener->refused || !IsTransientAcceptError(WSAGetLastError()))
                return;
            continue;
        }
        std::vector<std::unique_ptr<CThread>> finished;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stopping || listener->refused)
            {
                CloseSocket(socket);
                return;
            }
            // Threads of connections that ended are joined here, so they never pile up.
            for (auto it = m_served.begin(); it != m_served.end();)
            {
                if (it->connection->ended)
                {
                    finished.push_back(std::move(it->thread));
                    it = m_served.erase(it);
                }
                else
                    ++it;
            }
            // Only connections not yet ended count here, since ended ones were just removed; a
            // connection over the limit is closed unserved and not counted in m_accepted.
            if (m_served.size() >= kMaxConnections)
                CloseSocket(socket);  // as a busy server would: the client sees the close
            else
            {
                auto connection = std::make_shared<Connection>();
                connection->service = listener->service;
                connection->socket = socket;
                m_connections.push_back(connection);
                ++m_accepted[IndexOf(listener->service)];
                // A later callback connection replaces the earlier one as the target of
                // notifications.
                if (listener->service == Service::Callback)
                    m_callback = connection;
                m_served.push_back(ServedConnection{connection, std::make_unique<CThread>()});
                m_served.back().thread->Start([this, connection] { ServeConnection(connection); });
            }
        }
        m_changed.notify_all();
        // Joined outside the lock; each of these threads has already passed its last use of
        // m_lock.
        for (auto& thread : finished)
            thread->Join();
    }
}

// Takes m_lock and then sendLock, the same order SendRaw uses, so a sender either finishes before
// the close or finds INVALID_SOCKET.
void PartnerTestServer::EndConnection(const std::shared_ptr<Connection>& connection)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::lock_guard<std::mutex> sending(connection->sendLock);
        if (connection->socket != INVALID_SOCKET)
        {
            ShutdownSocket(connection->socket, SD_BOTH);
            CloseSocket(connection->socket);
            connection->socket = INVALID_SOCKET;
        }
        m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), connection), m_connections.end());
        // With the descriptor: whoever sees it closed and then takes the lock may join the thread.
        connection->ended = true;
    }
}

int PartnerTestServer::OpenConnections() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_connections.size());
}

int PartnerTestServer::ConnectionThreads() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_served.size());
}

// A callback connection starts with the server's instance-UUID request, sent with any fault set
// for that method; a fault that closes the connection ends it before any read.
void PartnerTestServer::ServeConnection(std::shared_ptr<Connection> connection)
{
    if (connection->service == Service::Callback)
    {
        Fault fault;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            auto found = m_faults.find({Service::Callback, MSHL_METHOD_GET_CLIENT_INSTANCE_UUID});
            if (found != m_faults.end())
                fault = found->second;
        }
        if (!SendFrame(*connection, CV_INTERFACE_CALLBACK, MSHL_METHOD_GET_CLIENT_INSTANCE_UUID, {}, fault))
        {
            EndConnection(connection);
            return;
        }
    }
    for (;;)
    {
        uint16_t interfaceId = 0, methodId = 0;
        std::vector<uint8_t> body;
        if (!ReadFrame(*connection, interfaceId, methodId, body))
            break;
        if (connection->service == Service::Callback)
            continue;  // answers of the client are recorded only
        // Answer returns false for an unknown method, an undecodable body, a Close or interrupted
        // Delay fault, or a failed or closing send, and each of these ends the connection.
        if (!Answer(*connection, methodId, body))
            break;
    }
    EndConnection(connection);
}

// Every frame whose header arrived is recorded, bad ones included, so tests can inspect what the
// client sent. The result is false for a wrong packet id, a wrong interface for the service, a
// length over kMaxBody or a short body, and decoding does not affect it.
bool PartnerTestServer::ReadFrame(Connection& connection, uint16_t& interfaceId, uint16_t& methodId,
                                  std::vector<uint8_t>& body)
{
    uint8_t header[10];
    if (!ReadExactly(connection.socket, header, sizeof(header)))
        return false;
    uint16_t packetId = static_cast<uint16_t>(header[0] | (header[1] << 8));
    interfaceId = static_cast<uint16_t>(header[2] | (header[3] << 8));
    methodId = static_cast<uint16_t>(header[4] | (header[5] << 8));
    uint32_t length = static_cast<uint32_t>(header[6]) | (static_cast<uint32_t>(header[7]) << 8) |
                      (static_cast<uint32_t>(header[8]) << 16) | (static_cast<uint32_t>(header[9]) << 24);
    ReceivedFrame frame;
    frame.service = connection.service;
    frame.interfaceId = interfaceId;
    frame.methodId = methodId;
    bool good = packetId == kPacketId && interfaceId == InterfaceOf(connection.service) && length <= kMaxBody;
    if (good)
    {
        // Only what arrives takes room: a peer that declares much and sends little costs nothing.
        body.clear();
        // Grows the body one chunk at a time. A length of 150000 reads 65536, then 65536, then
        // 18928 bytes.
        while (good && body.size() < length)
        {
            size_t have = body.size();
            body.resize(have + std::min<size_t>(length - have, kReadChunk));
            good = ReadExactly(connection.socket, body.data() + have, body.size() - have);
        }
        if (good)
            frame.body.assign(body.begin(), body.begin() + std::min<size_t>(body.size(), kMaxRecordedBody));
    }
    if (good)
    {
        // The unmarshal code signals malformed input by throwing an int32_t, which marks the frame
        // undecoded without ending the connection.
        try
        {
            if (connection.service == Service::Callback)
            {
                cvObserverCB fields;
                cvMarshalBuffer buffer(body);
                frame.decoded = fields.Unmarshal(methodId, buffer);
                frame.instanceId = fields.m_instanceId;
            }
            else if (connection.service == Service::Observer)
            {
                cvObserver fields;
                cvMarshalBuffer buffer(body);
                frame.decoded = fields.Unmarshal(methodId, buffer);
                frame.clientType = fields.m_clientType;
                frame.volumeId = fields.m_volumeId;
                frame.batchSize = fields.m_batchSize;
                frame.movieId = fields.m_movieId;
            }
            else
            {
                cvMarshalClientSync fields;
                cvMarshalBuffer buffer(body);
                frame.decoded = fields.Unmarshal(methodId, buffer);
            }
        }
        catch (int32_t)
        {
            frame.decoded = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // When full, the oldest half is dropped in one step rather than one frame at a time.
        if (m_frames.size() >= kMaxFrames)
            m_frames.erase(m_frames.begin(), m_frames.begin() + kMaxFrames / 2);
        m_frames.push_back(std::move(frame));
    }
    m_changed.notify_all();
    return good;
}

// Returns true after the full wait and false as soon as stopping begins, since wait_for yields the
// predicate's value.
bool PartnerTestServer::Pause(DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return !m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_stopping; });
}

// The answer's method id is the request's plus one, so 104 is answered as 105. The sync service
// takes only 102 and 104 and answers with the primary server name first in the list: names "a","b"
// give primary "a" and list "a|b". With no names set, the address stands in.
bool PartnerTestServer::Answer(Connection& connection, uint16_t methodId, const std::vector<uint8_t>& body)
{
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto found = m_faults.find({connection.service, methodId});
        if (found != m_faults.end())
            fault = found->second;
    }
    if (fault.kind == Fault::Close)
        return false;
    if (fault.kind == Fault::Delay && !Pause(fault.delayMs))
        return false;

    uint16_t answerId = static_cast<uint16_t>(methodId + 1);
    cvMarshalBuffer answer;
    try
    {
        cvMarshalBuffer request(body);
        if (connection.service == Service::Sync)
        {
            cvMarshalClientSync fields;
            if (!fields.Unmarshal(methodId, request) || (methodId != 102 && methodId != 104))
                return false;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                std::vector<std::wstring> names = m_names;
                if (names.empty())
                    names.push_back(std::wstring(m_address.begin(), m_address.end()));
                fields.m_primaryServer = names[0];
                for (size_t i = 0; i < names.size(); ++i)
                    fields.m_serverList += (i ? L"|" : L"") + names[i];
            }
            fields.m_result = 0;
            fields.Marshal(answerId, answer);
        }
        else
        {
            cvObserver fields;
            if (!fields.Unmarshal(methodId, request))
                return false;
            std::lock_guard<std::mutex> lock(m_lock);
            fields.m_result = 0;
            switch (methodId)
            {
            case MSHL_METHOD_GET_OBSERVER_VERSION:
                fields.m_serverVersion = m_version;
                break;
            case MSHL_METHOD_REGISTER_CLIENT_TYPE:
                // Only client type 4 gets the configured register result; every other type gets
                // E_INVALIDARG.
                fields.m_result = fields.m_clientType == 4 ? m_registerResult : E_INVALIDARG;
                break;
            case MSHL_METHOD_GET_SRC_SERVERS:
            case MSHL_METHOD_GET_DEST_SERVERS:
                for (const StoredServer& stored : m_servers)
                {
                    cvServer server;
                    server.strings[0] = stored.name;
                    server.serverId = stored.serverId;
                    server.state = stored.state;
                    server.volumes = stored.volumes;
                    fields.m_servers.push_back(server);
                }
                break;
            case MSHL_METHOD_GET_SRC_SERVERS4:
            case MSHL_METHOD_GET_DEST_SERVERS4:
                for (const StoredServer& stored : m_servers)
                {
                    cvServer4 server;
                    server.head = stored.name;
                    server.serverId = stored.serverId;
                    server.state = stored.state;
                    server.volumes = stored.volumes;
                    server.listText = stored.name;
                    fields.m_servers4.push_back(server);
                }
                break;
            case MSHL_METHOD_GET_FIRST_SRC_MOVIES_V2:
            case MSHL_METHOD_GET_FIRST_DEST_MOVIES_V2:
            case MSHL_METHOD_GET_NEXT_MOVIES_V2:
            {
                // A first-movies request restarts the list from the stored movies of the requested
                // volume, and a next request continues it. With 600 movies and batches of 256 the
                // answers carry 256, 256 and 88. With m_endOnLastBatch the third carries the end
                // result; otherwise a fourth, empty answer does. A zero batch size, or a next
                // request with no listing in progress, takes nothing and ends.
                if (methodId != MSHL_METHOD_GET_NEXT_MOVIES_V2)
                {
                    connection.pending.clear();
                    for (const cvMovie& movie : m_movies)
                        if (movie.volumeId == fields.m_volumeId)
                            connection.pending.push_back(movie);
                    connection.listing = true;
                }
                size_t take = 0;
                if (connection.listing && fields.m_batchSize > 0)
                    take = std::min({connection.pending.size(), static_cast<size_t>(fields.m_batchSize), size_t(0xFFFF)});
                fields.m_movies.assign(connection.pending.begin(), connection.pending.begin() + take);
                connection.pending.erase(connection.pending.begin(), connection.pending.begin() + take);
                bool ends = !connection.listing || take == 0 || (connection.pending.empty() && m_endOnLastBatch);
                if (ends)
                {
                    fields.m_result = m_endResult;
                    connection.listing = false;
                }
                break;
            }
            case MSHL_METHOD_GET_MOVIE_V2:
            {
                auto found = std::find_if(m_movies.begin(), m_movies.end(),
                                          [&](const cvMovie& movie) { return movie.movieId == fields.m_movieId; });
                if (found != m_movies.end())
                    fields.m_movie = *found;
                else
                    fields.m_result = kUnknownMovieResult;
                break;
            }
            default:
                return false;
            }
            fields.Marshal(answerId, answer);
        }
    }
    catch (int32_t)
    {
        return false;
    }
    return SendFrame(connection, InterfaceOf(connection.service), answerId, answer.Data(), fault);
}

// Applies the fault to the header or body before sending. It returns false when the fault is meant
// to leave the connection closing, so the caller ends it. ShortBodyThenClose declares 10 bytes
// more than it sends; CloseInHeader sends only 5 of the 10 header bytes; WrongInterface swaps
// observer for callback and anything else for observer.
bool PartnerTestServer::SendFrame(Connection& connection, uint16_t interfaceId, uint16_t methodId,
                                  const std::vector<uint8_t>& body, const Fault& fault)
{
    uint16_t packetId = kPacketId;
    uint32_t length = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> payload = body;
    bool keepOpen = true;
    switch (fault.kind)
    {
    case Fault::OtherMethod: methodId = fault.otherMethod; break;
    case Fault::WrongPacketId: packetId = 0x1234; break;
    case Fault::WrongInterface:
        interfaceId = interfaceId == CV_INTERFACE_OBSERVER ? CV_INTERFACE_CALLBACK : CV_INTERFACE_OBSERVER;
        break;
    case Fault::EmptyBody:
        payload.clear();
        length = 0;
        break;
    case Fault::ShortBodyThenClose:
        length = static_cast<uint32_t>(payload.size() + 10);
        keepOpen = false;
        break;
    case Fault::HugeLength:
        length = 0xFFFFFFFFu;
        keepOpen = false;
        break;
    default: break;
    }
    std::vector<uint8_t> frame = Header(packetId, interfaceId, methodId, length);
    if (fault.kind == Fault::CloseInHeader)
    {
        frame.resize(5);
        payload.clear();
        keepOpen = false;
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Held for the whole send so that answers and notifications on one connection never
    // interleave.
    std::lock_guard<std::mutex> lock(connection.sendLock);
    if (connection.socket == INVALID_SOCKET || SendAll(connection.socket, frame.data(), frame.size()) != 0)
        return false;
    return keepOpen;
}

// Looks in every recorded frame, including those received before the call, and returns the
// instance id of the first decoded callback frame with method 233.
bool PartnerTestServer::WaitForInstanceId(std::wstring& id, DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(m_lock);
    auto found = [&] {
        for (const ReceivedFrame& frame : m_frames)
            if (frame.service == Service::Callback && frame.methodId == 233 && frame.decoded)
            {
                id = frame.instanceId;
                return true;
            }
        return false;
    };
    return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), found);
}

// Marshals without any lock, then sends on the current callback connection. It fails when no
// callback connection was accepted, after Stop, or when marshalling fails.
bool PartnerTestServer::SendNotification(uint16_t methodId, cvObserverCB& fields)
{
    cvMarshalBuffer body;
    try
    {
        if (!fields.Marshal(methodId, body))
            return false;
    }
    catch (int32_t)
    {
        return false;
    }
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        connection = m_callback;
    }
    if (!connection)
        return false;
    std::vector<uint8_t> frame = Header(kPacketId, CV_INTERFACE_CALLBACK, methodId, static_cast<uint32_t>(body.Data().size()));
    frame.insert(frame.end(), body.Data().begin(), body.Data().end());
    return SendRaw(frame);
}

// Sends the bytes exactly as given, so tests can write malformed frames on the callback
// connection.
bool PartnerTestServer::SendRaw(const std::vector<uint8_t>& bytes)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        connection = m_callback;
    }
    if (!connection)
        return false;
    std::lock_guard<std::mutex> lock(connection->sendLock);
    return connection->socket != INVALID_SOCKET && SendAll(connection->socket, bytes.data(), bytes.size()) == 0;
}

std::vector<ReceivedFrame> PartnerTestServer::Frames() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_frames;
}

// Re-runs the test over all recorded frames at each wakeup, including frames recorded before the
// call.
bool PartnerTestServer::WaitForFrame(const std::function<bool(const ReceivedFrame&)>& test, DWORD milliseconds)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        return std::any_of(m_frames.begin(), m_frames.end(), test);
    });
}

// Counts connections ever accepted on the service, not those still open.
int PartnerTestServer::Connections(Service service) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_accepted[IndexOf(service)];
}

// The 600000 ms delay on sync method 104 outlasts any test, and Pause still ends it as soon as the
// server stops.
void NeverAnswer(PartnerTestServer& partner)
{
    Fault never;
    never.kind = Fault::Delay;
    never.delayMs = 600000;
    partner.SetFault(Service::Sync, 104, never);
}

// Adds server 3 with volume 7 and 600 movies, ids 5000 to 5599, and makes each answer to observer
// method 206 wait delayMs first.
void TrickleListing(PartnerTestServer& partner, DWORD delayMs)
{
    StoredServer stored;
    stored.serverId = 3;
    cvVolume volume;
    volume.volumeId = 7;
    stored.volumes.push_back(volume);
    partner.AddServer(stored);
    for (int i = 0; i < 600; ++i)
    {
        cvMovie movie;
        movie.movieId = 5000 + i;
        movie.volumeId = 7;
        movie.name = L"listed " + std::to_wstring(i);
        partner.AddMovie(movie);
    }
    Fault slow;
    slow.kind = Fault::Delay;
    slow.delayMs = delayMs;
    partner.SetFault(Service::Observer, 206, slow);
}

}  // namespace partnertest
