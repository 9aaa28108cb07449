/*
 * Checks the printf-style formatters FormatW, FormatA and their buffer and va_list forms against
 * Windows directive rules: %s follows the format's width, %hs is narrow UTF-8, %S is the other
 * width, %l stays 32-bit and %I64 and %I32 set sizes. Buffer forms cut the text to fit instead of
 * failing, and narrow output never splits a UTF-8 character. Null formats, null strings, unknown
 * directives and buffers of size zero each have a fixed result.
 */
#include <gtest/gtest.h>
#include <climits>
#include <cwchar>
#include "platform/Format.h"

namespace {

// One checked result, labelled by what for the failure trace.
struct Row
{
    const char* what;
    std::wstring actual;
    std::wstring expected;
};

void ExpectRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.actual, row.expected);
    }
}

TEST(Format, WideFormatsTheSystemUses)
{
    const DWORD dword = 0xFFFFFFFF;
    const ULONGLONG big = 18446744073709551615ull;
    // Notable rows: 0xC00003E9 read as %d gives -1073740823; %#x of 0 has no prefix; %.0d of 0
    // prints nothing; a negative * width pads on the right; %hd of 65535 gives -1; %p is sixteen
    // upper-case hex digits; unknown or unfinished directives are copied as they stand.
    ExpectRows({
        {"%s wide", FormatW(L"[%s]", L"caf\u00E9"), L"[caf\u00E9]"},
        {"%hs narrow utf-8", FormatW(L"[%hs]", "caf\xC3\xA9"), L"[caf\u00E9]"},
        {"%S narrow", FormatW(L"[%S]", "abc"), L"[abc]"},
        {"%ls wide", FormatW(L"[%ls]", L"abc"), L"[abc]"},
        {"%ws wide", FormatW(L"[%ws]", L"abc"), L"[abc]"},
        {"%d negative", FormatW(L"%d", -3001), L"-3001"},
        {"%d of an event id", FormatW(L"%d", (int)0xC00003E9), L"-1073740823"},
        {"%i", FormatW(L"%i", 42), L"42"},
        {"%u", FormatW(L"%u", 4000000000u), L"4000000000"},
        {"%lu is 32-bit", FormatW(L"%lu|%lu", dword, (DWORD)7), L"4294967295|7"},
        {"%ld is 32-bit", FormatW(L"%ld|%ld", (LONG)-1, (LONG)5), L"-1|5"},
        {"%I64u", FormatW(L"%I64u", big), L"18446744073709551615"},
        {"%I64d", FormatW(L"%I64d", (LONGLONG)LLONG_MIN), L"-9223372036854775808"},
        {"%I32u", FormatW(L"%I32u", dword), L"4294967295"},
        {"%llu", FormatW(L"%llu", 1ull << 40), L"1099511627776"},
        {"%zu", FormatW(L"%zu", (size_t)123456789012ull), L"123456789012"},
        {"%8.8X", FormatW(L"0x%8.8X", 0xABCu), L"0x00000ABC"},
        {"%8.8X of an HRESULT", FormatW(L"0x%8.8X", (HRESULT)0x80040E14), L"0x80040E14"},
        {"%x", FormatW(L"%x", 0xBEEFu), L"beef"},
        {"%X", FormatW(L"%X", 0xBEEFu), L"BEEF"},
        {"%08x", FormatW(L"%08x", 0x1Fu), L"0000001f"},
        {"%#x", FormatW(L"%#x", 255u), L"0xff"},
        {"%#x of 0", FormatW(L"%#x", 0u), L"0"},
        {"%#X", FormatW(L"%#X", 255u), L"0XFF"},
        {"%o", FormatW(L"%o", 8u), L"10"},
        {"%#o", FormatW(L"%#o", 8u), L"010"},
        {"%5d", FormatW(L"[%5d]", 42), L"[   42]"},
        {"%-5d", FormatW(L"[%-5d]", 42), L"[42   ]"},
        {"%05d", FormatW(L"[%05d]", -42), L"[-0042]"},
        {"%+d", FormatW(L"%+d", 42), L"+42"},
        {"% d", FormatW(L"% d", 42), L" 42"},
        {"%.3d", FormatW(L"%.3d", 7), L"007"},
        {"%.0d of 0", FormatW(L"[%.0d]", 0), L"[]"},
        {"%*d", FormatW(L"[%*d]", 4, 1), L"[   1]"},
        {"%*d negative width", FormatW(L"[%*d]", -4, 1), L"[1   ]"},
        {"%hd", FormatW(L"%hd", 65535), L"-1"},
        {"%hu", FormatW(L"%hu", 65537), L"1"},
        {"%hhu", FormatW(L"%hhu", 257), L"1"},
        {"%10s", FormatW(L"[%10s]", L"abc"), L"[       abc]"},
        {"%-10s", FormatW(L"[%-10s]", L"abc"), L"[abc       ]"},
        {"%.2s", FormatW(L"[%.2s]", L"abcdef"), L"[ab]"},
        {"%.*hs", FormatW(L"[%.*hs]", 3, "abcdef"), L"[abc]"},
        {"%.3hs stops before a cut character", FormatW(L"[%.3hs]", "ab\xC3\xA9"), L"[ab]"},
        {"%.4hs keeps a whole character", FormatW(L"[%.4hs]", "ab\xC3\xA9"), L"[ab\u00E9]"},
        {"%s null", FormatW(L"[%s]", (const wchar_t*)nullptr), L"[(null)]"},
        {"%hs null", FormatW(L"[%hs]", (const char*)nullptr), L"[(null)]"},
        {"%c", FormatW(L"%c%c", L'\u00E9', L'x'), L"\u00E9x"},
        {"%hc", FormatW(L"%hc", 'q'), L"q"},
        {"%C", FormatW(L"%C", 'q'), L"q"},
        {"%p", FormatW(L"%p", (void*)0x1234), L"0000000000001234"},
        {"%f", FormatW(L"%.2f", 3.14159), L"3.14"},
        {"%e", FormatW(L"%e", 1.5), L"1.500000e+00"},
        {"%g", FormatW(L"%g", 0.25), L"0.25"},
        {"%%", FormatW(L"100%%"), L"100%"},
        {"unknown directive", FormatW(L"a%yb"), L"a%yb"},
        {"unfinished directive", FormatW(L"a%-5"), L"a%-5"},
        {"several", FormatW(L"%hs %d %s", "Status", 86, L"x"), L"Status 86 x"},
    });
}

TEST(Format, NarrowFormats)
{
    EXPECT_EQ(FormatA("%s %d", "Status", 86), "Status 86");
    EXPECT_EQ(FormatA("[%ls]", L"caf\u00E9"), "[caf\xC3\xA9]");
    EXPECT_EQ(FormatA("[%S]", L"abc"), "[abc]");
    EXPECT_EQ(FormatA("[%ws]", L"abc"), "[abc]");
    EXPECT_EQ(FormatA("[%hs]", "abc"), "[abc]");
    EXPECT_EQ(FormatA("%lu", (DWORD)4294967295u), "4294967295");
    // %I64u takes a 64-bit value here as in the wide form.
    EXPECT_EQ(FormatA("%I64u", (ULONGLONG)1 << 63), "9223372036854775808");
    EXPECT_EQ(FormatA("%8.8X", 0x1234u), "00001234");
    EXPECT_EQ(FormatA("%lc", L'\u20AC'), "\xE2\x82\xAC");
    EXPECT_EQ(FormatA("[%s]", (const char*)nullptr), "[(null)]");
    // A precision counts bytes of the narrow output and never splits a character.
    EXPECT_EQ(FormatA("[%.4ls]", L"\u00E9\u00E9\u00E9"), "[\xC3\xA9\xC3\xA9]");
    // Each é is two bytes, so a precision of 3 keeps only one.
    EXPECT_EQ(FormatA("[%.3ls]", L"\u00E9\u00E9\u00E9"), "[\xC3\xA9]");
}

TEST(Format, UnterminatedTextWithPrecisionIsReadOnlyThatFar)
{
    const char narrow[3] = {'a', 'b', 'c'};
    const wchar_t wide[3] = {L'x', L'y', L'z'};
    // With a precision no terminator is needed, since only that many characters are read.
    EXPECT_EQ(FormatW(L"%.*hs", 3, narrow), L"abc");
    EXPECT_EQ(FormatW(L"%.*s", 3, wide), L"xyz");
    EXPECT_EQ(FormatA("%.*s", 2, narrow), "ab");
    EXPECT_EQ(FormatA("%.*ls", 3, wide), "xyz");
}

TEST(Format, BufferIsCutNotFailed)
{
    struct Cut
    {
        const char* what;
        size_t count;
        size_t written;
        std::wstring expected;
    };
    // count includes the terminator and written excludes it, e.g. count 9 leaves room for the 8
    // characters "Status 8".
    const Cut cuts[] = {
        {"fits", 32, 14, L"Status 86 done"},
        {"exact fit", 15, 14, L"Status 86 done"},
        {"one short", 14, 13, L"Status 86 don"},
        {"inside the number", 9, 8, L"Status 8"},
        {"inside the first text", 4, 3, L"Sta"},
        {"terminator only", 1, 0, L""},
    };
    for (const Cut& cut : cuts)
    {
        SCOPED_TRACE(cut.what);
        wchar_t buffer[40];
        wmemset(buffer, L'#', 40);
        size_t n = FormatBufferW(buffer, cut.count, L"%hs %d %s", "Status", 86, L"done");
        EXPECT_EQ(n, cut.written);
        EXPECT_EQ(std::wstring(buffer), cut.expected);
        // The byte at count keeps its # fill, proving the cut stays inside the buffer.
        EXPECT_EQ(buffer[cut.count], L'#');  // nothing written past the buffer
    }
    // glibc's swprintf fails where this cuts.
    wchar_t small[4];
    // glibc's swprintf returns a negative value for output that does not fit, while FormatBufferW
    // returns the 3 characters that fit.
    EXPECT_LT(swprintf(small, 4, L"%ls", L"abcdef"), 0);
    EXPECT_EQ(FormatBufferW(small, 4, L"%s", L"abcdef"), 3u);
    EXPECT_EQ(std::wstring(small), L"abc");
}

TEST(Format, BufferOfNoSizeIsLeftAlone)
{
    wchar_t w = L'#';
    // With size zero not even a terminator is written.
    EXPECT_EQ(FormatBufferW(&w, 0, L"abc"), 0u);
    EXPECT_EQ(w, L'#');
    char a = '#';
    EXPECT_EQ(FormatBufferA(&a, 0, "abc"), 0u);
    EXPECT_EQ(a, '#');
}

TEST(Format, PaddingIsCutToo)
{
    wchar_t buffer[6];
    // Padding counts like text: 20 wide into 6 slots keeps 5 spaces and loses the digit.
    EXPECT_EQ(FormatBufferW(buffer, 6, L"%20d", 1), 5u);
    EXPECT_EQ(std::wstring(buffer), L"     ");
    EXPECT_EQ(FormatBufferW(buffer, 6, L"%-20s|", L"ab"), 5u);
    EXPECT_EQ(std::wstring(buffer), L"ab   ");
}

TEST(Format, NarrowCutNeverSplitsACharacter)
{
    char buffer[8];
    // "ab" + three 2-byte characters: a cut after 5 bytes would split the second one.
    EXPECT_EQ(FormatBufferA(buffer, 6, "ab%ls", L"\u00E9\u00E9\u00E9"), 4u);
    EXPECT_EQ(std::string(buffer), "ab\xC3\xA9");
    EXPECT_EQ(FormatBufferA(buffer, 5, "a%ls", L"\u20AC\u20AC"), 4u);
    EXPECT_EQ(std::string(buffer), "a\xE2\x82\xAC");
    // Count 4 leaves 3 bytes and € alone needs 3 after "a", so only "a" fits.
    EXPECT_EQ(FormatBufferA(buffer, 4, "a%ls", L"\u20AC"), 1u);
    EXPECT_EQ(std::string(buffer), "a");
}

std::wstring ViaVaList(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    wchar_t buffer[16];
    // The buffer call leaves args unread, so FormatVW reads the same values again.
    FormatBufferVW(buffer, 16, format, args);
    std::wstring text = FormatVW(format, args);  // the same list can be formatted again
    va_end(args);
    return std::wstring(buffer) + L"|" + text;
}

TEST(Format, VaListFormsLeaveTheListToTheCaller)
{
    EXPECT_EQ(ViaVaList(L"%d-%s", 5, L"x"), L"5-x|5-x");
}

TEST(Format, NullFormat)
{
    // A null format gives empty text; the buffer form still writes a terminator at the start.
    EXPECT_EQ(FormatW(nullptr), L"");
    wchar_t buffer[4] = L"abc";
    EXPECT_EQ(FormatBufferW(buffer, 4, nullptr), 0u);
    EXPECT_EQ(buffer[0], L'\0');
}

}  // namespace
