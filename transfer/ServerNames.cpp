#include "transfer/ServerNames.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "transfer/LocalPaths.h"

namespace {

std::mutex& RegistryLock()
{
    static std::mutex* lock = new std::mutex;  // never destroyed: claims may go at exit
    return *lock;
}

// Keys compare without regard to case: server and every piece of the path.
struct NoCaseLess
{
    bool operator()(const std::wstring& a, const std::wstring& b) const { return CompareNoCase(a, b) < 0; }
};
// Each name with who holds it and that one's journal entry.
typedef std::map<std::wstring, std::pair<CServerNameClaim::Holder, std::wstring>, NoCaseLess> Names;

// Why a job may not have a name now (the insert after the path of 0xC0001785).
std::wstring Why(CServerNameClaim::Holder holder, const std::wstring& entry)
{
    switch (holder)
    {
    case CServerNameClaim::Holder::LeftForNextStart:
        return L"a job that ended before its commit or undo was over on the server left it to the service's "
               L"next start (commit journal entry " +
               entry + L"), and no job may use the name before then";
    case CServerNameClaim::Holder::EarlierRun:
        return L"a job of an earlier run that the service stopped in its commit holds it, and the start has not "
               L"finished that job yet (commit journal entry " +
               entry + L"; the event log says what is left)";
    case CServerNameClaim::Holder::Job:
        break;
    }
    return L"another job works on it; retry once that job has ended";
}

Names& Registry()
{
    static Names* names = new Names;
    return *names;
}

std::wstring WithPieces(std::wstring key, const std::wstring& path)
{
    for (const std::wstring& piece : PathPieces(path))
        key += L"/" + piece;
    return key;
}

std::wstring AddressText(const SOCKADDR_IP& address)
{
    const std::wstring text = WideFromUtf8(SocketAddressText(address));
    return address.family == SOCKET_FAMILY_INET6 ? L"[" + text + L"]" : text;
}

// A claim's key: the server (scheme, address or name, port) and the path's pieces below it. A
// drive path has no server: its key is its pieces alone.
struct Key
{
    std::wstring scheme;  // "ftp", "smb", or empty for a drive
    std::wstring host;
    std::wstring port;  // FTP only
    std::wstring rest;  // "/piece/piece"

    std::wstring Place() const
    {
        if (scheme.empty())
            return std::wstring();
        return scheme + L"://" + host + (port.empty() ? std::wstring() : L":" + port);
    }
    std::wstring Text() const { return Place() + rest; }
};

// A place as Places() gives it, back in its parts; false for anything else.
bool ParsePlace(const std::wstring& text, Key& place)
{
    const size_t mark = text.find(L"://");
    if (mark == std::wstring::npos)
        return false;
    place = Key();
    place.scheme = text.substr(0, mark);
    place.host = text.substr(mark + 3);
    if (place.scheme == L"ftp")
    {
        const size_t colon = place.host.rfind(L':');
        const size_t bracket = place.host.rfind(L']');
        if (colon == std::wstring::npos || colon + 1 >= place.host.size() ||
            (bracket != std::wstring::npos && colon < bracket))
            return false;
        place.port = place.host.substr(colon + 1);
        place.host.resize(colon);
    }
    else if (place.scheme != L"smb")
        return false;
    return !place.host.empty() && place.host.find_first_of(L"/\\") == std::wstring::npos;
}

std::vector<std::wstring> Words(const std::wstring& text)
{
    std::vector<std::wstring> words;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find(L' ', start);
        if (end == std::wstring::npos)
            end = text.size();
        if (end > start)
            words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

struct Resolved
{
    std::vector<std::wstring> addresses;
    bool found = false;
    ULONGLONG at = 0;
};

// The addresses a server name resolves to (numeric texts), or the name itself when it resolves to
// none (found false); kept for a while (ResolvedLifeMilliseconds).
Resolved Resolve(const std::wstring& server)
{
    static std::mutex* lock = new std::mutex;  // a leaf, never held while resolving
    static std::map<std::wstring, Resolved, NoCaseLess>* cache = new std::map<std::wstring, Resolved, NoCaseLess>;
    const ULONGLONG now = GetTickCount64();
    {
        std::lock_guard<std::mutex> guard(*lock);
        auto found = cache->find(server);
        if (found != cache->end() && now - found->second.at < CServerNameClaim::ResolvedLifeMilliseconds)
            return found->second;
    }
    Resolved resolved;
    resolved.at = now;
    std::vector<SOCKADDR_IP> ipv4, ipv6;
    if (!server.empty() && ResolveHost(Utf8FromWide(server), &ipv4, &ipv6) == 0)
    {
        for (const std::vector<SOCKADDR_IP>* family : {&ipv4, &ipv6})
            for (const SOCKADDR_IP& address : *family)
                resolved.addresses.push_back(AddressText(address));
    }
    resolved.found = !resolved.addresses.empty();
    if (!resolved.found)
        resolved.addresses.push_back(server);
    std::lock_guard<std::mutex> guard(*lock);
    (*cache)[server] = resolved;
    return resolved;
}

std::wstring PortOf(const std::wstring& port)
{
    WORD number = 0;
    if (LookupServicePort(Utf8FromWide(port.empty() ? std::wstring(L"ftp") : port), "tcp", &number) == 0)
        return std::to_wstring(number);
    return port;  // the connection fails on it as well; claimed as written
}

// Server names claimed as written because they resolved to nothing (by place), with how many
// claims hold each so and how many of those recorded no place of the job beside it. Under the
// registry's lock.
struct Unresolved
{
    Key place;
    size_t holders = 0;
    size_t blind = 0;
};

std::vector<Unresolved>& Pending()
{
    static std::vector<Unresolved>* pending = new std::vector<Unresolved>;
    return *pending;
}

// What one call claims: per path its keys, the places of the names it claims unresolved, and the
// keys of other spellings each key may be, which it only looks at.
class Wanted
{
public:
    explicit Wanted(bool recovery, const std::wstring& places = std::wstring())
        : m_recovery(recovery), m_places(Words(places))
    {
    }

    // An FTP path on the server of the parameters.
    void FtpPath(const CConnectionParams& server, const std::wstring& path)
    {
        const std::wstring rest = WithPieces(std::wstring(), path);
        Add(Named(L"ftp", server.Server, PortOf(server.Port), rest), L"ftp", rest);
    }
    // An FTP path on a server a connection reached.
    void ReachedPath(const SOCKADDR_IP& reached, const std::wstring& path)
    {
        const std::wstring rest = WithPieces(std::wstring(), path);
        keys.push_back({{L"ftp", AddressText(reached), std::to_wstring(reached.port), rest}});
    }
    // A full path of the SMB and local families: a UNC path's server by its addresses (the SMB
    // port is the process's own), a drive path as it stands. No protocol, so no FTP server's key
    // is one.
    void FullPath(const std::wstring& fullPath)
    {
        const bool unc = fullPath.size() > 2 && (fullPath[0] == L'\\' || fullPath[0] == L'/') &&
                         (fullPath[1] == L'\\' || fullPath[1] == L'/');
        std::vector<std::wstring> pieces = PathPieces(fullPath);
        if (!unc || pieces.empty())
        {
            keys.push_back({Key{std::wstring(), std::wstring(), std::wstring(), WithPieces(L"/", fullPath)}});
            return;
        }
        std::wstring rest;
        for (size_t i = 1; i < pieces.size(); ++i)
            rest += L"/" + pieces[i];
        rest = WithPieces(std::wstring(), rest);
        Add(Named(L"smb", pieces[0], std::wstring(), rest), L"smb", rest);
    }

    // The keys of other spellings: a name claimed unresolved by another claim that now resolves
    // to a key's address, or that still resolves to nothing and was claimed with no place
    // recorded. The start's own claims take none: entries never keep each other out.
    void AddOtherSpellings()
    {
        checked.assign(keys.size(), {});
        if (m_recovery)
            return;
        std::vector<Unresolved> pending;
        {
            std::lock_guard<std::mutex> lock(RegistryLock());
            pending = Pending();
        }
        for (size_t i = 0; i < keys.size() && !pending.empty(); ++i)
            for (const Key& key : keys[i])
                for (const Unresolved& name : pending)
                {
                    if (key.scheme.empty() || name.place.scheme != key.scheme || name.place.port != key.port ||
                        EqualsNoCase(name.place.host, key.host))
                        continue;
                    const Resolved now = Resolve(name.place.host);  // outside every lock
                    auto isKeys = [&](const std::wstring& address) { return EqualsNoCase(address, key.host); };
                    const bool same = now.found ? std::any_of(now.addresses.begin(), now.addresses.end(), isKeys)
                                                : name.blind > 0;
                    if (same)
                        checked[i].push_back(Key{name.place.scheme, name.place.host, name.place.port, key.rest}.Text());
                }
    }

    std::vector<std::vector<std::wstring>> Texts() const
    {
        std::vector<std::vector<std::wstring>> texts;
        for (const std::vector<Key>& pathKeys : keys)
        {
            texts.emplace_back();
            for (const Key& key : pathKeys)
                texts.back().push_back(key.Text());
        }
        return texts;
    }

    std::vector<std::vector<Key>> keys;
    std::vector<std::vector<std::wstring>> checked;
    std::vector<std::pair<std::wstring, bool>> unresolved;

private:
    // The keys of a path on a server named (not reached): on every address the name resolves to,
    // or on the name as written, which is then noted unresolved.
    std::vector<Key> Named(const std::wstring& scheme, const std::wstring& server, const std::wstring& port,
                           const std::wstring& rest)
    {
        const Resolved resolved = Resolve(server);
        std::vector<Key> found;
        for (const std::wstring& address : resolved.addresses)
            found.push_back({scheme, address, port, rest});
        if (!resolved.found)
        {
            const std::wstring place = Key{scheme, server, port, std::wstring()}.Place();
            const bool known = std::any_of(unresolved.begin(), unresolved.end(),
                                           [&](const auto& held) { return EqualsNoCase(held.first, place); });
            if (!known)
                unresolved.emplace_back(place, m_recovery && m_places.empty());
        }
        return found;
    }

    // A path's keys, and those on each recorded place of its scheme.
    void Add(std::vector<Key> found, const wchar_t* scheme, const std::wstring& rest)
    {
        for (const std::wstring& text : m_places)
        {
            Key place;
            if (ParsePlace(text, place) && place.scheme == scheme)
            {
                place.rest = rest;
                found.push_back(place);
            }
        }
        keys.push_back(std::move(found));
    }

    const bool m_recovery;
    const std::vector<std::wstring> m_places;
};

}  // namespace

CServerNameClaim::~CServerNameClaim()
{
    Release();
}

CServerNameClaim::CServerNameClaim(CServerNameClaim&& other) noexcept
    : m_keys(std::move(other.m_keys)), m_holder(other.m_holder), m_entry(std::move(other.m_entry)),
      m_places(std::move(other.m_places)), m_unresolved(std::move(other.m_unresolved))
{
    other.m_keys.clear();
    other.m_places.clear();
    other.m_unresolved.clear();
}

CServerNameClaim& CServerNameClaim::operator=(CServerNameClaim&& other) noexcept
{
    if (this != &other)
    {
        Release();
        m_keys = std::move(other.m_keys);
        m_holder = other.m_holder;
        m_entry = std::move(other.m_entry);
        m_places = std::move(other.m_places);
        m_unresolved = std::move(other.m_unresolved);
        other.m_keys.clear();
        other.m_places.clear();
        other.m_unresolved.clear();
    }
    return *this;
}

CStatus CServerNameClaim::ClaimReached(const char* module, const SOCKADDR_IP& reached,
                                       const std::vector<std::wstring>& paths)
{
    Wanted wanted(false);
    for (const std::wstring& path : paths)
        wanted.ReachedPath(reached, path);
    wanted.AddOtherSpellings();
    return ClaimKeys(module, wanted.Texts(), wanted.checked, wanted.unresolved, paths);
}

void CServerNameClaim::HeldBy(Holder holder, const std::wstring& entry)
{
    std::lock_guard<std::mutex> lock(RegistryLock());
    m_holder = holder;
    m_entry = entry;
    for (const std::wstring& key : m_keys)
    {
        auto found = Registry().find(key);
        if (found != Registry().end())
            found->second = {holder, entry};
    }
}

CStatus CServerNameClaim::Claim(const char* module, const CConnectionParams& server,
                                const std::vector<std::wstring>& paths)
{
    Wanted wanted(false);
    for (const std::wstring& path : paths)
        wanted.FtpPath(server, path);
    wanted.AddOtherSpellings();
    return ClaimKeys(module, wanted.Texts(), wanted.checked, wanted.unresolved, paths);
}

CStatus CServerNameClaim::ClaimPaths(const char* module, const std::vector<std::wstring>& fullPaths)
{
    Wanted wanted(false);
    for (const std::wstring& path : fullPaths)
        wanted.FullPath(path);
    wanted.AddOtherSpellings();
    return ClaimKeys(module, wanted.Texts(), wanted.checked, wanted.unresolved, fullPaths);
}

CStatus CServerNameClaim::ClaimRecorded(const char* module, const CConnectionParams& server, const std::wstring& places,
                                        const std::vector<std::wstring>& paths)
{
    Wanted wanted(true, places);
    for (const std::wstring& path : paths)
        wanted.FtpPath(server, path);
    wanted.AddOtherSpellings();
    return ClaimKeys(module, wanted.Texts(), wanted.checked, wanted.unresolved, paths);
}

CStatus CServerNameClaim::ClaimPathsRecorded(const char* module, const std::wstring& places,
                                             const std::vector<std::wstring>& fullPaths)
{
    Wanted wanted(true, places);
    for (const std::wstring& path : fullPaths)
        wanted.FullPath(path);
    wanted.AddOtherSpellings();
    return ClaimKeys(module, wanted.Texts(), wanted.checked, wanted.unresolved, fullPaths);
}

CStatus CServerNameClaim::ClaimKeys(const char* module, const std::vector<std::vector<std::wstring>>& keys,
                                    const std::vector<std::vector<std::wstring>>& checked,
                                    const std::vector<std::pair<std::wstring, bool>>& unresolved,
                                    const std::vector<std::wstring>& paths)
{
    std::lock_guard<std::mutex> lock(RegistryLock());
    Names& registry = Registry();
    auto ours = [this](const std::wstring& key) {
        auto same = [&](const std::wstring& held) { return EqualsNoCase(held, key); };
        return std::any_of(m_keys.begin(), m_keys.end(), same);
    };
    for (size_t i = 0; i < keys.size(); ++i)
    {
        for (const std::vector<std::wstring>* list : {&keys[i], i < checked.size() ? &checked[i] : nullptr})
            for (size_t k = 0; list && k < list->size(); ++k)
            {
                auto held = ours((*list)[k]) ? registry.end() : registry.find((*list)[k]);
                if (held != registry.end())
                    return CErrorGenMessage(module, __LINE__)(EVT_SERVER_FILE_IN_USE, paths[i],
                                                              Why(held->second.first, held->second.second));
            }
    }
    for (const std::vector<std::wstring>& pathKeys : keys)
        for (const std::wstring& key : pathKeys)
        {
            if (registry.emplace(key, std::make_pair(m_holder, m_entry)).second)
                m_keys.push_back(key);
            const size_t mark = key.find(L"://");
            if (mark == std::wstring::npos)
                continue;  // a drive's path: no server
            const std::wstring place = key.substr(0, key.find(L'/', mark + 3));
            auto same = [&](const std::wstring& held) { return EqualsNoCase(held, place); };
            if (std::none_of(m_places.begin(), m_places.end(), same))
                m_places.push_back(place);
        }
    std::vector<Unresolved>& pending = Pending();
    for (const auto& [text, blind] : unresolved)
    {
        Key place;
        if (!ParsePlace(text, place))
            continue;
        auto found = std::find_if(pending.begin(), pending.end(),
                                  [&](const Unresolved& u) { return EqualsNoCase(u.place.Place(), text); });
        if (found == pending.end())
            found = pending.insert(pending.end(), Unresolved{place, 0, 0});
        ++found->holders;
        found->blind += blind ? 1 : 0;
        m_unresolved.emplace_back(text, blind);
    }
    return CStatus();
}

std::wstring CServerNameClaim::Places() const
{
    std::wstring text;
    for (const std::wstring& place : m_places)
        if (place.find(L' ') == std::wstring::npos)
            text += (text.empty() ? L"" : L" ") + place;
    return text;
}

void CServerNameClaim::Release()
{
    m_places.clear();
    if (m_keys.empty() && m_unresolved.empty())
        return;
    std::lock_guard<std::mutex> lock(RegistryLock());
    for (const std::wstring& key : m_keys)
        Registry().erase(key);
    m_keys.clear();
    std::vector<Unresolved>& pending = Pending();
    for (const auto& [text, blind] : m_unresolved)
    {
        auto found = std::find_if(pending.begin(), pending.end(),
                                  [&](const Unresolved& u) { return EqualsNoCase(u.place.Place(), text); });
        if (found == pending.end())
            continue;
        found->blind -= blind && found->blind > 0 ? 1 : 0;
        if (--found->holders == 0)
            pending.erase(found);
    }
    m_unresolved.clear();
}

void CServerNameClaim::Keep()
{
    // Left in the registry for good.
    m_keys.clear();
    m_unresolved.clear();
}

bool CServerNameClaim::IsClaimed(const CConnectionParams& server, const std::wstring& path)
{
    Wanted wanted(false);
    wanted.FtpPath(server, path);
    const std::vector<std::wstring> keys = wanted.Texts().front();
    std::lock_guard<std::mutex> lock(RegistryLock());
    return std::any_of(keys.begin(), keys.end(), [](const std::wstring& key) { return Registry().count(key) != 0; });
}
