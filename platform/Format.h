// Windows-style printf formats, read the way the system's code writes them:
//  wide formats: %s is wide text, %hs narrow text, %c wide char; narrow formats: %s narrow, %ls/%S wide.
//  %d %i %u %x %X %o with flags, width and precision ("%8.8X"); %l and %h sizes are 32-bit
//  (Windows long is 32-bit), %I64 and %ll are 64-bit; %I32 32-bit; %p, %%.
// Output is cut at the buffer size (always terminated) instead of failing.
#pragma once
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>
#include "platform/WinTypes.h"

// Writes at most count-1 characters and a terminator; returns the characters written.
TAVPLATFORM_API size_t FormatBufferW(wchar_t* buffer, size_t count, const wchar_t* format, ...);
TAVPLATFORM_API size_t FormatBufferVW(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
TAVPLATFORM_API size_t FormatBufferA(char* buffer, size_t count, const char* format, ...);
TAVPLATFORM_API size_t FormatBufferVA(char* buffer, size_t count, const char* format, va_list args);
// Unbounded forms.
TAVPLATFORM_API std::wstring FormatW(const wchar_t* format, ...);
TAVPLATFORM_API std::wstring FormatVW(const wchar_t* format, va_list args);
TAVPLATFORM_API std::string FormatA(const char* format, ...);
TAVPLATFORM_API std::string FormatVA(const char* format, va_list args);

// Message-table inserts: %1..%99 take inserts[n-1] (a missing insert gives an empty text);
// %% is '%', %n a CR LF, %r CR, %t tab, %. '.', %! '!', %0 ends the text. Inserted text is
// never scanned again.
TAVPLATFORM_API std::wstring FormatInserts(std::wstring_view text, const std::vector<std::wstring>& inserts);
// The largest insert number after a '%' in a message text (0 when none).
TAVPLATFORM_API unsigned CountInserts(std::wstring_view text);
