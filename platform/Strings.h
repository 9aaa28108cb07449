// Text conversions. Wide text (std::wstring, 32-bit wchar_t here) is the system's text inside;
// UTF-8 on the wire and at system calls; UTF-16LE where a byte layout fixes it.
#pragma once
#include <string>
#include <string_view>
#include "platform/WinTypes.h"

// Invalid input never fails: ill-formed sequences become U+FFFD.
TAVPLATFORM_API std::string Utf8FromWide(std::wstring_view text);
TAVPLATFORM_API std::wstring WideFromUtf8(std::string_view text);
// UTF-16LE bytes (no terminator, no BOM); characters above U+FFFF become surrogate pairs.
TAVPLATFORM_API std::string Utf16LeFromWide(std::wstring_view text);
TAVPLATFORM_API std::wstring WideFromUtf16Le(const void* bytes, size_t byteCount);
// Latin-1 (ISO-8859-1) bytes to wide text, each byte one character.
TAVPLATFORM_API std::wstring WideFromLatin1(std::string_view text);

// The control characters no line-oriented log or single-line text may carry: C0, DEL, C1 and the
// Unicode line and paragraph separators. The event sink and the core's event texts share it.
constexpr bool IsControlCharacter(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Case-insensitive comparison for names, independent of the process locale. Wide text folds
// ASCII, Latin-1, Latin Extended-A and the basic Greek and Cyrillic capitals; narrow (UTF-8) text
// folds ASCII letters only.
TAVPLATFORM_API int CompareNoCase(std::wstring_view a, std::wstring_view b);
TAVPLATFORM_API int CompareNoCase(std::string_view a, std::string_view b);
TAVPLATFORM_API bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
TAVPLATFORM_API bool EqualsNoCase(std::string_view a, std::string_view b);
