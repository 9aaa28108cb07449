// The FTP control connection's text: reply lines, the passive-mode replies, listing lines and
// the choice among a resolver's addresses. Pure functions and one small line reader, so that
// every rule can be tested without a server.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "core/Status.h"
#include "platform/Sockets.h"
#include "transfer/Haulwick.h"

// Event ids of the FTP client.
constexpr DWORD EVT_FTP_HOST_UNRESOLVED = 0xC0000FA2;   // (server, port)
constexpr DWORD EVT_FTP_UNEXPECTED_REPLY = 0xC0000FA3;  // (expected code, received reply)
constexpr DWORD EVT_FTP_LISTING_NO_SIZE = 0xC0000FA4;   // (listing)
constexpr DWORD EVT_FTP_TRANSFER_LENGTH = 0xC0000FA5;   // (expected, transferred)
constexpr DWORD EVT_FTP_CONNECTION_ENDED = 0xC0000FA6;  // no parameters
constexpr DWORD EVT_FTP_PASSIVE_REPLY = 0xC0000FA7;     // (reply text)
constexpr DWORD EVT_FTP_FILE_NOT_LISTED = 0xC0000FA8;   // (path)

// One reply line as queued: its code and its text (decoded from UTF-8); continued when the code
// was followed by a hyphen (a line of a multi-line reply other than its last).
struct FTPReply
{
    int code = 0;
    std::wstring text;
    bool continued = false;
};

// What a server offers beyond RFC 959, as its FEAT reply lists it.
struct FTPFeatures
{
    bool known = false;  // FEAT was asked on this connection
    bool size = false;
    bool mdtm = false;
    bool mlst = false;
};

// Splits the received bytes of the control connection into whole lines and parses each alone.
// A line split across receives is joined first; a line longer than MaxLine is cut there and
// parsed as it stands, so a peer that never ends a line cannot make the reader grow.
class HAULWICK_API CFTPReplyReader
{
public:
    static constexpr size_t MaxLine = 8192;

    // Called for each parsed reply (code not 0) with the whole line as received.
    using ReplySink = std::function<void(const std::string& line, FTPReply reply)>;
    // Called for a non-empty line without a code.
    using NoiseSink = std::function<void(const std::string& line)>;

    // Parses the complete lines of the bytes; a trailing part waits for the next call. Returns
    // true when a 221 (closing connection) was met: the caller stops reading.
    bool Feed(const char* data, size_t length, const ReplySink& reply, const NoiseSink& noise);
    // The peer closed: a last line without an end is parsed as it stands.
    bool Flush(const ReplySink& reply, const NoiseSink& noise);
    void Reset()
    {
        m_partial.clear();
        m_overlong = false;
    }
    // Part of a line is waiting for its end.
    bool HasPartial() const { return !m_partial.empty() || m_overlong; }

    // One line without its end: the code (0 when the line starts with no digits) and the text.
    // White space is skipped first, then the digits; the one character after them is skipped
    // whatever it is (the space, or the hyphen of a continuation line), then white space.
    static void ParseLine(std::string_view line, int& code, std::string& text);

private:
    bool Line(std::string_view line, const ReplySink& reply, const NoiseSink& noise);
    std::string m_partial;
    bool m_overlong = false;  // the rest of a cut line is being dropped
};

// "%d %s" of a reply (the text cut at its first CR or LF), or "%d" when the text is empty.
HAULWICK_API std::wstring FormatReply(int code, const std::wstring& text);

// A 227 reply's text: split at "(", "," and ")" (runs count as one), the first piece ignored,
// then four address bytes and the port's high and low byte. Fewer than six numbers, or a
// number outside 0..255, is 0xC0000FA7 (the text).
HAULWICK_API CStatus ParsePassiveReply(const std::wstring& text, BYTE address[4], WORD& port);
// A 229 reply's text (RFC 2428): the port between "|||" and the next "|". 0xC0000FA7 otherwise.
HAULWICK_API CStatus ParseExtendedPassiveReply(const std::wstring& text, WORD& port);

// A LIST line's size: the fifth field of the first line (fields split at runs of spaces), read as
// a decimal number. 0xC0000FA4 (the listing) when there is no such number.
HAULWICK_API CStatus InterpretListingSize(const std::wstring& listing, ULONGLONG& size);

// The line of a LIST answer (usual long form: the name begins after the eighth field, a link's
// " -> target" cut off) that names exactly the path asked for, as a whole or by its last piece.
// Servers read patterns in a LIST argument, so the answer may name other files. false when no
// line does.
HAULWICK_API bool FindListingLine(const std::wstring& listing, const std::wstring& path, std::wstring& line);
// Whether a line of an NLST answer names exactly the path, as a whole or by its last piece.
HAULWICK_API bool ListingNamesPath(const std::wstring& listing, const std::wstring& path);
// The features among the lines of a FEAT reply (one feature a line, its first word).
HAULWICK_API FTPFeatures ParseFeatures(const std::vector<std::wstring>& lines);
// A fact line of an MLST reply ("type=file;size=12;modify=...; name"): the type and, when
// present, the size facts (names without regard to case). false when the line holds no facts.
HAULWICK_API bool ParseMlstFacts(const std::wstring& line, std::wstring& type, bool& hasSize, ULONGLONG& size);
// The value of one fact of an MLST fact line (its name without regard to case); false when the
// line does not give it.
HAULWICK_API bool ParseMlstFact(const std::wstring& line, const std::wstring& name, std::wstring& value);
// The date of a LIST line of the usual long form (its sixth to eighth fields, joined by one
// space); empty when the line has fewer fields.
HAULWICK_API std::wstring ListingLineDate(const std::wstring& line);
// The number of a SIZE reply's text ("12345"); false when it is none.
HAULWICK_API bool ParseSizeReply(const std::wstring& text, ULONGLONG& size);

// The server address among the resolver's answer, in its order: every IPv4 address replaces the
// choice (the last one wins); an IPv6 address is taken only while nothing is chosen. false when
// nothing is usable.
HAULWICK_API bool ChooseServerAddress(const std::vector<SOCKADDR_IP>& answer, SOCKADDR_IP& chosen);

// Whether a command text may go to the server: no CR, LF or NUL (each would end the command
// early and let the rest be read as another command).
HAULWICK_API bool IsSafeCommandText(std::wstring_view text);
