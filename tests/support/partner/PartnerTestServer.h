// A partner asset-transfer server for tests: the sync, observer and callback services on
// 127.0.0.x (x from 2 up, the first where all three ports bind), a store of servers, volumes and
// movies, fault injection per method, and a record of every frame it received.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "partner/cvAPI/cvServices.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"

namespace partnertest {

enum class Service { Sync, Observer, Callback };

// What to do instead of (or before) the normal answer of one method.
struct Fault
{
    enum Kind
    {
        None,
        Delay,             // wait delayMs (a stop cuts it short), then answer
        OtherMethod,       // answer with otherMethod as MethodID
        WrongPacketId,     // the header's packet identifier is not 30307
        WrongInterface,    // the header carries another service's InterfaceID
        EmptyBody,         // the answer's header with body length 0
        ShortBodyThenClose,  // declares more body than it sends, then closes
        CloseInHeader,     // sends half a header, then closes
        HugeLength,        // declares a body of 0xFFFFFFFF bytes
        Close,             // closes without answering
    };
    Kind kind = None;
    DWORD delayMs = 0;
    uint16_t otherMethod = 0;
};

// One received frame with the request fields decoded.
struct ReceivedFrame
{
    Service service = Service::Sync;
    uint16_t interfaceId = 0;
    uint16_t methodId = 0;
    std::vector<uint8_t> body;
    bool decoded = false;
    int32_t clientType = 0;
    int32_t volumeId = 0;
    int32_t batchSize = 0;
    int32_t movieId = 0;
    std::wstring instanceId;  // a 233 answer on the callback connection
};

// A server of the store with its volumes (attribute sets travel in the version 4 records).
struct StoredServer
{
    int32_t serverId = 0;
    std::wstring name;
    int32_t state = 0;
    std::vector<cvVolume> volumes;
};

constexpr uint16_t kSyncPort = 60779;
constexpr uint16_t kObserverPort = 60772;
constexpr uint16_t kCallbackPort = 60773;
// The answer to method 208 for an id the store doesn't hold.
constexpr int32_t kUnknownMovieResult = static_cast<int32_t>(0x80070490);

class PartnerTestServer
{
public:
    PartnerTestServer();
    ~PartnerTestServer();
    PartnerTestServer(const PartnerTestServer&) = delete;
    PartnerTestServer& operator=(const PartnerTestServer&) = delete;

    // Binds the three services and starts accepting. false when no address was free.
    bool Start();
    // Closes every connection and joins every thread; bounded by the time of the calls in flight.
    void Stop();
    // "127.0.0.x"
    std::string Address() const;
    std::wstring WideAddress() const;

    // ---- the store and the answers (all may be changed while running) ----
    // Server names answered by the sync service; the first is the primary. Default: the address.
    void SetServerNames(const std::vector<std::wstring>& names);
    void SetObserverVersion(int32_t version);
    void SetRegisterResult(int32_t result);
    // A listing ends with this positive result, on the last batch or on an empty final batch.
    void SetListingEnd(int32_t result, bool onLastBatch);
    void AddServer(const StoredServer& server);
    void AddMovie(const cvMovie& movie);
    void SetFault(Service service, uint16_t methodId, const Fault& fault);
    // From now on, connections to the service are refused.
    void Refuse(Service service);

    // ---- the callback side ----
    // Waits for a callback connection and its 233 answer; the instance identifier it carried.
    bool WaitForInstanceId(std::wstring& id, DWORD milliseconds);
    // Sends a notification with the fields of cvObserverCB for its id on the newest callback
    // connection. false when none is open or the send fails.
    bool SendNotification(uint16_t methodId, cvObserverCB& fields);
    // Sends bytes as they are on the newest callback connection.
    bool SendRaw(const std::vector<uint8_t>& bytes);

    // ---- what was received ----
    std::vector<ReceivedFrame> Frames() const;
    // Waits until a received frame satisfies the test; false after the time.
    bool WaitForFrame(const std::function<bool(const ReceivedFrame&)>& test, DWORD milliseconds);
    // Number of connections accepted on the service so far.
    int Connections(Service service) const;

private:
    struct Connection;
    struct Listener;
    void AcceptLoop(Listener* listener);
    void ServeConnection(std::shared_ptr<Connection> connection);
    // Reads one frame; false when the connection ended or sent a frame it should not have.
    bool ReadFrame(Connection& connection, uint16_t& interfaceId, uint16_t& methodId, std::vector<uint8_t>& body);
    // Answers one request (under no lock); false to close the connection.
    bool Answer(Connection& connection, uint16_t methodId, const std::vector<uint8_t>& body);
    bool SendFrame(Connection& connection, uint16_t interfaceId, uint16_t methodId, const std::vector<uint8_t>& body,
                   const Fault& fault);
    // Waits for the stop for at most the time; false when stopped.
    bool Pause(DWORD milliseconds);

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::string m_address;
    std::vector<std::unique_ptr<Listener>> m_listeners;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<std::unique_ptr<CThread>> m_threads;
    std::vector<ReceivedFrame> m_frames;
    std::map<std::pair<Service, uint16_t>, Fault> m_faults;
    std::vector<std::wstring> m_names;
    int32_t m_version = 0;
    int32_t m_registerResult = 0;
    int32_t m_endResult = 1;
    bool m_endOnLastBatch = false;
    std::vector<StoredServer> m_servers;
    std::vector<cvMovie> m_movies;
    std::shared_ptr<Connection> m_callback;
    int m_accepted[3] = {};
};

}  // namespace partnertest
