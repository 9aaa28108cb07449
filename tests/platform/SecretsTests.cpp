// The one masking routine: single values, free text, FTP commands and XML as received.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>

#include "platform/Secrets.h"
#include "platform/Strings.h"

namespace
{
struct MaskCase
{
    const wchar_t* text;
    const wchar_t* expected;
};

TEST(Secrets, ValuesOfEveryUrlForm)
{
    const MaskCase cases[] = {
        {L"ftp://u:p@host:21/a", L"ftp://u:***@host:21/a"},
        {L"ftp:/u:p@host/a", L"ftp:/u:***@host/a"},
        {L"u:secret@host/a.mxf", L"u:***@host/a.mxf"},
        {L"  ftp://u:my secret@host/a", L"  ftp://u:***@host/a"},
        {L"smb://dom;u:p@w/rd@srv/share", L"smb://dom;u:***@srv/share"},
        {L"ftp://u:p@ss@host/a", L"ftp://u:***@host/a"},
        {L"FILE:\\\\u:p@host\\a", L"FILE:\\\\u:***@host\\a"},
        {L"ftp://host:21/a", L"ftp://host:21/a"},
        {L"ftp://user@host/a", L"ftp://user@host/a"},
        {L"a@b", L"a@b"},
        {L"no url at all", L"no url at all"},
        {L"", L""},
    };
    for (const MaskCase& c : cases)
        EXPECT_EQ(MaskUrlPassword(c.text), c.expected) << Utf8FromWide(c.text);
}

TEST(Secrets, FreeTextAndPassCommands)
{
    const MaskCase cases[] = {
        {L"FTP >>> PASS hunter2", L"FTP >>> PASS ***"},
        {L"FTP >>> pass hunter2", L"FTP >>> pass ***"},
        {L"PaSs  two words", L"PaSs ***"},
        {L"Sent: PASS x", L"Sent: PASS ***"},
        {L"trace: FTP >>> PASS x", L"trace: FTP >>> PASS ***"},
        {L"FTP >>> USER bob", L"FTP >>> USER bob"},
        {L"FTP >>> PASSIVE", L"FTP >>> PASSIVE"},
        {L"BYPASS it", L"BYPASS it"},
        {L"get ftp:/u:pw@host/a now", L"get ftp:/u:***@host/a now"},
        {L"login u:pw@host/a failed", L"login u:***@host/a failed"},
        {L"no url here: a@b", L"no url here: a@b"},
        {L"ftp://a:b@h1/x ftp://c:d@h2/y", L"ftp://a:***@h1/x ftp://c:***@h2/y"},
        {L"<A U=\"ftp://host:21/a\" B=\"x@y\"/>", L"<A U=\"ftp://host:21/a\" B=\"x@y\"/>"},
    };
    for (const MaskCase& c : cases)
        EXPECT_EQ(MaskSecrets(c.text), c.expected) << Utf8FromWide(c.text);
}

// A refused document is read once as a parser would read it and written back decoded, each
// value masked: the forms a client may write a password in hide nothing.
TEST(Secrets, RefusedXmlIsMaskedAfterDecoding)
{
    const MaskCase cases[] = {
        {L"<F U=\"ftp://u:secret&#64;h/a\"/>", L"<F U=\"ftp://u:***@h/a\"/>"},
        {L"<F U=\"ftp://u&#58;secret@h/a\"/>", L"<F U=\"ftp://u:***@h/a\"/>"},
        {L"<F U='ftp://u&#x3a;secret&#x40;h/a'/>", L"<F U=\"ftp://u:***@h/a\"/>"},
        {L"<F U=\"ftp://u:se&quot;cret@h/a\" V=\"1\"/>", L"<F U=\"ftp://u:***@h/a\" V=\"1\"/>"},
        {L"<F><U>ftp://u:my secret&#64;h/a</U></F>", L"<F><U>ftp://u:***@h/a</U></F>"},
        {L"<F><U>u:secret@h/a</U></F>", L"<F><U>u:***@h/a</U></F>"},
        {L"<F><U><![CDATA[ftp://u:secret@h/a]]></U></F>", L"<F><U>ftp://u:***@h/a</U></F>"},
        // Whatever splits the text, the parser joins it again.
        {L"<F><U>ftp://u:secret<![CDATA[@]]>h/a</U></F>", L"<F><U>ftp://u:***@h/a</U></F>"},
        {L"<F><U>ftp://u:secret<!-- x -->@h/a</U></F>", L"<F><U>ftp://u:***@h/a</U></F>"},
        {L"<F><U>ftp://u:secret<?p x?>@h/a</U></F>", L"<F><U>ftp://u:***@h/a</U></F>"},
        {L"<F><U>ftp://u:secret&#000000000064;h/a</U></F>", L"<F><U>ftp://u:***@h/a</U></F>"},
        {L"<F><U>ftp://u:secret&#x000000000040;h/a</U></F>", L"<F><U>ftp://u:***@h/a</U></F>"},
        {L"<F U=\"ftp://u:secret&#0000000000000000064;h/a\"/>", L"<F U=\"ftp://u:***@h/a\"/>"},
        {L"<F><U>ftp://u:secret<b/>@h/a</U></F>", L"<F><U>ftp://u:***<b/>@h/a</U></F>"},
        {L"<F><U><a>ftp://u:secret</a><b>@h/a</b></U></F>", L"<F><U><a>ftp://u:***</a><b>@h/a</b></U></F>"},
        // Two URLs side by side keep what is not secret.
        {L"<F><U>ftp://a:secret@h1/x</U><U>ftp://c:secret@h2/y</U></F>",
         L"<F><U>ftp://a:***@h1/x</U><U>ftp://c:***@h2/y</U></F>"},
        // Unchanged values are written decoded; a broken document is still masked.
        {L"<F A=\"x&#64;y\">&lt;ok&gt;</F>", L"<F A=\"x@y\">&lt;ok&gt;</F>"},
        {L"<F U=\"ftp://u:secret&#64;h/a", L"<F U=\"ftp://u:***@h/a\">"},
        {L"<F><U>ftp://u:secret@h/a</V></F>", L"<F><U>ftp://u:***@h/a</V></F>"},
        {L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><F U=\"ftp://u:secret@h\">", L"<F U=\"ftp://u:***@h\">"},
    };
    for (const MaskCase& c : cases)
    {
        std::wstring masked;
        ASSERT_TRUE(MaskUnparsedXml(Utf8FromWide(c.text), 2047, masked)) << Utf8FromWide(c.text);
        EXPECT_EQ(masked, c.expected) << Utf8FromWide(c.text);
        EXPECT_EQ(masked.find(L"cret"), std::wstring::npos) << Utf8FromWide(masked);
    }
}

// Where the scan can't know what a parser would read, it writes nothing.
TEST(Secrets, RefusedXmlTheScanCannotReadIsNotWritten)
{
    const char* cases[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-7\"?><F><U>ftp://u:secret+AEA-h/a</U></F>",
        "<!DOCTYPE F [<!ENTITY at \"@\">]><F><U>ftp://u:secret&at;h/a</U></F>",
        "<F><U>ftp://u:secret&commat;h/a</U></F>",
        "\xFF\xFE<\0F\0>\0",
        "<F><U>ftp://u:secret<\x01>@h/a</U></F>",
        "<F U=ftp://u:secret@h/a>",
        "<F U>ftp://u:secret@h/a</F>",
    };
    for (const char* c : cases)
    {
        SCOPED_TRACE(c);
        std::wstring masked = L"untouched";
        EXPECT_FALSE(MaskUnparsedXml(std::string_view(c, std::strlen(c) + (c[0] == '\xFF' ? 5 : 0)), 2047, masked));
        EXPECT_EQ(masked, L"untouched");
    }
}

// What is written stops at the limit, and a password the cut falls into is masked all the same.
TEST(Secrets, RefusedXmlIsCutAfterMasking)
{
    const std::string padding(2020, 'p');  // the password starts a few characters before the cut
    std::wstring masked;
    ASSERT_TRUE(MaskUnparsedXml("<F><P>" + padding + "</P><U>ftp://u:topsecretpassword" + std::string(100, 'x') +
                                    "@host/f</U></F>",
                                2047, masked));
    EXPECT_LE(masked.size(), 2047u);
    EXPECT_EQ(masked.find(L"tops"), std::wstring::npos) << Utf8FromWide(masked.substr(2000));
    EXPECT_NE(masked.find(L"ftp://u:***"), std::wstring::npos) << Utf8FromWide(masked.substr(2000));
}

// Masking costs work in proportion to its input, whatever the input holds: hostile texts ten
// times as long take at most about ten times the steps (a scan that walks back, or searches on
// from every '&', would take a hundred).
TEST(Secrets, MaskingIsLinearInItsInput)
{
    struct Shape
    {
        const char* name;
        std::function<std::string(size_t)> make;
    };
    auto repeat = [](const std::string& unit, size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += unit;
        return text;
    };
    const Shape shapes[] = {
        {"ats in a word", [&](size_t n) { return "<R><S>u:" + repeat("@", n) + "</S></R>"; }},
        {"ats in words", [&](size_t n) { return "<R><S>" + repeat("a:b@", n) + "</S></R>"; }},
        {"ampersands", [&](size_t n) { return "<R><S>" + repeat("&", n) + "</S></R>"; }},
        {"long reference", [&](size_t n) { return "<R><S>&#" + repeat("0", n) + "64;</S></R>"; }},
        {"schemes", [&](size_t n) { return "<R><S>" + repeat("a:/", n) + "</S></R>"; }},
        {"schemes and ats", [&](size_t n) { return "<R><S>" + repeat("a:/b@", n) + "</S></R>"; }},
        {"nested elements", [&](size_t n) { return repeat("<a>x:", n) + "@" + repeat("</a>", n); }},
        {"attribute", [&](size_t n) { return "<R S=\"" + repeat("u:@", n) + "\"/>"; }},
        {"cdata", [&](size_t n) { return "<R>" + repeat("<![CDATA[a:@]]>", n) + "</R>"; }},
    };
    for (const Shape& shape : shapes)
    {
        SCOPED_TRACE(shape.name);
        auto steps = [&](size_t n) {
            const std::string document = shape.make(n);
            const unsigned long long before = SecretScanSteps();
            std::wstring masked;
            MaskUnparsedXml(document, 2047, masked);
            MaskSecrets(WideFromUtf8(document));
            return std::make_pair(SecretScanSteps() - before, document.size());
        };
        const auto small = steps(2000);
        const auto large = steps(20000);
        EXPECT_LE(large.first, 12 * small.first) << small.first << " -> " << large.first;
        EXPECT_LE(large.first, 64 * large.second + 100000) << large.first;
    }
}
}  // namespace
