/*
 * Builds cvException values. The narrow module name is widened through the global locale's ctype
 * facet and the message is copied. A null module or message becomes an empty string.
 */
#include "partner/cvUtils/cvException.h"
#include <cstring>
#include <locale>

static std::wstring WidenModule(const char* module)
{
    if (!module)
        return std::wstring();
    std::locale locale;
    const std::ctype<wchar_t>& ctype = std::use_facet<std::ctype<wchar_t>>(locale);
    size_t length = std::strlen(module);
    // Sized up front because widen writes exactly one wide character per byte, so no terminator
    // needs to be added.
    std::wstring wide(length, L'\0');
    ctype.widen(module, module + length, wide.data());
    return wide;
}

cvException::cvException() = default;

cvException::cvException(const char* module, int32_t line, const wchar_t* message, int32_t code)
    : m_code(code), m_module(WidenModule(module)), m_line(line), m_message(message ? message : L"")
{
}

cvException::cvException(const char* module, int32_t line, const std::wstring& message, int32_t code)
    : m_code(code), m_module(WidenModule(module)), m_line(line), m_message(message)
{
}

cvException::~cvException() = default;
