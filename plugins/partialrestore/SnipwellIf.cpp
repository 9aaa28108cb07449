// The add-in's exported entry points.
#include <new>
#include "Snipwell.h"
#include "WorkerEngine.h"
#include "core/PluginEntry.h"

static const char THIS_MODULE[] = "SnipwellIf";

namespace {
CCorvaneTransaction* Instance(void* instance) { return static_cast<CCorvaneTransaction*>(instance); }

// Error for a null instance handle: the operating system's invalid-parameter error, raised in this
// module.
CError* NoInstance() { return CErrorNumber::OsError(THIS_MODULE, __LINE__, ERROR_INVALID_PARAMETER); }
}  // namespace

TAVFLOW_PLUGIN_ENTRY void Initialise(CXMLNode* configuration, CRequest* request, CStatus& status, void** instance)
{
    // Non-throwing allocation, so running out of memory comes back as a status instead of an
    // exception leaving the add-in.
    auto* transaction = new (std::nothrow) CCorvaneTransaction(request);
    if (!transaction)
    {
        status = CErrorGenMemory(THIS_MODULE, __LINE__)(sizeof(CCorvaneTransaction));
        return;
    }
    // The service receives Configure's status. When it gives no slot for the instance, the
    // transaction is deleted below, since nothing else could ever terminate it.
    status = transaction->Configure(configuration);
    // The instance is returned even when the configuration failed: the service terminates it.
    if (instance)
        *instance = transaction;
    else
        delete transaction;
}

// A null instance deletes nothing.
TAVFLOW_PLUGIN_ENTRY void Terminate(void* instance) { delete Instance(instance); }

TAVFLOW_PLUGIN_ENTRY void ParseXMLRequest(void* instance, CXMLNode* request, CStatus& status)
{
    status = instance ? Instance(instance)->ParseXMLRequest(request) : NoInstance();
}

TAVFLOW_PLUGIN_ENTRY void GetSequence(void* instance, int32_t* sequence, CStatus& status)
{
    // The sequence passed in is replaced by the transaction's answer. A null instance or pointer
    // leaves it as it was, and success is still reported.
    if (instance && sequence)
        *sequence = Instance(instance)->GetSequence(*sequence);
    status = CStatus();
}

TAVFLOW_PLUGIN_ENTRY void SetProgress(void* instance, CXMLDocument* progress, CStatus& status)
{
    status = instance ? Instance(instance)->SetProgress(progress) : NoInstance();
}

TAVFLOW_PLUGIN_ENTRY void PreProcess(void* instance, bool* done, CStatus& status)
{
    status = instance ? Instance(instance)->PreProcess(done) : NoInstance();
}

TAVFLOW_PLUGIN_ENTRY void Cleanup(void* instance, CStatus& status)
{
    status = instance ? Instance(instance)->Cleanup() : NoInstance();
}

// Clips the partner cut for restores an earlier run gave up on are removed without waiting for
// the first request.
TAVFLOW_PLUGIN_ENTRY void ServiceStarted(CStatus& status)
{
    // The record of names given up on is loaded. The timer thread starts only if some names
    // remain.
    status = CWorkerEngineImpl::Instance().ResumeRemovals();
}

// The entry points have the binding's types.
static PluginInitialiseFn* const kInitialise = &Initialise;
static PluginTerminateFn* const kTerminate = &Terminate;
static PluginParseXMLRequestFn* const kParse = &ParseXMLRequest;
static PluginGetSequenceFn* const kSequence = &GetSequence;
static PluginSetProgressFn* const kProgress = &SetProgress;
static PluginPreProcessFn* const kPreProcess = &PreProcess;
// Cleanup is bound through the generic step type, not a type of its own.
static PluginStepFn* const kCleanup = &Cleanup;
static PluginServiceStartedFn* const kServiceStarted = &ServiceStarted;
