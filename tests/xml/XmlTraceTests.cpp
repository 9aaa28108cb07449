// The trace text of a received document: written from what the parser decoded, so no way of
// writing a URL hides its password from the masking.
#include <gtest/gtest.h>
#include <string>
#include "core/XMLDocument.h"
#include "platform/Strings.h"

namespace
{
std::string Traced(const std::string& document, size_t limit = 2047)
{
    return Utf8FromWide(MaskedDocumentTrace(document.data(), document.size(), limit));
}

// Each password ends in "cret"; the trace must show none of it, and show the rest.
TEST(XmlTrace, EveryWayOfWritingAUrlIsMasked)
{
    struct Case
    {
        const char* name;
        std::string document;
        const char* expected;  // null: only that the password is gone
    };
    const Case cases[] = {
        {"plain", "<R><U>ftp://u:secret@h/a</U></R>", "<R><U>ftp://u:***@h/a</U></R>"},
        {"attribute", "<R U=\"ftp://u:my secret@h/a\" V='1'/>", "<R U=\"ftp://u:***@h/a\" V=\"1\"/>"},
        {"cdata", "<R><U>ftp://u:secret<![CDATA[@]]>h/a</U></R>", "<R><U>ftp://u:***@h/a</U></R>"},
        {"comment", "<R><U>ftp://u:secret<!-- x -->@h/a</U></R>", "<R><U>ftp://u:***@h/a</U></R>"},
        {"instruction", "<R><U>ftp://u:secret<?p x?>@h/a</U></R>", "<R><U>ftp://u:***@h/a</U></R>"},
        {"long decimal reference", "<R><U>ftp://u:secret&#000000000064;h/a</U></R>", "<R><U>ftp://u:***@h/a</U></R>"},
        {"long hex reference", "<R><U>ftp://u:secret&#x000000000040;h/a</U></R>", "<R><U>ftp://u:***@h/a</U></R>"},
        {"child elements", "<R><U><a>ftp://u:secret</a><b>@h/a</b></U></R>", "<R><U><a>ftp://u:***</a><b>@h/a</b></U></R>"},
        {"two urls", "<R><U>ftp://a:secret@h1/x</U><U>ftp://b:secret@h2/y</U></R>",
         "<R><U>ftp://a:***@h1/x</U><U>ftp://b:***@h2/y</U></R>"},
        {"utf-7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><R><U>ftp://u:secret+AEA-h/a</U></R>", nullptr},
        {"utf-16", std::string("\xFF\xFE<\0R\0>\0f\0t\0p\0:\0/\0/\0u\0:\0s\0e\0c\0r\0e\0t\0@\0h\0<\0/\0R\0>\0", 46), nullptr},
        {"entity", "<!DOCTYPE R [<!ENTITY at \"@\">]><R><U>ftp://u:secret&at;h/a</U></R>", nullptr},
        {"refused", "<R><U>ftp://u:secret&#64;h/a</U>", "<R><U>ftp://u:***@h/a</U>"},
        {"refused and unknown entity", "<R><U>ftp://u:secret&commat;h/a</U>", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string traced = Traced(c.document);
        EXPECT_EQ(traced.find("cret"), std::string::npos) << traced;
        if (c.expected)
        {
            EXPECT_EQ(traced, c.expected);
        }
    }
}

// What the scan of a refused document can't be sure of is traced as its size and the parser's
// error, without its bytes.
TEST(XmlTrace, WhatCannotBeReadIsTracedAsItsSizeAndError)
{
    const std::string document = "<!DOCTYPE R [<!ENTITY at \"@\">]><R><U>ftp://u:secret&at;h/a</U></R>";
    const std::string traced = Traced(document);
    EXPECT_EQ(traced.rfind("(a document of " + std::to_string(document.size()) + " bytes, not traced: ", 0), 0u)
        << traced;
    EXPECT_NE(traced.find("document type declaration"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("ftp"), std::string::npos) << traced;
}

// Names, attributes, empty elements and text come out as one line; CR and LF are left out.
TEST(XmlTrace, TheLineShowsTheDocument)
{
    EXPECT_EQ(Traced("<?xml version=\"1.0\"?>\r\n<Request>\r\n<Archive Priority=\"1\" Path=\"a&amp;b\"><File/>"
                     "<Name>x &lt; y</Name></Archive></Request>"),
              "<Request><Archive Priority=\"1\" Path=\"a&amp;b\"><File/><Name>x &lt; y</Name></Archive></Request>");
    EXPECT_EQ(Traced("<a:R xmlns:a=\"urn:x\"><a:S a:k=\"v\"/></a:R>"), "<a:R xmlns:a=\"urn:x\"><a:S a:k=\"v\"/></a:R>");
    const std::string big = "<R>" + std::string(5000, 'x') + "</R>";
    EXPECT_EQ(Traced(big, 100).size(), 100u);
}
}  // namespace
