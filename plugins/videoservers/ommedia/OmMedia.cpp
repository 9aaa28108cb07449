// The production media layer: movie descriptions read from the folders where the servers' shares
// are mounted (TAVFLOW_SHARES). Nothing is opened outside the mapped folder of the server named in
// the path, and only regular files are read.
#include "plugins/videoservers/ommedia/OmMedia.h"
#include "plugins/videoservers/ommedia/MovieDescription.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/WinError.h"

namespace {
constexpr DWORD ERROR_NOT_A_MOVIE = 13;  // ERROR_INVALID_DATA
using MovieDescription::IsSeparator;
using MovieDescription::Join;
using MovieDescription::SplitComponents;
using MovieDescription::ValidUtf8;

// Handles carry the movie's generation, so a handle of an earlier movie is refused.
std::atomic<uint64_t> g_generation{0};

bool EqualsNoCaseAscii(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The mounted folder of a server from "server=/dir;server2=/dir2"; empty when not mapped.
std::string MappedShareFolder(const std::string& server)
{
    const std::string map = ShareMapSetting();
    size_t start = 0;
    while (start <= map.size())
    {
        size_t end = map.find(';', start);
        if (end == std::string::npos)
            end = map.size();
        std::string entry = map.substr(start, end - start);
        size_t equals = entry.find('=');
        if (equals != std::string::npos && equals > 0 && equals + 1 < entry.size() &&
            EqualsNoCaseAscii(entry.substr(0, equals), server))
            return entry.substr(equals + 1);
        start = end + 1;
    }
    return std::string();
}

// Not-found codes of the file layer count as "no such file".
void SetOpenError(DWORD code)
{
    SetLastError(code == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : code);
}

// Reads at most limit + 1 bytes of the open file.
bool ReadLimited(HANDLE file, std::string& content, size_t limit)
{
    content.clear();
    std::vector<char> buffer(65536);
    while (content.size() <= limit)
    {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read))
            return false;
        if (read == 0)
            break;
        content.append(buffer.data(), read);
    }
    return true;
}

}  // namespace

struct OmMediaQuery::State
{
    bool open = false;
    uint64_t generation = 0;
    std::string server;  // as given to setFile
    std::string folder;  // the description's folder below the server, '\' separated
    std::vector<std::string> media;
    bool omitsItself = false;  // the last setFile's 13: a description that does not list itself

    void Close()
    {
        open = false;
        generation = 0;
        server.clear();
        folder.clear();
        media.clear();
    }
};

OmMediaQuery::OmMediaQuery() noexcept : m_state(new (std::nothrow) State) {}

OmMediaQuery::~OmMediaQuery()
{
    delete m_state;
}

bool OmMediaQuery::setFile(const char* path, bool writable)
{
    if (!m_state)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    m_state->Close();
    m_state->omitsItself = false;
    const std::string text = path ? path : "";
    if (text.size() < 3 || text[0] != '\\' || text[1] != '\\' || !ValidUtf8(text))
    {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    size_t serverEnd = 2;
    while (serverEnd < text.size() && !IsSeparator(text[serverEnd]))
        ++serverEnd;
    const std::string server = text.substr(2, serverEnd - 2);
    std::vector<std::string> parts;
    if (server.empty() || serverEnd >= text.size() || !SplitComponents(text.substr(serverEnd + 1), parts))
    {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    const std::string mapped = MappedShareFolder(server);
    if (mapped.empty())
    {
        SetLastError(ERROR_BAD_NETPATH);
        return false;
    }
    if (writable)
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::string root;
    if (!ResolvePosixPath(mapped, root))
    {
        // The share is not mounted where the map says.
        SetLastError(ERROR_BAD_NETPATH);
        return false;
    }
    std::string resolved;
    if (!ResolvePosixPath(root + "/" + Join(parts, parts.size(), '/'), resolved))
    {
        SetOpenError(GetLastError());
        return false;
    }
    if (!PosixPathIsBeneath(root, resolved) || resolved.size() <= root.size())
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const DWORD attributes = GetFileAttributesW(WideFromUtf8(resolved).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
    {
        SetOpenError(GetLastError());
        return false;
    }
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // The resolved path holds no link any more; the open below the root follows none, so a link
    // swapped in meanwhile is refused rather than followed.
    const std::string relative = resolved.substr(root == "/" ? 1 : root.size() + 1);
    HANDLE file = CreateFileBeneathW(WideFromUtf8(root).c_str(), WideFromUtf8(relative).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
    {
        SetOpenError(GetLastError());
        return false;
    }
    std::string content;
    const bool read = ReadLimited(file, content, MovieDescription::MaxBytes);
    const DWORD readError = GetLastError();
    CloseHandle(file);
    if (!read)
    {
        SetLastError(readError);
        return false;
    }
    std::vector<std::string> media;
    // A description lists itself (by the name it is opened by, or by its own through a link), so
    // that the movie file is archived with its media and the archived clip opens again.
    const std::string ownName = resolved.substr(resolved.rfind('/') + 1);
    auto listed = [&media](const std::string& name) { return std::find(media.begin(), media.end(), name) != media.end(); };
    const bool parsed = MovieDescription::Parse(content, media);
    if (!parsed || !(listed(parts.back()) || listed(ownName)))
    {
        m_state->omitsItself = parsed;
        SetLastError(ERROR_NOT_A_MOVIE);
        return false;
    }
    m_state->server = server;
    m_state->folder = Join(parts, parts.size() - 1, '\\');
    m_state->media = std::move(media);
    m_state->generation = ++g_generation;
    m_state->open = true;
    return true;
}

bool OmMediaQuery::descriptionOmitsItself() const
{
    return m_state && m_state->omitsItself;
}

bool OmMediaQuery::getMovieInfo(OmMediaInfo* info)
{
    if (!m_state)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (!m_state->open)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!info)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::memset(info, 0, sizeof(*info));
    info->numMediaFiles = static_cast<uint32_t>(m_state->media.size());
    return true;
}

OmMediaId OmMediaQuery::getMediaId(uint32_t index)
{
    if (!m_state || !m_state->open)
    {
        SetLastError(m_state ? ERROR_INVALID_HANDLE : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (index >= m_state->media.size())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const uintptr_t value = static_cast<uintptr_t>((m_state->generation << 16) | (index + 1));
    return reinterpret_cast<OmMediaId>(value);
}

bool OmMediaQuery::getPath(OmMediaId id, char* buffer, uint32_t size)
{
    if (!m_state)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    const uint64_t value = reinterpret_cast<uintptr_t>(id);
    const uint64_t index = (value & 0xFFFF) - 1;
    if (!m_state->open || (value >> 16) != m_state->generation || (value & 0xFFFF) == 0 ||
        index >= m_state->media.size())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!buffer)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string result = "\\\\" + m_state->server + "\\";
    if (!m_state->folder.empty())
        result += m_state->folder + "\\";
    result += m_state->media[index];
    if (result.size() + 1 > size)
    {
        if (size > 0)
            buffer[0] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, result.c_str(), result.size() + 1);
    return true;
}

OmMediaQueryEx::OmMediaQueryEx(int apiVersion) noexcept : m_version(apiVersion) {}

OmMediaQueryEx::~OmMediaQueryEx()
{
    if (m_state)
        m_state->Close();
}
