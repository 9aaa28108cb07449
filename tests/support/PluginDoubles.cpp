/*
 * Finds the running test program's folder through /proc/self/exe, loads a double from it and
 * returns whatever its exported TestJournal entry returns; any failure throws std::runtime_error.
 */
#include "tests/support/PluginDoubles.h"

#include <climits>
#include <stdexcept>
#include <unistd.h>
#include "platform/Module.h"
#include "platform/Strings.h"

std::string TestBinFolder()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        throw std::runtime_error("cannot read /proc/self/exe");
    std::string text(path, (size_t)n);
    // The trailing slash is kept so a library name can be appended: "/b/bin/tests" gives
    // "/b/bin/".
    return text.substr(0, text.rfind('/') + 1);
}

void* TestJournalOf(const std::string& library)
{
    HMODULE module = LoadModule(WideFromUtf8(TestBinFolder() + library));
    if (!module)
        throw std::runtime_error("cannot load " + library);
    auto* journal = reinterpret_cast<void* (*)()>(GetModuleEntry(module, "TestJournal"));
    if (!journal)
        throw std::runtime_error(library + " has no TestJournal");
    return journal();
}
