// Text conversions between wide text (32-bit wchar_t holding Unicode scalar values), UTF-8,
// UTF-16LE and Latin-1, and the case folding used for names.
#include "platform/Strings.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalarValue(char32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Decodes one character at text[i], advancing i. An ill-formed sequence yields U+FFFD for its
// maximal subpart (the longest prefix of a well-formed sequence), as Unicode recommends.
char32_t DecodeUtf8(std::string_view text, size_t& i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i++);
    if (b0 < 0x80)
        return b0;
    size_t length;
    char32_t c;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF)
    {
        length = 2;
        c = b0 & 0x1F;
    }
    else if (b0 >= 0xE0 && b0 <= 0xEF)
    {
        length = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0)
            low = 0xA0;  // no overlong forms
        else if (b0 == 0xED)
            high = 0x9F;  // no surrogates
    }
    else if (b0 >= 0xF0 && b0 <= 0xF4)
    {
        length = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0)
            low = 0x90;
        else if (b0 == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    }
    else
    {
        return kReplacement;
    }
    for (size_t k = 1; k < length; ++k)
    {
        if (i >= text.size())
            return kReplacement;
        unsigned char b = byte(i);
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF))
            return kReplacement;  // the offending byte starts the next character
        c = (c << 6) | (b & 0x3F);
        ++i;
    }
    return c;
}

// Simple case folding to lower case, independent of the process locale: ASCII, Latin-1,
// Latin Extended-A, basic Greek and Cyrillic capitals.
wchar_t FoldCase(wchar_t c)
{
    if (c < 0x80)
        return (c >= L'A' && c <= L'Z') ? c + 0x20 : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 0x20;
    if (c >= 0x100 && c <= 0x17F)
    {
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F)
            return c;
        bool oddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (oddCapitals)
            return (c & 1) ? c + 1 : c;
        if (c == 0x178)
            return 0xFF;
        return (c & 1) ? c : c + 1;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
        return c + 0x20;
    if (c >= 0x410 && c <= 0x42F)
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    return c;
}

template <typename Char, typename Fold>
int Compare(std::basic_string_view<Char> a, std::basic_string_view<Char> b, Fold fold)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
    {
        auto ca = fold(a[i]);
        auto cb = fold(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

// Both conversions size their output once and write into it: replies of several megabytes pass
// through them, and growing a string one character at a time dominated their cost.
std::string Utf8FromWide(std::wstring_view text)
{
    size_t bytes = 0;
    for (wchar_t w : text)
    {
        char32_t c = static_cast<char32_t>(w);
        if (!IsScalarValue(c))
            c = kReplacement;
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    std::string out(bytes, '\0');
    char* p = out.data();
    for (wchar_t w : text)
    {
        char32_t c = static_cast<char32_t>(w);
        if (c < 0x80)
        {
            *p++ = static_cast<char>(c);
            continue;
        }
        if (!IsScalarValue(c))
            c = kReplacement;
        if (c < 0x800)
        {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
        }
        else if (c < 0x10000)
        {
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        else
        {
            *p++ = static_cast<char>(0xF0 | (c >> 18));
            *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::wstring WideFromUtf8(std::string_view text)
{
    // Never more characters than bytes.
    std::wstring out(text.size(), L'\0');
    wchar_t* p = out.data();
    size_t i = 0;
    while (i < text.size())
    {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80)
        {
            *p++ = static_cast<wchar_t>(b);
            ++i;
        }
        else
        {
            *p++ = static_cast<wchar_t>(DecodeUtf8(text, i));
        }
    }
    out.resize(static_cast<size_t>(p - out.data()));
    return out;
}

std::string Utf16LeFromWide(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    auto unit = [&](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (wchar_t w : text)
    {
        char32_t c = static_cast<char32_t>(w);
        if (!IsScalarValue(c))
            c = kReplacement;
        if (c < 0x10000)
        {
            unit(c);
        }
        else
        {
            c -= 0x10000;
            unit(0xD800 | (c >> 10));
            unit(0xDC00 | (c & 0x3FF));
        }
    }
    return out;
}

std::wstring WideFromUtf16Le(const void* bytes, size_t byteCount)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    size_t units = byteCount / 2;
    auto unit = [&](size_t k) { return static_cast<char32_t>(p[2 * k] | (p[2 * k + 1] << 8)); };
    std::wstring out;
    out.reserve(units + (byteCount & 1));
    for (size_t k = 0; k < units; ++k)
    {
        char32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units)
        {
            char32_t next = unit(k + 1);
            if (next >= 0xDC00 && next <= 0xDFFF)
            {
                out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                ++k;
                continue;
            }
        }
        out += static_cast<wchar_t>((u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    if (byteCount & 1)
        out += static_cast<wchar_t>(kReplacement);  // a dangling half unit
    return out;
}

std::wstring WideFromLatin1(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    for (char c : text)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

int CompareNoCase(std::wstring_view a, std::wstring_view b)
{
    return Compare(a, b, [](wchar_t c) { return static_cast<uint32_t>(FoldCase(c)); });
}

int CompareNoCase(std::string_view a, std::string_view b)
{
    // Narrow names are UTF-8; only ASCII letters fold, other bytes compare as they are.
    return Compare(a, b, [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return static_cast<unsigned>((u >= 'A' && u <= 'Z') ? u + 0x20 : u);
    });
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}
