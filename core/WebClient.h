// Asynchronous HTTP client: a derived class sends requests to one host and hears each response
// through two virtual operations, called on the process's one web-client dispatch thread.
//
// Threads and ownership:
// - CWebClientEngineImpl, one per process, is made at the first Connect. Its dispatch thread
//   alone drives libcurl's multi handle and calls every client handler, in request order, one at
//   a time. SendHTTPRequest only queues the request under the engine's lock and wakes the thread.
// - The engine's lock guards the request table and the queue and is a leaf towards clients: it is
//   never held while a handler runs, so a handler may send a new request or destroy its client.
// - Every request ends with exactly one final call, OnResponseData(nullptr, 0) after the whole
//   body or OnRequestError; the client then hears nothing more of it.
// - A client's destructor cancels its requests and, unless it runs on the dispatch thread, waits
//   for a handler of its own that is running. A derived class whose handlers touch its own
//   members calls CancelRequests() first in its own destructor, so no handler runs on a half
//   destroyed object.
// - The engine registers a stop hook (platform/StopHooks.h) when it starts; running it cancels
//   every outstanding request (0xC0000FA9, 12017) and joins the thread. A later Connect starts a
//   new engine.
//
// Errors (module "WebClient"), all CErrorNumber of class "Network" with the host as object text,
// logged and handed to OnRequestError:
//   0xC0000FAE 12007 name not resolved; 12029 connection refused or failed; 12002 / 12030 a
//              time-out or send error before the request went out
//   0xC0000FAA 12002 / 12030 time-out, close or reset before a response; 12152 an unreadable
//              response; the HTTP status of a response that is not 2xx (its body is not delivered)
//   0xC0000FAC 12002 / 12030 time-out or reset within the body
//   0xC0000FA9 anything else, with the nearest of these codes
// Raised by Connect and SendHTTPRequest: 0xC0000BC1 (host) when the engine or the request cannot
// be made; 0xC0000BB9 "WebClient" for a request registered twice.
#pragma once
#include <cstdint>
#include <string>
#include "core/Status.h"
#include "platform/WinTypes.h"

constexpr DWORD EVT_HTTP_REQUEST_ERROR = 0xC0000FA9;
constexpr DWORD EVT_HTTP_RECEIVE_RESPONSE = 0xC0000FAA;
constexpr DWORD EVT_HTTP_QUERY_DATA = 0xC0000FAB;
constexpr DWORD EVT_HTTP_READ_DATA = 0xC0000FAC;
constexpr DWORD EVT_HTTP_WRITE_DATA = 0xC0000FAD;
constexpr DWORD EVT_HTTP_SEND_REQUEST = 0xC0000FAE;

// The WinHTTP codes the client reports.
constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;

// The user agent of every request.
constexpr const char WEB_CLIENT_USER_AGENT[] = "Tavrenn Development Release";
// A request given no send or receive time-out fails after this long without a byte (10 minutes).
constexpr DWORD WEB_CLIENT_DEFAULT_IDLE_MS = 10 * 60 * 1000;

class TAVFLOW_API CWebClient
{
public:
    CWebClient();
    virtual ~CWebClient();
    CWebClient(const CWebClient&) = delete;
    CWebClient& operator=(const CWebClient&) = delete;

    // One chunk of the response body; (nullptr, 0) marks its end. A failure ends the request
    // through OnRequestError with that failure.
    virtual CStatus OnResponseData(const BYTE* data, DWORD length) = 0;
    // The request failed; nothing more comes for it.
    virtual void OnRequestError(CStatus error) = 0;

    // Stores host and port and makes the process's engine when there is none.
    CStatus Connect(const wchar_t* host, WORD port);
    // Forgets the connection; requests already sent still end as they would. Always succeeds.
    CStatus Disconnect();
    const std::wstring& GetHostName() const { return m_host; }

    // Queues "http://host:port" + object (a '/' put before an object that has none; the text is
    // sent unchanged, its percent signs not escaped again). verb: null or empty for GET. flags
    // are accepted and unused. Time-outs in milliseconds, 0 or -1 for none: resolve and connect
    // bound the connection phase together; send and receive each fail a request that moves no
    // byte for that long (none: WEB_CLIENT_DEFAULT_IDLE_MS).
    CStatus SendHTTPRequest(const wchar_t* verb, const wchar_t* object, DWORD flags, int32_t resolveTimeout,
                            int32_t connectTimeout, int32_t sendTimeout, int32_t receiveTimeout);

protected:
    // Cancels every request of this client still outstanding and waits for a running handler of
    // this client (unless called on the dispatch thread). After it, no handler of this client
    // runs for the requests sent before it.
    void CancelRequests();

private:
    std::wstring m_host;
    WORD m_port = 0;
    bool m_connected = false;
};

// The process's dispatch engine (made by CWebClient::Connect).
class TAVFLOW_API CWebClientEngineImpl
{
public:
    // Cancels every outstanding request (each client hears OnRequestError, 0xC0000FA9 12017) and
    // joins the dispatch thread. Nothing happens when no engine runs. Also the engine's stop hook.
    static void Shutdown();
    // True while an engine runs (for tests).
    static bool IsRunning();
    // The dispatch thread's id, 0 when none runs (for tests: every handler runs on it).
    static DWORD DispatchThreadId();
    // The idle limit of requests sent from now on without a send or receive time-out; 0 puts
    // back WEB_CLIENT_DEFAULT_IDLE_MS (for tests).
    static void SetDefaultIdleLimit(DWORD milliseconds);
};
