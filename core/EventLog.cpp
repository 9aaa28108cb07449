// The event log: the severity mask, the event source and the events of CStatus (module
// "Status", as the rest of the status code).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include "core/Status.h"
#include "core/StatusInternal.h"
#include "platform/EventSink.h"
#include "platform/Format.h"
#include "platform/Module.h"
#include "platform/Strings.h"

static const char THIS_MODULE[] = "Status";

namespace {

// ---- texts on their way to the event log

// CR and LF go (as in a displayed message); every other control character becomes a blank, so
// no insert can start a line of its own in a line-oriented log.
std::wstring CleanLogText(std::wstring_view text)
{
    std::wstring clean;
    clean.reserve(text.size());
    for (wchar_t c : text)
    {
        if (c == L'\r' || c == L'\n')
            continue;
        clean += IsControlCharacter(c) ? L' ' : c;
    }
    return clean;
}

// A formatted message: its own line breaks become single blanks, other controls blanks.
std::wstring CleanLogMessage(std::wstring_view text)
{
    std::wstring clean;
    clean.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        wchar_t c = text[i];
        if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n')
            continue;
        clean += IsControlCharacter(c) ? L' ' : c;
    }
    while (!clean.empty() && clean.back() == L' ')
        clean.pop_back();
    return clean;
}

std::string CleanLogModule(std::string_view module)
{
    std::string clean(module);
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return clean;
}

// ---- the log

// The module-wide event log. On Linux the event source is the syslog identity: the text of the
// registered source message, or, before registration, that of message 0 when the message
// module can be read. Events are written whether or not the source was registered.
class CEventLog
{
public:
    virtual ~CEventLog() = default;

    BYTE Mask() const { return m_mask.load(std::memory_order_relaxed); }
    BYTE SetMask(BYTE mask) { return m_mask.exchange(mask); }

    void Register(const std::wstring& source, HMODULE module)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_source = source;
        m_module = module;
    }

    std::wstring Source()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (!m_source.empty())
                return m_source;
        }
        std::wstring name;
        if (GetMessageText(0, name) && !(name = CleanLogText(name)).empty())
            return name;
        return L"TavFlow";
    }

private:
    std::atomic<BYTE> m_mask{15};
    std::mutex m_lock;
    std::wstring m_source;       // the registered source name (empty until registration)
    HMODULE m_module = nullptr;  // the message module registration loaded; kept, never freed
};

CEventLog& EventLog()
{
    // In static storage and never destroyed: making it allocates nothing, and events may come
    // late at exit.
    alignas(CEventLog) static unsigned char storage[sizeof(CEventLog)];
    static CEventLog* log = new (storage) CEventLog;
    return *log;
}

// Event-log type and mask bit of an event id's severity (its top two bits).
WORD EventType(DWORD eventId, BYTE& maskBit)
{
    switch (eventId >> 30)
    {
    case 0: maskBit = 8; return EVENTLOG_SUCCESS;
    case 1: maskBit = 8; return EVENTLOG_INFORMATION_TYPE;
    case 2: maskBit = 4; return EVENTLOG_WARNING_TYPE;
    default: maskBit = 2; return EVENTLOG_ERROR_TYPE;
    }
}

bool Passes(DWORD eventId, WORD& type)
{
    BYTE bit = 0;
    type = EventType(eventId, bit);
    return (EventLog().Mask() & bit) != 0;
}

void Report(const wchar_t* user, DWORD eventId, WORD type, std::vector<std::wstring> inserts, std::string data,
            std::wstring fallbackMessage)
{
    EventRecord record;
    record.source = EventLog().Source();
    record.type = type;
    record.eventId = eventId;
    record.user = user && *user ? CleanLogText(user) : CurrentUserName();
    std::wstring text;
    if (GetMessageText(eventId, text))
        record.message = CleanLogMessage(FormatInserts(text, inserts));
    if (record.message.empty())
        record.message = CleanLogMessage(fallbackMessage);
    record.inserts = std::move(inserts);
    record.data = std::move(data);
    ReportEventRecord(record);
}

}  // namespace

BYTE SetEventSeverityMask(BYTE mask)
{
    return EventLog().SetMask(mask);
}

void CStatus::LogEvent() const
{
    LogEvent(Error());
}

void CStatus::LogEvent(const CError* error)
{
    if (!error)
        return;
    try
    {
        DWORD eventId = error->Event();
        WORD type = 0;
        if (!Passes(eventId, type))
            return;
        std::vector<std::wstring> inserts;
        unsigned count = error->ParamCount();
        inserts.reserve(count);
        for (unsigned i = 0; i < count; ++i)
        {
            std::wstring insert = CleanLogText(error->Param(i));
            if (!insert.empty() && insert.back() == L'.')
                insert.pop_back();
            inserts.push_back(std::move(insert));
        }
        std::string data;
        if ((type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_WARNING_TYPE) && !error->Module().empty())
            data = FormatA("%s %d", CleanLogModule(ModuleLeaf(error->Module())).c_str(), static_cast<int>(error->Line()));
        Report(nullptr, eventId, type, std::move(inserts), std::move(data), CleanMessageText(error->Message()));
    }
    catch (...)
    {
        // Logging never fails visibly: an event that can't be written is dropped.
    }
}

bool CStatus::LogMessageArgs(const wchar_t* userSid, DWORD eventId, size_t count, const CMessageArg* inserts)
{
    WORD type = 0;
    if (!Passes(eventId, type))
        return false;
    try
    {
        size_t n = std::min<size_t>(MessageInsertCount(eventId), count);
        std::vector<std::wstring> texts;
        texts.reserve(n);
        for (size_t i = 0; i < n; ++i)
            texts.push_back(CleanLogText(inserts[i].Text()));
        Report(userSid, eventId, type, std::move(texts), std::string(), std::wstring());
    }
    catch (...)
    {
    }
    return true;
}

bool CStatus::LogMessageV(const wchar_t* userSid, DWORD eventId, size_t count, va_list inserts)
{
    WORD type = 0;
    if (!Passes(eventId, type))
        return false;
    // Exactly what the caller passed: the message's own insert count may be larger.
    std::vector<CMessageArg> args;
    try
    {
        args.reserve(count);
        for (size_t i = 0; i < count; ++i)
            args.emplace_back(va_arg(inserts, const wchar_t*));
    }
    catch (...)
    {
        return true;
    }
    return LogMessageArgs(userSid, eventId, args.size(), args.data());
}

CStatus CStatus::RegisterEventSourceW(DWORD sourceMessageId)
{
    std::wstring path = MessageModulePath();
    if (path.empty())
        return LAST_OS_ERROR();
    HMODULE module = LoadModule(path);
    if (!module)
        return LAST_OS_ERROR();
    MessageModule table;
    const wchar_t* text = BindTable(module, table) ? FindMessage(table, sourceMessageId) : nullptr;
    if (!text)
    {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return LAST_OS_ERROR();
    }
    std::wstring source = CleanLogText(text);
    if (source.empty())
    {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return LAST_OS_ERROR();
    }
    // The registry steps of the event source have no counterpart here: the source name is the
    // syslog identity of every later event.
    EventLog().Register(source, module);
    return CStatus();
}
