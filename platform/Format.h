// Windows-style printf formats, read the way the system's code writes them:
//  wide formats: %s is wide text, %hs and %S narrow text, %c a wide char, %hc and %C a narrow one;
//  narrow formats: %s narrow, %ls, %ws and %S wide. Narrow text is UTF-8 (in wide output a narrow
//  char outside ASCII is read as Latin-1); a null text prints "(null)"; a precision limits what
//  is read.
//  %d %i %u %x %X %o with flags (- + blank # 0), width and precision ("%8.8X", "*" too); no size,
//  %l and %I32 are 32-bit (Windows long is 32-bit), %h 16-bit, %hh 8-bit, %I64, %ll, %I, %z, %j,
//  %t 64-bit; %p sixteen upper-case hex digits; %e %f %g %a (with L for long double); %%.
//  %n writes nothing; an unknown or unfinished directive is copied as it stands.
// Output is cut at the buffer size (always terminated; a narrow cut never splits a UTF-8
// character) instead of failing.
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

// Message-table inserts: %1..%99 take inserts[n-1] (a missing insert gives an empty text), and
// %1!fmt! applies the flags, width and precision of a printf string format ("%1!-10s!");
// %% is '%', %n a CR LF, %r CR, %t tab, %. '.', %! '!', "% " a blank, %0 ends the text; any
// other escaped character stands for itself. Inserted text is never scanned again.
TAVPLATFORM_API std::wstring FormatInserts(std::wstring_view text, const std::vector<std::wstring>& inserts);
// The largest insert number in a message text, read as FormatInserts reads it (0 when none;
// "%%1" is no insert; nothing after %0 counts).
TAVPLATFORM_API unsigned CountInserts(std::wstring_view text);
