// The Windows-style printf formatter (wide and narrow) and the %1..%99 message-insert formatter.
#include "platform/Format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include "platform/Strings.h"

namespace {

// Receives the formatted characters: either a caller's buffer that is cut at its size, or a string.
template <typename Char>
class Sink
{
public:
    // Bounded mode: limit is the most characters the buffer may take, not counting a terminator;
    // m_text stays null, and that selects this mode in Put.
    Sink(Char* buffer, size_t limit) : m_buffer(buffer), m_limit(limit) {}
    // Unbounded mode: every Put appends to the caller's string, so Full never becomes true and
    // nothing is cut.
    explicit Sink(std::basic_string<Char>& text) : m_text(&text) {}

    void Put(const Char* s, size_t n)
    {
        if (m_text)
        {
            m_text->append(s, n);
            return;
        }
        // Characters beyond the limit are dropped and m_cut is set. With a limit of 10, a length
        // of 8 and a 5-character Put, only 2 are copied and the sink is then Full.
        if (n > m_limit - m_length)
        {
            n = m_limit - m_length;
            m_cut = true;
        }
        std::memcpy(m_buffer + m_length, s, n * sizeof(Char));
        m_length += n;
    }
    void Put(std::basic_string_view<Char> s) { Put(s.data(), s.size()); }
    void Put(Char c) { Put(&c, 1); }
    void Fill(Char c, size_t n)
    {
        for (; n > 0; --n)
            Put(c);
    }
    // FormatInto stops reading the format once this is true, so no further arguments are taken
    // after the buffer fills.
    bool Full() const { return !m_text && m_length == m_limit; }
    bool Cut() const { return m_cut; }
    size_t Length() const { return m_length; }
    // Only shortens: FormatBuffer uses it to drop a partial UTF-8 character left at the cut.
    void Truncate(size_t length) { m_length = length; }

private:
    Char* m_buffer = nullptr;
    size_t m_limit = 0;
    size_t m_length = 0;
    // Set when any Put was shortened, even if the sink ended exactly full.
    bool m_cut = false;
    std::basic_string<Char>* m_text = nullptr;
};

enum class Size { None, hh, h, l, ll, I32, I64, I, z, j, t, L, w };

struct Spec
{
    bool left = false, plus = false, space = false, alternate = false, zero = false;
    int width = 0;
    // A precision read from '*' that is negative is also stored as -1, as if none were given.
    int precision = -1;  // -1: none
    Size size = Size::None;
    // Directive letters outside ASCII are stored as '?', which no case handles, so the directive
    // is copied as written.
    char conversion = 0;
};

// Char is either char or wchar_t here, so this tells which of the two the formatter is producing.
template <typename Char>
constexpr bool kWideFormat = sizeof(Char) == sizeof(wchar_t);

// Widens each byte by its value. That is exact for the ASCII text it is given: "0x" prefixes and
// the output of snprintf.
template <typename Char>
std::basic_string<Char> FromAscii(const char* s, size_t n)
{
    return std::basic_string<Char>(s, s + n);
}

// Length of text[0, n) without a trailing character that is cut short.
size_t CompleteUtf8Length(const char* text, size_t n)
{
    // Steps back over trailing continuation bytes (10xxxxxx) to find the lead byte of the last
    // character. If the slice is only continuation bytes, it is returned whole.
    size_t k = n;
    while (k > 0 && n - k < 4 && (static_cast<unsigned char>(text[k - 1]) & 0xC0) == 0x80)
        --k;
    if (k == 0)
        return n;
    unsigned char lead = static_cast<unsigned char>(text[k - 1]);
    // Lead byte ranges give the length of the character it starts. Example: for "a\xC3", n=2, the
    // lead is at index 1 and expects 2 bytes; 1+2 > 2, so the length becomes 1. For the complete
    // "\xE2\x82\xAC", 0+3 = 3, so all 3 bytes stay.
    size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return (k - 1) + expected > n ? k - 1 : n;
}

// The text of a narrow (UTF-8) argument in the output's characters; reads at most maxBytes bytes.
template <typename Char>
std::basic_string<Char> NarrowArgument(const char* s, size_t maxBytes)
{
    // strnlen does not read past maxBytes, so with a precision the argument need not be
    // terminated.
    size_t n = strnlen(s, maxBytes);
    if constexpr (kWideFormat<Char>)
    {
        // Only when the byte limit was reached can the last character be cut short. A shorter
        // string ended at its own terminator.
        if (n == maxBytes)
            n = CompleteUtf8Length(s, n);  // a precision does not leave half a character
        return WideFromUtf8(std::string_view(s, n));
    }
    else
        return std::string(s, n);
}

// The text of a wide argument in the output's characters; reads at most maxChars characters.
template <typename Char>
std::basic_string<Char> WideArgument(const wchar_t* s, size_t maxChars)
{
    // wcsnlen does not read past maxChars; a narrow output may still be cut further to the
    // precision in bytes, back in FormatInto.
    size_t n = wcsnlen(s, maxChars);
    if constexpr (kWideFormat<Char>)
        return std::wstring(s, n);
    else
        return Utf8FromWide(std::wstring_view(s, n));
}

template <typename Char>
void PutPadded(Sink<Char>& sink, const Spec& spec, std::basic_string_view<Char> text)
{
    // Width counts output characters. A text already as long as the width gets no padding.
    size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > text.size() ? spec.width - text.size() : 0;
    if (!spec.left)
        sink.Fill(spec.zero ? Char('0') : Char(' '), pad);
    sink.Put(text);
    if (spec.left)
        sink.Fill(Char(' '), pad);
}

// The sign comes in as negative rather than as part of magnitude, so the most negative 64-bit
// value can still be printed.
template <typename Char>
void PutInteger(Sink<Char>& sink, const Spec& spec, uint64_t magnitude, bool negative, bool isSigned)
{
    unsigned base = 10;
    bool upper = false;
    switch (spec.conversion)
    {
    case 'o': base = 8; break;
    case 'x': base = 16; break;
    case 'X': case 'p': base = 16; upper = true; break;
    default: break;
    }
    const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // 64 digits cover a 64-bit value even in base 8, which needs at most 22.
    char digits[64];
    size_t n = 0;
    // A zero magnitude gives no digits. The default precision of 1 then produces one '0', while an
    // explicit precision of 0 prints nothing, as in C.
    for (uint64_t v = magnitude; v != 0; v /= base)
        digits[n++] = digitSet[v % base];
    size_t precision = spec.precision < 0 ? 1 : static_cast<size_t>(spec.precision);
    // For %p with no precision, the digits are padded to the full pointer width, e.g. 16 on a
    // 64-bit build.
    if (spec.conversion == 'p' && spec.precision < 0)
        precision = 2 * sizeof(void*);
    std::basic_string<Char> prefix;
    if (isSigned)
    {
        if (negative)
            prefix = Char('-');
        else if (spec.plus)
            prefix = Char('+');
        else if (spec.space)
            prefix = Char(' ');
    }
    // "%#x" of 255 gives "0xff". A zero value gets no prefix.
    if (spec.alternate && base == 16 && magnitude != 0)
        prefix += upper ? FromAscii<Char>("0X", 2) : FromAscii<Char>("0x", 2);
    // "%#o" of 8 gives "010". For a zero with precision 0, n is 0 and the precision becomes 1, so
    // "0" is printed.
    if (spec.alternate && base == 8 && precision <= n)
        precision = n + 1;  // the octal form starts with 0
    size_t zeros = precision > n ? precision - n : 0;
    size_t body = prefix.size() + zeros + n;
    size_t pad = spec.width > 0 && static_cast<size_t>(spec.width) > body ? spec.width - body : 0;
    // The 0 flag yields to '-' and to any precision. "%08d" of -42 gives body 3 and pad 5, so the
    // zeros go after the sign: "-0000042". "%8.4d" of -42 gives zeros 2, body 5 and 3 blanks
    // first: "   -0042".
    bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
    if (!spec.left && !zeroPad)
        sink.Fill(Char(' '), pad);
    sink.Put(prefix);
    if (zeroPad)
        sink.Fill(Char('0'), pad);
    sink.Fill(Char('0'), zeros);
    while (n > 0)
        sink.Put(Char(digits[--n]));
    if (spec.left)
        sink.Fill(Char(' '), pad);
}

template <typename Char>
void PutFloat(Sink<Char>& sink, const Spec& spec, va_list* args)
{
    // Rebuilds the directive in narrow form from the parsed fields so snprintf does the
    // floating-point work. A width or precision taken from '*' goes in as digits.
    std::string format = "%";
    if (spec.left) format += '-';
    if (spec.plus) format += '+';
    if (spec.space) format += ' ';
    if (spec.alternate) format += '#';
    if (spec.zero) format += '0';
    if (spec.width > 0) format += std::to_string(spec.width);
    if (spec.precision >= 0) format += '.' + std::to_string(spec.precision);
    if (spec.size == Size::L) format += 'L';
    format += spec.conversion;
    // Generic lambda, so one body serves both double and long double. The first snprintf only
    // measures; the second writes n characters plus the terminator into the string's own storage.
    auto render = [&format](auto value) {
        int n = snprintf(nullptr, 0, format.c_str(), value);
        std::string text(n > 0 ? n : 0, '\0');
        if (n > 0)
            snprintf(text.data(), text.size() + 1, format.c_str(), value);
        return text;
    };
    // Which va_arg type is read must match the caller's argument, so L alone selects long double.
    std::string text = spec.size == Size::L ? render(va_arg(*args, long double)) : render(va_arg(*args, double));
    sink.Put(FromAscii<Char>(text.data(), text.size()));
}

template <typename Char>
int ReadNumber(const Char*& p)
{
    int value = 0;
    while (*p >= Char('0') && *p <= Char('9'))
    {
        // Keeps the value from overflowing int: once it reaches 100000000, further digits are
        // still consumed but no longer change it.
        if (value < 100000000)
            value = value * 10 + (*p - Char('0'));
        ++p;
    }
    return value;
}

// Reads the size prefix at p, if any.
template <typename Char>
Size ReadSize(const Char*& p)
{
    // Advances p only past the size letters it recognises. "I" with neither 64 nor 32 after it is
    // Size::I, and p stays on the next character.
    switch (*p)
    {
    case 'h':
        ++p;
        if (*p == Char('h'))
        {
            ++p;
            return Size::hh;
        }
        return Size::h;
    case 'l':
        ++p;
        if (*p == Char('l'))
        {
            ++p;
            return Size::ll;
        }
        return Size::l;
    case 'I':
        ++p;
        if (p[0] == Char('6') && p[1] == Char('4'))
        {
            p += 2;
            return Size::I64;
        }
        if (p[0] == Char('3') && p[1] == Char('2'))
        {
            p += 2;
            return Size::I32;
        }
        return Size::I;
    case 'z': ++p; return Size::z;
    case 'j': ++p; return Size::j;
    case 't': ++p; return Size::t;
    case 'L': ++p; return Size::L;
    case 'w': ++p; return Size::w;
    default: return Size::None;
    }
}

bool Is64Bit(Size size)
{
    // The l size is not listed: like I32, it stays 32-bit, while I, z, j and t count as 64-bit.
    return size == Size::ll || size == Size::I64 || size == Size::I || size == Size::z || size == Size::j ||
           size == Size::t;
}

// Whether a %s or %c argument is wide: h is narrow, l and w are wide, otherwise the lower-case
// conversion is the format's own width and the upper-case one the other.
template <typename Char>
bool WideArgumentFor(const Spec& spec)
{
    // Examples: in a wide format, %S gives lower = false, which differs from kWideFormat, so the
    // argument is narrow. In a narrow format, %S gives lower = false, which equals kWideFormat, so
    // it is wide.
    if (spec.size == Size::h || spec.size == Size::hh)
        return false;
    if (spec.size == Size::l || spec.size == Size::w)
        return true;
    bool lower = spec.conversion == 's' || spec.conversion == 'c';
    return lower == kWideFormat<Char>;
}

template <typename Char>
void FormatInto(Sink<Char>& sink, const Char* format, va_list* args)
{
    // Kept in the output's character type so a null text can be cut to the precision like any
    // other.
    static const Char kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    const Char* p = format;
    while (*p && !sink.Full())
    {
        if (*p != Char('%'))
        {
            const Char* start = p;
            while (*p && *p != Char('%'))
                ++p;
            sink.Put(start, p - start);
            continue;
        }
        // Kept so an unfinished or unknown directive can be copied out from its '%'.
        const Char* directive = p++;
        Spec spec;
        for (;; ++p)
        {
            if (*p == Char('-')) spec.left = true;
            else if (*p == Char('+')) spec.plus = true;
            else if (*p == Char(' ')) spec.space = true;
            else if (*p == Char('#')) spec.alternate = true;
            else if (*p == Char('0')) spec.zero = true;
            else break;
        }
        // The '*' for width is read before the one for precision, which is the order the arguments
        // come in.
        if (*p == Char('*'))
        {
            ++p;
            spec.width = va_arg(*args, int);
            if (spec.width < 0)
            {
                spec.left = true;
                // A negative width means left-aligned with its absolute value. INT32_MIN has no
                // positive counterpart, so it becomes 0.
                spec.width = spec.width == INT32_MIN ? 0 : -spec.width;
            }
        }
        else
        {
            spec.width = ReadNumber(p);
        }
        if (*p == Char('.'))
        {
            ++p;
            if (*p == Char('*'))
            {
                ++p;
                spec.precision = va_arg(*args, int);
                if (spec.precision < 0)
                    spec.precision = -1;
            }
            else
            {
                spec.precision = ReadNumber(p);
            }
        }
        spec.size = ReadSize(p);
        Char c = *p;
        if (c == 0)
        {
            // The directive runs to the end of the format, so it is copied and formatting stops.
            sink.Put(directive, p - directive);  // an unfinished directive stands as it is
            break;
        }
        ++p;
        // Only ASCII letters are valid conversions; the c > 0 test also keeps a negative narrow
        // char from matching.
        spec.conversion = (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
        switch (spec.conversion)
        {
        case 'd':
        case 'i':
        {
            int64_t value;
            if (Is64Bit(spec.size))
                value = va_arg(*args, long long);
            else if (spec.size == Size::h)
                value = static_cast<short>(va_arg(*args, int));
            else if (spec.size == Size::hh)
                value = static_cast<signed char>(va_arg(*args, int));
            else
                value = va_arg(*args, int);  // l and I32 are 32-bit, as Windows long is
            // Negating in unsigned arithmetic avoids signed overflow. INT64_MIN gives
            // 9223372036854775808.
            uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            PutInteger(sink, spec, magnitude, value < 0, true);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        {
            uint64_t value;
            if (Is64Bit(spec.size))
                value = va_arg(*args, unsigned long long);
            else if (spec.size == Size::h)
                value = static_cast<unsigned short>(va_arg(*args, unsigned));
            else if (spec.size == Size::hh)
                value = static_cast<unsigned char>(va_arg(*args, unsigned));
            else
                value = va_arg(*args, unsigned);
            PutInteger(sink, spec, value, false, false);
            break;
        }
        case 'p':
            PutInteger(sink, spec, reinterpret_cast<uintptr_t>(va_arg(*args, void*)), false, false);
            break;
        case 'c':
        case 'C':
        {
            int value = va_arg(*args, int);
            std::basic_string<Char> text;
            if (WideArgumentFor<Char>(spec))
            {
                wchar_t w = static_cast<wchar_t>(value);
                text = WideArgument<Char>(&w, 1);
            }
            else
            {
                // A narrow character is one byte; outside ASCII it is read as Latin-1.
                text = Char(static_cast<unsigned char>(value));
            }
            // A zero character has length 0 under wcsnlen, so this puts one NUL character in the
            // output rather than nothing.
            if (text.empty())
                text = Char(0);
            // The 0 flag does not apply to text: %c and %s are padded with blanks only.
            spec.zero = false;
            PutPadded(sink, spec, std::basic_string_view<Char>(text));
            break;
        }
        case 's':
        case 'S':
        {
            // With no precision, the limit is SIZE_MAX, so the argument is read up to its
            // terminator.
            size_t limit = spec.precision < 0 ? SIZE_MAX : static_cast<size_t>(spec.precision);
            std::basic_string<Char> text;
            if (WideArgumentFor<Char>(spec))
            {
                const wchar_t* s = va_arg(*args, const wchar_t*);
                if (s)
                    text = WideArgument<Char>(s, limit);
                else
                    text = std::basic_string<Char>(kNull, std::min<size_t>(6, limit));
                if constexpr (!kWideFormat<Char>)
                {
                    // After conversion, one wide character may take several bytes, so the cut is
                    // made in bytes and then moved back to a whole character.
                    if (text.size() > limit)
                        text.resize(CompleteUtf8Length(text.data(), limit));  // precision counts bytes here
                }
            }
            else
            {
                const char* s = va_arg(*args, const char*);
                if (s)
                    text = NarrowArgument<Char>(s, limit);
                else
                    text = std::basic_string<Char>(kNull, std::min<size_t>(6, limit));
            }
            spec.zero = false;
            PutPadded(sink, spec, std::basic_string_view<Char>(text));
            break;
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            PutFloat(sink, spec, args);
            break;
        case 'n':
            (void)va_arg(*args, void*);  // never written to, as on Windows by default
            break;
        case '%':
            sink.Put(Char('%'));
            break;
        default:
            sink.Put(directive, p - directive);  // unknown: the directive stands as it is
            break;
        }
    }
}

template <typename Char>
size_t FormatBuffer(Char* buffer, size_t count, const Char* format, va_list args)
{
    // Nothing is written, not even a terminator, when there is no buffer or no room.
    if (!buffer || count == 0)
        return 0;
    // One place is kept back so the terminator always fits.
    Sink<Char> sink(buffer, count - 1);
    if (format)
    {
        va_list copy;
        // Formatting works on a copy, so the caller's va_list is not consumed.
        va_copy(copy, args);
        FormatInto(sink, format, &copy);
        va_end(copy);
    }
    if constexpr (!kWideFormat<Char>)
    {
        if (sink.Cut())
            sink.Truncate(CompleteUtf8Length(buffer, sink.Length()));  // no half character at the cut
    }
    // A null format leaves the length at 0, so the buffer becomes an empty string.
    buffer[sink.Length()] = 0;
    return sink.Length();
}

template <typename Char>
std::basic_string<Char> FormatString(const Char* format, va_list args)
{
    std::basic_string<Char> text;
    if (!format)
        return text;
    // The sink appends straight into text, which is returned by value.
    Sink<Char> sink(text);
    va_list copy;
    va_copy(copy, args);
    FormatInto(sink, format, &copy);
    va_end(copy);
    return text;
}

// Reads an insert number (one or two digits, 1..99) at p; 0 for "%0"; -1 when p holds no digit.
int ReadInsertNumber(std::wstring_view text, size_t& i)
{
    // "%05" reads as 0, as the first digit alone decides. "%123" reads as 12, and the '3' stays as
    // plain text.
    if (i >= text.size() || text[i] < L'0' || text[i] > L'9')
        return -1;
    int n = text[i++] - L'0';
    if (n == 0)
        return 0;
    if (i < text.size() && text[i] >= L'0' && text[i] <= L'9')
        n = n * 10 + (text[i++] - L'0');
    return n;
}

// Skips a "!format!" after an insert number; returns the format (empty when there is none).
std::wstring_view ReadInsertFormat(std::wstring_view text, size_t& i)
{
    if (i >= text.size() || text[i] != L'!')
        return {};
    size_t end = text.find(L'!', i + 1);
    // Without a closing '!', i is left on the opening one, and FormatInserts copies it as ordinary
    // text.
    if (end == std::wstring_view::npos)
        return {};
    std::wstring_view format = text.substr(i + 1, end - i - 1);
    i = end + 1;
    return format;
}

// Applies the flags, width and precision of an insert's "!format!" to the insert text; every
// insert is a text, whatever conversion the format names.
std::wstring ApplyInsertFormat(std::wstring_view format, const std::wstring& insert)
{
    std::wstring spec = L"%";
    for (wchar_t c : format)
    {
        // Only '-', '.' and digits are kept; '+', blank and '#' are dropped, and the first other
        // character, the conversion letter, ends the scan. "-10s" becomes "%-10ls", and "08d"
        // becomes "%08ls", whose zero flag the %s path then ignores.
        if (c == L'-' || c == L'.' || (c >= L'0' && c <= L'9'))
            spec += c;
        else if (c == L'+' || c == L' ' || c == L'#')
            continue;
        else
            break;
    }
    spec += L"ls";
    return FormatW(spec.c_str(), insert.c_str());
}

}  // namespace

size_t FormatBufferVW(wchar_t* buffer, size_t count, const wchar_t* format, va_list args)
{
    return FormatBuffer(buffer, count, format, args);
}

size_t FormatBufferW(wchar_t* buffer, size_t count, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t n = FormatBuffer(buffer, count, format, args);
    va_end(args);
    return n;
}

size_t FormatBufferVA(char* buffer, size_t count, const char* format, va_list args)
{
    return FormatBuffer(buffer, count, format, args);
}

size_t FormatBufferA(char* buffer, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t n = FormatBuffer(buffer, count, format, args);
    va_end(args);
    return n;
}

std::wstring FormatVW(const wchar_t* format, va_list args)
{
    return FormatString(format, args);
}

std::wstring FormatW(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring text = FormatString(format, args);
    va_end(args);
    return text;
}

std::string FormatVA(const char* format, va_list args)
{
    return FormatString(format, args);
}

std::string FormatA(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatString(format, args);
    va_end(args);
    return text;
}

std::wstring FormatInserts(std::wstring_view text, const std::vector<std::wstring>& inserts)
{
    std::wstring out;
    // Reserving the source length is only a guess: inserts can make the result longer or shorter.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size())
    {
        size_t percent = text.find(L'%', i);
        if (percent == std::wstring_view::npos)
        {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, percent - i));
        i = percent + 1;
        // A '%' at the very end is kept as it is.
        if (i >= text.size())
        {
            out += L'%';
            break;
        }
        int n = ReadInsertNumber(text, i);
        if (n == 0)
            break;  // %0 ends the text
        if (n > 0)
        {
            std::wstring_view format = ReadInsertFormat(text, i);
            const std::wstring empty;
            // An insert number beyond the vector gives the empty text rather than an error.
            const std::wstring& insert = static_cast<size_t>(n) <= inserts.size() ? inserts[n - 1] : empty;
            if (format.empty())
                out += insert;
            else
                out += ApplyInsertFormat(format, insert);
            continue;
        }
        wchar_t c = text[i++];
        switch (c)
        {
        case L'n': out += L"\r\n"; break;
        case L'r': out += L'\r'; break;
        case L't': out += L'\t'; break;
        default: out += c; break;  // %% % . ! and a blank stand for themselves
        }
    }
    return out;
}

unsigned CountInserts(std::wstring_view text)
{
    unsigned count = 0;
    size_t i = 0;
    while (i < text.size())
    {
        size_t percent = text.find(L'%', i);
        if (percent == std::wstring_view::npos)
            break;
        i = percent + 1;
        // Parsing follows FormatInserts step by step, so both agree on which '%' begins an insert.
        // "%1 %3" gives 3, and a trailing '%' ends the loop.
        int n = ReadInsertNumber(text, i);
        if (n == 0)
            break;
        if (n > 0)
        {
            ReadInsertFormat(text, i);
            if (static_cast<unsigned>(n) > count)
                count = n;
        }
        else if (i < text.size())
        {
            ++i;  // the escaped character, "%%" included
        }
    }
    return count;
}
