// A search provider whose ObjectExists takes a while: a walk over many entries is long enough to
// be stopped in the middle. It counts its calls; no object exists, and adding only counts.
#include <atomic>
#include <type_traits>
#include "core/DBInterface.h"
#include "core/SearchDLL.h"
#include "platform/Sync.h"
#include "tests/crawler/SlowSearchJournal.h"

namespace {

SlowSearchJournal g_journal;
int g_instance;

}  // namespace

TAVFLOW_PLUGIN_ENTRY void* TestJournal()
{
    return &g_journal;
}

TAVFLOW_PLUGIN_ENTRY void Initialise(CXMLNode*, CStatus& status, void** instance)
{
    *instance = &g_instance;
    status = CStatus();
}
static_assert(std::is_same_v<decltype(&Initialise), SearchInitialiseFn*>);

TAVFLOW_PLUGIN_ENTRY void Run(void*, CStatus& status)
{
    status = CStatus();
}

TAVFLOW_PLUGIN_ENTRY bool ObjectExists(void*, const wchar_t*, const wchar_t*, CStatus& status)
{
    ++g_journal.exists;
    Sleep(g_journal.delayMs.load());
    status = CStatus();
    return false;
}
static_assert(std::is_same_v<decltype(&ObjectExists), SearchObjectExistsFn*>);

TAVFLOW_PLUGIN_ENTRY void AddObject(void*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                                    const CDirectoryWalker::FILE_INFO*, const SEARCH_PROPERTIES&, CStatus& status)
{
    ++g_journal.added;
    status = CStatus();
}
static_assert(std::is_same_v<decltype(&AddObject), SearchAddObjectFn*>);
