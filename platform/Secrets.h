// The one masking of secrets for the whole system: every URL or login password and every FTP
// PASS argument becomes "***" before text reaches the trace file, a Fault, the event log or a
// reply. Masking works on decoded text: XML is masked from what a parser decoded (every
// reference, CDATA section, comment and encoding form undone), never from its raw bytes.
//
// Every function here takes time linear in its input: no scan walks back over what an earlier
// one passed, so a client's text of many '@', '&' or ":/" costs no more than any other text of
// its size. Pure functions and one writer object; any thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>
#include "platform/WinTypes.h"

// The text "***" that stands for a password.
TAVPLATFORM_API extern const wchar_t SECRET_MASK[];

// A secret inside a text: the characters [begin, end) are written as SECRET_MASK (an empty range
// still marks where a password stands).
struct SecretRange
{
    size_t begin;
    size_t end;
};

// One decoded value that is or holds a URL or a login: "ftp://u:pw@host/a", "ftp:/u:pw@host/a",
// "u:pw@host/a" (leading blanks allowed). The user-info runs from after the scheme and its
// slashes (or from the start when there is no scheme) to the last '@'; a password is what follows
// its first ':'. A value without '@', or whose user-info has no ':', is returned unchanged.
TAVPLATFORM_API std::wstring MaskUrlPassword(const std::wstring& value);
// The password MaskUrlPassword would mask; false when the value holds none.
TAVPLATFORM_API bool FindValueSecret(std::wstring_view value, SecretRange& range);

// A line of free text (a trace line, a message). Masks the password of every URL in it (a URL
// in quotes runs to the closing quote, one after '>' to the next '<', else to a blank) and of
// every "user:password@host" word, and everything after a PASS command word, in any case: the
// first word of the line, or the first after a "... >>> ", "... <<< " or "...: " prefix.
TAVPLATFORM_API std::wstring MaskSecrets(const std::wstring& text);
// The URL and login passwords MaskSecrets masks (not the PASS rule), appended in text order.
TAVPLATFORM_API void FindTextSecrets(std::wstring_view text, std::vector<SecretRange>& ranges);

// Writes the trace text of an XML document from its decoded parts, with every secret masked:
// each attribute value as a value and as free text; the character data of the whole document
// (every text and CDATA section joined, comments and processing instructions left out) as free
// text, where an element's boundaries end a URL; and, as a value, the text of every element that
// holds character data of its own (all text below it, as the system reads it), and of every
// other element where a URL that starts in one child runs on into the next without an '@' of its
// own. The text is written as one line: elements with their attributes in double quotes, text
// escaped, CR and LF left out, at most `limit` characters (what follows is never scanned beyond
// what masking needs). The work is linear in what was fed in.
//
// Feed the document in order: StartElement, its Attributes, then its content (Text and nested
// elements), then EndElement. Elements still open at Finish are closed without end tags.
class TAVPLATFORM_API CMaskedXmlWriter
{
public:
    explicit CMaskedXmlWriter(size_t limit);

    void StartElement(std::wstring_view name);
    void Attribute(std::wstring_view name, std::wstring_view value);
    void Text(std::wstring_view text);
    void EndElement(std::wstring_view name);
    std::wstring Finish();

private:
    enum PieceKind
    {
        MARKUP,     // m_markup[begin, end)
        ATTRIBUTE,  // m_values[begin, end), a value of its own
        TEXT,       // m_chars[begin, end)
    };
    struct Piece
    {
        PieceKind kind;
        size_t begin;
        size_t end;
    };
    struct Element
    {
        size_t begin;          // its text in m_chars
        bool ownText = false;  // it holds non-blank character data itself
    };
    struct TextUnit
    {
        size_t begin;
        size_t end;
        size_t lastAt;  // the last '@' of [begin, end)
        bool ownText;
    };

    void Markup(std::wstring_view text);
    void CloseStartTag();
    bool Recording() const { return m_bound < m_limit; }
    void WriteValue(std::wstring& out, size_t begin, size_t end) const;

    size_t m_limit;
    size_t m_bound = 0;  // what the recorded pieces will write at least
    std::wstring m_chars;   // the character data, element boundaries as '\n'
    std::wstring m_markup;
    std::wstring m_values;
    std::vector<Piece> m_pieces;
    std::vector<Element> m_open;
    std::vector<TextUnit> m_units;
    size_t m_lastAt = std::wstring::npos;
    bool m_tagOpen = false;
};

// A received XML document the parser refused, scanned once: UTF-8 (or a declared ASCII or
// Latin encoding), every character reference form (any number of digits, with or without ';'),
// the predefined entities, CDATA sections as text, comments and processing instructions left
// out, then written through CMaskedXmlWriter. False, with nothing written, where the scan cannot
// be sure what a parser would read: another encoding (a byte-order mark, a declaration, NUL
// bytes), a document type declaration or any other "<!" declaration, an entity it does not know,
// a tag it cannot read.
TAVPLATFORM_API bool MaskUnparsedXml(std::string_view bytes, size_t limit, std::wstring& traced);

// Steps the functions above took on this thread: a measure of their work, for tests.
TAVPLATFORM_API unsigned long long SecretScanSteps();
