// Where events go: syslog (facility daemon), stderr when running in the foreground,
// or the file named by TAVFLOW_EVENT_LOG instead. Tests may add a recorder.
#pragma once
#include <functional>
#include <string>
#include <vector>
#include "platform/WinTypes.h"

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;

struct EventRecord
{
    std::wstring source;                 // event source name (the syslog ident)
    WORD type = EVENTLOG_SUCCESS;
    DWORD eventId = 0;
    std::wstring user;                   // account the event is reported for
    std::vector<std::wstring> inserts;   // insert strings, in order
    std::string data;                    // raw data bytes
    std::wstring message;                // the formatted text, when the reporter could format it
};

// Writes one event to the sinks: the recorder (when set) sees the record as it is; then the file
// that TAVFLOW_EVENT_LOG names (or syslog, facility daemon, ident = the source, when it is unset or
// can't be written) and, in the foreground, stderr get one line each:
//   file:   2025-06-01T12:00:00.123Z <source>[<pid>]: <event>
//   syslog: <event>
//   stderr: <source>: <event>
// where <event> is
//   type=Error id=0xC0000BB8 user="root" message="..." insert1="..." insert2="..." data="Status 86"
// (user: the record's, else CurrentUserName(); one insertN per insert; data only when there is
// some, its bytes read as UTF-8). Every quoted value has '"' and '\' escaped with '\' and its
// control characters (C0, DEL, C1, U+2028, U+2029) replaced with blanks, so no event can forge
// another log line.
TAVPLATFORM_API void ReportEventRecord(const EventRecord& record);
// Also write events to stderr (the program runs in the foreground).
TAVPLATFORM_API void SetEventLogForeground(bool foreground);
// A recorder sees every record as reported (tests); pass an empty function to remove it.
TAVPLATFORM_API void SetEventRecorder(std::function<void(const EventRecord&)> recorder);
// The name of the user the process runs as (the event's user); empty when it can't be found.
TAVPLATFORM_API std::wstring CurrentUserName();
