// A recording fake search provider: every entry point records its arguments in the journal and
// answers from what the test scripted there. Variants leave out one export (NO_RUN,
// NO_INITIALISE) or add Terminate (WITH_TERMINATE).
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <type_traits>
#include "core/DBInterface.h"
#include "core/SearchDLL.h"
#include "core/XMLDocument.h"
#include "tests/support/PluginDoubles.h"

static const char THIS_MODULE[] = "FakeSearch";

namespace {

// The module's single journal, handed to tests by TestJournal. The entry points append their calls
// to it and answer from its scripted failures, existing pairs, rows and lookups, which they read
// under its lock.
SearchJournal g_journal;

// The provider's own name of the path column (ListObjects).
const wchar_t kPathColumn[] = L"Path";

struct Provider
{
    // Creation order starting at 1, taken from the journal's instance counter.
    int number = 0;
};

// Instances live as long as the module, as a provider without Terminate keeps them.
std::mutex g_providersLock;
// Owns each provider that Initialise makes; in WITH_TERMINATE builds, Terminate erases the
// matching one and so deletes it.
std::vector<std::unique_ptr<Provider>> g_providers;

// A result set over a copy of the scripted rows.
class FakeResults : public CSearchResults
{
public:
    // The rows arrive by value, so a result set keeps the copy made under the journal lock, and
    // later script changes leave it unchanged. liveResults lets a test check that each set was
    // deleted.
    FakeResults(std::vector<std::pair<const wchar_t*, const wchar_t*>> columns,
                std::vector<std::map<std::wstring, Variant>> rows)
        : m_columns(std::move(columns)), m_rows(std::move(rows))
    {
        ++g_journal.liveResults;
    }
    ~FakeResults() override { --g_journal.liveResults; }
    CStatus NextRow(bool& hasRow) override
    {
        // hasRow turns false once every row has been handed out, and the previously built row is
        // kept.
        hasRow = m_next < m_rows.size();
        if (!hasRow)
            return CStatus();
        m_row.clear();
        // The row is built in column order. For example, columns {Path, Size} and a scripted row
        // {Path: a} give Path = a and Size = an empty Variant.
        for (const auto& column : m_columns)
        {
            auto it = m_rows[m_next].find(column.first);
            m_row[column.first] = SEARCH_VALUE(column.second, it == m_rows[m_next].end() ? Variant() : it->second);
        }
        ++m_next;
        return CStatus();
    }
    SEARCH_COLUMN_NAMES GetColumns() override
    {
        SEARCH_COLUMN_NAMES names;
        for (const auto& column : m_columns)
            names.push_back(column.first);
        return names;
    }
    SEARCH_ROW GetRow() override { return m_row; }

private:
    // Each first names a column and is used both to find the scripted value and to key the built
    // row; each second goes into SEARCH_VALUE with that value. The strings are not owned by this
    // set.
    std::vector<std::pair<const wchar_t*, const wchar_t*>> m_columns;
    std::vector<std::map<std::wstring, Variant>> m_rows;
    size_t m_next = 0;
    SEARCH_ROW m_row;
};

// Records the call; true when the test scripted a failure for the entry (then set in status).
bool Record(SearchCall call, CStatus& status)
{
    // The hook is copied under the lock and run after the lock is released, so the hook can read
    // the journal or call another entry point without blocking on the non-recursive mutex.
    std::function<void(const SearchCall&)> after;
    bool failed = false;
    {
        std::lock_guard<std::mutex> guard(g_journal.lock);
        g_journal.calls.push_back(call);
        after = g_journal.afterCall;
        // Failures are keyed by entry name, and one applies to each call of that entry while it
        // stays in the map; otherwise status is reset to success.
        auto it = g_journal.failures.find(call.entry);
        failed = it != g_journal.failures.end();
        status = failed ? OS_ERROR(it->second) : CStatus();
    }
    if (after)
        after(call);
    return failed;
}

// A null argument is recorded as <null>, so a test can tell it apart from an empty string.
SearchCall Call(const char* entry, void* instance, std::initializer_list<const wchar_t*> texts)
{
    SearchCall call;
    call.entry = entry;
    call.instance = instance;
    for (const wchar_t* text : texts)
        call.texts.push_back(text ? text : L"<null>");
    return call;
}

}  // namespace

// Lets a test that loaded this module reach the journal, both to script answers and to read the
// recorded calls.
TAVFLOW_PLUGIN_ENTRY void* TestJournal()
{
    return &g_journal;
}

#ifndef NO_INITIALISE
TAVFLOW_PLUGIN_ENTRY void Initialise(CXMLNode* configuration, CStatus& status, void** instance)
{
    // The provider is registered and numbered before the call is recorded, and it is handed out
    // even when a failure is scripted.
    auto* provider = new Provider;
    {
        std::lock_guard<std::mutex> guard(g_providersLock);
        g_providers.emplace_back(provider);
    }
    {
        std::lock_guard<std::mutex> guard(g_journal.lock);
        provider->number = ++g_journal.instances;
    }
    *instance = provider;
    // The recorded text is the DataDirectory parameter, which is empty when the parameter or the
    // configuration is absent.
    std::wstring name;
    if (configuration && configuration->ParameterExists("DataDirectory"))
        configuration->GetParameter("DataDirectory", name).Ignored();
    Record(Call("Initialise", provider, {name.c_str()}), status);
}
static_assert(std::is_same_v<decltype(&Initialise), SearchInitialiseFn*>);
#endif

#ifndef NO_RUN
TAVFLOW_PLUGIN_ENTRY void Run(void* instance, CStatus& status)
{
    Record(Call("Run", instance, {}), status);
}
#endif

TAVFLOW_PLUGIN_ENTRY bool ObjectExists(void* instance, const wchar_t* path, const wchar_t* name, CStatus& status)
{
    // A scripted failure gives false with status set, without looking at the existing pairs.
    if (Record(Call("ObjectExists", instance, {path, name}), status))
        return false;
    std::lock_guard<std::mutex> guard(g_journal.lock);
    return g_journal.existing.count({path, name}) != 0;
}

TAVFLOW_PLUGIN_ENTRY void AddObject(void* instance, const wchar_t* type, const wchar_t* path, const wchar_t* name,
                                    const wchar_t* assetId, const CDirectoryWalker::FILE_INFO* info,
                                    const SEARCH_PROPERTIES& properties, CStatus& status)
{
    SearchCall call = Call("AddObject", instance, {type, path, name, assetId});
    // hasInfo tells a null info apart from a recorded copy.
    call.hasInfo = info != nullptr;
    if (info)
        call.info = *info;
    call.properties = properties;
    Record(call, status);
}

TAVFLOW_PLUGIN_ENTRY void RemoveObject(void* instance, const wchar_t* fullPath, CStatus& status)
{
    Record(Call("RemoveObject", instance, {fullPath}), status);
}

TAVFLOW_PLUGIN_ENTRY void Search(void* instance, const wchar_t* query, const SEARCH_COLUMNS& columns,
                                 CSearchResults*& results, CStatus& status)
{
    SearchCall call = Call("Search", instance, {query});
    call.columns = columns;
    // Any result set passed in is deleted first, so after a failure results is null rather than
    // stale.
    delete results;
    results = nullptr;
    if (Record(call, status))
        return;
    std::vector<std::pair<const wchar_t*, const wchar_t*>> bound;
    for (const auto& column : columns)
        bound.emplace_back(column.first.c_str(), column.second.c_str());
    std::lock_guard<std::mutex> guard(g_journal.lock);
    results = new FakeResults(bound, g_journal.rows);
}

TAVFLOW_PLUGIN_ENTRY void ListObjects(void* instance, const wchar_t* path, CSearchResults*& results, CStatus& status)
{
    delete results;
    results = nullptr;
    if (Record(Call("ListObjects", instance, {path}), status))
        return;
    std::lock_guard<std::mutex> guard(g_journal.lock);
    // There is a single column named Path, so each row yields only its scripted Path value.
    results = new FakeResults({{kPathColumn, L""}}, g_journal.rows);
}

TAVFLOW_PLUGIN_ENTRY void LookupObject(void* instance, const wchar_t* prefix, const wchar_t* name,
                                       const wchar_t* assetId, std::wstring& path, SEARCH_NAMES& names,
                                       CStatus& status)
{
    path.clear();
    names.clear();
    if (Record(Call("LookupObject", instance, {prefix, name, assetId}), status))
        return;
    std::lock_guard<std::mutex> guard(g_journal.lock);
    // The key is assetId when it is non-null and non-empty, else name. For example, assetId A1
    // with name x looks up A1, while an empty assetId looks up x. No match leaves path and names
    // empty.
    auto it = g_journal.lookups.find(assetId && *assetId ? assetId : name);
    if (it != g_journal.lookups.end())
    {
        path = it->second.first;
        names = it->second.second;
    }
}

#ifdef WITH_TERMINATE
TAVFLOW_PLUGIN_ENTRY void Terminate(void* instance)
{
    // Terminate has no status to report, so a scripted failure is recorded here but has no effect.
    CStatus ignored;
    Record(Call("Terminate", instance, {}), ignored);
    std::lock_guard<std::mutex> guard(g_providersLock);
    for (auto it = g_providers.begin(); it != g_providers.end(); ++it)
        if (it->get() == instance)
        {
            g_providers.erase(it);
            break;
        }
}
#endif

// These compile-time checks confirm that each entry point has exactly the binding's function type.
static_assert(std::is_same_v<decltype(&AddObject), SearchAddObjectFn*>);
static_assert(std::is_same_v<decltype(&Search), SearchSearchFn*>);
static_assert(std::is_same_v<decltype(&LookupObject), SearchLookupObjectFn*>);
static_assert(std::is_same_v<decltype(&ObjectExists), SearchObjectExistsFn*>);
static_assert(std::is_same_v<decltype(&ListObjects), SearchListObjectsFn*>);
static_assert(std::is_same_v<decltype(&RemoveObject), SearchRemoveObjectFn*>);
