// A partner asset-transfer server for tests: the sync, observer and callback services on
// 127.0.0.x (x from 2 up, the first where all three ports bind), a store of servers, volumes and
// movies, fault injection per method, and a record of the frames it received. What a peer can
// make it hold is bounded: connections at once, the frames recorded and the body of each.
//
// Partner mode: a thread of the server polls a request folder for edit-decision-list documents
// ("<name>.XML"), checks each new one, and a second thread plays a notification script for an
// accepted one over the newest callback connection, writing the cut clip into a restore folder.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// What partner mode plays for an accepted request document (movie named after its UID).
enum class Script
{
    Complete,       // 212, 206 at 30 and 60 percent, the clip written, 228
    Fail218,        // 212, 206 at 30 percent, 218 with the failure code
    Fail222,        // 212, 206 at 30 percent, 222 with the failure code
    Aborted,        // 212, 206 at 30 percent, 225
    Silent,         // nothing
    ClipToHundred,  // 212, 206 at 30 and 60 percent, the clip written, 206 at 100 percent (no 228)
    FailFirst,      // 218 with the failure code, before any 212
};
// "complete", "fail218", "fail222", "aborted", "silent", "clip100", "failfirst"; false for others.
bool ScriptFromName(const std::string& name, Script& script);
const char* ScriptName(Script script);

struct PartnerModeOptions
{
    std::string requestFolder;  // POSIX folder polled for "<name>.XML"
    std::string restoreFolder;  // POSIX folder the clip "<UID>.mxf" is written into
    // Drive letters for the documents' "File" paths, in the TAVRENN_DRIVES syntax
    // ("M=/srv/media;E=/srv/archive"); empty: the process's TAVRENN_DRIVES at each check.
    std::string driveMap;
    Script script = Script::Complete;
    int32_t failureCode = static_cast<int32_t>(0x80004005);  // for 218 and 222
    std::string clipBytes = "partial clip\n";
    DWORD pollMs = 20;
};

// One clip of an accepted document.
struct RequestClip
{
    std::wstring uid, title, file, start, end, videoTracks, audioTracks;
    std::string resolvedFile;  // the POSIX file "File" named
};

// One request document the server took, accepted or refused.
struct RequestRecord
{
    std::string fileName;  // "J-0000.XML"
    bool accepted = false;
    std::string reason;    // why it was refused
    std::wstring uid;      // the name less ".XML"
    std::vector<RequestClip> clips;
    std::wstring frameRate;
    int32_t movieId = 0;   // the movie of an accepted document
    std::string text;      // the bytes read
};

// One step of a script: "212", "206 30", "clip", "228", "218 0x80004005", "222 ...", "225".
struct ScriptStep
{
    std::wstring uid;
    int32_t movieId = 0;
    std::string what;
    bool sent = false;  // the notification went out (the clip: was written)
};

// The largest request document read; a larger one is refused unread.
constexpr size_t kMaxRequestDocument = 1024 * 1024;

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
    // Binds the services on that address only ("127.0.0.x", x from 2): a partner that comes back
    // where its clients were told to find it. false when it is taken.
    bool Start(const std::string& address);
    // Takes over the services' sockets, bound on address ("127.0.0.x") in the order sync,
    // observer, callback and not yet listening, and starts accepting on them: a partner that
    // comes back where it was held, with no moment in which another test's server could take
    // the address. false (the sockets closed) when one does not listen.
    bool StartOnBound(const std::string& address, std::vector<SOCKET> bound);
    // Closes every connection and joins every thread; bounded by the time of the calls in flight.
    void Stop();
    // Stops like Stop, but the three sockets stay bound to the address, no longer listening and
    // closed to every other bind, for StartOnBound of the partner that comes back there.
    std::vector<SOCKET> StopKeepingAddress();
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

    // ---- partner mode ----
    // Starts polling the request folder (the services need not be started). false when a
    // folder is not a directory or partner mode already runs. Stop ends it.
    bool StartPartnerMode(const PartnerModeOptions& options);
    // The script and failure code for documents accepted from now on; per UID it wins.
    void SetScript(Script script, int32_t failureCode = static_cast<int32_t>(0x80004005));
    void SetScriptFor(const std::wstring& uid, Script script,
                      int32_t failureCode = static_cast<int32_t>(0x80004005));
    void SetClipBytes(const std::string& bytes);
    // Held, each script step waits until released (one step per release); bounded by the stop
    // and kStepHoldMs, after which the script is abandoned.
    void HoldSteps(bool hold);
    void ReleaseSteps(int count = 1);
    static constexpr DWORD kStepHoldMs = 60000;
    // Called (under no lock, on the server's threads) with each record and each step.
    void SetPartnerListener(std::function<void(const RequestRecord*, const ScriptStep*)> listener);
    // Sends one notification for the movie of the latest accepted document of the UID (a late
    // report, say) and records it as a step: 212, 225, 228; 206 with value as the percent; 218
    // and 222 with value as the result code. false for another method or an unknown UID, or
    // when the send failed.
    bool Notify(const std::wstring& uid, uint16_t methodId, int32_t value = 0);
    std::vector<RequestRecord> Requests() const;
    // Waits until a document of that file name was taken; false after the time.
    bool WaitForRequest(const std::string& fileName, RequestRecord& record, DWORD milliseconds);
    std::vector<ScriptStep> Steps() const;
    // Waits until a step satisfies the test; false after the time.
    bool WaitForStep(const std::function<bool(const ScriptStep&)>& test, DWORD milliseconds);

    // ---- what was received ----
    std::vector<ReceivedFrame> Frames() const;
    // Waits until a received frame satisfies the test; false after the time.
    bool WaitForFrame(const std::function<bool(const ReceivedFrame&)>& test, DWORD milliseconds);
    // Number of connections accepted on the service so far.
    int Connections(Service service) const;
    // Connections open now, and connection threads not yet joined (at most kMaxConnections).
    int OpenConnections() const;
    int ConnectionThreads() const;

    // Connections served at once; one more is closed as soon as it is accepted.
    static constexpr size_t kMaxConnections = 64;
    // Frames recorded (the oldest half goes when full), and the bytes of a body recorded.
    static constexpr size_t kMaxFrames = 10000;
    static constexpr size_t kMaxRecordedBody = 64 * 1024;

private:
    void StopServing(std::vector<SOCKET>* keep);
    struct Connection;
    struct Listener;
    struct ServedConnection
    {
        std::shared_ptr<Connection> connection;
        std::unique_ptr<CThread> thread;
    };
    void AcceptLoop(Listener* listener);
    void ServeConnection(std::shared_ptr<Connection> connection);
    // Closes the connection's socket and forgets it; its thread is joined later.
    void EndConnection(const std::shared_ptr<Connection>& connection);
    // Reads one frame; false when the connection ended or sent a frame it should not have.
    bool ReadFrame(Connection& connection, uint16_t& interfaceId, uint16_t& methodId, std::vector<uint8_t>& body);
    // Answers one request (under no lock); false to close the connection.
    bool Answer(Connection& connection, uint16_t methodId, const std::vector<uint8_t>& body);
    bool SendFrame(Connection& connection, uint16_t interfaceId, uint16_t methodId, const std::vector<uint8_t>& body,
                   const Fault& fault);
    // Waits for the stop for at most the time; false when stopped.
    bool Pause(DWORD milliseconds);
    // Binds the three services on the first 127.0.0.x of first..last where all three bind.
    bool StartOn(DWORD first, DWORD last);
    void PollLoop();
    void ScriptLoop();
    // Reads and checks one directory entry of the request folder.
    RequestRecord TakeRequest(int folder, const std::string& name);
    void RunScript(const RequestRecord& record, Script script, int32_t failureCode);
    // Waits for a release while steps are held; false when stopped or abandoned.
    bool StepAllowed();
    void Record(ScriptStep step);

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::string m_address;
    std::vector<std::unique_ptr<Listener>> m_listeners;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<ServedConnection> m_served;  // every connection whose thread is not joined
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

    struct PendingScript
    {
        RequestRecord record;
        Script script;
        int32_t failureCode;
    };
    bool m_partnerMode = false;
    PartnerModeOptions m_options;
    std::map<std::wstring, std::pair<Script, int32_t>> m_scriptFor;
    std::set<std::string> m_taken;  // names taken and still in the folder
    std::vector<RequestRecord> m_requests;
    std::vector<PendingScript> m_pending;
    std::vector<ScriptStep> m_steps;
    bool m_holdSteps = false;
    int m_releasedSteps = 0;
    int32_t m_nextMovieId = 1000;
    std::function<void(const RequestRecord*, const ScriptStep*)> m_listener;
    CThread m_pollThread;
    CThread m_scriptThread;
};

// Shapes of a partner that holds its clients, set on a server before or while it runs:
// - the first call of every connection (the sync service's 104) is never answered (until the stop);
// - the movie listing trickles: one volume with more movies than a few batches hold, each batch
//   after the first answered only after delayMs.
void NeverAnswer(PartnerTestServer& partner);
void TrickleListing(PartnerTestServer& partner, DWORD delayMs);

}  // namespace partnertest
