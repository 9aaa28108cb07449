// Status values, the error kinds, event ids and their texts. The message module is read in
// MessageModule.cpp, events are written in EventLog.cpp.
#include "core/Status.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <new>
#include <utility>
#include "core/XMLDocument.h"
#include "core/StatusInternal.h"
#include "platform/EventSink.h"
#include "platform/Format.h"
#include "platform/Module.h"
#include "platform/Strings.h"

// The module name recorded in the static out-of-memory error.
static const char THIS_MODULE[] = "Status";

namespace {

// MessageIdToWin32Error answers this code for any id outside the 0xC000 family and for any number
// that no row of kEventCodes covers.
constexpr DWORD ERROR_UNKNOWN_EVENT = 1117;  // ERROR_IO_DEVICE: what an unmapped event id stands for

// ---------------------------------------------------------------------------------------------
// The core library's string table and the fixed WinHTTP texts.

struct CoreString
{
    UINT id;
    const wchar_t* text;
};

// Searched linearly by LoadCoreString; an id that isn't listed yields an empty string.
const CoreString kCoreStrings[] = {
    {10000, L"Tavrenn Workflow Engine"},
    {10002, L"Error message %d"},
    {10003, L"HRESULT 0x%8.8X."},
    {10004, L"XML Parse Error: %s (line %d char %d)"},
    {10005, L"XML Parse Error: %s (line %d char %d); Object: %s"},
    {10006, L"Archive %s"},
    {10007, L"Move %s"},
    {10008, L"Restore %s"},
    {10009, L"Delete %s"},
};

struct WinHttpText
{
    DWORD code;
    const wchar_t* text;
};

// Consulted by CErrorNumber::Message only after the system has no text for the code.
const WinHttpText kWinHttpTexts[] = {
    {12002, L"The request has timed out."},
    {12005, L"The URL is not valid."},
    {12006, L"The URL specified a scheme other than 'http:' or 'https:'."},
    {12007, L"The server name cannot be resolved."},
    {12015, L"The login attempt failed."},
    {12017, L"The operation has been canceled."},  // the web client's own code for a cancelled request
    {12029, L"Connection to the server failed."},
    {12030, L"The connection with the server has been reset or terminated, or an incompatible SSL protocol was "
            L"encountered."},
    {12037, L"A required certificate is not within its validity period when verifying against the current system "
            L"clock or the timestamp in the signed file, or the validity periods of the certification chain do not "
            L"nest correctly."},
    {12038, L"A certificate CN name does not match the passed value."},
    {12045, L"A certificate chain was processed, but terminated in a root certificate that is not trusted by the "
            L"trust provider."},
    {12057, L"Revocation cannot be checked because the revocation server was offline."},
    {12152, L"The server response cannot be parsed."},
    {12156, L"The redirection failed because either the scheme changed or all attempts made to redirect failed "
            L"(default is five attempts)."},
    {12157, L"An error occurred having to do with a secure channel."},
    {12166, L"An error occurred executing the script code in the Proxy Auto-Configuration (PAC) file."},
    {12169, L"A certificate is invalid."},
    {12170, L"A certificate has been revoked."},
    {12175, L"One or more errors were found in the Secure Sockets Layer (SSL) certificate sent by the server."},
    {12179, L"A certificate is not valid for the requested usage."},
    {12185, L"The context for the SSL client certificate does not have a private key associated with it. The "
            L"client certificate may have been imported to the computer without the private key."},
    {12186, L"The application does not have the required privileges to access the private key associated with "
            L"the client certificate."},
};

// ---------------------------------------------------------------------------------------------
// Event id -> Windows error code, by rows of event numbers (the low 16 bits of an error id).

struct EventCodeRow
{
    // first and last bound the row's event numbers inclusively.
    WORD first;
    WORD last;
    DWORD code;
};

// Rows are scanned in order and the first match wins. 0xC00007D1 has low bits 0x07D1 = 2001, which
// falls in the 2000..2008 row and gives 87. 0xC0000BBC gives 3004, which falls in 3000..3007 and
// gives 1359. Number 3010 matches no row, so the unknown-event code is used.
const EventCodeRow kEventCodes[] = {
    {1000, 1021, 87},   {2000, 2008, 87},   {2009, 2009, 8},    {2010, 2010, 170},  {2011, 2011, 1460},
    {2012, 2013, 8},    {2014, 2014, 87},
    {3000, 3007, 1359}, {3008, 3008, 8},    {3009, 3009, 1359}, {3011, 3011, 32},
    {4000, 4002, 59},   {4003, 4003, 58},   {4004, 4004, 87},   {4005, 4005, 59},   {4006, 4006, 1226},
    {4007, 4007, 87},   {4008, 4008, 2},    {4009, 4014, 59},   {4015, 4016, 5},    {4017, 4017, 82},
    {5000, 5004, 1610}, {6000, 6002, 87},   {6003, 6003, 1610}, {6004, 6004, 5},    {6005, 6005, 112},
    {6006, 6006, 24},   {6007, 6007, 4350}, {6008, 6009, 2},    {6010, 6010, 53},   {6011, 6012, 87},
    {6013, 6013, 1610}, {6014, 6015, 87},   {6016, 6016, 5},    {6017, 6017, 87},   {6018, 6018, 87},
    {6019, 6020, 2},    {6021, 6021, 32},   {6024, 6027, 1359},
    {6038, 6038, 1359}, {6039, 6039, 32},
    {7000, 7002, 87},   {8000, 8000, 87},   {10000, 10002, 1392}, {10003, 10007, 87},
    {10008, 10008, 13}, {10009, 10009, 122},
    {11000, 11000, 4317}, {11001, 11001, 2}, {12000, 12000, 59},
    {12001, 12001, 87}, {12002, 12003, 1359}, {12004, 12004, 2}, {12005, 12005, 87}, {12006, 12006, 59},
};

// ---------------------------------------------------------------------------------------------
// Factories: an error that can't be allocated becomes the static out-of-memory error, never null.

template <class T, class... Args>
CError* NewError(Args&&... args)
{
    // Catches a bad_alloc thrown by the allocation or by T's constructor (its string copies), so
    // callers always get an error to hold.
    try
    {
        return new T(std::forward<Args>(args)...);
    }
    catch (const std::bad_alloc&)
    {
        return OutOfMemoryError();
    }
}

// The parameters a raising site passed, as far as the event's message has inserts for them.
std::vector<std::wstring> MessageParams(DWORD event, size_t count, const CMessageArg* args)
{
    // Keeps the smaller of the message's insert count and the caller's count. A message with two
    // inserts and three arguments keeps two. With no message module loaded the insert count is 0,
    // so no parameters are stored at all.
    size_t n = std::min<size_t>(MessageInsertCount(event), count);
    std::vector<std::wstring> params;
    params.reserve(n);
    for (size_t i = 0; i < n; ++i)
        params.push_back(args[i].Text());
    return params;
}

// From a C argument list: exactly the count the caller gives, never what the message expects,
// since reading past the caller's arguments reads whatever lies on the stack.
std::vector<CMessageArg> ArgsFromList(size_t count, va_list args)
{
    // Reads the va_list exactly count times. The extra default argument at the end leaves the
    // array non-empty, so data() points at an element even when count is 0.
    std::vector<CMessageArg> list;
    list.reserve(count + 1);
    for (size_t i = 0; i < count; ++i)
        list.emplace_back(va_arg(args, const wchar_t*));
    list.emplace_back();
    return list;
}

// The status text takes the first insert and the caller's arguments shift up by one, so count + 1
// values are on offer. A message with three inserts and five arguments keeps the status text,
// args[0] and args[1]; a message with no inserts keeps nothing.
std::vector<std::wstring> DBStatusParams(const wchar_t* statusText, DWORD event, size_t count,
                                         const CMessageArg* args)
{
    size_t n = std::min<size_t>(MessageInsertCount(event), count + 1);
    std::vector<std::wstring> params;
    params.reserve(n);
    if (n > 0)
        params.push_back(CMessageArg(statusText).Text());
    for (size_t i = 1; i < n; ++i)
        params.push_back(args[i - 1].Text());
    return params;
}


std::wstring CodeText(DWORD code)
{
    return FormatW(L"%d", code);
}

// Always eight upper-case hex digits, so an hr of 5 reads "0x00000005".
std::wstring HresultText(HRESULT hr)
{
    return FormatW(L"0x%8.8X", hr);
}

// The out-of-memory error every factory falls back to: in static storage, made at load, never
// freed (CError::IsStatic keeps CStatus from deleting it).
class COutOfMemoryError final : public CErrorMessage
{
public:
    // m_static is what makes NewHolder and Release skip deleting this error.
    COutOfMemoryError() : CErrorMessage(THIS_MODULE, __LINE__, EVT_OUT_OF_MEMORY, {}) { m_static = true; }
    std::wstring Message() const override { return L"Not enough memory."; }
};

// Raw static storage that OutOfMemoryError constructs the error into, so the fallback error never
// needs the heap.
alignas(COutOfMemoryError) unsigned char g_outOfMemoryStorage[sizeof(COutOfMemoryError)];
// Made while the library loads, so it exists before memory can run out.
CError* const g_outOfMemory = OutOfMemoryError();

}  // namespace

// The pointer points into module's own buffer and is valid only while that string lives. Both
// separators count, so "core/Status.cpp" gives "Status.cpp".
const char* ModuleLeaf(const std::string& module)
{
    size_t cut = module.find_last_of("\\/");
    return module.c_str() + (cut == std::string::npos ? 0 : cut + 1);
}

// =============================================================================================
// Message texts and codes

std::wstring LoadCoreString(UINT id)
{
    for (const CoreString& s : kCoreStrings)
        if (s.id == id)
            return s.text;
    return std::wstring();
}

const wchar_t* WinHttpErrorText(DWORD code)
{
    for (const WinHttpText& t : kWinHttpTexts)
        if (t.code == code)
            return t.text;
    return nullptr;
}

DWORD MessageIdToWin32Error(DWORD eventId)
{
    // Event id 0 is success and maps to code 0.
    if (eventId == 0)
        return 0;
    // Only ids whose upper 16 bits are 0xC000 are looked up by their low 16 bits.
    if ((eventId & 0xFFFF0000) != 0xC0000000)
        return ERROR_UNKNOWN_EVENT;
    DWORD number = eventId & 0xFFFF;
    for (const EventCodeRow& row : kEventCodes)
        if (number >= row.first && number <= row.last)
            return row.code;
    return ERROR_UNKNOWN_EVENT;
}

std::wstring CleanMessageText(std::wstring text)
{
    // Removes every CR and LF anywhere in the text first, so that a period before a trailing line
    // break becomes the last character. "Access denied.\r\n" becomes "Access denied".
    text.erase(std::remove_if(text.begin(), text.end(), [](wchar_t c) { return c == L'\r' || c == L'\n'; }),
               text.end());
    if (!text.empty() && text.back() == L'.')
        text.pop_back();
    return text;
}

// Three forms are handled. A counted text may lack a terminator and yields empty when null or of
// length 0. A pointer that is an integer resource is taken as a core string id. Anything else is
// read as a terminated string, and null is empty.
std::wstring CMessageArg::Text() const
{
    if (m_length != npos)
        return m_text && m_length ? std::wstring(m_text, m_length) : std::wstring();
    if (!m_text)
        return std::wstring();
    if (IsIntResource(m_text))
        return LoadCoreString(static_cast<UINT>(reinterpret_cast<uintptr_t>(m_text)));
    return m_text;
}

// =============================================================================================
// CStatus

CStatus::CStatus(CError* error) : m_holder(error ? NewHolder(error) : nullptr)
{
}

// A new holder starts with one reference. When it can't be allocated, the error is deleted unless
// it is static and the shared out-of-memory holder gains a reference, so a failure is never turned
// into success.
CStatus::Holder* CStatus::NewHolder(CError* error)
{
    if (Holder* holder = new (std::nothrow) Holder{{1}, error})
        return holder;
    // No room for a holder: the error becomes the static out-of-memory error, never success.
    if (error && !error->IsStatic())
        delete error;
    Holder* holder = OutOfMemoryHolder();
    holder->count.fetch_add(1, std::memory_order_relaxed);
    return holder;
}

// The out-of-memory holder is shared by every status that falls back to it.
CStatus::Holder* CStatus::OutOfMemoryHolder()
{
    // Its own count starts at 1, so it never drops to 0.
    static Holder holder{{1}, OutOfMemoryError()};
    return &holder;
}

void CStatus::Release(Holder* holder)
{
    // Only the release that drops the count to zero frees anything, and the shared out-of-memory
    // holder is skipped even then.
    if (holder->count.fetch_sub(1, std::memory_order_acq_rel) != 1 || holder == OutOfMemoryHolder())
        return;
    if (holder->error && !holder->error->IsStatic())
        delete holder->error;
    delete holder;
}

// The new holder's count is raised before the old one is released, so assigning a status to itself
// goes up and back down without freeing anything.
void CStatus::InternalAssign(const CStatus& other)
{
    Holder* holder = other.m_holder;
    if (holder)
        holder->count.fetch_add(1, std::memory_order_relaxed);
    Holder* old = m_holder;
    m_holder = holder;
    if (old)
        Release(old);
}

// When both the held error and the new one are null, nothing changes and an error-free holder is
// kept. Otherwise a new holder takes ownership of the error and the old holder is released.
void CStatus::InternalAssign(CError* error)
{
    if (m_holder && error == m_holder->error)
        return;  // the held error again: taking it twice would free it twice
    if ((m_holder && m_holder->error) || error)
    {
        Holder* old = m_holder;
        m_holder = error ? NewHolder(error) : nullptr;
        if (old)
            Release(old);
    }
}

// Clears m_holder before releasing, so the status reads as success at once. Reset calls this only
// when a holder is present.
void CStatus::InternalDestructor()
{
    Holder* old = m_holder;
    m_holder = nullptr;
    Release(old);
}

// Replaces the held status with a fresh error-free holder. If that allocation fails m_holder stays
// null, which IsOK also reads as success.
void CStatus::InternalConstructor()
{
    Holder* old = m_holder;
    m_holder = new (std::nothrow) Holder{{1}, nullptr};
    if (old)
        Release(old);
}

// A missing holder and a holder without an error both mean success.
bool CStatus::IsOK() const
{
    return !m_holder || !m_holder->error;
}

// Drops only a holder that carries an error; an error-free holder is kept as it is.
void CStatus::Reset()
{
    if (m_holder && m_holder->error)
        InternalDestructor();
}

const CError* CStatus::Error() const
{
    return m_holder ? m_holder->error : nullptr;
}

// Answers null both when there is no error and when the error has an empty module; otherwise it
// answers the leaf part of the module path.
const char* CStatus::ErrorModule() const
{
    const CError* error = Error();
    if (!error || error->Module().empty())
        return nullptr;
    return ModuleLeaf(error->Module());
}

DWORD CStatus::ErrorLine() const
{
    const CError* error = Error();
    return error ? error->Line() : 0;
}

DWORD CStatus::ErrorCode() const
{
    const CError* error = Error();
    return error ? error->Code() : 0;
}

DWORD CStatus::ErrorEvent() const
{
    const CError* error = Error();
    return error ? error->Event() : 0;
}

const char* CStatus::ErrorClass() const
{
    const CError* error = Error();
    return error ? error->Class() : nullptr;
}

// The error's message with its line breaks and its one trailing period removed; empty when the
// status is OK.
std::wstring CStatus::ErrorMessage() const
{
    const CError* error = Error();
    return error ? CleanMessageText(error->Message()) : std::wstring();
}

CStatus CStatus::ErrorAttributes(CXMLNode& node) const
{
    const CError* error = Error();
    // Without an error nothing is written and an OK status is returned.
    return error ? error->Attributes(node) : CStatus();
}

// =============================================================================================
// CError and its kinds

CError::CError(const char* module, DWORD line) : m_module(module ? module : ""), m_line(line)
{
}

CError::~CError() = default;

CError* OutOfMemoryError()
{
    // Constructed in place exactly once and never destroyed or deleted; the function-local static
    // makes a concurrent first call build it only once.
    static COutOfMemoryError* error = new (g_outOfMemoryStorage) COutOfMemoryError;
    return error;
}

// ---- CErrorNumber

CErrorNumber::CErrorNumber(const char* className, const char* module, DWORD line, DWORD event, DWORD code,
                           const wchar_t* object)
    : CError(module, line), m_class(className ? className : ""), m_event(event), m_code(code),
      m_object(object ? object : L"")
{
}

DWORD CErrorNumber::Code() const
{
    return m_code;
}

DWORD CErrorNumber::Event() const
{
    return m_event;
}

unsigned CErrorNumber::ParamCount() const
{
    // Parameters are the decimal code, the message and, only when an object was given, the object.
    return m_object.empty() ? 2 : 3;
}

std::wstring CErrorNumber::Param(unsigned i) const
{
    switch (i)
    {
    case 0: return CodeText(m_code);
    case 1: return Message();
    case 2: return m_object;
    default: return std::wstring();
    }
}

std::wstring CErrorNumber::Message() const
{
    // The fallback runs in this order: the system's text, then the WinHTTP table, then "Error
    // message %d". Code 12002 with no system text gives "The request has timed out.".
    std::wstring text = SystemErrorText(m_code);
    if (!text.empty())
        return text;
    if (const wchar_t* winHttp = WinHttpErrorText(m_code))
        return winHttp;
    return FormatW(LoadCoreString(10002).c_str(), m_code);
}

const char* CErrorNumber::Class() const
{
    return m_class.c_str();
}

CStatus CErrorNumber::Attributes(CXMLNode& node) const
{
    // Error is always written and Object only when one was given; the first failing write stops
    // the rest.
    CStatus status = node.SetAttribute("Error", static_cast<ULONG>(m_code));
    if (status.IsOK() && !m_object.empty())
        status = node.SetAttribute("Object", m_object);
    return status;
}

CError* CErrorNumber::OsError(const char* module, DWORD line, DWORD code)
{
    return NewError<CErrorNumber>("System", module, line, EVT_SYSTEM_ERROR, code, nullptr);
}

CError* CErrorNumber::OsError(const char* module, DWORD line, DWORD code, const wchar_t* object)
{
    return NewError<CErrorNumber>("System", module, line, EVT_SYSTEM_ERROR_OBJECT, code, object);
}

CError* CErrorNumber::NetError(const char* module, DWORD line)
{
    // The socket error is read here when the error is built, so this must run before anything else
    // can change it.
    DWORD code = static_cast<DWORD>(WSAGetLastError());
    return NewError<CErrorNumber>("Network", module, line, EVT_NETWORK_ERROR, code, nullptr);
}

CError* CErrorNumber::NetError(const char* module, DWORD line, const wchar_t* object)
{
    DWORD code = static_cast<DWORD>(WSAGetLastError());
    return NewError<CErrorNumber>("Network", module, line, EVT_NETWORK_ERROR_OBJECT, code, object);
}

CError* CErrorNumber::NetError(const char* module, DWORD line, DWORD event, DWORD code, const wchar_t* object)
{
    return NewError<CErrorNumber>("Network", module, line, event, code, object);
}

// ---- CErrorHRESULT

CErrorHRESULT::CErrorHRESULT(const char* module, DWORD line, HRESULT hr) : CError(module, line), m_hr(hr)
{
}

DWORD CErrorHRESULT::Code() const
{
    // Only the low 16 bits are kept: 0x80070005 gives 5.
    return static_cast<DWORD>(m_hr) & 0xFFFF;
}

DWORD CErrorHRESULT::Event() const
{
    return EVT_SYSTEM_ERROR;
}

unsigned CErrorHRESULT::ParamCount() const
{
    return 2;
}

std::wstring CErrorHRESULT::Param(unsigned i) const
{
    switch (i)
    {
    case 0: return HresultText(m_hr);
    case 1: return Message();
    default: return std::wstring();
    }
}

std::wstring CErrorHRESULT::Message() const
{
    std::wstring text = SystemHresultText(m_hr);
    if (!text.empty())
        return text;
    // For this one HRESULT the text of EVT_SQL_COMMAND_FAILED, formatted without inserts, is used
    // when the module has it and it formats to something.
    if (m_hr == static_cast<HRESULT>(0x80040E14))
    {
        std::wstring sql;
        if (GetMessageText(EVT_SQL_COMMAND_FAILED, sql))
        {
            text = FormatInserts(sql, {});
            if (!text.empty())
                return text;
        }
    }
    return FormatW(LoadCoreString(10003).c_str(), m_hr);
}

const char* CErrorHRESULT::Class() const
{
    return "HRESULT";
}

CStatus CErrorHRESULT::Attributes(CXMLNode& node) const
{
    return node.SetAttribute("HRESULT", HresultText(m_hr));
}

CError* HResultError(const char* module, DWORD line, HRESULT hr)
{
    if (hr == S_OK)
        return nullptr;
    return NewError<CErrorHRESULT>(module, line, hr);
}

// ---- CErrorXMLParse

CErrorXMLParse::CErrorXMLParse(const char* module, DWORD line, const XMLParseErrorInfo& parseError,
                               const wchar_t* object)
    : CError(module, line), m_parseError(parseError), m_object(object ? object : L"")
{
}

DWORD CErrorXMLParse::Code() const
{
    // A failed read reports the low 16 bits of its result; otherwise the parser's own error code
    // is reported.
    if (FAILED(m_parseError.readResult))
        return static_cast<DWORD>(m_parseError.readResult) & 0xFFFF;
    return static_cast<DWORD>(m_parseError.errorCode);
}

DWORD CErrorXMLParse::Event() const
{
    return EVT_XML_PARSE;
}

unsigned CErrorXMLParse::ParamCount() const
{
    return m_object.empty() ? 1 : 2;
}

std::wstring CErrorXMLParse::Param(unsigned i) const
{
    if (i == 0)
        return Message();
    if (i == 1 && !m_object.empty())
        return m_object;
    return std::wstring();
}

std::wstring CErrorXMLParse::Message() const
{
    // A failed read gives an empty message, and parameter 0 is then empty as well.
    if (FAILED(m_parseError.readResult))
        return std::wstring();
    const XMLParseErrorInfo& e = m_parseError;
    if (!m_object.empty())
        return FormatW(LoadCoreString(10005).c_str(), e.reason.c_str(), e.line, e.linePos, m_object.c_str());
    return FormatW(LoadCoreString(10004).c_str(), e.reason.c_str(), e.line, e.linePos);
}

const char* CErrorXMLParse::Class() const
{
    return "XMLParse";
}

CStatus CErrorXMLParse::Attributes(CXMLNode& node) const
{
    // Only the Object attribute is written, and only when an object was given.
    if (m_object.empty())
        return CStatus();
    return node.SetAttribute("Object", m_object);
}

// ---- CErrorMessage and CErrorDBSTATUS

CErrorMessage::CErrorMessage(const char* module, DWORD line, DWORD event, std::vector<std::wstring> params)
    : CError(module, line), m_event(event), m_params(std::move(params))
{
}

DWORD CErrorMessage::Code() const
{
    // The code is derived from the event through kEventCodes, so CErrorMessage keeps no code of
    // its own.
    return MessageIdToWin32Error(m_event);
}

DWORD CErrorMessage::Event() const
{
    return m_event;
}

unsigned CErrorMessage::ParamCount() const
{
    return static_cast<unsigned>(m_params.size());
}

std::wstring CErrorMessage::Param(unsigned i) const
{
    return i < m_params.size() ? m_params[i] : std::wstring();
}

std::wstring CErrorMessage::Message() const
{
    std::wstring text;
    if (GetMessageText(m_event, text))
    {
        text = FormatInserts(text, m_params);
        if (!text.empty())
            return text;
    }
    // Printed signed: every error id shows as a negative number, as the system always did.
    return FormatW(LoadCoreString(10002).c_str(), static_cast<LONG>(m_event));
}

const char* CErrorMessage::Class() const
{
    return "Message";
}

CStatus CErrorMessage::Attributes(CXMLNode& node) const
{
    CStatus status = node.SetAttribute("Message", static_cast<ULONG>(m_event));
    // Parameter attributes are numbered from 1 (Param1, Param2, and so on), and writing stops at
    // the first failure.
    for (size_t i = 0; status.IsOK() && i < m_params.size(); ++i)
        status = node.SetAttribute(FormatA("Param%u", static_cast<unsigned>(i + 1)).c_str(), m_params[i]);
    return status;
}

CErrorDBSTATUS::CErrorDBSTATUS(const char* module, DWORD line, const wchar_t* statusText, DWORD event,
                               size_t count, const CMessageArg* args)
    : CErrorMessage(module, line, event, DBStatusParams(statusText, event, count, args))
{
}

CErrorDBSTATUS::CErrorDBSTATUS(const char* module, DWORD line, const wchar_t* statusText, DWORD event,
                               size_t count, va_list args)
    : CErrorMessage(module, line, event, DBStatusParams(statusText, event, count, ArgsFromList(count, args).data()))
{
}

// ---- Generators

CError* CErrorGenMessage::Raise(DWORD event, size_t count, const CMessageArg* args) const
{
    try
    {
        // The bad_alloc handler covers the parameter strings as well as the error object itself.
        return new CErrorMessage(m_module, m_line, event, MessageParams(event, count, args));
    }
    catch (const std::bad_alloc&)
    {
        return OutOfMemoryError();
    }
}

CError* CErrorGenMessage::RaiseV(DWORD event, size_t count, va_list args) const
{
    try
    {
        // The va_list is turned into exactly count arguments before the insert count trims them.
        std::vector<CMessageArg> list = ArgsFromList(count, args);
        return new CErrorMessage(m_module, m_line, event, MessageParams(event, count, list.data()));
    }
    catch (const std::bad_alloc&)
    {
        return OutOfMemoryError();
    }
}

CError* CErrorGenMemory::operator()(size_t bytes) const
{
    try
    {
        // The requested byte count becomes the message's only parameter.
        return new CErrorMessage(m_module, m_line, EVT_OUT_OF_MEMORY, {std::to_wstring(bytes)});
    }
    catch (const std::bad_alloc&)
    {
        return OutOfMemoryError();
    }
}

CErrorGenDBSTATUS::CErrorGenDBSTATUS(const char* module, DWORD line, std::function<std::wstring(DWORD)> statusText)
    : m_module(module), m_line(line), m_statusText(std::move(statusText))
{
}

CErrorGenDBSTATUS::~CErrorGenDBSTATUS() = default;

std::wstring CErrorGenDBSTATUS::StatusText(DWORD status) const
{
    // Without a function the status number stands for its name rather than crashing the caller.
    return m_statusText ? m_statusText(status) : std::to_wstring(status);
}

CError* CErrorGenDBSTATUS::operator()(DWORD status) const
{
    // Status 0 raises nothing; the null error is what a CStatus reads as success.
    if (status == 0)
        return nullptr;
    try
    {
        return new CErrorMessage(m_module, m_line, EVT_DB_COLUMN_STATUS, {StatusText(status)});
    }
    catch (const std::bad_alloc&)
    {
        return OutOfMemoryError();
    }
}

CError* CErrorGenDBSTATUS::Raise(DWORD status, DWORD event, size_t count, const CMessageArg* args) const
{
    if (status == 0)
        return nullptr;
    try
    {
        // The status text is copied into the error's parameters while constructing, so the local
        // string may end right after.
        std::wstring text = StatusText(status);
        return new CErrorDBSTATUS(m_module, m_line, text.c_str(), event, count, args);
    }
    catch (const std::bad_alloc&)
    {
        return OutOfMemoryError();
    }
}
