// Copying between documents: Insert (documents and nodes) and Append (top-level values).
#include "tests/xml/XmlTestSupport.h"

namespace {

// The expected bodies of documents built here begin with this comment line and CRLF before the
// root.
const std::wstring kHead = L"<!--Tavrenn Workflow Engine-->\r\n";

// An ASSERT inside this void helper returns only from Load, so the calling test goes on after a
// load failure is reported.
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

// The target's root keeps its own name, Reply, and only the source root's element children are
// copied under it.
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

// In these cases empty elements and empty attributes are dropped, non-element nodes at the top are
// skipped, text mixed with elements is dropped, and escaped text is written escaped again. The
// empty J in DeepCopy is dropped while its full sibling is copied whole.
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

// A comment at the top is skipped, but one inside a copied element fails with EVT_NODE_TYPE and
// names the node kind.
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
    // Index 0 enumerates the first node under the root, here Group.
    ASSERT_TRUE(source.EnumerateNode(0, group).IsOK());

    CXMLDocument target("Reply");
    // Inserting a node copies its children, V and W, and not the node itself.
    ASSERT_TRUE(target.Insert(group).IsOK());
    EXPECT_EQ(Body(target), kHead + L"<Reply><V>1</V><W>2</W></Reply>\r\n");

    CXMLDocument nothing("Nothing");
    CXMLDocument other("Reply");
    ASSERT_TRUE(other.Insert(nothing).IsOK());
    EXPECT_EQ(Body(other), kHead + L"<Reply/>\r\n");
    // The cast selects the node overload, and a null node gives E_POINTER.
    ExpectHresult(other.Insert(static_cast<const CXMLNode*>(nullptr)), E_POINTER);
}

TEST(XmlInsertErrors, InsertingADocumentIntoItselfEnds)
{
    CXMLDocument doc("R");
    Load(doc, L"<R><A><B>1</B></A></R>");
    ASSERT_TRUE(doc.Insert(doc).IsOK());
    DWORD count = 0;
    ASSERT_TRUE(doc.CountNodes(count).IsOK());
    // A count of 2 means a single copy of A was added, so the copy covers only the children
    // present when it began. Append then doubles the count to 4, matching the four A elements in
    // the body.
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
    // Phase and JobID are made with CreateNode, so Append may update them by name.
    ASSERT_TRUE(reply.CreateNode("Phase").SetText(L"Starting").IsOK());
    ASSERT_TRUE(reply.CreateNode("JobID").SetText(L"42").IsOK());

    CXMLDocument progress("Progress");
    Load(progress, L"<Progress><Phase>Writing Data</Phase><Percent>40</Percent><Empty/><!--c--></Progress>");
    // Phase takes the new text and keeps its first place, Percent is added at the end, and the
    // empty element and the comment are skipped.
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
    // Each top-level element that holds elements is copied as a new element, so the two Object and
    // two Variable elements stay separate.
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
    // Append refuses a CDATA section inside a value, and the message names the node kind.
    ExpectMessage(reply.Append(source), EVT_NODE_TYPE, {L"cdatasection"});
}

// ---- AppendInPlace

struct InPlaceCase
{
    const char* name;
    // An empty string selects the CreateNode branch of the test.
    const wchar_t* values;  // loaded; empty: built with CreateNode instead (see the test)
    bool inPlace;           // the values are written in place (else the caller appends)
};

class XmlAppendInPlace : public ::testing::TestWithParam<InPlaceCase>
{
};

// A reply with values written in place is the reply Append gives, byte for byte, and values
// whose shape Append would change are refused.
TEST_P(XmlAppendInPlace, GivesTheTextOfAppend)
{
    const InPlaceCase& c = GetParam();
    CXMLDocument values("Values");
    if (*c.values)
        Load(values, c.values);
    else
    {
        // As a page writer makes them: an empty text, markup characters, a control character.
        CXMLNode& row = values.CreateNode("Result");
        ASSERT_TRUE(row.CreateNode("Name").SetText(L"").IsOK());
        ASSERT_TRUE(row.CreateNode("Path").SetText(std::wstring(L"a&b<\x01>\r\n\u00e9")).IsOK());
        ASSERT_TRUE(values.CreateNode("Note").SetText(L"x").IsOK());
    }
    // JobID and State are made before the values and Code after them, so values written in place
    // must land where Append puts them. The lambda's ASSERTs return only from the lambda.
    auto build = [&](CXMLDocument& reply, bool inPlace, bool& taken) {
        ASSERT_TRUE(reply.CreateNode("JobID").SetText(L"7").IsOK());
        ASSERT_TRUE(reply.CreateNode("State").SetText(L"Waiting").IsOK());
        // A refused in-place write returns false, and the lambda then appends the values instead.
        taken = inPlace && reply.AppendInPlace(values);
        if (!taken)
        {
            ASSERT_TRUE(reply.Append(values).IsOK());
        }
        ASSERT_TRUE(reply.CreateNode("Code").SetText(L"5").IsOK());
    };
    CXMLDocument copied("Response"), placed("Response");
    bool taken = false;
    build(copied, false, taken);
    build(placed, true, taken);
    EXPECT_EQ(taken, c.inPlace);
    EXPECT_EQ(Text(placed), Text(copied));
    // The values stay as they were.
    CXMLDocument again("Response");
    // A later Append of the same values gives the same text, so the in-place write left them
    // unchanged.
    build(again, false, taken);
    EXPECT_EQ(Text(again), Text(copied));
}

// The refused cases are those Append would reshape: text values that update made nodes or repeat a
// name, attributes on the top level, empty elements or attributes, mixed text, comments and
// namespaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlAppendInPlace,
    ::testing::Values(
        InPlaceCase{"Rows", L"<V><Result><Path>a/b</Path><Size>2</Size></Result><Result><Path>c</Path></Result></V>", true},
        InPlaceCase{"NestedAttributes", L"<V><Object><File Name=\"a&amp;b\" Size=\"1\"/><Name>x</Name></Object></V>",
                    true},
        InPlaceCase{"NonAsciiAndEscapes", L"<V><R><N>caf\u00e9 &lt;&amp;&gt; &#13;</N></R><Note>t</Note></V>", true},
        InPlaceCase{"BuiltByNodes", L"", true},
        InPlaceCase{"TextValueOfAMadeName", L"<V><State>Working</State><R><N>1</N></R></V>", false},
        InPlaceCase{"RepeatedTextValue", L"<V><N>1</N><N>2</N></V>", false},
        InPlaceCase{"TextValueAfterRowOfItsName", L"<V><R><N>1</N></R><R>2</R></V>", false},
        InPlaceCase{"TopLevelAttribute", L"<V><R a=\"1\"><N>1</N></R></V>", false},
        InPlaceCase{"EmptyElement", L"<V><R><N/></R></V>", false},
        InPlaceCase{"EmptyTopLevel", L"<V><R/><S><N>1</N></S></V>", false},
        InPlaceCase{"EmptyAttribute", L"<V><R><N a=\"\"/></R></V>", false},
        InPlaceCase{"MixedContent", L"<V><R>t<N>1</N></R></V>", false},
        InPlaceCase{"TopLevelComment", L"<V><!--c--><R><N>1</N></R></V>", false},
        InPlaceCase{"Namespace", L"<V><R xmlns:p=\"urn:x\"><p:N>1</p:N></R></V>", false}),
    [](const ::testing::TestParamInfo<InPlaceCase>& info) { return std::string(info.param.name); });

TEST(XmlAppendInPlace, NoValuesNoSecondPlaceAndItsMarkName)
{
    CXMLDocument values("V");
    Load(values, L"<V><R><N>1</N></R></V>");
    CXMLDocument none("V");
    CXMLDocument reply("Response");
    // An empty values document and the reply itself are both refused.
    EXPECT_FALSE(reply.AppendInPlace(none));
    EXPECT_FALSE(reply.AppendInPlace(reply));
    EXPECT_TRUE(reply.AppendInPlace(values));
    // A second in-place write to the same reply is refused, so only the first set of values
    // appears in the body.
    EXPECT_FALSE(reply.AppendInPlace(values));
    EXPECT_EQ(Body(reply), L"<!--Tavrenn Workflow Engine-->\r\n<Response><R><N>1</N></R></Response>\r\n");

    // Values that hold an element of the mark's name are written as they are.
    CXMLDocument marked("V");
    // The element here has the mark's name yet is written out as an ordinary element.
    Load(marked, L"<V><TavFlow.InPlace><N>1</N></TavFlow.InPlace></V>");
    CXMLDocument second("Response");
    ASSERT_TRUE(second.CreateNode("A").SetText(L"1").IsOK());
    EXPECT_TRUE(second.AppendInPlace(marked));
    EXPECT_EQ(Body(second), L"<!--Tavrenn Workflow Engine-->\r\n<Response><A>1</A><TavFlow.InPlace><N>1</N>"
                            L"</TavFlow.InPlace></Response>\r\n");
}

// ---- Values written as text

// Rows written as text give the bytes the same rows give as nodes, whichever way the document is
// read: written in place, appended, serialised on its own or enumerated.
TEST(XmlValuesText, GivesTheBytesOfNodes)
{
    // The texts cover empty and blank strings, markup and quotes, CR and LF, characters outside
    // the BMP, a control character, an embedded NUL, noncharacters, "]]>" and a lone surrogate.
    const std::vector<std::wstring> texts = {
        L"plain", L"", L"   ", L"a&b<c>\"d'", L"line\r\nnext\ttab", std::wstring(L"caf\u00e9 \u6f22 \U0001F600"),
        std::wstring(L"bell\x01" L"end"), std::wstring(L"nul\0after", 9), std::wstring(L"\xFFFE\xFFFF"),
        L"]]>&#13;", std::wstring(1, wchar_t(0xD800))};
    CXMLDocument nodes("Values"), written("Values");
    // The pointer gives direct access to the document's values kept as text, which the loop fills
    // by hand.
    std::string* values = written.ValuesText();
    ASSERT_NE(values, nullptr);
    for (const std::wstring& text : texts)
    {
        CXMLNode& row = nodes.CreateNode("Result");
        ASSERT_TRUE(row.CreateNode("Name").SetText(text).IsOK());
        ASSERT_TRUE(row.CreateNode("N2").SetText(L"x").IsOK());
        *values += "<Result><Name>";
        // The wstring_view built from c_str() ends at the first NUL, so for the embedded-NUL entry
        // only "nul" is escaped here, while SetText gets all nine characters. The checks below
        // require both to give the same bytes.
        CXMLDocument::AppendEscapedText(*values, Utf8FromWide(std::wstring_view(text.c_str())));
        *values += "</Name><N2>x</N2></Result>";
    }
    auto reply = [](CXMLDocument& content, bool inPlace) {
        CXMLDocument document("Response");
        EXPECT_TRUE(document.CreateNode("State").SetText(L"Waiting").IsOK());
        if (!inPlace || !document.AppendInPlace(content))
        {
            EXPECT_FALSE(inPlace);
            EXPECT_TRUE(document.Append(content).IsOK());
        }
        return Text(document);
    };
    // This confirms that the empty text keeps a start and end tag rather than a self-closing
    // element.
    ASSERT_NE(reply(nodes, true).find(L"<Name></Name>"), std::wstring::npos);
    const std::wstring expected = reply(nodes, true);
    EXPECT_EQ(reply(written, true), expected);
    EXPECT_EQ(reply(written, false), expected);  // parsed into nodes on the way
    EXPECT_EQ(reply(written, true), expected);   // and written in place from them
    EXPECT_EQ(Text(written), Text(nodes));
    DWORD count = 0, nodeCount = 0;
    ASSERT_TRUE(written.CountNodes(count).IsOK());
    ASSERT_TRUE(nodes.CountNodes(nodeCount).IsOK());
    // Counting nodes must see the rows held as text just as it sees real nodes.
    EXPECT_EQ(count, nodeCount);
}

TEST(XmlValuesText, NodesMadeBetweenKeepTheirPlace)
{
    CXMLDocument document("Values");
    *document.ValuesText() += "<R><N>1</N></R>";
    // A node made between the two text appends must stay between them in the output.
    ASSERT_TRUE(document.CreateNode("R").CreateNode("N").SetText(L"2").IsOK());
    *document.ValuesText() += "<R><N>3</N></R>";
    CXMLDocument placed("Response");
    ASSERT_TRUE(placed.AppendInPlace(document));
    EXPECT_EQ(Body(placed), kHead + L"<Response><R><N>1</N></R><R><N>2</N></R><R><N>3</N></R></Response>\r\n");
    EXPECT_EQ(Body(document), kHead + L"<Values><R><N>1</N></R><R><N>2</N></R><R><N>3</N></R></Values>\r\n");
    // Emptied, it holds nothing of them.
    document.Empty();
    EXPECT_EQ(Body(document), kHead + L"<Values/>\r\n");
}

TEST(XmlValuesText, NamesThatNodesWouldCleanOrRefuseAreNotPlain)
{
    EXPECT_TRUE(CXMLDocument::IsPlainName("Result"));
    EXPECT_TRUE(CXMLDocument::IsPlainName("caf\xC3\xA9.mxf"));
    for (const char* name : {"", "1st", "a b", "a<b", "caf\xE9", "x\xED\xA0\x80"})
        EXPECT_FALSE(CXMLDocument::IsPlainName(name)) << name;
    // The explicit length of 3 makes the NUL reach IsPlainName instead of ending the string.
    EXPECT_FALSE(CXMLDocument::IsPlainName(std::string("a\0b", 3)));
}

}  // namespace
