// The event-log sinks: syslog (facility daemon) or the file TAVFLOW_EVENT_LOG names, stderr when
// the program runs in the foreground, and a recorder for tests.
#include "platform/EventSink.h"

#include <fcntl.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include "platform/Environment.h"
#include "platform/Format.h"
#include "platform/Strings.h"

namespace {

std::atomic<bool> g_foreground{false};

// Guards the syslog identity and the writes, so lines of two events never mix.
std::mutex& SinkMutex()
{
    static std::mutex* mutex = new std::mutex;  // never destroyed: events may come late at exit
    return *mutex;
}

std::mutex& RecorderMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::function<void(const EventRecord&)>& Recorder()
{
    static auto* recorder = new std::function<void(const EventRecord&)>;
    return *recorder;
}

const char* TypeName(WORD type)
{
    switch (type)
    {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    default: return "Unknown";
    }
}

int SyslogPriority(WORD type)
{
    switch (type)
    {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_INFORMATION_TYPE: return LOG_INFO;
    default: return LOG_NOTICE;
    }
}

// A text as a quoted value: control characters become blanks, '"' and '\' are escaped.
std::string Quoted(std::wstring_view text)
{
    std::wstring quoted;
    quoted.reserve(text.size() + 2);
    quoted += L'"';
    for (wchar_t c : text)
    {
        if (IsControlCharacter(static_cast<char32_t>(c)))
            quoted += L' ';
        else if (c == L'"' || c == L'\\')
            quoted.append({L'\\', c});
        else
            quoted += c;
    }
    quoted += L'"';
    return Utf8FromWide(quoted);
}

// The raw data as a quoted value, its bytes read as UTF-8 text.
std::string QuotedData(const std::string& data)
{
    return Quoted(WideFromUtf8(data));
}

// One event as one line without its end, the same for every sink:
//   type=Error id=0xC0000BB8 user="root" message="..." insert1="..." insert2="..." data="Status 86"
std::string EventLine(const EventRecord& record, const std::wstring& user)
{
    std::string line = FormatA("type=%s id=0x%8.8X user=", TypeName(record.type), record.eventId);
    line += Quoted(user);
    line += " message=";
    line += Quoted(record.message);
    for (size_t i = 0; i < record.inserts.size(); ++i)
    {
        line += FormatA(" insert%u=", static_cast<unsigned>(i + 1));
        line += Quoted(record.inserts[i]);
    }
    if (!record.data.empty())
    {
        line += " data=";
        line += QuotedData(record.data);
    }
    return line;
}

std::string TimeStamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

// One write per line, so lines of several processes appending to one file do not mix.
bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool WriteToFile(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, text);
    close(fd);
    return ok;
}

void WriteToSyslog(const std::string& ident, WORD type, const std::string& line)
{
    static std::string* opened = new std::string;  // openlog keeps the pointer; never destroyed
    static bool isOpen = false;
    if (!isOpen || *opened != ident)
    {
        if (isOpen)
            closelog();
        *opened = ident;
        openlog(opened->c_str(), LOG_PID, LOG_DAEMON);
        isOpen = true;
    }
    syslog(LOG_DAEMON | SyslogPriority(type), "%s", line.c_str());
}

}  // namespace

void ReportEventRecord(const EventRecord& record)
{
    {
        std::lock_guard<std::mutex> lock(RecorderMutex());
        if (Recorder())
            Recorder()(record);
    }
    std::wstring user = record.user.empty() ? CurrentUserName() : record.user;
    std::string line = EventLine(record, user);
    std::wstring cleanSource = record.source;
    for (wchar_t& c : cleanSource)
        if (IsControlCharacter(static_cast<char32_t>(c)))
            c = L' ';
    std::string source = Utf8FromWide(cleanSource);
    std::string file = EventLogFileSetting();

    std::lock_guard<std::mutex> lock(SinkMutex());
    bool written = false;
    if (!file.empty())
    {
        std::string entry = FormatA("%s %s[%u]: %s\n", TimeStamp().c_str(), source.c_str(),
                                    static_cast<unsigned>(getpid()), line.c_str());
        written = WriteToFile(file, entry);
    }
    if (!written)
        WriteToSyslog(source, record.type, line);
    if (g_foreground.load())
        WriteAll(STDERR_FILENO, source + ": " + line + "\n");
}

void SetEventLogForeground(bool foreground)
{
    g_foreground.store(foreground);
}

void SetEventRecorder(std::function<void(const EventRecord&)> recorder)
{
    std::lock_guard<std::mutex> lock(RecorderMutex());
    Recorder() = std::move(recorder);
}

std::wstring CurrentUserName()
{
    uid_t uid = geteuid();
    passwd entry{};
    passwd* found = nullptr;
    std::string buffer(1024, '\0');
    int rc;
    while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || !found || !found->pw_name)
        return std::wstring();
    return WideFromUtf8(found->pw_name);
}
