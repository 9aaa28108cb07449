// The callback endpoint: a connection to the server's callback service and the receiver thread
// that reads its notifications, decodes them and calls the client object's handlers. The server's
// request for the client instance identifier (232) is answered on the same connection (233).
//
// Owned by the client object, which sets itself as the handler target before it starts the
// receiver and stops the receiver before it goes away. Notifications that arrive while no target
// is set are decoded and dropped.
#pragma once
#include <atomic>
#include <string>
#include "partner/cvAPI/WendleAPIBase.h"
#include "partner/cvAPI/cvServices.h"
#include "partner/cvAPI/cvSocketBase.h"

// The identifier of this process's client: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower
// case, made once from a time-based UUID.
CVAPI_API const std::wstring& ClientInstanceId();

class CVAPI_API cvObserverCBServerAPI : public cvObserverCB, public cvSocketServer
{
public:
    explicit cvObserverCBServerAPI(const std::wstring& instanceId);
    ~cvObserverCBServerAPI() override;

    // Set while no receiver runs.
    void SetAPI(CWendleAPIBase* api) { m_api = api; }
    const std::wstring& GetClientInstanceId() const { return m_clientInstanceId; }

protected:
    void Dispatch(uint16_t methodId, std::vector<uint8_t>& body) override;
    void ReceiverEnded() override;

private:
    std::wstring m_clientInstanceId;
    std::atomic<CWendleAPIBase*> m_api{nullptr};
};
