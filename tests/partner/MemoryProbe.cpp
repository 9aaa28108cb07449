// A partner client in a process of its own, for the memory tests: it connects to the partner
// named by its argument (the initial load lists every movie until the movie memory limit stops
// it) and prints what that took of its resident memory, and whether the limit was reached:
//   GROWTH <bytes> RESULT <cvInitialiseW's result> LIMITED <0|1>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include "partner/CorvaneLog/CorvaneLog.h"
#include "partner/cvAPI/cvAPI.h"
#include "platform/Strings.h"

namespace {

std::atomic<bool> g_limited{false};

void Watch(const wchar_t* line)
{
    if (std::wstring(line).find(L"Movie memory limit") != std::wstring::npos)
        g_limited = true;
}

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
size_t StatusBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string name(field);
    while (std::getline(status, line))
        if (line.rfind(name, 0) == 0)
            return std::stoull(line.substr(name.size())) * 1024;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: PartnerMemoryProbe <partner address>\n");
        return 2;
    }
    CL_Initialise(7);
    CorvaneLog::SetDebugOutputHook(Watch);
    const size_t before = StatusBytes("VmRSS:");
    const int32_t result = cvInitialiseW(WideFromUtf8(argv[1]).c_str());
    const size_t peak = StatusBytes("VmHWM:");
    std::printf("GROWTH %zu RESULT %d LIMITED %d\n", peak > before ? peak - before : 0, static_cast<int>(result),
                g_limited.load() ? 1 : 0);
    std::fflush(stdout);
    cvUninitialise();
    CorvaneLog::SetDebugOutputHook(nullptr);
    return 0;
}
