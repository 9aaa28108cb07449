// The notification handlers of the client object: each runs on the receiver thread under the
// API lock (the server-connection one excepted) and ends by setting the event when a registered
// queue holds entries.
#include <algorithm>
#include "partner/CorvaneLog/CorvaneLog.h"
#include "partner/cvAPI/WendleAPI.h"
#include "platform/Files.h"

namespace {

// The source name that every log line of these handlers carries.
constexpr wchar_t kSource[] = L"APIAPI";
// The most clips a movie's list can reach through a fetch in the clip-update handler; a fetch adds
// clips only while the list plus the clips already chosen stays below it.
constexpr size_t kClipLimit = 65535;

// Turns the place numbers that FindForProgress passes (1 transferring, 2 new, 3 master) into log
// text; any number but 1 or 2 reads as Master.
const wchar_t* PlaceName(int place)
{
    switch (place)
    {
    case 1: return L"Transferring";
    case 2: return L"New";
    default: return L"Master";
    }
}

}  // namespace

// Sets the state of the first server with that id. An unknown id changes nothing, and no event is
// set because no queue changes.
void CWendleAPI::OnServerState(int32_t serverId, int32_t state)
{
    CAutoLock lock(m_apiLock);
    for (Server& server : m_servers)
        if (server.serverId == serverId)
        {
            server.state = state;
            break;
        }
}

// Each added movie goes onto the new queue marked as added. An earlier added entry of the same
// movie there is replaced, and its stages carry over; otherwise the stages come from the master
// copy, if one exists.
void CWendleAPI::OnMoviesAdded(const std::vector<cvMovie>& movies)
{
    CAutoLock lock(m_apiLock);
    for (const cvMovie& movie : movies)
    {
        WendleMovieEntry entry;
        entry.movie = movie;
        entry.added = true;
        auto queued = std::find_if(m_new.begin(), m_new.end(), [&](const WendleMovieEntry& other) {
            return other.added && other.movie.movieId == movie.movieId;
        });
        if (queued != m_new.end())
        {
            entry.stages = queued->stages;
            // The replaced entry's bytes leave the count before Push admits the new one. If the
            // limit refuses the new entry, the movie leaves the queue.
            Release(MovieEntryBytes(*queued));
            m_new.erase(queued);
        }
        else
        {
            WendleMovieEntry* known = FindInMaster(movie.movieId);
            if (known)
                entry.stages = known->stages;
        }
        Push(CV_QUEUE_NEW, std::move(entry));
    }
    Signal();
}

void CWendleAPI::OnMoviesRemoved(const std::vector<cvMovie>& movies)
{
    CAutoLock lock(m_apiLock);
    for (const cvMovie& movie : movies)
    {
        // Drops the first entry of the movie from each of the three queues. This clears stale
        // progress, state or new reports before the removal is queued.
        for (std::deque<WendleMovieEntry>* queue : {&m_transferring, &m_state, &m_new})
        {
            auto found = std::find_if(queue->begin(), queue->end(), [&](const WendleMovieEntry& other) {
                return other.movie.movieId == movie.movieId;
            });
            if (found != queue->end())
            {
                Release(MovieEntryBytes(*found));
                queue->erase(found);
            }
        }
        WendleMovieEntry entry;
        entry.movie = movie;
        Push(CV_QUEUE_REMOVED, std::move(entry));
    }
    Signal();
}

void CWendleAPI::OnClipUpdate(int32_t movieId, int32_t clipId, int32_t firstPercent, int32_t clipPercent,
                              int32_t recordingValue)
{
    CAutoLock lock(m_apiLock);
    CL_WriteLog(7, kSource, L"Got Clip Update %d %d %d%% %d%%", movieId, clipId, firstPercent, clipPercent);
    Place place = Place::None;
    // A movie on the new queue or in a master list is copied to the transferring queue. From then
    // on, the updates below change that copy and not the original.
    WendleMovieEntry* entry = Find(movieId, place);
    if (entry)
    {
        CL_WriteLog(7, kSource, place == Place::Transferring ? L"Found on Transferring List"
                                : place == Place::New        ? L"Found on New Movies List"
                                                             : L"Found on Master List");
        if (place != Place::Transferring)
            entry = ToTransferring(*entry);
    }
    else
    {
        CL_WriteLog(7, kSource, L"Never seen before during Clip Update - creating first");
        entry = FetchIntoNew(movieId);
        if (!entry)
        {
            CL_WriteLog(7, kSource, L"Oops, created but not found on New List");
            return;
        }
        CL_WriteLog(7, kSource, L"OK, now found on New Movies List");
        entry = ToTransferring(*entry);
    }
    if (!entry)
        return;  // past the memory limit, logged
    if (recordingValue != 0)
    {
        CL_WriteLog(7, kSource, L"TWR!!!");
        entry->movie.state = 6;
        // The value is widened with its sign kept before the conversion. A negative recording
        // value therefore becomes a very large unsigned quantity.
        entry->movie.quantityA = static_cast<uint64_t>(static_cast<int64_t>(recordingValue));
    }
    else
    {
        CL_WriteLog(7, kSource, L"Updating Transferring Movie to Transferring");
        entry->movie.state = 3;
    }
    std::vector<cvClip>& clips = entry->movie.clips;
    auto hasClip = [&](int32_t id) {
        return std::any_of(clips.begin(), clips.end(), [&](const cvClip& clip) { return clip.clipId == id; });
    };
    if (hasClip(clipId))
        CL_WriteLog(7, kSource, L"Found Clip");
    else
    {
        CL_WriteLog(7, kSource, L"Didn't find clip - updating clips from DB");
        cvMovie fetched;
        if (m_observer.GetMovie(movieId, fetched) == 0)
        {
            // Clips of the fetched movie that the entry lacks. For example, with 65533 clips held
            // and 4 new ones fetched, only the first 2 are taken.
            std::vector<const cvClip*> added;
            for (const cvClip& clip : fetched.clips)
                if (!hasClip(clip.clipId) && clips.size() + added.size() < kClipLimit)
                    added.push_back(&clip);
            if (!added.empty())
            {
                // The grown clip list is made whole first, so what it costs is known before it is
                // taken: the fetch counts whole or fails as a failed call would.
                std::vector<cvClip> grown;
                grown.reserve(clips.size() + added.size());
                grown.insert(grown.end(), clips.begin(), clips.end());
                for (const cvClip* clip : added)
                    grown.push_back(*clip);
                const size_t before = ClipListBytes(clips), after = ClipListBytes(grown);
                // Example: if the clip list counts 1000 bytes before and 1400 after, 400 must be
                // admitted. If it would count fewer after, the difference is released and nothing
                // is refused.
                if (after <= before || Admit(after - before, L"fetched clips"))
                {
                    if (after < before)
                        Release(before - after);
                    clips.swap(grown);
                }
            }
        }
    }
    for (cvClip& clip : clips)
        if (clip.clipId == clipId)
            clip.percent = std::clamp(clipPercent, 0, 100);
    // all_of is true for an empty clip list. A movie whose clip list is empty after the fetch is
    // marked complete unless it has a post stage.
    bool allDone = std::all_of(clips.begin(), clips.end(), [](const cvClip& clip) { return clip.percent == 100; });
    if (allDone && !entry->stages.postStage)
    {
        CL_WriteLog(7, kSource, L"All clips seen as complete, set movie /'%s/' (%d) to complete",
                    entry->movie.name.c_str(), movieId);
        entry->movie.state = 4;
    }
    Signal();
}

void CWendleAPI::OnMovieFailed(int32_t movieId, int32_t resultCode)
{
    CAutoLock lock(m_apiLock);
    CL_WriteLog(7, kSource, L"Got Movie %d Failed", movieId);
    Place place = Place::None;
    // A null entry with a place set means the copy to the transferring queue was refused. Only a
    // null entry with no place leads to the fetch below.
    WendleMovieEntry* entry = FindForTransfer(movieId, place);
    if (!entry && place == Place::None)
    {
        // The plug-in finds its waiting restore by the movie's name: fetch it before reporting.
        entry = FetchIntoNew(movieId);
        if (entry)
            entry = ToTransferring(*entry);
        else
        {
            // When the observer cannot supply the movie, a placeholder under that id and a fixed
            // name still reports the failure.
            WendleMovieEntry failed;
            failed.movie.movieId = movieId;
            failed.movie.name = L"[Failed Movie]";
            entry = ToTransferring(failed);
        }
    }
    if (!entry)
        return;  // past the memory limit, logged
    entry->movie.state = 1;
    // A result text is short: it replaces the old one without a check of its own.
    const size_t counted = MovieEntryBytes(*entry);
    entry->statusText = MovieResultText(resultCode);
    Settle(*entry, counted);
    Signal();
}

void CWendleAPI::OnMovieStates(const std::vector<cvMovieState>& states)
{
    CAutoLock lock(m_apiLock);
    for (const cvMovieState& triple : states)
    {
        // A state entry reports 7 when the triple carries an error flag and 2 otherwise.
        int32_t state = triple.errorFlag != 0 ? 7 : 2;
        auto queued = std::find_if(m_state.begin(), m_state.end(), [&](const WendleMovieEntry& other) {
            return other.movie.movieId == triple.movieId;
        });
        if (queued != m_state.end())
        {
            // A movie already waiting on the state queue is updated in place. Its later states
            // overwrite earlier ones rather than queueing one report per notification.
            queued->movie.state = state;
            queued->movie.stateValue = triple.stateValue;
            continue;
        }
        WendleMovieEntry* found = FindFetchedInNew(triple.movieId);
        if (!found)
            found = FindInMaster(triple.movieId);
        if (!found)
            continue;
        WendleMovieEntry copy = *found;
        copy.movie.state = state;
        copy.movie.stateValue = triple.stateValue;
        Push(CV_QUEUE_STATE, std::move(copy));
    }
    Signal();
}

void CWendleAPI::OnMovieCreated(int32_t movieId)
{
    CAutoLock lock(m_apiLock);
    CL_WriteLog(7, kSource, L"Got Movie Created %d", movieId);
    WendleMovieEntry entry;
    // A failed fetch ends the handler with nothing queued and no event set.
    if (m_observer.GetMovie(movieId, entry.movie) != 0)
        return;
    // Marks the entry as fetched, which is what FindFetchedInNew looks for, as opposed to an added
    // report.
    entry.added = false;
    if (WendleMovieEntry* queued = FindFetchedInNew(movieId))
    {
        // The fetched movie takes the place of the older copy, or fails as a failed fetch.
        const size_t old = MovieEntryBytes(*queued);
        const size_t fetched = MovieEntryBytes(entry);
        Release(old);
        if (!Admit(fetched, L"fetched movie"))
        {
            // The old copy stays, so its bytes go back into the count. The total is then as it was
            // before the fetch.
            Charge(old);
            return;
        }
        *queued = std::move(entry);
        Settle(*queued, fetched);
    }
    else if (!Push(CV_QUEUE_NEW, std::move(entry)))
        return;
    Signal();
}

WendleMovieEntry* CWendleAPI::FetchIntoNew(int32_t movieId)
{
    // Re-enters the API lock, which is recursive. The result is null when the fetch failed or the
    // limit refused the entry.
    OnMovieCreated(movieId);
    return FindFetchedInNew(movieId);
}

void CWendleAPI::OnMovieComplete(int32_t movieId)
{
    CAutoLock lock(m_apiLock);
    CL_WriteLog(7, kSource, L"Got Movie Complete %d", movieId);
    Place place = Place::None;
    WendleMovieEntry* entry = FindForTransfer(movieId, place);
    if (!entry && place == Place::None)
    {
        // Unlike the failed handler, an unseen movie that cannot be fetched is dropped with no
        // placeholder.
        entry = FetchIntoNew(movieId);
        if (entry)
            entry = ToTransferring(*entry);
    }
    if (!entry)
        return;
    entry->movie.state = 4;
    entry->stages.TransferProgress(100);
    Signal();
}

void CWendleAPI::OnMovieUpdate(int32_t movieId, int32_t updateValue)
{
    CAutoLock lock(m_apiLock);
    Place place = Place::None;
    WendleMovieEntry* entry = Find(movieId, place);
    if (!entry)
    {
        CL_WriteLog(7, kSource, L"Creating Movie %d as part of a Movie Update", movieId);
        entry = FetchIntoNew(movieId);
        if (!entry)
        {
            CL_WriteLog(7, kSource, L"Oops, created but not found on New List");
            return;
        }
    }
    // Only update value 7 changes the entry (to state 3), and it changes it wherever it was found.
    // Other values just make sure the movie is known. This handler sets no event.
    if (updateValue == 7)
        entry->movie.state = 3;
}

void CWendleAPI::OnServerConnection(uint8_t flag)
{
    bool connected = flag != 0;
    // A disconnect flag counts only while the observer still answers with a nonzero version.
    // Otherwise the loss is logged and the status record keeps its last time and flag.
    if (!connected)
    {
        int32_t version = 0;
        int32_t result = m_observer.GetObserverVersion(version);
        if (result != 0 || version == 0)
        {
            CL_WriteLog(4, kSource, L"Lost Wendle Server observer control connection");
            return;
        }
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    // The record keeps whole seconds in Unix time; the nanoseconds are discarded.
    UnixFromFileTime(now, seconds, nanoseconds);
    // The status lock is taken alone, without the API lock, as the header's lock order requires.
    CAutoLock lock(m_statusLock);
    m_statusTime = seconds;
    m_statusConnected = connected;
}

// The lookup of the progress handlers, with its log lines; runs the movie-created handler for an
// unseen movie. Null (logged at level 3) when the movie can't be had.
WendleMovieEntry* CWendleAPI::FindForProgress(int32_t movieId, Place& place)
{
    WendleMovieEntry* entry = Find(movieId, place);
    if (entry)
        CL_WriteLog(7, kSource, L"Movie %d found on %s list", movieId, PlaceName(place == Place::Transferring ? 1 : place == Place::New ? 2 : 3));
    else
    {
        CL_WriteLog(7, kSource, L"Movie %d not found", movieId);
        entry = FetchIntoNew(movieId);
        // After a fetch the place is New even when the fetch failed; callers test the entry for
        // null first.
        place = Place::New;
        if (!entry)
        {
            CL_WriteLog(7, kSource, L"Oops, created but not found on New List");
            CL_WriteLog(3, kSource, L"%s", L"Movie created but not found on New List");
        }
    }
    return entry;
}

void CWendleAPI::OnProgressStages(int32_t movieId, uint8_t flag, uint32_t weight)
{
    CAutoLock lock(m_apiLock);
    Place place = Place::None;
    WendleMovieEntry* entry = FindForProgress(movieId, place);
    if (!entry)
        return;
    const size_t counted = MovieEntryBytes(*entry);
    // A nonzero flag sets the pre-stage weight and zero sets the post-stage weight. The entry
    // stays where it was found and is not copied to the transferring queue.
    if (flag != 0)
        entry->stages.SetPreStage(weight);
    else
        entry->stages.SetPostStage(weight);
    Settle(*entry, counted);
    Signal();
}

void CWendleAPI::OnNonTransferProgress(int32_t movieId, int32_t percent)
{
    CAutoLock lock(m_apiLock);
    CL_WriteLog(7, kSource, L"Got Non Transfer Progress %d %d%%", movieId, percent);
    Place place = Place::None;
    WendleMovieEntry* entry = FindForProgress(movieId, place);
    if (!entry)
        return;
    if (place != Place::Transferring)
        entry = ToTransferring(*entry);
    if (!entry)
        return;  // past the memory limit, logged
    // The movie reads as transferring (3) until the combined stage percent reaches 100, when it
    // becomes complete (4).
    entry->movie.state = 3;
    entry->stages.NonTransferProgress(percent);
    if (entry->stages.Percent() == 100)
        entry->movie.state = 4;
    Signal();
}

void CWendleAPI::OnCallbackLost()
{
    // The log line is written before the lock is taken.
    CL_WriteLog(4, kSource, L"Lost Wendle Server callback connection");
    CAutoLock lock(m_apiLock);
    m_callbackUp = false;
    // The caller waits for the event: it must hear that nothing more will come this way.
    if (m_event)
        m_event->Set();
}
