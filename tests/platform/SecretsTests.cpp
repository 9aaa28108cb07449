// The one masking routine: single values, free text, FTP commands and XML as received.
#include <gtest/gtest.h>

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

TEST(Secrets, XmlIsMaskedAfterDecoding)
{
    const MaskCase cases[] = {
        {L"<F U=\"ftp://u:secret&#64;h/a\"/>", L"<F U=\"ftp://u:***@h/a\"/>"},
        {L"<F U=\"ftp://u&#58;secret@h/a\"/>", L"<F U=\"ftp://u:***@h/a\"/>"},
        {L"<F U='ftp://u&#x3a;secret&#x40;h/a'/>", L"<F U='ftp://u:***@h/a'/>"},
        {L"<F U=\"ftp://u:se&quot;cret@h/a\" V=\"1\"/>", L"<F U=\"ftp://u:***@h/a\" V=\"1\"/>"},
        {L"<F><U>ftp://u:my secret&#64;h/a</U></F>", L"<F><U>ftp://u:***@h/a</U></F>"},
        {L"<F><U>u:secret@h/a</U></F>", L"<F><U>u:***@h/a</U></F>"},
        {L"<F><U><![CDATA[ftp://u:secret@h/a]]></U></F>", L"<F><U><![CDATA[ftp://u:***@h/a]]></U></F>"},
        // Unchanged runs keep their references; a broken document is still masked.
        {L"<F A=\"x&#64;y\">&lt;ok&gt;</F>", L"<F A=\"x&#64;y\">&lt;ok&gt;</F>"},
        {L"<F U=\"ftp://u:secret&#64;h/a", L"<F U=\"ftp://u:***@h/a"},
    };
    for (const MaskCase& c : cases)
    {
        const std::wstring masked = MaskXmlSecrets(c.text);
        EXPECT_EQ(masked, c.expected) << Utf8FromWide(c.text);
        EXPECT_EQ(masked.find(L"cret"), std::wstring::npos) << Utf8FromWide(masked);
    }
}
}  // namespace
