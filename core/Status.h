// Status values and errors: every operation of every deliverable returns a CStatus.
#pragma once
#include <atomic>
#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/WinError.h"
#include "platform/WinTypes.h"

#define TAVFLOW_API __attribute__((visibility("default")))

class CXMLNode;
class CError;

// A string-resource id passed where a wide text parameter is expected.
#define MAKEINTRESOURCEW(i) ((const wchar_t*)(uintptr_t)(WORD)(i))
inline bool IsIntResource(const wchar_t* p) { return ((uintptr_t)p >> 16) == 0; }

// Event ids of the core library's own errors.
constexpr DWORD EVT_XML_PARSE = 0xC00003E8;
constexpr DWORD EVT_SYSTEM_ERROR = 0xC0000BB8;
constexpr DWORD EVT_OUT_OF_MEMORY = 0xC0000BC0;
constexpr DWORD EVT_SYSTEM_ERROR_OBJECT = 0xC0000BC1;
constexpr DWORD EVT_NETWORK_ERROR = 0xC0000FA0;
constexpr DWORD EVT_NETWORK_ERROR_OBJECT = 0xC0000FA1;
constexpr DWORD EVT_DB_COLUMN_STATUS = 0xC0001B58;
constexpr DWORD EVT_SQL_COMMAND_FAILED = 0xC0001F40;
// The service's start and stop events.
constexpr DWORD EVT_SERVICE_STARTED = 0x00000001;
constexpr DWORD EVT_SERVICE_STOPPED = 0x00000002;

// One message parameter as a raising site passes it: a wide text, a string-resource id below
// 0x10000 (MAKEINTRESOURCEW) naming a string of the core library, or null (an empty parameter).
// The variadic front ends below turn every argument into one of these, so the number of
// parameters a site passed is always known: a C variable argument list cannot tell it.
class CMessageArg
{
public:
    CMessageArg() : m_text(nullptr), m_length(npos) {}
    CMessageArg(const wchar_t* text) : m_text(text), m_length(npos) {}
    CMessageArg(std::nullptr_t) : m_text(nullptr), m_length(npos) {}
    CMessageArg(const std::wstring& text) : m_text(text.data()), m_length(text.size()) {}
    CMessageArg(std::wstring_view text) : m_text(text.data()), m_length(text.size()) {}

    // The parameter text: empty for null, the core string for a resource id, else a copy.
    TAVFLOW_API std::wstring Text() const;

private:
    static constexpr size_t npos = static_cast<size_t>(-1);
    const wchar_t* m_text;
    size_t m_length;  // npos: m_text is null-terminated, null or a resource id
};

class TAVFLOW_API CStatus
{
public:
    CStatus() : m_holder(nullptr) {}
    CStatus(CError* error);  // takes ownership; null is success
    CStatus(const CStatus& other) : m_holder(nullptr)
    {
        if (other.m_holder)
            InternalAssign(other);
    }
    CStatus& operator=(const CStatus& other)
    {
        if (m_holder || other.m_holder)
            InternalAssign(other);
        return *this;
    }
    CStatus& operator=(CError* error)
    {
        if (m_holder || error)
            InternalAssign(error);
        return *this;
    }
    ~CStatus()
    {
        if (m_holder)
            InternalDestructor();
    }

    bool IsOK() const;
    void Reset();
    void Ignored() const {}
    void Discard() const {}

    const char* ErrorModule() const;
    DWORD ErrorLine() const;
    DWORD ErrorCode() const;
    DWORD ErrorEvent() const;
    const char* ErrorClass() const;
    std::wstring ErrorMessage() const;
    CStatus ErrorAttributes(CXMLNode& node) const;
    // The held error (null for success); the status keeps ownership.
    const CError* Error() const;

    // Event log (the message module and the event source).
    void LogEvent() const;
    static void LogEvent(const CError* error);
    // One insert per argument (wide text, string id or null); the event's message reads the
    // first min(its insert count, arguments passed) of them. True when the event passed the
    // severity mask.
    template <typename... Inserts>
    static bool LogMessage(const wchar_t* userSid, DWORD eventId, const Inserts&... inserts)
    {
        const CMessageArg args[] = {CMessageArg(inserts)..., CMessageArg()};
        return LogMessageArgs(userSid, eventId, sizeof...(Inserts), args);
    }
    static bool LogMessageArgs(const wchar_t* userSid, DWORD eventId, size_t count, const CMessageArg* inserts);
    // For callers that forward a C argument list: reads exactly count wide-string pointers (never
    // more than the caller passed); the message reads the first min(its insert count, count).
    static bool LogMessageV(const wchar_t* userSid, DWORD eventId, size_t count, va_list inserts);
    static CStatus RegisterEventSourceW(DWORD sourceMessageId);

    void InternalConstructor();

private:
    struct Holder
    {
        std::atomic<LONG> count;
        CError* error;
    };
    void InternalAssign(const CStatus& other);
    void InternalAssign(CError* error);
    void InternalDestructor();
    // A new holder for the error; when none can be allocated, the static out-of-memory one.
    static Holder* NewHolder(CError* error);
    static Holder* OutOfMemoryHolder();
    static void Release(Holder* holder);

    Holder* m_holder;
};

class TAVFLOW_API CError
{
public:
    CError(const char* module, DWORD line);
    virtual ~CError();
    virtual DWORD Code() const = 0;
    virtual DWORD Event() const = 0;
    virtual unsigned ParamCount() const = 0;
    // Empty for an index at or past ParamCount.
    virtual std::wstring Param(unsigned i) const = 0;
    virtual std::wstring Message() const = 0;
    virtual const char* Class() const = 0;
    virtual CStatus Attributes(CXMLNode& node) const = 0;

    const std::string& Module() const { return m_module; }
    DWORD Line() const { return m_line; }
    // The process-wide out-of-memory error is never freed.
    bool IsStatic() const { return m_static; }

protected:
    std::string m_module;
    DWORD m_line;
    bool m_static = false;
    friend CError* OutOfMemoryError();
};

// The static out-of-memory error (0xC0000BC0) that a factory returns when it can't allocate.
TAVFLOW_API CError* OutOfMemoryError();

class TAVFLOW_API CErrorNumber : public CError
{
public:
    CErrorNumber(const char* className, const char* module, DWORD line, DWORD event, DWORD code,
                 const wchar_t* object);
    DWORD Code() const override;
    DWORD Event() const override;
    unsigned ParamCount() const override;
    std::wstring Param(unsigned i) const override;
    std::wstring Message() const override;
    const char* Class() const override;
    CStatus Attributes(CXMLNode& node) const override;

    static CError* OsError(const char* module, DWORD line, DWORD code);
    static CError* OsError(const char* module, DWORD line, DWORD code, const wchar_t* object);
    static CError* NetError(const char* module, DWORD line);
    static CError* NetError(const char* module, DWORD line, const wchar_t* object);
    static CError* NetError(const char* module, DWORD line, DWORD event, DWORD code, const wchar_t* object);

private:
    std::string m_class;
    DWORD m_event;
    DWORD m_code;
    std::wstring m_object;
};

class TAVFLOW_API CErrorHRESULT : public CError
{
public:
    CErrorHRESULT(const char* module, DWORD line, HRESULT hr);
    DWORD Code() const override;
    DWORD Event() const override;
    unsigned ParamCount() const override;
    std::wstring Param(unsigned i) const override;
    std::wstring Message() const override;
    const char* Class() const override;
    CStatus Attributes(CXMLNode& node) const override;

private:
    HRESULT m_hr;
};

// An immutable copy of a parser's error, so the error does not depend on the XML layer's lifetime.
struct XMLParseErrorInfo
{
    HRESULT readResult = S_OK;  // failure reading the parse error (then code = readResult & 0xFFFF)
    LONG errorCode = 0;
    std::wstring reason;
    LONG line = 0;
    LONG linePos = 0;
};

class TAVFLOW_API CErrorXMLParse : public CError
{
public:
    CErrorXMLParse(const char* module, DWORD line, const XMLParseErrorInfo& parseError, const wchar_t* object);
    DWORD Code() const override;
    DWORD Event() const override;
    unsigned ParamCount() const override;
    std::wstring Param(unsigned i) const override;
    std::wstring Message() const override;
    const char* Class() const override;
    CStatus Attributes(CXMLNode& node) const override;
    const XMLParseErrorInfo& ParseError() const { return m_parseError; }

private:
    XMLParseErrorInfo m_parseError;
    std::wstring m_object;
};

class TAVFLOW_API CErrorMessage : public CError
{
public:
    CErrorMessage(const char* module, DWORD line, DWORD event, std::vector<std::wstring> params);
    DWORD Code() const override;
    DWORD Event() const override;
    unsigned ParamCount() const override;
    std::wstring Param(unsigned i) const override;
    std::wstring Message() const override;
    const char* Class() const override;
    CStatus Attributes(CXMLNode& node) const override;

protected:
    DWORD m_event;
    std::vector<std::wstring> m_params;
};

class TAVFLOW_API CErrorDBSTATUS : public CErrorMessage
{
public:
    // The status text, then the further arguments: min(the event's insert count, 1 + count)
    // parameters in all.
    CErrorDBSTATUS(const char* module, DWORD line, const wchar_t* statusText, DWORD event, size_t count,
                   const CMessageArg* args);
    // Reads exactly count further arguments (wide-string pointers) from a C argument list.
    CErrorDBSTATUS(const char* module, DWORD line, const wchar_t* statusText, DWORD event, size_t count,
                   va_list args);
};

class TAVFLOW_API CErrorGenMessage
{
public:
    CErrorGenMessage(const char* module, DWORD line) : m_module(module), m_line(line) {}
    // One argument per insert of the event's message: a wide text (const wchar_t*, std::wstring),
    // null for an empty parameter, or a string id below 0x10000 (MAKEINTRESOURCEW). The error keeps
    // min(the message's insert count, arguments passed) parameters.
    template <typename... Args>
    CError* operator()(DWORD event, const Args&... args) const
    {
        const CMessageArg params[] = {CMessageArg(args)..., CMessageArg()};
        return Raise(event, sizeof...(Args), params);
    }
    CError* Raise(DWORD event, size_t count, const CMessageArg* args) const;
    // For callers that forward a C argument list: reads exactly count wide-string pointers (as
    // many as the caller passed); the error keeps min(the message's insert count, count).
    CError* RaiseV(DWORD event, size_t count, va_list args) const;

protected:
    const char* m_module;
    DWORD m_line;
};

class TAVFLOW_API CErrorGenMemory : public CErrorGenMessage
{
public:
    using CErrorGenMessage::CErrorGenMessage;
    CError* operator()(size_t bytes) const;
};

class TAVFLOW_API CErrorGenDBSTATUS
{
public:
    CErrorGenDBSTATUS(const char* module, DWORD line, std::function<std::wstring(DWORD)> statusText);
    ~CErrorGenDBSTATUS();
    CError* operator()(DWORD status) const;
    // A CErrorDBSTATUS whose parameters are the status text, then the arguments (as
    // CErrorGenMessage takes them); null for status 0.
    template <typename... Args>
    CError* operator()(DWORD status, DWORD event, const Args&... args) const
    {
        const CMessageArg params[] = {CMessageArg(args)..., CMessageArg()};
        return Raise(status, event, sizeof...(Args), params);
    }
    CError* Raise(DWORD status, DWORD event, size_t count, const CMessageArg* args) const;

private:
    std::wstring StatusText(DWORD status) const;

    const char* m_module;
    DWORD m_line;
    std::function<std::wstring(DWORD)> m_statusText;
};

// Message-table helpers of the core library.
TAVFLOW_API DWORD MessageIdToWin32Error(DWORD eventId);
// The core library's string table (10000-10009); empty when there is no such string.
TAVFLOW_API std::wstring LoadCoreString(UINT id);
// The fixed text of one of the WinHTTP codes (12002 ... 12186); null for any other code.
TAVFLOW_API const wchar_t* WinHttpErrorText(DWORD code);
// Raw text of an event id from the message module (inserts not replaced); false when missing.
TAVFLOW_API bool GetMessageText(DWORD eventId, std::wstring& text);
// Number of inserts of an event's message (0 when the text can't be read).
TAVFLOW_API unsigned MessageInsertCount(DWORD eventId);
// CR and LF removed, then one trailing full stop.
TAVFLOW_API std::wstring CleanMessageText(std::wstring text);
// The message module's path: the core library's path with "Evt" put before its file name
// ("lib" dropped): .../libTavFlow.so gives .../EvtTavFlow.so. Empty with the last error set
// when the core library's path can't be read or the result is too long.
TAVFLOW_API std::wstring MessageModulePath();
// The event log's severity mask (8 success and information, 4 warnings, 2 errors); 15 by
// default. Returns the mask it replaces.
TAVFLOW_API BYTE SetEventSeverityMask(BYTE mask);

// Last-error and HRESULT factories: one copy in each deliverable.
inline CError* LastOsError(const char* module, DWORD line)
{
    DWORD code = GetLastError();
    return CErrorNumber::OsError(module, line, code);
}
inline CError* LastOsError(const char* module, DWORD line, const wchar_t* object)
{
    DWORD code = GetLastError();
    return CErrorNumber::OsError(module, line, code, object);
}
TAVFLOW_API CError* HResultError(const char* module, DWORD line, HRESULT hr);

// Raising sites: each source file defines `static const char THIS_MODULE[] = "<Module>";`.
#define MESSAGE_ERROR(...) CErrorGenMessage(THIS_MODULE, __LINE__)(__VA_ARGS__)
#define MEMORY_ERROR(bytes) CErrorGenMemory(THIS_MODULE, __LINE__)(bytes)
#define OS_ERROR(code) CErrorNumber::OsError(THIS_MODULE, __LINE__, (code))
#define OS_ERROR_OBJ(code, object) CErrorNumber::OsError(THIS_MODULE, __LINE__, (code), (object))
#define LAST_OS_ERROR() LastOsError(THIS_MODULE, __LINE__)
#define LAST_OS_ERROR_OBJ(object) LastOsError(THIS_MODULE, __LINE__, (object))
#define NET_ERROR() CErrorNumber::NetError(THIS_MODULE, __LINE__)
#define NET_ERROR_OBJ(object) CErrorNumber::NetError(THIS_MODULE, __LINE__, (object))
#define HRESULT_ERROR(hr) HResultError(THIS_MODULE, __LINE__, (hr))
