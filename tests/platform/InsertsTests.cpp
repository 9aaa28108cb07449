/*
 * Checks that FormatInserts replaces each %N with the Nth insert and never rescans the text it put
 * in. The escapes %%, %n, %r, %t, %. and %! become fixed text, and %0 ends the output. Width and
 * precision given between exclamation marks are applied to the insert. Inserts that are missing
 * come out empty. CountInserts reports the highest insert number a text uses, not how many inserts
 * it holds.
 */
#include <gtest/gtest.h>
#include "platform/Format.h"

namespace {

TEST(Inserts, Formatting)
{
    const std::vector<std::wstring> inserts = {L"first", L"second", L"%1 stays", L"", L"e", L"f", L"g", L"h",
                                               L"i", L"j", L"eleventh"};
    struct Case
    {
        const wchar_t* text;
        const wchar_t* expected;
    };
    // Insert numbers are at most two digits: %110 is insert 11 followed by a plain 0, and %12 or
    // %99 past the eleven inserts give nothing.
    const Case cases[] = {
        {L"File %1 not found.", L"File first not found."},
        {L"%2 then %1", L"second then first"},
        {L"%11 is two digits", L"eleventh is two digits"},
        {L"%110", L"eleventh0"},
        {L"missing %12 and %99.", L"missing  and ."},
        {L"never rescanned: %3", L"never rescanned: %1 stays"},
        {L"100%% done", L"100% done"},
        {L"%%1", L"%1"},
        {L"line%nnext", L"line\r\nnext"},
        {L"a%rb%tc", L"a\rb\tc"},
        {L"%. %! % x", L". !  x"},
        {L"kept%0 cut off", L"kept"},
        {L"[%1!-8s!]", L"[first   ]"},
        {L"[%1!8s!]", L"[   first]"},
        {L"[%2!.3s!]", L"[sec]"},
        {L"[%1!d!]", L"[first]"},
        {L"%1!no end", L"first!no end"},
        {L"trailing %", L"trailing %"},
        {L"", L""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        EXPECT_EQ(FormatInserts(c.text, inserts), c.expected);
    }
}

TEST(Inserts, MissingInsertsAreEmpty)
{
    EXPECT_EQ(FormatInserts(L"<%1><%2>", {}), L"<><>");
    EXPECT_EQ(FormatInserts(L"<%1><%2>", {L"only"}), L"<only><>");
}

TEST(Inserts, Counting)
{
    struct Case
    {
        const wchar_t* text;
        unsigned count;
    };
    // %100 counts 10 because only two digits are read. In %1%0 %4 the text after %0 is never
    // looked at, so the count stays 1.
    const Case cases[] = {
        {L"no inserts", 0},
        {L"%1", 1},
        {L"%1 and %3", 3},
        {L"%3 before %1", 3},
        {L"%12", 12},
        {L"%99", 99},
        {L"%100", 10},
        {L"%%1 is no insert", 0},
        {L"%%%2", 2},
        {L"%n%r%t%. %!", 0},
        {L"%1!-10s! wide", 1},
        {L"%1%0 %4", 1},
        {L"100%", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        EXPECT_EQ(CountInserts(c.text), c.count);
    }
}

}  // namespace
