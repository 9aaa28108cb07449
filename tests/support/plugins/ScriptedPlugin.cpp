// A scripted add-in or server plug-in (SCRIPTED_SERVER): records every call in its journal and
// answers as its configuration element or a test's hook says. Variants leave out one export
// (NO_TERMINATE, NO_PREPROCESS_MOVE, NO_SET_PROGRESS).
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <type_traits>
#include "core/DBInterface.h"
#include "core/PluginEntry.h"
#include "core/XMLDocument.h"
#include "tests/support/PluginDoubles.h"

#ifdef SCRIPTED_SERVER
static const char THIS_MODULE[] = "ScriptedServer";
#else
static const char THIS_MODULE[] = "ScriptedAddIn";
#endif

namespace {

// Handed to tests by TestJournal; Run records each call in it and asks it for a test's hook.
PluginJournal g_journal;

struct Instance
{
    // Creation order starting at 1, taken from the journal's counter and recorded as each call's
    // instance.
    int number = 0;
    // The request given to Initialise, attached to every call recorded for this instance.
    CRequest* request = nullptr;
    std::wstring name;
    // The entry name from the Fail parameter; that entry then fails unless a hook is set for it.
    std::wstring fail;
    int sequence = 0;
    // What PreProcess reports; it is true unless Done is exactly false.
    bool done = true;
    std::wstring progress;
};

// Instances live until Terminate, or as long as the module for a plug-in without Terminate.
std::mutex g_instancesLock;
std::vector<std::unique_ptr<Instance>> g_instances;

// Only Terminate calls this, so it goes unused in NO_TERMINATE builds; erasing the owning pointer
// deletes the instance.
[[maybe_unused]] void Release(Instance* instance)
{
    std::lock_guard<std::mutex> guard(g_instancesLock);
    for (auto it = g_instances.begin(); it != g_instances.end(); ++it)
        if (it->get() == instance)
        {
            g_instances.erase(it);
            return;
        }
}

// Returns an empty string when the node is null or lacks the parameter.
std::wstring Parameter(CXMLNode* node, const char* name)
{
    std::wstring value;
    if (node && node->ParameterExists(name))
        node->GetParameter(name, value).Ignored();
    return value;
}

// Records the call, then runs the test's hook or the scripted default.
template <typename Default>
void Run(const char* entry, Instance* instance, PluginHookArgs args, Default scripted, const std::wstring& text = L"")
{
    PluginCall call;
    call.entry = entry;
    call.instance = instance ? instance->number : 0;
    call.request = instance ? instance->request : nullptr;
    call.text = text;
    // The call is recorded first, so hooked and failing calls also appear in the journal.
    g_journal.Record(call);
    args.entry = entry;
    args.instance = call.instance;
    args.request = instance ? instance->request : nullptr;
    // A test's hook replaces both the Fail script and the default answer.
    if (auto hook = g_journal.Hook(entry))
    {
        hook(args);
        return;
    }
    // Fail must equal the entry name exactly: Fail=PreProcess fails PreProcess but not
    // PreProcessArchive. The narrow entry name is widened one char at a time.
    if (instance && instance->fail == std::wstring(entry, entry + strlen(entry)))
    {
        *args.status = OS_ERROR(kScriptedFailureCode);
        return;
    }
    scripted();
}

}  // namespace

TAVFLOW_PLUGIN_ENTRY void* TestJournal()
{
    return &g_journal;
}

TAVFLOW_PLUGIN_ENTRY void Initialise(CXMLNode* configuration, CRequest* request, CStatus& status, void** out)
{
    // The instance is registered and numbered before Run, so the Initialise call is recorded with
    // its number.
    auto* instance = new Instance;
    {
        std::lock_guard<std::mutex> guard(g_instancesLock);
        g_instances.emplace_back(instance);
    }
    {
        std::lock_guard<std::mutex> guard(g_journal.lock);
        instance->number = ++g_journal.instances;
    }
    instance->request = request;
    instance->name = Parameter(configuration, "Name");
    instance->fail = Parameter(configuration, "Fail");
    std::wstring sequence = Parameter(configuration, "Sequence");
    // Sequence must be a whole number, since std::stoi throws otherwise; an absent Sequence gives
    // 0.
    instance->sequence = sequence.empty() ? 0 : std::stoi(sequence);
    instance->done = Parameter(configuration, "Done") != L"false";
    instance->progress = Parameter(configuration, "Progress");
    // The instance is stored whatever Initialise reports, as the real plug-ins do.
    *out = instance;
    PluginHookArgs args;
    args.node = configuration;
    args.status = &status;
    // The Name parameter is recorded as the call's text.
    Run("Initialise", instance, args, [] {}, instance->name);
}

#ifndef NO_TERMINATE
TAVFLOW_PLUGIN_ENTRY void Terminate(void* instance)
{
    auto* self = static_cast<Instance*>(instance);
    CStatus ignored;
    PluginHookArgs args;
    args.status = &ignored;
    Run("Terminate", self, args, [] {});
    // Released only after Run, which still reads the instance's number and request.
    Release(self);
}
#endif

#ifndef NO_SET_PROGRESS
TAVFLOW_PLUGIN_ENTRY void SetProgress(void* instance, CXMLDocument* progress, CStatus& status)
{
    auto* self = static_cast<Instance*>(instance);
    PluginHookArgs args;
    args.document = progress;
    args.status = &status;
    Run("SetProgress", self, args, [&] {
        // Without a Progress parameter the document is left untouched; otherwise status takes the
        // result of adding the Progress element.
        if (!self->progress.empty())
            status = progress->CreateNode("Progress").SetText(self->progress);
    });
}
#endif

#ifdef SCRIPTED_SERVER

TAVFLOW_PLUGIN_ENTRY void PreProcessArchive(void* instance, CStatus& status)
{
    PluginHookArgs args;
    args.status = &status;
    // Records the call and succeeds unless a failure is scripted or a hook is set.
    Run("PreProcessArchive", static_cast<Instance*>(instance), args, [] {});
}

#ifndef NO_PREPROCESS_MOVE
TAVFLOW_PLUGIN_ENTRY void PreProcessMove(void* instance, CStatus& status)
{
    PluginHookArgs args;
    args.status = &status;
    Run("PreProcessMove", static_cast<Instance*>(instance), args, [] {});
}
#endif

TAVFLOW_PLUGIN_ENTRY void PreProcessRestore(void* instance, CStatus& status)
{
    PluginHookArgs args;
    args.status = &status;
    Run("PreProcessRestore", static_cast<Instance*>(instance), args, [] {});
}

#else

TAVFLOW_PLUGIN_ENTRY void ParseXMLRequest(void* instance, CXMLNode* request, CStatus& status)
{
    // The request element's name is recorded, or an empty name for a null request.
    std::wstring name;
    if (request)
        request->GetName(name).Ignored();
    PluginHookArgs args;
    args.node = request;
    args.status = &status;
    Run("ParseXMLRequest", static_cast<Instance*>(instance), args, [] {}, name);
}

TAVFLOW_PLUGIN_ENTRY void GetSequence(void* instance, int32_t* sequence, CStatus& status)
{
    auto* self = static_cast<Instance*>(instance);
    PluginHookArgs args;
    args.sequence = sequence;
    args.status = &status;
    // The scripted default writes the Sequence parameter, or 0 when it is absent.
    Run("GetSequence", self, args, [&] { *sequence = self->sequence; });
}

TAVFLOW_PLUGIN_ENTRY void PreProcess(void* instance, bool* done, CStatus& status)
{
    auto* self = static_cast<Instance*>(instance);
    PluginHookArgs args;
    args.done = done;
    args.status = &status;
    // The default writes the Done setting; a hook may write its own value through args.done.
    Run("PreProcess", self, args, [&] { *done = self->done; });
}

TAVFLOW_PLUGIN_ENTRY void Cleanup(void* instance, CStatus& status)
{
    PluginHookArgs args;
    args.status = &status;
    Run("Cleanup", static_cast<Instance*>(instance), args, [] {});
}

#endif

// The entry points match the binding's types.
static_assert(std::is_same_v<decltype(&Initialise), PluginInitialiseFn*>);
