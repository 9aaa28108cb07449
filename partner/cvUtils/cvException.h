// The error object of the partner libraries, thrown by value.
#pragma once
#include <cstdint>
#include <string>
#include "partner/cvUtils/cvUtilsApi.h"

class CVUTILS_API cvException
{
public:
    cvException();
    // The module name is widened one byte per character through the global locale.
    cvException(const char* module, int32_t line, const wchar_t* message, int32_t code);
    cvException(const char* module, int32_t line, const std::wstring& message, int32_t code);
    cvException(const cvException&) = default;
    cvException& operator=(const cvException&) = default;
    virtual ~cvException();

    int32_t Code() const { return m_code; }
    const std::wstring& Module() const { return m_module; }
    int32_t Line() const { return m_line; }
    const std::wstring& Message() const { return m_message; }

private:
    int32_t m_code = 0;
    std::wstring m_module;
    int32_t m_line = 0;
    std::wstring m_message;
};
