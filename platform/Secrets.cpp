// Masking of passwords in values, free text and decoded XML, each in one forward pass.
#include "platform/Secrets.h"
#include <algorithm>
#include <cwchar>
#include "platform/Strings.h"

const wchar_t SECRET_MASK[] = L"***";

namespace
{
thread_local unsigned long long t_steps = 0;

void Step(size_t count = 1)
{
    t_steps += count;
}

bool IsSchemeChar(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'+' ||
           c == L'-' || c == L'.';
}

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

bool IsSlash(wchar_t c)
{
    return c == L'/' || c == L'\\';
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
    Step(3 * text.size());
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

// The value rule with its last '@' known: scans forward from the start, never past the '@'.
bool ValueSecretBefore(std::wstring_view value, size_t at, SecretRange& range)
{
    size_t start = 0;
    while (start < at && IsBlank(value[start]))
        ++start;
    size_t scheme = start;
    while (scheme < at && IsSchemeChar(value[scheme]))
        ++scheme;
    // "scheme:/" or "scheme://": the user-info starts after the slashes; otherwise at the start.
    if (scheme + 1 < value.size() && value[scheme] == L':' && IsSlash(value[scheme + 1]))
    {
        start = scheme + 1;
        while (start < at && IsSlash(value[start]))
            ++start;
    }
    if (at < start)
        return false;
    size_t colon = start;
    while (colon < at && value[colon] != L':')
        ++colon;
    Step(colon + 1);
    if (colon >= at)
        return false;
    range = {colon + 1, at};
    return true;
}

// Writes the text with each range (in text order) as one mask; ranges that overlap or touch
// make one mask.
std::wstring ApplyRanges(std::wstring_view text, const std::vector<SecretRange>& ranges)
{
    std::wstring out;
    out.reserve(text.size());
    size_t position = 0;
    bool masked = false;
    for (const SecretRange& range : ranges)
    {
        if (masked && range.begin <= position)
        {
            position = std::max(position, range.end);
            continue;
        }
        out.append(text, position, range.begin - position);
        out += SECRET_MASK;
        position = range.end;
        masked = true;
    }
    out.append(text, position);
    Step(text.size());
    return out;
}

// The value rule and the free-text rule of one value, in text order.
std::vector<SecretRange> ValueAndTextSecrets(std::wstring_view value)
{
    std::vector<SecretRange> ranges;
    FindTextSecrets(value, ranges);
    SecretRange range;
    if (FindValueSecret(value, range))
    {
        auto at = std::find_if(ranges.begin(), ranges.end(),
                               [&](const SecretRange& r) { return r.begin > range.begin; });
        ranges.insert(at, range);
    }
    return ranges;
}

void AppendEscaped(std::wstring& out, wchar_t c)
{
    switch (c)
    {
    case L'<': out += L"&lt;"; break;
    case L'>': out += L"&gt;"; break;
    case L'&': out += L"&amp;"; break;
    case L'"': out += L"&quot;"; break;
    default:
        if (static_cast<unsigned long>(c) < 0x20 && c != L'\t')
            out += L"&#" + std::to_wstring(static_cast<unsigned long>(c)) + L";";
        else
            out += c;
    }
}

// ---- reading XML the parser refused ----

bool IsNameStart(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_' || c == L':' || c >= 0x80;
}

bool IsNameChar(wchar_t c)
{
    return IsNameStart(c) || (c >= L'0' && c <= L'9') || c == L'-' || c == L'.';
}

size_t NameEnd(std::wstring_view text, size_t at)
{
    while (at < text.size() && IsNameChar(text[at]))
        ++at;
    return at;
}

size_t SkipBlanks(std::wstring_view text, size_t at)
{
    while (at < text.size() && IsBlank(text[at]))
        ++at;
    return at;
}

enum class Reference
{
    Decoded,  // one character
    Literal,  // no reference: the '&' is text
    Unknown,  // an entity the scan can't know
};

// The reference at text[at] == '&': numeric ones of any length, with or without ';', and the
// five predefined entities. next is where the text goes on.
Reference DecodeReference(std::wstring_view text, size_t at, wchar_t& decoded, size_t& next)
{
    size_t i = at + 1;
    if (i < text.size() && text[i] == L'#')
    {
        const bool hex = i + 1 < text.size() && (text[i + 1] == L'x' || text[i + 1] == L'X');
        i += hex ? 2 : 1;
        const size_t digits = i;
        unsigned long value = 0;
        bool valid = true;
        for (; i < text.size(); ++i)
        {
            const wchar_t c = text[i];
            const int digit = (c >= L'0' && c <= L'9')            ? c - L'0'
                              : (hex && c >= L'a' && c <= L'f')   ? c - L'a' + 10
                              : (hex && c >= L'A' && c <= L'F')   ? c - L'A' + 10
                                                                  : -1;
            if (digit < 0)
                break;
            if (value <= 0x10FFFF)
                value = value * (hex ? 16 : 10) + digit;
            valid = valid && value <= 0x10FFFF;
        }
        if (i == digits)
            return Reference::Literal;
        if (i < text.size() && text[i] == L';')
            ++i;
        valid = valid && value != 0 && (value < 0xD800 || value > 0xDFFF);
        decoded = valid ? static_cast<wchar_t>(value) : L'\xFFFD';
        next = i;
        return Reference::Decoded;
    }
    const size_t end = NameEnd(text, i);
    if (end == i || end >= text.size() || text[end] != L';')
        return Reference::Literal;
    const std::wstring_view name = text.substr(i, end - i);
    static const struct
    {
        const wchar_t* name;
        wchar_t c;
    } predefined[] = {{L"lt", L'<'}, {L"gt", L'>'}, {L"amp", L'&'}, {L"quot", L'"'}, {L"apos", L'\''}};
    for (const auto& entity : predefined)
        if (name == entity.name)
        {
            decoded = entity.c;
            next = end + 1;
            return Reference::Decoded;
        }
    return Reference::Unknown;
}

// Appends what the reference at text[i] == '&' stands for and moves i past it; false for an
// entity the scan can't know.
bool AppendReference(std::wstring_view text, size_t& i, std::wstring& out)
{
    wchar_t decoded = 0;
    size_t next = i + 1;
    switch (DecodeReference(text, i, decoded, next))
    {
    case Reference::Decoded:
        out += decoded;
        Step(next - i);
        i = next;
        return true;
    case Reference::Literal:
        out += text[i++];
        return true;
    default:
        return false;
    }
}

// Decodes the references of a run; false for an entity the scan can't know.
bool DecodeRun(std::wstring_view text, std::wstring& out)
{
    out.clear();
    for (size_t i = 0; i < text.size();)
    {
        Step();
        if (text[i] != L'&')
            out += text[i++];
        else if (!AppendReference(text, i, out))
            return false;
    }
    return true;
}

// Encodings whose bytes read as UTF-8 keep every ASCII character where it is: a reference or a
// '@' written in them is seen by the scan. Anything else (UTF-7, UTF-16, EBCDIC ...) is not.
bool IsAsciiCompatible(std::string_view encoding)
{
    std::string name(encoding);
    for (char& c : name)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    for (const char* exact : {"UTF-8", "UTF8", "US-ASCII", "ASCII", "LATIN1", "ISO-LATIN-1"})
        if (name == exact)
            return true;
    for (const char* prefix : {"ISO-8859-", "ISO8859-", "WINDOWS-125", "CP125"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Bytes the scan may read as UTF-8: no NUL, no byte-order mark but UTF-8's, no declared encoding
// that moves ASCII characters.
bool ReadableAsUtf8(std::string_view& bytes)
{
    if (bytes.find('\0') != std::string_view::npos)
        return false;
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    else if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) >= 0xFE)
        return false;
    if (bytes.substr(0, 5) != "<?xml")
        return true;
    const size_t close = bytes.find("?>");
    const std::string_view declaration = bytes.substr(0, close);
    const size_t key = declaration.find("encoding");
    if (key == std::string_view::npos)
        return true;
    size_t quote = declaration.find_first_of("\"'", key);
    if (quote == std::string_view::npos)
        return false;
    const size_t end = declaration.find(declaration[quote], quote + 1);
    if (end == std::string_view::npos)
        return false;
    return IsAsciiCompatible(declaration.substr(quote + 1, end - quote - 1));
}

// The scan of a refused document, feeding the writer; false where it can't be sure.
class CUnparsedScan
{
public:
    CUnparsedScan(std::wstring_view text, CMaskedXmlWriter& writer) : m_text(text), m_writer(writer) {}

    bool Run()
    {
        const size_t n = m_text.size();
        size_t i = 0;
        while (i < n)
        {
            Step();
            const wchar_t c = m_text[i];
            if (c == L'&')
            {
                if (!AppendReference(m_text, i, m_run))
                    return false;
                continue;
            }
            if (c != L'<')
            {
                m_run += c;
                ++i;
                continue;
            }
            if (!Markup(i))
                return false;
        }
        Flush();
        return true;
    }

private:
    void Flush()
    {
        if (!m_run.empty())
            m_writer.Text(m_run);
        m_run.clear();
    }

    // Past the end of what starts at i and ends with the terminator (or the whole rest).
    size_t Through(size_t i, const wchar_t* terminator) const
    {
        const size_t end = m_text.find(terminator, i);
        Step(end == std::wstring_view::npos ? m_text.size() - i : end - i);
        return end == std::wstring_view::npos ? m_text.size() : end + std::wcslen(terminator);
    }

    // The markup at m_text[i] == '<'; i moves past it.
    bool Markup(size_t& i)
    {
        const std::wstring_view rest = m_text.substr(i);
        if (rest.substr(0, 4) == L"<!--")
        {
            i = Through(i + 4, L"-->");  // text on both sides joins up
            return true;
        }
        if (rest.substr(0, 9) == L"<![CDATA[")
        {
            const size_t end = m_text.find(L"]]>", i + 9);
            const size_t stop = end == std::wstring_view::npos ? m_text.size() : end;
            m_run.append(m_text.substr(i + 9, stop - i - 9));
            Step(stop - i);
            i = end == std::wstring_view::npos ? m_text.size() : end + 3;
            return true;
        }
        if (rest.substr(0, 2) == L"<?")
        {
            i = Through(i + 2, L"?>");
            return true;
        }
        if (rest.substr(0, 2) == L"</")
            return EndTag(i);
        if (rest.size() > 1 && IsNameStart(rest[1]))
            return StartTag(i);
        return false;  // a declaration, or a '<' no parser reads as text
    }

    bool EndTag(size_t& i)
    {
        const size_t name = i + 2;
        const size_t nameEnd = NameEnd(m_text, name);
        if (nameEnd == name)
            return false;
        size_t j = SkipBlanks(m_text, nameEnd);
        Step(j - i);
        if (j < m_text.size() && m_text[j] != L'>')
            return false;
        Flush();
        m_writer.EndElement(m_text.substr(name, nameEnd - name));
        i = j < m_text.size() ? j + 1 : j;
        return true;
    }

    bool StartTag(size_t& i)
    {
        Flush();
        const size_t nameEnd = NameEnd(m_text, i + 1);
        const std::wstring_view name = m_text.substr(i + 1, nameEnd - i - 1);
        m_writer.StartElement(name);
        size_t j = nameEnd;
        std::wstring value;
        for (;;)
        {
            j = SkipBlanks(m_text, j);
            Step();
            if (j >= m_text.size())
                break;  // cut short: the rest was the tag
            if (m_text[j] == L'>')
            {
                ++j;
                break;
            }
            if (m_text[j] == L'/')
            {
                if (j + 1 < m_text.size() && m_text[j + 1] != L'>')
                    return false;
                m_writer.EndElement(name);
                j = std::min(j + 2, m_text.size());
                break;
            }
            if (!IsNameStart(m_text[j]))
                return false;
            const size_t attribute = j;
            const size_t attributeEnd = NameEnd(m_text, j);
            j = SkipBlanks(m_text, attributeEnd);
            if (j >= m_text.size())
                break;
            if (m_text[j] != L'=')
                return false;
            j = SkipBlanks(m_text, j + 1);
            if (j >= m_text.size())
                break;
            const wchar_t quote = m_text[j];
            if (quote != L'"' && quote != L'\'')
                return false;
            const size_t close = m_text.find(quote, j + 1);
            const size_t stop = close == std::wstring_view::npos ? m_text.size() : close;
            if (!DecodeRun(m_text.substr(j + 1, stop - j - 1), value))
                return false;
            m_writer.Attribute(m_text.substr(attribute, attributeEnd - attribute), value);
            j = close == std::wstring_view::npos ? m_text.size() : close + 1;
        }
        Step(j - i);
        i = j;
        return true;
    }

    std::wstring_view m_text;
    CMaskedXmlWriter& m_writer;
    std::wstring m_run;  // character data not yet handed to the writer
};
}  // namespace

// ---- values and free text ----

bool FindValueSecret(std::wstring_view value, SecretRange& range)
{
    const size_t at = value.rfind(L'@');
    if (at == std::wstring_view::npos)
    {
        Step(value.size());
        return false;
    }
    Step(value.size() - at);
    return ValueSecretBefore(value, at, range);
}

std::wstring MaskUrlPassword(const std::wstring& value)
{
    SecretRange range;
    if (!FindValueSecret(value, range))
        return value;
    return value.substr(0, range.begin) + SECRET_MASK + value.substr(range.end);
}

void FindTextSecrets(std::wstring_view text, std::vector<SecretRange>& ranges)
{
    const size_t n = text.size();
    // URLs with a scheme: "name://" or "name:/". Each token is read once: the next search starts
    // where it ended.
    std::vector<SecretRange> urls;
    for (size_t position = 0;;)
    {
        const size_t scheme = text.find(L":/", position);
        Step((scheme == std::wstring_view::npos ? n : scheme) - position);
        if (scheme == std::wstring_view::npos)
            break;
        size_t begin = scheme;
        while (begin > position && IsSchemeChar(text[begin - 1]))
            --begin;
        const wchar_t opener = begin > 0 ? text[begin - 1] : 0;
        size_t end = scheme + 1;
        while (end < n && !EndsUrlToken(text[end], opener))
            ++end;
        Step(end - begin);
        SecretRange range;
        if (FindValueSecret(text.substr(begin, end - begin), range))
            urls.push_back({begin + range.begin, begin + range.end});
        position = end;
    }
    // Logins without a scheme: a word "user:password@host", masked from its first ':' to the
    // last '@' that no ":/" (a URL, masked above) comes before.
    std::vector<SecretRange> logins;
    for (size_t i = 0; i < n;)
    {
        if (EndsWord(text[i]))
        {
            ++i;
            continue;
        }
        size_t colon = std::wstring_view::npos, lastAt = std::wstring_view::npos;
        bool url = false;
        for (; i < n && !EndsWord(text[i]); ++i)
        {
            if (text[i] == L':')
            {
                if (colon == std::wstring_view::npos)
                    colon = i;
                url = url || (i + 1 < n && text[i + 1] == L'/');
            }
            else if (text[i] == L'@' && !url && colon != std::wstring_view::npos)
                lastAt = i;
        }
        if (lastAt != std::wstring_view::npos)
            logins.push_back({colon + 1, lastAt});
    }
    Step(n);
    const size_t first = ranges.size();
    ranges.resize(first + urls.size() + logins.size());
    std::merge(urls.begin(), urls.end(), logins.begin(), logins.end(), ranges.begin() + first,
               [](const SecretRange& a, const SecretRange& b) { return a.begin < b.begin; });
}

std::wstring MaskSecrets(const std::wstring& text)
{
    for (size_t word : CommandWords(text))
        if (IsPassCommand(text, word))
            return text.substr(0, word + 4) + L" " + SECRET_MASK;
    std::vector<SecretRange> ranges;
    FindTextSecrets(text, ranges);
    return ranges.empty() ? text : ApplyRanges(text, ranges);
}

unsigned long long SecretScanSteps()
{
    return t_steps;
}

// ---- the writer ----

CMaskedXmlWriter::CMaskedXmlWriter(size_t limit) : m_limit(limit) {}

void CMaskedXmlWriter::Markup(std::wstring_view text)
{
    if (!Recording())
        return;
    if (m_pieces.empty() || m_pieces.back().kind != MARKUP || m_pieces.back().end != m_markup.size())
        m_pieces.push_back({MARKUP, m_markup.size(), m_markup.size()});
    m_markup += text;
    m_pieces.back().end = m_markup.size();
    m_bound += text.size();
}

void CMaskedXmlWriter::CloseStartTag()
{
    if (!m_tagOpen)
        return;
    m_tagOpen = false;
    Markup(L">");
}

void CMaskedXmlWriter::StartElement(std::wstring_view name)
{
    CloseStartTag();
    Step(name.size() + 1);
    m_chars += L'\n';  // a boundary: no URL of the free text runs across it
    m_open.push_back({m_chars.size()});
    Markup(L"<");
    Markup(name);
    m_tagOpen = true;
}

void CMaskedXmlWriter::Attribute(std::wstring_view name, std::wstring_view value)
{
    Step(name.size() + value.size());
    Markup(L" ");
    Markup(name);
    Markup(L"=\"");
    if (Recording())
    {
        m_pieces.push_back({ATTRIBUTE, m_values.size(), m_values.size() + value.size()});
        m_values += value;
        m_bound += value.size();
    }
    Markup(L"\"");
}

void CMaskedXmlWriter::Text(std::wstring_view text)
{
    Step(text.size());
    const size_t begin = m_chars.size();
    bool own = false;
    for (wchar_t c : text)
    {
        if (c == L'\r' || c == L'\n')
            continue;  // the trace is one line
        if (c == L'@')
            m_lastAt = m_chars.size();
        own = own || !IsBlank(c);
        m_chars += c;
    }
    const size_t end = m_chars.size();
    if (end == begin)
        return;
    if (own && !m_open.empty())
        m_open.back().ownText = true;
    CloseStartTag();
    if (!Recording())
        return;
    if (!m_pieces.empty() && m_pieces.back().kind == TEXT && m_pieces.back().end == begin)
        m_pieces.back().end = end;  // CDATA after text: one run
    else
        m_pieces.push_back({TEXT, begin, end});
    m_bound += end - begin;
}

void CMaskedXmlWriter::EndElement(std::wstring_view name)
{
    Step(name.size() + 1);
    if (m_tagOpen)
    {
        m_tagOpen = false;
        Markup(L"/>");
    }
    else
    {
        Markup(L"</");
        Markup(name);
        Markup(L">");
    }
    if (m_open.empty())
        return;  // an end tag without its start (a refused document)
    const Element element = m_open.back();
    m_open.pop_back();
    const size_t end = m_chars.size();
    if (m_lastAt != std::wstring::npos && m_lastAt >= element.begin && m_lastAt < end)
        m_units.push_back({element.begin, end, m_lastAt, element.ownText});
    m_chars += L'\n';
}

void CMaskedXmlWriter::WriteValue(std::wstring& out, size_t begin, size_t end) const
{
    const std::wstring_view value = std::wstring_view(m_values).substr(begin, end - begin);
    const std::vector<SecretRange> ranges = ValueAndTextSecrets(value);
    size_t position = 0;
    auto text = [&](size_t stop) {
        for (; position < stop && out.size() < m_limit; ++position)
            AppendEscaped(out, value[position]);
        position = stop;
    };
    bool masked = false;
    for (const SecretRange& range : ranges)
    {
        if (masked && range.begin <= position)
        {
            position = std::max(position, range.end);
            continue;
        }
        text(range.begin);
        out += SECRET_MASK;
        position = range.end;
        masked = true;
    }
    text(value.size());
    Step(value.size());
}

std::wstring CMaskedXmlWriter::Finish()
{
    CloseStartTag();
    // Elements left open (a document cut short) end where the text ends.
    while (!m_open.empty())
    {
        const Element element = m_open.back();
        m_open.pop_back();
        if (m_lastAt != std::wstring::npos && m_lastAt >= element.begin)
            m_units.push_back({element.begin, m_chars.size(), m_lastAt, element.ownText});
    }

    // Only the first `window` characters can be written; what masking needs to know about them
    // is looked up in tables over the window, so each element costs the same whatever its size.
    const std::wstring_view chars = m_chars;
    const size_t window = std::min(chars.size(), m_limit);
    std::vector<size_t> nonBlank(window + 1), nonScheme(window + 1), nonSlash(window + 1), colon(window + 1);
    nonBlank[window] = nonScheme[window] = nonSlash[window] = colon[window] = window;
    // Whether an '@' follows before the next element boundary; the run the window cuts is read to
    // its end once.
    std::vector<bool> atAhead(window + 1);
    size_t runEnd = window;
    while (runEnd < chars.size() && chars[runEnd] != L'\n' && chars[runEnd] != L'@')
        ++runEnd;
    atAhead[window] = runEnd < chars.size() && chars[runEnd] == L'@';
    Step(runEnd - window);
    for (size_t i = window; i-- > 0;)
    {
        const wchar_t c = chars[i];
        nonBlank[i] = IsBlank(c) ? nonBlank[i + 1] : i;
        nonScheme[i] = IsSchemeChar(c) ? nonScheme[i + 1] : i;
        nonSlash[i] = IsSlash(c) ? nonSlash[i + 1] : i;
        colon[i] = c == L':' ? i : colon[i + 1];
        atAhead[i] = c == L'@' || (c != L'\n' && atAhead[i + 1]);
    }
    Step(window);

    // How many ranges cover each character of the window.
    std::vector<int> cover(window + 1, 0);
    auto add = [&](size_t begin, size_t end) {
        end = std::min(end, window);
        if (begin < end)
        {
            ++cover[begin];
            --cover[end];
        }
    };
    // An element's text as a value (MaskUrlPassword's rule over it); positions at or past the
    // window give no mask that could be written.
    for (const TextUnit& unit : m_units)
    {
        Step();
        if (unit.begin >= window)
            continue;
        size_t start = nonBlank[unit.begin];
        if (start >= window || start >= unit.end)
            continue;
        const size_t scheme = std::min(nonScheme[start], unit.end);
        if (scheme + 1 >= window)
            continue;
        if (scheme + 1 < unit.end && chars[scheme] == L':' && IsSlash(chars[scheme + 1]))
            start = std::min(nonSlash[scheme + 1], unit.end);
        if (start >= window || unit.lastAt < start)
            continue;
        const size_t first = colon[start];
        if (first >= window || first > unit.lastAt)
            continue;
        // Without text of its own an element masks across its children only where a URL that
        // starts in one child has no '@' before that child ends: else the child masks it itself.
        if (!unit.ownText && atAhead[first])
            continue;
        add(first + 1, unit.lastAt);
    }
    std::vector<SecretRange> ranges;
    FindTextSecrets(chars, ranges);
    for (const SecretRange& range : ranges)
        add(range.begin, range.end);
    std::vector<bool> masked(window);
    for (size_t i = 0, depth = 0; i < window; ++i)
    {
        depth += cover[i];
        masked[i] = depth > 0;
    }
    Step(window);

    std::wstring out;
    bool inMask = false;  // the last character of text was masked: the mask is written already
    for (const Piece& piece : m_pieces)
    {
        if (out.size() >= m_limit)
            break;
        if (piece.kind == MARKUP)
            out.append(m_markup, piece.begin, std::min(piece.end - piece.begin, m_limit - out.size()));
        else if (piece.kind == ATTRIBUTE)
            WriteValue(out, piece.begin, piece.end);
        else
        {
            size_t p = piece.begin;
            // Nothing is known of what follows the window: the text ends there.
            for (; p < piece.end && p < window && out.size() < m_limit; ++p)
            {
                if (masked[p])
                {
                    if (!inMask)
                        out += SECRET_MASK;
                    inMask = true;
                    continue;
                }
                inMask = false;
                AppendEscaped(out, chars[p]);
            }
            if (p >= window && p < piece.end)
                break;
        }
    }
    Step(out.size());
    if (out.size() > m_limit)
        out.resize(m_limit);
    return out;
}

// ---- refused documents ----

bool MaskUnparsedXml(std::string_view bytes, size_t limit, std::wstring& traced)
{
    Step(bytes.size());
    if (!ReadableAsUtf8(bytes))
        return false;
    const std::wstring text = WideFromUtf8(bytes);
    CMaskedXmlWriter writer(limit);
    if (!CUnparsedScan(text, writer).Run())
        return false;
    traced = writer.Finish();
    return true;
}
