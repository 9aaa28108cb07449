// What the video-server plug-ins share: the six entry points of a server plug-in over the
// plug-in's transaction class. A plug-in's interface source names its class and module once:
//
//     TAVFLOW_SERVER_PLUGIN_EXPORTS(CQuelloryTransaction, "QuelloryIf")
//
// The class needs: a constructor taking the request, CStatus Initialise(CXMLNode&) (its
// configuration), CStatus PreProcessArchive(bool move) and CStatus PreProcessRestore(), and
// CTransaction as its first base (the instance handed to the service is its CTransaction part).
//
// The plug-in never seals, commits or rolls back: the request seals every transaction that got an
// operation once the PreProcess call returns, and an operation the request refuses is deleted
// by the transaction that made it.
#pragma once
#include <functional>
#include <new>
#include <type_traits>
#include "core/PluginEntry.h"
#include "core/Status.h"
#include "core/Transaction.h"
#include "core/XMLDocument.h"

namespace ServerPlugin
{
// Runs body; no exception may cross the C boundary, so one (of any type) is reported as a failure
// of module.
void Guarded(const char* module, CStatus& status, const std::function<void()>& body);

// The transaction behind an instance (null stays null).
inline CTransaction* TransactionOf(void* instance)
{
    return static_cast<CTransaction*>(instance);
}

template <class Transaction>
Transaction* Instance(void* instance)
{
    return static_cast<Transaction*>(TransactionOf(instance));
}

// 0x80004003 (E_POINTER) of module for a call without an instance or an element.
CStatus MissingPointer(const char* module);

// Creates the transaction and configures it; the instance is handed out also when the
// configuration failed, so that the service's Terminate releases it.
template <class Transaction>
void Initialise(const char* module, CXMLNode* configuration, CRequest* request, CStatus& status, void** instance)
{
    static_assert(std::is_base_of_v<CTransaction, Transaction>);
    Transaction* created = nullptr;
    bool thrown = true;
    // The constructor may throw as well (its members allocate).
    Guarded(module, status, [&] {
        created = new (std::nothrow) Transaction(request);
        thrown = false;
    });
    if (!created)
    {
        if (!thrown)
            status = CErrorGenMemory(module, __LINE__)(sizeof(Transaction));
        return;
    }
    Guarded(module, status, [&] {
        status = configuration ? created->Initialise(*configuration) : MissingPointer(module);
    });
    if (instance)
        *instance = static_cast<CTransaction*>(created);
    else
        delete created;
}

// Destroys the instance through its virtual destructor; a null instance is ignored.
void Terminate(void* instance);

// The transaction's progress elements into the document.
void SetProgress(const char* module, void* instance, CXMLDocument* progress, CStatus& status);

template <class Transaction>
void PreProcessArchive(const char* module, void* instance, bool move, CStatus& status)
{
    Transaction* transaction = Instance<Transaction>(instance);
    if (!transaction)
    {
        status = MissingPointer(module);
        return;
    }
    Guarded(module, status, [&] { status = transaction->PreProcessArchive(move); });
}

template <class Transaction>
void PreProcessRestore(const char* module, void* instance, CStatus& status)
{
    Transaction* transaction = Instance<Transaction>(instance);
    if (!transaction)
    {
        status = MissingPointer(module);
        return;
    }
    Guarded(module, status, [&] { status = transaction->PreProcessRestore(); });
}
}  // namespace ServerPlugin

// The six exports of a server plug-in, checked against the binding's types.
#define TAVFLOW_SERVER_PLUGIN_EXPORTS(TransactionClass, InterfaceModule)                                          \
    TAVFLOW_PLUGIN_ENTRY void Initialise(CXMLNode* configuration, CRequest* request, CStatus& status,             \
                                         void** instance)                                                         \
    {                                                                                                             \
        ServerPlugin::Initialise<TransactionClass>(InterfaceModule, configuration, request, status, instance);   \
    }                                                                                                             \
    TAVFLOW_PLUGIN_ENTRY void Terminate(void* instance)                                                           \
    {                                                                                                             \
        ServerPlugin::Terminate(instance);                                                                        \
    }                                                                                                             \
    TAVFLOW_PLUGIN_ENTRY void SetProgress(void* instance, CXMLDocument* progress, CStatus& status)                \
    {                                                                                                             \
        ServerPlugin::SetProgress(InterfaceModule, instance, progress, status);                                   \
    }                                                                                                             \
    TAVFLOW_PLUGIN_ENTRY void PreProcessArchive(void* instance, CStatus& status)                                  \
    {                                                                                                             \
        ServerPlugin::PreProcessArchive<TransactionClass>(InterfaceModule, instance, false, status);              \
    }                                                                                                             \
    TAVFLOW_PLUGIN_ENTRY void PreProcessMove(void* instance, CStatus& status)                                     \
    {                                                                                                             \
        ServerPlugin::PreProcessArchive<TransactionClass>(InterfaceModule, instance, true, status);               \
    }                                                                                                             \
    TAVFLOW_PLUGIN_ENTRY void PreProcessRestore(void* instance, CStatus& status)                                  \
    {                                                                                                             \
        ServerPlugin::PreProcessRestore<TransactionClass>(InterfaceModule, instance, status);                     \
    }                                                                                                             \
    static_assert(std::is_same_v<decltype(Initialise), PluginInitialiseFn>);                                     \
    static_assert(std::is_same_v<decltype(Terminate), PluginTerminateFn>);                                       \
    static_assert(std::is_same_v<decltype(SetProgress), PluginSetProgressFn>);                                   \
    static_assert(std::is_same_v<decltype(PreProcessArchive), PluginStepFn>);                                    \
    static_assert(std::is_same_v<decltype(PreProcessMove), PluginStepFn>);                                       \
    static_assert(std::is_same_v<decltype(PreProcessRestore), PluginStepFn>)
