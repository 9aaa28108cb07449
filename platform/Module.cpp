// Loadable modules over dlopen: loaded by path, looked up by name, never unloaded.
#include "platform/Module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include "platform/Strings.h"
#include "platform/WinError.h"

namespace {

thread_local std::string t_moduleError;
thread_local std::string t_missingDependency;

void Fail(DWORD code, const char* text)
{
    t_moduleError = text ? text : "";
    SetLastError(code);
}

// The library a failed dlopen could not find: dlerror says "<name>: cannot open shared object
// file: ...". Empty when the failure was of another kind.
std::string MissingLibrary(const std::string& text, const std::string& module)
{
    static const char kCannotOpen[] = ": cannot open shared object file";
    size_t at = text.find(kCannotOpen);
    if (at == std::string::npos)
        return std::string();
    std::string name = text.substr(0, at);
    return name == module ? std::string() : name;
}

}  // namespace

HMODULE LoadModule(const std::wstring& path)
{
    t_missingDependency.clear();
    std::string file = Utf8FromWide(path);
    struct stat info{};
    if (file.empty() || stat(file.c_str(), &info) != 0)
    {
        int err = file.empty() ? ENOENT : errno;
        Fail(err == ENOENT || err == ENOTDIR ? ERROR_MOD_NOT_FOUND : WinErrorFromErrno(err), strerrordesc_np(err));
        return nullptr;
    }
    // A plug-in linked into a home is loaded from where it really lies: $ORIGIN, where its own
    // libraries are looked for, is then the folder that holds them, not the link's.
    char* resolved = realpath(file.c_str(), nullptr);
    if (!resolved)
    {
        int err = errno;
        Fail(err == ENOENT || err == ENOTDIR ? ERROR_MOD_NOT_FOUND : WinErrorFromErrno(err), strerrordesc_np(err));
        return nullptr;
    }
    std::string real = resolved;
    std::free(resolved);
    // RTLD_NODELETE: a module stays mapped for the life of the process, whoever lets go of it.
    void* module = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module)
    {
        const char* error = dlerror();
        std::string text = error ? error : "";
        std::string missing = MissingLibrary(text, real);
        if (!missing.empty())
        {
            // A library the module needs is missing: "not found", naming it, not "bad format".
            t_missingDependency = missing;
            Fail(ERROR_MOD_NOT_FOUND, text.c_str());
            return nullptr;
        }
        Fail(ERROR_BAD_EXE_FORMAT, text.c_str());
        return nullptr;
    }
    return module;
}

void* GetModuleEntry(HMODULE module, const char* name)
{
    if (!module || !name)
    {
        Fail(ERROR_INVALID_HANDLE, "no module or no name");
        return nullptr;
    }
    dlerror();
    void* entry = dlsym(module, name);
    if (!entry)
    {
        const char* text = dlerror();
        Fail(ERROR_PROC_NOT_FOUND, text ? text : "the entry point is null");
        return nullptr;
    }
    return entry;
}

std::wstring ModulePathOf(const void* address)
{
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return std::wstring();
    }
    if (info.dli_fname[0] == '/')
        return WideFromUtf8(info.dli_fname);
    // The program itself may be named as it was started; the kernel knows its full path.
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved))
        return WideFromUtf8(resolved);
    ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    return n > 0 ? WideFromUtf8(std::string(resolved, n)) : WideFromUtf8(info.dli_fname);
}

std::wstring LastModuleErrorText()
{
    return WideFromUtf8(t_moduleError);
}

std::wstring LastMissingDependency()
{
    return WideFromUtf8(t_missingDependency);
}
