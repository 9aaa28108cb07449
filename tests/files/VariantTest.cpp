// Variant conversions: the one set of rules replies and the catalogue use for values.
#include <gtest/gtest.h>

#include <cmath>
#include "core/Variant.h"

namespace {

struct TextCase
{
    const char* label;
    Variant value;
    const wchar_t* text;
};

class VariantToText : public ::testing::TestWithParam<TextCase> {};

// The text starts as "unchanged", so a ToText that returns S_OK without writing is caught.
TEST_P(VariantToText, GivesText)
{
    std::wstring text = L"unchanged";
    ASSERT_EQ(GetParam().value.ToText(text), S_OK);
    EXPECT_EQ(text, GetParam().text);
}

// DateFromParts is checked here, so a refused date fails the test in the helper, and -1 is what
// the case then receives.
DATE Date(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0)
{
    DateParts parts;
    parts.year = y;
    parts.month = m;
    parts.day = d;
    parts.hour = hh;
    parts.minute = mm;
    parts.second = ss;
    DATE date = -1;
    EXPECT_TRUE(DateFromParts(parts, date));
    return date;
}

// true prints as -1; currency is scaled by 10000, so 125000 gives 12.5 and -5 gives -0.0005;
// midnight prints the date only, DATE 0.5 prints only 12:00:00, and a float 0.1 prints as 0.1.
INSTANTIATE_TEST_SUITE_P(
    Table, VariantToText,
    ::testing::Values(TextCase{"empty", Variant(), L""},
                      TextCase{"i4", Variant::FromI4(-42), L"-42"},
                      TextCase{"i8", Variant::FromI8(INT64_MIN), L"-9223372036854775808"},
                      TextCase{"ui8", Variant::FromUI8(UINT64_MAX), L"18446744073709551615"},
                      TextCase{"r8", Variant::FromR8(0.1), L"0.1"},
                      TextCase{"r8big", Variant::FromR8(1e20), L"1E+20"},
                      TextCase{"r4", Variant::FromR4(0.1f), L"0.1"},
                      TextCase{"bool", Variant::FromBool(true), L"-1"},
                      TextCase{"cy", Variant::FromCurrency(125000), L"12.5"},
                      TextCase{"cyneg", Variant::FromCurrency(-5), L"-0.0005"},
                      TextCase{"date", Variant::FromDate(Date(2024, 2, 29, 13, 5, 9)), L"2024-02-29 13:05:09"},
                      TextCase{"midnight", Variant::FromDate(Date(1999, 12, 31)), L"1999-12-31"},
                      TextCase{"timeonly", Variant::FromDate(0.5), L"12:00:00"},
                      TextCase{"before1899", Variant::FromDate(Date(1800, 1, 1, 6)), L"1800-01-01 06:00:00"},
                      TextCase{"text", Variant(L"caf\u00e9"), L"caf\u00e9"}),
    [](const auto& info) { return std::string(info.param.label); });

struct ChangeCase
{
    const char* label;
    Variant value;
    VARTYPE to;
    HRESULT result;
    // expected is compared only when result is S_OK.
    Variant expected;
};

class VariantChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(VariantChange, ConvertsOrRefuses)
{
    // The output starts as text, so each refusal must leave it as "untouched".
    Variant out = Variant(L"untouched");
    ASSERT_EQ(GetParam().value.ChangeType(GetParam().to, out), GetParam().result);
    if (GetParam().result == S_OK)
        EXPECT_TRUE(out == GetParam().expected) << GetParam().label;
    else
        EXPECT_EQ(out.GetText(), L"untouched");
}

// Spaces around numbers are accepted; halves round to even (2.5 to 2, 3.5 to 4, -1.5 to -2,
// currency 25000 as 2.5 to 2); 2147483648 is one past the I4 maximum; any nonzero I4 is true and
// true is -1; Empty gives 0 while Null is refused; 2023-02-29 is no day; a type number outside the
// accepted set gives DISP_E_BADVARTYPE.
INSTANTIATE_TEST_SUITE_P(
    Table, VariantChange,
    ::testing::Values(
        ChangeCase{"text_i4", Variant(L" -17 "), VT_I4, S_OK, Variant::FromI4(-17)},
        ChangeCase{"text_i4_round_even", Variant(L"2.5"), VT_I4, S_OK, Variant::FromI4(2)},
        ChangeCase{"text_i4_round_odd", Variant(L"3.5"), VT_I4, S_OK, Variant::FromI4(4)},
        ChangeCase{"text_i4_overflow", Variant(L"2147483648"), VT_I4, DISP_E_OVERFLOW, Variant()},
        ChangeCase{"text_ui8_max", Variant(L"18446744073709551615"), VT_UI8, S_OK, Variant::FromUI8(UINT64_MAX)},
        ChangeCase{"text_i8_min", Variant(L"-9223372036854775808"), VT_I8, S_OK, Variant::FromI8(INT64_MIN)},
        ChangeCase{"text_garbage", Variant(L"12abc"), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
        ChangeCase{"text_empty", Variant(L""), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
        ChangeCase{"text_r8", Variant(L"1.5e3"), VT_R8, S_OK, Variant::FromR8(1500)},
        ChangeCase{"text_bool_word", Variant(L"TRUE"), VT_BOOL, S_OK, Variant::FromBool(true)},
        ChangeCase{"text_bool_zero", Variant(L"0"), VT_BOOL, S_OK, Variant::FromBool(false)},
        ChangeCase{"text_bool_bad", Variant(L"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, Variant()},
        ChangeCase{"text_date", Variant(L"2024-02-29T13:05:09"), VT_DATE, S_OK,
                   Variant::FromDate(Date(2024, 2, 29, 13, 5, 9))},
        ChangeCase{"text_date_bad_day", Variant(L"2023-02-29"), VT_DATE, DISP_E_TYPEMISMATCH, Variant()},
        ChangeCase{"negative_ui4", Variant::FromI4(-1), VT_UI4, DISP_E_OVERFLOW, Variant()},
        ChangeCase{"ui8_i8_overflow", Variant::FromUI8(UINT64_MAX), VT_I8, DISP_E_OVERFLOW, Variant()},
        ChangeCase{"i4_ui1_overflow", Variant::FromI4(256), VT_UI1, DISP_E_OVERFLOW, Variant()},
        ChangeCase{"r8_i2", Variant::FromR8(-1.5), VT_I2, S_OK, Variant::FromI2(-2)},
        ChangeCase{"r8_nan", Variant::FromR8(std::nan("")), VT_I4, DISP_E_OVERFLOW, Variant()},
        ChangeCase{"r8_r4_overflow", Variant::FromR8(1e300), VT_R4, DISP_E_OVERFLOW, Variant()},
        ChangeCase{"cy_i4_half_even", Variant::FromCurrency(25000), VT_I4, S_OK, Variant::FromI4(2)},
        ChangeCase{"i4_cy", Variant::FromI4(3), VT_CY, S_OK, Variant::FromCurrency(30000)},
        ChangeCase{"i4_bool", Variant::FromI4(7), VT_BOOL, S_OK, Variant::FromBool(true)},
        ChangeCase{"bool_i4", Variant::FromBool(true), VT_I4, S_OK, Variant::FromI4(-1)},
        ChangeCase{"empty_i4", Variant(), VT_I4, S_OK, Variant::FromI4(0)},
        ChangeCase{"null_text", Variant::Null(), VT_BSTR, DISP_E_TYPEMISMATCH, Variant()},
        ChangeCase{"null_i4", Variant::Null(), VT_I4, DISP_E_TYPEMISMATCH, Variant()},
        ChangeCase{"date_r8", Variant::FromDate(1.25), VT_R8, S_OK, Variant::FromR8(1.25)},
        ChangeCase{"r8_date_range", Variant::FromR8(3e6), VT_DATE, DISP_E_OVERFLOW, Variant()},
        ChangeCase{"bad_type", Variant::FromI4(1), (VARTYPE)64, DISP_E_BADVARTYPE, Variant()}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(VariantDates, PartsRoundTripAcrossTheEpochAndTheRange)
{
    // The cases cover the epoch 1899-12-30, a time on the day before it, the years 100 and 9999 at
    // the ends of the range, and milliseconds.
    const DateParts cases[] = {
        {1899, 12, 30, 0, 0, 0, 0}, {1899, 12, 29, 18, 0, 0, 0}, {1900, 3, 1, 23, 59, 59, 999},
        {100, 1, 1, 0, 0, 0, 0},    {9999, 12, 31, 23, 59, 59, 0}, {2000, 2, 29, 12, 30, 15, 500}};
    for (const auto& parts : cases)
    {
        DATE date;
        ASSERT_TRUE(DateFromParts(parts, date)) << parts.year;
        DateParts back;
        ASSERT_TRUE(PartsFromDate(date, back)) << parts.year;
        EXPECT_EQ(back.year, parts.year);
        EXPECT_EQ(back.month, parts.month);
        EXPECT_EQ(back.day, parts.day);
        EXPECT_EQ(back.hour, parts.hour);
        EXPECT_EQ(back.minute, parts.minute);
        EXPECT_EQ(back.second, parts.second);
        EXPECT_EQ(back.millisecond, parts.millisecond);
    }
    // A day before the epoch counts its time forward: 1899-12-29 06:00 is -1.25.
    DATE date;
    ASSERT_TRUE(DateFromParts({1899, 12, 29, 6, 0, 0, 0}, date));
    EXPECT_DOUBLE_EQ(date, -1.25);
    // 1900-01-01 is two days after the 1899-12-30 epoch, so it is 2.0.
    ASSERT_TRUE(DateFromParts({1900, 1, 1, 0, 0, 0, 0}, date));
    EXPECT_DOUBLE_EQ(date, 2.0);
    // Year 99 lies below the range, and 2023 has no February 29.
    EXPECT_FALSE(DateFromParts({99, 12, 31, 0, 0, 0, 0}, date));
    EXPECT_FALSE(DateFromParts({2023, 2, 29, 0, 0, 0, 0}, date));
}

TEST(VariantValues, CopiesAndMovesKeepTypeAndValue)
{
    Variant text(L"abc");
    Variant copy = text;
    Variant moved = std::move(text);
    EXPECT_EQ(copy.Type(), VT_BSTR);
    EXPECT_EQ(moved.GetText(), L"abc");
    // A moved-from Variant is left empty.
    EXPECT_TRUE(text.IsEmpty());
    // Equality compares the type too, so an I4 of 1 differs from an I8 of 1.
    EXPECT_TRUE(Variant::FromI4(1) != Variant::FromI8(1));
    EXPECT_EQ(Variant::FromUI4(7).GetUnsigned(), 7u);
    // GetUnsigned of a signed I4 of 7 gives 0, not 7.
    EXPECT_EQ(Variant::FromI4(7).GetUnsigned(), 0u);
}

}  // namespace
