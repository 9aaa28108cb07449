// The document model: construction, serialisation, loading, names, text, attributes, lookup and
// enumeration, against libxml2.
#include <atomic>
#include <functional>
#include <regex>
#include <thread>
#include "tests/xml/XmlTestSupport.h"

namespace {

// Expected opening line of Text(doc). The expected strings in the tests below show that Text(doc)
// begins with it and Body(doc) does not, so Body comparisons start at the comment or the root.
const wchar_t kDeclaration[] = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Returns the child of the root at index, taken from EnumerateNode. A failing status is recorded
// together with the index, but the node is still returned, possibly null, so callers that
// dereference it check it with ASSERT_NE first.
CXMLNode* Enumerated(CXMLDocument& doc, DWORD index)
{
    CXMLNode* node = nullptr;
    CStatus status = doc.EnumerateNode(index, node);
    EXPECT_TRUE(status.IsOK()) << "index " << index;
    return node;
}

// Reads the node's text through GetText. If GetText fails, the failure is recorded and the string
// that comes back is empty.
std::wstring NodeText(CXMLNode& node)
{
    std::wstring text;
    EXPECT_TRUE(node.GetText(text).IsOK());
    return text;
}

// ---- construction and serialisation

TEST(XmlDocumentText, ListFlagAppendsList)
{
    // Without the flag the root keeps the given name; with true, "List" is appended, so "Protocol"
    // becomes "ProtocolList".
    CXMLDocument plain("Protocol");
    CXMLDocument list("Protocol", true);
    EXPECT_EQ(plain.RootName(), L"Protocol");
    EXPECT_EQ(list.RootName(), L"ProtocolList");
    // An untouched document writes its fixed comment and then the empty root. Each line ends in CR
    // LF.
    EXPECT_EQ(Body(list), L"<!--Tavrenn Workflow Engine-->\r\n<ProtocolList/>\r\n");
}

TEST(XmlDocumentText, RootNameFromStringTable)
{
    // The pointer carries the small integer 10000 rather than an address. The constructor takes it
    // as a string table identifier, and the root name must equal what LoadCoreString gives for the
    // same identifier.
    CXMLDocument doc(reinterpret_cast<const char*>(static_cast<uintptr_t>(10000)));
    EXPECT_EQ(doc.RootName(), LoadCoreString(10000));
    EXPECT_FALSE(doc.RootName().empty());
}

TEST(XmlDocumentText, FreshDocumentHasDeclarationCommentAndRoot)
{
    CXMLDocument doc("Reply");
    EXPECT_EQ(Text(doc), std::wstring(kDeclaration) + L"<!--Tavrenn Workflow Engine-->\r\n<Reply/>\r\n");
}

TEST(XmlDocumentText, CacheStaysUntilEmpty)
{
    CXMLDocument doc("Reply");
    // The first Text call fixes the written text. The node added next does not change what a
    // second Text call returns.
    std::wstring first = Text(doc);
    ASSERT_TRUE(doc.CreateNode("Job").SetText(L"1").IsOK());
    EXPECT_EQ(Text(doc), first);

    // Empty clears the content and the written text but keeps the root name, so the next node is
    // built into a fresh Reply.
    doc.Empty();
    EXPECT_EQ(doc.RootName(), L"Reply");
    ASSERT_TRUE(doc.CreateNode("Job").SetText(L"2").IsOK());
    EXPECT_EQ(Body(doc), L"<!--Tavrenn Workflow Engine-->\r\n<Reply><Job>2</Job></Reply>\r\n");
}

TEST(XmlDocumentText, FallbackFaultWhenContentCannotBeMade)
{
    // The root name holds spaces, so no content can be built. Text then gives a Fault document
    // instead, and the regex accepts any positive line number in it.
    CXMLDocument doc("not a name");
    std::wstring text = Text(doc);
    std::wregex fault(L"<Fault><Code>87</Code><String>HRESULT 0x80070057</String>"
                      L"<Module>XMLDocument</Module><Line>([1-9][0-9]*)</Line></Fault>");
    EXPECT_TRUE(std::regex_match(text, fault)) << Utf8FromWide(text);
    // A node made from the broken document carries the same failure, which is reported by its
    // SetText as E_INVALIDARG.
    CXMLNode& node = doc.CreateNode("Child");
    ExpectHresult(node.SetText(L"x"), E_INVALIDARG);
}

TEST(XmlDocumentText, LoadedDocumentIsWrittenAsUtf8WithOneDeclaration)
{
    // Bytes E9 and E4 are read as Latin-1 because of the declaration. The written text declares
    // UTF-8 once, drops the ISO-8859-1 declaration, and keeps the loaded comment in place of the
    // fixed one.
    std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!--c--><R a=\"\xE9\">\xE4</R>";
    CXMLDocument doc("R");
    ASSERT_TRUE(doc.LoadXML(latin1.data(), latin1.size()).IsOK());
    EXPECT_EQ(Text(doc), std::wstring(kDeclaration) + L"<!--c-->\r\n<R a=\"\u00e9\">\u00e4</R>\r\n");
}

TEST(XmlDocumentText, NonAsciiIsWrittenAsItIsWhateverTheSource)
{
    // The bytes C4 90 are UTF-8 for U+0110. The same character arrives as bytes, as wide text and
    // through the setters, and each time it is written as the character itself, not as a character
    // reference.
    std::string plain = "<R a=\"\xC4\x90\">\xC4\x90</R>";
    CXMLDocument bytes("R");
    ASSERT_TRUE(bytes.LoadXML(plain.data(), plain.size()).IsOK());
    CXMLDocument wide("R");
    ASSERT_TRUE(wide.LoadXML(L"<R a=\"\u0110\">\u0110</R>").IsOK());
    CXMLDocument made("R");
    ASSERT_TRUE(made.SetAttribute("a", L"\u0110").IsOK());
    ASSERT_TRUE(made.CreateNode("v").SetText(L"\u0110").IsOK());
    EXPECT_EQ(Body(bytes), L"<R a=\"\u0110\">\u0110</R>\r\n");
    EXPECT_EQ(Body(wide), Body(bytes));
    // Only the built document has the fixed comment; both loaded ones had no comment, so none is
    // written for them.
    EXPECT_EQ(Body(made), L"<!--Tavrenn Workflow Engine-->\r\n<R a=\"\u0110\"><v>\u0110</v></R>\r\n");
}

// ---- loading

struct EncodingCase
{
    // Used as the suffix of the generated test name by the lambda at the end of
    // INSTANTIATE_TEST_SUITE_P.
    const char* name;
    std::string bytes;
    std::wstring text;  // expected text of the root
};

class XmlLoadEncoding : public ::testing::TestWithParam<EncodingCase>
{
};

// Each case is loaded as raw bytes. The first child of R is v, whose text must decode to the
// expected characters.
TEST_P(XmlLoadEncoding, BytesDecodeByMarkOrDeclaration)
{
    const EncodingCase& c = GetParam();
    CXMLDocument doc("R");
    CStatus status = doc.LoadXML(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    CXMLNode* node = Enumerated(doc, 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(NodeText(*node), c.text);
}

// Prepends the little-endian mark FF FE when bom is set, then appends the text as UTF-16LE bytes.
std::string Utf16Le(const std::wstring& text, bool bom)
{
    std::string bytes = bom ? std::string("\xFF\xFE", 2) : std::string();
    return bytes + Utf16LeFromWide(text);
}

// Four ways to find the encoding are covered: plain UTF-8, UTF-8 behind its EF BB BF mark,
// UTF-16LE with a mark, and Latin-1 named only in the declaration. C3 A4 and E2 82 AC are the
// UTF-8 forms of ä and €.
INSTANTIATE_TEST_SUITE_P(
    Encodings, XmlLoadEncoding,
    ::testing::Values(
        EncodingCase{"Utf8Plain", "<R><v>\xC3\xA4\xE2\x82\xAC</v></R>", L"\u00e4\u20ac"},
        EncodingCase{"Utf8Bom", "\xEF\xBB\xBF<R><v>\xC3\xA4</v></R>", L"\u00e4"},
        EncodingCase{"Utf16LeBom", Utf16Le(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><R><v>\u00e4\u20ac</v></R>", true),
                     L"\u00e4\u20ac"},
        EncodingCase{"Latin1Declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><v>\xE4\xFC</v></R>",
                     L"\u00e4\u00fc"}),
    [](const auto& info) { return std::string(info.param.name); });

// Wide input must decode the same whichever encoding its declaration names, including none at all.
TEST(XmlLoad, WideTextIsUtf8WhateverItDeclares)
{
    const wchar_t* texts[] = {
        L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><v>\u00e4\u20ac</v></R>",
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><R><v>\u00e4\u20ac</v></R>",
        L"<R><v>\u00e4\u20ac</v></R>",
    };
    // A fresh document is used for each text, so nothing of one load is carried into the next.
    for (const wchar_t* text : texts)
    {
        CXMLDocument doc("R");
        CStatus status = doc.LoadXML(text);
        ASSERT_TRUE(status.IsOK()) << Utf8FromWide(text) << ": " << Utf8FromWide(status.ErrorMessage());
        EXPECT_EQ(NodeText(*Enumerated(doc, 0)), L"\u00e4\u20ac") << Utf8FromWide(text);
    }
}

TEST(XmlLoad, RootCheck)
{
    CXMLDocument checked("Request");
    // With the check on, a root other than the expected one fails with EVT_NOT_FOUND naming the
    // expected root.
    ExpectMessage(checked.LoadXML(L"<Response/>", true), EVT_NOT_FOUND, {L"Request"});

    CXMLDocument unchecked("Request");
    // With the check off, the loaded root is accepted and renames the document; its one child a
    // gives a count of 1.
    ASSERT_TRUE(unchecked.LoadXML(L"<Response><a/></Response>", false).IsOK());
    EXPECT_EQ(unchecked.RootName(), L"Response");
    DWORD count = 0;
    ASSERT_TRUE(unchecked.CountNodes(count).IsOK());
    EXPECT_EQ(count, 1u);
}

TEST(XmlLoad, MalformedTextGivesParseError)
{
    CXMLDocument doc("R");
    // The mismatched end tag </b> sits on the second line of the text, which is the line the parse
    // error must report.
    CStatus status = doc.LoadXML(L"<R>\n  <a></b>\n</R>");
    ASSERT_FALSE(status.IsOK());
    EXPECT_STREQ(status.ErrorClass(), "XMLParse");
    EXPECT_EQ(status.ErrorEvent(), EVT_XML_PARSE);
    auto* error = dynamic_cast<const CErrorXMLParse*>(status.Error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->ParseError().line, 2);
    EXPECT_GT(error->ParseError().linePos, 0);
    EXPECT_NE(error->ParseError().errorCode, 0);
    // The status's error code is the parser's own error code.
    EXPECT_EQ(status.ErrorCode(), static_cast<DWORD>(error->ParseError().errorCode));
    EXPECT_FALSE(error->ParseError().reason.empty());
    EXPECT_EQ(error->ParamCount(), 1u);  // no object name
}

TEST(XmlLoad, EmptyAndNullInputFail)
{
    CXMLDocument doc("R");
    // An empty wide string is a parse error, not an empty document.
    EXPECT_STREQ(doc.LoadXML(L"").ErrorClass(), "XMLParse");
    doc.Empty();
    // A null buffer of length zero is also a parse error. Empty runs first so this load starts
    // from a cleared document.
    EXPECT_STREQ(doc.LoadXML(static_cast<const void*>(nullptr), 0).ErrorClass(), "XMLParse");
}

TEST(XmlLoad, ExternalEntitiesAreNotRead)
{
    TempDir dir;
    std::string secret = dir.WriteFile("secret.txt", "TOPSECRET");
    std::wstring text = L"<!DOCTYPE R [<!ENTITY x SYSTEM \"file://" + WideFromUtf8(secret) + L"\">]><R><v>&x;</v></R>";
    // A document of our own loads and keeps the reference unread.
    CXMLDocument doc("R");
    // Without RefuseDocumentType the document loads, but the entity is left unexpanded: neither
    // the whole text nor v's text holds the file's contents.
    ASSERT_TRUE(doc.LoadXML(text.c_str()).IsOK());
    EXPECT_EQ(Text(doc).find(L"TOPSECRET"), std::wstring::npos);
    CXMLNode* v = Enumerated(doc, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(NodeText(*v).find(L"TOPSECRET"), std::wstring::npos);
    // A client's document is refused outright.
    CXMLDocument client("R");
    // With RefuseDocumentType, any DOCTYPE makes the load fail as a parse error.
    client.RefuseDocumentType();
    EXPECT_STREQ(client.LoadXML(text.c_str()).ErrorClass(), "XMLParse");
}

// One internal entity of a few thousand characters referenced thousands of times: cheap to parse,
// 80 M characters for every read of the text.
std::wstring LinearExpansion(size_t entityLength, size_t references)
{
    // The text builds one internal entity of entityLength x's and then references it repeatedly.
    // For example, LinearExpansion(10, 100) expands to 1000 x's, as the test
    // ExpandedTextIsCappedInOtherDocuments expects.
    std::wstring text = L"<!DOCTYPE R [<!ENTITY e \"" + std::wstring(entityLength, L'x') + L"\">]><R><v>";
    for (size_t i = 0; i < references; ++i)
        text += L"&e;";
    return text + L"</v></R>";
}

// Five forms of DOCTYPE are covered: an internal entity, a large expansion, a bare DOCTYPE, an
// external subset, and a DOCTYPE after a comment. A refusing document must fail on all of them as
// XMLParse.
TEST(XmlLoad, ClientDocumentsCarryNoDocumentType)
{
    const struct
    {
        const char* name;
        std::wstring xml;
    } cases[] = {
        {"InternalEntity", L"<!DOCTYPE R [<!ENTITY e \"v\">]><R>&e;</R>"},
        {"LinearExpansion", LinearExpansion(4000, 15000)},
        {"BareDoctype", L"<!DOCTYPE R><R/>"},
        {"ExternalSubset", L"<!DOCTYPE R SYSTEM \"R.dtd\"><R/>"},
        {"AfterComment", L"<!-- c -->\n<!DOCTYPE R [<!ATTLIST R a CDATA \"d\">]><R/>"},
    };
    for (const auto& c : cases)
    {
        CXMLDocument doc("R");
        doc.RefuseDocumentType();
        CStatus status = doc.LoadXML(c.xml);
        ASSERT_STREQ(status.ErrorClass(), "XMLParse") << c.name;
        // Nothing of the refused document is left to write into.
        EXPECT_EQ(doc.RootElement(), nullptr) << c.name;
    }
    // The refusal is aimed at the DOCTYPE alone. A declaration, a character reference and a
    // predefined entity still load.
    CXMLDocument plain("R");
    plain.RefuseDocumentType();
    EXPECT_TRUE(plain.LoadXML(L"<?xml version=\"1.0\"?><R a=\"&#64;&amp;\"/>").IsOK());
}

// The attributes of an element, each a distinct name.
std::string Attributes(size_t count, const char* prefix = "a")
{
    // For example, Attributes(3) gives ` a0="" a1="" a2=""`, and the prefix "xmlns:p" gives names
    // xmlns:p0, xmlns:p1 and so on.
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += std::string(" ") + prefix + std::to_string(i) + "=\"\"";
    return text;
}

// Writes FF FE, then each byte followed by a zero byte. This is UTF-16LE only for ASCII input.
std::string Utf16LeBytes(const std::string& ascii)
{
    std::string bytes = "\xFF\xFE";
    for (char c : ascii)
        bytes += std::string(1, c) + '\0';
    return bytes;
}

// A document of one element whose name is the character U+00E9 (two bytes in UTF-8) count
// times, in UTF-16 with a byte-order mark.
std::string Utf16WideName(size_t count)
{
    // E9 00 is U+00E9 in UTF-16LE, so each step adds one two-byte character.
    std::string name;
    for (size_t i = 0; i < count; ++i)
        name += std::string("\xE9\x00", 2);
    const std::string open = Utf16LeBytes("<R><");
    // substr(2) drops the second mark, so the mark appears only at the start of the document.
    return open + name + Utf16LeBytes("/></R>").substr(2);
}

// Elements nested count deep, the innermost holding a text.
std::string Nested(size_t count)
{
    // For example, Nested(2) gives "<d><d>x</d></d>".
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += "<d>";
    text += "x";
    for (size_t i = 0; i < count; ++i)
        text += "</d>";
    return text;
}

// Elements nested levels deep, each declaring perLevel namespaces of its own; inner is written in
// the innermost. The outermost level's first prefix is p0_0.
std::string NamespaceLevels(size_t levels, size_t perLevel, const std::string& inner)
{
    // For example, NamespaceLevels(2, 1, "z") gives `<e xmlns:p0_0="urn:x"><e
    // xmlns:p1_0="urn:x">z</e></e>`.
    std::string text;
    for (size_t level = 0; level < levels; ++level)
    {
        text += "<e";
        for (size_t i = 0; i < perLevel; ++i)
            text += " xmlns:p" + std::to_string(level) + "_" + std::to_string(i) + "=\"urn:x\"";
        text += ">";
    }
    text += inner;
    for (size_t level = 0; level < levels; ++level)
        text += "</e>";
    return text;
}

std::string Repeated(const std::string& unit, size_t count)
{
    std::string text;
    // The reserve makes room for the whole result at once before appending; some counts here run
    // into the hundreds of thousands.
    text.reserve(unit.size() * count);
    for (size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// A document from outside is counted before the parser sees it, and refused past what any request
// needs, or where the count could miss markup the parser would read; a document of our own is not.
TEST(XmlLoad, DocumentsFromOutsideAreCountedBeforeTheyAreParsed)
{
    const std::string most = std::to_string(XML_MAX_ATTRIBUTES_PER_ELEMENT);
    const struct
    {
        const char* name;
        std::string bytes;
        // Compared as a substring of the error message, so a case only has to name the distinctive
        // part.
        const char* refused;  // a part of the reason, or null: the document loads
        // Whether the same bytes also fail in a document without RefuseDocumentType. It is
        // consulted only when refused is set.
        bool refusedOfOurOwn;
    } cases[] = {
        {"MostAttributes", "<R" + Attributes(XML_MAX_ATTRIBUTES_PER_ELEMENT) + "/>", nullptr, false},
        {"OneAttributeMore", "<R" + Attributes(XML_MAX_ATTRIBUTES_PER_ELEMENT + 1) + "/>",
         "more than 256 attributes", false},
        {"NamespaceDeclarationsCount",
         "<R" + Attributes(XML_MAX_ATTRIBUTES_PER_ELEMENT / 2, "xmlns:p") + Attributes(XML_MAX_ATTRIBUTES_PER_ELEMENT / 2 + 1) +
             "/>",
         "more than 256 attributes", false},
        {"QuotedGreaterThan", "<R a=\"x>y\" b='>'" + Attributes(XML_MAX_ATTRIBUTES_PER_ELEMENT - 2) + "/>", nullptr, false},
        {"QuotedGreaterThanAndOneMore", "<R a=\"x>y\" b='>'" + Attributes(XML_MAX_ATTRIBUTES_PER_ELEMENT - 1) + "/>",
         "more than 256 attributes", false},
        {"Utf16Counted", Utf16LeBytes("<R" + Attributes(XML_MAX_ATTRIBUTES_PER_ELEMENT + 1) + "/>"),
         "more than 256 attributes", false},
        {"CommentWithDoubleHyphen", "<R><!-- a -- b --></R>", "Double hyphen", true},
        {"CommentWithHyphens", "<R><!-- a - b - --></R>", nullptr, false},
        {"UndeclaredPrefix", "<R><p:a/></R>", "Namespace prefix p", false},
        {"DeclaredPrefix", "<R xmlns:p=\"urn:p\"><p:a p:b=\"\"/></R>", nullptr, false},
        {"Latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R a=\"\xE9\"/>", nullptr, false},
        {"ShiftJis", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><R a=\"x\"/>", nullptr, false},
        {"Utf16Declared", Utf16LeBytes("<?xml version=\"1.0\" encoding=\"UTF-16\"?><R/>"), nullptr, false},
        {"Utf7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><R a=\"x\"/>", "encoding UTF-7", false},
        // libxml2 would read the rest as Latin-1: what the count saw is not what it parses.
        {"Utf16DeclaringLatin1", Utf16LeBytes("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R/>"),
         "encoding ISO-8859-1", true},
        {"Ebcdic", std::string("\x4C\x6F\xA7\x94\x93\x40\xA5\x85", 8), "EBCDIC", true},
        // Texts and values are bounded by the request alone; libxml2's own limit of 10,000,000
        // bytes gave "Extra content at the end of the document" or "Huge input lookup".
        {"TextOfMoreThanTenMillionBytes", "<R>" + std::string(10000001, 'x') + "</R>", nullptr, false},
        {"ValueOfMoreThanTenMillionBytes", "<R a=\"" + std::string(10000001, 'x') + "\"/>", nullptr, false},
        // Names have a limit of their own, which the Fault names.
        {"LongestName", "<R><" + std::string(XML_MAX_NAME_BYTES, 'n') + "/></R>", nullptr, false},
        {"ElementNameOneByteLonger", "<R><" + std::string(XML_MAX_NAME_BYTES + 1, 'n') + "/></R>",
         "A name is longer than 50000 bytes", true},
        {"AttributeNameOneByteLonger", "<R " + std::string(XML_MAX_NAME_BYTES + 1, 'n') + "=\"\"/>",
         "A name is longer than 50000 bytes", true},
        {"InstructionTargetOneByteLonger", "<R><?" + std::string(XML_MAX_NAME_BYTES + 1, 't') + " x?></R>",
         "A name is longer than 50000 bytes", true},
        {"EndTagNameOneByteLonger", "<R></" + std::string(XML_MAX_NAME_BYTES + 1, 'n') + "></R>",
         "A name is longer than 50000 bytes", true},
        {"NameOfMoreThanTenMillionBytes", "<R><" + std::string(10000001, 'n') + "/></R>",
         "A name is longer than 50000 bytes", true},
        // Counted in the bytes the parser holds them in: characters of two bytes.
        {"Utf16NameOfLongestUtf8", Utf16WideName(XML_MAX_NAME_BYTES / 2), nullptr, false},
        {"Utf16NameLongerInUtf8", Utf16WideName(XML_MAX_NAME_BYTES / 2 + 1), "A name is longer than 50000 bytes", true},
        // The innermost d lies within R and 255 others.
        {"DeepestElement", "<R>" + Nested(XML_MAX_ENCLOSING_ELEMENTS) + "</R>", nullptr, false},
        {"OneLevelDeeper", "<R>" + Nested(XML_MAX_ENCLOSING_ELEMENTS + 1) + "</R>", "within more than 256 elements",
         true},
        // libxml2 compares each name's prefix with the declarations in scope one by one.
        {"NamesUnderManyDeclarations", "<R>" + NamespaceLevels(40, 255, Repeated("<p0_0:a/>", 7000)) + "</R>",
         "Resolving the namespaces", false},
        {"PrefixedValuesUnderManyDeclarations",
         "<R>" + NamespaceLevels(40, 255, Repeated("<a p0_0:b=\"\" p0_0:c=\"\"/>", 2400)) + "</R>",
         "Resolving the namespaces", false},
        {"NamesUnderFewDeclarations",
         "<R xmlns=\"urn:r\" xmlns:p=\"urn:p\">" + Repeated("<p:a p:b=\"\"/><c/>", 50000) + "</R>", nullptr, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CXMLDocument outside("R");
        outside.RefuseDocumentType();
        // The third argument turns on the root check, so each case keeps R as its root.
        CStatus status = outside.LoadXML(c.bytes.data(), c.bytes.size(), true);
        if (!c.refused)
        {
            EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
            continue;
        }
        ASSERT_STREQ(status.ErrorClass(), "XMLParse");
        EXPECT_NE(Utf8FromWide(status.ErrorMessage()).find(c.refused), std::string::npos)
            << Utf8FromWide(status.ErrorMessage());
        // A refused document must keep no root, so nothing can later be written into partial
        // content.
        EXPECT_EQ(outside.RootElement(), nullptr);
        CXMLDocument own("R");
        // gtest evaluates the streamed message only when the expectation fails, so the second load
        // runs only to explain a failure.
        EXPECT_EQ(own.LoadXML(c.bytes.data(), c.bytes.size(), true).IsOK(), !c.refusedOfOurOwn)
            << Utf8FromWide(own.LoadXML(c.bytes.data(), c.bytes.size(), true).ErrorMessage());
    }
}

// The count itself, at its bound for nodes: elements, attributes, comments and instructions
// together, without parsing (what it counts is what a request is charged for).
TEST(XmlLoad, TheMarkupCountStopsAtItsBound)
{
    // The prefix already holds five counted items, and the loop tops it up with <a/> elements
    // until the total reaches exactly XML_MAX_MARKUP_NODES.
    std::string document = "<R a=\"1\"><!--c--><?p x?><![CDATA[<x y=\"\">]]>";
    const size_t before = 5;  // R, its attribute, the comment, the instruction, the CDATA section
    for (size_t i = before; i < XML_MAX_MARKUP_NODES; ++i)
        document += "<a/>";
    document += "</R>";
    XMLMarkupCount counted;
    XMLParseErrorInfo refused;
    ASSERT_TRUE(ScanOutsideMarkup(document.data(), document.size(), false, counted, refused))
        << Utf8FromWide(refused.reason);
    // Attributes are counted apart from nodes, but the bound applies to their sum. Here the sum is
    // the bound exactly, with the one attribute of R.
    EXPECT_EQ(counted.nodes + counted.attributes, XML_MAX_MARKUP_NODES);
    EXPECT_EQ(counted.attributes, 1u);
    // The new element goes before the four characters of "</R>", which takes the count one past
    // the bound.
    document.insert(document.size() - 4, "<a/>");
    EXPECT_FALSE(ScanOutsideMarkup(document.data(), document.size(), false, counted, refused));
    EXPECT_NE(refused.reason.find(L"more than 1048576"), std::wstring::npos) << Utf8FromWide(refused.reason);
}

// What resolving namespaces costs is counted before the parse: for every element and every
// prefixed attribute while a namespace is declared, the declarations in scope and the depth.
TEST(XmlLoad, TheNamespaceCountFollowsTheScope)
{
    const struct
    {
        const char* name;
        std::string document;
        size_t steps;
    } cases[] = {
        {"NoDeclarations", "<R><a/><b c=\"1\" p:d=\"2\"/></R>", 0},
        // R: 1 declaration at depth 1; p:a: 1 + 2, once for the name and once for p:b; c: 1 + 2.
        {"PrefixedNamesAndValues", "<R xmlns:p=\"u\"><p:a p:b=\"1\" c=\"2\"/><c/></R>", 2 + 2 * 3 + 3},
        // The declaration of an empty element ends with it.
        {"EmptyElementsScope", "<R><a xmlns=\"u\"/><b/></R>", 3},
        // An end tag ends its element's declarations: c is outside them.
        {"EndTagsScope", "<R><a xmlns:p=\"u\"><b/></a><c/></R>", 3 + 4},
        // Three in scope at depth 2; the name and three prefixed values (xml:lang too).
        {"SeveralDeclarations",
         "<R xmlns:p='u' xmlns:q='v'><x:a xmlns:x='w' p:b='1' q:c='2' xml:lang='en'/></R>", 3 + 4 * 5},
        // Quoted text is no declaration, and '>' in it ends no tag.
        {"QuotedText", "<R a=\"xmlns:p='u' >\"><b/></R>", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        XMLMarkupCount counted;
        XMLParseErrorInfo refused;
        ASSERT_TRUE(ScanOutsideMarkup(c.document.data(), c.document.size(), false, counted, refused))
            << Utf8FromWide(refused.reason);
        // Each case gives the expected number of steps, worked out in its own comment.
        EXPECT_EQ(counted.namespaceSteps, c.steps);
    }
}

// Parsing stops at the first error: one bad construct repeated many times is reported once, with
// the first one's place, and costs no more than reading it.
TEST(XmlLoad, TheFirstErrorEndsTheParse)
{
    // Each unit is broken on its own, and each is repeated 20000 times after "<R>".
    for (const char* unit : {"<a b=", "<?", "& ", "<!--", "<!-- x -- y"})
    {
        SCOPED_TRACE(unit);
        std::string document = "<R>";
        for (int i = 0; i < 20000; ++i)
            document += unit;
        CXMLDocument doc("R");
        doc.RefuseDocumentType();
        CStatus status = doc.LoadXML(document.data(), document.size(), true);
        ASSERT_STREQ(status.ErrorClass(), "XMLParse");
        // The class was asserted on the line above, so the static_cast matches the object.
        const XMLParseErrorInfo& info = static_cast<const CErrorXMLParse*>(status.Error())->ParseError();
        EXPECT_EQ(info.line, 1);
        // A column under 20 means the error is reported at the first repetition, right after
        // "<R>", and not at a later one.
        EXPECT_LT(info.linePos, 20) << Utf8FromWide(info.reason);
    }
}

TEST(XmlLoad, ExpandedTextIsCappedInOtherDocuments)
{
    CXMLDocument doc("R");
    // A document that does not refuse its DOCTYPE still loads the large expansion.
    ASSERT_TRUE(doc.LoadXML(LinearExpansion(4000, 15000)).IsOK());
    CXMLNode* v = Enumerated(doc, 0);
    ASSERT_NE(v, nullptr);
    std::wstring text;
    // Reading the expanded text fails and leaves the string empty, and DomText of the same node is
    // empty too.
    EXPECT_FALSE(v->GetText(text).IsOK());
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(CXMLNode::DomText(v->DomNode()).empty());
    // Small expansions still read whole.
    CXMLDocument small("R");
    ASSERT_TRUE(small.LoadXML(LinearExpansion(10, 100)).IsOK());
    ASSERT_TRUE(Enumerated(small, 0)->GetText(text).IsOK());
    EXPECT_EQ(text, std::wstring(1000, L'x'));
}

// What one load gives: the error with its parse details, or the written body.
std::string LoadOutcome(const std::function<CStatus(CXMLDocument&)>& load)
{
    CXMLDocument doc("R");
    CStatus status = load(doc);
    if (status.IsOK())
        return "OK " + Utf8FromWide(Body(doc));
    std::string outcome = std::string(status.ErrorClass()) + " " + Utf8FromWide(status.ErrorMessage());
    if (std::string(status.ErrorClass()) == "XMLParse")
    {
        const XMLParseErrorInfo& info = static_cast<const CErrorXMLParse*>(status.Error())->ParseError();
        outcome += " code " + std::to_string(info.errorCode) + " at " + std::to_string(info.line) + ":" +
                   std::to_string(info.linePos) + " " + Utf8FromWide(info.reason);
    }
    return outcome;
}

// A thread parses many documents one after the other: nothing of one load (its options, a refused
// document type, an error half way through an element, a document of our own without the depth
// limit) may change what the next gives.
TEST(XmlLoad, LoadsOnOneThreadDoNotAffectEachOther)
{
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R a=\"\xE9\">\xE9</R>";
    // Deeper than libxml2 allows documents without XML_PARSE_HUGE.
    std::wstring deep = L"<R>";
    for (int i = 0; i < 300; ++i)
        deep += L"<d>";
    for (int i = 0; i < 300; ++i)
        deep += L"</d>";
    deep += L"</R>";
    const std::wstring internalSubset = L"<!DOCTYPE R [<!ENTITY e \"v\">]><R>&e;</R>";
    const struct
    {
        const char* name;
        std::function<CStatus(CXMLDocument&)> load;
    } cases[] = {
        {"Wide", [](CXMLDocument& d) { return d.LoadXML(L"<R a=\"1\"><b>x</b></R>"); }},
        {"Latin1Bytes", [&](CXMLDocument& d) { return d.LoadXML(latin1.data(), latin1.size()); }},
        {"BrokenInsideNamespace", [](CXMLDocument& d) { return d.LoadXML(L"<p:R xmlns:p=\"urn:a\"><p:a>"); }},
        {"UnboundPrefix", [](CXMLDocument& d) { return d.LoadXML(L"<p:R><p:a/></p:R>"); }},
        {"RefusedDocumentType",
         [&](CXMLDocument& d) {
             d.RefuseDocumentType();
             return d.LoadXML(internalSubset);
         }},
        {"AllowedDocumentType", [&](CXMLDocument& d) { return d.LoadXML(internalSubset); }},
        {"DeepOfOurOwn", [&](CXMLDocument& d) { return d.LoadOwnXML(deep); }},
        {"DeepOfAClient", [&](CXMLDocument& d) { return d.LoadXML(deep); }},
        // Counted first, then parsed without libxml2's limits: they stay on for the next load.
        {"CountedDocument",
         [](CXMLDocument& d) {
             d.RefuseDocumentType();
             return d.LoadXML(L"<R><a>x</a></R>");
         }},
    };
    // Each case runs alone on a thread of its own, which is joined at once. This gives each case's
    // baseline outcome, untouched by any earlier load on that thread.
    std::vector<std::string> alone;
    for (const auto& c : cases)
    {
        std::thread([&] { alone.push_back(LoadOutcome(c.load)); }).join();
    }
    // Sanity of the table: the cases differ where they should.
    EXPECT_EQ(alone[5].rfind("OK ", 0), 0u) << alone[5];
    EXPECT_NE(alone[4].rfind("OK ", 0), 0u) << alone[4];
    // The deep document loads through LoadOwnXML (case 6) and fails through LoadXML (case 7).
    EXPECT_EQ(alone[6].rfind("OK ", 0), 0u);
    EXPECT_NE(alone[7].rfind("OK ", 0), 0u);
    // C3 A9 is é in UTF-8, so the Latin-1 body must come out re-encoded.
    EXPECT_NE(alone[1].find("\xC3\xA9"), std::string::npos) << alone[1];
    // Every ordered pair of the nine cases runs on one fresh thread, 81 runs in all. The second
    // load must give exactly its baseline outcome.
    for (size_t first = 0; first < std::size(cases); ++first)
        for (size_t second = 0; second < std::size(cases); ++second)
        {
            std::string after;
            std::thread([&] {
                LoadOutcome(cases[first].load);
                after = LoadOutcome(cases[second].load);
            }).join();
            EXPECT_EQ(after, alone[second]) << cases[second].name << " after " << cases[first].name;
        }
}

TEST(XmlLoad, AFailedLoadLeavesNoRootToWriteInto)
{
    CXMLDocument doc("R");
    // A good load comes first, so there is an old root that the failed load must drop.
    ASSERT_TRUE(doc.LoadXML(L"<R><old/></R>").IsOK());
    ASSERT_FALSE(doc.LoadXML(L"<R><").IsOK());
    // What a later call writes is what the document holds.
    ASSERT_TRUE(doc.SetAttribute("a", L"1").IsOK());
    EXPECT_FALSE(doc.CreateNode("fresh").IsFailed());
    // Only what was written after the failure appears: <old/> is gone and the root is rebuilt as
    // R.
    EXPECT_EQ(Body(doc), L"<R a=\"1\"><fresh/></R>\r\n");
}

TEST(XmlLoad, EntityExpansionBombIsRefused)
{
    // Entity a is 40 characters, and each of b through k holds ten references to the one before
    // it. That makes k expand to 40 × 10^10 characters.
    std::wstring text = L"<!DOCTYPE R [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    wchar_t previous = L'a';
    for (wchar_t name = L'b'; name <= L'k'; ++name)
    {
        text += L"<!ENTITY ";
        text += name;
        text += L" \"";
        for (int i = 0; i < 10; ++i)
            (text += L'&', text += previous) += L';';
        text += L"\">";
        previous = name;
    }
    text += L"]><R><v>&k;</v></R>";
    CXMLDocument doc("R");
    CStatus status = doc.LoadXML(text.c_str());
    EXPECT_STREQ(status.ErrorClass(), "XMLParse");
}

// ---- node and type names

struct NameCase
{
    const char* name;
    const wchar_t* xml;  // root R whose first child is the node
    const wchar_t* nodeName;
    const wchar_t* typeName;
};

class XmlNodeNames : public ::testing::TestWithParam<NameCase>
{
};

// Each case loads a root whose first child is the node of one kind. The node's name and its DOM
// type name must match the table.
TEST_P(XmlNodeNames, DomNamesAndTypeNames)
{
    const NameCase& c = GetParam();
    CXMLDocument doc("R");
    ASSERT_TRUE(doc.LoadXML(c.xml).IsOK());
    CXMLNode* node = Enumerated(doc, 0);
    ASSERT_NE(node, nullptr);
    std::wstring name;
    ASSERT_TRUE(node->GetName(name).IsOK());
    EXPECT_EQ(name, c.nodeName);
    EXPECT_EQ(CXMLNode::DomTypeName(node->DomNode()), c.typeName);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, XmlNodeNames,
    ::testing::Values(NameCase{"Element", L"<R><Job/></R>", L"Job", L"element"},
                      NameCase{"PrefixedElement", L"<R xmlns:p=\"urn:p\"><p:Job/></R>", L"p:Job", L"element"},
                      NameCase{"Text", L"<R> x </R>", L"#text", L"text"},
                      NameCase{"Comment", L"<R><!--c--></R>", L"#comment", L"comment"},
                      NameCase{"Cdata", L"<R><![CDATA[<x>]]></R>", L"#cdata-section", L"cdatasection"},
                      NameCase{"ProcessingInstruction", L"<R><?step go?></R>", L"step", L"processinginstruction"},
                      NameCase{"EntityReference", L"<!DOCTYPE R [<!ENTITY e \"v\">]><R>&e;</R>", L"e",
                               L"entityreference"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XmlNodeNames, AttributeNodeFromPath)
{
    CXMLDocument doc("R");
    ASSERT_TRUE(doc.LoadXML(L"<R><Job id=\" 7 \"/></R>").IsOK());
    CXMLNode* job = Enumerated(doc, 0);
    CXMLNode* id = nullptr;
    // The path "@id" yields the attribute node itself. Its text comes back trimmed, so " 7 " reads
    // as "7".
    ASSERT_TRUE(job->GetNode("@id", id).IsOK());
    std::wstring name;
    ASSERT_TRUE(id->GetName(name).IsOK());
    EXPECT_EQ(name, L"id");
    EXPECT_EQ(CXMLNode::DomTypeName(id->DomNode()), L"attribute");
    EXPECT_EQ(NodeText(*id), L"7");
}

// ---- text

TEST(XmlText, GetTextTrimsBothEnds)
{
    // GetText joins the text under the element, including text inside child elements, and trims
    // the result at both ends. Inner spaces stay, so "\t x  y\n" reads as "x  y".
    struct
    {
        const wchar_t* xml;
        const wchar_t* text;
    } cases[] = {
        {L"<R><v>   some words  \r\n  </v></R>", L"some words"},
        {L"<R><v>\t<a> x </a> <b>y</b>\n</v></R>", L"x  y"},
        {L"<R><v><![CDATA[  cdata ]]></v></R>", L"cdata"},
        {L"<R><v>\u00a0\u3000wide spaces\u2003</v></R>", L"wide spaces"},
        {L"<R><v><!--not text-->t</v></R>", L"t"},
        {L"<R><v>   </v></R>", L""},
    };
    for (const auto& c : cases)
    {
        CXMLDocument doc("R");
        ASSERT_TRUE(doc.LoadXML(c.xml).IsOK());
        EXPECT_EQ(NodeText(*Enumerated(doc, 0)), c.text) << Utf8FromWide(c.xml);
    }
}

// Narrow text is read as UTF-8, where C3 AF is ï. The ill-formed byte FF becomes U+FFFD.
TEST(XmlText, SetTextOverloads)
{
    struct
    {
        const char* name;
        std::function<CStatus(CXMLNode&)> set;
        const wchar_t* text;
    } cases[] = {
        {"narrow", [](CXMLNode& n) { return n.SetText("na\xC3\xAFve"); }, L"na\u00efve"},
        {"narrow ill-formed", [](CXMLNode& n) { return n.SetText("a\xFF" "b"); }, L"a\ufffdb"},
        {"wide", [](CXMLNode& n) { return n.SetText(L"\u00e4\u20ac\U0001F600"); }, L"\u00e4\u20ac\U0001F600"},
        {"std::string", [](CXMLNode& n) { return n.SetText(std::string("s")); }, L"s"},
        {"std::wstring", [](CXMLNode& n) { return n.SetText(std::wstring(L"w")); }, L"w"},
        {"true", [](CXMLNode& n) { return n.SetText(true); }, L"true"},
        {"false", [](CXMLNode& n) { return n.SetText(false); }, L"false"},
        {"int", [](CXMLNode& n) { return n.SetText(-2147483647 - 1); }, L"-2147483648"},
        {"long", [](CXMLNode& n) { return n.SetText(-5L); }, L"-5"},
        {"unsigned int", [](CXMLNode& n) { return n.SetText(4294967295u); }, L"4294967295"},
        {"unsigned long", [](CXMLNode& n) { return n.SetText(10UL); }, L"10"},
        {"int64", [](CXMLNode& n) { return n.SetText(-9223372036854775807LL - 1); }, L"-9223372036854775808"},
        {"uint64", [](CXMLNode& n) { return n.SetText(18446744073709551615ULL); }, L"18446744073709551615"},
        {"double", [](CXMLNode& n) { return n.SetText(0.1); }, L"0.1"},
        {"double negative", [](CXMLNode& n) { return n.SetText(-2.5); }, L"-2.5"},
        {"double large", [](CXMLNode& n) { return n.SetText(1e20); }, L"1e+20"},
    };
    for (const auto& c : cases)
    {
        CXMLDocument doc("R");
        CXMLNode& node = doc.CreateNode("v");
        ASSERT_TRUE(c.set(node).IsOK()) << c.name;
        EXPECT_EQ(NodeText(node), c.text) << c.name;
        // ReloadedBody must yield the same text inside v, so each value survives writing as well
        // as reading.
        EXPECT_EQ(ReloadedBody(doc), L"<!--Tavrenn Workflow Engine-->\r\n<R><v>" + std::wstring(c.text) + L"</v></R>\r\n")
            << c.name;
    }
}

// SetText removes every text child and appends the new text after the child elements. For example,
// x<a/>y<b/>z becomes <a/><b/>new.
TEST(XmlText, SetTextReplacesTextAndKeepsElements)
{
    struct
    {
        const wchar_t* xml;
        const wchar_t* body;
    } cases[] = {
        {L"<R><v>old</v></R>", L"<R><v>new</v></R>"},
        {L"<R><v><a/><b/></v></R>", L"<R><v><a/><b/>new</v></R>"},
        {L"<R><v>x<a/>y<b/>z</v></R>", L"<R><v><a/><b/>new</v></R>"},
        {L"<R><v/></R>", L"<R><v>new</v></R>"},
    };
    for (const auto& c : cases)
    {
        CXMLDocument doc("R");
        ASSERT_TRUE(doc.LoadXML(c.xml).IsOK());
        ASSERT_TRUE(Enumerated(doc, 0)->SetText(L"new").IsOK());
        EXPECT_EQ(Body(doc), std::wstring(c.body) + L"\r\n") << Utf8FromWide(c.xml);
    }
}

TEST(XmlText, SetTextRefusesOtherNodeKinds)
{
    struct
    {
        const wchar_t* xml;
        const wchar_t* kind;
    } cases[] = {
        {L"<R><v>a<!--c-->b</v></R>", L"comment"},
        {L"<R><v><![CDATA[c]]></v></R>", L"cdatasection"},
        {L"<R><v><?pi x?></v></R>", L"processinginstruction"},
        {L"<!DOCTYPE R [<!ENTITY e \"v\">]><R><v>&e;</v></R>", L"entityreference"},
    };
    for (const auto& c : cases)
    {
        CXMLDocument doc("R");
        ASSERT_TRUE(doc.LoadXML(c.xml).IsOK());
        std::wstring before = ReloadedBody(doc);
        // v holds a child of the listed kind, so SetText on v fails with EVT_NODE_TYPE naming that
        // kind.
        ExpectMessage(Enumerated(doc, 0)->SetText(L"new"), EVT_NODE_TYPE, {c.kind});
        doc.Empty();
        ASSERT_TRUE(doc.LoadXML(c.xml).IsOK());
        EXPECT_EQ(ReloadedBody(doc), before) << "a refused node is left as it was";
    }
}

TEST(XmlText, MarkupInTextAndAttributesRoundTripsUnchanged)
{
    // The string mixes entity-like text, angle brackets, both quotes, the CDATA end marker, tab,
    // CR and LF. An exact round trip means all of these are escaped when written, since XML would
    // otherwise normalise CR and white space in attribute values.
    const std::wstring tricky = L"&bogus; <x> & &amp; \"q\" 'a' ]]> \t\r\n end";
    CXMLDocument doc("R");
    CXMLNode& node = doc.CreateNode("v");
    ASSERT_TRUE(node.SetText(tricky).IsOK());
    ASSERT_TRUE(node.SetAttribute("a", tricky).IsOK());

    CXMLDocument back("R");
    ASSERT_TRUE(back.LoadXML(Text(doc)).IsOK());
    CXMLNode* v = Enumerated(back, 0);
    ASSERT_NE(v, nullptr);
    // The text is compared as read from the DOM, before any trimming, so the leading "&bogus;" and
    // the trailing " end" must come back exactly.
    EXPECT_EQ(CXMLNode::DomText(v->DomNode()), tricky);
    std::wstring attr;
    ASSERT_TRUE(v->GetParameter("a", attr).IsOK());
    EXPECT_EQ(attr, tricky);
    CXMLNode* a = nullptr;
    ASSERT_TRUE(v->GetNode("@a", a).IsOK());
    EXPECT_EQ(CXMLNode::DomText(a->DomNode()), tricky);
}

// Characters XML 1.0 cannot carry (a Linux file name may hold any byte but '/' and NUL): each
// becomes U+FFFD in text and attributes, and the reply stays readable.
TEST(XmlText, CharactersXmlCannotCarryBecomeReplacements)
{
    // Each value reaches the document four ways: as element text, as a node attribute, as a
    // document attribute, and as narrow UTF-8 text.
    const struct
    {
        const char* name;
        std::wstring given;
        std::wstring read;
    } cases[] = {
        {"ControlOne", std::wstring(L"a") + wchar_t(0x01) + L"b", L"a\uFFFDb"},
        {"Escape", std::wstring(L"clip") + wchar_t(0x1B) + L"[0m.mxf", L"clip\uFFFD[0m.mxf"},
        {"UnitSeparator", std::wstring(1, wchar_t(0x1F)), L"\uFFFD"},
        {"NonCharacters", std::wstring(L"x") + wchar_t(0xFFFE) + wchar_t(0xFFFF), L"x\uFFFD\uFFFD"},
        {"LoneSurrogates", std::wstring(L"y") + wchar_t(0xD800) + L"z" + wchar_t(0xDFFF), L"y\uFFFDz\uFFFD"},
        {"AllowedControls", L"a\tb\nc", L"a\tb\nc"},
        {"Astral", L"\U0001F600", L"\U0001F600"},
    };
    for (const auto& c : cases)
    {
        CXMLDocument doc("R");
        ASSERT_TRUE(doc.CreateNode("v").SetText(c.given).IsOK()) << c.name;
        ASSERT_TRUE(doc.CreateNode("w").SetAttribute("a", c.given).IsOK()) << c.name;
        ASSERT_TRUE(doc.SetAttribute("r", c.given).IsOK()) << c.name;
        // The narrow route goes through UTF-8 conversion of the same characters and must end with
        // the same replacements.
        ASSERT_TRUE(doc.CreateNode("n").SetText(Utf8FromWide(c.given)).IsOK()) << c.name;

        CXMLDocument back("R");
        // Text(doc) must load back, which shows that no character left in it is forbidden in XML
        // 1.0.
        ASSERT_TRUE(back.LoadXML(Text(doc)).IsOK()) << c.name << ": " << Utf8FromWide(Text(doc));
        std::wstring value;
        EXPECT_EQ(CXMLNode::DomText(Enumerated(back, 0)->DomNode()), c.read) << c.name;
        ASSERT_TRUE(Enumerated(back, 1)->GetParameter("a", value).IsOK());
        EXPECT_EQ(value, c.read) << c.name;
        ASSERT_TRUE(back.GetAttribute("r", value).IsOK());
        EXPECT_EQ(value, c.read) << c.name;
        EXPECT_EQ(CXMLNode::DomText(Enumerated(back, 2)->DomNode()), c.read) << c.name;
    }
}

// ---- attributes

TEST(XmlAttributes, SetAttributeOverloads)
{
    // LONG values are written as eight hexadecimal digits with 0x, so -1 becomes 0xFFFFFFFF. ULONG
    // values are written in decimal.
    struct
    {
        const char* name;
        std::function<CStatus(CXMLNode&)> set;
        const wchar_t* value;
    } cases[] = {
        {"signed minus one", [](CXMLNode& n) { return n.SetAttribute("a", static_cast<LONG>(-1)); }, L"0xFFFFFFFF"},
        {"signed", [](CXMLNode& n) { return n.SetAttribute("a", static_cast<LONG>(255)); }, L"0x000000FF"},
        {"hresult", [](CXMLNode& n) { return n.SetAttribute("a", static_cast<LONG>(E_INVALIDARG)); }, L"0x80070057"},
        {"unsigned", [](CXMLNode& n) { return n.SetAttribute("a", static_cast<ULONG>(10)); }, L"10"},
        {"unsigned max", [](CXMLNode& n) { return n.SetAttribute("a", static_cast<ULONG>(4294967295u)); }, L"4294967295"},
        {"narrow", [](CXMLNode& n) { return n.SetAttribute("a", "t\xC3\xA9xt"); }, L"t\u00e9xt"},
        {"wide", [](CXMLNode& n) { return n.SetAttribute("a", L"\u20ac"); }, L"\u20ac"},
        {"std::string", [](CXMLNode& n) { return n.SetAttribute("a", std::string("s")); }, L"s"},
        {"std::wstring", [](CXMLNode& n) { return n.SetAttribute("a", std::wstring(L"")); }, L""},
    };
    for (const auto& c : cases)
    {
        CXMLDocument doc("R");
        CXMLNode& node = doc.CreateNode("v");
        // An attribute of the same name is set first, so every case also shows that an existing
        // value is replaced.
        ASSERT_TRUE(node.SetAttribute("a", L"replaced").IsOK());
        ASSERT_TRUE(c.set(node).IsOK()) << c.name;
        EXPECT_EQ(ReloadedBody(doc),
                  L"<!--Tavrenn Workflow Engine-->\r\n<R><v a=\"" + std::wstring(c.value) + L"\"/></R>\r\n")
            << c.name;
    }
}

TEST(XmlAttributes, DocumentAttributes)
{
    CXMLDocument empty("R");
    std::wstring value = L"unchanged";
    // A document with no content yet fails with EVT_NOT_FOUND naming the root, and the output
    // value is left as it was.
    ExpectMessage(empty.GetAttribute("a", value), EVT_NOT_FOUND, {L"R"});
    EXPECT_EQ(value, L"unchanged");

    CXMLDocument doc("R");
    ASSERT_TRUE(doc.SetAttribute("Version", L"  2.0 ").IsOK());
    // The value read back is trimmed, while the written body keeps the spaces as they were set.
    ASSERT_TRUE(doc.GetAttribute("Version", value).IsOK());
    EXPECT_EQ(value, L"2.0");
    // A missing attribute on existing content gives S_FALSE rather than an error event.
    ExpectHresult(doc.GetAttribute("Missing", value), S_FALSE);
    ExpectHresult(doc.SetAttribute("bad name", L"x"), E_INVALIDARG);
    EXPECT_EQ(Body(doc), L"<!--Tavrenn Workflow Engine-->\r\n<R Version=\"  2.0 \"/>\r\n");
}

TEST(XmlNames, InvalidNamesAreRefusedSoNoMarkupIsInjected)
{
    // Each name carries characters that would break markup or are not allowed in an XML name; the
    // empty name is one of them.
    const char* names[] = {"a><b", "", "1abc", "a b", "a\"b", "<x", "a=b", "x/>"};
    for (const char* name : names)
    {
        CXMLDocument doc("R");
        CXMLNode& good = doc.CreateNode("ok");
        CXMLNode& bad = doc.CreateNode(name);
        EXPECT_TRUE(bad.IsFailed()) << name;
        EXPECT_EQ(bad.Result(), E_INVALIDARG) << name;
        ExpectHresult(good.SetAttribute(name, L"v"), E_INVALIDARG);
        // A refused name adds nothing: the body holds only the good node.
        EXPECT_EQ(Body(doc), L"<!--Tavrenn Workflow Engine-->\r\n<R><ok/></R>\r\n") << name;
    }
    CXMLDocument doc("R");
    // A null name is reported as E_POINTER when the node is used.
    ExpectHresult(doc.CreateNode(nullptr).SetText(L"x"), E_POINTER);
}

// ---- failed nodes

TEST(XmlFailedNode, FailureTravelsToEveryLaterCall)
{
    CXMLDocument doc("R");
    // The invalid name fails the node, and both nodes made beneath it inherit its E_INVALIDARG.
    CXMLNode& failed = doc.CreateNode("a><b");
    CXMLNode& child = failed.CreateNode("Child");
    CXMLNode& grandchild = child.CreateNode("Grandchild");
    EXPECT_EQ(child.Result(), E_INVALIDARG);
    EXPECT_EQ(grandchild.Result(), E_INVALIDARG);

    std::wstring text;
    CXMLNode* found = nullptr;
    bool flag = false;
    int number = 0;
    // Every setter, getter, lookup, walk and Insert on the failed grandchild must return the
    // inherited failure rather than act.
    std::vector<std::pair<const char*, std::function<CStatus()>>> calls = {
        {"SetText", [&] { return grandchild.SetText(L"x"); }},
        {"SetText int", [&] { return grandchild.SetText(1); }},
        {"SetAttribute", [&] { return grandchild.SetAttribute("a", L"x"); }},
        {"SetAttribute LONG", [&] { return grandchild.SetAttribute("a", static_cast<LONG>(1)); }},
        {"GetText", [&] { return grandchild.GetText(text); }},
        {"GetName", [&] { return grandchild.GetName(text); }},
        {"GetNode", [&] { return grandchild.GetNode("x", found); }},
        {"GetParameter bool", [&] { return grandchild.GetParameter("x", flag); }},
        {"GetParameter int", [&] { return grandchild.GetParameter("x", number); }},
        {"GetParameter text", [&] { return grandchild.GetParameter("x", text); }},
        {"Iterate", [&] { return grandchild.IterateOverChildNodes([](const std::wstring&, XMLDomNode) { return CStatus(); }); }},
        {"MultiValue", [&] { return grandchild.GetMultiValueParameter("x", [](XMLDomNode, const XMLMemberMap&) { return CStatus(); }); }},
        {"Insert", [&] { return doc.Insert(&grandchild); }},
    };
    for (auto& [name, call] : calls)
    {
        SCOPED_TRACE(name);
        ExpectHresult(call(), E_INVALIDARG);
    }
    EXPECT_FALSE(grandchild.ParameterExists("x"));
    // Nothing of the failed chain reaches the written document.
    EXPECT_EQ(Body(doc), L"<!--Tavrenn Workflow Engine-->\r\n<R/>\r\n");
}

TEST(XmlFailedNode, ChainedBuildReportsOnlyAtTheEnd)
{
    CXMLDocument doc("Reply");
    CXMLNode& status = doc.CreateNode("Status");
    // CreateNode returns a node reference, so a whole branch can be built in one expression and
    // checked once at the end.
    ASSERT_TRUE(status.CreateNode("Job").CreateNode("State").SetText(L"Running").IsOK());
    ASSERT_TRUE(status.SetAttribute("Count", static_cast<ULONG>(1)).IsOK());
    EXPECT_EQ(Body(doc),
              L"<!--Tavrenn Workflow Engine-->\r\n<Reply><Status Count=\"1\"><Job><State>Running</State></Job></Status></Reply>\r\n");
}

// ---- lookup and enumeration

TEST(XmlLookup, GetNode)
{
    CXMLDocument doc("R");
    ASSERT_TRUE(doc.LoadXML(L"<R><v><a>1</a><a>2</a><b><c>3</c></b><A>4</A></v></R>").IsOK());
    CXMLNode* v = Enumerated(doc, 0);
    CXMLNode* first = nullptr;
    CXMLNode* again = nullptr;
    ASSERT_TRUE(v->GetNode("a", first).IsOK());
    ASSERT_TRUE(v->GetNode("a", again).IsOK());
    // Repeating a lookup returns the same CXMLNode object.
    EXPECT_EQ(first, again);
    EXPECT_EQ(NodeText(*first), L"1");

    CXMLNode* upper = nullptr;
    // Lookup is case-sensitive: "A" finds the fourth child, not the a elements.
    ASSERT_TRUE(v->GetNode("A", upper).IsOK());
    EXPECT_EQ(NodeText(*upper), L"4");

    CXMLNode* deep = nullptr;
    ASSERT_TRUE(v->GetNode("b/c", deep).IsOK());
    EXPECT_EQ(NodeText(*deep), L"3");

    CXMLNode* missing = nullptr;
    // An unknown name, a malformed path and the namespace axis all fail with EVT_NOT_FOUND naming
    // the path, and the output stays null.
    ExpectMessage(v->GetNode("z", missing), EVT_NOT_FOUND, {L"z"});
    ExpectMessage(v->GetNode("[[bad path", missing), EVT_NOT_FOUND, {L"[[bad path"});
    ExpectMessage(v->GetNode("namespace::*", missing), EVT_NOT_FOUND, {L"namespace::*"});
    EXPECT_EQ(missing, nullptr);

    // A node made under a name is found under it first.
    CXMLNode& made = v->CreateNode("a");
    ASSERT_TRUE(made.SetText(L"made").IsOK());
    CXMLNode* known = nullptr;
    ASSERT_TRUE(v->GetNode("a", known).IsOK());
    // The expected result is the first loaded a, not the one just made.
    EXPECT_EQ(known, first);
}

TEST(XmlLookup, CountAndEnumerate)
{
    CXMLDocument doc("R");
    CXMLNode* node = nullptr;
    DWORD count = 0;
    // Before any content exists, counting and enumerating fail with EVT_NOT_FOUND naming the root.
    ExpectMessage(doc.CountNodes(count), EVT_NOT_FOUND, {L"R"});
    ExpectMessage(doc.EnumerateNode(0, node), EVT_NOT_FOUND, {L"R"});

    ASSERT_TRUE(doc.LoadXML(L"<R>\n  <a/>\n  <!--c-->\n  <b/>\n</R>").IsOK());
    ASSERT_TRUE(doc.CountNodes(count).IsOK());
    // Whitespace text nodes and the comment are counted too: four text nodes, a, the comment and b
    // make 7.
    EXPECT_EQ(count, 7u);
    const wchar_t* names[] = {L"#text", L"a", L"#text", L"#comment", L"#text", L"b", L"#text"};
    for (DWORD i = 0; i < count; ++i)
    {
        CXMLNode* child = Enumerated(doc, i);
        ASSERT_NE(child, nullptr);
        std::wstring name;
        ASSERT_TRUE(child->GetName(name).IsOK());
        EXPECT_EQ(name, names[i]);
        // Enumerating an index again returns the same object.
        EXPECT_EQ(Enumerated(doc, i), child);
    }
    // An index equal to the count gives S_FALSE, not an error.
    ExpectHresult(doc.EnumerateNode(count, node), S_FALSE);

    // New children show in the count.
    ASSERT_FALSE(doc.CreateNode("c").IsFailed());
    ASSERT_TRUE(doc.CountNodes(count).IsOK());
    EXPECT_EQ(count, 8u);
    std::wstring name;
    ASSERT_TRUE(Enumerated(doc, 7)->GetName(name).IsOK());
    EXPECT_EQ(name, L"c");
}

TEST(XmlLookup, EnumerationFollowsEmptyAndReload)
{
    CXMLDocument doc("R");
    ASSERT_TRUE(doc.LoadXML(L"<R><first>1</first></R>").IsOK());
    // After Empty, a reload is enumerated from the new content, not from nodes handed out before.
    EXPECT_EQ(NodeText(*Enumerated(doc, 0)), L"1");
    doc.Empty();
    ASSERT_TRUE(doc.LoadXML(L"<R><second>2</second></R>").IsOK());
    EXPECT_EQ(NodeText(*Enumerated(doc, 0)), L"2");
}

TEST(XmlLookup, NodesSurviveReloadAndTextRemoval)
{
    CXMLDocument doc("R");
    ASSERT_TRUE(doc.LoadXML(L"<R>lead<v>old</v></R>").IsOK());
    // Index 0 is the text "lead" and index 1 is v.
    CXMLNode* text = Enumerated(doc, 0);
    CXMLNode* v = Enumerated(doc, 1);
    CXMLNode* inner = nullptr;
    ASSERT_TRUE(v->GetNode("text()", inner).IsOK());

    // The root's text node goes away, yet the node handed out stays readable.
    CXMLNode* root = nullptr;
    ASSERT_TRUE(v->GetNode("..", root).IsOK());
    // Setting the root's text removes the "lead" text node, yet the node handed out earlier still
    // reads its old text.
    ASSERT_TRUE(root->SetText(L"replaced").IsOK());
    EXPECT_EQ(NodeText(*text), L"lead");
    ASSERT_TRUE(v->SetText(L"new").IsOK());
    EXPECT_EQ(NodeText(*inner), L"old");

    // A reload without Empty keeps the old nodes alive (they refer to the old content).
    ASSERT_TRUE(doc.LoadXML(L"<R><w/></R>").IsOK());
    // After a reload without Empty, v still accepts changes and children, which go into the old
    // content.
    ASSERT_TRUE(v->SetText(L"still usable").IsOK());
    EXPECT_EQ(NodeText(*v), L"still usable");
    EXPECT_TRUE(v->CreateNode("x").SetText(L"y").IsOK());
}

TEST(XmlIterate, ChildrenThenAttributes)
{
    CXMLDocument doc("R");
    // v holds whitespace text, two elements, a comment and two attributes.
    ASSERT_TRUE(doc.LoadXML(L"<R><v a=\"1\" b=\"2\"> <x/><!--c--><y/> </v></R>").IsOK());
    CXMLNode* v = Enumerated(doc, 0);
    std::vector<std::wstring> seen;
    auto record = [&](const std::wstring& name, XMLDomNode node) {
        seen.push_back(name + L"=" + CXMLNode::DomText(node));
        return CStatus();
    };
    // The walk visits element children first, skipping text and comments, and then the attributes.
    // The callback gets each name and the DOM node.
    ASSERT_TRUE(v->IterateOverChildNodes(record).IsOK());
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"x=", L"y=", L"a=1", L"b=2"}));

    seen.clear();
    // The static form on the bare DOM node visits the same four.
    ASSERT_TRUE(CXMLNode::IterateOverChildNodes(v->DomNode(), record).IsOK());
    EXPECT_EQ(seen.size(), 4u);

    int calls = 0;
    // A failing status from the callback ends the walk, and the walk returns that status.
    CStatus stop = v->IterateOverChildNodes([&](const std::wstring&, XMLDomNode) -> CStatus {
        return ++calls == 2 ? HResultError("Test", 1, E_ACCESSDENIED) : nullptr;
    });
    ExpectHresult(stop, E_ACCESSDENIED);
    EXPECT_EQ(calls, 2);
}

// A thread whose stop scope is stopped parses and walks no further (code 995, nothing loaded);
// before the stop, on other threads and after the scope has closed, everything works as ever.
TEST(XmlStop, AStoppedThreadParsesAndWalksNoFurther)
{
    // The document has 1000 a elements, each holding an m, so a full walk has plenty left to do
    // after the stop.
    std::string text = "<R>";
    for (int i = 0; i < 1000; ++i)
        text += "<a n=\"" + std::to_string(i) + "\"><m/></a>";
    text += "</R>";
    // A stopped operation fails with error code 995.
    auto stopped = [](const CStatus& status) { return !status.IsOK() && status.ErrorCode() == 995; };
    std::atomic<bool> stop{false};
    CXMLDocument doc("R");
    {
        // The scope ties the flag to this thread, and nothing counts as stopped until the flag is
        // set.
        CXMLStopScope scope(stop);
        EXPECT_FALSE(CXMLStopScope::Stopped());
        ASSERT_TRUE(doc.LoadXML(text.data(), text.size()).IsOK());
        CXMLNode* first = Enumerated(doc, 0);
        ASSERT_NE(first, nullptr);
        CXMLNode* root = nullptr;
        ASSERT_TRUE(first->GetNode("..", root).IsOK());

        // Stopped during a walk: it ends before its next child.
        int calls = 0;
        // The flag is set inside the third callback, so the walk ends before the fourth child.
        CStatus walked = root->IterateOverChildNodes([&](const std::wstring&, XMLDomNode) {
            if (++calls == 3)
                stop.store(true);
            return CStatus();
        });
        EXPECT_TRUE(stopped(walked)) << Utf8FromWide(walked.ErrorMessage());
        EXPECT_EQ(calls, 3);
        EXPECT_TRUE(CXMLStopScope::Stopped());

        calls = 0;
        // After the stop, a grouped read makes no callback at all.
        CStatus grouped = root->GetMultiValueParameter("a", [&](XMLDomNode, const XMLMemberMap&) {
            ++calls;
            return CStatus();
        });
        EXPECT_TRUE(stopped(grouped));
        EXPECT_EQ(calls, 0);
        CXMLNode* node = nullptr;
        EXPECT_TRUE(stopped(doc.EnumerateNode(1, node)));
        // A load on a stopped thread fails, and the old content is not kept either: CountNodes on
        // the document fails afterwards.
        CStatus loaded = doc.LoadXML(text.data(), text.size());
        EXPECT_TRUE(stopped(loaded)) << Utf8FromWide(loaded.ErrorMessage());
        DWORD count = 0;
        EXPECT_FALSE(doc.CountNodes(count).IsOK()) << "a stopped parse left a document";

        // Another thread has no stop of its own.
        std::thread other([&] {
            EXPECT_FALSE(CXMLStopScope::Stopped());
            CXMLDocument its("R");
            EXPECT_TRUE(its.LoadXML(text.data(), text.size()).IsOK());
        });
        other.join();
    }
    // Once the scope has closed, the same document loads again and counts its 1000 a elements.
    EXPECT_FALSE(CXMLStopScope::Stopped());
    ASSERT_TRUE(doc.LoadXML(text.data(), text.size()).IsOK());
    DWORD count = 0;
    ASSERT_TRUE(doc.CountNodes(count).IsOK());
    EXPECT_EQ(count, 1000u);
}

}  // namespace
