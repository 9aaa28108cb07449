// The share connections of the process, counted across every SMB client (and the UNC paths of
// the local client), so that a share used by many transfers with one set of credentials is
// connected once and released by its last user.
//
// A connection is kept per share name and credentials: a caller only ever shares a connection
// made with its own user and password, and a refused attempt leaves no count and no connection
// behind. The registry does not keep the password: its key holds the user and a keyed hash of the
// password (HMAC-SHA-256 under a secret drawn when the registry is made); the connection itself
// keeps what it needs to log on.
//
// One registry per process (Instance); tests make their own with a scripted connector. Its lock
// guards the map only: connecting, disconnecting and the waits run outside it. An entry lives
// while it has users or a connection; its event tells the state: none, not connected and no
// attempt running; present and clear, an attempt (or a disconnect) is running; present and set,
// connected. Waiting for another caller's attempt is bounded by that attempt (the connection's
// own time-out, SmbShare.h).
#pragma once
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include "core/Status.h"
#include "platform/Sync.h"
#include "transfer/Haulwick.h"

class CSmbConnection;

// What connects and disconnects a share (the platform's network connections); answers Windows
// codes: 0, 1219 (a session with other credentials exists: connected all the same), 2401 (files
// still open: the connection stays) or a failure.
class HAULWICK_API CShareConnector
{
public:
    virtual ~CShareConnector();
    // connection: the live connection made, when the connector makes one.
    virtual DWORD AddConnection(const std::wstring& shareName, const std::wstring& user,
                                const std::wstring& password, std::shared_ptr<CSmbConnection>& connection) = 0;
    virtual DWORD CancelConnection(const std::wstring& shareName, const std::shared_ptr<CSmbConnection>& connection) = 0;
};

// The connector over libsmbclient that the process's registry uses (tests wrap it).
HAULWICK_API std::unique_ptr<CShareConnector> MakeSmbShareConnector();

// Which connection a caller uses: the share name (compared exactly), the user (exactly) and the
// password's keyed hash. Made by CServerConnections::Key.
struct HAULWICK_API CShareKey
{
    std::wstring share;
    std::wstring user;
    std::array<unsigned char, 32> secret{};
    bool operator<(const CShareKey& other) const;
    bool operator==(const CShareKey& other) const;
    bool Empty() const { return share.empty(); }
};

class HAULWICK_API CServerConnections
{
public:
    // connector null: the libsmbclient connector.
    explicit CServerConnections(std::unique_ptr<CShareConnector> connector = nullptr);
    virtual ~CServerConnections();
    CServerConnections(const CServerConnections&) = delete;
    CServerConnections& operator=(const CServerConnections&) = delete;

    // The process's registry.
    static CServerConnections& Instance();

    // The key of a share and credentials in this registry.
    CShareKey Key(const std::wstring& shareName, const std::wstring& user, const std::wstring& password) const;

    // Raises the use count of the key's connection and connects it unless it is connected: one
    // attempt per key at a time; after a failed attempt each waiter tries on its own. A failed
    // attempt takes its count back (the entry goes when nobody else uses it). password must be
    // the one the key was made of. 0xC0000BB9 (share name) when the entry can't be made.
    CStatus AddConnection(const CShareKey& key, const std::wstring& password);
    CStatus AddConnection(const std::wstring& shareName, const std::wstring& user, const std::wstring& password);
    // Lowers the use count; the last user disconnects (2401 keeps the connection, success).
    CStatus CancelConnection(const CShareKey& key);

    std::shared_ptr<CSmbConnection> Connection(const CShareKey& key);
    // The use count of a key (tests); 0 for an unknown one.
    LONG UseCount(const CShareKey& key);
    // Whether the key counts as connected (tests).
    bool IsConnected(const CShareKey& key);
    // Entries kept (tests: nothing stays behind a refused attempt or a last disconnect).
    size_t EntryCount();

private:
    struct Entry
    {
        std::shared_ptr<CEvent> event;
        std::shared_ptr<CSmbConnection> connection;
        LONG useCount = 0;  // under m_lock
    };
    using EntryPtr = std::shared_ptr<Entry>;
    // Under m_lock: drops an entry that has no users, no attempt and no connection.
    void ForgetIfUnusedLocked(const CShareKey& key, const EntryPtr& entry);

    std::unique_ptr<CShareConnector> m_connector;
    std::array<unsigned char, 32> m_hashKey{};
    CCriticalSection m_lock;
    std::map<CShareKey, EntryPtr> m_entries;
};
