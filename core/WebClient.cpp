// The web client over libcurl's multi interface, driven by one dispatch thread.
#include "core/WebClient.h"
#include <curl/curl.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "platform/Sync.h"

// Module name passed, with the line number, to every error this file builds.
static const char THIS_MODULE[] = "WebClient";

namespace {

// How far a request got; decides which error a failure becomes.
enum class Phase
{
    // The callbacks set the phase: OnDebug sets Sent when the request head goes out, OnHeader sets
    // Headers on a status line and Body at the end of a final head, and Write sets Body on data.
    Connecting,  // resolving, connecting, sending the request
    Sent,        // the request went out; no response line yet
    Headers,     // the response head is arriving
    Body,        // the head is complete; the body is arriving
};

class Engine;

// One queued HTTP request, held by shared_ptr in the engine's tables while libcurl callbacks get
// its raw pointer. The tables and the dispatch thread's locals keep it alive until delivery.
struct Request
{
    // Unique within the process, from g_nextRequestId; the key in the engine's registry.
    uint64_t id = 0;
    CWebClient* client = nullptr;  // under the engine's lock; null once cancelled or finished
    std::wstring host;
    std::string url;
    // Whoever ends the request cleans this handle up and sets it to null.
    CURL* easy = nullptr;
    // The rest belongs to the dispatch thread once the request is queued.
    Engine* engine = nullptr;
    Phase phase = Phase::Connecting;
    // Set once CheckStalls sees a connect time; from then on the send time-out runs.
    bool connected = false;
    // Makes Write check the response status only on the first chunk.
    bool statusChecked = false;
    // Tick of the last byte or phase change; idle time is measured from it.
    ULONGLONG lastActivity = 0;
    // Last progress totals, kept so that only a change counts as activity.
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    DWORD sendTimeout = 0;     // never 0 once queued: none given is the default idle limit
    DWORD receiveTimeout = 0;
    CStatus failure;           // met in a callback; ends the request
};

// The host goes into the error text.
CError* RequestError(DWORD event, DWORD code, const std::wstring& host)
{
    return CErrorNumber::NetError(THIS_MODULE, __LINE__, event, code, host.c_str());
}

bool IsSuccessStatus(long status) { return status >= 200 && status <= 299; }

// Zero or negative means no limit, e.g. -1 gives 0.
DWORD TimeoutOf(int32_t milliseconds) { return milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0; }

// Read only when a request is built, so a change applies to later requests only.
std::atomic<DWORD> g_defaultIdleMs{WEB_CLIENT_DEFAULT_IDLE_MS};

// A send or receive time-out of none still ends a request that moves no byte for long.
DWORD IdleLimitOf(int32_t milliseconds)
{
    DWORD limit = TimeoutOf(milliseconds);
    return limit ? limit : g_defaultIdleMs.load();
}

// Owns the libcurl multi handle and the one dispatch thread that runs every transfer and every
// client callback. Other threads only hand requests in through Queue, withdraw them through Cancel
// and end the thread through Stop, all under m_lock.
class Engine
{
public:
    // Stop must have joined the thread before this runs, since destroying a joinable std::thread
    // calls std::terminate.
    ~Engine()
    {
        if (m_multi)
            curl_multi_cleanup(m_multi);
    }

    // If the thread cannot start, the multi handle is kept, and the destructor frees it.
    bool Start()
    {
        m_multi = curl_multi_init();
        if (!m_multi)
            return false;
        try
        {
            m_thread = std::thread([this] { Run(); });
        }
        catch (...)
        {
            return false;
        }
        return true;
    }

    // Idempotent; joins the thread (never from the thread itself).
    void Stop()
    {
        std::lock_guard<std::mutex> once(m_stopLock);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Set under m_lock, so Run sees it at the top of its next round and Queue refuses
            // requests from then on.
            m_stopping = true;
        }
        // Wakes a curl_multi_poll that could otherwise sleep up to a second.
        curl_multi_wakeup(m_multi);
        // On the dispatch thread a join would wait on itself, so it is skipped. A second Stop
        // finds the thread no longer joinable.
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }

    CStatus Queue(const std::shared_ptr<Request>& request)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_CANCELLED, request->host.c_str());
            // The registry entry is what Cancel and the stopping pass find; a duplicate id is
            // refused before anything is queued.
            if (!m_registry.emplace(request->id, request).second)
                return CErrorGenMessage(THIS_MODULE, __LINE__)(0xC0000BB9, L"WebClient");
            // The dispatch thread moves pending requests onto the multi handle on its next round.
            m_pending.push_back(request);
        }
        // Wakes the dispatch thread so the request starts without waiting out the poll.
        curl_multi_wakeup(m_multi);
        return CStatus();
    }

    // Detaches every request of this client, then waits until no handler of this client is
    // running. Once it returns off the dispatch thread, the client gets no further call, because
    // Enter reads the null client under the same lock.
    void Cancel(CWebClient* client)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        bool any = false;
        for (auto& entry : m_registry)
            if (entry.second->client == client)
            {
                entry.second->client = nullptr;
                any = true;
            }
        // On the dispatch thread the caller may itself be inside this client's handler, and the
        // wait would never end.
        if (std::this_thread::get_id() != m_threadId)
            m_handlerDone.wait(guard, [&] { return m_running != client; });
        guard.unlock();
        // Wakes the thread only when a request changed, so it drops the detached ones promptly.
        if (any)
            curl_multi_wakeup(m_multi);
    }

    // 0 before Run starts and after it ends.
    DWORD ThreadTid() const { return m_tid.load(); }

    // ---- callbacks on the dispatch thread ----

    static size_t OnWrite(char* data, size_t size, size_t count, void* user)
    {
        Request* request = static_cast<Request*>(user);
        size_t length = size * count;
        // Returning anything but the chunk length makes libcurl abort the transfer with a write
        // error, which then ends through Finish.
        return request->engine->Write(*request, data, length) ? length : 0;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user)
    {
        Request* request = static_cast<Request*>(user);
        size_t length = size * count;
        request->lastActivity = GetTickCount64();
        // A status line starts a head; a lone CRLF or LF ends one.
        if (length >= 5 && std::equal(data, data + 5, "HTTP/"))
            request->phase = Phase::Headers;
        else if ((length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n'))
        {
            // An interim 1xx head is followed by another; only a final one opens the body.
            long status = 0;
            curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
            // After an interim head such as 100 the status is below 200, so the phase stays
            // Headers until the final head ends.
            if (status >= 200)
                request->phase = Phase::Body;
        }
        return length;
    }

    static int OnDebug(CURL*, curl_infotype type, char*, size_t, void* user)
    {
        Request* request = static_cast<Request*>(user);
        // libcurl calls this only with CURLOPT_VERBOSE on; HEADER_OUT marks the request head
        // leaving.
        if (type == CURLINFO_HEADER_OUT && request->phase == Phase::Connecting)
        {
            request->phase = Phase::Sent;
            request->lastActivity = GetTickCount64();
        }
        return 0;
    }

    static int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
    {
        Request* request = static_cast<Request*>(user);
        // libcurl calls this even while nothing moves, so only changed totals count as activity.
        if (downloaded != request->lastDown || uploaded != request->lastUp)
        {
            request->lastDown = downloaded;
            request->lastUp = uploaded;
            request->lastActivity = GetTickCount64();
        }
        return 0;
    }

private:
    void Run()
    {
        {
            // Cancel reads it under the lock from any thread.
            std::lock_guard<std::mutex> guard(m_lock);
            m_threadId = std::this_thread::get_id();
        }
        // The numeric id that DispatchThreadId reports.
        m_tid.store(GetCurrentThreadId());
        for (;;)
        {
            std::vector<std::shared_ptr<Request>> added;
            // Collected under the lock but released after it, since Release with forget takes
            // m_lock itself and std::mutex is not recursive.
            std::vector<std::shared_ptr<Request>> dropped;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_stopping)
                    break;
                added.assign(m_pending.begin(), m_pending.end());
                m_pending.clear();
                for (auto& entry : m_active)
                    if (!entry.second->client)
                        dropped.push_back(entry.second);
            }
            for (auto& request : dropped)
                Release(request, true);
            for (auto& request : added)
            {
                // Restarts the clock at hand-off, so time spent in the queue is not counted as
                // idle.
                request->lastActivity = GetTickCount64();
                if (curl_multi_add_handle(m_multi, request->easy) != CURLM_OK)
                {
                    // A request the multi handle refuses ends at once with a connection error to
                    // its client.
                    Deliver(request, RequestError(EVT_HTTP_REQUEST_ERROR, ERROR_WINHTTP_CONNECTION_ERROR, request->host));
                    continue;
                }
                m_active.emplace(request->easy, request);
            }

            int running = 0;
            // Runs every transfer as far as it can go; the callbacks run inside this call on this
            // thread.
            curl_multi_perform(m_multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(m_multi, &left))
            {
                if (message->msg != CURLMSG_DONE)
                    continue;
                auto found = m_active.find(message->easy_handle);
                if (found == m_active.end())
                    continue;
                std::shared_ptr<Request> request = found->second;
                // Finish removes the request from m_active; the local shared_ptr keeps it alive
                // until delivery is done.
                Finish(request, message->data.result);
            }
            int wait = CheckStalls();
            // Sleeps until a socket is ready, a wakeup arrives or the stall check's wait ends.
            curl_multi_poll(m_multi, nullptr, 0, wait, nullptr);
        }

        // Stopping: every request still outstanding ends with a cancellation.
        std::vector<std::shared_ptr<Request>> rest;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The registry holds pending and active requests alike. Cancelled ones are included
            // too, but Deliver finds no client for them and makes no call.
            for (auto& entry : m_registry)
                rest.push_back(entry.second);
            m_pending.clear();
        }
        for (auto& request : rest)
        {
            // Only active requests are on the multi handle; pending ones never got there.
            if (m_active.count(request->easy))
                Release(request, false);
            Deliver(request, RequestError(EVT_HTTP_REQUEST_ERROR, ERROR_WINHTTP_OPERATION_CANCELLED, request->host));
        }
        for (auto& request : rest)
            if (request->easy)
            {
                curl_easy_cleanup(request->easy);
                request->easy = nullptr;
            }
        m_tid.store(0);
    }

    // Takes the request off the multi handle; with forget, also out of the table (cancelled).
    void Release(const std::shared_ptr<Request>& request, bool forget)
    {
        // The erase uses the handle as key, so it must come before the handle is freed and set to
        // null.
        curl_multi_remove_handle(m_multi, request->easy);
        m_active.erase(request->easy);
        if (forget)
        {
            curl_easy_cleanup(request->easy);
            request->easy = nullptr;
            std::lock_guard<std::mutex> guard(m_lock);
            // A forgotten request gets no final call.
            m_registry.erase(request->id);
        }
    }

    // The write callback: checks the status once, then hands the chunk over.
    bool Write(Request& request, const char* data, size_t length)
    {
        // A failure recorded earlier keeps the transfer aborting.
        if (!request.failure.IsOK())
            return false;
        if (!request.statusChecked)
        {
            request.statusChecked = true;
            long status = 0;
            curl_easy_getinfo(request.easy, CURLINFO_RESPONSE_CODE, &status);
            // The first chunk of a non-2xx response, such as a 404 body, ends the request with the
            // status as the error code instead of reaching the client.
            if (!IsSuccessStatus(status))
            {
                request.failure = RequestError(EVT_HTTP_RECEIVE_RESPONSE, static_cast<DWORD>(status), request.host);
                return false;
            }
        }
        request.phase = Phase::Body;
        request.lastActivity = GetTickCount64();
        // Enter and Leave bracket the client call, so Cancel on another thread waits for it to
        // return.
        CWebClient* client = Enter(request);
        if (!client)
            return false;
        CStatus result = client->OnResponseData(reinterpret_cast<const BYTE*>(data), static_cast<DWORD>(length));
        // false keeps the request in the registry; its final call still comes from Deliver.
        bool cancelled = Leave(request, false);
        // A client cancelled during its own handler gets no more data.
        if (cancelled)
            return false;
        if (!result.IsOK())
        {
            request.failure = result;
            return false;
        }
        return true;
    }

    // The client of a live request, marked as running its handler; null when cancelled.
    CWebClient* Enter(Request& request)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = request.client;
        return request.client;
    }

    // Ends a handler's run; with final, the request leaves the table. True when the request was
    // cancelled meanwhile.
    bool Leave(Request& request, bool final)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_running = nullptr;
        bool cancelled = request.client == nullptr;
        if (final)
        {
            request.client = nullptr;
            m_registry.erase(request.id);
        }
        // Wakes every Cancel waiting for m_running to change.
        m_handlerDone.notify_all();
        return cancelled;
    }

    // The request's one final call: the end of the body (success) or the error.
    void Deliver(const std::shared_ptr<Request>& request, CStatus result)
    {
        // Leave with final then removes the request from the registry, so neither a later round
        // nor the stopping pass delivers it again.
        CWebClient* client = Enter(*request);
        if (client)
        {
            if (result.IsOK())
            {
                // An empty chunk marks the end of the body; if the client fails on it, that
                // failure becomes its error call instead.
                result = client->OnResponseData(nullptr, 0);
                if (!result.IsOK())
                {
                    result.LogEvent();
                    client->OnRequestError(result);
                }
            }
            else
            {
                result.LogEvent();
                client->OnRequestError(result);
            }
        }
        Leave(*request, true);
    }

    void Finish(const std::shared_ptr<Request>& request, CURLcode code)
    {
        // A failure met in a callback wins over libcurl's code, such as the write error that
        // follows Write returning 0.
        CStatus result = request->failure;
        if (result.IsOK())
        {
            if (code == CURLE_OK)
            {
                long status = 0;
                curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &status);
                // A success code with a non-2xx status means no body chunk reached Write, as with
                // an empty 404 reply, so the status is checked here for that case.
                if (!IsSuccessStatus(status))
                    result = RequestError(EVT_HTTP_RECEIVE_RESPONSE, static_cast<DWORD>(status), request->host);
            }
            else
                result = MapError(*request, code);
        }
        Release(request, false);
        curl_easy_cleanup(request->easy);
        request->easy = nullptr;
        Deliver(request, result);
    }

    CError* MapError(const Request& request, CURLcode code)
    {
        // The event says how far the request got; the code what went wrong.
        DWORD phaseEvent = request.phase == Phase::Connecting ? EVT_HTTP_SEND_REQUEST
                           : request.phase == Phase::Body     ? EVT_HTTP_READ_DATA
                                                              : EVT_HTTP_RECEIVE_RESPONSE;
        // For example, a time-out while the head arrives gives EVT_HTTP_RECEIVE_RESPONSE with
        // ERROR_WINHTTP_TIMEOUT; resolve and connect errors always report EVT_HTTP_SEND_REQUEST.
        switch (code)
        {
        case CURLE_COULDNT_RESOLVE_HOST:
            return RequestError(EVT_HTTP_SEND_REQUEST, ERROR_WINHTTP_NAME_NOT_RESOLVED, request.host);
        case CURLE_COULDNT_CONNECT:
            return RequestError(EVT_HTTP_SEND_REQUEST, ERROR_WINHTTP_CANNOT_CONNECT, request.host);
        case CURLE_OPERATION_TIMEDOUT:
            return RequestError(phaseEvent, ERROR_WINHTTP_TIMEOUT, request.host);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return RequestError(phaseEvent, ERROR_WINHTTP_CONNECTION_ERROR, request.host);
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            // A bad reply after the request went out counts against the response; before that, it
            // counts as a general request error.
            if (request.phase != Phase::Connecting)
                return RequestError(EVT_HTTP_RECEIVE_RESPONSE, ERROR_WINHTTP_INVALID_SERVER_RESPONSE, request.host);
            return RequestError(EVT_HTTP_REQUEST_ERROR, ERROR_WINHTTP_INVALID_SERVER_RESPONSE, request.host);
        default:
            return RequestError(EVT_HTTP_REQUEST_ERROR, ERROR_WINHTTP_CONNECTION_ERROR, request.host);
        }
    }

    // Fails the requests that moved no byte for their send or receive time; returns how long the
    // thread may sleep before the next check (milliseconds).
    int CheckStalls()
    {
        const ULONGLONG now = GetTickCount64();
        // The longest sleep is one second, so new connections are noticed and limits are checked
        // at least that often.
        ULONGLONG next = 1000;
        std::vector<std::pair<std::shared_ptr<Request>, CError*>> stalled;
        for (auto& entry : m_active)
        {
            Request& request = *entry.second;
            if (request.phase == Phase::Connecting && !request.connected)
            {
                curl_off_t connectTime = 0;
                // A positive connect time means the connection is up; the idle clock restarts so
                // connecting is not charged to the send limit.
                if (curl_easy_getinfo(request.easy, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK &&
                    connectTime > 0)
                {
                    request.connected = true;
                    request.lastActivity = now;
                }
            }
            DWORD limit = 0;
            DWORD event = 0;
            if (request.phase == Phase::Connecting)
            {
                // Before the connection the connect time-out (libcurl's) applies.
                if (request.connected)
                {
                    limit = request.sendTimeout;
                    event = EVT_HTTP_SEND_REQUEST;
                }
            }
            else
            {
                limit = request.receiveTimeout;
                event = request.phase == Phase::Body ? EVT_HTTP_READ_DATA : EVT_HTTP_RECEIVE_RESPONSE;
            }
            // Requests still connecting have no limit here and are left to libcurl's connect
            // time-out.
            if (limit == 0)
                continue;
            // Clamped so a lastActivity later than now gives 0 instead of wrapping.
            ULONGLONG idle = now - std::min(now, request.lastActivity);
            if (idle >= limit)
                stalled.emplace_back(entry.second, RequestError(event, ERROR_WINHTTP_TIMEOUT, request.host));
            else
                next = std::min<ULONGLONG>(next, limit - idle);
        }
        // Finished after the loop because Finish erases from m_active, which the loop walks.
        for (auto& item : stalled)
        {
            std::shared_ptr<Request> request = item.first;
            if (request->failure.IsOK())
                request->failure = item.second;
            else
                CStatus(item.second).Ignored();  // the earlier failure stands
            // Finish reports the failure set above, so the code passed here is not mapped.
            Finish(request, CURLE_OPERATION_TIMEDOUT);
        }
        // With active requests a short wait is raised to at least 10 ms, e.g. 3 becomes 10.
        if (!m_active.empty() && next < 1000)
            return static_cast<int>(std::max<ULONGLONG>(next, 10));
        return static_cast<int>(next);
    }

    CURLM* m_multi = nullptr;
    std::thread m_thread;
    // Read by Cancel under m_lock; it holds the default id until Run records it.
    std::thread::id m_threadId;
    std::atomic<DWORD> m_tid{0};
    std::mutex m_stopLock;  // one Stop at a time
    // Guards the table, the queue, m_running and m_stopping; a leaf towards clients.
    std::mutex m_lock;
    std::condition_variable m_handlerDone;
    bool m_stopping = false;
    CWebClient* m_running = nullptr;  // the client whose handler runs now
    // Every request from Queue until its final delivery or release with forget, keyed by id.
    std::map<uint64_t, std::shared_ptr<Request>> m_registry;
    // Queued but not yet on the multi handle.
    std::deque<std::shared_ptr<Request>> m_pending;
    // The dispatch thread's own.
    std::map<CURL*, std::shared_ptr<Request>> m_active;
};

// The process's engine; never destroyed by a static destructor (its thread is stopped by the
// stop hook, and a process that ends without it simply ends).
std::mutex& EngineLock()
{
    // Function-local statics are initialised once, thread-safely, on first call.
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::shared_ptr<Engine>& CurrentEngine()
{
    static auto* engine = new std::shared_ptr<Engine>;
    return *engine;
}
// Shared by all engines, so ids do not repeat within the process when a new engine starts.
std::atomic<uint64_t> g_nextRequestId{1};
// Only its address is used, as the key of the stop hook.
int g_stopHookKey;

// Returns a copy, so the caller keeps the engine alive even if Shutdown drops it meanwhile.
std::shared_ptr<Engine> GetEngine()
{
    std::lock_guard<std::mutex> guard(EngineLock());
    return CurrentEngine();
}

}  // namespace

// ---- CWebClientEngineImpl

void CWebClientEngineImpl::Shutdown()
{
    std::shared_ptr<Engine> engine = GetEngine();
    if (!engine)
        return;
    // Stop runs without EngineLock held, so a handler on the dispatch thread that calls GetEngine
    // can still take it while Stop waits for the join.
    engine->Stop();
    std::lock_guard<std::mutex> guard(EngineLock());
    // A second Shutdown that got the same engine finds it already gone and leaves any newer engine
    // in place.
    if (CurrentEngine() == engine)
        CurrentEngine().reset();
    UnregisterStopHook(&g_stopHookKey);
}

bool CWebClientEngineImpl::IsRunning() { return GetEngine() != nullptr; }

void CWebClientEngineImpl::SetDefaultIdleLimit(DWORD milliseconds)
{
    // Zero restores WEB_CLIENT_DEFAULT_IDLE_MS.
    g_defaultIdleMs.store(milliseconds ? milliseconds : WEB_CLIENT_DEFAULT_IDLE_MS);
}

DWORD CWebClientEngineImpl::DispatchThreadId()
{
    std::shared_ptr<Engine> engine = GetEngine();
    return engine ? engine->ThreadTid() : 0;
}

// ---- CWebClient

CWebClient::CWebClient() = default;

CWebClient::~CWebClient()
{
    // Off the dispatch thread this waits for a running handler of this client, so no callback
    // reaches the destroyed object.
    CancelRequests();
}

void CWebClient::CancelRequests()
{
    std::shared_ptr<Engine> engine = GetEngine();
    if (engine)
        engine->Cancel(this);
}

// No network traffic happens here. It records host and port, starts the shared engine on first use
// and marks the client ready for SendHTTPRequest.
CStatus CWebClient::Connect(const wchar_t* host, WORD port)
{
    m_host = host ? host : L"";
    m_port = port;
    m_connected = false;
    static std::once_flag curlInit;
    static CURLcode initResult = CURLE_OK;
    // The init result is kept, so after a failed init every later Connect fails the same way.
    std::call_once(curlInit, [] { initResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (initResult != CURLE_OK)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_NOT_ENOUGH_MEMORY, m_host.c_str());
    {
        std::lock_guard<std::mutex> guard(EngineLock());
        if (!CurrentEngine())
        {
            auto engine = std::make_shared<Engine>();
            if (!engine->Start())
                return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_NOT_ENOUGH_MEMORY, m_host.c_str());
            CurrentEngine() = engine;
            // Registered once per engine start; Shutdown removes it.
            RegisterStopHook(&g_stopHookKey, [] { CWebClientEngineImpl::Shutdown(); });
        }
    }
    m_connected = true;
    return CStatus();
}

CStatus CWebClient::Disconnect()
{
    // Requests already queued keep running; only new sends are refused.
    m_connected = false;
    return CStatus();
}

CStatus CWebClient::SendHTTPRequest(const wchar_t* verb, const wchar_t* object, DWORD /*flags*/,
                                    int32_t resolveTimeout, int32_t connectTimeout, int32_t sendTimeout,
                                    int32_t receiveTimeout)
{
    std::shared_ptr<Engine> engine = GetEngine();
    if (!m_connected || !engine)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INVALID_HANDLE, m_host.c_str());

    // The object text goes out as it is: only printable ASCII can, so anything else is refused
    // here rather than escaped (which would change what the server decodes).
    std::string path = Utf8FromWide(object ? object : L"");
    // A '#' would start a URL fragment, which is never sent to the server.
    for (unsigned char c : path)
        if (c <= 0x20 || c >= 0x7F || c == '#')
            return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INVALID_PARAMETER, m_host.c_str());
    std::string host = Utf8FromWide(m_host);
    if (host.empty())
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INVALID_PARAMETER, m_host.c_str());
    // These characters would change how the URL's authority is read; '@', for instance, would turn
    // part of the host into user information.
    for (unsigned char c : host)
        if (c <= 0x20 || c >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@')
            return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INVALID_PARAMETER, m_host.c_str());
    // An IPv6 address such as ::1 must be bracketed in a URL, giving [::1].
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    // For example, "index" becomes "/index".
    if (path.empty() || path[0] != '/')
        path.insert(path.begin(), '/');

    auto request = std::make_shared<Request>();
    request->id = g_nextRequestId.fetch_add(1);
    request->client = this;
    request->host = m_host;
    request->url = "http://" + host + ":" + std::to_string(m_port) + path;
    request->engine = engine.get();
    // Zero or negative time-outs fall back to the default idle limit, so every queued request has
    // one.
    request->sendTimeout = IdleLimitOf(sendTimeout);
    request->receiveTimeout = IdleLimitOf(receiveTimeout);

    CURL* easy = curl_easy_init();
    if (!easy)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_NOT_ENOUGH_MEMORY, m_host.c_str());
    request->easy = easy;
    // Callbacks receive this raw pointer; the shared_ptr in the engine's tables keeps it valid
    // while the easy handle runs.
    Request* raw = request.get();
    // Resolve and connect time share libcurl's single connect limit, e.g. 5000 and 10000 give
    // 15000 ms; a total of 0 leaves libcurl's default.
    long connectLimit = static_cast<long>(TimeoutOf(resolveTimeout)) + static_cast<long>(TimeoutOf(connectTimeout));
    std::string method = Utf8FromWide(verb ? verb : L"");
    // Every option must take, or the request is refused. PATH_AS_IS sends dot segments unchanged,
    // PROTOCOLS_STR limits the transfer to plain http, and NOSIGNAL keeps libcurl from using
    // signals. VERBOSE is what makes OnDebug run, NOPROGRESS 0 turns on OnProgress, and a verb
    // other than empty or GET is sent as a custom request.
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, request->url.c_str()) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
              // No proxy: proxy variables in the environment never redirect the request.
              curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_NOPROXY, "*") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_USERAGENT, WEB_CLIENT_USER_AGENT) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::OnWrite) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEDATA, raw) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::OnHeader) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HEADERDATA, raw) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Engine::OnDebug) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_DEBUGDATA, raw) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::OnProgress) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_XFERINFODATA, raw) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              (connectLimit == 0 || curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectLimit) == CURLE_OK) &&
              (method.empty() || method == "GET" ||
               curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK);
    if (!ok)
    {
        curl_easy_cleanup(easy);
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INVALID_PARAMETER, m_host.c_str());
    }
    CStatus status = engine->Queue(request);
    if (!status.IsOK())
    {
        // The request never reached the engine, so its handle is freed here.
        curl_easy_cleanup(easy);
        request->easy = nullptr;
    }
    return status;
}
