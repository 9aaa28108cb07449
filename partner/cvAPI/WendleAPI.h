// The client object behind the exported functions: the choice of a partner server, the three
// connections, the server list with the master movie lists of every volume, the four change
// queues that the notification handlers fill, the notification event and the enumeration.
//
// Threads and locks, in the order they are taken:
//   m_apiLock (recursive)   every list, queue, the registration and the cursor; taken by the
//                           handlers (receiver thread) and by the exports (caller's threads);
//                           handlers re-enter it (a clip update runs the movie-created handler).
//   the observer proxy's lock   one exchange with the observer service (handlers fetch movies
//                           while holding m_apiLock).
//   m_statusLock            the server-status record, taken alone.
// Initialise and Uninitialise come from one thread at a time (the exports serialise them); the
// receiver is stopped before m_apiLock is taken, and its thread is joined before the object goes.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>
#include "partner/cvAPI/WendleAPIBase.h"
#include "partner/cvAPI/cvAPI.h"
#include "partner/cvAPI/WendleMovies.h"
#include "partner/cvAPI/cvObserverCBServerAPI.h"
#include "partner/cvAPI/cvObserverClient.h"
#include "platform/Sync.h"

// Registry keys and values of the remembered server choice (the current user's).
constexpr wchar_t CV_REG_API_KEY[] = L"Software\\Corvane\\Wendle\\API";
constexpr wchar_t CV_REG_SERVER_KEY[] = L"Software\\Corvane\\Wendle\\Client\\Server";
constexpr wchar_t CV_REG_SERVERS_KEY[] = L"Software\\Corvane\\Wendle\\Client\\Servers";
constexpr size_t CV_REG_STRING_CHARS = 1024;
constexpr size_t CV_REG_NAMES_CHARS = 8192;

// A queue whose bit is not registered keeps at most this many entries; beyond it the oldest is
// taken as an enumeration would take it. A registered queue that its caller never drains is cut
// at the larger bound the same way.
constexpr size_t CV_UNREGISTERED_QUEUE_LIMIT = 4096;
constexpr size_t CV_REGISTERED_QUEUE_LIMIT = 65536;
// Movies kept per volume list (the server decides how many batches a listing has).
constexpr size_t CV_VOLUME_MOVIE_LIMIT = 1000000;
// The master movie lists and the four queues together hold at most the MiB of the setting
// TAVFLOW_PARTNER_MEMORY (default 256), read at each initialisation, counted as the allocator
// hands the memory out (see MovieEntryBytes). A listing, fetch or notification that would pass
// it fails (logged) and the client goes on.
constexpr size_t CV_MOVIE_MEMORY_DEFAULT_MB = 256;
constexpr int32_t CV_MOVIE_BATCH = 100;

// The remembered candidates: "Name" when not empty, then each of "Names" that differs from it
// without regard to case, in stored order.
CVAPI_API std::vector<std::wstring> RememberedCandidates(const std::wstring& name,
                                                         const std::vector<std::wstring>& names);
// The server names to remember: the primary first, then each non-empty "|"-separated name of the
// server list that differs from it without regard to case.
CVAPI_API std::vector<std::wstring> ServerNames(const std::wstring& primary, const std::wstring& serverList);

// The movie memory limit in bytes.
CVAPI_API size_t MovieMemoryLimit();
// What the C library's allocator takes for a request of that many bytes: a chunk with its
// 8-byte header, rounded up to 16 bytes, 32 at least.
CVAPI_API size_t AllocationBytes(size_t requested);
// What a movie entry costs against that limit, as the process holds it: the entry in its list
// or queue (a block of its own and its share of the list's index), every text that does not fit
// inside its string (by capacity), the clip array (by capacity) and the clips' texts, and the
// stage arrays. Strings and arrays are counted by what they hold now, so a count is taken of an
// entry as it is stored, after each change.
CVAPI_API size_t MovieEntryBytes(const WendleMovieEntry& entry);
// The heap parts of a movie: its texts, its clip array and the clips' texts.
CVAPI_API size_t MovieBytes(const cvMovie& movie);
// The clip array and the clips' texts.
CVAPI_API size_t ClipListBytes(const std::vector<cvClip>& clips);

// One movie report: the 13 values of an enumeration.
struct CVAPI_API WendleMovieReport
{
    int32_t movieId = 0;
    std::wstring name;
    int32_t quantityB = 0;
    int32_t quantityA = 0;
    std::wstring created;
    std::wstring typeText;
    int32_t enumC = 0;
    int32_t stateCode = 0;
    int32_t stateValue = 0;
    std::wstring statusText;
    int32_t percent = 0;
    int32_t serverId = 0;
    int32_t volumeId = 0;
};

class CVAPI_API CWendleAPI : public CWendleAPIBase
{
public:
    CWendleAPI();
    ~CWendleAPI() override;
    CWendleAPI(const CWendleAPI&) = delete;
    CWendleAPI& operator=(const CWendleAPI&) = delete;

    // Handlers (receiver thread).
    void OnServerState(int32_t serverId, int32_t state) override;
    void OnMoviesAdded(const std::vector<cvMovie>& movies) override;
    void OnMoviesRemoved(const std::vector<cvMovie>& movies) override;
    void OnClipUpdate(int32_t movieId, int32_t clipId, int32_t firstPercent, int32_t clipPercent,
                      int32_t recordingValue) override;
    void OnMovieFailed(int32_t movieId, int32_t resultCode) override;
    void OnMovieStates(const std::vector<cvMovieState>& states) override;
    void OnMovieCreated(int32_t movieId) override;
    void OnMovieComplete(int32_t movieId) override;
    void OnMovieUpdate(int32_t movieId, int32_t updateValue) override;
    void OnServerConnection(uint8_t flag) override;
    void OnProgressStages(int32_t movieId, uint8_t flag, uint32_t weight) override;
    void OnNonTransferProgress(int32_t movieId, int32_t percent) override;
    void OnCallbackLost() override;

    // 0, 2 no server reached, 5 server lists not loaded, 13 registration refused.
    int32_t Initialise(const std::wstring& serverName);
    int32_t Uninitialise();
    // 0, or 10 when the event does not exist.
    int32_t RegisterForNotification(int32_t mask, const std::wstring& eventName);
    int32_t MoviesChanged(int32_t& mask);
    // Whether the callback connection of the last successful initialisation still stands.
    bool CallbackConnected();
    // 0, 3 unknown volume, 8 exhausted, 9 unknown list type.
    int32_t GetFirstMovie(int32_t listType, int32_t volumeId, WendleMovieReport& report);
    int32_t GetNextMovie(WendleMovieReport& report);

    // For tests: the time and flag of the last server-connection notification.
    void ServerStatus(int64_t& seconds, bool& connected);
    size_t QueueLength(int32_t bit);
    // For tests: the number of movies in a volume's source or destination list.
    size_t MasterCount(int32_t volumeId, bool source);
    // For tests: the bytes the lists and queues hold as counted, and as counted afresh.
    size_t MovieMemory();
    size_t RecountMovieMemory();

private:
    // The lists are deques: a growing list never holds a second, larger copy of itself, and
    // each entry costs its own block, as counted.
    typedef std::deque<WendleMovieEntry> MovieList;
    struct Volume
    {
        cvVolume volume;
        MovieList source, destination;
    };
    struct Server
    {
        int32_t serverId = 0;
        int32_t state = 0;
        std::vector<Volume> volumes;
        bool isSource = false;
        bool isDestination = false;
    };
    enum class Place { None, Transferring, New, Master };

    int32_t InitialLoad();
    void ListVolume(Volume& volume, bool source, int32_t& result);
    // The lookup of the handlers: the transferring queue, the new queue (fetched entries), then
    // the master lists.
    WendleMovieEntry* Find(int32_t movieId, Place& place);
    WendleMovieEntry* FindFetchedInNew(int32_t movieId);
    // A movie never seen before, fetched from the observer onto the new list (null if it cannot be).
    WendleMovieEntry* FetchIntoNew(int32_t movieId);
    // Servers in order, volumes in order, each volume's source list, then its destination list.
    WendleMovieEntry* FindInMaster(int32_t movieId);
    // Finds the entry and copies it to the transferring queue when it is elsewhere.
    WendleMovieEntry* FindForTransfer(int32_t movieId, Place& place);
    // The copy at the end of the transferring queue; null when the memory limit refused it.
    WendleMovieEntry* ToTransferring(const WendleMovieEntry& entry);
    WendleMovieEntry* FindForProgress(int32_t movieId, Place& place);
    Volume* FindVolume(int32_t volumeId, Server** server);
    std::deque<WendleMovieEntry>* Queue(int32_t bit);
    // False (logged) when the entry would pass the memory limit; it is then not queued.
    bool Push(int32_t bit, WendleMovieEntry entry);
    // Counts bytes against the limit: false (logged, nothing counted) when they would pass it.
    bool Admit(size_t bytes, const wchar_t* what);
    // Counts bytes that replace as many or more already counted (never refused).
    void Charge(size_t bytes) { m_movieBytes += bytes; }
    void Release(size_t bytes) { m_movieBytes -= std::min(bytes, m_movieBytes); }
    // The count follows what a stored entry holds after a change made in place (counted as
    // `counted` before it).
    void Settle(const WendleMovieEntry& entry, size_t counted);
    // Takes the head of a queue into the report and updates the master lists.
    void TakeFromQueue(int32_t bit, WendleMovieReport* report);
    void Report(const WendleMovieEntry& entry, int32_t stateCode, WendleMovieReport& report);
    int32_t StagePercent(WendleMovieEntry& entry);
    void Signal();
    int32_t ChangedBits();

    CCriticalSection m_apiLock;
    cvObserverClient m_observer;
    cvObserverCBServerAPI m_callback;
    std::vector<Server> m_servers;
    std::deque<WendleMovieEntry> m_new, m_state, m_transferring, m_removed;
    int32_t m_mask = 0;
    CEvent* m_event = nullptr;  // named events live as long as the process; closing forgets it
    size_t m_movieBytes = 0;  // what the master lists and the queues hold, counted as they change
    size_t m_movieLimit = CV_MOVIE_MEMORY_DEFAULT_MB * 1024 * 1024;
    bool m_limitLogged = false;  // the limit was logged since the last initialisation
    int32_t m_listType = 0;
    int32_t m_cursorVolume = 0;
    size_t m_cursorPosition = 0;
    bool m_cursorValid = false;

    bool m_callbackUp = false;  // under m_apiLock: the receiver of the last initialisation runs

    CCriticalSection m_statusLock;
    int64_t m_statusTime = 0;
    bool m_statusConnected = false;
};
