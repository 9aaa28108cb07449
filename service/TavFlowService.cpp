// The service module: configuration, start, the wait for the stop, the stop, and the program's
// command line.
#include "service/TavFlowService.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include "core/XMLDocument.h"
#include "platform/Environment.h"
#include "platform/EventSink.h"
#include "platform/Files.h"
#include "platform/ServiceControl.h"
#include "platform/StopHooks.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "platform/WinError.h"
#include "service/AddInInterface.h"
#include "service/TVServiceInterface.h"

static const char THIS_MODULE[] = "TavFlowService";

const wchar_t TAVFLOW_SERVICE_DISPLAY_NAME[] = L"Tavrenn Workflow API";
const char TAVFLOW_UNIT_NAME[] = "TavFlowService.service";

namespace {

namespace fs = std::filesystem;

constexpr char kDefaultUnitFolder[] = "/etc/systemd/system";
constexpr char kWantsFolder[] = "multi-user.target.wants";
constexpr DWORD EVT_ELEMENT_UNRECOGNISED = 0xC00003F2;
constexpr DWORD EVT_HOME_IN_USE = 0xC0000BC3;
// How long a start waits for a home lock that no running service holds.
constexpr ULONGLONG kHomeLookWaitMs = 30000;

// The search provider's instance once its module is gone (see the module's destructor).
void* g_keptSearchInstance = nullptr;

std::mutex g_stopperLock;
std::function<HRESULT()> g_stopper;

// A status's code as the run's result: codes of 1 and above become 0x8007xxxx.
HRESULT HresultOf(const CStatus& status)
{
    if (status.IsOK())
        return S_OK;
    LONG code = static_cast<LONG>(status.ErrorCode());
    return code > 0 ? HresultFromWin32(static_cast<DWORD>(code)) : static_cast<HRESULT>(code);
}

// The process a home lock's note names, while it runs; 0 for an empty note, another text, or a
// process that has ended (the note a killed service left).
DWORD RunningHolder(const std::string& note)
{
    unsigned long long id = 0;
    size_t i = 0;
    for (; i < note.size() && note[i] >= '0' && note[i] <= '9' && id <= 0xFFFFFFFFull; ++i)
        id = id * 10 + static_cast<unsigned>(note[i] - '0');
    size_t digits = i;
    while (i < note.size() && (note[i] == '\n' || note[i] == '\r'))
        ++i;
    if (digits == 0 || i != note.size() || id > 0xFFFFFFFFull)
        return 0;
    return ProcessRuns(static_cast<DWORD>(id)) ? static_cast<DWORD>(id) : 0;
}

HRESULT HresultOfErrno(int error)
{
    DWORD code = WinErrorFromErrno(error);
    return HresultFromWin32(code ? code : ERROR_INVALID_FUNCTION);
}

std::string UnitPath()
{
    return ServiceUnitFolder() + "/" + TAVFLOW_UNIT_NAME;
}

std::string WantsLinkPath()
{
    return ServiceUnitFolder() + "/" + kWantsFolder + "/" + TAVFLOW_UNIT_NAME;
}

bool UnitInstalled()
{
    std::error_code error;
    return fs::exists(UnitPath(), error);
}

// A value inside double quotes of a unit line (systemd.syntax(7)): C escapes for '\' and '"',
// "%%" for the specifier sign. ExecStart= expands variables, so there a '$' is written "$$";
// Environment= gives '$' no meaning, and a doubled one would reach the service doubled. False for
// control characters, which no unit line can carry.
bool QuoteUnitValue(const std::string& value, bool expandsVariables, std::string& quoted)
{
    quoted = "\"";
    for (char c : value)
    {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return false;
        if (c == '\\' || c == '"')
            quoted += '\\';
        else if (c == '%')
            quoted += '%';
        else if (c == '$' && expandsVariables)
            quoted += '$';
        quoted += c;
    }
    quoted += '"';
    return true;
}

std::string ProgramPath()
{
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

// "Enables" the unit the way systemctl does: a link in the wants folder of multi-user.target.
void EnableUnit()
{
    std::error_code error;
    fs::create_directories(ServiceUnitFolder() + "/" + kWantsFolder, error);
    fs::remove(WantsLinkPath(), error);
    fs::create_symlink(UnitPath(), WantsLinkPath(), error);
}

HRESULT WriteUnit()
{
    // A unit would carry the setting into every start, which would then fail with it.
    const std::string unusable = UnusableEnvironmentSetting();
    if (!unusable.empty())
    {
        std::fprintf(stderr, "TavFlowService: %s\n", unusable.c_str());
        return HresultFromWin32(ERROR_INVALID_PARAMETER);
    }
    std::string text, refused;
    if (!MakeServiceUnit(ProgramPath(), text, &refused))
    {
        std::fprintf(stderr, "TavFlowService: %s\n", refused.c_str());
        return HresultFromWin32(ERROR_INVALID_PARAMETER);
    }
    std::error_code error;
    fs::create_directories(ServiceUnitFolder(), error);
    if (error)
        return HresultOfErrno(error.value());
    // Written beside the unit and renamed over it, so the service manager never reads half a unit.
    std::string temporary = UnitPath() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out)
        {
            int code = errno;
            fs::remove(temporary, error);
            return HresultOfErrno(code ? code : EIO);
        }
    }
    fs::permissions(temporary, fs::perms(0644), error);
    fs::rename(temporary, UnitPath(), error);
    if (error)
    {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return HresultOfErrno(error.value());
    }
    return S_OK;
}

HRESULT RemoveUnit()
{
    std::error_code error;
    fs::remove(WantsLinkPath(), error);
    if (error)
        return HresultOfErrno(error.value());
    fs::remove(UnitPath(), error);
    if (error)
        return HresultOfErrno(error.value());
    return S_OK;
}

// The message loop's place: the main thread waits for the stop control.
CStatus WaitForStopSignal()
{
    DWORD code = WaitForStopControl();
    if (code != ERROR_SUCCESS)
        return HRESULT_ERROR(HresultFromWin32(code));
    return CStatus();
}

}  // namespace

// ---- the stop from inside and the unit -------------------------------------------------------------

void SetOwnServiceStopper(std::function<HRESULT()> stopper)
{
    std::lock_guard<std::mutex> guard(g_stopperLock);
    g_stopper = std::move(stopper);
}

HRESULT StopOwnService()
{
    {
        std::lock_guard<std::mutex> guard(g_stopperLock);
        if (g_stopper)
            return g_stopper();
    }
    return HresultFromWin32(SendStopControlToSelf());
}

CStatus RequestServiceStop()
{
    HRESULT hr = StopOwnService();
    if (FAILED(hr))
        return HRESULT_ERROR(hr);
    return CStatus();
}

std::string ServiceUnitFolder()
{
    std::string folder = ServiceUnitFolderSetting();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder.empty() ? std::string(kDefaultUnitFolder) : folder;
}

bool MakeServiceUnit(const std::string& programPath, std::string& text, std::string* refused)
{
    std::string program;
    if (programPath.empty() || !QuoteUnitValue(programPath, true, program))
    {
        if (refused)
            *refused = programPath.empty() ? "the program's own path could not be read; no unit was written"
                                           : "the program's path holds a control character, which a systemd "
                                             "unit cannot carry; no unit was written";
        return false;
    }
    std::string unit;
    unit += "# Written by TavFlowService -Service; removed by TavFlowService -UnregServer.\n";
    unit += "[Unit]\n";
    unit += "Description=" + Utf8FromWide(TAVFLOW_SERVICE_DISPLAY_NAME) + "\n";
    unit += "After=network-online.target\n";
    unit += "Wants=network-online.target\n";
    unit += "X-AppID=" + Utf8FromWide(TAVFLOW_APPID) + "\n";
    unit += "\n[Service]\n";
    unit += "Type=simple\n";
    unit += "ExecStart=" + program + "\n";
    // Every setting the service reads that is set now, so it runs under systemd as it would here.
    for (const EnvironmentSetting& setting : EnvironmentSettings())
    {
        std::string value = GetEnvironmentSetting(setting.name);
        if (!setting.inUnit || value.empty())
            continue;
        std::string quoted;
        if (!QuoteUnitValue(std::string(setting.name) + "=" + value, false, quoted))
        {
            if (refused)
                *refused = std::string(setting.name) +
                           " holds a control character, which a systemd unit cannot carry; no unit was written";
            return false;
        }
        unit += "Environment=" + quoted + "\n";
    }
    unit += "KillSignal=SIGTERM\n";
    unit += "TimeoutStopSec=60\n";
    unit += "Restart=on-failure\n";
    unit += "\n[Install]\n";
    unit += "WantedBy=multi-user.target\n";
    text = std::move(unit);
    return true;
}

// ---- the module --------------------------------------------------------------------------------------

CTavFlowServiceModule::CTavFlowServiceModule()
    : m_engine(0, &m_search, &m_addIns), m_http(1, &m_search, &m_addIns), m_crawler(&m_search),
      m_runningAsService(UnitInstalled())
{
}

CTavFlowServiceModule::~CTavFlowServiceModule()
{
    // Every thread ends before the members it uses go.
    Stop();
    // A search provider without Terminate keeps its instance for the rest of the process.
    g_keptSearchInstance = m_search.Instance();
    if (!m_runningAsService && UnitInstalled())
        EnableUnit();
}

CStatus CTavFlowServiceModule::LoadConfiguration()
{
    CXMLDocument document("Configuration");
    if (!document.FileExists())
        return CStatus();
    CStatus status = document.LoadFile();
    DWORD count = 0;
    if (status.IsOK())
        status = document.CountNodes(count);
    for (DWORD i = 0; status.IsOK() && i < count; ++i)
    {
        CXMLNode* node = nullptr;
        status = document.EnumerateNode(i, node);
        if (status.IsOK())
            status = ConfigureElement(*node);
    }
    return status;
}

CStatus CTavFlowServiceModule::ConfigureElement(CXMLNode& node)
{
    std::wstring name;
    CStatus status = node.GetName(name);
    if (!status.IsOK())
        return status;
    if (EqualsNoCase(name, L"#comment") || EqualsNoCase(name, L"#text"))
        return CStatus();
    if (name == L"SearchProvider")
    {
        std::wstring library;
        status = node.GetParameter("DLL", library);
        if (!status.IsOK())
            return status;
        // A name without a folder lies in the program folder.
        return m_search.LoadDLL(library, &node);
    }
    if (name == L"AddInProvider")
    {
        int priority = 0;
        std::wstring provider;
        status = node.GetParameter("Priority", priority);
        if (status.IsOK())
            status = node.GetParameter("Provider", provider);
        if (status.IsOK())
            m_addIns.emplace(static_cast<LONG>(priority), provider);  // after equal priorities
        return status;
    }
    if (EqualsNoCase(name, L"System"))
        return m_engine.Configure(node);
    if (EqualsNoCase(name, L"HTTP"))
        return m_http.Configure(node);
    if (EqualsNoCase(name, L"MemDebug"))
        return CStatus();
    return MESSAGE_ERROR(EVT_ELEMENT_UNRECOGNISED, name);
}

CStatus CTavFlowServiceModule::Start()
{
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr == S_FALSE)
        CoUninitialize();
    else if (FAILED(hr))
        return HRESULT_ERROR(hr);
    else
        m_comInitialised = true;

    // Under systemd (Type=simple) the service counts as running once started: nothing to report.
    CStatus status = CStatus::RegisterEventSourceW(0);
    if (status.IsOK())
    {
        // A setting that can't be used stops the start: falling back to its default could open
        // the wrong port or every interface.
        const std::string unusable = UnusableEnvironmentSetting();
        if (!unusable.empty())
            status = OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, WideFromUtf8(unusable).c_str());
    }
    // Before anything in the home is read or written: a second process there would undo the
    // first one's live journal entries and issue its JobIDs again.
    if (status.IsOK())
        status = LockHome();
    if (status.IsOK())
        status = LoadConfiguration();
    // What an earlier run left in the commit journal is claimed before any job can reach it, and
    // what an unfinished archive wrote is gone before the crawler walks the archive.
    if (status.IsOK())
        status = m_recovery.Start(ProgramFolder() + L"Journal");
    // Sockets need no start-up here.
    if (status.IsOK() && m_search.Instance())
    {
        m_search.Run(m_search.Instance(), status);
        std::wstring root;
        if (status.IsOK())
            status = m_engine.GetArchiveRoot(root);
        if (status.IsOK())
            status = m_crawler.Start(root, root, m_engine.GetAssetMetadataFile());
    }
    if (status.IsOK())
    {
        // The request port listens on every interface unless TAVFLOW_BIND names one.
        DWORD address = SOCKET_ADDRESS_ANY;
        if (!RequestBindAddress(address))
            status = OS_ERROR_OBJ(ERROR_INVALID_PARAMETER, WideFromUtf8("TAVFLOW_BIND=" + RequestBindSetting()).c_str());
        m_engine.SetBindAddress(address);
    }
    if (status.IsOK())
    {
        // Before the port opens: no JobID of this run may repeat one of an earlier run, of this
        // home or of another home on the same archive volume. Without an archive drive the
        // home's record alone keeps its runs apart until the drive is found.
        std::wstring volume;
        CStatus found = m_engine.GetArchiveRoot(volume);
        if (!found.IsOK())
        {
            found.Ignored();
            volume.clear();
        }
        DWORD jobStart = 0;
        status = CRequestEngine::ReserveJobStartTime(ProgramFolder(), volume, jobStart);
        if (status.IsOK())
            m_engine.SetJobStartTime(jobStart, volume.empty() ? ProgramFolder() : std::wstring());
    }
    if (status.IsOK())
        status = m_engine.Start();
    if (status.IsOK())
        status = m_http.Start();
    if (status.IsOK())
        ResumeAddIns();
    if (status.IsOK())
        status = m_factory->Register();
    if (!status.IsOK())
        Stop();  // nothing that started may outlive a failed start
    return status;
}

CStatus CTavFlowServiceModule::LockHome()
{
    if (m_homeLock.IsHeld())
        return CStatus();
    std::wstring home = ProgramFolder();
    const std::wstring path = home + HOME_LOCK_FILE;
    const std::string own = std::to_string(GetCurrentProcessId()) + "\n";
    // A running service's note refuses at once. A lock held without one is a script's brief look
    // (`flock -n ... true`, run.sh's own) or the last moment of a holder that is going: refusing
    // then would stop a start on a free home, naming a process that is not there.
    const ULONGLONG deadline = GetTickCount64() + kHomeLookWaitMs;
    DWORD holder = 0;
    for (;;)
    {
        std::string note;
        if (m_homeLock.Acquire(path.c_str(), 0, own, &note))
            return LockHomeFolder(home);
        const DWORD code = GetLastError();
        if (code != ERROR_LOCK_VIOLATION)
            return OS_ERROR_OBJ(code, path.c_str());
        holder = RunningHolder(note);
        if (holder != 0 || GetTickCount64() >= deadline)
            break;
        Sleep(20);
    }
    if (home.size() > 1 && home.back() == L'/')
        home.pop_back();
    return MESSAGE_ERROR(EVT_HOME_IN_USE, home, holder != 0 ? std::to_wstring(holder) : std::wstring(L"unknown"));
}

CStatus CTavFlowServiceModule::LockHomeFolder(std::wstring home)
{
    // The folder as well: a lock file removed while its service runs (taken for one a crash left
    // behind) let a second service in, which undid the first one's live journal entries.
    if (m_homeFolderLock.AcquireFolder(home.c_str()))
        return CStatus();
    const DWORD code = GetLastError();
    if (code == ERROR_NOT_SUPPORTED)
        return CStatus();  // the lock file alone keeps a second service out there
    m_homeLock.Release();
    if (code != ERROR_LOCK_VIOLATION)
        return OS_ERROR_OBJ(code, home.c_str());
    if (home.size() > 1 && home.back() == L'/')
        home.pop_back();
    return MESSAGE_ERROR(EVT_HOME_IN_USE, home, std::wstring(L"unknown"));
}

void CTavFlowServiceModule::ResumeAddIns()
{
    // Each library once; a failure is logged and leaves the start alone: the add-in's requests
    // report it as before.
    std::set<std::wstring> done;
    for (const auto& [priority, provider] : m_addIns)
    {
        if (!done.insert(provider).second)
            continue;
        CStatus status;
        CAddInInterface::ServiceStarted(status, provider);
        if (!status.IsOK())
            status.LogEvent();
    }
}

void CTavFlowServiceModule::Stop()
{
    // No request is taken and nothing new begins; a commit or rollback under way goes on while
    // its servers answer, for at most StopCommitSeconds.
    m_engine.StopTakingWork();
    m_engine.WaitForCommits();
    // The process is stopping: every thread about to be joined that waits for the archive
    // service or for a media server is let go, and nothing asks them anything more. What a
    // commit could not finish stays in the commit journal for the next start.
    SetPeerAbort(true);
    m_engine.AbortServiceRequests();
    m_recovery.Stop();
    m_engine.Stop();
    if (m_http.IsRunning())
        m_http.Stop();
    m_factory->Revoke();
    // Also joins a walk that has ended by itself.
    m_crawler.Stop();
    // Threads the libraries started (the web client's dispatch thread, the partial-restore
    // engine), last started first, once no request can reach them any more.
    RunStopHooks();
    if (m_comInitialised)
    {
        CoUninitialize();
        m_comInitialised = false;
    }
    CCommitJournal::Close();
    SetPeerAbort(false);
}

HRESULT CTavFlowServiceModule::Run()
{
    CStatus status = Start();
    if (!status.IsOK())
    {
        status.LogEvent();
        return HresultOf(status);
    }
    CStatus::LogMessage(nullptr, EVT_SERVICE_STARTED);
    status = WaitForStopSignal();
    Stop();
    status.LogEvent();
    CStatus::LogMessage(nullptr, EVT_SERVICE_STOPPED);
    return HresultOf(status);
}

HRESULT CTavFlowServiceModule::RunVerb(const std::wstring& verb)
{
    if (EqualsNoCase(verb, L"Service"))
        return WriteUnit();
    if (EqualsNoCase(verb, L"UnregServer"))
        return RemoveUnit();
    // Class registration entries have no counterpart here.
    if (EqualsNoCase(verb, L"RegServer") || EqualsNoCase(verb, L"RegServerPerUser") ||
        EqualsNoCase(verb, L"UnregServerPerUser"))
        return S_OK;
    return E_INVALIDARG;
}

// ---- the program -----------------------------------------------------------------------------------

int TavFlowServiceMain(int argc, char** argv)
{
    // Before any thread exists, so that every thread inherits the blocked stop signals.
    BlockStopSignals();
    // Deleting a large asset tree holds every file of it open at once.
    RaiseOpenFileLimit();

    std::wstring verb;
    bool haveVerb = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string argument = argv[i];
        bool known = !haveVerb && argument.size() > 1 && (argument[0] == '-' || argument[0] == '/');
        if (known)
        {
            verb = WideFromUtf8(argument.substr(1));
            for (const wchar_t* name : {L"Service", L"UnregServer", L"RegServer", L"RegServerPerUser",
                                        L"UnregServerPerUser"})
                haveVerb = haveVerb || EqualsNoCase(verb, name);
            known = haveVerb;
        }
        if (!known)
        {
            std::fprintf(stderr,
                         "TavFlowService: unknown argument \"%s\"\n"
                         "usage: TavFlowService [-Service | -UnregServer | -RegServer | -RegServerPerUser | "
                         "-UnregServerPerUser]\n"
                         "Without a verb the service runs in the foreground until SIGTERM or SIGINT.\n",
                         argument.c_str());
            return 2;
        }
    }

    // The one archive-service client of the process; it outlives the module and its engine.
    CTVServiceInterface client;
    CArchiveInterface::SetProcessServiceClient(&client);
    HRESULT hr;
    {
        CTavFlowServiceModule module;
        if (haveVerb)
        {
            hr = module.RunVerb(verb);
            if (FAILED(hr))
                std::fprintf(stderr, "TavFlowService: -%s failed: %s\n", Utf8FromWide(verb).c_str(),
                             Utf8FromWide(SystemHresultText(hr)).c_str());
            else if (EqualsNoCase(verb, L"Service"))
                std::printf("TavFlowService: wrote and enabled %s\n", UnitPath().c_str());
            else if (EqualsNoCase(verb, L"UnregServer"))
                std::printf("TavFlowService: removed %s\n", UnitPath().c_str());
        }
        else
        {
            // Under systemd the journal takes syslog already; in a terminal events show on stderr too.
            SetEventLogForeground(!StartedByServiceManager());
            hr = module.Run();
        }
    }
    CArchiveInterface::SetProcessServiceClient(nullptr);
    return SUCCEEDED(hr) ? 0 : 1;
}
