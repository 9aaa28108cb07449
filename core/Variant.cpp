// Variant values and their conversions, the same in every locale.
#include "core/Variant.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include "platform/Calendar.h"

namespace {

// Day number of 1899-12-30, the day 0 of a DATE.
constexpr int64_t kEpochDays = DaysFromCivil(1899, 12, 30);
// Bounds in DATE days, checked by PartsFromDate and ChangeType. A value is rejected at or below
// kMinDate - 1 or at or above kMaxDate. Anything strictly between -657435 and -657434 still passes
// as a time on the lowest day, because a negative date's fraction counts forward from its whole
// day.
constexpr double kMinDate = -657434.0;    // 0100-01-01
constexpr double kMaxDate = 2958466.0;    // 10000-01-01 (exclusive)

// A source value reduced to one of three exact forms.
struct Number
{
    // Only the field named by kind holds the value, and every filler sets one field plus kind. A
    // default Number is a Signed zero, which is what a VT_EMPTY source converts from.
    enum Kind { Signed, Unsigned, Real } kind = Signed;
    int64_t s = 0;
    uint64_t u = 0;
    double r = 0;
};

// Only these four ASCII characters count as blanks. Any other space character stays in the text
// and makes number, date and boolean parsing fail.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// Text made only of blanks comes back empty, which every parser below treats as a failure.
std::wstring Trim(const std::wstring& text)
{
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b]))
        ++b;
    while (e > b && IsBlank(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

// Decimal number text: sign, digits, optional fraction and exponent; no other characters.
bool ParseNumber(const std::wstring& raw, Number& n)
{
    // Surrounding blanks are allowed, so " 12 " parses as 12.
    std::wstring text = Trim(raw);
    if (text.empty())
        return false;
    std::string narrow;
    bool integral = true, digits = false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        wchar_t c = text[i];
        if (c >= L'0' && c <= L'9')
            digits = true;
        else if (c == L'.' || c == L'e' || c == L'E')
            integral = false;
        else if (c == L'+' || c == L'-')
        {
            // A sign may stand only first or right after an exponent letter, so "1e-5" passes
            // while "1-2" and "+-1" fail here.
            if (i != 0 && text[i - 1] != L'e' && text[i - 1] != L'E')
                return false;
        }
        else
            return false;
        // The cast keeps the character, because only ASCII digits, signs, '.', 'e' and 'E' get
        // this far.
        narrow.push_back((char)c);
    }
    if (!digits)
        return false;
    const char* first = narrow.c_str();
    const char* last = first + narrow.size();
    // std::from_chars accepts a leading '-' but never '+', so a leading '+' is skipped here for
    // both the integer and the real parse.
    if (*first == '+')
        ++first;
    // Text with no '.', 'e' or 'E' is first tried as an exact 64-bit integer. Large integers such
    // as 18446744073709551615 therefore keep every digit instead of passing through a double.
    if (integral)
    {
        bool negative = *first == '-';
        // The magnitude is read unsigned, so the sign is stripped here and applied below.
        const char* p = negative ? first + 1 : first;
        uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(p, last, magnitude);
        if (ec == std::errc() && end == last)
        {
            if (!negative)
            {
                n.kind = Number::Unsigned;
                n.u = magnitude;
            }
            else if (magnitude <= (uint64_t)std::numeric_limits<int64_t>::max() + 1)
            {
                n.kind = Number::Signed;
                // The negation is done in unsigned arithmetic, so a magnitude of
                // 9223372036854775808 wraps to INT64_MIN without signed overflow.
                n.s = (int64_t)(0 - magnitude);
            }
            else
            {
                // A negative magnitude beyond INT64_MIN, such as -18446744073709551615, can only
                // be held approximately as a real.
                n.kind = Number::Real;
                n.r = -(double)magnitude;
            }
            return true;
        }
        // An integer too long for 64 bits falls through to the real parse, so
        // "99999999999999999999" becomes the real 1e20. Any other error fails the whole text.
        if (ec != std::errc::result_out_of_range)
            return false;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // Leftover characters make the whole text fail, as in "1.2.3", where parsing stops at the
    // second '.'.
    if (end != last || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return false;
    if (ec == std::errc::result_out_of_range)
        value = std::numeric_limits<double>::infinity();  // reported as overflow by the target
    n.kind = Number::Real;
    n.r = value;
    return true;
}

// Integer target ranges as (min, max) in the widest forms.
struct Range
{
    // For signed targets smin and smax are used and umax is 0; for unsigned targets only umax
    // matters.
    bool isSigned;
    int64_t smin;
    int64_t smax;
    uint64_t umax;
};

// Every type not listed, VT_UI8 included, gets the full unsigned 64-bit range.
Range RangeOf(VARTYPE vt)
{
    switch (vt)
    {
    case VT_I1: return {true, INT8_MIN, INT8_MAX, 0};
    case VT_I2: return {true, INT16_MIN, INT16_MAX, 0};
    case VT_I4:
    case VT_INT: return {true, INT32_MIN, INT32_MAX, 0};
    case VT_I8: return {true, INT64_MIN, INT64_MAX, 0};
    case VT_UI1: return {false, 0, 0, UINT8_MAX};
    case VT_UI2: return {false, 0, 0, UINT16_MAX};
    case VT_UI4:
    case VT_UINT: return {false, 0, 0, UINT32_MAX};
    default: return {false, 0, 0, UINT64_MAX};  // VT_UI8
    }
}

// Rounds a real half to even into an exact signed or unsigned value; false when out of range.
bool RoundReal(double r, Number& n)
{
    // Infinity and NaN cannot be rounded, so they report as out of range, which ToInteger turns
    // into DISP_E_OVERFLOW.
    if (!std::isfinite(r))
        return false;
    double rounded = std::nearbyint(r);  // the default rounding mode is to nearest, ties to even
    // Ties go to even, so 2.5 becomes 2 and 3.5 becomes 4. A value like -0.4 rounds to -0.0, which
    // compares equal to 0 and so is stored as unsigned 0.
    if (rounded >= 0)
    {
        // 2^64 is the first unrepresentable value; every whole double below it fits uint64_t.
        if (rounded >= 18446744073709551616.0)
            return false;
        n.kind = Number::Unsigned;
        n.u = (uint64_t)rounded;
    }
    else
    {
        // -2^63 is exactly INT64_MIN and still fits; anything lower fails.
        if (rounded < -9223372036854775808.0)
            return false;
        n.kind = Number::Signed;
        n.s = (int64_t)rounded;
    }
    return true;
}

// Reals are first rounded into an exact integer, then checked in 64 bits against RangeOf. For
// example, a real 127.5 rounds to 128 and overflows VT_I1, while 126.5 rounds to 126 and fits.
HRESULT ToInteger(Number n, VARTYPE vt, Variant& out)
{
    if (n.kind == Number::Real && !RoundReal(n.r, n))
        return DISP_E_OVERFLOW;
    Range range = RangeOf(vt);
    if (range.isSigned)
    {
        int64_t v;
        // An unsigned value above the signed maximum cannot fit, e.g. unsigned 200 for VT_I1,
        // whose maximum is 127.
        if (n.kind == Number::Unsigned)
        {
            if (n.u > (uint64_t)range.smax)
                return DISP_E_OVERFLOW;
            v = (int64_t)n.u;
        }
        else
            v = n.s;
        if (v < range.smin || v > range.smax)
            return DISP_E_OVERFLOW;
        // VT_INT is range-checked as 32 bits and built with the same maker as VT_I4.
        switch (vt)
        {
        case VT_I1: out = Variant::FromI1((int8_t)v); break;
        case VT_I2: out = Variant::FromI2((int16_t)v); break;
        case VT_I8: out = Variant::FromI8(v); break;
        case VT_INT:
        case VT_I4: out = Variant::FromI4((int32_t)v); break;
        }
        return S_OK;
    }
    uint64_t v;
    if (n.kind == Number::Signed)
    {
        // Any negative signed value overflows an unsigned target, even -1 into VT_UI8.
        if (n.s < 0)
            return DISP_E_OVERFLOW;
        v = (uint64_t)n.s;
    }
    else
        v = n.u;
    if (v > range.umax)
        return DISP_E_OVERFLOW;
    switch (vt)
    {
    case VT_UI1: out = Variant::FromUI1((uint8_t)v); break;
    case VT_UI2: out = Variant::FromUI2((uint16_t)v); break;
    case VT_UINT:
    case VT_UI4: out = Variant::FromUI4((uint32_t)v); break;
    // Reached for VT_UI8, the one unsigned target not listed.
    default: out = Variant::FromUI8(v); break;
    }
    return S_OK;
}

// Integers beyond 2^53 lose low digits in this conversion. Its callers use it only where a double
// is the target or only zero versus nonzero matters.
double RealOf(const Number& n)
{
    switch (n.kind)
    {
    case Number::Signed: return (double)n.s;
    case Number::Unsigned: return (double)n.u;
    default: return n.r;
    }
}

// precision is the number of significant digits in the %g style: 7 for VT_R4 and 15 for VT_R8. So
// a float 0.1 prints as "0.1", and 1e20 as "1E+20" after the exponent letter is raised. If
// to_chars fails, the text is empty.
std::wstring RealText(double v, int precision)
{
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, precision);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    std::wstring wide;
    for (char c : text)
        wide.push_back(c == 'e' ? L'E' : (wchar_t)c);
    return wide;
}

// Splits the scaled value into whole units and four fraction digits, trimming trailing zeros. For
// example, 15000 gives "1.5", -12345 gives "-1.2345" and 20000 gives "2".
std::wstring CurrencyText(int64_t scaled)
{
    bool negative = scaled < 0;
    // Negating after the cast to unsigned keeps INT64_MIN representable, since its magnitude
    // exceeds INT64_MAX.
    uint64_t magnitude = negative ? 0 - (uint64_t)scaled : (uint64_t)scaled;
    std::wstring text = std::to_wstring(magnitude / 10000);
    unsigned fraction = (unsigned)(magnitude % 10000);
    if (fraction)
    {
        wchar_t digits[8];
        // %04u keeps the fraction's leading zeros, so 5 gives ".0005". The buffer of 8 holds the
        // dot, four digits and the terminator.
        swprintf(digits, 8, L".%04u", fraction);
        std::wstring f = digits;
        while (f.back() == L'0')
            f.pop_back();
        text += f;
    }
    return negative ? L"-" + text : text;
}

// Picks one of three forms: a time of day alone when the whole-day part is zero and the time is
// not midnight, the date alone at midnight, and otherwise both. Milliseconds are never shown, so
// 0.5 prints "12:00:00". Returns false when PartsFromDate rejects the value.
bool DateText(DATE date, std::wstring& text)
{
    DateParts p;
    if (!PartsFromDate(date, p))
        return false;
    wchar_t buffer[40];
    bool midnight = p.hour == 0 && p.minute == 0 && p.second == 0;
    if (std::trunc(date) == 0 && !midnight)
        swprintf(buffer, 40, L"%02d:%02d:%02d", p.hour, p.minute, p.second);
    else if (midnight)
        swprintf(buffer, 40, L"%04d-%02d-%02d", p.year, p.month, p.day);
    else
        swprintf(buffer, 40, L"%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
    text = buffer;
    return true;
}

// Reads fixed-width digits; false unless exactly `count` digits are there.
bool Digits(const std::wstring& s, size_t& i, size_t count, int& value)
{
    // On failure i is left wherever the scan stopped, so callers give up on the whole text.
    value = 0;
    for (size_t k = 0; k < count; ++k, ++i)
    {
        if (i >= s.size() || s[i] < L'0' || s[i] > L'9')
            return false;
        value = value * 10 + (s[i] - L'0');
    }
    return true;
}

// Accepts HH:MM with an optional :SS, exactly two digits each. Omitted seconds keep the value
// already in p, which is 0 for a fresh DateParts. Milliseconds are never read.
bool ParseTime(const std::wstring& s, size_t& i, DateParts& p)
{
    if (!Digits(s, i, 2, p.hour) || i >= s.size() || s[i++] != L':' || !Digits(s, i, 2, p.minute))
        return false;
    if (i < s.size() && s[i] == L':')
    {
        ++i;
        if (!Digits(s, i, 2, p.second))
            return false;
    }
    // Ranges are checked after parsing, so "24:00" and "12:60" fail.
    return p.hour < 24 && p.minute < 60 && p.second < 60;
}

// Two shapes are accepted. A time alone, recognised by ':' as the third character, becomes a
// fraction of day 0. Otherwise the text must be YYYY-MM-DD, optionally followed by one space or
// 'T' and a time, with nothing after it.
bool ParseDate(const std::wstring& raw, DATE& date)
{
    std::wstring s = Trim(raw);
    DateParts p;
    size_t i = 0;
    if (s.size() >= 5 && s[2] == L':')
    {
        if (!ParseTime(s, i, p) || i != s.size())
            return false;
        // "12:30" gives 45000 / 86400 = 0.520833..., a time on the epoch day.
        date = (p.hour * 3600.0 + p.minute * 60.0 + p.second) / 86400.0;
        return true;
    }
    if (!Digits(s, i, 4, p.year) || i >= s.size() || s[i++] != L'-' || !Digits(s, i, 2, p.month) ||
        i >= s.size() || s[i++] != L'-' || !Digits(s, i, 2, p.day))
        return false;
    if (i < s.size())
    {
        if (s[i] != L' ' && s[i] != L'T')
            return false;
        ++i;
        if (!ParseTime(s, i, p) || i != s.size())
            return false;
    }
    // DateFromParts checks calendar validity, such as a day beyond the month's length, and the
    // 100..9999 year range.
    return DateFromParts(p, date);
}

// The words match regardless of ASCII case, so "TRUE" and " #False# " both parse. Any other text
// must be a number, which is true when nonzero, so "0.0" is false and "-2" is true.
bool ParseBool(const std::wstring& raw, bool& value)
{
    std::wstring text = Trim(raw);
    std::wstring lower;
    for (wchar_t c : text)
        lower.push_back((c >= L'A' && c <= L'Z') ? c + 32 : c);
    if (lower == L"true" || lower == L"#true#")
    {
        value = true;
        return true;
    }
    if (lower == L"false" || lower == L"#false#")
    {
        value = false;
        return true;
    }
    Number n;
    if (!ParseNumber(text, n))
        return false;
    value = RealOf(n) != 0;
    return true;
}

// The types ChangeType accepts on either side; anything else gives DISP_E_BADVARTYPE before any
// conversion is tried.
bool Supported(VARTYPE vt)
{
    switch (vt)
    {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_ERROR: case VT_BOOL: case VT_I1: case VT_UI1: case VT_UI2:
    case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

}  // namespace

bool DateFromParts(const DateParts& p, DATE& date)
{
    // All range checks come before the calendar math, so date is untouched on failure.
    if (p.year < 100 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
        p.day > (int)DaysInMonth(p.year, (unsigned)p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 ||
        p.second < 0 || p.second > 59 || p.millisecond < 0 || p.millisecond > 999)
        return false;
    int64_t days = DaysFromCivil(p.year, (unsigned)p.month, (unsigned)p.day) - kEpochDays;
    double fraction = (p.hour * 3600000.0 + p.minute * 60000.0 + p.second * 1000.0 + p.millisecond) / 86400000.0;
    // Before the epoch the fraction is subtracted, because a negative DATE's time counts forward
    // from its whole day. Noon on the day before the epoch has days -1 and fraction 0.5, giving
    // -1.5, which PartsFromDate reads back as day -1 plus 12 hours.
    date = days >= 0 ? (double)days + fraction : (double)days - fraction;
    return true;
}

bool PartsFromDate(DATE date, DateParts& p)
{
    if (!std::isfinite(date) || date <= kMinDate - 1 || date >= kMaxDate)
        return false;
    double whole = std::trunc(date);
    int64_t days = (int64_t)whole;
    // The time is the distance from the whole day, whatever the sign, rounded to the nearest
    // millisecond.
    int64_t ms = std::llround(std::fabs(date - whole) * 86400000.0);
    // Rounding can reach a full day, e.g. a time less than half a millisecond before midnight.
    // That carries into the next day at 00:00:00.000.
    if (ms >= 86400000)
    {
        ms -= 86400000;
        days += 1;
    }
    int64_t y;
    unsigned m, d;
    CivilFromDays(days + kEpochDays, y, m, d);
    // The carry can push a value just below kMaxDate into year 10000, which fails here.
    if (y < 100 || y > 9999)
        return false;
    p.year = (int)y;
    p.month = (int)m;
    p.day = (int)d;
    p.hour = (int)(ms / 3600000);
    p.minute = (int)(ms / 60000 % 60);
    p.second = (int)(ms / 1000 % 60);
    p.millisecond = (int)(ms % 1000);
    return true;
}

// Copying m_int copies the union's eight bytes, so integer, unsigned and real values all carry
// over.
Variant::Variant(const Variant& other) : m_vt(other.m_vt), m_int(other.m_int), m_text(other.m_text) {}

// The moved-from value becomes VT_EMPTY.
Variant::Variant(Variant&& other) noexcept : m_vt(other.m_vt), m_int(other.m_int), m_text(std::move(other.m_text))
{
    other.m_vt = VT_EMPTY;
    other.m_int = 0;
}

Variant& Variant::operator=(const Variant& other)
{
    if (this != &other)
    {
        m_vt = other.m_vt;
        m_int = other.m_int;
        m_text = other.m_text;
    }
    return *this;
}

// Besides giving up its value, the source is reset to VT_EMPTY with empty text.
Variant& Variant::operator=(Variant&& other) noexcept
{
    if (this != &other)
    {
        m_vt = other.m_vt;
        m_int = other.m_int;
        m_text = std::move(other.m_text);
        other.m_vt = VT_EMPTY;
        other.m_int = 0;
        other.m_text.clear();
    }
    return *this;
}

Variant::~Variant() = default;

Variant::Variant(std::wstring text) : m_vt(VT_BSTR), m_int(0), m_text(std::move(text)) {}

Variant::Variant(const wchar_t* text) : m_vt(VT_BSTR), m_int(0), m_text(text ? text : L"") {}

Variant Variant::Null()
{
    Variant v;
    v.m_vt = VT_NULL;
    return v;
}

// Signed makers store through m_int with sign extension, which GetInteger returns. FromCurrency
// stores the value already multiplied by 10000.
#define TAV_SIGNED_MAKER(fn, vt, type) \
    Variant Variant::fn(type value)    \
    {                                  \
        Variant v;                     \
        v.m_vt = vt;                   \
        v.m_int = (int64_t)value;      \
        return v;                      \
    }
// Unsigned makers store through m_uint, which GetUnsigned reads back.
#define TAV_UNSIGNED_MAKER(fn, vt, type) \
    Variant Variant::fn(type value)      \
    {                                    \
        Variant v;                       \
        v.m_vt = vt;                     \
        v.m_uint = (uint64_t)value;      \
        return v;                        \
    }
TAV_SIGNED_MAKER(FromI1, VT_I1, int8_t)
TAV_SIGNED_MAKER(FromI2, VT_I2, int16_t)
TAV_SIGNED_MAKER(FromI4, VT_I4, int32_t)
TAV_SIGNED_MAKER(FromI8, VT_I8, int64_t)
TAV_SIGNED_MAKER(FromCurrency, VT_CY, int64_t)
TAV_UNSIGNED_MAKER(FromUI1, VT_UI1, uint8_t)
TAV_UNSIGNED_MAKER(FromUI2, VT_UI2, uint16_t)
TAV_UNSIGNED_MAKER(FromUI4, VT_UI4, uint32_t)
TAV_UNSIGNED_MAKER(FromUI8, VT_UI8, uint64_t)
#undef TAV_SIGNED_MAKER
#undef TAV_UNSIGNED_MAKER

Variant Variant::FromR4(float value)
{
    Variant v;
    v.m_vt = VT_R4;
    v.m_real = value;
    return v;
}

Variant Variant::FromR8(double value)
{
    Variant v;
    v.m_vt = VT_R8;
    v.m_real = value;
    return v;
}

Variant Variant::FromDate(DATE value)
{
    Variant v;
    v.m_vt = VT_DATE;
    v.m_real = value;
    return v;
}

Variant Variant::FromBool(bool value)
{
    Variant v;
    v.m_vt = VT_BOOL;
    // Stored as -1 or 0, so GetInteger gives -1 or 0 and text conversion gives "-1" or "0".
    v.m_int = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

Variant Variant::FromText(std::wstring text)
{
    return Variant(std::move(text));
}

void Variant::Clear()
{
    m_vt = VT_EMPTY;
    m_int = 0;
    m_text.clear();
}

int64_t Variant::GetInteger() const
{
    switch (m_vt)
    {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT: case VT_BOOL: case VT_CY:
        return m_int;
    default:
        return 0;
    }
}

uint64_t Variant::GetUnsigned() const
{
    switch (m_vt)
    {
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
        return m_uint;
    default:
        return 0;
    }
}

double Variant::GetReal() const
{
    return (m_vt == VT_R4 || m_vt == VT_R8 || m_vt == VT_DATE) ? m_real : 0.0;
}

// text is left unchanged when the conversion fails.
HRESULT Variant::ToText(std::wstring& text) const
{
    Variant out;
    HRESULT hr = ChangeType(VT_BSTR, out);
    if (SUCCEEDED(hr))
        text = out.m_text;
    return hr;
}

// The order of checks decides the result: unsupported types, then an identity copy, then VT_EMPTY
// as target (always succeeds), then the null and error rules, then text output, then text parsed
// as a date or boolean. Every other pair goes through one Number.
HRESULT Variant::ChangeType(VARTYPE to, Variant& out) const
{
    if (!Supported(to) || !Supported(m_vt))
        return DISP_E_BADVARTYPE;
    // Identity covers VT_NULL and VT_ERROR too, so these two convert only to themselves and to
    // VT_EMPTY.
    if (to == m_vt)
    {
        out = *this;
        return S_OK;
    }
    if (to == VT_EMPTY)
    {
        out.Clear();
        return S_OK;
    }
    if (m_vt == VT_NULL || m_vt == VT_ERROR || to == VT_ERROR)
        return DISP_E_TYPEMISMATCH;
    // Only VT_EMPTY becomes VT_NULL; every other source is a mismatch.
    if (to == VT_NULL)
    {
        if (m_vt != VT_EMPTY)
            return DISP_E_TYPEMISMATCH;
        out = Null();
        return S_OK;
    }

    if (to == VT_BSTR)
    {
        std::wstring text;
        switch (m_vt)
        {
        // An empty source gives empty text.
        case VT_EMPTY: break;
        case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT: case VT_BOOL:
            text = std::to_wstring(m_int);
            break;
        case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
            text = std::to_wstring(m_uint);
            break;
        case VT_R4: text = RealText(m_real, 7); break;
        case VT_R8: text = RealText(m_real, 15); break;
        case VT_CY: text = CurrencyText(m_int); break;
        case VT_DATE:
            // A DATE outside the years 100..9999 cannot be printed and reports overflow.
            if (!DateText(m_real, text))
                return DISP_E_OVERFLOW;
            break;
        default: return DISP_E_TYPEMISMATCH;
        }
        out = Variant(std::move(text));
        return S_OK;
    }

    if (m_vt == VT_BSTR && to == VT_DATE)
    {
        DATE date;
        if (!ParseDate(m_text, date))
            return DISP_E_TYPEMISMATCH;
        out = FromDate(date);
        return S_OK;
    }
    if (m_vt == VT_BSTR && to == VT_BOOL)
    {
        bool value;
        if (!ParseBool(m_text, value))
            return DISP_E_TYPEMISMATCH;
        out = FromBool(value);
        return S_OK;
    }

    // Everything else goes through one exact number.
    Number n;
    switch (m_vt)
    {
    // An empty source stays a Signed zero, so it converts to 0, 0.0, false or a zero currency.
    case VT_EMPTY: break;
    // A VT_BOOL source enters as -1 or 0, so true converts to -1 in signed targets and overflows
    // unsigned ones.
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT: case VT_BOOL:
        n.kind = Number::Signed;
        n.s = m_int;
        break;
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
        n.kind = Number::Unsigned;
        n.u = m_uint;
        break;
    // A DATE converts as its plain day count, so noon on day 1 becomes the real 1.5 or the integer
    // 2.
    case VT_R4: case VT_R8: case VT_DATE:
        n.kind = Number::Real;
        n.r = m_real;
        break;
    case VT_CY:
        // Real targets get the quotient as a double. A boolean only needs to know whether the
        // scaled value is zero, and keeps Number's default Signed kind.
        if (to == VT_R4 || to == VT_R8 || to == VT_DATE)
        {
            n.kind = Number::Real;
            n.r = (double)m_int / 10000.0;
        }
        else if (to == VT_BOOL)
            n.s = m_int;
        else
        {
            // Whole units, half to even, without passing through a double.
            int64_t q = m_int / 10000, r = m_int % 10000;
            // C++ division truncates toward zero, so r carries the sign of m_int. 25000 gives q 2
            // and r 5000 and stays 2; 35000 becomes 4; -35000 becomes -4; -25000 stays -2.
            if (r > 5000 || (r == 5000 && (q & 1)))
                ++q;
            else if (r < -5000 || (r == -5000 && (q & 1)))
                --q;
            n.s = q;
        }
        break;
    case VT_BSTR:
        // Text for numeric targets must be a plain decimal number, so dates and words like "true"
        // fail here.
        if (!ParseNumber(m_text, n))
            return DISP_E_TYPEMISMATCH;
        break;
    default:
        return DISP_E_TYPEMISMATCH;
    }

    switch (to)
    {
    case VT_BOOL:
        out = FromBool(RealOf(n) != 0 || (n.kind == Number::Signed && n.s != 0) ||
                       (n.kind == Number::Unsigned && n.u != 0));
        return S_OK;
    case VT_R4:
    {
        double r = RealOf(n);
        // Values beyond the float range overflow instead of becoming infinity; finite values
        // within it round to the nearest float.
        if (!std::isfinite(r) || std::fabs(r) > FLT_MAX)
            return DISP_E_OVERFLOW;
        out = FromR4((float)r);
        return S_OK;
    }
    case VT_R8:
    {
        double r = RealOf(n);
        if (!std::isfinite(r))
            return DISP_E_OVERFLOW;
        out = FromR8(r);
        return S_OK;
    }
    case VT_DATE:
    {
        double r = RealOf(n);
        // Same bounds that PartsFromDate checks first.
        if (!std::isfinite(r) || r <= kMinDate - 1 || r >= kMaxDate)
            return DISP_E_OVERFLOW;
        out = FromDate(r);
        return S_OK;
    }
    case VT_CY:
    {
        if (m_vt == VT_CY)
        {
            out = *this;
            return S_OK;
        }
        if (n.kind == Number::Real)
        {
            // The real is scaled to ten-thousandths and rounded half to even, so 1.23456 becomes
            // 12346, that is 1.2346. The accepted range is -2^63 up to, but excluding, 2^63.
            double scaled = std::nearbyint(n.r * 10000.0);
            if (!std::isfinite(scaled) || scaled >= 9223372036854775808.0 || scaled < -9223372036854775808.0)
                return DISP_E_OVERFLOW;
            out = FromCurrency((int64_t)scaled);
            return S_OK;
        }
        // INT64_MAX / 10000 is 922337203685477, so the multiplication below cannot overflow; the
        // negative bound is its mirror.
        constexpr int64_t limit = INT64_MAX / 10000;
        if (n.kind == Number::Unsigned ? n.u > (uint64_t)limit : (n.s > limit || n.s < -limit))
            return DISP_E_OVERFLOW;
        out = FromCurrency((n.kind == Number::Unsigned ? (int64_t)n.u : n.s) * 10000);
        return S_OK;
    }
    default:
        // Only integer targets remain here, since every other supported target returned above.
        return ToInteger(n, to, out);
    }
}

bool Variant::operator==(const Variant& other) const
{
    if (m_vt != other.m_vt)
        return false;
    switch (m_vt)
    {
    case VT_EMPTY: case VT_NULL: return true;
    case VT_BSTR: return m_text == other.m_text;
    case VT_R4: case VT_R8: case VT_DATE: return m_real == other.m_real;
    // Every other type compares by the union's 64-bit pattern; types already match, so no
    // cross-type comparison happens.
    default: return m_int == other.m_int;
    }
}
