// The plug-in contract: what an add-in or a server plug-in exports and how the service calls it.
// Plug-ins include this header (beside core/Request.h) and never the service's binding classes;
// the service binds the entry points by name (service/DLLInterface.h).
//
// Every entry point is a plain exported function with C linkage and an undecorated name. The
// status is the caller's; the plug-in assigns its error to it. The instance is the opaque
// pointer the plug-in stored through Initialise's last argument; the service hands it back
// first to every later entry point and to Terminate, which destroys it.
#pragma once
#include <cstdint>
#include "core/Status.h"

class CXMLNode;
class CXMLDocument;
class CRequest;

// Default visibility and C linkage for the entry points a plug-in exports.
#ifndef TAVFLOW_PLUGIN_ENTRY
#define TAVFLOW_PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))
#endif

// Event ids of the binding, raised by the service when a plug-in can't be driven.
constexpr DWORD EVT_PLUGIN_LOAD_FAILED = 0xC0000BBE;     // (library, system message)
constexpr DWORD EVT_PLUGIN_EXPORT_MISSING = 0xC0000BBF;  // (export, library)
constexpr DWORD EVT_PLUGIN_NOT_CONFIGURED = 0xC00007D1;  // (provider, "Initialise", provider) / (item, ID, item)

// Entry points as the plug-ins export them.
extern "C" {
// "Initialise" (add-ins and server plug-ins): the configuration element and the request; the
// instance is stored also when the configuration failed, so that Terminate releases it.
typedef void PluginInitialiseFn(CXMLNode* configuration, CRequest* request, CStatus& status, void** instance);
// "Terminate" (optional).
typedef void PluginTerminateFn(void* instance);
// "ParseXMLRequest" (add-ins): the request element.
typedef void PluginParseXMLRequestFn(void* instance, CXMLNode* request, CStatus& status);
// "GetSequence" (add-ins): the stage number, read and written by the add-in.
typedef void PluginGetSequenceFn(void* instance, int32_t* sequence, CStatus& status);
// "SetProgress" (both): writes the progress into the reply's document.
typedef void PluginSetProgressFn(void* instance, CXMLDocument* progress, CStatus& status);
// "PreProcess" (add-ins): done is set when nothing is pending.
typedef void PluginPreProcessFn(void* instance, bool* done, CStatus& status);
// "Cleanup" (add-ins), "PreProcessArchive", "PreProcessMove", "PreProcessRestore" (server plug-ins).
typedef void PluginStepFn(void* instance, CStatus& status);
// "ServiceStarted" (add-ins, optional): once after the service has started, before any request
// reaches the add-in; it takes up what an earlier run left in the home. No instance.
typedef void PluginServiceStartedFn(CStatus& status);
}
