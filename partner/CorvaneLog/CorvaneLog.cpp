#include "partner/CorvaneLog/CorvaneLog.h"
#include <atomic>
#include <cstdarg>
#include <deque>
#include <locale>
#include <mutex>
#include <string>
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Sockets.h"
#include "platform/Sync.h"
#include "platform/WinError.h"

namespace {

constexpr size_t kBufferChars = 8192;
constexpr size_t kRecentErrorLimit = 50;
constexpr signed char kDefaultThreshold = 5;
constexpr WORD kDefaultLogPort = 514;

const wchar_t* const kLevelNames[] = {
    L"**** EMERGENCY", L"***  ALERT", L"**   CRITICAL", L"*    ERROR",
    L"     WARNING",   L"     notice", L"     info",    L"     debug",
};

const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                  L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};

// Process-wide state, made when the library is loaded. The socket is read without a lock by
// every sender while CL_Initialise may write it.
std::atomic<SOCKET> g_logSocket{INVALID_SOCKET};
std::atomic<signed char> g_threshold{kDefaultThreshold};
std::mutex g_initialiseLock;
CCriticalSection g_listLock;
CCriticalSection g_outputLock;
std::deque<std::pair<signed char, std::wstring>> g_recentErrors;
std::atomic<CorvaneLog::DebugOutputHook> g_debugOutput{nullptr};

// The destination: TAVFLOW_PARTNER_LOG "host:port" when it reads as one, else 127.0.0.1:514.
SOCKADDR_IP LogDestination()
{
    SOCKADDR_IP fallback = MakeSocketAddressIp(SOCKET_ADDRESS_LOOPBACK, kDefaultLogPort);
    std::string setting = PartnerLogSetting();
    size_t colon = setting.rfind(':');
    if (setting.empty() || colon == std::string::npos || colon == 0 || colon + 1 >= setting.size() ||
        setting.size() - colon > 6)
        return fallback;
    unsigned port = 0;
    for (size_t i = colon + 1; i < setting.size(); ++i)
    {
        if (setting[i] < '0' || setting[i] > '9')
            return fallback;
        port = port * 10 + static_cast<unsigned>(setting[i] - '0');
    }
    if (port == 0 || port > 65535)
        return fallback;
    std::string host = setting.substr(0, colon);
    SOCKADDR_IP address;
    if (ParseSocketAddress(host, static_cast<WORD>(port), &address) && address.family == SOCKET_FAMILY_INET)
        return address;
    std::vector<SOCKADDR_IP> found;
    if (ResolveHost(host, &found, nullptr) != 0 || found.empty())
        return fallback;
    found[0].port = static_cast<WORD>(port);
    return found[0];
}

// One byte per character through the global locale; "_" where a character has no single byte.
std::string Narrow(const wchar_t* line, size_t length)
{
    std::locale locale;
    const std::ctype<wchar_t>& ctype = std::use_facet<std::ctype<wchar_t>>(locale);
    std::string narrow(length, '_');
    ctype.narrow(line, line + length, '_', narrow.data());
    return narrow;
}

// Keeps the caller's last error across a log call: callers build their error texts from it after
// logging, and a failed datagram send must not replace it.
class KeepLastError
{
public:
    KeepLastError() : m_saved(GetLastError()) {}
    ~KeepLastError() { SetLastError(m_saved); }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;

private:
    DWORD m_saved;
};

}  // namespace

extern "C" bool CL_Initialise(signed char level)
{
    KeepLastError keep;
    std::lock_guard<std::mutex> guard(g_initialiseLock);
    if (g_logSocket.load() != INVALID_SOCKET)
        return false;
    SOCKET created = OpenUdp(MakeSocketAddressIp(SOCKET_ADDRESS_ANY, 0));
    if (created == INVALID_SOCKET)
        return false;
    // A socket that fails to connect stays stored: later calls return false at once and sends fail.
    g_logSocket.store(created);
    if (ConnectSocket(created, LogDestination(), INFINITE) != 0)
        return false;
    if (level >= 0)
        g_threshold.store(level);
    return true;
}

extern "C" void CL_WriteLog(signed char level, const wchar_t* source, const wchar_t* format, ...)
{
    KeepLastError keep;
    wchar_t buffer[kBufferChars];
    va_list args;
    va_start(args, format);
    FormatBufferVW(buffer, kBufferChars, format ? format : L"", args);
    va_end(args);
    CL_SendMessage(level, source, buffer);
}

extern "C" bool CL_SendMessage(signed char level, const wchar_t* source, const wchar_t* text)
{
    KeepLastError keep;
    if (level == 8)
    {
        SOCKET socket = g_logSocket.load();
        if (socket != INVALID_SOCKET)
            SendDatagram(socket, "", 0);
        return false;
    }
    if (level > g_threshold.load() || level >= 8)
        return false;

    FILETIME utc, local;
    SYSTEMTIME time{};
    GetSystemTimeAsFileTime(&utc);
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &time))
        FileTimeToSystemTime(&utc, &time);
    DWORD thread = GetCurrentThreadId();
    // A level below 0 passes the threshold but has no name: it is shown as level 0.
    const wchar_t* name = kLevelNames[level < 0 ? 0 : level];
    const wchar_t* month = kMonths[time.wMonth >= 1 && time.wMonth <= 12 ? time.wMonth - 1 : 0];

    wchar_t line[kBufferChars];
    // The text always goes in as an argument: it carries peer values and is never a format.
    size_t length = FormatBufferW(line, kBufferChars, L"%-14s : %3s %2d, %02d:%02d:%02d. %18s [%05ld] : %s",
                                  name, month, static_cast<int>(time.wDay), static_cast<int>(time.wHour),
                                  static_cast<int>(time.wMinute), static_cast<int>(time.wSecond),
                                  source ? source : L"", static_cast<LONG>(thread), text ? text : L"");

    if (level <= 4)
    {
        CAutoLock lock(g_listLock);
        while (g_recentErrors.size() >= kRecentErrorLimit)
            g_recentErrors.pop_front();
        g_recentErrors.emplace_back(level, std::wstring(line, length));
    }

    bool result = true;
    SOCKET socket = g_logSocket.load();
    if (socket != INVALID_SOCKET)
    {
        std::string narrow = Narrow(line, length);
        result = SendDatagram(socket, narrow.data(), narrow.size()) > 0;
    }

    CorvaneLog::DebugOutputHook hook = g_debugOutput.load();
    if (hook)
    {
        CAutoLock lock(g_outputLock);
        hook(line);
    }
    return result;
}

namespace CorvaneLog {

void SetDebugOutputHook(DebugOutputHook hook)
{
    g_debugOutput.store(hook);
}

std::vector<std::pair<signed char, std::wstring>> RecentErrors()
{
    CAutoLock lock(g_listLock);
    return std::vector<std::pair<signed char, std::wstring>>(g_recentErrors.begin(), g_recentErrors.end());
}

signed char Threshold()
{
    return g_threshold.load();
}

}  // namespace CorvaneLog
