/*
 * Parses the FTP control connection's text. CFTPReplyReader keeps an unfinished line in m_partial
 * across Feed calls, splits the bytes at LF and passes each line to Line. Line parses the code
 * through ParseLine and sends the line to the reply sink or the noise sink. m_overlong marks a
 * line cut at MaxLine whose tail is dropped until the next LF, and Flush ends the input. The free
 * functions read PASV, EPSV, LIST, NLST, FEAT, SIZE and MLST replies and pick a resolver address;
 * none of them keeps state.
 */
#include "transfer/FTPReply.h"

#include <cstring>
#include <cwctype>
#include "platform/Strings.h"
#include "transfer/LocalPaths.h"

namespace {
// Passed with __LINE__ to CErrorGenMessage as the error's source.
const char* const MODULE = "FTPClient";

// The same set as isspace in the "C" locale, tested without depending on the locale.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A whole decimal number of at most max.
bool ReadByteNumber(const std::wstring& piece, unsigned max, unsigned& value)
{
    size_t i = 0;
    while (i < piece.size() && piece[i] == L' ')
        ++i;
    if (i == piece.size())
        return false;
    unsigned v = 0;
    size_t digits = 0;
    for (; i < piece.size() && piece[i] >= L'0' && piece[i] <= L'9'; ++i, ++digits)
    {
        v = v * 10 + static_cast<unsigned>(piece[i] - L'0');
        // Rejects as soon as the running value passes max: "256" with max 255 fails at its third
        // digit, and value is left untouched.
        if (v > max)
            return false;
    }
    while (i < piece.size() && piece[i] == L' ')
        ++i;
    // Spaces may surround the digits, but anything else fails, so "12a" and "1 2" are both
    // rejected.
    if (digits == 0 || i != piece.size())
        return false;
    value = v;
    return true;
}
}  // namespace

void CFTPReplyReader::ParseLine(std::string_view line, int& code, std::string& text)
{
    size_t i = 0;
    while (i < line.size() && IsSpace(line[i]))
        ++i;
    long value = 0;
    bool digits = false;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
    {
        digits = true;
        // Once the value reaches 100000, later digits are still consumed but no longer added, so
        // "1234567" gives 123456 instead of overflowing.
        if (value < 100000)
            value = value * 10 + (line[i] - '0');
        ++i;
    }
    code = digits ? static_cast<int>(value) : 0;
    if (!digits)
    {
        text.clear();
        return;
    }
    // Skipped whether it is a space, a hyphen or anything else; only Line looks at the hyphen.
    if (i < line.size())
        ++i;  // the space or the hyphen
    while (i < line.size() && IsSpace(line[i]))
        ++i;
    size_t end = line.find_first_of("\r\n", i);
    text.assign(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
}

bool CFTPReplyReader::Line(std::string_view line, const ReplySink& reply, const NoiseSink& noise)
{
    // Feed has already removed the LF, so only the CR of a CRLF is left here.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    int code = 0;
    std::string text;
    ParseLine(line, code, text);
    if (code != 0)
    {
        FTPReply r;
        r.code = code;
        r.text = WideFromUtf8(text);
        // The first character after the digits decides: "230-Welcome" is continued, while "230
        // Done" and a bare "230" are not.
        size_t digits = line.find_first_not_of(" \t\r\n\v\f");
        digits = line.find_first_not_of("0123456789", digits);
        r.continued = digits != std::string_view::npos && line[digits] == '-';
        reply(std::string(line), std::move(r));
        // The caller stops reading only on 221.
        return code == 221;
    }
    size_t first = line.find_first_not_of(" \t\r\n\v\f");
    // Lines of nothing but white space are dropped silently, and an empty noise function is never
    // called.
    if (first != std::string_view::npos && noise)
        noise(std::string(line));
    return false;
}

bool CFTPReplyReader::Feed(const char* data, size_t length, const ReplySink& reply, const NoiseSink& noise)
{
    bool closing = false;
    size_t i = 0;
    while (i < length)
    {
        const char* lf = static_cast<const char*>(memchr(data + i, '\n', length - i));
        size_t end = lf ? static_cast<size_t>(lf - data) : length;
        // m_partial only grows by less than room, so it stays below MaxLine and room is at least
        // 1.
        size_t room = MaxLine - m_partial.size();
        // With 8000 bytes pending and 300 more up to the LF, 192 are appended and an 8192-byte
        // line is parsed. The rest up to that LF is skipped, or, with no LF in this chunk, dropped
        // later while m_overlong stays set.
        if (end - i >= room)
        {
            // An overlong line: parse what fits, drop the rest of that line.
            m_partial.append(data + i, room);
            closing |= Line(m_partial, reply, noise);
            m_partial.clear();
            m_overlong = true;
            if (!lf)
                return closing;
            i = end + 1;
            m_overlong = false;
            continue;
        }
        if (!lf)
        {
            // An unfinished line waits in m_partial for the next Feed, unless its tail is being
            // dropped.
            if (!m_overlong)
                m_partial.append(data + i, end - i);
            return closing;
        }
        // This LF ends a line that was cut: its remaining bytes are discarded and normal reading
        // resumes after it.
        if (m_overlong)
        {
            m_overlong = false;
            i = end + 1;
            continue;
        }
        // When nothing is pending, the line is parsed straight from the caller's buffer without a
        // copy.
        if (m_partial.empty())
            closing |= Line(std::string_view(data + i, end - i), reply, noise);
        else
        {
            m_partial.append(data + i, end - i);
            closing |= Line(m_partial, reply, noise);
            m_partial.clear();
        }
        i = end + 1;
    }
    return closing;
}

bool CFTPReplyReader::Flush(const ReplySink& reply, const NoiseSink& noise)
{
    bool closing = false;
    // A pending cut line is not parsed again; the state is cleared in every case.
    if (!m_partial.empty() && !m_overlong)
        closing = Line(m_partial, reply, noise);
    m_partial.clear();
    m_overlong = false;
    return closing;
}

std::wstring FormatReply(int code, const std::wstring& text)
{
    // (550, L"No file\r\nmore") gives "550 No file".
    std::wstring cut = text.substr(0, text.find_first_of(L"\r\n"));
    if (cut.empty())
        return std::to_wstring(code);
    return std::to_wstring(code) + L" " + cut;
}

CStatus ParsePassiveReply(const std::wstring& text, BYTE address[4], WORD& port)
{
    std::vector<std::wstring> pieces = SplitPieces(text, L"(,)");
    unsigned numbers[6];
    bool ok = pieces.size() >= 7;
    for (size_t i = 0; ok && i < 6; ++i)
        ok = ReadByteNumber(pieces[i + 1], 255, numbers[i]);
    if (!ok)
        return CErrorGenMessage(MODULE, __LINE__)(EVT_FTP_PASSIVE_REPLY, text);
    for (int i = 0; i < 4; ++i)
        address[i] = static_cast<BYTE>(numbers[i]);
    port = static_cast<WORD>(numbers[4] * 256 + numbers[5]);
    return CStatus();
}

CStatus ParseExtendedPassiveReply(const std::wstring& text, WORD& port)
{
    size_t start = text.find(L"|||");
    // Without "|||", end stays npos and the error is returned before start is used.
    size_t end = start == std::wstring::npos ? start : text.find(L'|', start + 3);
    unsigned value = 0;
    // Spaces around the number are accepted; port 0 and values above 65535 are rejected.
    if (end == std::wstring::npos || !ReadByteNumber(text.substr(start + 3, end - start - 3), 65535, value) ||
        value == 0)
        return CErrorGenMessage(MODULE, __LINE__)(EVT_FTP_PASSIVE_REPLY, text);
    port = static_cast<WORD>(value);
    return CStatus();
}

CStatus InterpretListingSize(const std::wstring& listing, ULONGLONG& size)
{
    // Only the first line of the listing is read.
    std::wstring first = listing.substr(0, listing.find_first_of(L"\r\n"));
    std::vector<std::wstring> pieces = SplitPieces(first, L" ");
    if (pieces.size() >= 5)
    {
        const std::wstring& field = pieces[4];
        ULONGLONG value = 0;
        size_t i = 0;
        for (; i < field.size() && field[i] >= L'0' && field[i] <= L'9'; ++i)
        {
            // The scan stops before value*10+9 could pass the largest ULONGLONG. It then stops on
            // a digit, so the check below fails and the error is returned.
            if (value > (~0ULL - 9) / 10)
                break;
            value = value * 10 + static_cast<ULONGLONG>(field[i] - L'0');
        }
        // A trailing non-digit is tolerated: a field "1234abc" gives 1234.
        if (i > 0 && (i == field.size() || !(field[i] >= L'0' && field[i] <= L'9')))
        {
            size = value;
            return CStatus();
        }
    }
    return CErrorGenMessage(MODULE, __LINE__)(EVT_FTP_LISTING_NO_SIZE, listing);
}

namespace {
// The last piece of a slash path ("" for a path that ends in a slash).
std::wstring LastPiece(const std::wstring& path)
{
    size_t slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool NamesPath(const std::wstring& name, const std::wstring& path)
{
    // An empty name never matches, and the comparison is case-sensitive.
    return !name.empty() && (name == path || name == LastPiece(path));
}

// Each line of a listing, without its line end.
template <class Visit>
bool ForEachLine(const std::wstring& listing, Visit visit)
{
    size_t start = 0;
    while (start < listing.size())
    {
        // CR and LF each end a line; the empty gap inside a CRLF is skipped by the end > start
        // test.
        size_t end = listing.find_first_of(L"\r\n", start);
        if (end == std::wstring::npos)
            end = listing.size();
        if (end > start && visit(listing.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}
}  // namespace

bool FindListingLine(const std::wstring& listing, const std::wstring& path, std::wstring& found)
{
    return ForEachLine(listing, [&](const std::wstring& line) {
        // Eight fields (mode, links, owner, group, size, month, day, time or year), then the name
        // as it stands, spaces and all.
        size_t i = 0;
        // Each pass skips leading spaces and then one field, so i ends on the space after the
        // eighth field. A line with fewer fields is not a match.
        for (int field = 0; field < 8; ++field)
        {
            i = line.find_first_not_of(L' ', i);
            if (i == std::wstring::npos)
                return false;
            i = line.find(L' ', i);
            if (i == std::wstring::npos)
                return false;
        }
        i = line.find_first_not_of(L' ', i);
        if (i == std::wstring::npos)
            return false;
        std::wstring name = line.substr(i);
        // A mode starting with 'l' marks a link. The name is cut at its first " -> ", even when
        // that text belongs to the name.
        if (line[0] == L'l')
            name = name.substr(0, name.find(L" -> "));
        if (!NamesPath(name, path))
            return false;
        found = line;
        return true;
    });
}

bool ListingNamesPath(const std::wstring& listing, const std::wstring& path)
{
    // Each NLST line is compared whole, with no trimming of spaces.
    return ForEachLine(listing, [&](const std::wstring& line) { return NamesPath(line, path); });
}

FTPFeatures ParseFeatures(const std::vector<std::wstring>& lines)
{
    FTPFeatures features;
    // Set even for an empty reply: FEAT was asked, and nothing was offered.
    features.known = true;
    for (const std::wstring& line : lines)
    {
        size_t start = line.find_first_not_of(L" \t");
        if (start == std::wstring::npos)
            continue;
        // The word runs to the first space or tab, or to the line's end. It is upper-cased so
        // "size" also matches.
        std::wstring word = line.substr(start, line.find_first_of(L" \t", start) - start);
        for (wchar_t& c : word)
            c = static_cast<wchar_t>(towupper(c));
        features.size |= word == L"SIZE";
        features.mdtm |= word == L"MDTM";
        features.mlst |= word == L"MLST";
    }
    return features;
}

bool ParseSizeReply(const std::wstring& text, ULONGLONG& size)
{
    // "12345 bytes" gives 12345, but "12,345", " x" or a number past the ULONGLONG range give
    // false and leave size untouched.
    size_t i = text.find_first_not_of(L' ');
    if (i == std::wstring::npos || !(text[i] >= L'0' && text[i] <= L'9'))
        return false;
    ULONGLONG value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
    {
        if (value > (~0ULL - 9) / 10)
            return false;
        value = value * 10 + static_cast<ULONGLONG>(text[i] - L'0');
    }
    if (i < text.size() && text[i] != L' ')
        return false;
    size = value;
    return true;
}

bool ParseMlstFacts(const std::wstring& line, std::wstring& type, bool& hasSize, ULONGLONG& size)
{
    // Both outputs are reset first, so a line without such facts reports neither.
    type.clear();
    hasSize = false;
    // The facts run up to the first space (the one before the name).
    size_t start = line.find_first_not_of(L' ');
    if (start == std::wstring::npos)
        return false;
    size_t end = line.find(L' ', start);
    if (end == std::wstring::npos)
        return false;
    std::wstring facts = line.substr(start, end - start);
    bool any = false;
    size_t i = 0;
    while (i < facts.size())
    {
        size_t semicolon = facts.find(L';', i);
        if (semicolon == std::wstring::npos)
            semicolon = facts.size();
        std::wstring fact = facts.substr(i, semicolon - i);
        i = semicolon + 1;
        size_t equals = fact.find(L'=');
        // Pieces without '=' or with an empty name are skipped and do not count as facts.
        if (equals == std::wstring::npos || equals == 0)
            continue;
        any = true;
        std::wstring name = fact.substr(0, equals);
        for (wchar_t& c : name)
            c = static_cast<wchar_t>(towlower(c));
        std::wstring value = fact.substr(equals + 1);
        // Names and the type value are lower-cased: "Type=File;Size=12; x" gives "file" and 12. A
        // later fact of the same name overrides an earlier one.
        if (name == L"type")
        {
            for (wchar_t& c : value)
                c = static_cast<wchar_t>(towlower(c));
            type = value;
        }
        else if (name == L"size")
            hasSize = ParseSizeReply(value, size);
    }
    return any;
}

bool ParseMlstFact(const std::wstring& line, const std::wstring& name, std::wstring& value)
{
    value.clear();
    size_t start = line.find_first_not_of(L' ');
    if (start == std::wstring::npos)
        return false;
    size_t end = line.find(L' ', start);
    if (end == std::wstring::npos)
        return false;
    const std::wstring facts = line.substr(start, end - start);
    for (size_t i = 0; i < facts.size();)
    {
        size_t semicolon = facts.find(L';', i);
        if (semicolon == std::wstring::npos)
            semicolon = facts.size();
        const std::wstring fact = facts.substr(i, semicolon - i);
        i = semicolon + 1;
        const size_t equals = fact.find(L'=');
        if (equals == std::wstring::npos || equals == 0)
            continue;
        // The first fact of that name wins, and its value keeps its case.
        if (EqualsNoCase(fact.substr(0, equals), name))
        {
            value = fact.substr(equals + 1);
            return true;
        }
    }
    return false;
}

std::wstring ListingLineDate(const std::wstring& line)
{
    // Only the first line is read: fields "Jan", "5", "12:00" give "Jan 5 12:00".
    const std::vector<std::wstring> pieces = SplitPieces(line.substr(0, line.find_first_of(L"\r\n")), L" ");
    if (pieces.size() < 8)
        return std::wstring();
    return pieces[5] + L" " + pieces[6] + L" " + pieces[7];
}

bool ChooseServerAddress(const std::vector<SOCKADDR_IP>& answer, SOCKADDR_IP& chosen)
{
    bool have = false;
    // Families other than these two are skipped. For [v6, v4a, v4b] the result is v4b, and chosen
    // is unchanged when false is returned.
    for (const SOCKADDR_IP& a : answer)
    {
        if (a.family == SOCKET_FAMILY_INET)
        {
            chosen = a;
            have = true;
        }
        else if (a.family == SOCKET_FAMILY_INET6 && !have)
        {
            chosen = a;
            have = true;
        }
    }
    return have;
}

bool IsSafeCommandText(std::wstring_view text)
{
    // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
    return text.find_first_of(std::wstring_view(L"\r\n\0", 3)) == std::wstring_view::npos;
}
