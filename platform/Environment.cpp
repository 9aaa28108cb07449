// Settings a Windows host would give: every environment variable the system reads is read here.
#include "platform/Environment.h"

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include "platform/DriveMap.h"
#include "platform/Sockets.h"
#include "platform/Strings.h"

namespace {

constexpr unsigned short kDefaultRequestPort = 3466;
constexpr unsigned short kDefaultSmbPort = 445;
constexpr unsigned long kDefaultAnswerSeconds = 300;
// ArchivePipePath uses this path whenever TAVRENN_PIPE is unset or empty; it is far shorter than
// kMaxSocketPath.
constexpr char kDefaultArchivePipe[] = "/run/tavrenn/TavrennAPIPipe";
// A socket path must fit sun_path with its terminating zero.
constexpr size_t kMaxSocketPath = 107;

// The folder of the running program, with a trailing '/'; read once (the program does not move).
const std::string& ExecutableFolder()
{
    // The lambda runs once, on the first call. readlink adds no terminating zero and fills the
    // whole buffer when the target was cut off, so a result of 4096 counts as failure and gives
    // "./". For /opt/tav/bin/tavflow the result is /opt/tav/bin/, everything up to and including
    // the last '/'.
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

// A whole decimal number from low to high: digits only (no sign, no blanks).
bool ParseNumber(std::string_view text, unsigned long low, unsigned long high, unsigned long& value)
{
    // At most ten digits keep the value below 10^10, so the unsigned long long cannot overflow
    // before the range test. An empty text is refused, which is how an unset variable makes every
    // reader below fall back to its default.
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long number = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    // value is written only on success, so callers may preset it with their default. For example,
    // "86401" against 1..86400 parses fully and is then refused here.
    if (number < low || number > high)
        return false;
    value = static_cast<unsigned long>(number);
    return true;
}

// Zero is refused, so "0" and "65536" both fail.
bool ParsePort(std::string_view text, unsigned short& port)
{
    unsigned long value = 0;
    if (!ParseNumber(text, 1, 65535, value))
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}

// "*" and "+" both mean every interface, and "localhost" is matched without regard to case.
// Anything else must parse as a socket address of the IPv4 family, so an IPv6 literal is refused.
// address is written only on success.
bool ParseBindAddress(const std::string& text, DWORD& address)
{
    if (text == "*" || text == "+")
        address = SOCKET_ADDRESS_ANY;
    else if (EqualsNoCase(text, "localhost"))
        address = SOCKET_ADDRESS_LOOPBACK;
    else
    {
        SOCKADDR_IP parsed;
        if (!ParseSocketAddress(text, 0, &parsed) || parsed.family != SOCKET_FAMILY_INET)
            return false;
        address = SocketAddressIPv4(parsed);
    }
    return true;
}

// ---- whether a set value can be used ----

bool IsPort(const std::string& value)
{
    unsigned short port = 0;
    return ParsePort(value, port);
}

bool IsAbsolutePath(const std::string& value)
{
    // Precondition: value is not empty. UnusableEnvironmentSetting ensures this by skipping empty
    // values before any check runs.
    return value[0] == '/';
}

bool IsSocketPath(const std::string& value)
{
    // Same non-empty precondition as IsAbsolutePath.
    return value[0] == '/' && value.size() <= kMaxSocketPath;
}

bool IsPartnerMemory(const std::string& value)
{
    unsigned long mb = 0;
    return ParseNumber(value, 1, 65536, mb);
}

bool IsAnswerSeconds(const std::string& value)
{
    unsigned long seconds = 0;
    return ParseNumber(value, 1, 86400, seconds);
}

bool IsBindAddress(const std::string& value)
{
    DWORD address = 0;
    return ParseBindAddress(value, address);
}

bool IsDriveMap(const std::string& value)
{
    // This is stricter than ParseDriveMap, which skips a bad entry: here one entry refused by
    // ParseDriveEntry makes the whole value unusable. Once good is false, the && stops parsing the
    // remaining entries. Empty entries, as in "E=/a;;", are passed over by ForEachListEntry and do
    // not count.
    bool good = true;
    ForEachListEntry(value, [&](std::string_view entry) {
        DriveMapping mapping;
        good = good && ParseDriveEntry(entry, mapping);
    });
    return good;
}

bool IsShareMap(const std::string& value)
{
    // Each trimmed entry needs a non-empty server before '=' and a '/' right after it. "srv=/mnt"
    // passes; "=/mnt" and "srv=" fail, and so does "srv = /mnt", because blanks are trimmed only
    // at the entry's ends. The server name is not checked further.
    bool good = true;
    ForEachListEntry(value, [&](std::string_view entry) {
        size_t equals = entry.find('=');
        good = good && equals != std::string_view::npos && equals > 0 && equals + 1 < entry.size() &&
               entry[equals + 1] == '/';
    });
    return good;
}

bool IsHostAndPort(const std::string& value)
{
    // The last ':' splits host from port, so only the text after it must be a port. "loghost:514"
    // passes, ":514" fails on colon > 0, and "loghost" fails on npos. The host part is not
    // checked.
    size_t colon = value.rfind(':');
    unsigned short port = 0;
    return colon != std::string::npos && colon > 0 && ParsePort(std::string_view(value).substr(colon + 1), port);
}

// Several rows share this text, and UnusableEnvironmentSetting shows it to the user with its
// backticks removed.
constexpr char kPortText[] = "a port number from 1 to 65535";
constexpr char kPathText[] = "an absolute path";

// The one table. Host settings (HOME, XDG_CONFIG_HOME, INVOCATION_ID) are the system's and
// are taken as they are.
const std::vector<EnvironmentSetting> kSettings = {
    {"TAVFLOW_HOME", "program folder: `Configuration.xml`, list and add-in documents, `Transformations/`, plug-ins",
     "the folder of the program", true, kPathText, IsAbsolutePath},
    {"TAVFLOW_PORT", "request port", "3466", true, kPortText, IsPort},
    {"TAVFLOW_BIND", "address the request port listens on", "every interface", true,
     "an IPv4 address, `localhost`, or `*` for every interface", IsBindAddress},
    {"TAVRENN_DRIVES", "drive letters mapped to folders, `E=/srv/archive;M=/srv/media`", "none", true,
     "entries `X=/folder` (a drive letter and an absolute path) separated by `;`", IsDriveMap},
    {"TAVRENN_PIPE", "archive service socket", "`/run/tavrenn/TavrennAPIPipe`", true,
     "an absolute path of at most 107 bytes", IsSocketPath},
    {"TAVRENN_ANSWER_TIMEOUT", "seconds the archive service client waits for one answer", "300", true,
     "a number of seconds from 1 to 86400", IsAnswerSeconds},
    {"TAVFLOW_EVENT_LOG", "file that receives events instead of syslog", "syslog (daemon facility)", true, kPathText,
     IsAbsolutePath},
    {"TAVFLOW_SMB_PORT", "TCP port of SMB servers", "445", true, kPortText, IsPort},
    {"TAVFLOW_SHARES", "folders where video servers' file shares are mounted, `server=/dir;server2=/dir2`", "none",
     true, "entries `server=/folder` (a server and an absolute path) separated by `;`", IsShareMap},
    {"TAVFLOW_PARTNER_LOG", "where the partner log datagrams go", "`127.0.0.1:514`", true,
     "`host:port` with a port number from 1 to 65535", IsHostAndPort},
    {"TAVFLOW_PARTNER_MEMORY", "MiB the partner client's movie lists and queues may hold together", "256", true,
     "a number of MiB from 1 to 65536", IsPartnerMemory},
    {"TAVFLOW_UNIT_DIR", "folder the systemd unit is written to and removed from", "`/etc/systemd/system`", false,
     kPathText, IsAbsolutePath},
    {"XDG_CONFIG_HOME", "the user's settings folder, which holds the partner client's registry (when absolute)",
     "`$HOME/.config`", true, nullptr, nullptr},
    {"HOME", "the user's home folder", "none", true, nullptr, nullptr},
    {"INVOCATION_ID", "set by systemd: events are not copied to stderr", "not set", false, nullptr, nullptr},
};

}  // namespace

const std::vector<EnvironmentSetting>& EnvironmentSettings()
{
    return kSettings;
}

std::string UnusableEnvironmentSetting()
{
    // Rows are checked in table order, so when several values are bad the first failing row is
    // reported. An empty value counts as unset and is skipped, as are rows without a usable check,
    // so no check ever sees an empty string.
    for (const EnvironmentSetting& setting : kSettings)
    {
        const std::string value = GetEnvironmentSetting(setting.name);
        if (value.empty() || !setting.usable || setting.usable(value))
            continue;
        // The text as documented, without its code marks.
        std::string mustBe = setting.mustBe;
        // TAVFLOW_PORT set to 0 gives TAVFLOW_PORT="0": not a port number from 1 to 65535, and for
        // TAVFLOW_BIND the backticks around localhost and * are dropped. Every row in the table
        // that has a check also has a mustBe text.
        mustBe.erase(std::remove(mustBe.begin(), mustBe.end(), '`'), mustBe.end());
        return std::string(setting.name) + "=\"" + value + "\": not " + mustBe;
    }
    return std::string();
}

std::string GetEnvironmentSetting(const char* name)
{
    // A null name reads as unset instead of reaching getenv. The value is copied into a
    // std::string, so later changes to the environment do not alter what the caller holds.
    const char* value = name ? std::getenv(name) : nullptr;
    return value ? std::string(value) : std::string();
}

std::wstring ProgramFolder()
{
    // The value is not checked here; an unusable TAVFLOW_HOME is refused at start by
    // UnusableEnvironmentSetting. The trailing '/' is added so callers can append file names
    // directly.
    std::string home = GetEnvironmentSetting("TAVFLOW_HOME");
    if (home.empty())
        return WideFromUtf8(ExecutableFolder());
    if (home.back() != '/')
        home += '/';
    return WideFromUtf8(home);
}

unsigned short RequestPort()
{
    unsigned short port = kDefaultRequestPort;
    // An unset, empty or out-of-range value gives 3466.
    return ParsePort(GetEnvironmentSetting("TAVFLOW_PORT"), port) ? port : kDefaultRequestPort;
}

unsigned short SmbPort()
{
    unsigned short port = kDefaultSmbPort;
    return ParsePort(GetEnvironmentSetting("TAVFLOW_SMB_PORT"), port) ? port : kDefaultSmbPort;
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
    unsigned long seconds = kDefaultAnswerSeconds;
    // The upper bound keeps the product small: 86400 seconds give 86,400,000 ms, well within a
    // 32-bit DWORD, and the default 300 gives 300000.
    if (!ParseNumber(GetEnvironmentSetting("TAVRENN_ANSWER_TIMEOUT"), 1, 86400, seconds))
        seconds = kDefaultAnswerSeconds;
    return static_cast<DWORD>(seconds) * 1000;
}

std::string EventLogFileSetting()
{
    return GetEnvironmentSetting("TAVFLOW_EVENT_LOG");
}

std::string RequestBindSetting()
{
    return GetEnvironmentSetting("TAVFLOW_BIND");
}

bool RequestBindAddress(DWORD& address)
{
    const std::string bind = GetEnvironmentSetting("TAVFLOW_BIND");
    // Unset or empty means every interface and succeeds. A set but unparsable value returns false
    // with address unchanged.
    if (bind.empty())
    {
        address = SOCKET_ADDRESS_ANY;
        return true;
    }
    return ParseBindAddress(bind, address);
}

std::string ServiceUnitFolderSetting()
{
    return GetEnvironmentSetting("TAVFLOW_UNIT_DIR");
}

bool StartedByServiceManager()
{
    // Any non-empty value counts; the value itself is never inspected.
    return !GetEnvironmentSetting("INVOCATION_ID").empty();
}

std::string PartnerLogSetting()
{
    return GetEnvironmentSetting("TAVFLOW_PARTNER_LOG");
}

size_t PartnerMemorySettingMb()
{
    unsigned long mb = 256;
    // A bad or missing value gives the same 256 that the table documents as the default.
    if (!ParseNumber(GetEnvironmentSetting("TAVFLOW_PARTNER_MEMORY"), 1, 65536, mb))
        mb = 256;
    return static_cast<size_t>(mb);
}

std::string ShareMapSetting()
{
    return GetEnvironmentSetting("TAVFLOW_SHARES");
}

std::string UserConfigFolder()
{
    std::string folder = GetEnvironmentSetting("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored. HOME "/home/op" then gives "/home/op/.config", and
    // HOME "/" gives "/.config". An empty or relative HOME yields an empty string.
    if (!folder.empty() && folder[0] == '/')
        return folder;
    std::string home = GetEnvironmentSetting("HOME");
    if (home.empty() || home[0] != '/')
        return std::string();
    if (home.back() != '/')
        home += '/';
    return home + ".config";
}
