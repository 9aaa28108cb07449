// Copying between documents: Insert (documents and nodes) and Append (top-level values).
#include "tests/xml/XmlTestSupport.h"

namespace {

const std::wstring kHead = L"<!--Tavrenn Workflow Engine-->\r\n";

void Load(CXMLDocument& doc, const wchar_t* text)
{
    CStatus status = doc.LoadXML(text, false);
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
}

struct InsertCase
{
    const char* name;
    const wchar_t* source;
    const wchar_t* body;  // this document's root after the insert
};

class XmlInsert : public ::testing::TestWithParam<InsertCase>
{
};

TEST_P(XmlInsert, CopiesElementChildrenOfTheRoot)
{
    const InsertCase& c = GetParam();
    CXMLDocument source("S");
    Load(source, c.source);
    CXMLDocument target("Reply");
    CStatus status = target.Insert(source);
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    EXPECT_EQ(Body(target), kHead + c.body + L"\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlInsert,
    ::testing::Values(
        InsertCase{"AttributeAndChildWithText", L"<S><Item id=\"7\"><Name>n</Name></Item></S>",
                   L"<Reply><Item id=\"7\"><Name>n</Name></Item></Reply>"},
        InsertCase{"EmptyElementIsNotCopied", L"<S><Empty/><Value>1</Value></S>", L"<Reply><Value>1</Value></Reply>"},
        InsertCase{"EmptyAttributeIsNotCopied", L"<S><Item a=\"\"/></S>", L"<Reply><Item/></Reply>"},
        InsertCase{"OtherKindsAtTopAreSkipped", L"<S> <!--c--><?p x?>text<V>1</V></S>", L"<Reply><V>1</V></Reply>"},
        InsertCase{"MixedTextIsDropped", L"<S><V>lead<a>1</a>mid<b x=\"2\"/>tail</V></S>",
                   L"<Reply><V><a>1</a><b x=\"2\"/></V></Reply>"},
        InsertCase{"DeepCopy", L"<S><J><F><P>a</P><P>b</P></F><F><P>c</P></F></J><J/></S>",
                   L"<Reply><J><F><P>a</P><P>b</P></F><F><P>c</P></F></J></Reply>"},
        InsertCase{"SameNamesStaySeparate", L"<S><Job>1</Job><Job>2</Job></S>",
                   L"<Reply><Job>1</Job><Job>2</Job></Reply>"},
        InsertCase{"MarkupInTextStaysText", L"<S><V a=\"&amp;x;\">&lt;y&gt;</V></S>",
                   L"<Reply><V a=\"&amp;x;\">&lt;y&gt;</V></Reply>"},
        InsertCase{"EmptyRoot", L"<S/>", L"<Reply/>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XmlInsertErrors, CommentInsideAnElementStopsTheCopy)
{
    CXMLDocument source("S");
    Load(source, L"<S><V><!--c--><a/></V></S>");
    CXMLDocument target("Reply");
    ExpectMessage(target.Insert(source), EVT_NODE_TYPE, {L"comment"});
}

TEST(XmlInsertErrors, NodeAndEmptyDocument)
{
    CXMLDocument source("S");
    Load(source, L"<S><Group><V>1</V><W>2</W></Group></S>");
    CXMLNode* group = nullptr;
    ASSERT_TRUE(source.EnumerateNode(0, group).IsOK());

    CXMLDocument target("Reply");
    ASSERT_TRUE(target.Insert(group).IsOK());
    EXPECT_EQ(Body(target), kHead + L"<Reply><V>1</V><W>2</W></Reply>\r\n");

    CXMLDocument nothing("Nothing");
    CXMLDocument other("Reply");
    ASSERT_TRUE(other.Insert(nothing).IsOK());
    EXPECT_EQ(Body(other), kHead + L"<Reply/>\r\n");
    ExpectHresult(other.Insert(static_cast<const CXMLNode*>(nullptr)), E_POINTER);
}

TEST(XmlInsertErrors, InsertingADocumentIntoItselfEnds)
{
    CXMLDocument doc("R");
    Load(doc, L"<R><A><B>1</B></A></R>");
    ASSERT_TRUE(doc.Insert(doc).IsOK());
    DWORD count = 0;
    ASSERT_TRUE(doc.CountNodes(count).IsOK());
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(doc.Append(doc).IsOK());
    ASSERT_TRUE(doc.CountNodes(count).IsOK());
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(Body(doc), L"<R><A><B>1</B></A><A><B>1</B></A><A><B>1</B></A><A><B>1</B></A></R>\r\n");
}

// ---- Append

TEST(XmlAppend, TextValuesUpdateMadeNodesAndOthersAreAdded)
{
    CXMLDocument reply("Reply");
    ASSERT_TRUE(reply.CreateNode("Phase").SetText(L"Starting").IsOK());
    ASSERT_TRUE(reply.CreateNode("JobID").SetText(L"42").IsOK());

    CXMLDocument progress("Progress");
    Load(progress, L"<Progress><Phase>Writing Data</Phase><Percent>40</Percent><Empty/><!--c--></Progress>");
    ASSERT_TRUE(reply.Append(progress).IsOK());
    EXPECT_EQ(Body(reply),
              kHead + L"<Reply><Phase>Writing Data</Phase><JobID>42</JobID><Percent>40</Percent></Reply>\r\n");
}

TEST(XmlAppend, ElementsWithElementsAreCopiedOnePerTopLevelElement)
{
    CXMLDocument reply("Reply");
    CXMLDocument rows("Rows");
    Load(rows, L"<Rows><Object><Name>a</Name></Object><Object><Name>b</Name><Size>2</Size></Object>"
               L"<Variable Name=\"x\"><Value>1</Value></Variable><Variable><Value>2</Value></Variable></Rows>");
    ASSERT_TRUE(reply.Append(rows).IsOK());
    // Attributes of the top-level elements are not copied; nothing is merged by name.
    EXPECT_EQ(Body(reply), L"<Reply><Object><Name>a</Name></Object><Object><Name>b</Name><Size>2</Size></Object>"
                           L"<Variable><Value>1</Value></Variable><Variable><Value>2</Value></Variable></Reply>\r\n");
}

TEST(XmlAppend, OtherNodeKindsInsideAValueFail)
{
    CXMLDocument reply("Reply");
    CXMLDocument source("S");
    Load(source, L"<S><V><![CDATA[x]]></V></S>");
    ExpectMessage(reply.Append(source), EVT_NODE_TYPE, {L"cdatasection"});
}

}  // namespace
