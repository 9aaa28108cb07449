// The entry-point routines every video-server plug-in shares.
#include "plugins/videoservers/ServerPlugin.h"
#include <new>

namespace ServerPlugin
{
// Leaves status as body set it when nothing is thrown; an out-of-memory throw becomes a memory
// error of module and any other throw becomes E_UNEXPECTED.
void Guarded(const char* module, CStatus& status, const std::function<void()>& body)
{
    try
    {
        body();
    }
    catch (const std::bad_alloc&)
    {
        status = CErrorGenMemory(module, __LINE__)(0);
    }
    catch (...)
    {
        // Whatever was thrown, nothing crosses the C boundary.
        status = HResultError(module, __LINE__, E_UNEXPECTED);
    }
}

CStatus MissingPointer(const char* module)
{
    return HResultError(module, __LINE__, E_POINTER);
}

void Terminate(void* instance)
{
    // The instance was handed out as its CTransaction part, so this delete reaches the plug-in's
    // own class through the virtual destructor.
    delete TransactionOf(instance);
}

void SetProgress(const char* module, void* instance, CXMLDocument* progress, CStatus& status)
{
    CTransaction* transaction = TransactionOf(instance);
    // Without either pointer the transaction is never called.
    if (!transaction || !progress)
    {
        status = MissingPointer(module);
        return;
    }
    Guarded(module, status, [&] { status = transaction->SetProgress(*progress); });
}
}  // namespace ServerPlugin
