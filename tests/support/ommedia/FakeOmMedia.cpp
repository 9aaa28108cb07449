/*
 * Stands in for the OmMedia query classes with a process-wide table keyed by the exact setFile
 * text. Tests fill the table and read back the recorded calls through the FakeOmMedia functions.
 * Each query keeps its own State, copied from the table when setFile succeeds. Media handles
 * encode a generation drawn from the global g_generation counter together with the index, so
 * getPath refuses handles from an earlier open. One mutex, g_lock, guards the table, the call log,
 * the generation and the version.
 */
#include "tests/support/ommedia/FakeOmMedia.h"
#include <cstring>
#include <mutex>
#include <new>
#include "platform/WinError.h"
#include "plugins/videoservers/ommedia/OmMedia.h"

namespace {
// Either a movie (isMovie) or a setFile failure with error. omitsItself is kept in both cases.
struct Entry
{
    bool isMovie = false;
    FakeOmMedia::Movie movie;
    DWORD error = 0;
    bool omitsItself = false;
};

std::mutex g_lock;
std::map<std::string, Entry> g_table;
std::vector<FakeOmMedia::Call> g_calls;
// Counts successful setFile calls across all queries, so no two opens share a generation.
uint64_t g_generation = 0;
int g_version = 0;

// Takes g_lock itself, so callers must not already hold it.
void Record(FakeOmMedia::Call call)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back(std::move(call));
}
}  // namespace

namespace FakeOmMedia
{
void Reset()
{
    std::lock_guard<std::mutex> guard(g_lock);
    // g_generation and g_version are left as they are.
    g_table.clear();
    g_calls.clear();
}

void AddMovie(const std::string& path, const Movie& movie)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Entry entry;
    entry.isMovie = true;
    entry.movie = movie;
    // A later entry for the same path replaces the earlier one, movie or error.
    g_table[path] = entry;
}

void AddOpenError(const std::string& path, DWORD code, bool omitsItself)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Entry entry;
    entry.error = code;
    entry.omitsItself = omitsItself;
    g_table[path] = entry;
}

std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_calls;
}

std::vector<std::string> Opened()
{
    std::vector<std::string> opened;
    // Calls() returns a copy, so the filtering runs without holding the lock.
    for (const Call& call : Calls())
        if (call.entry == "setFile")
            opened.push_back(call.text);
    return opened;
}

int LastVersion()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_version;
}
}  // namespace FakeOmMedia

struct OmMediaQuery::State
{
    bool open = false;
    uint64_t generation = 0;
    FakeOmMedia::Movie movie;
    bool omitsItself = false;
};

OmMediaQuery::OmMediaQuery() noexcept : m_state(new (std::nothrow) State) {}

OmMediaQuery::~OmMediaQuery()
{
    delete m_state;
}

bool OmMediaQuery::setFile(const char* path, bool writable)
{
    FakeOmMedia::Call call;
    call.entry = "setFile";
    call.text = path ? path : "";
    call.writable = writable;
    // Recorded before g_lock is taken, because Record locks the same non-recursive mutex.
    Record(call);
    // The query is closed first, so after a failed setFile the other calls fail with
    // ERROR_INVALID_HANDLE.
    m_state->open = false;
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_table.find(call.text);
    m_state->omitsItself = it != g_table.end() && it->second.omitsItself;
    if (it == g_table.end() || !it->second.isMovie)
    {
        // Unknown paths fail with ERROR_FILE_NOT_FOUND. Error entries fail with their own code.
        SetLastError(it == g_table.end() ? ERROR_FILE_NOT_FOUND : it->second.error);
        return false;
    }
    m_state->movie = it->second.movie;
    m_state->generation = ++g_generation;
    m_state->open = true;
    return true;
}

bool OmMediaQuery::descriptionOmitsItself() const
{
    return m_state->omitsItself;
}

bool OmMediaQuery::getMovieInfo(OmMediaInfo* info)
{
    FakeOmMedia::Call call;
    call.entry = "getMovieInfo";
    Record(call);
    if (!m_state->open)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (m_state->movie.infoError)
    {
        SetLastError(m_state->movie.infoError);
        return false;
    }
    // Only numMediaFiles is filled; every other field of the info is zero.
    std::memset(info, 0, sizeof(*info));
    info->numMediaFiles = static_cast<uint32_t>(m_state->movie.paths.size());
    return true;
}

OmMediaId OmMediaQuery::getMediaId(uint32_t index)
{
    FakeOmMedia::Call call;
    call.entry = "getMediaId";
    call.index = index;
    Record(call);
    // A null answer sets no last error, unlike the other calls.
    if (!m_state->open || index >= m_state->movie.paths.size() || m_state->movie.nullHandles.count(index))
        return nullptr;
    // The index is stored plus one, so index 0 still gives a non-null handle. Example: generation
    // 3, index 0 gives 0x30001.
    return reinterpret_cast<OmMediaId>(static_cast<uintptr_t>((m_state->generation << 16) | (index + 1)));
}

bool OmMediaQuery::getPath(OmMediaId id, char* buffer, uint32_t size)
{
    const uint64_t value = reinterpret_cast<uintptr_t>(id);
    // Reverses getMediaId's encoding. The generation check below rejects handles from an earlier
    // setFile, even on the same query.
    const uint32_t index = static_cast<uint32_t>((value & 0xFFFF) - 1);
    FakeOmMedia::Call call;
    call.entry = "getPath";
    call.index = index;
    Record(call);
    if (!m_state->open || (value >> 16) != m_state->generation || index >= m_state->movie.paths.size())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    auto failing = m_state->movie.pathErrors.find(index);
    if (failing != m_state->movie.pathErrors.end())
    {
        SetLastError(failing->second);
        return false;
    }
    const std::string& path = m_state->movie.paths[index];
    // The buffer must hold the terminator as well. Example: "a.mxf" needs a size of at least 6.
    if (path.size() + 1 > size)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

OmMediaQueryEx::OmMediaQueryEx(int apiVersion) noexcept : m_version(apiVersion)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // g_version keeps only the latest query's version and is what LastVersion reports.
    g_version = apiVersion;
}

OmMediaQueryEx::~OmMediaQueryEx()
{
    // Marks the state closed, when there is one.
    if (m_state)
        m_state->open = false;
}
