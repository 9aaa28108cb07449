// The two service proxies of the client library. Each turns one method call into one request
// frame and one answer frame on its own endpoint, under its own lock, and never throws: the
// result is 0, the server's result, or a negative failure code (transport codes 0x814070xx,
// marshalling codes 0x8140600x, 0x80004005 for anything else). Out values are copied whatever
// the result; callers use them only when the result is 0.
//
// Threads: the observer proxy is shared by the caller's thread and the receiver thread (handlers
// fetch movies and the server version); its lock serialises whole exchanges. Disconnect may come
// from a third thread while a call waits: it shuts the socket down first, so the call returns at
// once, then closes it under the lock. Lock order: the client object's lock, then this one, then
// the log facility's.
#pragma once
#include <optional>
#include <string>
#include <vector>
#include "partner/cvAPI/cvServices.h"
#include "partner/cvAPI/cvSocketBase.h"

constexpr int32_t CV_E_FAIL = static_cast<int32_t>(0x80004005);
constexpr int32_t CV_CLIENT_VERSION = 67;
// Server versions from this one on list servers with the version 4 records.
constexpr int32_t CV_SERVERS4_VERSION = 66;

class CVAPI_API cvObserverClient : public cvObserver, public cvSocketBase
{
public:
    explicit cvObserverClient(const std::wstring& instanceId);

    int32_t GetObserverVersion(int32_t& version);
    // The version 4 records (after a version of 66 or more) are handed out in the older shape;
    // the client uses only the server id, state and volumes of either.
    int32_t GetSrcServers(std::vector<cvServer>& servers);
    int32_t GetDestServers(std::vector<cvServer>& servers);
    int32_t GetFirstSrcMovies(int32_t volumeId, int32_t batchSize, std::vector<cvMovie>& movies);
    int32_t GetFirstDestMovies(int32_t volumeId, int32_t batchSize, std::vector<cvMovie>& movies);
    int32_t GetNextMovies(int32_t batchSize, std::vector<cvMovie>& movies);
    int32_t GetMovie(int32_t movieId, cvMovie& movie);
    int32_t RegisterClientType(int32_t clientType);

    // Connects (closing any old connection first) under the lock.
    int32_t Reconnect(const std::wstring& text);
    // Safe from any thread while another one is inside a call.
    void Disconnect();

    // Whether the last call read the server's answer whole (its result is then the server's).
    bool LastCallAnswered();
    int32_t LastResult();
    int32_t ServerVersion();
    const std::wstring& InstanceId() const { return m_instanceId; }

private:
    // One exchange of method N and its answer N + 1, under m_lock (held by the caller).
    int32_t Call(uint16_t methodId, const wchar_t* name);
    int32_t ListServers(uint16_t older, uint16_t newer, const wchar_t* olderName, const wchar_t* newerName,
                        std::vector<cvServer>& servers);
    // A batch of movies under the lock: the first of a volume (volumeId given) or the next ones.
    int32_t MovieBatch(uint16_t methodId, const wchar_t* name, std::optional<int32_t> volumeId, int32_t batchSize,
                       std::vector<cvMovie>& movies);

    CCriticalSection m_lock;
    std::wstring m_instanceId;
    int32_t m_clientVersion = CV_CLIENT_VERSION;
    int32_t m_lastResult = 0;
    bool m_answered = false;
};

class CVAPI_API cvCliSyncClient : public cvMarshalClientSync, public cvSocketBase
{
public:
    cvCliSyncClient();

    int32_t GetPrimaryServer(std::wstring& name);
    int32_t GetServerList(std::wstring& text);
    int32_t LastResult();

private:
    int32_t Call(uint16_t methodId);

    CCriticalSection m_lock;
    int32_t m_lastResult = 0;
};

// Turns a version 4 server record into the older shape (id, state, volumes and texts).
CVAPI_API cvServer ServerFromServer4(const cvServer4& server);
