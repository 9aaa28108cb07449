// Loadable modules (plug-ins, the message module): loaded by path, looked up by name, never unloaded.
#pragma once
#include <string>
#include "platform/WinError.h"
#include "platform/WinTypes.h"

typedef void* HMODULE;

// Loads (or finds the already loaded) module; null with the last error set on failure
// (ERROR_MOD_NOT_FOUND 126 when the file or a library it needs is missing, 193 when it is not a
// loadable module). A symbolic link is resolved first, so the module's own libraries are found
// beside the file it points to ($ORIGIN), not beside the link.
TAVPLATFORM_API HMODULE LoadModule(const std::wstring& path);
// Looks up an exported entry point; null with last error 127 when missing.
TAVPLATFORM_API void* GetModuleEntry(HMODULE module, const char* name);
// The file path of the module that holds the given address (a function or object of that module).
TAVPLATFORM_API std::wstring ModulePathOf(const void* address);
// The error text of the last failed load or lookup (dlerror), for diagnostics.
TAVPLATFORM_API std::wstring LastModuleErrorText();
// The library that the last failed LoadModule of this thread could not find (a module's own
// dependency); empty when the failure was of another kind.
TAVPLATFORM_API std::wstring LastMissingDependency();
