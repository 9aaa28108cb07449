#include "transfer/ServerConnections.h"

#include <new>
#include "platform/Strings.h"
#include "transfer/LocalPaths.h"
#include "transfer/SmbShare.h"

static const char THIS_MODULE[] = "CIFSClient";

namespace
{
// Share connections over libsmbclient: one connection per share name, made with the credentials
// of the caller that connects it and used by every client of the share.
class CSmbConnector : public CShareConnector
{
public:
    DWORD AddConnection(const std::wstring& shareName, const std::wstring& user,
                        const std::wstring& password) override
    {
        std::wstring server, share, rest;
        if (!SplitUncPath(shareName, server, share, rest) || !rest.empty())
            return ERROR_BAD_NETPATH;
        std::unique_ptr<CSmbConnection> made;
        DWORD code = CSmbConnection::Open(server, share, user, password, made);
        if (code != ERROR_SUCCESS)
            return code;
        std::lock_guard<std::mutex> lock(m_lock);
        m_connections[shareName] = std::shared_ptr<CSmbConnection>(made.release());
        return ERROR_SUCCESS;
    }
    DWORD CancelConnection(const std::wstring& shareName) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A client still inside a call keeps its connection until that call returns.
        m_connections.erase(shareName);
        return ERROR_SUCCESS;
    }
    std::shared_ptr<CSmbConnection> Connection(const std::wstring& shareName) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_connections.find(shareName);
        return it == m_connections.end() ? nullptr : it->second;
    }

private:
    std::mutex m_lock;
    std::map<std::wstring, std::shared_ptr<CSmbConnection>> m_connections;
};
}  // namespace

CShareConnector::~CShareConnector() = default;

std::unique_ptr<CShareConnector> MakeSmbShareConnector()
{
    return std::make_unique<CSmbConnector>();
}

std::shared_ptr<CSmbConnection> CShareConnector::Connection(const std::wstring&)
{
    return nullptr;
}

CServerConnections::CServerConnections(std::unique_ptr<CShareConnector> connector)
    : m_connector(connector ? std::move(connector) : std::make_unique<CSmbConnector>())
{
}

CServerConnections::~CServerConnections() = default;

CServerConnections& CServerConnections::Instance()
{
    static CServerConnections registry;
    return registry;
}

CStatus CServerConnections::AddConnection(const std::wstring& shareName, const std::wstring& user,
                                          const std::wstring& password)
{
    std::shared_ptr<CEvent> event;
    bool connect = false;
    Entry* entry = nullptr;
    {
        CAutoLock lock(m_lock);
        try
        {
            entry = &m_entries[shareName];
        }
        catch (const std::bad_alloc&)
        {
            return MESSAGE_ERROR(EVT_SHARE_INSERT_FAILED, shareName);
        }
        entry->useCount.fetch_add(1);
        if (!entry->event)
        {
            entry->event = std::make_shared<CEvent>(true, false);
            connect = true;
        }
        event = entry->event;
    }
    // Wait for the attempt running; when it failed, try with this caller's own credentials.
    while (!connect)
    {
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
    DWORD code = m_connector->AddConnection(shareName, user, password);
    if (code == ERROR_SUCCESS || code == ERROR_SESSION_CREDENTIAL_CONFLICT)
    {
        event->Set();
        return CStatus();
    }
    {
        CAutoLock lock(m_lock);
        entry->event.reset();
    }
    event->Set();
    return OS_ERROR_OBJ(code, shareName.c_str());
}

CStatus CServerConnections::CancelConnection(const std::wstring& shareName)
{
    std::shared_ptr<CEvent> event;
    Entry* entry = nullptr;
    {
        CAutoLock lock(m_lock);
        auto it = m_entries.find(shareName);
        if (it == m_entries.end() || it->second.useCount.load() <= 0)
            return CStatus();
        entry = &it->second;
        if (entry->useCount.fetch_sub(1) == 1)
        {
            event = entry->event;
            if (event)
                event->Reset();
        }
    }
    if (!event)
        return CStatus();
    DWORD code = m_connector->CancelConnection(shareName);
    if (code == ERROR_SUCCESS)
    {
        {
            CAutoLock lock(m_lock);
            if (entry->event == event)
                entry->event.reset();
        }
        event->Set();
        return CStatus();
    }
    // Files still open (2401): the connection stays and counts as connected.
    event->Set();
    if (code == ERROR_OPEN_FILES)
        return CStatus();
    return OS_ERROR_OBJ(code, shareName.c_str());
}

std::shared_ptr<CSmbConnection> CServerConnections::Connection(const std::wstring& shareName)
{
    return m_connector->Connection(shareName);
}

LONG CServerConnections::UseCount(const std::wstring& shareName)
{
    CAutoLock lock(m_lock);
    auto it = m_entries.find(shareName);
    return it == m_entries.end() ? 0 : it->second.useCount.load();
}

bool CServerConnections::IsConnected(const std::wstring& shareName)
{
    CAutoLock lock(m_lock);
    auto it = m_entries.find(shareName);
    return it != m_entries.end() && it->second.event && it->second.event->IsSet();
}
