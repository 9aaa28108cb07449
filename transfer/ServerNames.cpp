#include "transfer/ServerNames.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include "platform/Strings.h"
#include "transfer/LocalPaths.h"

namespace {

std::mutex& RegistryLock()
{
    static std::mutex* lock = new std::mutex;  // never destroyed: claims may go at exit
    return *lock;
}

// Keys compare without regard to case: protocol, server and every piece of the path.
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

std::wstring KeyOf(const CConnectionParams& server, const std::wstring& path)
{
    return WithPieces(server.Protocol + L"://" + server.Server + L":" + server.Port, path);
}

// A full path of the SMB and local families: no protocol, so no FTP server's key is one.
std::wstring KeyOf(const std::wstring& fullPath)
{
    return WithPieces(std::wstring(L"/"), fullPath);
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
    std::vector<std::wstring> keys;
    for (const std::wstring& path : paths)
        keys.push_back(KeyOf(server, path));
    return ClaimKeys(module, keys, paths);
}

CStatus CServerNameClaim::ClaimPaths(const char* module, const std::vector<std::wstring>& fullPaths)
{
    std::vector<std::wstring> keys;
    for (const std::wstring& path : fullPaths)
        keys.push_back(KeyOf(path));
    return ClaimKeys(module, keys, fullPaths);
}

CStatus CServerNameClaim::ClaimKeys(const char* module, const std::vector<std::wstring>& keys,
                                    const std::vector<std::wstring>& paths)
{
    std::lock_guard<std::mutex> lock(RegistryLock());
    Names& registry = Registry();
    for (size_t i = 0; i < keys.size(); ++i)
    {
        const bool ours = std::any_of(m_keys.begin(), m_keys.end(),
                                      [&](const std::wstring& key) { return EqualsNoCase(key, keys[i]); });
        auto held = ours ? registry.end() : registry.find(keys[i]);
        if (held != registry.end())
            return CErrorGenMessage(module, __LINE__)(EVT_SERVER_FILE_IN_USE, paths[i],
                                                      Why(held->second.first, held->second.second));
    }
    for (const std::wstring& key : keys)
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
    std::lock_guard<std::mutex> lock(RegistryLock());
    return Registry().count(KeyOf(server, path)) != 0;
}
