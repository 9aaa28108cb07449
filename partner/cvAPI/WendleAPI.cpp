/*
 * Connects to a server and keeps movie lists and change queues in memory for one API object.
 * Initialise tries server names, either the one passed in or those remembered in the registry, and
 * on success stores the names and calls InitialLoad, which builds each server's volumes and their
 * source and destination master lists. Handlers add changed movies to four queues through Push.
 * GetFirstMovie and GetNextMovie drain a queue (updating the master lists) or walk a master list,
 * and turn entries into reports. Every stored entry is sized by MovieEntryBytes and counted
 * against one memory limit through Admit, Charge and Release, and the shared state is read and
 * changed under m_apiLock.
 */
#include "partner/cvAPI/WendleAPI.h"
#include <algorithm>
#include <cwctype>
#include "partner/CorvaneLog/CorvaneLog.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Registry.h"
#include "platform/Strings.h"

namespace {

constexpr wchar_t kApiSource[] = L"Wendle_API";
constexpr wchar_t kSource[] = L"APIAPI";
constexpr int32_t kClientType = 4;

// Lengths are compared first, then each character after towlower, so "Srv1" and "SRV1" are equal
// but "Srv1" and "Srv10" are not.
bool EqualNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return true;
}

// ---- the remembered server choice ----

// A REG_SZ or REG_EXPAND_SZ value of at most 1024 characters that ends with its terminator;
// anything else reads as empty.
std::wstring ReadRegString(const wchar_t* key, const wchar_t* name)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return std::wstring();
    // Two bytes per UTF-16 character; a larger value makes RegQueryValueExW fail, so it reads as
    // empty.
    std::vector<BYTE> data(CV_REG_STRING_CHARS * 2);
    DWORD size = static_cast<DWORD>(data.size()), type = REG_NONE;
    LONG result = RegQueryValueExW(handle, name, nullptr, &type, data.data(), &size);
    RegCloseKey(handle);
    // The size must be even and its last two bytes must be the UTF-16 terminator; an empty value
    // still needs that one terminator.
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size < 2 || size % 2 != 0 ||
        data[size - 2] != 0 || data[size - 1] != 0)
        return std::wstring();
    // The terminator is left out, and anything after an embedded null is cut at the next step.
    std::wstring text = WideFromUtf16Le(data.data(), size - 2);
    size_t end = text.find(L'\0');
    if (end != std::wstring::npos)
        text.resize(end);
    return text;
}

// "Names": its key is created when missing; a REG_MULTI_SZ of even length that ends with two
// terminators, at most 8192 characters, else no names.
std::vector<std::wstring> ReadNames()
{
    std::vector<std::wstring> names;
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, CV_REG_SERVERS_KEY, KEY_READ, &handle, nullptr) != ERROR_SUCCESS)
        return names;
    std::vector<BYTE> data(CV_REG_NAMES_CHARS * 2);
    DWORD size = static_cast<DWORD>(data.size()), type = REG_NONE;
    LONG result = RegQueryValueExW(handle, L"Names", nullptr, &type, data.data(), &size);
    RegCloseKey(handle);
    // The last four bytes must be zero: the last name's terminator followed by the list's own
    // terminator.
    if (result != ERROR_SUCCESS || type != REG_MULTI_SZ || size < 4 || size % 2 != 0 || data[size - 1] != 0 ||
        data[size - 2] != 0 || data[size - 3] != 0 || data[size - 4] != 0)
        return names;
    // The names are split at each null, and an empty piece ends the split, so "A\0B\0\0" gives A
    // and B.
    std::wstring all = WideFromUtf16Le(data.data(), size);
    size_t start = 0;
    while (start < all.size())
    {
        size_t end = all.find(L'\0', start);
        if (end == std::wstring::npos || end == start)
            break;
        names.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The key is created when missing, a two-byte terminator follows the UTF-16LE text, and any
// failure is silent.
void WriteRegString(const wchar_t* key, const wchar_t* name, const std::wstring& value)
{
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key, KEY_WRITE, &handle, nullptr) != ERROR_SUCCESS)
        return;
    std::string bytes = Utf16LeFromWide(value);
    bytes.append(2, '\0');
    RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                   static_cast<DWORD>(bytes.size()));
    RegCloseKey(handle);
}

// Written only when the key exists; names that would pass 8192 characters (terminators
// included), and every name after the first of them, are left out.
void WriteNames(const std::vector<std::wstring>& names)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, CV_REG_SERVERS_KEY, 0, KEY_WRITE, &handle) != ERROR_SUCCESS)
        return;
    std::wstring all;
    for (const std::wstring& name : names)
    {
        // One character for this name's terminator and one for the list's final terminator: with
        // 8000 characters stored, a 190-character name gives exactly 8192 and still fits.
        if (all.size() + name.size() + 1 + 1 > CV_REG_NAMES_CHARS)
            break;
        all += name;
        all += L'\0';
    }
    // This makes the closing double null; an empty list is written as one null, which ReadNames
    // needs at least four bytes for and so reads as no names.
    all += L'\0';
    std::string bytes = Utf16LeFromWide(all);
    RegSetValueExW(handle, L"Names", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                   static_cast<DWORD>(bytes.size()));
    RegCloseKey(handle);
}

}  // namespace

// The remembered name goes first, then every known name not equal to it ignoring case: name "b"
// with names {"A", "B"} gives {"b", "A"}.
std::vector<std::wstring> RememberedCandidates(const std::wstring& name, const std::vector<std::wstring>& names)
{
    std::vector<std::wstring> candidates;
    if (!name.empty())
        candidates.push_back(name);
    for (const std::wstring& known : names)
        if (!EqualNoCase(known, name))
            candidates.push_back(known);
    return candidates;
}

// The primary always comes first, even when empty. Because the loop runs while start <= size, the
// piece after the last '|' is visited too: "x|PRIMARY||y" with primary "Primary" gives {Primary,
// x, y}.
std::vector<std::wstring> ServerNames(const std::wstring& primary, const std::wstring& serverList)
{
    std::vector<std::wstring> names{primary};
    size_t start = 0;
    while (start <= serverList.size())
    {
        size_t end = serverList.find(L'|', start);
        if (end == std::wstring::npos)
            end = serverList.size();
        std::wstring name = serverList.substr(start, end - start);
        // An empty name would end the stored list early.
        if (!name.empty() && !EqualNoCase(name, primary))
            names.push_back(name);
        start = end + 1;
    }
    return names;
}

// The setting is read in MiB and returned in bytes, so 256 gives 268435456.
size_t MovieMemoryLimit()
{
    return PartnerMemorySettingMb() * 1024 * 1024;
}

// Estimates a heap block as the request plus 8 bytes, rounded up to 16, and at least 32: 20 gives
// 32, 40 gives (40+8+15)&~15 = 48, and 0 costs nothing.
size_t AllocationBytes(size_t requested)
{
    return requested == 0 ? 0 : std::max<size_t>(32, (requested + 8 + 15) & ~size_t(15));
}

namespace {

// A text costs a block of its own only when it does not fit inside the string object.
size_t TextBytes(const std::wstring& text)
{
    // The characters that fit in the 16-byte inline buffer, leaving room for the terminator. With
    // a 4-byte wchar_t that is 3, and a capacity of 10 costs AllocationBytes(44) = 64.
    constexpr size_t kInside = 16 / sizeof(wchar_t) - 1;
    return text.capacity() <= kInside ? 0 : AllocationBytes((text.capacity() + 1) * sizeof(wchar_t));
}

template <typename T>
size_t ArrayBytes(const std::vector<T>& array)
{
    // Capacity, not size, is used, so reserved but unused slots count too.
    return AllocationBytes(array.capacity() * sizeof(T));
}

// An entry's block in a deque of entries (one entry per block, as they are larger than a tenth
// of a page) and its share of the deque's index, which doubles as it grows.
constexpr size_t kListSlotBytes = 2 * sizeof(void*);

}  // namespace

// The array's block plus each clip's three text blocks.
size_t ClipListBytes(const std::vector<cvClip>& clips)
{
    size_t bytes = ArrayBytes(clips);
    for (const cvClip& clip : clips)
        bytes += TextBytes(clip.text1) + TextBytes(clip.text2) + TextBytes(clip.text3);
    return bytes;
}

size_t MovieBytes(const cvMovie& movie)
{
    return TextBytes(movie.name) + TextBytes(movie.string2) + TextBytes(movie.typeName) +
           TextBytes(movie.string4) + ClipListBytes(movie.clips);
}

// The one size used wherever an entry is charged or released. An entry must be released by the
// same measure it was charged with, or m_movieBytes drifts from RecountMovieMemory; Settle covers
// entries that changed after they were counted.
size_t MovieEntryBytes(const WendleMovieEntry& entry)
{
    return AllocationBytes(sizeof(WendleMovieEntry)) + kListSlotBytes + MovieBytes(entry.movie) +
           TextBytes(entry.statusText) + ArrayBytes(entry.stages.weights) + ArrayBytes(entry.stages.progress);
}

// The observer and the callback are both built with the same client instance id.
CWendleAPI::CWendleAPI() : m_observer(ClientInstanceId()), m_callback(ClientInstanceId()) {}

CWendleAPI::~CWendleAPI()
{
    // The handlers work on this object's members: no frame may reach them once they go.
    m_callback.StopReceiver(nullptr);
    // The observer goes only after the receiver is stopped.
    m_observer.Disconnect();
}

// ---- initialisation ----

int32_t CWendleAPI::Initialise(const std::wstring& serverName)
{
    // Only a name that differs from the last good connection is tried on its own.
    std::wstring last = ReadRegString(CV_REG_API_KEY, L"LastGoodConnection");
    std::vector<std::wstring> candidates;
    // An empty name, or the same one as last time, falls back to the remembered server name
    // followed by the stored list.
    if (!serverName.empty() && serverName != last)
        candidates.push_back(serverName);
    else
        candidates = RememberedCandidates(ReadRegString(CV_REG_SERVER_KEY, L"Name"), ReadNames());

    std::wstring primary, serverList;
    bool connected = false;
    for (const std::wstring& candidate : candidates)
    {
        // Takes whatever StopReceiver reports for this candidate; it is never read.
        cvException dropped;
        // A candidate stops at its first failing step, and the next one is tried: only the
        // server's own refusal of the registration ends the search.
        {
            // The sync client lives only for this block. It asks the candidate for the primary
            // server and server list, and every later connection goes to that primary, not to the
            // candidate itself.
            cvCliSyncClient sync;
            int32_t result = sync.Connect(candidate);
            if (result >= 0)
                result = sync.GetPrimaryServer(primary);
            if (result >= 0)
                result = sync.GetServerList(serverList);
            if (result >= 0)
                result = m_observer.Reconnect(primary);
            if (result >= 0)
            {
                result = m_observer.RegisterClientType(kClientType);
                // Only an answered refusal ends the search. Both connections are torn down, the
                // flag is cleared, and 13 is returned; a failure nobody answered moves on to the
                // next candidate.
                if (result < 0 && m_observer.LastCallAnswered())
                {
                    m_observer.Disconnect();
                    m_callback.StopReceiver(&dropped);
                    m_callback.Close();
                    CAutoLock lock(m_apiLock);
                    m_callbackUp = false;
                    return 13;
                }
            }
            if (result >= 0)
            {
                // Any receiver left from an earlier candidate is stopped before the callback
                // connects again.
                m_callback.StopReceiver(&dropped);
                try
                {
                    result = m_callback.Connect(primary);
                }
                catch (const cvException& failure)
                {
                    // A thrown cvException is logged at level 4 with its message, module and line,
                    // and its code becomes the result.
                    CL_WriteLog(4, kApiSource, L"(cvCOM) %s, at %s (%d)", failure.Message().c_str(),
                                failure.Module().c_str(), static_cast<int>(failure.Line()));
                    result = failure.Code();
                }
                if (result >= 0)
                {
                    // The handlers' object is set and m_callbackUp raised before the receiver
                    // starts; CallbackConnected reads that flag.
                    m_callback.SetAPI(this);
                    {
                        CAutoLock lock(m_apiLock);
                        m_callbackUp = true;
                    }
                    result = m_callback.StartReceiver();
                }
            }
            if (result >= 0)
                connected = true;
        }
        if (connected)
            break;
        // A failed candidate leaves neither connection nor flag behind for the next one.
        m_observer.Disconnect();
        m_callback.StopReceiver(&dropped);
        m_callback.Close();
        CAutoLock lock(m_apiLock);
        m_callbackUp = false;
    }
    // An empty candidate list also gives 2.
    if (!connected)
        return 2;

    {
        CAutoLock lock(m_apiLock);
        // The limit is read again on each successful connect, and the next refusal is logged
        // again.
        m_movieLimit = MovieMemoryLimit();
        m_limitLogged = false;
    }
    std::vector<std::wstring> names = ServerNames(primary, serverList);
    WriteRegString(CV_REG_SERVER_KEY, L"Name", primary);
    WriteNames(names);
    // The argument is what gets stored, even when it is empty and the connection came from the
    // remembered names.
    WriteRegString(CV_REG_API_KEY, L"LastGoodConnection", serverName);
    // Initialise returns whatever InitialLoad returns once connected.
    return InitialLoad();
}

int32_t CWendleAPI::InitialLoad()
{
    CAutoLock lock(m_apiLock);
    m_servers.clear();
    // The master lists are cleared, so only the queues, which survive a reload, stay counted.
    m_movieBytes = 0;
    for (int32_t bit : {CV_QUEUE_NEW, CV_QUEUE_STATE, CV_QUEUE_TRANSFERRING, CV_QUEUE_REMOVED})
        for (const WendleMovieEntry& entry : *Queue(bit))
            m_movieBytes += MovieEntryBytes(entry);
    std::vector<cvServer> listed;
    if (m_observer.GetSrcServers(listed) != 0)
        return 5;
    for (const cvServer& record : listed)
    {
        Server server;
        server.serverId = record.serverId;
        server.state = record.state;
        for (const cvVolume& volume : record.volumes)
            server.volumes.push_back(Volume{volume, {}, {}});
        server.isSource = true;
        m_servers.push_back(std::move(server));
    }
    listed.clear();
    if (m_observer.GetDestServers(listed) != 0)
        return 5;
    for (const cvServer& record : listed)
    {
        // A server in both lists is kept once, with both flags, and with the volumes of its source
        // record.
        auto found = std::find_if(m_servers.begin(), m_servers.end(),
                                  [&](const Server& server) { return server.serverId == record.serverId; });
        if (found != m_servers.end())
        {
            found->isDestination = true;
            continue;
        }
        Server server;
        server.serverId = record.serverId;
        server.state = record.state;
        for (const cvVolume& volume : record.volumes)
            server.volumes.push_back(Volume{volume, {}, {}});
        server.isDestination = true;
        m_servers.push_back(std::move(server));
    }
    for (Server& server : m_servers)
        for (Volume& volume : server.volumes)
        {
            // A failed source listing skips the destination listing of the same volume. Per-volume
            // results never change the 0 returned.
            int32_t result = 0;
            if (server.isSource)
                ListVolume(volume, true, result);
            if (server.isDestination && result >= 0)
                ListVolume(volume, false, result);
        }
    return 0;
}

void CWendleAPI::ListVolume(Volume& volume, bool source, int32_t& result)
{
    MovieList& list = source ? volume.source : volume.destination;
    std::vector<cvMovie> batch;
    // The first batch is asked per volume; GetNextMovies then continues whichever listing was
    // started last.
    result = source ? m_observer.GetFirstSrcMovies(volume.volume.volumeId, CV_MOVIE_BATCH, batch)
                    : m_observer.GetFirstDestMovies(volume.volume.volumeId, CV_MOVIE_BATCH, batch);
    for (;;)
    {
        // A batch counts when its exchange succeeded; a positive result is the end of the listing.
        if (result < 0)
            return;
        for (cvMovie& movie : batch)
        {
            // Movies past the per-volume cap are dropped without being charged.
            if (list.size() >= CV_VOLUME_MOVIE_LIMIT)
                break;
            WendleMovieEntry entry;
            entry.movie = std::move(movie);
            // Past the memory limit the listing fails as a failed call would.
            if (!Admit(MovieEntryBytes(entry), L"movie listing"))
            {
                result = CV_E_FAIL;
                return;
            }
            list.push_back(std::move(entry));
        }
        if (result > 0)
            return;
        if (batch.empty() || list.size() >= CV_VOLUME_MOVIE_LIMIT)
        {
            // A server that goes on answering nothing (or more than we keep) ends its listing here.
            CL_WriteLog(4, kSource, L"Movie listing of volume %d ended after %d movies", volume.volume.volumeId,
                        static_cast<int>(list.size()));
            return;
        }
        result = m_observer.GetNextMovies(CV_MOVIE_BATCH, batch);
    }
}

// The notification registration (m_event, m_mask) is kept; the connections, lists, queues and the
// count all go.
int32_t CWendleAPI::Uninitialise()
{
    CL_WriteLog(6, kApiSource, L"Uninitalise ...");
    m_observer.Disconnect();
    cvException dropped;
    m_callback.StopReceiver(&dropped);
    m_callback.Close();
    CAutoLock lock(m_apiLock);
    m_callbackUp = false;
    m_servers.clear();
    m_new.clear();
    m_state.clear();
    m_transferring.clear();
    m_removed.clear();
    m_movieBytes = 0;
    return 0;
}

// ---- lookups and queues ----

WendleMovieEntry* CWendleAPI::FindFetchedInNew(int32_t movieId)
{
    // Entries marked added are passed over; only movies that came in unmarked are found here.
    for (WendleMovieEntry& entry : m_new)
        if (!entry.added && entry.movie.movieId == movieId)
            return &entry;
    return nullptr;
}

// The first match in server, then volume, order, with source before destination.
WendleMovieEntry* CWendleAPI::FindInMaster(int32_t movieId)
{
    for (Server& server : m_servers)
        for (Volume& volume : server.volumes)
            for (MovieList* list : {&volume.source, &volume.destination})
                for (WendleMovieEntry& entry : *list)
                    if (entry.movie.movieId == movieId)
                        return &entry;
    return nullptr;
}

// The search order is the transferring queue, then unmarked new entries, then the master lists;
// place tells which one matched.
WendleMovieEntry* CWendleAPI::Find(int32_t movieId, Place& place)
{
    for (WendleMovieEntry& entry : m_transferring)
        if (entry.movie.movieId == movieId)
        {
            place = Place::Transferring;
            return &entry;
        }
    if (WendleMovieEntry* entry = FindFetchedInNew(movieId))
    {
        place = Place::New;
        return entry;
    }
    if (WendleMovieEntry* entry = FindInMaster(movieId))
    {
        place = Place::Master;
        return entry;
    }
    place = Place::None;
    return nullptr;
}

// A copy goes through Push, so nullptr means the memory limit refused it.
WendleMovieEntry* CWendleAPI::ToTransferring(const WendleMovieEntry& entry)
{
    if (!Push(CV_QUEUE_TRANSFERRING, entry))
        return nullptr;
    return &m_transferring.back();
}

WendleMovieEntry* CWendleAPI::FindForTransfer(int32_t movieId, Place& place)
{
    WendleMovieEntry* entry = Find(movieId, place);
    // An entry found elsewhere is copied, and the original stays where it was.
    if (entry && place != Place::Transferring)
        entry = ToTransferring(*entry);
    return entry;
}

// The first volume with that id; owner is set, or set to null when there is no match.
CWendleAPI::Volume* CWendleAPI::FindVolume(int32_t volumeId, Server** owner)
{
    for (Server& server : m_servers)
        for (Volume& volume : server.volumes)
            if (volume.volume.volumeId == volumeId)
            {
                if (owner)
                    *owner = &server;
                return &volume;
            }
    if (owner)
        *owner = nullptr;
    return nullptr;
}

// Push and TakeFromQueue dereference this without a check, so only the four queue bits may reach
// them.
std::deque<WendleMovieEntry>* CWendleAPI::Queue(int32_t bit)
{
    switch (bit)
    {
    case CV_QUEUE_NEW: return &m_new;
    case CV_QUEUE_STATE: return &m_state;
    case CV_QUEUE_TRANSFERRING: return &m_transferring;
    case CV_QUEUE_REMOVED: return &m_removed;
    default: return nullptr;
    }
}

bool CWendleAPI::Admit(size_t bytes, const wchar_t* what)
{
    // Written so nothing overflows: with a limit of 100 and 30 bytes asked, 70 used is admitted up
    // to 100, while 71 used is refused.
    if (bytes <= m_movieLimit && m_movieBytes <= m_movieLimit - bytes)
    {
        m_movieBytes += bytes;
        // A success ends the current run of refusals, so the next refusal is logged.
        m_limitLogged = false;
        return true;
    }
    // Once for each run of refusals: a partner that keeps sending must not flood the log.
    if (!m_limitLogged)
        CL_WriteLog(3, kSource, L"Movie memory limit of %d MiB reached: %s refused", static_cast<int>(m_movieLimit >> 20),
                    what);
    m_limitLogged = true;
    return false;
}

void CWendleAPI::Settle(const WendleMovieEntry& entry, size_t counted)
{
    // An entry counted at 96 that now measures 128 is charged 32 more.
    const size_t now = MovieEntryBytes(entry);
    if (now >= counted)
        Charge(now - counted);
    else
        Release(counted - now);
}

bool CWendleAPI::Push(int32_t bit, WendleMovieEntry entry)
{
    // A refused entry never enters the queue.
    if (!Admit(MovieEntryBytes(entry), L"queued movie"))
        return false;
    std::deque<WendleMovieEntry>& queue = *Queue(bit);
    queue.push_back(std::move(entry));
    // The oldest entries go as a listing's drain takes them (master lists updated), so a queue
    // nobody reads stays bounded. Only the front is taken: the entry just added stays.
    size_t limit = (m_mask & bit) ? CV_REGISTERED_QUEUE_LIMIT : CV_UNREGISTERED_QUEUE_LIMIT;
    while (queue.size() > limit)
        TakeFromQueue(bit, nullptr);
    return true;
}

int32_t CWendleAPI::ChangedBits()
{
    int32_t bits = 0;
    for (int32_t bit : {CV_QUEUE_NEW, CV_QUEUE_STATE, CV_QUEUE_TRANSFERRING, CV_QUEUE_REMOVED})
        if (!Queue(bit)->empty())
            bits |= bit;
    return bits;
}

void CWendleAPI::Signal()
{
    // The event is set only when one is registered and a non-empty queue is in the mask.
    if (m_event && (ChangedBits() & m_mask) != 0)
        m_event->Set();
}

size_t CWendleAPI::MasterCount(int32_t volumeId, bool source)
{
    CAutoLock lock(m_apiLock);
    Volume* volume = FindVolume(volumeId, nullptr);
    // 0 for a volume id no server has.
    return volume ? (source ? volume->source.size() : volume->destination.size()) : 0;
}

size_t CWendleAPI::MovieMemory()
{
    CAutoLock lock(m_apiLock);
    return m_movieBytes;
}

// Built from scratch, independent of m_movieBytes, so the two can be compared.
size_t CWendleAPI::RecountMovieMemory()
{
    CAutoLock lock(m_apiLock);
    size_t bytes = 0;
    for (const Server& server : m_servers)
        for (const Volume& volume : server.volumes)
            for (const MovieList* list : {&volume.source, &volume.destination})
                for (const WendleMovieEntry& entry : *list)
                    bytes += MovieEntryBytes(entry);
    for (int32_t bit : {CV_QUEUE_NEW, CV_QUEUE_STATE, CV_QUEUE_TRANSFERRING, CV_QUEUE_REMOVED})
        for (const WendleMovieEntry& entry : *Queue(bit))
            bytes += MovieEntryBytes(entry);
    return bytes;
}

size_t CWendleAPI::QueueLength(int32_t bit)
{
    CAutoLock lock(m_apiLock);
    std::deque<WendleMovieEntry>* queue = Queue(bit);
    return queue ? queue->size() : 0;
}

// ---- reports ----

int32_t CWendleAPI::StagePercent(WendleMovieEntry& entry)
{
    if (!entry.movie.clips.empty())
    {
        // A clip-weighted value updates the entry's transfer stage only when it is positive, and
        // that changes the entry in place.
        int32_t weighted = ClipWeightedPercent(entry.movie.clips);
        if (weighted > 0)
            entry.stages.TransferProgress(weighted);
    }
    int32_t percent = entry.stages.Percent();
    CL_WriteLog(7, kSource, L"Calculated movie percent complete as %d", percent);
    return percent;
}

void CWendleAPI::Report(const WendleMovieEntry& entry, int32_t stateCode, WendleMovieReport& report)
{
    const cvMovie& movie = entry.movie;
    report.movieId = movie.movieId;
    report.name = movie.name;
    // Reduced modulo 2^32, then read as signed.
    report.quantityB = static_cast<int32_t>(static_cast<uint32_t>(movie.quantityB));
    report.quantityA = static_cast<int32_t>(static_cast<uint32_t>(movie.quantityA));
    report.created = MovieDateText(movie.created);
    report.typeText = MovieTypeText(movie);
    report.enumC = movie.enumC;
    // Percent and stateValue are left to the caller; serverId is 0 when no server has the movie's
    // volume.
    report.stateCode = stateCode;
    report.statusText = entry.statusText;
    Server* server = nullptr;
    FindVolume(movie.volumeId, &server);
    report.serverId = server ? server->serverId : 0;
    report.volumeId = movie.volumeId;
}

void CWendleAPI::TakeFromQueue(int32_t bit, WendleMovieReport* out)
{
    // The queue must not be empty. Push meets this by taking only while the size is over the
    // limit, and GetNextMovie checks before taking.
    std::deque<WendleMovieEntry>& queue = *Queue(bit);
    WendleMovieEntry entry = std::move(queue.front());
    queue.pop_front();
    // The entry leaves the queue; what it puts in the master lists replaces no more than that.
    const size_t entryBytes = MovieEntryBytes(entry);
    // The queue's charge is dropped first; each copy written to a master list is then charged at
    // its own size.
    Release(entryBytes);
    WendleMovieReport report;
    bool defaulted = false;
    int32_t code = 0;
    const int32_t state = entry.movie.state;
    Volume* volume = FindVolume(entry.movie.volumeId, nullptr);
    auto sameId = [&](const WendleMovieEntry& other) { return other.movie.movieId == entry.movie.movieId; };
    // A copy in a list is counted as it is stored (a copy's texts and arrays are as long as
    // they need to be).
    auto replace = [&](WendleMovieEntry& old) {
        // The old copy's size is released and the new copy's size charged, so the count follows
        // the stored copy.
        Release(MovieEntryBytes(old));
        old = entry;
        Charge(MovieEntryBytes(old));
    };
    auto replaceOrAppend = [&](MovieList& list) {
        auto found = std::find_if(list.begin(), list.end(), sameId);
        if (found != list.end())
            replace(*found);
        else if (list.size() < CV_VOLUME_MOVIE_LIMIT)
        {
            // A new movie is appended only under the per-volume cap; past the cap it is reported
            // but not kept.
            list.push_back(entry);
            Charge(MovieEntryBytes(list.back()));
        }
    };
    auto eraseFrom = [&](MovieList& list) {
        std::erase_if(list, [&](const WendleMovieEntry& other) {
            if (!sameId(other))
                return false;
            Release(MovieEntryBytes(other));
            return true;
        });
    };
    switch (bit)
    {
    case CV_QUEUE_TRANSFERRING:
        code = TransferStateCode(state, &defaulted);
        if (defaulted)
            CL_WriteLog(7, kSource, L"_getNextTransferringMovie - Defaulting to error state - movie def state = %d", state);
        report.percent = ReportsPercent(state) ? StagePercent(entry) : 0;
        report.stateValue = 0;
        if (volume)
        {
            auto found = std::find_if(volume->destination.begin(), volume->destination.end(), sameId);
            if (found != volume->destination.end())
            {
                // An error state removes the destination copy; otherwise the copy is replaced. A
                // transferring movie that has no copy is never appended.
                if (code == CV_MOVIE_ERROR)
                {
                    Release(MovieEntryBytes(*found));
                    volume->destination.erase(found);
                }
                else
                    replace(*found);
            }
        }
        break;
    case CV_QUEUE_NEW:
        if (entry.added)
        {
            // Added entries take the source state and go to the source list; the others take the
            // transfer state and go to the destination list.
            code = SourceStateCode(entry.movie);
            report.percent = 0;
        }
        else
        {
            code = TransferStateCode(state, &defaulted);
            if (defaulted)
                CL_WriteLog(7, kSource, L"_getNextNewMovie - Defaulting to error state - movie def state = %d", state);
            report.percent = ReportsPercent(state) ? StagePercent(entry) : 0;
        }
        // stateValue is reported only for codes 2 and 3.
        report.stateValue = (code == 2 || code == 3) ? entry.movie.stateValue : 0;
        if (volume)
            replaceOrAppend(entry.added ? volume->source : volume->destination);
        break;
    case CV_QUEUE_STATE:
        // State 2 maps to 2, 7 to 3, and anything else to the error code. Only the two state
        // fields are copied, so the charged size stays the same.
        code = state == 2 ? 2 : state == 7 ? 3 : CV_MOVIE_ERROR;
        report.stateValue = entry.movie.stateValue;
        report.percent = 0;
        if (volume)
        {
            auto found = std::find_if(volume->destination.begin(), volume->destination.end(), sameId);
            if (found != volume->destination.end())
            {
                found->movie.state = entry.movie.state;
                found->movie.stateValue = entry.movie.stateValue;
            }
        }
        break;
    case CV_QUEUE_REMOVED:
        code = 0;
        report.stateValue = 0;
        report.percent = 0;
        if (volume)
        {
            // The movie leaves both lists, and each copy's size is released.
            eraseFrom(volume->source);
            eraseFrom(volume->destination);
        }
        break;
    default:
        return;
    }
    // Push's trimming passes null, so trimmed entries still update the master lists but give no
    // report.
    if (out)
    {
        Report(entry, code, report);
        *out = std::move(report);
    }
}

// ---- registration and enumeration ----

int32_t CWendleAPI::RegisterForNotification(int32_t mask, const std::wstring& eventName)
{
    // Handlers read the registration under the API lock, so it changes under it too.
    CAutoLock lock(m_apiLock);
    // Cleared first, so a mask of 0 or an event that fails to open leaves no registration; the
    // failure returns 10.
    m_event = nullptr;
    m_mask = 0;
    if (mask == 0)
        return 0;
    CEvent* event = OpenExistingNamedEvent(eventName);
    if (!event)
        return 10;
    m_event = event;
    m_mask = mask;
    return 0;
}

bool CWendleAPI::CallbackConnected()
{
    CAutoLock lock(m_apiLock);
    return m_callbackUp;
}

int32_t CWendleAPI::MoviesChanged(int32_t& mask)
{
    CAutoLock lock(m_apiLock);
    // The non-empty queues, limited to the registered mask; the call always returns 0.
    mask = ChangedBits() & m_mask;
    return 0;
}

int32_t CWendleAPI::GetFirstMovie(int32_t listType, int32_t volumeId, WendleMovieReport& report)
{
    CAutoLock lock(m_apiLock);
    if (listType == CV_LIST_SOURCE || listType == CV_LIST_DESTINATION)
    {
        // Queues outside the mask are drained first, so the master list shows every pending change
        // before it is walked.
        for (int32_t bit : {CV_QUEUE_NEW, CV_QUEUE_STATE, CV_QUEUE_TRANSFERRING, CV_QUEUE_REMOVED})
            if (!(m_mask & bit))
                while (!Queue(bit)->empty())
                    TakeFromQueue(bit, nullptr);
        if (!FindVolume(volumeId, nullptr))
            return 3;
        m_cursorVolume = volumeId;
        m_cursorPosition = 0;
    }
    // Any value is stored; an unknown one makes GetNextMovie return 9. Since GetNextMovie takes
    // m_apiLock again, that lock must allow re-entry from the same thread.
    m_listType = listType;
    return GetNextMovie(report);
}

int32_t CWendleAPI::GetNextMovie(WendleMovieReport& report)
{
    CAutoLock lock(m_apiLock);
    switch (m_listType)
    {
    case CV_QUEUE_NEW: case CV_QUEUE_STATE: case CV_QUEUE_TRANSFERRING: case CV_QUEUE_REMOVED:
        // 8 means the end of the listing, here an empty queue.
        if (Queue(m_listType)->empty())
            return 8;
        TakeFromQueue(m_listType, &report);
        return 0;
    case CV_LIST_SOURCE: case CV_LIST_DESTINATION:
    {
        Volume* volume = FindVolume(m_cursorVolume, nullptr);
        if (!volume)
            return 8;
        MovieList& list = m_listType == CV_LIST_SOURCE ? volume->source : volume->destination;
        // The cursor is an index, so a list made shorter by a drain between calls simply ends
        // sooner.
        if (m_cursorPosition >= list.size())
            return 8;
        WendleMovieEntry& entry = list[m_cursorPosition++];
        int32_t code = 0;
        if (m_listType == CV_LIST_SOURCE)
        {
            code = SourceStateCode(entry.movie);
            report.percent = 0;
        }
        else
        {
            bool defaulted = false;
            code = TransferStateCode(entry.movie.state, &defaulted);
            if (defaulted)
                CL_WriteLog(7, kSource, L"_getNextMovieFromVolume - Defaulting to error state - movie def state = %d",
                            entry.movie.state);
            // StagePercent may change the stored entry's stages while the list is walked.
            report.percent = ReportsPercent(entry.movie.state) ? StagePercent(entry) : 0;
        }
        report.stateValue = (code == 2 || code == 3) ? entry.movie.stateValue : 0;
        Report(entry, code, report);
        return 0;
    }
    default:
        return 9;
    }
}

void CWendleAPI::ServerStatus(int64_t& seconds, bool& connected)
{
    // Guarded by m_statusLock, not m_apiLock.
    CAutoLock lock(m_statusLock);
    seconds = m_statusTime;
    connected = m_statusConnected;
}
