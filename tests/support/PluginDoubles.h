// Test doubles loaded as plug-ins (tests/support/plugins): a scripted add-in, a scripted server
// plug-in and a recording fake search provider. Each double exports "TestJournal", through which
// a test reads the calls it received and scripts its answers. Everything is built by one compiler,
// so the journal's C++ types cross the library boundary as they are.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "core/SearchDLL.h"
#include "core/Status.h"
#include "core/Variant.h"

class CRequest;
class CXMLNode;
class CXMLDocument;

// ---- add-ins and server plug-ins --------------------------------------------------------------

// One call a scripted plug-in received.
struct PluginCall
{
    std::string entry;              // "Initialise", "Terminate", "PreProcessArchive", ...
    int instance = 0;               // 1, 2, ... in the order Initialise made them
    const void* request = nullptr;  // the request given to Initialise
    std::wstring text;              // Initialise: the configuration's Name; ParseXMLRequest: the element's name
};

// What a hook gets: it replaces the entry's scripted behaviour and may set status and out values.
struct PluginHookArgs
{
    std::string entry;
    int instance = 0;
    CRequest* request = nullptr;       // the request given to Initialise
    CXMLNode* node = nullptr;          // Initialise: configuration; ParseXMLRequest: request element
    CXMLDocument* document = nullptr;  // SetProgress
    int32_t* sequence = nullptr;       // GetSequence
    bool* done = nullptr;              // PreProcess
    CStatus* status = nullptr;
};

struct PluginJournal
{
    std::mutex lock;
    std::vector<PluginCall> calls;
    int instances = 0;
    std::map<std::string, std::function<void(PluginHookArgs&)>> hooks;

    void Record(const PluginCall& call)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    std::vector<PluginCall> Calls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    size_t Count(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const auto& call : calls)
            n += call.entry == entry;
        return n;
    }
    std::function<void(PluginHookArgs&)> Hook(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = hooks.find(entry);
        return it == hooks.end() ? nullptr : it->second;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        hooks.clear();
    }
};

// Scripted behaviour read from the configuration element given to Initialise (attributes or
// child elements), used when no hook is set:
//   Name      a label recorded with Initialise
//   Fail      an entry name ("Initialise", "PreProcess", ...) that fails with the OS error
//             kScriptedFailureCode raised by the module "ScriptedAddIn" or "ScriptedServer"
//             (Initialise still stores its instance)
//   Sequence  the stage number GetSequence answers (default 0)
//   Done      what PreProcess reports (default true)
//   Progress  the text of a "Progress" element SetProgress writes
constexpr DWORD kScriptedFailureCode = 13;

// ---- the fake search provider ----------------------------------------------------------------

struct SearchCall
{
    std::string entry;
    const void* instance = nullptr;
    std::vector<std::wstring> texts;  // the text arguments in order
    bool hasInfo = false;
    CDirectoryWalker::FILE_INFO info;
    SEARCH_PROPERTIES properties;
    SEARCH_COLUMNS columns;
};

struct SearchJournal
{
    std::mutex lock;
    std::vector<SearchCall> calls;
    int instances = 0;
    // Entry -> Windows code of the OS error (module "FakeSearch") the entry reports.
    std::map<std::string, DWORD> failures;
    // LookupObject answers, by GUID when one is given, else by name: (archive path, names).
    std::map<std::wstring, std::pair<std::wstring, SEARCH_NAMES>> lookups;
    // ObjectExists answers: (path, name) pairs that exist.
    std::set<std::pair<std::wstring, std::wstring>> existing;
    // Rows of Search and ListObjects, values by column name (ListObjects binds "Path").
    std::vector<std::map<std::wstring, Variant>> rows;
    // Called after each call is recorded, outside the lock, on the calling thread (may be empty).
    std::function<void(const SearchCall&)> afterCall;
    // Result sets of Search and ListObjects not yet deleted (Reset leaves it: they are live).
    std::atomic<int> liveResults{0};

    std::vector<SearchCall> Calls()
    {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
    std::vector<SearchCall> Calls(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<SearchCall> found;
        for (const auto& call : calls)
            if (call.entry == entry)
                found.push_back(call);
        return found;
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.clear();
        failures.clear();
        lookups.clear();
        existing.clear();
        rows.clear();
        afterCall = nullptr;
    }
};

// ---- helpers for tests -----------------------------------------------------------------------

// The folder of the running test program: the build's bin folder, where the doubles are built.
std::string TestBinFolder();
// The journal of a double in the bin folder ("ScriptedAddIn.so", ...); loads it when needed.
void* TestJournalOf(const std::string& library);
inline PluginJournal* PluginJournalOf(const std::string& library)
{
    return static_cast<PluginJournal*>(TestJournalOf(library));
}
inline SearchJournal* SearchJournalOf(const std::string& library)
{
    return static_cast<SearchJournal*>(TestJournalOf(library));
}
