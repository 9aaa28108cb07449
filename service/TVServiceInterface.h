// The archive service client: sends the archive service's control codes (0x93000-0x9319F) over
// its local socket (TAVRENN_PIPE) from any number of threads. Each request carries the sending
// thread's id; one of the waiting callers reads the socket for all and hands every answer to the
// thread that asked. While the service has never been reached in this process, the codes go
// straight to the archive volumes instead.
#pragma once
#include <cstdint>
#include <string>
#include "platform/Files.h"
#include "platform/WinTypes.h"
#include "service/ArchiveInterface.h"

// What the client has seen, for diagnostics and tests.
struct CTVServiceStatistics
{
    uint64_t connections = 0;            // sockets opened to the service
    uint64_t answersDropped = 0;         // answers that no waiting request claimed
    uint64_t notificationsDiscarded = 0; // notifications taken off the queue and dropped
    uint64_t reconnects = 0;             // closed connections replaced by a new one
    uint64_t answersTimedOut = 0;        // requests ended because their answer came too late
    uint64_t busyRetries = 0;            // connects that found the service busy and tried again
};

// The reference-counted holder of the client's state.
class CTVServiceInterfaceImpl
{
public:
    class CRep;

    CTVServiceInterfaceImpl(const std::string& pipePath, DWORD answerLimitMs);
    CTVServiceInterfaceImpl(const CTVServiceInterfaceImpl& other);
    CTVServiceInterfaceImpl& operator=(const CTVServiceInterfaceImpl& other) = delete;
    ~CTVServiceInterfaceImpl();

    CRep* operator->() const { return m_rep; }

private:
    CRep* m_rep;
};

class CTVServiceInterface : public CArchiveServiceClient
{
public:
    // The service's socket from TAVRENN_PIPE (read once, here).
    CTVServiceInterface();
    // A given socket path (empty: TAVRENN_PIPE); answers are waited for as TAVRENN_ANSWER_TIMEOUT says.
    explicit CTVServiceInterface(const std::string& pipePath);
    // And a given limit on the wait for one answer, in milliseconds.
    CTVServiceInterface(const std::string& pipePath, DWORD answerLimitMs);
    ~CTVServiceInterface() override;
    CTVServiceInterface(const CTVServiceInterface&) = delete;
    CTVServiceInterface& operator=(const CTVServiceInterface&) = delete;

    // True while the socket is open or archive volume handles are held.
    virtual bool IsConnected();
    // The client subscribes to no notification: always false.
    virtual bool IsSubscribed();
    // Sends one code; FALSE with the last error set on failure: the service's Windows code, the
    // translation of its NT status, 21 with neither service nor archive volume, 122 for an answer
    // longer than the output (nothing is copied), 234 for an answer shorter than it declares,
    // 109 when the service closed the connection, 1067 when the connection had already ended,
    // 995 when cancelled or aborted, 5 when the socket is held by a process of another user,
    // 1460 when the answer did not come within the answer limit or the service took no request
    // for 30 s (the connection is then replaced, as after a cancel).
    BOOL DeviceIoControl(HANDLE handle, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                         DWORD* returned) override;
    // Ends the waiting request of that thread (a GetCurrentThreadId value) with the cancelled
    // status, so its call fails with ERROR_OPERATION_ABORTED (995). Volume calls are not cancelled.
    virtual void Cancel(DWORD threadId);
    // Every waiting request ends as Cancel ends one, the connection is shut down, and every later
    // request fails with ERROR_OPERATION_ABORTED at once, for the rest of the client's life.
    // Volume calls that run are not cancelled; later ones are refused too.
    void AbortRequests() override;

    CTVServiceStatistics Statistics() const;

private:
    CTVServiceInterfaceImpl m_impl;
};

// Windows error code of an NT status the service answers with: 317 when it has no translation.
DWORD Win32ErrorFromNtStatus(LONG status);
// Whether a service process running as peerUid may be trusted by a client running as ownUid:
// root or the client's own user.
bool IsTrustedServiceUser(uint32_t peerUid, uint32_t ownUid);
