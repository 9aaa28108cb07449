#include "WorkerEngine.h"
#include <algorithm>
#include <chrono>
#include <vector>
#include "Snipwell.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"

static const char THIS_MODULE[] = "WorkerEngine";

namespace {
int g_stopHookKey;

// The longest record read from the home: every name with a long restore folder.
constexpr DWORD MAX_RECORD_BYTES = 4u * 1024 * 1024;
// The timer thread looks again at least this often.
constexpr DWORD MAX_TIMER_WAIT_MS = 60000;

int64_t WallClockSeconds()
{
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    UnixFromFileTime(now, seconds, nanoseconds);
    return seconds;
}

bool Representable(const std::wstring& text)
{
    return !text.empty() && text.find_first_of(L"\t\r\n") == std::wstring::npos;
}
}  // namespace

CWorkerEngineImpl& CWorkerEngineImpl::Instance()
{
    // Never destroyed: its thread is stopped by the stop hook, not by a static destructor.
    static CWorkerEngineImpl* engine = new CWorkerEngineImpl;
    return *engine;
}

void CWorkerEngineImpl::SetPartnerApi(std::shared_ptr<IPartnerApi> api)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_configuredApi = std::move(api);
}

void CWorkerEngineImpl::SetRetryDelays(DWORD firstMs, DWORD maxMs)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_firstDelay = std::max<DWORD>(firstMs, 1);
    m_maxDelay = std::max(maxMs, m_firstDelay);
}

CStatus CWorkerEngineImpl::Start(const std::wstring& host)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_state != State::Stopped)
            return CStatus();
    }
    // Names an earlier run gave up on: their clips are still to be removed.
    LoadRecord();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state != State::Stopped)
        return CStatus();
    if (!m_notification)
        m_notification = OpenNamedEvent(PARTNER_EVENT_NAME, true, false);
    if (!m_notification)
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_NOT_ENOUGH_MEMORY);
    std::shared_ptr<IPartnerApi> api = m_configuredApi ? m_configuredApi : CreatePartnerApi();
    if (!api)
        return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_PARTNER_INIT, host);
    if (m_thread.joinable())
        m_thread.join();  // a thread that ended by itself
    m_host = host;
    m_api = api;
    m_stopping = false;
    m_attempted = false;
    m_initialised = false;
    m_callStarted = 0;
    m_callCut = false;
    m_stopEvent.Reset();
    CStatus timers = StartTimerLocked();
    if (!timers.IsOK())
    {
        m_api.reset();
        return timers;
    }
    try
    {
        m_thread = std::thread([this, api, host] { Run(api, host); });
    }
    catch (...)
    {
        m_api.reset();
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_NOT_ENOUGH_MEMORY);
    }
    m_state = State::Starting;
    RegisterStopHook(&g_stopHookKey, [] { CWorkerEngineImpl::Instance().Stop(); });
    return CStatus();
}

CStatus CWorkerEngineImpl::ResumeRemovals()
{
    LoadRecord();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_cancelled.empty())
        return CStatus();
    CStatus status = StartTimerLocked();
    if (status.IsOK())
        RegisterStopHook(&g_stopHookKey, [] { CWorkerEngineImpl::Instance().Stop(); });
    return status;
}

CStatus CWorkerEngineImpl::StartTimerLocked()
{
    if (m_timerThread.joinable())
        return CStatus();
    m_timerStopping = false;
    try
    {
        m_timerThread = std::thread([this] { RunTimerThread(); });
    }
    catch (...)
    {
        return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_NOT_ENOUGH_MEMORY);
    }
    return CStatus();
}

void CWorkerEngineImpl::Stop()
{
    std::lock_guard<std::mutex> once(m_stopLock);
    std::shared_ptr<IPartnerApi> api;
    std::shared_ptr<CNetworkScope> scope;
    bool initialised;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_state == State::Stopped && !m_thread.joinable() && !m_timerThread.joinable())
            return;
        m_stopping = true;
        m_timerStopping = true;
        scope = m_scope;
    }
    // A partner call under way (a listing that trickles, a partner that never answers) ends now.
    if (scope)
        scope->Cancel();
    m_changed.notify_all();
    m_stopEvent.Set();
    // The threads first: the enumeration must not run while the client object goes away.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    if (m_timerThread.joinable() && m_timerThread.get_id() != std::this_thread::get_id())
        m_timerThread.join();
    // What the stop left of the record (operations released by it) is in the home for the next start.
    WriteRecord();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        api = std::move(m_api);
        initialised = m_initialised;
        m_state = State::Stopped;
        m_initialised = false;
        m_attempted = false;
        m_callStarted = 0;
    }
    m_changed.notify_all();
    if (api && initialised)
        api->Uninitialise();  // its result tells nothing the engine could act on
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_scope.reset();
    }
    UnregisterStopHook(&g_stopHookKey);
}

bool CWorkerEngineImpl::IsStarted()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state != State::Stopped;
}

bool CWorkerEngineImpl::IsConnected()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state == State::Running;
}

bool CWorkerEngineImpl::WaitUntilConnected(DWORD milliseconds)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                              [&] { return m_state == State::Running || m_state == State::Stopped; }) &&
           m_state == State::Running;
}

bool CWorkerEngineImpl::Stopping()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stopping;
}

bool CWorkerEngineImpl::PauseForStop(DWORD milliseconds)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return m_stopping; });
}

void CWorkerEngineImpl::CallBegins()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_callStarted = std::max<ULONGLONG>(GetTickCount64(), 1);
    m_callCut = false;
    // The timer thread may be waiting for a later time.
    m_timerChanges++;
    m_changed.notify_all();
}

bool CWorkerEngineImpl::CallEnds()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_callStarted = 0;
    const bool cut = m_callCut;
    m_callCut = false;
    return !cut;
}

void CWorkerEngineImpl::RunTimerThread()
{
    for (;;)
    {
        const DWORD wait = NextTimer();
        {
            std::unique_lock<std::mutex> guard(m_lock);
            const uint64_t changes = m_timerChanges;
            m_changed.wait_for(guard, std::chrono::milliseconds(wait),
                               [&] { return m_timerStopping || m_timerChanges != changes; });
            if (m_timerStopping)
                return;
        }
        RunTimers();
    }
}

void CWorkerEngineImpl::Run(std::shared_ptr<IPartnerApi> api, std::wstring host)
{
    // Requests that need no partner never wait for this; after a lost connection the waiting
    // restores keep their places and their limits while the engine connects again.
    while (Connect(*api, host) && Serve(*api, host))
    {
        bool initialised;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_state == State::Running)
                m_state = State::Starting;
            initialised = m_initialised;
            m_initialised = false;
        }
        m_changed.notify_all();
        if (initialised)
            api->Uninitialise();  // a new client object, as at the start
    }
    // Stopped before the first attempt ended: what waited for it will never be connected.
    SettleAwaiting(false, host);
}

bool CWorkerEngineImpl::Connect(IPartnerApi& api, const std::wstring& host)
{
    DWORD delay;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        delay = m_firstDelay;
    }
    for (;;)
    {
        // The sockets of this connection form a scope of their own: a stop or a cut call shuts
        // them down, and the next attempt opens new ones.
        auto scope = std::make_shared<CNetworkScope>();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return false;
            m_scope = scope;
        }
        int32_t result;
        bool whole;
        {
            CNetworkScopeUse use(scope.get());
            CallBegins();
            result = api.Initialise(host.c_str());
            whole = CallEnds();
        }
        bool connected = false;
        if (result == 0)
        {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_initialised = true;
            }
            // Without the registration the engine would never be signalled. A connection whose
            // listing was cut is no connection.
            connected = whole && api.RegisterForNotification(TRANSFERRING_QUEUE_MASK, PARTNER_EVENT_NAME) == 0;
        }
        bool first;
        bool running;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            first = !m_attempted;
            m_attempted = true;
            running = connected && !m_stopping;
            if (running)
                m_state = State::Running;
        }
        m_changed.notify_all();
        if (first)
            SettleAwaiting(running, host);
        if (connected)
            return true;
        CStatus(CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_PARTNER_INIT, host)).LogEvent();
        DWORD maxDelay;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            maxDelay = m_maxDelay;
        }
        if (PauseForStop(delay))
            return false;
        delay = std::min(delay * 2, maxDelay);
    }
}

bool CWorkerEngineImpl::Serve(IPartnerApi& api, const std::wstring& host)
{
    for (;;)
    {
        DWORD checkMs;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            checkMs = m_connectionCheckMs;
        }
        DWORD which = CEvent::WaitAny({m_notification, &m_stopEvent, &m_wakeEvent}, checkMs);
        if (Stopping() || which == WAIT_OBJECT_0 + 1 || which == WAIT_FAILED)
            return false;
        bool whole = true;
        if (which == WAIT_OBJECT_0)
        {
            m_notification->Reset();  // before reading: a change made meanwhile signals again
            CallBegins();
            ProcessChanges(api);
            whole = CallEnds();
        }
        // The partner client does not connect its callback again by itself: a partner that
        // restarted would otherwise be heard from no more.
        int32_t connected = 1;
        CallBegins();
        const int32_t state = api.ConnectionState(&connected);
        whole = CallEnds() && whole;
        if (Stopping())
            return false;
        if (!whole || (state == 0 && connected == 0))
        {
            // A cut call has shut the connection's sockets down: the callback is gone too.
            CStatus(CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_PARTNER_CONNECTION_LOST, host)).LogEvent();
            return true;
        }
    }
}

DWORD CWorkerEngineImpl::NextTimer()
{
    std::lock_guard<std::mutex> guard(m_lock);
    const ULONGLONG now = GetTickCount64();
    ULONGLONG next = MAX_TIMER_WAIT_MS;
    for (const auto& item : m_registry)
        if (item.second.deadline && !item.second.completing)
            next = std::min(next, item.second.deadline > now ? item.second.deadline - now : 0);
    if (!m_cancelled.empty())
        next = std::min(next, m_nextClipScan > now ? m_nextClipScan - now : 0);
    if (m_callStarted && !m_callCut)
    {
        const ULONGLONG end = m_callStarted + m_callLimit;
        next = std::min(next, end > now ? end - now : 0);
    }
    return static_cast<DWORD>(next);
}

void CWorkerEngineImpl::RunTimers()
{
    FailSilentOperations();
    CutLongCall();
    RemoveArrivedClips();
    WriteRecord();
}

void CWorkerEngineImpl::CutLongCall()
{
    std::shared_ptr<CNetworkScope> scope;
    std::wstring host;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_callStarted || m_callCut || GetTickCount64() - m_callStarted < m_callLimit)
            return;
        m_callCut = true;
        scope = m_scope;
        host = m_host;
    }
    // The call returns once its sockets are shut down; the partner thread then connects again.
    CStatus(CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_TIMEOUT, host.c_str())).LogEvent();
    if (scope)
        scope->Cancel();
}

void CWorkerEngineImpl::SetCallLimit(DWORD milliseconds)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_callLimit = std::max<DWORD>(milliseconds, 1);
    m_timerChanges++;
    m_changed.notify_all();
}

void CWorkerEngineImpl::HandedOver(CCorvaneOperation* operation)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_registry.find(operation->Name());
    if (found == m_registry.end() || found->second.operation != operation)
        return;
    found->second.limitMs = operation->ReportLimitMs();
    found->second.deadline = GetTickCount64() + found->second.limitMs;
    // The timer thread may be waiting for a later time.
    m_timerChanges++;
    m_changed.notify_all();
}

void CWorkerEngineImpl::FailSilentOperations()
{
    std::vector<std::pair<std::wstring, CCorvaneOperation*>> silent;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const ULONGLONG now = GetTickCount64();
        for (auto& item : m_registry)
        {
            Entry& entry = item.second;
            // An entry the partner thread holds has just been heard of: its limit started again.
            if (entry.deadline && !entry.completing && entry.inUse == 0 && now >= entry.deadline)
            {
                entry.inUse++;
                entry.holder = std::this_thread::get_id();
                entry.completing = true;
                silent.emplace_back(item.first, entry.operation);
            }
        }
    }
    for (const auto& [name, operation] : silent)
    {
        // The partner must not take the request up once the job has given up on it.
        CStatus withdrawn = operation->RemoveRequestFiles();
        if (!withdrawn.IsOK())
            withdrawn.LogEvent();
        {
            // It may still cut the clip: a clip that comes, even while the failure is reported,
            // is removed as for a cancelled job.
            std::lock_guard<std::mutex> guard(m_lock);
            RememberCancelled(name, operation->RestoreFolder);
        }
        WriteRecord();
        CStatus timedOut = CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_TIMEOUT, name.c_str());
        timedOut.LogEvent();
        CStatus completion = CTransaction::COperation::CompletionCallback(operation, timedOut);
        completion.LogEvent();
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_registry.find(name);
        if (found != m_registry.end() && found->second.operation == operation && --found->second.inUse == 0)
            m_registry.erase(found);
    }
    if (!silent.empty())
        m_changed.notify_all();
}

void CWorkerEngineImpl::RemoveArrivedClips()
{
    // Names gone before their clip came, by restore folder.
    std::map<std::wstring, std::map<std::wstring, ULONGLONG>> byFolder;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const ULONGLONG now = GetTickCount64();
        if (m_cancelled.empty() || now < m_nextClipScan)
            return;
        m_nextClipScan = now + m_clipScanMs;
        ForgetExpiredCancelled();
        for (const auto& [name, cancelled] : m_cancelled)
            byFolder[cancelled.restoreFolder][name] = cancelled.recorded;
    }
    for (const auto& [folder, names] : byFolder)
    {
        // One listing of the folder: an entry "<name>.<anything>" of a recorded name is a clip.
        std::vector<std::wstring> arrived;
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileW((WithTrailingSeparator(folder) + L"*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE)
            continue;
        do
        {
            const std::wstring entry = data.cFileName;
            for (size_t dot = entry.find(L'.'); dot != std::wstring::npos; dot = entry.find(L'.', dot + 1))
                if (names.count(entry.substr(0, dot)) &&
                    std::find(arrived.begin(), arrived.end(), entry.substr(0, dot)) == arrived.end())
                    arrived.push_back(entry.substr(0, dot));
        } while (FindNextFileW(find, &data));
        FindClose(find);
        for (const std::wstring& name : arrived)
        {
            CStatus removed = RemoveCutClip(folder, name);
            if (!removed.IsOK())
            {
                // Not a plain file (a link, a folder, a request document): left alone.
                if (removed.ErrorCode() != ERROR_FILE_NOT_FOUND)
                    removed.LogEvent();
                continue;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            auto found = m_cancelled.find(name);
            if (found != m_cancelled.end() && found->second.recorded == names.at(name))
            {
                m_cancelled.erase(found);
                RecordChanged();
            }
        }
    }
}

void CWorkerEngineImpl::ProcessChanges(IPartnerApi& api)
{
    int32_t mask = 0;
    api.MoviesChanged(&mask);  // a zero mask means nothing to do
    for (int bit = 0; bit < 31; ++bit)
    {
        int32_t listType = static_cast<int32_t>(1u << bit);
        if (!(mask & listType))
            continue;
        MovieReport report;
        int32_t result = api.GetFirstMovie(listType, 0, report);
        for (int count = 0; result == 0 && count < MAX_MOVIES_PER_LIST && KeepCalling(); ++count)
        {
            HandleMovie(report);
            report = MovieReport();
            result = api.GetNextMovie(report);
        }
    }
}

void CWorkerEngineImpl::HandleMovie(const MovieReport& report)
{
    // The partner's texts are cut to their buffers whatever it wrote.
    std::wstring name(report.name, std::find(report.name, report.name + 255, L'\0'));
    std::wstring statusText(report.status, std::find(report.status, report.status + 100, L'\0'));

    CCorvaneOperation* operation = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_registry.find(name);
        // One the timer thread is failing at its limit is no longer the partner's to complete.
        if (found != m_registry.end() && !found->second.completing && found->second.inUse == 0)
        {
            found->second.inUse++;
            found->second.holder = std::this_thread::get_id();
            operation = found->second.operation;
            // The partner said something of it: its limit starts again.
            if (found->second.deadline)
                found->second.deadline = GetTickCount64() + found->second.limitMs;
        }
    }
    if (!operation)
    {
        // Another client's movie, or an operation already gone (or failed at its limit).
        HandleLateReport(name, report);
        return;
    }

    bool complete = false;
    CStatus result;
    const int32_t percent = std::clamp(report.percent, 0, 100);
    switch (report.state)
    {
    case 4:
        CTransaction::COperation::ProgressCallback(operation, static_cast<DWORD>(percent - operation->LastPercent), 0);
        operation->LastPercent = percent;
        complete = percent == 100;
        break;
    case 6:
        complete = true;
        break;
    case 7:
        complete = true;
        result = CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_PARTIAL_RESTORE_FAILED, statusText);
        break;
    default:
    {
        complete = true;
        std::wstring state = FormatW(L"%d", report.state);
        result = CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_UNEXPECTED, state);
        break;
    }
    }

    if (complete)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto found = m_registry.find(name);
            if (found != m_registry.end() && found->second.operation == operation)
                found->second.completing = true;
        }
        if (result.IsOK())
        {
            CTransaction::COperation::ProgressCallback(operation, static_cast<DWORD>(100 - operation->LastPercent), 1);
            operation->LastPercent = 100;
        }
        CStatus completion = CTransaction::COperation::CompletionCallback(operation, result);
        // A failed completion is this operation's trouble alone: the worker goes on.
        completion.LogEvent();
    }

    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_registry.find(name);
        if (found != m_registry.end() && found->second.operation == operation)
        {
            found->second.inUse--;
            if (complete && found->second.inUse == 0)
                m_registry.erase(found);
        }
    }
    m_changed.notify_all();
}

CStatus CWorkerEngineImpl::RegisterOperation(CCorvaneOperation* operation)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The first attempt after a start may take as long as a partner call may: the caller (a
    // request worker) never waits for it, the operation does, in the registry.
    const bool awaiting = m_state == State::Starting && !m_attempted;
    if (m_state != State::Running && !awaiting)
        return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_PARTNER_INIT, m_host);
    Entry entry;
    entry.operation = operation;
    entry.awaiting = awaiting;
    auto inserted = m_registry.emplace(operation->Name(), entry);
    if (!inserted.second)
        return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_DUPLICATE, L"Operation");
    // The name is this operation's now: an earlier one's late report must not take its clip.
    if (m_cancelled.erase(operation->Name()))
        RecordChanged();
    return CStatus();
}

CStatus CWorkerEngineImpl::StartHandOver(CCorvaneOperation* operation, bool& deferred)
{
    deferred = false;
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_registry.find(operation->Name());
    if (found == m_registry.end() || found->second.operation != operation)
        return CStatus();
    Entry& entry = found->second;
    // Failed already: no request file may reach a partner the job no longer waits for.
    if (entry.refused)
        return CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_PARTNER_INIT, entry.refusedHost);
    // A report of a clip cut before the engine listens would never be heard.
    if (entry.awaiting)
        deferred = entry.startDeferred = true;
    return CStatus();
}

void CWorkerEngineImpl::SettleAwaiting(bool connected, const std::wstring& host)
{
    std::vector<std::pair<std::wstring, CCorvaneOperation*>> held;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& [name, entry] : m_registry)
        {
            if (!entry.awaiting)
                continue;
            entry.awaiting = false;
            // Not started yet: its start hands the request file over itself.
            if (connected && !entry.startDeferred)
                continue;
            entry.startDeferred = false;
            if (!connected)
            {
                entry.completing = true;
                entry.refused = true;
                entry.refusedHost = host;
            }
            entry.inUse++;
            entry.holder = std::this_thread::get_id();
            held.emplace_back(name, entry.operation);
        }
    }
    for (const auto& [name, operation] : held)
    {
        CStatus result = connected ? operation->HandOver()
                                   : CStatus(CErrorGenMessage(THIS_MODULE, __LINE__)(EVT_PARTNER_INIT, host));
        if (!result.IsOK())
        {
            if (connected)
            {
                std::lock_guard<std::mutex> guard(m_lock);
                auto found = m_registry.find(name);
                if (found != m_registry.end() && found->second.operation == operation)
                    found->second.completing = true;
            }
            // As a failed start would have: the job fails with it.
            CStatus completion = CTransaction::COperation::CompletionCallback(operation, result);
            completion.LogEvent();
        }
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_registry.find(name);
        if (found != m_registry.end() && found->second.operation == operation)
        {
            found->second.inUse--;
            // A refused one stays until the operation goes, so a later start fails as well.
            if (connected && !result.IsOK() && found->second.inUse == 0)
                m_registry.erase(found);
        }
    }
    m_changed.notify_all();
}

void CWorkerEngineImpl::UnregisterOperation(CCorvaneOperation* operation)
{
    std::unique_lock<std::mutex> guard(m_lock);
    auto found = m_registry.find(operation->Name());
    if (found == m_registry.end() || found->second.operation != operation)
        return;
    // An engine thread may be inside this operation's callbacks: wait until it let go (unless
    // this is that thread, destroying the operation from a callback).
    if (!(found->second.inUse > 0 && found->second.holder == std::this_thread::get_id()))
        m_changed.wait(guard, [&] {
            auto again = m_registry.find(operation->Name());
            return again == m_registry.end() || again->second.operation != operation || again->second.inUse == 0;
        });
    found = m_registry.find(operation->Name());
    if (found != m_registry.end() && found->second.operation == operation)
    {
        // Gone before its completion (a cancelled job) while the partner may still cut its clip.
        if (!found->second.completing && operation->HandedToPartner())
            RememberCancelled(operation->Name(), operation->RestoreFolder);
        m_registry.erase(found);
    }
}

void CWorkerEngineImpl::SetCancelledLimits(DWORD keepMs, size_t count)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_cancelledKeep = keepMs;
    m_cancelledMax = std::max<size_t>(count, 1);
}

void CWorkerEngineImpl::SetCheckIntervals(DWORD clipScanMs, DWORD connectionCheckMs)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_clipScanMs = std::max<DWORD>(clipScanMs, 1);
        m_connectionCheckMs = std::max<DWORD>(connectionCheckMs, 1);
        m_nextClipScan = GetTickCount64() + m_clipScanMs;
        m_timerChanges++;
    }
    m_changed.notify_all();
    m_wakeEvent.Set();
}

void CWorkerEngineImpl::ForgetCancelled()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_cancelled.clear();
}

bool CWorkerEngineImpl::IsCancelledRecorded(const std::wstring& name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return FindCancelled(name) != m_cancelled.end();
}

std::map<std::wstring, CWorkerEngineImpl::Cancelled>::iterator
CWorkerEngineImpl::FindCancelled(const std::wstring& name)
{
    auto found = m_cancelled.find(name);
    if (found != m_cancelled.end() && GetTickCount64() - found->second.recorded >= m_cancelledKeep)
    {
        m_cancelled.erase(found);
        RecordChanged();
        return m_cancelled.end();
    }
    return found;
}

void CWorkerEngineImpl::ForgetExpiredCancelled()
{
    const ULONGLONG now = GetTickCount64();
    for (auto at = m_cancelled.begin(); at != m_cancelled.end();)
        if (now - at->second.recorded >= m_cancelledKeep)
        {
            at = m_cancelled.erase(at);
            RecordChanged();
        }
        else
            ++at;
}

void CWorkerEngineImpl::RecordChanged()
{
    m_recordChanges++;
    // The timer thread writes it.
    m_timerChanges++;
    m_changed.notify_all();
}

void CWorkerEngineImpl::RememberCancelled(const std::wstring& name, const std::wstring& restoreFolder)
{
    if (restoreFolder.empty())
        return;
    ForgetExpiredCancelled();
    m_cancelled.erase(name);
    while (m_cancelled.size() >= m_cancelledMax)
    {
        auto oldest = std::min_element(m_cancelled.begin(), m_cancelled.end(), [](const auto& a, const auto& b) {
            return a.second.recorded < b.second.recorded;
        });
        m_cancelled.erase(oldest);
    }
    m_cancelled[name] = Cancelled{restoreFolder, GetTickCount64(), WallClockSeconds()};
    RecordChanged();
}

void CWorkerEngineImpl::HandleLateReport(const std::wstring& name, const MovieReport& report)
{
    // Progress short of the end: the clip is not there yet.
    if (report.state == 4 && report.percent < 100)
        return;
    Cancelled cancelled;
    {
        // Only this name's record is looked at: other clients' movies may be many.
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = FindCancelled(name);
        if (found == m_cancelled.end())
            return;
        cancelled = found->second;
    }
    // Only a completion leaves a clip behind; a failure or an abort cuts nothing.
    if (report.state == 4 || report.state == 6)
    {
        CStatus removed = RemoveCutClip(cancelled.restoreFolder, name);
        if (!removed.IsOK() && removed.ErrorCode() != ERROR_FILE_NOT_FOUND)
            removed.LogEvent();
    }
    // Forgotten only now, so whoever sees the record gone also sees the clip gone.
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_cancelled.find(name);
    if (found != m_cancelled.end() && found->second.recorded == cancelled.recorded)
    {
        m_cancelled.erase(found);
        RecordChanged();
    }
}

bool CWorkerEngineImpl::IsRegistered(const std::wstring& name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_registry.count(name) != 0;
}

bool CWorkerEngineImpl::KeepCalling()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_stopping && !m_callCut;
}

// ---- the record of gone names in the home

void CWorkerEngineImpl::LoadRecord()
{
    const std::wstring path = ProgramFolder() + REMOVALS_RECORD;
    std::string text;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (file != INVALID_HANDLE_VALUE)
    {
        ULONGLONG size = 0;
        if (GetFileSizeEx(file, &size) && size <= MAX_RECORD_BYTES)
        {
            text.resize(static_cast<size_t>(size));
            DWORD read = 0;
            if (!ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read))
                read = 0;
            text.resize(read);
        }
        else
            CStatus(CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INVALID_DATA, path.c_str())).LogEvent();
        CloseHandle(file);
    }
    else if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
        CStatus(CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str())).LogEvent();

    // One line a name: seconds since 1970 when recorded, the name and its restore folder,
    // separated by tabs. A line that does not read is skipped.
    struct Line
    {
        int64_t wallClock;
        std::wstring name, folder;
    };
    std::vector<Line> lines;
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t first = line.find('\t');
        const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos || first == 0 || first > 18)
            continue;
        int64_t wallClock = 0;
        bool digits = true;
        for (size_t i = 0; i < first; ++i)
            if (line[i] >= '0' && line[i] <= '9')
                wallClock = wallClock * 10 + (line[i] - '0');
            else
                digits = false;
        Line entry{wallClock, WideFromUtf8(line.substr(first + 1, second - first - 1)),
                   WideFromUtf8(line.substr(second + 1))};
        if (digits && Representable(entry.name) && Representable(entry.folder))
            lines.push_back(std::move(entry));
    }

    std::lock_guard<std::mutex> guard(m_lock);
    m_recordPath = path;
    const int64_t nowWall = WallClockSeconds();
    const ULONGLONG now = GetTickCount64();
    bool loaded = false;
    for (const Line& line : lines)
    {
        const ULONGLONG ageMs = static_cast<ULONGLONG>(std::max<int64_t>(nowWall - line.wallClock, 0)) * 1000;
        if (ageMs >= m_cancelledKeep || m_cancelled.count(line.name))
            continue;
        if (m_cancelled.size() >= m_cancelledMax)
            break;
        m_cancelled[line.name] = Cancelled{line.folder, now > ageMs ? now - ageMs : 0, line.wallClock};
        loaded = true;
    }
    // Their clips may have come while the service was down: looked for at once.
    if (loaded)
        m_nextClipScan = now;
    // The home holds what the memory holds (expired names gone, a new home written).
    RecordChanged();
}

void CWorkerEngineImpl::WriteRecord()
{
    std::lock_guard<std::mutex> writing(m_recordLock);
    std::string text;
    std::wstring path;
    uint64_t changes;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        changes = m_recordChanges;
        if (changes == m_recordWritten)
            return;
        path = m_recordPath;
        for (const auto& [name, cancelled] : m_cancelled)
            if (Representable(name) && Representable(cancelled.restoreFolder))
                text += std::to_string(cancelled.wallClock) + "\t" + Utf8FromWide(name) + "\t" +
                        Utf8FromWide(cancelled.restoreFolder) + "\n";
    }
    m_recordWritten = changes;
    if (path.empty())
        return;
    if (text.empty())
    {
        // Nothing left to remove: no record stays behind in the home.
        if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
            CStatus(CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str())).LogEvent();
        return;
    }
    // A stop or a crash at any point leaves the old record or the new.
    if (!ReplaceFileContents(path.c_str(), text))
        CStatus(CErrorNumber::OsError(THIS_MODULE, __LINE__, GetLastError(), path.c_str())).LogEvent();
}
