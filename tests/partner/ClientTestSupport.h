// What the client-library tests share: the partner log lines as the debugger output receives
// them, and waits on conditions with a bound.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "partner/CorvaneLog/CorvaneLog.h"

namespace clienttest {

inline std::mutex g_logLock;
inline std::condition_variable g_logChanged;
inline std::vector<std::wstring> g_log;

inline void RecordLine(const wchar_t* line)
{
    {
        std::lock_guard<std::mutex> lock(g_logLock);
        g_log.emplace_back(line);
    }
    g_logChanged.notify_all();
}

// Level 7 lines are written from here on, and every line is recorded.
inline void CaptureLog()
{
    CL_Initialise(7);
    CorvaneLog::SetDebugOutputHook(RecordLine);
    std::lock_guard<std::mutex> lock(g_logLock);
    g_log.clear();
}

inline void StopCapture()
{
    CorvaneLog::SetDebugOutputHook(nullptr);
}

inline std::vector<std::wstring> Log()
{
    std::lock_guard<std::mutex> lock(g_logLock);
    return g_log;
}

inline bool Logged(const std::wstring& text)
{
    for (const std::wstring& line : Log())
        if (line.find(text) != std::wstring::npos)
            return true;
    return false;
}

inline bool WaitForLog(const std::wstring& text, int milliseconds = 20000)
{
    std::unique_lock<std::mutex> lock(g_logLock);
    return g_logChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        for (const std::wstring& line : g_log)
            if (line.find(text) != std::wstring::npos)
                return true;
        return false;
    });
}

// Polls a condition that no event announces (a bounded wait, not a timing assertion).
inline bool WaitUntil(const std::function<bool()>& condition, int milliseconds = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace clienttest
