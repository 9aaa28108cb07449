// The markup of a document from outside, counted in one pass before the parser sees it.
//
// libxml2 adds each attribute of an element by walking the attributes read before it, and
// checks each against all of them: an element with many attributes costs their square. It looks
// the namespace of every name up among the declarations in scope one by one, and its tree up the
// enclosing elements: many declarations in scope cost each name. So the count has to come first,
// over the characters as the parser will read them: the scan follows the byte-order mark or the
// zero bytes of UTF-16 and UCS-4, and takes 8-bit encodings only where no byte of a multi-byte
// character can be one of the characters it looks for.
#include "core/XMLDocument.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include "platform/Format.h"
#include "platform/Strings.h"

namespace
{
// libxml2's "user stop": the scan refuses the document as the parser would refuse it.
constexpr LONG kRefusedCode = 111;

// The document's characters as code units of one width and byte order.
class Units
{
public:
    Units(const unsigned char* data, size_t size, size_t width, bool bigEndian, size_t skip)
        : m_data(data), m_width(width), m_bigEndian(bigEndian), m_begin(skip / width), m_count(size / width)
    {
    }
    size_t Begin() const { return m_begin; }
    size_t End() const { return m_count; }
    unsigned long At(size_t i) const
    {
        if (m_width == 1)
            return m_data[i];
        const unsigned char* p = m_data + i * m_width;
        unsigned long value = 0;
        for (size_t k = 0; k < m_width; ++k)
            value |= static_cast<unsigned long>(p[m_bigEndian ? m_width - 1 - k : k]) << (8 * k);
        return value;
    }
    bool Is(size_t i, char c) const { return i < m_count && At(i) == static_cast<unsigned char>(c); }
    bool Starts(size_t i, const char* text) const
    {
        for (; *text; ++text, ++i)
            if (!Is(i, *text))
                return false;
        return true;
    }
    // The first position at or after i where the text starts, or End().
    size_t Find(size_t i, const char* text) const
    {
        if (m_width == 1)
        {
            // memchr runs far faster than a loop over the bytes of a 16 MiB document.
            const std::string_view all(reinterpret_cast<const char*>(m_data), m_count);
            const size_t at = i < m_count ? all.find(text, i) : std::string_view::npos;
            return at == std::string_view::npos ? m_count : at;
        }
        for (; i < m_count; ++i)
            if (At(i) == static_cast<unsigned char>(text[0]) && Starts(i, text))
                return i;
        return m_count;
    }

    // The most bytes the units from begin to end take in UTF-8, as the parser holds them
    // (eightBitUtf8: single bytes are UTF-8 already; else each one above ASCII may take three).
    size_t Utf8Bytes(size_t begin, size_t end, bool eightBitUtf8) const
    {
        if (m_width == 1 && eightBitUtf8)
            return end - begin;
        size_t bytes = 0;
        for (size_t i = begin; i < end; ++i)
        {
            const unsigned long c = At(i);
            if (c < 0x80)
                bytes += 1;
            else if (m_width == 1)
                bytes += 3;
            else if (c < 0x800 || (m_width == 2 && c >= 0xD800 && c < 0xE000))
                bytes += 2;  // a surrogate: half of a character of four bytes
            else
                bytes += c < 0x10000 ? 3 : 4;
        }
        return bytes;
    }

private:
    const unsigned char* m_data;
    size_t m_width;
    bool m_bigEndian;
    size_t m_begin;
    size_t m_count;
};

bool StartsNoCase(const std::string& text, const char* prefix)
{
    const size_t length = std::strlen(prefix);
    return text.size() >= length && EqualsNoCase(std::string_view(text).substr(0, length), std::string_view(prefix));
}

// 8-bit encodings in which '<', '>', '"', '\'', '!', '?', '-' and '/' are never part of another
// character (in the multi-byte ones every continuation byte is at least 0x40).
bool IsAsciiMarkupEncoding(const std::string& name)
{
    static const char* const exact[] = {"UTF-8", "UTF8", "US-ASCII", "ASCII", "ANSI_X3.4-1968", "GB2312", "GBK",
                                        "GB18030", "CP936", "BIG5", "BIG5-HKSCS", "CP950", "SHIFT_JIS", "SHIFT-JIS",
                                        "SJIS", "MS_KANJI", "CP932", "WINDOWS-31J", "TIS-620", "UHC", "CP949"};
    for (const char* name_ : exact)
        if (EqualsNoCase(std::string_view(name), std::string_view(name_)))
            return true;
    static const char* const families[] = {"ISO-8859-", "ISO8859-", "ISO_8859-", "ISO-LATIN-", "LATIN", "WINDOWS-125",
                                           "CP125", "KOI8-", "EUC-"};
    for (const char* family : families)
        if (StartsNoCase(name, family))
            return true;
    return false;
}

// The encoding the XML declaration names, or empty.
std::string DeclaredEncoding(const Units& units)
{
    size_t i = units.Begin();
    if (!units.Starts(i, "<?xml"))
        return std::string();
    const size_t end = units.Find(i, "?>");
    const size_t at = units.Find(i, "encoding");
    if (at >= end)
        return std::string();
    i = at + 8;
    auto space = [&](size_t k) { return units.Is(k, ' ') || units.Is(k, '\t') || units.Is(k, '\r') || units.Is(k, '\n'); };
    while (i < end && space(i))
        ++i;
    if (!units.Is(i, '='))
        return std::string();
    ++i;
    while (i < end && space(i))
        ++i;
    if (!units.Is(i, '"') && !units.Is(i, '\''))
        return std::string();
    const unsigned long quote = units.At(i++);
    std::string name;
    for (; i < end && units.At(i) != quote; ++i)
    {
        const unsigned long c = units.At(i);
        if (c >= 0x80 || name.size() > 64)
            return "?";
        name += static_cast<char>(c);
    }
    return name;
}

// Line and column of a unit, as the parser counts them (1-based).
void Position(const Units& units, size_t at, XMLParseErrorInfo& info)
{
    LONG line = 1, column = 1;
    for (size_t i = units.Begin(); i < at; ++i)
    {
        if (units.At(i) == '\n')
        {
            ++line;
            column = 1;
        }
        else
            ++column;
    }
    info.line = line;
    info.linePos = column;
}

bool Refuse(const Units* units, size_t at, const std::wstring& reason, XMLParseErrorInfo& info)
{
    info = XMLParseErrorInfo();
    info.errorCode = kRefusedCode;
    info.reason = reason;
    if (units)
        Position(*units, at, info);
    return false;
}
}  // namespace

bool ScanOutsideMarkup(const void* bytes, size_t size, bool utf8, XMLMarkupCount& counted, XMLParseErrorInfo& refused)
{
    counted = XMLMarkupCount();
    const auto* data = static_cast<const unsigned char*>(bytes);
    if (data == nullptr)
        size = 0;
    auto startsWith = [&](std::initializer_list<unsigned char> prefix) {
        return size >= prefix.size() && std::memcmp(data, prefix.begin(), prefix.size()) == 0;
    };
    size_t width = 1, skip = 0;
    bool bigEndian = false;
    if (!utf8)
    {
        if (startsWith({0xEF, 0xBB, 0xBF}))
            skip = 3;
        else if (startsWith({0x00, 0x00, 0xFE, 0xFF}) || startsWith({0x00, 0x00, 0x00, 0x3C}))
        {
            width = 4;
            bigEndian = true;
            skip = data[3] == 0xFF ? 4 : 0;
        }
        else if (startsWith({0xFF, 0xFE, 0x00, 0x00}) || startsWith({0x3C, 0x00, 0x00, 0x00}))
        {
            width = 4;
            skip = data[0] == 0xFF ? 4 : 0;
        }
        else if (startsWith({0xFE, 0xFF}) || startsWith({0x00, 0x3C, 0x00, 0x3F}))
        {
            width = 2;
            bigEndian = true;
            skip = data[0] == 0xFE ? 2 : 0;
        }
        else if (startsWith({0xFF, 0xFE}) || startsWith({0x3C, 0x00, 0x3F, 0x00}))
        {
            width = 2;
            skip = data[0] == 0xFF ? 2 : 0;
        }
        else if (startsWith({0x4C, 0x6F, 0xA7, 0x94}))
            return Refuse(nullptr, 0, L"A document in EBCDIC is not accepted", refused);
    }
    const Units units(data, size, width, bigEndian, skip);
    bool eightBitUtf8 = utf8;

    if (!utf8)
    {
        // What the declaration names must be read the way the scan reads the document, or the
        // parser would see other characters than the scan.
        const std::string name = DeclaredEncoding(units);
        eightBitUtf8 = name.empty() || EqualsNoCase(std::string_view(name), std::string_view("UTF-8")) ||
                       EqualsNoCase(std::string_view(name), std::string_view("UTF8"));
        bool fits = name.empty();
        if (!fits && width == 1)
            fits = IsAsciiMarkupEncoding(name) || StartsNoCase(name, "UTF-16") || StartsNoCase(name, "UTF16");
        else if (!fits && width == 2)
            fits = StartsNoCase(name, "UTF-16") || StartsNoCase(name, "UTF16") || StartsNoCase(name, "UCS-2") ||
                   StartsNoCase(name, "UCS2") || StartsNoCase(name, "ISO-10646-UCS-2");
        else if (!fits && width == 4)
            fits = StartsNoCase(name, "UCS-4") || StartsNoCase(name, "UCS4") || StartsNoCase(name, "UTF-32") ||
                   StartsNoCase(name, "UTF32") || StartsNoCase(name, "ISO-10646-UCS-4");
        if (!fits)
            return Refuse(&units, units.Begin(), L"A document in the encoding " + WideFromUtf8(name) + L" is not accepted",
                          refused);
    }

    const size_t end = units.End();
    size_t i = units.Begin();
    // The namespace declarations of each open element, outermost first, and their sum.
    std::vector<size_t> open;
    size_t inScope = 0;
    auto longName = [&](size_t begin, size_t at) {
        return units.Utf8Bytes(begin, at, eightBitUtf8) > XML_MAX_NAME_BYTES;
    };
    auto refuseLongName = [&](size_t at) {
        return Refuse(&units, at, FormatW(L"A name is longer than %Iu bytes", XML_MAX_NAME_BYTES), refused);
    };
    // Where the name that starts at i ends (white space, or one of the characters given).
    auto nameEnd = [&](size_t i, const char* stops) {
        for (; i < end; ++i)
        {
            const unsigned long c = units.At(i);
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
                (c < 0x80 && std::strchr(stops, static_cast<int>(c)) != nullptr))
                break;
        }
        return i;
    };
    while (i < end)
    {
        i = units.Find(i, "<");
        if (i >= end)
            break;
        const size_t tag = i;
        if (units.Starts(i, "<!--"))
        {
            // "--" ends a comment or is an error. libxml2 reports each one it meets in a comment
            // with a copy of the comment so far, whatever stopped: a comment holding many was
            // quadratic, so the first is refused here.
            ++counted.nodes;
            const size_t dashes = units.Find(i + 4, "--");
            if (dashes < end && !units.Is(dashes + 2, '>'))
                return Refuse(&units, dashes, L"Double hyphen within comment", refused);
            i = dashes + 3;
        }
        else if (units.Starts(i, "<![CDATA["))
        {
            ++counted.nodes;
            i = units.Find(i + 9, "]]>") + 3;
        }
        else if (units.Starts(i, "<?"))
        {
            ++counted.nodes;
            if (longName(i + 2, nameEnd(i + 2, "?")))
                return refuseLongName(i + 2);
            i = units.Find(i + 2, "?>") + 2;
        }
        else if (units.Starts(i, "</"))
        {
            if (longName(i + 2, nameEnd(i + 2, ">")))
                return refuseLongName(i + 2);
            // Whatever the end tag names: a mismatch stops the parser there.
            if (!open.empty())
            {
                inScope -= open.back();
                open.pop_back();
            }
            i = units.Find(i + 2, ">") + 1;
        }
        else if (units.Starts(i, "<!"))
            i = units.Find(i + 2, ">") + 1;
        else
        {
            // A start tag: every quoted value is one attribute (namespace declarations too), named
            // by the last name before it.
            ++counted.nodes;
            size_t attributes = 0, declarations = 0, prefixedAttributes = 0;
            size_t token = end;  // where the name being read starts
            bool tokenPrefixed = false, elementRead = false;
            struct
            {
                size_t begin, end;
                bool prefixed;
            } lastName{end, end, false};
            size_t tooLong = end;  // where the first name too long starts
            auto endToken = [&](size_t at) {
                if (token == end)
                    return;
                if (tooLong == end && longName(token, at))
                    tooLong = token;
                if (elementRead)
                    lastName = {token, at, tokenPrefixed};
                elementRead = true;
                token = end;
            };
            for (++i; i < end && units.At(i) != '>'; ++i)
            {
                const unsigned long c = units.At(i);
                if (c == '"' || c == '\'')
                {
                    endToken(i);
                    ++attributes;
                    if (lastName.begin < lastName.end)
                    {
                        const size_t length = lastName.end - lastName.begin;
                        if (units.Starts(lastName.begin, "xmlns") &&
                            (length == 5 || units.Is(lastName.begin + 5, ':')))
                            ++declarations;
                        else if (lastName.prefixed)
                            ++prefixedAttributes;
                    }
                    lastName = {end, end, false};
                    i = units.Find(i + 1, c == '"' ? "\"" : "'");
                }
                else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=' || c == '/')
                    endToken(i);
                else if (token == end)
                {
                    token = i;
                    tokenPrefixed = c == ':';
                }
                else if (c == ':')
                    tokenPrefixed = true;
            }
            endToken(i);
            if (tooLong != end)
                return refuseLongName(tooLong);
            const bool empty = i < end && i > tag + 1 && units.At(i - 1) == '/';
            ++i;
            counted.attributes += attributes;
            if (attributes > XML_MAX_ATTRIBUTES_PER_ELEMENT)
                return Refuse(&units, tag,
                              FormatW(L"An element holds more than %Iu attributes", XML_MAX_ATTRIBUTES_PER_ELEMENT),
                              refused);
            if (open.size() > XML_MAX_ENCLOSING_ELEMENTS)
                return Refuse(&units, tag,
                              FormatW(L"An element lies within more than %Iu elements", XML_MAX_ENCLOSING_ELEMENTS),
                              refused);
            open.push_back(declarations);
            inScope += declarations;
            // The parser looks the element's namespace up among the declarations in scope, and
            // the tree its prefixed names up the enclosing elements and their declarations.
            if (inScope > 0)
            {
                counted.namespaceSteps += (1 + prefixedAttributes) * (inScope + open.size());
                if (counted.namespaceSteps > XML_MAX_NAMESPACE_STEPS)
                    return Refuse(&units, tag,
                                  FormatW(L"Resolving the namespaces of the document's names takes more than %Iu "
                                          L"steps (for each name, the namespace declarations in scope and the "
                                          L"elements enclosing it)",
                                          XML_MAX_NAMESPACE_STEPS),
                                  refused);
            }
            if (empty)
            {
                inScope -= declarations;
                open.pop_back();
            }
        }
        if (counted.nodes + counted.attributes > XML_MAX_MARKUP_NODES)
            return Refuse(&units, tag,
                          FormatW(L"The document holds more than %Iu elements, attributes, comments and "
                                  L"processing instructions",
                                  XML_MAX_MARKUP_NODES),
                          refused);
    }
    return true;
}
