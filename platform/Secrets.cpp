// Masking of passwords in values, free text and received XML.
#include "platform/Secrets.h"
#include <cwchar>
#include <string_view>
#include <vector>

const wchar_t SECRET_MASK[] = L"***";

namespace
{
bool IsSchemeChar(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'+' ||
           c == L'-' || c == L'.';
}

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

wchar_t FoldAscii(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? wchar_t(c - L'a' + L'A') : c;
}

// Where a URL found in free text ends. A password may hold blanks and quotes, so a URL that is
// an attribute value runs to its closing quote and one that is element text to the next markup.
bool EndsUrlToken(wchar_t c, wchar_t opener)
{
    if (c == L'\r' || c == L'\n' || c == L'<' || c == 0)
        return true;
    if (opener == L'"' || opener == L'\'')
        return c == opener;
    if (opener == L'>')
        return false;
    return IsBlank(c) || c == L'>' || c == L'"' || c == L'\'';
}

bool EndsWord(wchar_t c)
{
    return IsBlank(c) || c == L'<' || c == L'>' || c == L'"' || c == L'\'' || c == L'=' || c == 0;
}

// Where a command word may stand: the start of the line, or after a ">>> ", "<<< " or ": " prefix.
std::vector<size_t> CommandWords(const std::wstring& text)
{
    std::vector<size_t> words{0};
    for (const wchar_t* prefix : {L">>> ", L"<<< ", L": "})
    {
        const size_t length = std::wcslen(prefix);
        for (size_t at = text.find(prefix); at != std::wstring::npos; at = text.find(prefix, at + 1))
            words.push_back(at + length);
    }
    return words;
}

bool IsPassCommand(const std::wstring& text, size_t word)
{
    static const wchar_t pass[] = L"PASS";
    for (size_t i = 0; i < 4; ++i)
        if (word + i >= text.size() || FoldAscii(text[word + i]) != pass[i])
            return false;
    return word + 4 == text.size() || IsBlank(text[word + 4]);
}

// Decodes character references and the predefined entities; anything else is kept.
std::wstring DecodeReferences(const std::wstring& raw)
{
    std::wstring out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i] != L'&')
        {
            out += raw[i];
            continue;
        }
        size_t semi = raw.find(L';', i + 1);
        if (semi == std::wstring::npos || semi - i > 12)
        {
            out += raw[i];
            continue;
        }
        std::wstring name = raw.substr(i + 1, semi - i - 1);
        wchar_t decoded = 0;
        if (name == L"lt")
            decoded = L'<';
        else if (name == L"gt")
            decoded = L'>';
        else if (name == L"amp")
            decoded = L'&';
        else if (name == L"quot")
            decoded = L'"';
        else if (name == L"apos")
            decoded = L'\'';
        else if (name.size() > 1 && name[0] == L'#')
        {
            const bool hex = name[1] == L'x' || name[1] == L'X';
            unsigned long value = 0;
            bool valid = name.size() > (hex ? 2u : 1u);
            for (size_t k = hex ? 2 : 1; valid && k < name.size(); ++k)
            {
                wchar_t c = name[k];
                int digit = (c >= L'0' && c <= L'9')                ? c - L'0'
                            : (hex && c >= L'a' && c <= L'f')       ? c - L'a' + 10
                            : (hex && c >= L'A' && c <= L'F')       ? c - L'A' + 10
                                                                    : -1;
                if (digit < 0)
                    valid = false;
                else
                    value = value * (hex ? 16 : 10) + digit;
                if (value > 0x10FFFF)
                    valid = false;
            }
            if (valid && value != 0)
                decoded = static_cast<wchar_t>(value);
        }
        if (decoded == 0)
        {
            out += raw[i];
            continue;
        }
        out += decoded;
        i = semi;
    }
    return out;
}

std::wstring Escape(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text)
    {
        switch (c)
        {
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'&': out += L"&amp;"; break;
        case L'"': out += L"&quot;"; break;
        case L'\'': out += L"&apos;"; break;
        default:
            if (static_cast<unsigned long>(c) < 0x20)
                out += L"&#" + std::to_wstring(static_cast<unsigned long>(c)) + L";";
            else
                out += c;
        }
    }
    return out;
}

// Masks one raw run of XML in place: decoded, masked as a value, escaped back when it changed.
void MaskRun(std::wstring& out, const std::wstring& raw, bool decode)
{
    std::wstring value = decode ? DecodeReferences(raw) : raw;
    std::wstring masked = MaskUrlPassword(value);
    if (masked == value)
        out += raw;
    else
        out += decode ? Escape(masked) : masked;
}
}  // namespace

std::wstring MaskUrlPassword(const std::wstring& value)
{
    size_t at = value.rfind(L'@');
    if (at == std::wstring::npos)
        return value;
    size_t start = 0;
    while (start < value.size() && IsBlank(value[start]))
        ++start;
    size_t scheme = start;
    while (scheme < value.size() && IsSchemeChar(value[scheme]))
        ++scheme;
    // "scheme:/" or "scheme://": the user-info starts after the slashes; otherwise at the start.
    if (scheme + 1 < value.size() && value[scheme] == L':' && (value[scheme + 1] == L'/' || value[scheme + 1] == L'\\'))
    {
        start = scheme + 1;
        while (start < value.size() && (value[start] == L'/' || value[start] == L'\\'))
            ++start;
    }
    if (at < start)
        return value;
    size_t colon = value.find(L':', start);
    if (colon == std::wstring::npos || colon > at)
        return value;
    return value.substr(0, colon + 1) + SECRET_MASK + value.substr(at);
}

std::wstring MaskSecrets(const std::wstring& text)
{
    for (size_t word : CommandWords(text))
        if (IsPassCommand(text, word))
            return text.substr(0, word + 4) + L" " + SECRET_MASK;

    std::wstring result = text;
    // URLs with a scheme: "name://" or "name:/".
    size_t position = 0;
    for (;;)
    {
        size_t scheme = result.find(L":/", position);
        if (scheme == std::wstring::npos)
            break;
        size_t begin = scheme;
        while (begin > 0 && IsSchemeChar(result[begin - 1]))
            --begin;
        const wchar_t opener = begin > 0 ? result[begin - 1] : 0;
        size_t end = scheme + 1;
        while (end < result.size() && !EndsUrlToken(result[end], opener))
            ++end;
        std::wstring masked = MaskUrlPassword(result.substr(begin, end - begin));
        result.replace(begin, end - begin, masked);
        position = begin + masked.size();
    }
    // Logins without a scheme: a word "user:password@host".
    for (size_t at = result.find(L'@'); at != std::wstring::npos; at = result.find(L'@', at + 1))
    {
        size_t begin = at;
        while (begin > 0 && !EndsWord(result[begin - 1]))
            --begin;
        const std::wstring_view word(result.data() + begin, at - begin);
        if (word.find(L":/") != std::wstring_view::npos)
            continue;  // a URL, masked above
        size_t colon = result.find(L':', begin);
        if (colon == std::wstring::npos || colon >= at || result.compare(colon + 1, at - colon - 1, SECRET_MASK) == 0)
            continue;
        result.replace(colon + 1, at - colon - 1, SECRET_MASK);
        at = colon + 1 + std::wcslen(SECRET_MASK);
    }
    return result;
}

std::wstring MaskXmlSecrets(const std::wstring& xml)
{
    std::wstring out;
    out.reserve(xml.size());
    size_t i = 0;
    const size_t n = xml.size();
    while (i < n)
    {
        if (xml[i] != L'<')
        {
            size_t end = xml.find(L'<', i);
            if (end == std::wstring::npos)
                end = n;
            MaskRun(out, xml.substr(i, end - i), true);
            i = end;
            continue;
        }
        if (xml.compare(i, 9, L"<![CDATA[") == 0)
        {
            size_t end = xml.find(L"]]>", i + 9);
            size_t stop = end == std::wstring::npos ? n : end;
            out += L"<![CDATA[";
            MaskRun(out, xml.substr(i + 9, stop - i - 9), false);
            i = stop;
            continue;
        }
        if (xml.compare(i, 2, L"<!") == 0 || xml.compare(i, 2, L"<?") == 0)
        {
            size_t end = xml.find(L'>', i);
            end = end == std::wstring::npos ? n : end + 1;
            out += xml.substr(i, end - i);
            i = end;
            continue;
        }
        // A tag: quoted values are runs of their own.
        while (i < n && xml[i] != L'>')
        {
            wchar_t c = xml[i];
            if (c == L'"' || c == L'\'')
            {
                size_t close = xml.find(c, i + 1);
                size_t stop = close == std::wstring::npos ? n : close;
                out += c;
                MaskRun(out, xml.substr(i + 1, stop - i - 1), true);
                i = stop;
                if (i < n)
                    out += xml[i++];
                continue;
            }
            out += c;
            ++i;
            if (c == L'<' && i < n && xml[i] == L'<')
                break;  // not a tag after all
        }
        if (i < n && xml[i] == L'>')
            out += xml[i++];
    }
    return MaskSecrets(out);
}
