/*
 * Keeps the process's share connections in a map keyed by share name, user and an HMAC of the
 * password, with a count of the callers using each, so that one connection serves all of them.
 * AddConnection either becomes the single attempt for a key or waits on that entry's event.
 * CancelConnection lowers the count and, at zero, asks the connector to disconnect. Connector
 * calls run outside m_lock, and the event carries each entry's state between callers.
 * ForgetIfUnusedLocked drops an entry once nothing holds it.
 */
#include "transfer/ServerConnections.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <cstring>
#include <new>
#include "platform/Strings.h"
#include "transfer/LocalPaths.h"
#include "transfer/SmbShare.h"

static const char THIS_MODULE[] = "CIFSClient";

namespace
{
// Share connections over libsmbclient: each one made with the credentials of the caller that
// connects it; the registry hands it to the callers of the same key.
class CSmbConnector : public CShareConnector
{
public:
    DWORD AddConnection(const std::wstring& shareName, const std::wstring& user, const std::wstring& password,
                        std::shared_ptr<CSmbConnection>& connection) override
    {
        std::wstring server, share, rest;
        // Only a bare server-and-share path is accepted; anything after the share gives
        // ERROR_BAD_NETPATH before any connection is tried.
        if (!SplitUncPath(shareName, server, share, rest) || !rest.empty())
            return ERROR_BAD_NETPATH;
        std::unique_ptr<CSmbConnection> made;
        DWORD code = CSmbConnection::Open(server, share, user, password, made);
        if (code == ERROR_SUCCESS)
            connection = std::shared_ptr<CSmbConnection>(made.release());
        return code;
    }
    // A client still inside a call keeps its connection until that call returns.
    DWORD CancelConnection(const std::wstring&, const std::shared_ptr<CSmbConnection>&) override
    {
        return ERROR_SUCCESS;
    }
};
}  // namespace

CShareConnector::~CShareConnector() = default;

std::unique_ptr<CShareConnector> MakeSmbShareConnector()
{
    return std::make_unique<CSmbConnector>();
}

// Orders by share, then user, then the password hash; this is the ordering std::map uses to find
// entries.
bool CShareKey::operator<(const CShareKey& other) const
{
    if (share != other.share)
        return share < other.share;
    if (user != other.user)
        return user < other.user;
    return secret < other.secret;
}

bool CShareKey::operator==(const CShareKey& other) const
{
    // The hash is compared in constant time; both secrets are fixed 32-byte arrays, so one size
    // serves both.
    return share == other.share && user == other.user &&
           CRYPTO_memcmp(secret.data(), other.secret.data(), secret.size()) == 0;
}

CServerConnections::CServerConnections(std::unique_ptr<CShareConnector> connector)
    : m_connector(connector ? std::move(connector) : std::make_unique<CSmbConnector>())
{
    // A fresh secret per registry: the keys mean nothing outside this process.
    if (RAND_bytes(m_hashKey.data(), (int)m_hashKey.size()) != 1)
    {
        // Without randomness the keys still tell passwords apart; they are only easier to test.
        ULONGLONG seed = GetTickCount64() ^ ((ULONGLONG)GetCurrentProcessId() << 32) ^ (ULONGLONG)(uintptr_t)this;
        // Only 8 bytes of the 32-byte key get the seed; the rest stay zero from its initializer.
        memcpy(m_hashKey.data(), &seed, sizeof seed);
    }
}

CServerConnections::~CServerConnections()
{
    // Wipes the HMAC key so it does not linger in freed memory.
    OPENSSL_cleanse(m_hashKey.data(), m_hashKey.size());
}

CServerConnections& CServerConnections::Instance()
{
    // A function-local static, built on the first call; construction is thread-safe under C++11.
    static CServerConnections registry;
    return registry;
}

CShareKey CServerConnections::Key(const std::wstring& shareName, const std::wstring& user,
                                  const std::wstring& password) const
{
    CShareKey key;
    key.share = shareName;
    key.user = user;
    std::string utf8 = Utf8FromWide(password);
    unsigned int length = 0;
    // HMAC-SHA-256 fills all 32 bytes of secret; length is not checked. Share and user are stored
    // as given, so names differing only in case make different keys.
    HMAC(EVP_sha256(), m_hashKey.data(), (int)m_hashKey.size(), reinterpret_cast<const unsigned char*>(utf8.data()),
         utf8.size(), key.secret.data(), &length);
    // Erases the UTF-8 copy of the password before it is freed.
    OPENSSL_cleanse(utf8.data(), utf8.size());
    return key;
}

void CServerConnections::ForgetIfUnusedLocked(const CShareKey& key, const EntryPtr& entry)
{
    auto it = m_entries.find(key);
    // Matching the pointer as well keeps a newer entry under the same key from being erased.
    if (it != m_entries.end() && it->second == entry && entry->useCount <= 0 && !entry->event && !entry->connection)
        m_entries.erase(it);
}

CStatus CServerConnections::AddConnection(const std::wstring& shareName, const std::wstring& user,
                                          const std::wstring& password)
{
    return AddConnection(Key(shareName, user, password), password);
}

CStatus CServerConnections::AddConnection(const CShareKey& key, const std::wstring& password)
{
    std::shared_ptr<CEvent> event;
    bool connect = false;
    EntryPtr entry;
    {
        CAutoLock lock(m_lock);
        try
        {
            // operator[] may allocate, so bad_alloc is caught here, before any count is raised.
            EntryPtr& slot = m_entries[key];
            if (!slot)
                slot = std::make_shared<Entry>();
            entry = slot;
        }
        catch (const std::bad_alloc&)
        {
            return MESSAGE_ERROR(EVT_SHARE_INSERT_FAILED, key.share);
        }
        entry->useCount++;
        if (!entry->event)
        {
            entry->event = std::make_shared<CEvent>(true, false);
            connect = true;
        }
        event = entry->event;
    }
    // Wait for the attempt running; when it failed, try on our own.
    while (!connect)
    {
        // Example: A and B add the same key, A connects and B waits. If A fails, A clears the
        // event, so B wakes to a null event and connects itself. If A succeeds, the event is
        // unchanged and B returns with its count kept.
        event->Wait();
        CAutoLock lock(m_lock);
        if (entry->event == event)
            return CStatus();
        if (entry->event)
        {
            event = entry->event;
            continue;
        }
        entry->event = std::make_shared<CEvent>(true, false);
        event = entry->event;
        connect = true;
    }
    std::shared_ptr<CSmbConnection> connection;
    DWORD code = m_connector->AddConnection(key.share, key.user, password, connection);
    // 1219 counts as connected; the connection may then be null.
    if (code == ERROR_SUCCESS || code == ERROR_SESSION_CREDENTIAL_CONFLICT)
    {
        {
            CAutoLock lock(m_lock);
            entry->connection = connection;
        }
        event->Set();
        return CStatus();
    }
    // Refused: this caller's count goes, and with the last user the entry.
    {
        CAutoLock lock(m_lock);
        // The event is cleared before Set so that woken waiters see the failure.
        entry->event.reset();
        entry->useCount--;
        ForgetIfUnusedLocked(key, entry);
    }
    event->Set();
    return OS_ERROR_OBJ(code, key.share.c_str());
}

CStatus CServerConnections::CancelConnection(const CShareKey& key)
{
    std::shared_ptr<CEvent> event;
    std::shared_ptr<CSmbConnection> connection;
    EntryPtr entry;
    {
        CAutoLock lock(m_lock);
        auto it = m_entries.find(key);
        // An unknown key or a zero count is a success that changes nothing.
        if (it == m_entries.end() || it->second->useCount <= 0)
            return CStatus();
        entry = it->second;
        if (--entry->useCount == 0)
        {
            event = entry->event;
            connection = entry->connection;
            // Clearing the event marks a disconnect as running; AddConnection callers meanwhile
            // wait on it.
            if (event)
                event->Reset();
            else
                ForgetIfUnusedLocked(key, entry);
        }
    }
    if (!event)
        return CStatus();
    DWORD code = m_connector->CancelConnection(key.share, connection);
    // The local reference goes before the lock is taken.
    connection.reset();
    if (code == ERROR_SUCCESS)
    {
        {
            CAutoLock lock(m_lock);
            if (entry->event == event)
            {
                entry->event.reset();
                entry->connection.reset();
            }
            // A caller that added during the disconnect holds a count, so the entry stays.
            ForgetIfUnusedLocked(key, entry);
        }
        event->Set();
        return CStatus();
    }
    // Files still open (2401): the connection stays and counts as connected.
    event->Set();
    if (code == ERROR_OPEN_FILES)
        return CStatus();
    return OS_ERROR_OBJ(code, key.share.c_str());
}

std::shared_ptr<CSmbConnection> CServerConnections::Connection(const CShareKey& key)
{
    CAutoLock lock(m_lock);
    auto it = m_entries.find(key);
    // Null for an unknown key and for one connected under 1219 without a connection.
    return it == m_entries.end() ? nullptr : it->second->connection;
}

LONG CServerConnections::UseCount(const CShareKey& key)
{
    CAutoLock lock(m_lock);
    auto it = m_entries.find(key);
    return it == m_entries.end() ? 0 : it->second->useCount;
}

bool CServerConnections::IsConnected(const CShareKey& key)
{
    CAutoLock lock(m_lock);
    auto it = m_entries.find(key);
    // Connected means an event is present and set.
    return it != m_entries.end() && it->second->event && it->second->event->IsSet();
}

size_t CServerConnections::EntryCount()
{
    CAutoLock lock(m_lock);
    return m_entries.size();
}
