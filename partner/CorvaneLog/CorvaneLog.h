// The partner libraries' log facility: one formatted line per message, sent as a UDP datagram to
// the local log receiver (127.0.0.1:514, or TAVFLOW_PARTNER_LOG) and to the debugger output, with
// the most recent errors and warnings kept in memory.
#pragma once
#include <string>
#include <utility>
#include <vector>

#define CORVANELOG_API __attribute__((visibility("default")))

// Levels 0 (emergency) to 7 (debug); 8 asks for an empty datagram.
extern "C" {
// Opens the log socket and sets the threshold (a negative level keeps it). false when the socket
// was already opened (nothing changes) or can't be opened, bound or connected.
CORVANELOG_API bool CL_Initialise(signed char level);
// Formats a Windows-style wide format (platform/Format.h; %s is wide text, %ld 32-bit) and sends
// the text. A text longer than 8191 characters is cut there. Never pass composed text as format.
CORVANELOG_API void CL_WriteLog(signed char level, const wchar_t* source, const wchar_t* format, ...);
// Builds the line and sends it to every sink. false for level 8, a level above the threshold, or
// a failed datagram send.
CORVANELOG_API bool CL_SendMessage(signed char level, const wchar_t* source, const wchar_t* text);
}

namespace CorvaneLog {
// Receives each line unchanged where the debugger output would show it (called under the output
// lock, so lines never interleave). Null: nothing (the default).
typedef void (*DebugOutputHook)(const wchar_t* line);
CORVANELOG_API void SetDebugOutputHook(DebugOutputHook hook);
// The recent-error list: (level, line) of the last 50 lines of levels 4 and below, oldest first.
CORVANELOG_API std::vector<std::pair<signed char, std::wstring>> RecentErrors();
CORVANELOG_API signed char Threshold();
}  // namespace CorvaneLog
