// The share connections of the process, counted across every SMB client, so that a share used by
// many transfers is connected once and released by its last user.
//
// One registry per process (Instance); tests make their own with a scripted connector. Its lock
// guards the map only: connecting, disconnecting and the waits run outside it. Entries are never
// removed. An entry's event tells the share's state: none, not connected and no attempt running;
// present and clear, an attempt (or a disconnect) is running; present and set, connected.
#pragma once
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
    virtual DWORD AddConnection(const std::wstring& shareName, const std::wstring& user,
                                const std::wstring& password) = 0;
    virtual DWORD CancelConnection(const std::wstring& shareName) = 0;
    // The live connection of a share, when the connector keeps one.
    virtual std::shared_ptr<CSmbConnection> Connection(const std::wstring& shareName);
};

// The connector over libsmbclient that the process's registry uses (tests wrap it).
HAULWICK_API std::unique_ptr<CShareConnector> MakeSmbShareConnector();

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

    // Raises the share's use count (also when the attempt then fails) and connects it unless it
    // is connected: one attempt per share at a time; after a failed attempt each waiter tries
    // with its own credentials. 0xC0000BB9 (share name) when the entry can't be made.
    CStatus AddConnection(const std::wstring& shareName, const std::wstring& user, const std::wstring& password);
    // Lowers the use count; the last user disconnects (2401 keeps the connection, success).
    CStatus CancelConnection(const std::wstring& shareName);

    std::shared_ptr<CSmbConnection> Connection(const std::wstring& shareName);
    // The use count of a share (tests); 0 for an unknown one.
    LONG UseCount(const std::wstring& shareName);
    // Whether the share counts as connected (tests).
    bool IsConnected(const std::wstring& shareName);

private:
    struct Entry
    {
        std::shared_ptr<CEvent> event;
        std::atomic<LONG> useCount{0};
    };
    std::unique_ptr<CShareConnector> m_connector;
    CCriticalSection m_lock;
    std::map<std::wstring, Entry> m_entries;
};
