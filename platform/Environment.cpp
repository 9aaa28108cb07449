// Settings a Windows host would give: every environment variable the system reads is read here.
#include "platform/Environment.h"

#include <unistd.h>
#include <cstdlib>
#include "platform/Strings.h"

namespace {

constexpr unsigned short kDefaultRequestPort = 3466;
constexpr char kDefaultArchivePipe[] = "/run/tavrenn/TavrennAPIPipe";

// The folder of the running program, with a trailing '/'; read once (the program does not move).
const std::string& ExecutableFolder()
{
    static const std::string folder = [] {
        std::string path(4096, '\0');
        ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
        if (n <= 0 || static_cast<size_t>(n) >= path.size())
            return std::string("./");
        path.resize(n);
        return path.substr(0, path.rfind('/') + 1);
    }();
    return folder;
}

// A whole number from low to high; the fallback when unset or anything else.
long NumberSetting(const char* name, long fallback, long low, long high)
{
    std::string text = GetEnvironmentSetting(name);
    char* end = nullptr;
    long value = text.empty() ? fallback : std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && (*end != '\0' || value < low || value > high))
        value = fallback;
    return value;
}

}  // namespace

std::string GetEnvironmentSetting(const char* name)
{
    const char* value = name ? std::getenv(name) : nullptr;
    return value ? std::string(value) : std::string();
}

std::wstring ProgramFolder()
{
    std::string home = GetEnvironmentSetting("TAVFLOW_HOME");
    if (home.empty())
        return WideFromUtf8(ExecutableFolder());
    if (home.back() != '/')
        home += '/';
    return WideFromUtf8(home);
}

unsigned short RequestPort()
{
    std::string text = GetEnvironmentSetting("TAVFLOW_PORT");
    if (text.empty())
        return kDefaultRequestPort;
    char* end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535)
        return kDefaultRequestPort;
    return static_cast<unsigned short>(port);
}

unsigned short SmbPort()
{
    constexpr unsigned short kDefaultSmbPort = 445;
    std::string text = GetEnvironmentSetting("TAVFLOW_SMB_PORT");
    if (text.empty())
        return kDefaultSmbPort;
    char* end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535)
        return kDefaultSmbPort;
    return static_cast<unsigned short>(port);
}

std::string DriveMapSetting()
{
    return GetEnvironmentSetting("TAVRENN_DRIVES");
}

std::string ArchivePipePath()
{
    std::string path = GetEnvironmentSetting("TAVRENN_PIPE");
    return path.empty() ? std::string(kDefaultArchivePipe) : path;
}

DWORD ArchiveAnswerTimeoutMs()
{
    return (DWORD)NumberSetting("TAVRENN_ANSWER_TIMEOUT", 300, 1, 86400) * 1000;
}

std::string EventLogFileSetting()
{
    return GetEnvironmentSetting("TAVFLOW_EVENT_LOG");
}

std::string RequestBindSetting()
{
    return GetEnvironmentSetting("TAVFLOW_BIND");
}

std::string ServiceUnitFolderSetting()
{
    return GetEnvironmentSetting("TAVFLOW_UNIT_DIR");
}

bool StartedByServiceManager()
{
    return !GetEnvironmentSetting("INVOCATION_ID").empty();
}

std::string PartnerLogSetting()
{
    return GetEnvironmentSetting("TAVFLOW_PARTNER_LOG");
}

size_t PartnerMemorySettingMb()
{
    return static_cast<size_t>(NumberSetting("TAVFLOW_PARTNER_MEMORY", 256, 1, 65536));
}

std::string ShareMapSetting()
{
    return GetEnvironmentSetting("TAVFLOW_SHARES");
}

std::string UserConfigFolder()
{
    std::string folder = GetEnvironmentSetting("XDG_CONFIG_HOME");
    if (!folder.empty() && folder[0] == '/')
        return folder;
    std::string home = GetEnvironmentSetting("HOME");
    if (home.empty() || home[0] != '/')
        return std::string();
    if (home.back() != '/')
        home += '/';
    return home + ".config";
}
