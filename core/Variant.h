// Variant: a typed value as the catalogue, the search provider and the replies exchange it
// (automation-style type numbers, dates as days since 1899-12-30).
#pragma once
#include <cstdint>
#include <string>
#include "core/Status.h"
#include "platform/WinTypes.h"

typedef uint16_t VARTYPE;
enum : VARTYPE
{
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
};

// Days since 1899-12-30 00:00; the fraction is the time of day (for negative dates the fraction
// counts forward from the day, as automation dates do).
typedef double DATE;
typedef int16_t VARIANT_BOOL;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Broken-down calendar time of a DATE (no time zone: a DATE is whatever local or UTC time it was made from).
struct DateParts
{
    int year = 1899;
    int month = 12;  // 1..12
    int day = 30;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Valid for years 100..9999; false (and date untouched) otherwise or for an impossible day.
TAVFLOW_API bool DateFromParts(const DateParts& parts, DATE& date);
// Rounds to the nearest millisecond; false outside 100..9999.
TAVFLOW_API bool PartsFromDate(DATE date, DateParts& parts);

class TAVFLOW_API Variant
{
public:
    Variant() noexcept : m_vt(VT_EMPTY), m_int(0) {}
    Variant(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant();

    // Text values (VT_BSTR).
    explicit Variant(std::wstring text);
    explicit Variant(const wchar_t* text);  // null is the empty text

    static Variant Null();
    static Variant FromI1(int8_t v);
    static Variant FromI2(int16_t v);
    static Variant FromI4(int32_t v);
    static Variant FromI8(int64_t v);
    static Variant FromUI1(uint8_t v);
    static Variant FromUI2(uint16_t v);
    static Variant FromUI4(uint32_t v);
    static Variant FromUI8(uint64_t v);
    static Variant FromR4(float v);
    static Variant FromR8(double v);
    // Currency: the value times 10000.
    static Variant FromCurrency(int64_t scaled);
    static Variant FromDate(DATE v);
    static Variant FromBool(bool v);
    static Variant FromText(std::wstring text);

    VARTYPE Type() const { return m_vt; }
    bool IsEmpty() const { return m_vt == VT_EMPTY; }
    bool IsNull() const { return m_vt == VT_NULL; }
    void Clear();  // back to VT_EMPTY

    // The stored value of the matching type; 0 / empty text when the type differs.
    int64_t GetInteger() const;     // VT_I1, VT_I2, VT_I4, VT_I8, VT_INT, VT_BOOL (-1/0), VT_CY (scaled)
    uint64_t GetUnsigned() const;   // VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_UINT
    double GetReal() const;         // VT_R4, VT_R8, VT_DATE
    DATE GetDate() const { return m_vt == VT_DATE ? m_real : 0.0; }
    bool GetBool() const { return m_vt == VT_BOOL && m_int != 0; }
    const std::wstring& GetText() const { return m_text; }  // VT_BSTR

    // Converts into `to` with the neutral rules described in docs/files-and-plugins.md;
    // S_OK, DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW or DISP_E_BADVARTYPE. out is set only on success.
    HRESULT ChangeType(VARTYPE to, Variant& out) const;
    // ChangeType to VT_BSTR.
    HRESULT ToText(std::wstring& text) const;

    // Same type and same value (text compared exactly).
    bool operator==(const Variant& other) const;
    bool operator!=(const Variant& other) const { return !(*this == other); }

private:
    VARTYPE m_vt;
    union
    {
        int64_t m_int;
        uint64_t m_uint;
        double m_real;
    };
    std::wstring m_text;
};
