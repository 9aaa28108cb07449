// The service program's module: it holds the request engine, the page server, the class object,
// the archive crawler, the add-in provider table and the search-provider binding; it reads the
// Configuration document, starts everything in a fixed order, waits for the stop and stops
// everything in a fixed order.
//
// The program runs in the foreground under a service manager (systemd). SIGTERM and SIGINT are
// the stop control: they are blocked in every thread and taken by the main thread. A stop asked
// for from inside (the Shutdown request) is a SIGTERM to the process itself.
//
// Command line: no verb runs the service. "-Service" (or "/Service") writes the systemd unit
// TavFlowService.service into the unit folder (/etc/systemd/system, or TAVFLOW_UNIT_DIR) and
// enables it; "-UnregServer" removes it again. "-RegServer", "-RegServerPerUser" and
// "-UnregServerPerUser" register class entries, which have no counterpart here: they succeed and
// do nothing. Verbs are matched without regard to case.
//
// The request port listens on every interface, or on the address TAVFLOW_BIND names.
#pragma once
#include <functional>
#include <string>
#include <vector>
#include "core/SearchDLL.h"
#include "core/Status.h"
#include "platform/FileLock.h"
#include "platform/WinTypes.h"
#include "service/ArchiveCrawler.h"
#include "service/HTTPRequestEngine.h"
#include "service/JournalRecovery.h"
#include "service/RequestEngine.h"
#include "service/TavrennArchive.h"
#include "service/XMLRequestEngine.h"

// "Tavrenn Workflow API": the service's name towards the service manager.
extern const wchar_t TAVFLOW_SERVICE_DISPLAY_NAME[];
// "TavFlowService.service"
extern const char TAVFLOW_UNIT_NAME[];

class CTavFlowServiceModule
{
public:
    // Running as a service: the unit is installed in the unit folder.
    CTavFlowServiceModule();
    // Stops whatever still runs; then, when the unit was installed by this run, enables it.
    ~CTavFlowServiceModule();
    CTavFlowServiceModule(const CTavFlowServiceModule&) = delete;
    CTavFlowServiceModule& operator=(const CTavFlowServiceModule&) = delete;

    // Reads the Configuration document of the program folder (nothing when there is none).
    CStatus LoadConfiguration();
    // Starts everything, waits for SIGTERM or SIGINT, stops everything: 0, or the HRESULT of the
    // failure (logged). A failed start stops what it had started; event 2 is then not logged.
    HRESULT Run();

    // The start steps and the stop sequence of Run, for callers that wait for the stop their own
    // way. Start first takes the home's lock (HOME_LOCK_FILE), held until the module goes; a home
    // another process holds fails the start at once. Start stops what it started when a step
    // fails. Stop first aborts the requests of the process-wide archive-service client (waiting
    // ones fail with 995, later ones are refused), so a service that does not answer never holds
    // it up.
    CStatus Start();
    void Stop();

    // The command-line verbs: "Service", "UnregServer", "RegServer", "RegServerPerUser",
    // "UnregServerPerUser" (without their '-' or '/'); E_INVALIDARG for any other.
    HRESULT RunVerb(const std::wstring& verb);

    bool IsRunningAsService() const { return m_runningAsService; }
    CXMLRequestEngine& Engine() { return m_engine; }
    CHTTPRequestEngine& PageServer() { return m_http; }
    CArchiveCrawler& Crawler() { return m_crawler; }
    CWFSearchAPI& SearchProvider() { return m_search; }
    const CAddInProviderTable& AddInProviders() const { return m_addIns; }
    CTavrennArchiveFactory& ClassObject() { return *m_factory; }

    // The lock file in the home that makes it this process's (its text: the process id).
    static constexpr const wchar_t HOME_LOCK_FILE[] = L"TavFlowService.lock";

private:
    // Takes the home's lock: refused at once with 0xC0000BC3 naming the home and the process when
    // a running service holds it; a lock held by no running process (a script looking at it) is
    // waited for up to 30 s, then refused naming the holder "unknown". 0xC0000BC1 naming the lock
    // file when it cannot be opened or locked.
    CStatus LockHome();
    // Takes the home folder's own lock once the lock file is held (where the file system has
    // folder locks): refused with 0xC0000BC3 naming the holder "unknown" when another service
    // holds the folder (its lock file was removed); the lock file is then let go again.
    CStatus LockHomeFolder(std::wstring home);
    // Calls ServiceStarted of every configured add-in that exports it.
    void ResumeAddIns();
    // The class factory frees itself when its last reference goes; the module owns the first.
    struct CFactoryHolder
    {
        CTavrennArchiveFactory* factory = new CTavrennArchiveFactory();
        ~CFactoryHolder() { factory->Release(); }
        CTavrennArchiveFactory* operator->() const { return factory; }
        CTavrennArchiveFactory& operator*() const { return *factory; }
    };

    CStatus ConfigureElement(CXMLNode& node);

    // Held from the start's first look at the home until every member below has gone, so nothing
    // of this run still writes there when another process may take the home.
    CFileLock m_homeLock;
    CFileLock m_homeFolderLock;
    CXMLRequestEngine m_engine;
    CHTTPRequestEngine m_http;
    CFactoryHolder m_factory;
    CArchiveCrawler m_crawler;
    CAddInProviderTable m_addIns;
    CWFSearchAPI m_search;
    CJournalRecovery m_recovery;
    bool m_runningAsService;
    bool m_comInitialised = false;
};

// Asks the service manager to stop this service: a SIGTERM to the process, which the main
// thread takes as the stop control. 0, or the HRESULT of the failure.
HRESULT StopOwnService();
// Replaces what StopOwnService does, for in-process tests of the Shutdown request (a SIGTERM
// would end the test program); an empty function restores the SIGTERM.
void SetOwnServiceStopper(std::function<HRESULT()> stopper);
// StopOwnService as a status (an HRESULT error, event 0xC0000BB8). The Shutdown request calls
// it after its reply has been sent.
CStatus RequestServiceStop();

// The folder the unit is written to: TAVFLOW_UNIT_DIR, else /etc/systemd/system.
std::string ServiceUnitFolder();
// The unit's text for the program at programPath, with the settings of the environment that are
// set (TAVFLOW_HOME, TAVFLOW_PORT, TAVRENN_DRIVES, TAVRENN_PIPE, TAVFLOW_EVENT_LOG). False when a
// value cannot be written into a unit (a control character); refused then says which one.
bool MakeServiceUnit(const std::string& programPath, std::string& text, std::string* refused = nullptr);

// The program: the command line, the process-wide archive-service client, the module. Returns
// the process's exit code: 0, 1 for a failed run or verb, 2 for an unknown argument.
int TavFlowServiceMain(int argc, char** argv);
