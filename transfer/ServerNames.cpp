#include "transfer/ServerNames.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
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
typedef std::set<std::wstring, NoCaseLess> Names;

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

CServerNameClaim::CServerNameClaim(CServerNameClaim&& other) noexcept : m_keys(std::move(other.m_keys))
{
    other.m_keys.clear();
}

CServerNameClaim& CServerNameClaim::operator=(CServerNameClaim&& other) noexcept
{
    if (this != &other)
    {
        Release();
        m_keys = std::move(other.m_keys);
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
            if (!ours && registry.count(key))
                return CErrorGenMessage(module, __LINE__)(EVT_SERVER_FILE_IN_USE, paths[i]);
        }
    }
    for (const std::vector<std::wstring>& pathKeys : keys)
        for (const std::wstring& key : pathKeys)
            if (registry.insert(key).second)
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
