// Named parameters (attribute or child element), typed conversions and parameter groups.
#include <functional>
#include <optional>
#include "tests/xml/XmlTestSupport.h"

namespace {

class XmlParameters : public ::testing::Test
{
protected:
    // Builds the text by appending inner right after "<Settings", so inner must close the start
    // tag itself: L" Port=\"21\">" gives <Configuration><Settings
    // Port="21"></Settings></Configuration>. The returned node is the first node the document
    // enumerates, which these tests use as the Settings element.
    CXMLNode& Settings(const wchar_t* inner)
    {
        std::wstring text = std::wstring(L"<Configuration><Settings") + inner + L"</Settings></Configuration>";
        CStatus status = m_doc.LoadXML(text.c_str());
        // EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
        // returning void, and this one returns a reference.
        EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        CXMLNode* node = nullptr;
        EXPECT_TRUE(m_doc.EnumerateNode(0, node).IsOK());
        return *node;
    }

    // "Configuration" is the root element every text loaded through Settings starts with.
    CXMLDocument m_doc{"Configuration"};
};

TEST_F(XmlParameters, AttributeWinsOverChildOfTheSameName)
{
    // The same name appears as attribute (21) and as child element (22); reading 21 shows the
    // attribute is looked up first.
    CXMLNode& node = Settings(L" Port=\"21\"><Port>22</Port>");
    int port = 0;
    ASSERT_TRUE(node.GetParameter("Port", port).IsOK());
    EXPECT_EQ(port, 21);
}

TEST_F(XmlParameters, SpacesAroundValues)
{
    // Leading and trailing blanks, including the newlines in Text, are stripped from attribute
    // values and child text alike.
    CXMLNode& node = Settings(L" Attr=\" 5 \" Name=\"  spaced  \"><Child> 6 </Child><Text>\n  words \n</Text>");
    int number = 0;
    ASSERT_TRUE(node.GetParameter("Attr", number).IsOK());
    EXPECT_EQ(number, 5);
    ASSERT_TRUE(node.GetParameter("Child", number).IsOK());
    EXPECT_EQ(number, 6);
    std::wstring text;
    ASSERT_TRUE(node.GetParameter("Name", text).IsOK());
    EXPECT_EQ(text, L"spaced");
    ASSERT_TRUE(node.GetParameter("Text", text).IsOK());
    EXPECT_EQ(text, L"words");
    // Reading Attr again as a string gives "5", so trimming also applies to string reads, not only
    // before a numeric conversion.
    ASSERT_TRUE(node.GetParameter("Attr", text).IsOK());
    EXPECT_EQ(text, L"5");
}

TEST_F(XmlParameters, MissingParameterLeavesTheValue)
{
    CXMLNode& node = Settings(L"><Other/>");
    // Sentinel values: a failed lookup must leave both outputs exactly as they were.
    int number = 7;
    std::wstring text = L"keep";
    ExpectMessage(node.GetParameter("Port", number), EVT_NOT_FOUND, {L"Port"});
    ExpectMessage(node.GetParameter("Port", text), EVT_NOT_FOUND, {L"Port"});
    EXPECT_EQ(number, 7);
    EXPECT_EQ(text, L"keep");
    EXPECT_FALSE(node.ParameterExists("Port"));
    // Lookup is case-sensitive: "other" is not found although an <Other/> child exists.
    EXPECT_FALSE(node.ParameterExists("other"));
}

TEST_F(XmlParameters, ParameterExists)
{
    CXMLNode& node = Settings(L" Port=\"1\"><Host>h</Host><Deep><Er>1</Er></Deep>");
    EXPECT_TRUE(node.ParameterExists("Port"));
    EXPECT_TRUE(node.ParameterExists("Host"));
    // A slash-separated path reaches a grandchild, while the bare "Er" below is not found, so
    // names are not searched at any depth.
    EXPECT_TRUE(node.ParameterExists("Deep/Er"));
    EXPECT_FALSE(node.ParameterExists("port"));
    EXPECT_FALSE(node.ParameterExists("Er"));
    // A node made with CreateNode counts as a parameter at once, with no reload.
    CXMLNode& made = node.CreateNode("Made");
    EXPECT_FALSE(made.IsFailed());
    EXPECT_TRUE(node.ParameterExists("Made"));
}

// One row per text: what each typed form makes of it (nullopt: refused with 0xC00003EC).
struct ConversionRow
{
    const wchar_t* text;
    std::optional<bool> asBool;
    // long long holds every expected value of all four integer forms, up to 4294967295 for the
    // unsigned ones.
    std::optional<long long> asInt;     // int and long
    std::optional<long long> asUShort;  // unsigned short
    std::optional<long long> asUInt;    // unsigned int and unsigned long
};

// Worked rows: "70000" fits int and unsigned int but is above 65535, so unsigned short refuses it;
// "2147483648" is one past the int maximum, so only the unsigned forms take it; "-3" is refused by
// every unsigned form. As bool any numeric text is accepted and only zero ("0", "0.0") gives
// false, while words other than true/false in any case are refused.
const ConversionRow kConversions[] = {
    {L"true", true, {}, {}, {}},
    {L"TRUE", true, {}, {}, {}},
    {L"False", false, {}, {}, {}},
    {L"yes", {}, {}, {}, {}},
    {L"1", true, 1, 1, 1},
    {L"0", false, 0, 0, 0},
    {L"-3", true, -3, {}, {}},
    {L"0.0", false, {}, {}, {}},
    {L"2.5", true, {}, {}, {}},
    {L"+12", true, 12, 12, 12},
    {L" 42 ", true, 42, 42, 42},
    {L"65535", true, 65535, 65535, 65535},
    {L"70000", true, 70000, {}, 70000},
    {L"2147483647", true, 2147483647LL, {}, 2147483647LL},
    {L"2147483648", true, {}, {}, 2147483648LL},
    {L"-2147483648", true, -2147483648LL, {}, {}},
    {L"4294967295", true, {}, {}, 4294967295LL},
    {L"4294967296", true, {}, {}, {}},
    {L"99999999999999999999999", true, {}, {}, {}},
    {L"0x10", {}, {}, {}, {}},
    {L"1e3", {}, {}, {}, {}},
    {L"12abc", {}, {}, {}, {}},
    {L"", {}, {}, {}, {}},
    {L"-", {}, {}, {}, {}},
};

template <typename T>
void CheckConversion(CXMLNode& node, const wchar_t* text, std::optional<long long> expected, const char* type)
{
    SCOPED_TRACE(std::string(type) + " of \"" + Utf8FromWide(text) + "\"");
    // 123 is a sentinel: a refused conversion must leave it unchanged.
    T value = static_cast<T>(123);
    CStatus status = node.GetParameter("Value", value);
    if (expected)
    {
        ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
        // Widening to long long lets one expected value serve every integer type.
        EXPECT_EQ(static_cast<long long>(value), *expected);
    }
    else
    {
        // The refusal message carries the raw text first, then the parameter name.
        ExpectMessage(status, EVT_CONVERSION, {text, L"Value"});
        EXPECT_EQ(value, static_cast<T>(123));
    }
}

TEST_F(XmlParameters, ConversionTable)
{
    for (const ConversionRow& row : kConversions)
    {
        // As an attribute the raw text reaches the conversion as it is.
        std::wstring escaped = row.text;
        // No text in the table holds a quote, < or &, so plain concatenation still gives
        // well-formed XML.
        CXMLNode& node = Settings((L" Value=\"" + escaped + L"\">").c_str());
        {
            // bool is checked inline because row.asBool is std::optional<bool>, which
            // CheckConversion's std::optional<long long> parameter does not take.
            SCOPED_TRACE("bool of \"" + Utf8FromWide(row.text) + "\"");
            bool flag = false;
            bool before = flag;
            CStatus status = node.GetParameter("Value", flag);
            if (row.asBool)
            {
                ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
                EXPECT_EQ(flag, *row.asBool);
            }
            else
            {
                ExpectMessage(status, EVT_CONVERSION, {row.text, L"Value"});
                EXPECT_EQ(flag, before);
            }
        }
        CheckConversion<int>(node, row.text, row.asInt, "int");
        // long shares the int expectations and unsigned long those of unsigned int, whatever the
        // width of long, so "4294967296" must be refused as unsigned long too.
        CheckConversion<long>(node, row.text, row.asInt, "long");
        CheckConversion<unsigned short>(node, row.text, row.asUShort, "unsigned short");
        CheckConversion<unsigned int>(node, row.text, row.asUInt, "unsigned int");
        CheckConversion<unsigned long>(node, row.text, row.asUInt, "unsigned long");
        // Clears the document so the next row's Settings call loads into an empty one and fetches
        // a fresh node.
        m_doc.Empty();
    }
}

TEST_F(XmlParameters, ChildElementTextIsTrimmedBeforeConversion)
{
    CXMLNode& node = Settings(L"><Flag>\n  yes  \n</Flag><Count>\n 3 \n</Count>");
    bool flag = false;
    // The message names "yes" without its newlines and blanks, so the child text is trimmed before
    // the conversion, and the trimmed word is still refused.
    ExpectMessage(node.GetParameter("Flag", flag), EVT_CONVERSION, {L"yes", L"Flag"});
    unsigned short count = 0;
    ASSERT_TRUE(node.GetParameter("Count", count).IsOK());
    EXPECT_EQ(count, 3);
}

// ---- groups

struct Call
{
    std::wstring group;
    // Each entry is name, '=', then the member's text.
    std::vector<std::wstring> members;  // "name=value" in map order
};

// Collects one Call per callback. Returning a default CStatus lets the walk go on, and the status
// is expected OK, so callers see only successful walks.
std::vector<Call> Groups(CXMLNode& node, const char* group)
{
    std::vector<Call> calls;
    CStatus status = node.GetMultiValueParameter(group, [&](XMLDomNode g, const XMLMemberMap& members) {
        Call call{CXMLNode::DomText(g, true), {}};
        for (const auto& [name, member] : members)
            call.members.push_back(name + L"=" + CXMLNode::DomText(member, true));
        calls.push_back(call);
        return CStatus();
    });
    EXPECT_TRUE(status.IsOK());
    return calls;
}

TEST_F(XmlParameters, RepeatedTextElementsAreOneGroupEach)
{
    // The comment, the <Other/> element and the lowercase fileextension neither end the run nor
    // join it: three groups result, in document order.
    CXMLNode& node = Settings(L"><FileExtension>mxf</FileExtension><!--c--><FileExtension>wav</FileExtension>"
                              L"<Other/><FileExtension>xml</FileExtension><fileextension>no</fileextension>");
    std::vector<Call> calls = Groups(node, "FileExtension");
    ASSERT_EQ(calls.size(), 3u);
    const wchar_t* expected[] = {L"mxf", L"wav", L"xml"};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(calls[i].group, expected[i]);
        // A group that is only text has no members.
        EXPECT_TRUE(calls[i].members.empty());
    }
}

TEST_F(XmlParameters, GroupMembersElementsThenAttributes)
{
    CXMLNode& node = Settings(L"><Server Name=\"attr\" Port=\"21\"> <Name>first</Name><!--c--><Name>second</Name>"
                              L"<Path>/p</Path></Server>");
    std::vector<Call> calls = Groups(node, "Server");
    ASSERT_EQ(calls.size(), 1u);
    // Members come in map order: the map keys are names, so Name sorts before Path and Port, and
    // within Name the two elements, in document order, come before the attribute. The whitespace
    // and the comment add no members.
    EXPECT_EQ(calls[0].members,
              (std::vector<std::wstring>{L"Name=first", L"Name=second", L"Name=attr", L"Path=/p", L"Port=21"}));
    // Group names are case-sensitive, and a name with no match gives no callback while the walk
    // still reports OK.
    EXPECT_TRUE(Groups(node, "server").empty());
    EXPECT_TRUE(Groups(node, "Missing").empty());
}

TEST_F(XmlParameters, FailingGroupCallbackEndsTheWalk)
{
    CXMLNode& node = Settings(L"><G>1</G><G>2</G><G>3</G>");
    int calls = 0;
    CStatus status = node.GetMultiValueParameter("G", [&](XMLDomNode, const XMLMemberMap&) -> CStatus {
        // The first call returns nullptr and the walk goes on, as calls reaching 2 shows; the
        // second returns the error, and the third element is never visited.
        return ++calls == 2 ? HResultError("Test", 1, E_FAIL) : nullptr;
    });
    // The callback's error is what GetMultiValueParameter returns.
    ExpectHresult(status, E_FAIL);
    EXPECT_EQ(calls, 2);
}

}  // namespace
