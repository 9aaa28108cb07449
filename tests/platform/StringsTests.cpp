#include <gtest/gtest.h>
#include "platform/Strings.h"

namespace {

struct Utf8Case
{
    const char* name;
    std::string utf8;
    std::wstring wide;
};

TEST(Strings, Utf8RoundTripsEveryPlane)
{
    const Utf8Case cases[] = {
        {"empty", "", L""},
        {"ascii", "Archive 42", L"Archive 42"},
        {"two bytes", "\xC3\xA9t\xC3\xA9", L"\u00E9t\u00E9"},
        {"three bytes", "\xE2\x82\xAC", L"\u20AC"},
        {"four bytes", "\xF0\x9F\x8E\xAC", L"\U0001F3AC"},
        {"last scalar", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
        {"embedded nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WideFromUtf8(c.utf8), c.wide);
        EXPECT_EQ(Utf8FromWide(c.wide), c.utf8);
    }
}

TEST(Strings, IllFormedUtf8BecomesReplacementCharacters)
{
    const Utf8Case cases[] = {
        {"lone continuation", "a\x80" "b", L"a\uFFFDb"},
        {"truncated at end", "a\xE2\x82", L"a\uFFFD"},
        {"truncated before ascii", "\xE2\x82" "b", L"\uFFFDb"},
        {"overlong two", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"overlong three", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead", "\xFF", L"\uFFFD"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WideFromUtf8(c.utf8), c.wide);
    }
}

TEST(Strings, WideValuesThatAreNoCharactersBecomeReplacementCharacters)
{
    std::wstring text;
    text += static_cast<wchar_t>(0xD800);
    text += static_cast<wchar_t>(0x110000);
    EXPECT_EQ(Utf8FromWide(text), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(Utf16LeFromWide(text), std::string("\xFD\xFF\xFD\xFF", 4));
}

TEST(Strings, Utf16LeLayout)
{
    EXPECT_EQ(Utf16LeFromWide(L"A\u00E9"), std::string("A\0\xE9\0", 4));
    EXPECT_EQ(Utf16LeFromWide(L"\U0001F3AC"), std::string("\x3C\xD8\xAC\xDF", 4));
    std::string bytes("A\0\x3C\xD8\xAC\xDF", 6);
    EXPECT_EQ(WideFromUtf16Le(bytes.data(), bytes.size()), L"A\U0001F3AC");
    EXPECT_EQ(WideFromUtf16Le(nullptr, 0), L"");
}

TEST(Strings, IllFormedUtf16Le)
{
    std::string loneHigh("\x3C\xD8" "A\0", 4);
    EXPECT_EQ(WideFromUtf16Le(loneHigh.data(), loneHigh.size()), L"\uFFFDA");
    std::string loneLow("\xAC\xDF", 2);
    EXPECT_EQ(WideFromUtf16Le(loneLow.data(), loneLow.size()), L"\uFFFD");
    std::string highAtEnd("A\0\x3C\xD8", 4);
    EXPECT_EQ(WideFromUtf16Le(highAtEnd.data(), highAtEnd.size()), L"A\uFFFD");
    std::string oddCount("A\0B", 3);
    EXPECT_EQ(WideFromUtf16Le(oddCount.data(), oddCount.size()), L"A\uFFFD");
}

TEST(Strings, Latin1)
{
    EXPECT_EQ(WideFromLatin1("caf\xE9\xFF"), L"caf\u00E9\u00FF");
}

TEST(Strings, CompareNoCase)
{
    struct Case
    {
        std::wstring a, b;
        int sign;
    };
    const Case cases[] = {
        {L"Archive", L"ARCHIVE", 0},
        {L"\u00C9T\u00C9", L"\u00E9t\u00E9", 0},
        {L"\u0150", L"\u0151", 0},
        {L"\u0139", L"\u013A", 0},
        {L"\u0178", L"\u00FF", 0},
        {L"\u0394\u0399\u0391", L"\u03B4\u03B9\u03B1", 0},
        {L"\u0416\u0401", L"\u0436\u0451", 0},
        {L"\u00D7", L"\u00F7", -1},  // multiplication and division signs do not fold
        {L"abc", L"abd", -1},
        {L"ab", L"abc", -1},
        {L"b", L"A", 1},
        {L"", L"", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
        int r = CompareNoCase(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        EXPECT_EQ(EqualsNoCase(c.a, c.b), c.sign == 0);
    }
    EXPECT_EQ(CompareNoCase(std::string("Move"), std::string("mOVE")), 0);
    EXPECT_TRUE(EqualsNoCase(std::string("Restore"), std::string("RESTORE")));
    EXPECT_FALSE(EqualsNoCase(std::string("\xC3\xA9"), std::string("\xC3\x89")));  // narrow folds ASCII only
    EXPECT_LT(CompareNoCase(std::string("a"), std::string("B")), 0);
}

// The one rule for characters a single-line text may not carry, at each edge of its ranges.
TEST(Strings, ControlCharacters)
{
    const struct
    {
        char32_t c;
        bool control;
    } cases[] = {
        {0x00, true},   {0x09, true},   {0x0A, true},   {0x1F, true},   {0x20, false},  {0x7E, false},
        {0x7F, true},   {0x80, true},   {0x9F, true},   {0xA0, false},  {0x2027, false}, {0x2028, true},
        {0x2029, true}, {0x202A, false}, {0xFFFD, false}, {0x1F600, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsControlCharacter(c.c), c.control) << std::hex << (uint32_t)c.c;
}

}  // namespace
