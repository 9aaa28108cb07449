/*
 * Proxies for the observer and sync services, built on one template. It marshals the proxy
 * object's own fields into a request, sends it, waits for the answer whose method id is one higher
 * and reads that answer back into the same object. Each public method takes the proxy's lock,
 * stores its inputs in the request fields, runs one exchange and copies the answer fields to the
 * caller. Server listings choose the older or the version 4 method by the server version from the
 * last version call, and convert version 4 records to the older shape. Reconnect and Disconnect
 * shut the socket down before they take the lock, so a call blocked in a read on another thread
 * fails and releases the lock.
 */
#include "partner/cvAPI/cvObserverClient.h"
#include <new>
#include "partner/CorvaneLog/CorvaneLog.h"
#include "partner/cvUtils/Instancing.h"

namespace {

constexpr wchar_t kSource[] = L"Wendle_API";
constexpr unsigned kObserverPort = 60772;
constexpr unsigned kSyncPort = 60779;

// One request and its answer on an endpoint: 0 or more when the answer was read (the answer's
// own result is then in the fields), else the failure code.
template <class Fields>
int32_t Exchange(Fields& fields, cvSocketBase& endpoint, uint16_t methodId, bool emptyIsShort, bool& answered)
{
    // Cleared first, so any early return, a caught exception included, leaves the caller's flag
    // false.
    answered = false;
    try
    {
        cvMarshalBuffer request;
        // Fields is both request and answer storage: the same object writes the request and then
        // takes the answer's fields.
        fields.Marshal(methodId, request);
        // The proxies' endpoints are built not to rethrow, so transport failures come back here as
        // negative results; anything thrown while marshalling is caught below.
        int32_t result = endpoint.Send(methodId, request.Data());
        if (result < 0)
            return result;
        // Every answer's id is the request's plus one, e.g. 208 is answered by 209; Receive fails
        // with a method id error if any other id arrives.
        uint16_t answerId = static_cast<uint16_t>(methodId + 1);
        std::vector<uint8_t> body;
        result = endpoint.Receive(answerId, body);
        if (result < 0)
            return result;
        // Only the sync proxy asks for this: its answers always hold a string and a result, so an
        // empty body means the answer is short.
        if (emptyIsShort && body.empty())
            return CV_E_SHORT_BODY;
        cvMarshalBuffer answer(std::move(body));
        // Reset before reading, so the result returned cannot be one left by an earlier call.
        fields.m_result = 0;
        fields.Unmarshal(static_cast<uint16_t>(methodId + 1), answer);
        answered = true;
        // A read answer returns the server's own result, which may itself be negative.
        return fields.m_result;
    }
    catch (int32_t code)
    {
        // A thrown int32_t passes through as the failure code; anything else becomes CV_E_FAIL.
        return code;
    }
    catch (...)
    {
        return CV_E_FAIL;
    }
}

}  // namespace

// Field-by-field copy: the head, the four group texts and the list text fill strings 0 to 5 in
// that order, followed by the enums, state, volumes, id, flags and tail.
cvServer ServerFromServer4(const cvServer4& server)
{
    cvServer older;
    older.strings[0] = server.head;
    for (int i = 0; i < 4; ++i)
        older.strings[1 + i] = server.group1[i];
    older.strings[5] = server.listText;
    older.enumA = server.enumA;
    older.enumB = server.enumB;
    older.state = server.state;
    older.volumes = server.volumes;
    older.serverId = server.serverId;
    older.value = server.value;
    older.flag1 = server.flag1;
    older.enumE = server.enumE;
    older.flag2 = server.flag2;
    older.enumD = server.enumD;
    older.valueU = server.valueU2;
    for (int i = 0; i < 3; ++i)
        older.flags3[i] = server.flags3[i];
    for (int i = 0; i < 4; ++i)
        older.flags4[i] = server.flags4[i];
    for (int i = 0; i < 3; ++i)
        older.tail[i] = server.tail[i];
    return older;
}

// Built not to rethrow, so socket failures are logged and returned as codes, which Exchange passes
// on.
cvObserverClient::cvObserverClient(const std::wstring& instanceId)
    : cvSocketBase(CV_INTERFACE_OBSERVER, cvUtils::Instancing::instancePort(kObserverPort), false),
      m_instanceId(instanceId)
{
    // Client version 67: 32-bit string counts and version 2 movie records.
    SetLongStringCounts(true);
}

int32_t cvObserverClient::Call(uint16_t methodId, const wchar_t* name)
{
    // The proxy is both the field storage and the endpoint; m_answered is written directly, so
    // LastCallAnswered reports this call.
    int32_t result = Exchange(*this, *this, methodId, false, m_answered);
    m_lastResult = result;
    std::wstring format = std::wstring(L"ObserverClient: Sent ") + name + L" (returned 0x%x)";
    // Logged at level 7 with the method's name, e.g. "ObserverClient: Sent
    // MSHL_METHOD_GET_MOVIE_V2 (returned 0x0)".
    CL_WriteLog(7, kSource, format.c_str(), static_cast<unsigned>(result));
    return result;
}

int32_t cvObserverClient::GetObserverVersion(int32_t& version)
{
    CAutoLock lock(m_lock);
    int32_t result = Call(MSHL_METHOD_GET_OBSERVER_VERSION, L"MSHL_METHOD_GET_OBSERVER_VERSION");
    // Copied whatever the result: after a failed call it is the last version read, or 0 if none
    // has been read yet.
    version = m_serverVersion;
    return result;
}

int32_t cvObserverClient::ListServers(uint16_t older, uint16_t newer, const wchar_t* olderName,
                                      const wchar_t* newerName, std::vector<cvServer>& servers)
{
    CAutoLock lock(m_lock);
    m_servers.clear();
    m_servers4.clear();
    // The version comes from the last GetObserverVersion answer: 66 or more selects 232 or 234,
    // and anything lower, including 0 before any version is known, selects 104 or 106.
    bool four = m_serverVersion >= CV_SERVERS4_VERSION;
    int32_t result = four ? Call(newer, newerName) : Call(older, olderName);
    servers.clear();
    // Each version 4 record is converted, so callers get one record type whichever method ran.
    if (four)
        for (const cvServer4& server : m_servers4)
            servers.push_back(ServerFromServer4(server));
    else
        servers = std::move(m_servers);
    // Both lists are emptied again, because a moved-from vector is only valid and not surely
    // empty, so no records from this call carry over.
    m_servers.clear();
    m_servers4.clear();
    return result;
}

int32_t cvObserverClient::GetSrcServers(std::vector<cvServer>& servers)
{
    return ListServers(MSHL_METHOD_GET_SRC_SERVERS, MSHL_METHOD_GET_SRC_SERVERS4, L"MSHL_METHOD_GET_SRC_SERVERS",
                       L"MSHL_METHOD_GET_SRC_SERVERS4", servers);
}

int32_t cvObserverClient::GetDestServers(std::vector<cvServer>& servers)
{
    return ListServers(MSHL_METHOD_GET_DEST_SERVERS, MSHL_METHOD_GET_DEST_SERVERS4, L"MSHL_METHOD_GET_DEST_SERVERS",
                       L"MSHL_METHOD_GET_DEST_SERVERS4", servers);
}

int32_t cvObserverClient::MovieBatch(uint16_t methodId, const wchar_t* name, std::optional<int32_t> volumeId,
                                     int32_t batchSize, std::vector<cvMovie>& movies)
{
    CAutoLock lock(m_lock);
    m_movies.clear();
    // Only the first-batch calls set the volume; GetNextMovies passes none, and its request 206
    // carries just the batch size.
    if (volumeId)
        m_volumeId = *volumeId;
    m_batchSize = batchSize;
    int32_t result = Call(methodId, name);
    // The batch is handed over even after a failure; callers use it only when the result is 0.
    movies = std::move(m_movies);
    m_movies.clear();
    return result;
}

int32_t cvObserverClient::GetFirstSrcMovies(int32_t volumeId, int32_t batchSize, std::vector<cvMovie>& movies)
{
    return MovieBatch(MSHL_METHOD_GET_FIRST_SRC_MOVIES_V2, L"MSHL_METHOD_GET_FIRST_SRC_MOVIES_V2", volumeId,
                      batchSize, movies);
}

int32_t cvObserverClient::GetFirstDestMovies(int32_t volumeId, int32_t batchSize, std::vector<cvMovie>& movies)
{
    return MovieBatch(MSHL_METHOD_GET_FIRST_DEST_MOVIES_V2, L"MSHL_METHOD_GET_FIRST_DEST_MOVIES_V2", volumeId,
                      batchSize, movies);
}

int32_t cvObserverClient::GetNextMovies(int32_t batchSize, std::vector<cvMovie>& movies)
{
    return MovieBatch(MSHL_METHOD_GET_NEXT_MOVIES_V2, L"MSHL_METHOD_GET_NEXT_MOVIES_V2", std::nullopt, batchSize,
                      movies);
}

int32_t cvObserverClient::GetMovie(int32_t movieId, cvMovie& movie)
{
    CAutoLock lock(m_lock);
    m_movieId = movieId;
    int32_t result = Call(MSHL_METHOD_GET_MOVIE_V2, L"MSHL_METHOD_GET_MOVIE_V2");
    // Copied whatever the result, so after a failure it can still hold an earlier movie's record.
    movie = m_movie;
    return result;
}

int32_t cvObserverClient::RegisterClientType(int32_t clientType)
{
    CAutoLock lock(m_lock);
    m_clientType = clientType;
    return Call(MSHL_METHOD_REGISTER_CLIENT_TYPE, L"MSHL_METHOD_REGISTER_CLIENT_TYPE");
}

// Shutdown takes only the socket's handle lock, so it runs while another thread holds m_lock
// inside a call and makes that call's read fail, releasing the lock; Connect then drops the old
// socket itself.
int32_t cvObserverClient::Reconnect(const std::wstring& text)
{
    Shutdown();
    CAutoLock lock(m_lock);
    return Connect(text);
}

void cvObserverClient::Disconnect()
{
    // Same order as Reconnect: shut down without m_lock, then close under it once any running call
    // has returned.
    Shutdown();
    CAutoLock lock(m_lock);
    Close();
}

bool cvObserverClient::LastCallAnswered()
{
    CAutoLock lock(m_lock);
    return m_answered;
}

int32_t cvObserverClient::LastResult()
{
    CAutoLock lock(m_lock);
    return m_lastResult;
}

int32_t cvObserverClient::ServerVersion()
{
    CAutoLock lock(m_lock);
    return m_serverVersion;
}

cvCliSyncClient::cvCliSyncClient()
    : cvSocketBase(CV_INTERFACE_SYNC, cvUtils::Instancing::instancePort(kSyncPort), false)
{
    SetLongStringCounts(true);
}

int32_t cvCliSyncClient::Call(uint16_t methodId)
{
    bool answered = false;
    // The answered flag is discarded here; only the result is kept.
    m_lastResult = Exchange(*this, *this, methodId, true, answered);
    return m_lastResult;
}

int32_t cvCliSyncClient::GetPrimaryServer(std::wstring& name)
{
    CAutoLock lock(m_lock);
    int32_t result = Call(MSHL_METHOD_GET_PRIMARY_SERVER);
    // Copied whatever the result, like every out value of these proxies.
    name = m_primaryServer;
    return result;
}

int32_t cvCliSyncClient::GetServerList(std::wstring& text)
{
    CAutoLock lock(m_lock);
    int32_t result = Call(MSHL_METHOD_GET_SERVER_LIST);
    text = m_serverList;
    return result;
}

int32_t cvCliSyncClient::LastResult()
{
    CAutoLock lock(m_lock);
    return m_lastResult;
}
