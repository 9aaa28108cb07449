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

struct Resolved
{
    std::vector<std::wstring> addresses;
    ULONGLONG at = 0;
};

// The addresses a server name resolves to (numeric texts), or the name itself when it resolves to
// none; kept for a while (ResolvedLifeMilliseconds).
std::vector<std::wstring> AddressesOf(const std::wstring& server)
{
    static std::mutex* lock = new std::mutex;  // a leaf, never held while resolving
    static std::map<std::wstring, Resolved, NoCaseLess>* cache = new std::map<std::wstring, Resolved, NoCaseLess>;
    const ULONGLONG now = GetTickCount64();
    {
        std::lock_guard<std::mutex> guard(*lock);
        auto found = cache->find(server);
        if (found != cache->end() && now - found->second.at < CServerNameClaim::ResolvedLifeMilliseconds)
            return found->second.addresses;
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
    if (resolved.addresses.empty())
        resolved.addresses.push_back(server);
    std::lock_guard<std::mutex> guard(*lock);
    (*cache)[server] = resolved;
    return resolved.addresses;
}

std::wstring PortOf(const std::wstring& port)
{
    WORD number = 0;
    if (LookupServicePort(Utf8FromWide(port.empty() ? std::wstring(L"ftp") : port), "tcp", &number) == 0)
        return std::to_wstring(number);
    return port;  // the connection fails on it as well; claimed as written
}

std::wstring FtpKey(const std::wstring& address, const std::wstring& port, const std::wstring& path)
{
    return WithPieces(L"ftp://" + address + L":" + port, path);
}

std::vector<std::wstring> KeysOf(const CConnectionParams& server, const std::wstring& path)
{
    std::vector<std::wstring> keys;
    const std::wstring port = PortOf(server.Port);
    for (const std::wstring& address : AddressesOf(server.Server))
        keys.push_back(FtpKey(address, port, path));
    return keys;
}

// A full path of the SMB and local families: a UNC path's server by its addresses (the SMB port
// is the process's own), a drive path as it stands. No protocol, so no FTP server's key is one.
std::vector<std::wstring> KeysOf(const std::wstring& fullPath)
{
    const bool unc = fullPath.size() > 2 && (fullPath[0] == L'\\' || fullPath[0] == L'/') &&
                     (fullPath[1] == L'\\' || fullPath[1] == L'/');
    std::vector<std::wstring> pieces = PathPieces(fullPath);
    if (!unc || pieces.empty())
        return {WithPieces(std::wstring(L"/"), fullPath)};
    std::wstring rest;
    for (size_t i = 1; i < pieces.size(); ++i)
        rest += L"/" + pieces[i];
    std::vector<std::wstring> keys;
    for (const std::wstring& address : AddressesOf(pieces[0]))
        keys.push_back(WithPieces(L"smb://" + address, rest));
    return keys;
}

}  // namespace

CServerNameClaim::~CServerNameClaim()
{
    Release();
}

CServerNameClaim::CServerNameClaim(CServerNameClaim&& other) noexcept
    : m_keys(std::move(other.m_keys)), m_holder(other.m_holder), m_entry(std::move(other.m_entry))
{
    other.m_keys.clear();
}

CServerNameClaim& CServerNameClaim::operator=(CServerNameClaim&& other) noexcept
{
    if (this != &other)
    {
        Release();
        m_keys = std::move(other.m_keys);
        m_holder = other.m_holder;
        m_entry = std::move(other.m_entry);
        other.m_keys.clear();
    }
    return *this;
}

CStatus CServerNameClaim::ClaimReached(const char* module, const SOCKADDR_IP& reached,
                                       const std::vector<std::wstring>& paths)
{
    const std::wstring address = AddressText(reached), port = std::to_wstring(reached.port);
    std::vector<std::vector<std::wstring>> keys;
    for (const std::wstring& path : paths)
        keys.push_back({FtpKey(address, port, path)});
    return ClaimKeys(module, keys, paths);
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
    std::vector<std::vector<std::wstring>> keys;
    for (const std::wstring& path : paths)
        keys.push_back(KeysOf(server, path));
    return ClaimKeys(module, keys, paths);
}

CStatus CServerNameClaim::ClaimPaths(const char* module, const std::vector<std::wstring>& fullPaths)
{
    std::vector<std::vector<std::wstring>> keys;
    for (const std::wstring& path : fullPaths)
        keys.push_back(KeysOf(path));
    return ClaimKeys(module, keys, fullPaths);
}

CStatus CServerNameClaim::ClaimKeys(const char* module, const std::vector<std::vector<std::wstring>>& keys,
                                    const std::vector<std::wstring>& paths)
{
    std::lock_guard<std::mutex> lock(RegistryLock());
    Names& registry = Registry();
    for (size_t i = 0; i < keys.size(); ++i)
    {
        for (const std::wstring& key : keys[i])
        {
            const bool ours = std::any_of(m_keys.begin(), m_keys.end(),
                                          [&](const std::wstring& held) { return EqualsNoCase(held, key); });
            auto held = ours ? registry.end() : registry.find(key);
            if (held != registry.end())
                return CErrorGenMessage(module, __LINE__)(EVT_SERVER_FILE_IN_USE, paths[i],
                                                          Why(held->second.first, held->second.second));
        }
    }
    for (const std::vector<std::wstring>& pathKeys : keys)
        for (const std::wstring& key : pathKeys)
            if (registry.emplace(key, std::make_pair(m_holder, m_entry)).second)
                m_keys.push_back(key);
    return CStatus();
}

void CServerNameClaim::Release()
{
    if (m_keys.empty())
        return;
    std::lock_guard<std::mutex> lock(RegistryLock());
    for (const std::wstring& key : m_keys)
        Registry().erase(key);
    m_keys.clear();
}

bool CServerNameClaim::IsClaimed(const CConnectionParams& server, const std::wstring& path)
{
    const std::vector<std::wstring> keys = KeysOf(server, path);
    std::lock_guard<std::mutex> lock(RegistryLock());
    return std::any_of(keys.begin(), keys.end(), [](const std::wstring& key) { return Registry().count(key) != 0; });
}
