// Settings a Windows host would give, read from the environment in this one place.
//
// EnvironmentSettings() is the one table of them: the service's start refuses a set value it
// cannot use (UnusableEnvironmentSetting), the -Service unit carries those marked for it, and
// docs/running.md lists every row. A new setting is a new row here and a reader below.
#pragma once
#include <cstddef>
#include <string>
#include <vector>
#include "platform/WinTypes.h"

// One setting of the environment.
struct EnvironmentSetting
{
    const char* name;
    const char* meaning;    // as docs/running.md states it
    const char* byDefault;  // what holds while it is not set (or set to an empty value)
    bool inUnit;            // the unit -Service writes carries it when it is set
    const char* mustBe;     // what a set value must be; null when any value goes
    bool (*usable)(const std::string& value);  // null when any value goes
};

// Every setting the system reads from its environment, in the order the documentation lists them.
TAVPLATFORM_API const std::vector<EnvironmentSetting>& EnvironmentSettings();
// The first setting that is set but cannot be used, as `NAME="value": what it must be`; empty when
// every setting can be used. A reader below falls back to its default for such a value, so the
// service's start asks this first and stops with it.
TAVPLATFORM_API std::string UnusableEnvironmentSetting();

// The program folder with a trailing '/': TAVFLOW_HOME when set, else the folder of /proc/self/exe.
// Configuration documents, list documents, add-in documents, Transformations/ and plug-ins live here.
TAVPLATFORM_API std::wstring ProgramFolder();
// TAVFLOW_PORT, default 3466.
TAVPLATFORM_API unsigned short RequestPort();
// TAVFLOW_SMB_PORT: the TCP port of SMB servers, default 445 (tests point it at their own smbd).
TAVPLATFORM_API unsigned short SmbPort();
// TAVRENN_DRIVES, e.g. "E=/srv/archive;M=/srv/media" (empty when unset).
TAVPLATFORM_API std::string DriveMapSetting();
// TAVRENN_PIPE, default /run/tavrenn/TavrennAPIPipe.
TAVPLATFORM_API std::string ArchivePipePath();
// TAVRENN_ANSWER_TIMEOUT: how long the archive service client waits for one answer, in seconds
// (1 to 86400, default 300); returned in milliseconds.
TAVPLATFORM_API DWORD ArchiveAnswerTimeoutMs();
// TAVFLOW_EVENT_LOG: a file that receives events instead of syslog (empty when unset).
TAVPLATFORM_API std::string EventLogFileSetting();
// An environment variable as UTF-8; empty when unset.
TAVPLATFORM_API std::string GetEnvironmentSetting(const char* name);
// TAVFLOW_BIND: the address the request port listens on (empty: every interface).
TAVPLATFORM_API std::string RequestBindSetting();
// TAVFLOW_BIND as a host-order IPv4 address: an address, "localhost", or "*" / "+" (every
// interface, as when it is not set). False, leaving the address alone, for anything else.
TAVPLATFORM_API bool RequestBindAddress(DWORD& address);
// TAVFLOW_UNIT_DIR: where the service's systemd unit is written (empty: the system's folder).
TAVPLATFORM_API std::string ServiceUnitFolderSetting();
// True when a service manager started the program (systemd sets INVOCATION_ID).
TAVPLATFORM_API bool StartedByServiceManager();
// TAVFLOW_PARTNER_LOG: "host:port" that receives the partner log datagrams instead of
// 127.0.0.1:514 (empty when unset).
TAVPLATFORM_API std::string PartnerLogSetting();
// TAVFLOW_PARTNER_MEMORY: the MiB the partner client's movie lists and queues may hold together
// (1 to 65536, default 256). Read at each call.
TAVPLATFORM_API size_t PartnerMemorySettingMb();
// TAVFLOW_SHARES: "server=/dir;server2=/dir2", the folders where video servers' file shares are
// mounted on this host (empty when unset). Read at each call.
TAVPLATFORM_API std::string ShareMapSetting();
// The folder of the current user's settings: XDG_CONFIG_HOME when it is an absolute path, else
// HOME followed by "/.config"; empty when neither is usable. The registry lives below it.
TAVPLATFORM_API std::string UserConfigFolder();
