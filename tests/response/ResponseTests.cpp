// Response and Fault documents: the shape of every content kind, the error fields, the cache,
// CopyFrom and the fallback Fault. Replies are compared after parsing.
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "service/Response.h"

namespace
{
// A parsed reply in one line: Name[@attribute=value ...]{children} or Name=text.
std::string Dump(XMLDomNode node)
{
    // Each node prints as its name, then its attributes, then its element children, each group
    // kept in the order IterateOverChildNodes visits them. The dump compares replies by structure
    // rather than by exact text.
    std::string name = Utf8FromWide(CXMLNode::DomName(node));
    std::vector<std::string> attributes, children;
    CXMLNode::IterateOverChildNodes(node, [&](const std::wstring& childName, XMLDomNode child) {
        // Each child is sorted into attributes or elements; any other child kind is skipped here,
        // and the node's own text is read further down only when it has no element children.
        if (CXMLNode::IsAttribute(child))
            attributes.push_back("@" + Utf8FromWide(childName) + "=" + Utf8FromWide(CXMLNode::DomText(child)));
        else if (CXMLNode::IsElement(child))
            children.push_back(Dump(child));
        return CStatus();
    });
    // Example: a Message element with attributes Message and Param1 gives Message[@Message=...
    // @Param1=job-7]. A Response root with two leaves gives Response{JobID=J1,State=Waiting}.
    std::string out = name;
    if (!attributes.empty())
    {
        out += "[";
        for (size_t i = 0; i < attributes.size(); ++i)
            out += (i ? " " : "") + attributes[i];
        out += "]";
    }
    // Text is shown only for leaves, so an element with element children dumps just those
    // children, and an empty leaf gives its bare name, as Class=System does in the fallback Fault.
    if (!children.empty())
    {
        out += "{";
        for (size_t i = 0; i < children.size(); ++i)
            out += (i ? "," : "") + children[i];
        out += "}";
    }
    else
    {
        std::string text = Utf8FromWide(CXMLNode::DomText(node, true));
        if (!text.empty())
            out += "=" + text;
    }
    return out;
}

// An empty reply maps to an empty string without parsing, which lets a table case expect
// std::string() for a reply that builds nothing.
std::string Parsed(const std::wstring& text)
{
    if (text.empty())
        return "";
    CXMLDocument document("any");
    CStatus status = document.LoadXML(text.c_str(), false);
    // A parse failure is reported with the raw text and also returns the marker <unparsable>, so
    // the comparison can never match an empty expectation by accident.
    EXPECT_TRUE(status.IsOK()) << Utf8FromWide(text);
    if (!status.IsOK() || !document.RootElement())
        return "<unparsable>";
    return Dump(document.RootElement());
}

// The text of the first element of that name under the root.
std::string Field(const std::wstring& text, const wchar_t* name)
{
    // Only direct children of the root are searched; a text that does not parse, or has no such
    // element, gives an empty string.
    CXMLDocument document("any");
    if (!document.LoadXML(text.c_str(), false).IsOK())
        return "";
    std::string found;
    CXMLNode::IterateOverChildNodes(document.RootElement(), [&](const std::wstring& childName, XMLDomNode child) {
        // The found.empty() test keeps the first match with text, so an earlier element of that
        // name whose text is empty lets a later one win.
        if (found.empty() && childName == name)
            found = Utf8FromWide(CXMLNode::DomText(child, true));
        return CStatus();
    });
    return found;
}

// Progress entries, as a plug-in exports them; the instance is the text of element A.
void WriteA(void* instance, CXMLDocument* document, CStatus& status)
{
    // The status the entry assigns is what CallProgress hands back to its caller.
    status = document->CreateNode("A").SetText(*static_cast<std::wstring*>(instance));
}

// A progress entry that writes nothing and leaves the status as it was; it is used to reach the
// Progress kind with no content of its own.
void WriteNothing(void*, CXMLDocument*, CStatus&) {}

CStatus MessageFailure()
{
    return CErrorGenMessage("Engine", 42)(0xC0000BB9, L"job-7");
}

CStatus SystemFailure()
{
    return CErrorNumber::OsError("Engine", 43, ERROR_ACCESS_DENIED);
}

// The error fields as the Fault writes them, from the status itself.
std::string ErrorFields(const CStatus& status, const std::string& jobID, const std::string& classNode)
{
    // The expected fields come from the status's own accessors, so the tests pin the order and
    // presence of fields, not their values. Each piece starts with a comma to follow earlier
    // fields; a caller with nothing before them drops it with substr(1).
    std::string out = ",Code=" + std::to_string(status.ErrorCode());
    if (status.ErrorEvent() != 0)
        out += ",Event=" + std::to_string(status.ErrorEvent());
    out += ",Message=" + Utf8FromWide(status.ErrorMessage());
    // The error fields repeat the JobID after the job's own JobID at the top, which is why
    // FinalMessageFailure expects J1 twice.
    if (!jobID.empty())
        out += ",JobID=" + jobID;
    out += ",Class{" + classNode + "}";
    out += ",Module=" + std::string(status.ErrorModule());
    out += ",Line=" + std::to_string(status.ErrorLine());
    return out;
}

// ---- the shape of each kind ---------------------------------------------------------------------------

struct ShapeCase
{
    // The instantiation uses this as the gtest name, so it must be unique and made only of
    // letters, digits and underscores.
    const char* name;
    // Brings a fresh CResponse into the state under test.
    std::function<void(CResponse&)> setup;
    // Passed to Serialise; false asks for a Fault without its error fields.
    bool withErrorFields;
    // The expectation is a function, so expectations that read a live status's message and line
    // are built when the test runs, not at static initialisation.
    std::function<std::string()> expected;
};

// Lets gtest print a case by its name instead of dumping the bytes of a struct that holds
// std::function members.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ResponseShapes : public ::testing::TestWithParam<ShapeCase>
{
};

TEST_P(ResponseShapes, BuildTheReply)
{
    CResponse response;
    GetParam().setup(response);
    // Serialise is called directly with the case's flag, so the table covers both variants; an
    // empty expectation means Serialise returned empty text.
    EXPECT_EQ(GetParam().expected(), Parsed(response.Serialise(GetParam().withErrorFields)));
}

// Several cases share this as the progress instance; WriteA only reads it, and it appears in
// replies as A=42.
std::wstring g_progressText = L"42";

// The expectations fix each kind's element order: identity, then State, then progress content,
// then variables or error fields. A Fault carries no State.
const ShapeCase kShapes[] = {
    {"NewResponseBuildsNothing", [](CResponse&) {}, true, [] { return std::string(); }},
    {"SubmittedWithExternalID", [](CResponse& r) { r.SetJobIdentity(L"J1", L"E1"); }, true,
     [] { return std::string("Response{JobID=J1,ExternalID=E1}"); }},
    {"SubmittedWithoutExternalID", [](CResponse& r) { r.SetJobIdentity(L"J1", L""); }, true,
     [] { return std::string("Response{JobID=J1}"); }},
    {"ProgressWaiting",
     [](CResponse& r) {
         r.SetJobIdentity(L"J1", L"E1");
         CStatus s;
         // Progress without OperationStarted gives State=Waiting.
         r.CallProgress(WriteA, &g_progressText, s);
     },
     true, [] { return std::string("Response{JobID=J1,ExternalID=E1,State=Waiting,A=42}"); }},
    {"ProgressWorking",
     [](CResponse& r) {
         r.SetJobIdentity(L"J1", L"");
         // OperationStarted before the progress makes the State Working.
         r.OperationStarted();
         CStatus s;
         r.CallProgress(WriteA, &g_progressText, s);
     },
     true, [] { return std::string("Response{JobID=J1,State=Working,A=42}"); }},
    {"FinalSuccess",
     [](CResponse& r) {
         r.SetJobIdentity(L"J1", L"E1");
         // A success result alone makes the reply final with State=Complete.
         r.SetResult(CStatus());
     },
     true, [] { return std::string("Response{JobID=J1,ExternalID=E1,State=Complete}"); }},
    {"FinalSuccessOfRequestWithoutJob", [](CResponse& r) { r.SetResult(CStatus()); }, true,
     [] { return std::string("Response{State=Complete}"); }},
    {"FinalMessageFailure",
     [](CResponse& r) {
         r.SetJobIdentity(L"J1", L"E1");
         CStatus s;
         r.CallProgress(WriteA, &g_progressText, s);
         // A failure after progress turns the root into Fault. The identity and the progress
         // element A stay, State goes, and the error fields follow.
         r.SetResult(MessageFailure());
     },
     true,
     [] {
         CStatus f = MessageFailure();
         return "Fault{JobID=J1,ExternalID=E1,A=42" +
                ErrorFields(f, "J1", "Message[@Message=" + std::to_string(0xC0000BB9u) + " @Param1=job-7]") + "}";
     }},
    {"FinalSystemFailureWithoutJob", [](CResponse& r) { r.SetResult(SystemFailure()); }, true,
     [] {
         CStatus f = SystemFailure();
         // No identity precedes the fields, so substr(1) removes their leading comma.
         return "Fault{" + ErrorFields(f, "", "System[@Error=5]").substr(1) + "}";
     }},
    {"FaultWithoutErrorFields",
     [](CResponse& r) {
         r.SetJobIdentity(L"J1", L"E1");
         // With withErrorFields false, only the identity remains, since no progress was written.
         r.SetResult(SystemFailure());
     },
     false, [] { return std::string("Fault{JobID=J1,ExternalID=E1}"); }},
    {"EventMissingWhenZero",
     [](CResponse& r) { r.SetResult(CStatus(new CErrorNumber("Network", "Socket", 9, 0, 10054, nullptr))); }, true,
     [] {
         // The test relies on this status having ErrorEvent() zero, so ErrorFields leaves Event
         // out; its class node is Network with Error=10054.
         CStatus f(new CErrorNumber("Network", "Socket", 9, 0, 10054, nullptr));
         return "Fault{" + ErrorFields(f, "", "Network[@Error=10054]").substr(1) + "}";
     }},
    {"ProgressAfterFinalStaysFinal",
     [](CResponse& r) {
         r.SetJobIdentity(L"J1", L"");
         r.SetResult(CStatus());
         CStatus s;
         // Progress written after the final result is still merged: A follows State=Complete and
         // the reply stays final.
         r.CallProgress(WriteA, &g_progressText, s);
     },
     true, [] { return std::string("Response{JobID=J1,State=Complete,A=42}"); }},
    // Each Variable element stays its own element.
    {"VariablesInFinalReply",
     [](CResponse& r) {
         r.SetJobIdentity(L"J1", L"");
         r.SetResult(CStatus());
         // Variables added after the result are appended after State, each as its own Variable
         // element.
         r.AddVariables({{L"a", L"1"}, {L"b", L"2"}});
     },
     true, [] { return std::string("Response{JobID=J1,State=Complete,Variable{a=1},Variable{b=2}}"); }},
    {"VariablesTwiceGiveEveryVariableTwice",
     [](CResponse& r) {
         r.SetJobIdentity(L"J1", L"");
         r.AddVariables({{L"a", L"1"}});
         // AddVariables appends without merging, so the same name and value twice give two
         // elements.
         r.AddVariables({{L"a", L"1"}});
     },
     true, [] { return std::string("Response{JobID=J1,Variable{a=1},Variable{a=1}}"); }},
    // A progress text that carries State (a copied reply) updates the State in place.
    {"ProgressTextUpdatesTextOnlyElementsInPlace",
     [](CResponse& r) {
         // AssignJobIdentity sets the identifiers without changing the content kind;
         // SetProgressText then supplies the whole progress page as text.
         r.AssignJobIdentity(L"J1", L"");
         // JobID and State in this text match elements the reply writes itself and are updated in
         // place, so the result holds one JobID and one State, not two of each.
         r.SetProgressText(L"<Response><JobID>J1</JobID><State>Working</State><P>1</P></Response>");
     },
     true, [] { return std::string("Response{JobID=J1,State=Working,P=1}"); }},
    {"DocumentKind",
     [](CResponse& r) {
         // The document kind's root is Response with only what the callback wrote: no identity and
         // no State.
         r.WriteContent([](CXMLDocument& d) { return d.CreateNode("FileGroup").CreateNode("Name").SetText(L"g"); });
     },
     true, [] { return std::string("Response{FileGroup{Name=g}}"); }},
    // Kind 1 is the content's own text, even with a failure stored.
    {"DocumentKindWithFailureStored",
     [](CResponse& r) {
         r.SetResult(SystemFailure());
         // The stored failure does not turn this into a Fault; the document kind serialises its
         // own content.
         r.WriteContent([](CXMLDocument& d) { return d.CreateNode("X").SetText(L"1"); });
     },
     true, [] { return std::string("Response{X=1}"); }},
    {"InsertedDocument",
     [](CResponse& r) {
         CXMLDocument echo("Request");
         echo.CreateNode("Echo").SetText(L"hello");
         // Only the children of the inserted document appear under Response; its root name Request
         // is not kept.
         ASSERT_TRUE(r.InsertDocument(echo).IsOK());
     },
     true, [] { return std::string("Response{Echo=hello}"); }},
    {"NumberElement",
     [](CResponse& r) {
         r.SetResult(CStatus());
         // The largest 32-bit unsigned value must be written in full, not as a negative signed
         // number.
         r.AddNumberElement("ServerPort", 4294967295u);
     },
     true, [] { return std::string("Response{State=Complete,ServerPort=4294967295}"); }},
    {"FinalContent",
     [](CResponse& r) {
         // WriteFinalContent both writes content and makes the reply final, so State=Complete
         // comes before Object.
         r.WriteFinalContent([](CXMLDocument& d) { return d.CreateNode("Object").SetText(L"o"); });
     },
     true, [] { return std::string("Response{State=Complete,Object=o}"); }},
};

// The names of kShapes become the test names through this generator.
INSTANTIATE_TEST_SUITE_P(Table, ResponseShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// ---- kinds, the cache -------------------------------------------------------------------------------------

TEST(ResponseDocument, NewResponseStaysChangedUntilSomethingIsBuilt)
{
    CResponse response;
    // A fresh reply has kind None and reads as empty text, and a second read still builds nothing.
    EXPECT_EQ(CResponse::None, response.GetContentKind());
    EXPECT_EQ(L"", response.GetText());
    EXPECT_EQ(L"", response.GetText());
    // The first identity change is enough to build the Response document.
    response.SetJobIdentity(L"J1", L"");
    EXPECT_EQ("Response{JobID=J1}", Parsed(response.GetText()));
}

TEST(ResponseDocument, SecondReadWithoutChangeReturnsTheSameTextUnbuilt)
{
    CResponse response;
    response.SetJobIdentity(L"J1", L"");
    CStatus s;
    // WriteNothing still gives the Progress kind, so the text carries State=Waiting with no
    // content of its own.
    response.CallProgress(WriteNothing, nullptr, s);
    std::wstring first = response.GetText();
    response.OperationStarted();  // not a change of the reply: no rebuild
    // The cached text comes back unchanged, though the next build will show the Working state.
    EXPECT_EQ(first, response.GetText());
    EXPECT_EQ("Response{JobID=J1,State=Waiting}", Parsed(response.GetText()));

    // Any change rebuilds, even adding no variable at all.
    ASSERT_TRUE(response.AddVariables({}).IsOK());
    // The rebuild caused by the empty AddVariables picks up the pending Working state.
    EXPECT_EQ("Response{JobID=J1,State=Working}", Parsed(response.GetText()));
}

TEST(ResponseDocument, DocumentKindIsSerialisedFreshAfterEachChange)
{
    CResponse response;
    response.WriteContent([](CXMLDocument& d) { return d.CreateNode("X").SetText(L"1"); });
    EXPECT_EQ("Response{X=1}", Parsed(response.GetText()));
    // AddElement and AddVariables append to the document content after the callback's X.
    ASSERT_TRUE(response.AddElement("Y", L"2").IsOK());
    ASSERT_TRUE(response.AddVariables({{L"v", L"3"}}).IsOK());
    std::wstring text = response.GetText();
    EXPECT_EQ("Response{X=1,Y=2,Variable{v=3}}", Parsed(text));
    // Still one declaration and one comment.
    EXPECT_EQ(text.find(L"<?xml"), text.rfind(L"<?xml"));
    // Equal find and rfind mean the marker occurs at most once; both would also be npos if it were
    // absent.
    EXPECT_EQ(text.find(L"<!--"), text.rfind(L"<!--"));
}

TEST(ResponseDocument, ReadsWithAndWithoutErrorFieldsDoNotShareOneText)
{
    CResponse response;
    response.SetJobIdentity(L"J1", L"");
    response.SetResult(SystemFailure());
    // Serialise(false) leaves out the error fields, while GetText includes them.
    EXPECT_EQ("Fault{JobID=J1}", Parsed(response.Serialise(false)));
    EXPECT_EQ("Fault{JobID=J1" + ErrorFields(SystemFailure(), "J1", "System[@Error=5]") + "}",
              Parsed(response.GetText()));
    // Repeating Serialise(false) after GetText shows that the text with fields did not replace the
    // text without them.
    EXPECT_EQ("Fault{JobID=J1}", Parsed(response.Serialise(false)));
}

TEST(ResponseDocument, SuccessClearsAStoredFailure)
{
    CResponse response;
    response.SetResult(SystemFailure());
    // A success after a failure replaces it: GetResult is OK and the root is Response again.
    response.SetResult(CStatus());
    EXPECT_TRUE(response.GetResult().IsOK());
    EXPECT_EQ("Response{State=Complete}", Parsed(response.GetText()));
}

TEST(ResponseDocument, FinalReplyIgnoresProgressText)
{
    CResponse response;
    response.SetResult(CStatus());
    response.SetProgressText(L"<Response><P>1</P></Response>");
    // Once final, progress text is ignored and no P appears, unlike progress written through
    // CallProgress after the result.
    EXPECT_TRUE(response.IsFinal());
    EXPECT_EQ("Response{State=Complete}", Parsed(response.GetText()));
}

TEST(ResponseDocument, UnparsableProgressTextIsDroppedAndReported)
{
    CResponse response;
    response.AssignJobIdentity(L"J1", L"");
    // The truncated text fails to load and the status reports it. The kind still becomes Progress,
    // and the reply shows only the identity and Waiting.
    EXPECT_FALSE(response.SetProgressText(L"<Response><P>1</Resp").IsOK());
    EXPECT_EQ(CResponse::Progress, response.GetContentKind());
    EXPECT_EQ("Response{JobID=J1,State=Waiting}", Parsed(response.GetText()));
}

// A status query's copy loads the job's page again: a value beyond the parser's default limits
// (about 10 MB of text, or of lookahead in the whole page) is carried whole, not dropped.
TEST(ResponseDocument, CopyCarriesLongValuesWhole)
{
    struct Page
    {
        // Writes one Result/Data element per text and stops at the first failure.
        static void Write(void* texts, CXMLDocument* page, CStatus& status)
        {
            for (const std::wstring& text : *static_cast<std::vector<std::wstring>*>(texts))
                if (status.IsOK())
                    status = page->CreateNode("Result").CreateNode("Data").SetText(text);
        }
    };
    struct Case
    {
        const char* name;
        std::vector<std::wstring> texts;
    };
    // One value of 10,500,000 characters, and one page of two 5,500,000-character values totalling
    // 11,000,000; each goes past the limits named above.
    const Case cases[] = {
        {"one long value", {std::wstring(10500000, L'x')}},
        {"a long page", {std::wstring(5500000, L'x'), std::wstring(5500000, L'y')}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CResponse job;
        job.AssignJobIdentity(L"J1", L"");
        CStatus status;
        // CallProgress takes a non-const instance, so the constant case's texts pass through
        // const_cast; Page::Write only reads them.
        job.CallProgress(Page::Write, const_cast<std::vector<std::wstring>*>(&c.texts), status);
        ASSERT_TRUE(status.IsOK());
        // The long value as the last page of a finished job, the long page as a running job's.
        const bool final = c.texts.size() == 1;
        if (final)
            job.SetResult(CStatus());
        CResponse copy;
        copy.CopyFrom(job);
        EXPECT_TRUE(copy.GetResult().IsOK());
        const std::wstring text = copy.GetText();
        size_t at = 0;
        for (const std::wstring& value : c.texts)
        {
            at = text.find(L"<Data>", at);
            ASSERT_NE(at, std::wstring::npos);
            // 6 is the length of <Data>, so at now points at the value's first character.
            at += 6;
            // The distance to the closing tag equals the value's length, so nothing was cut or
            // padded; compare then checks the characters.
            EXPECT_EQ(text.find(L"</Data>", at) - at, value.size());
            EXPECT_EQ(text.compare(at, value.size(), value), 0);
        }
        // The copy keeps the job's State: Complete when finished, and Waiting when running, since
        // OperationStarted was never called.
        EXPECT_NE(text.find(final ? L"<State>Complete</State>" : L"<State>Waiting</State>"), std::wstring::npos);
    }
}

TEST(ResponseDocument, IdentityAssignedWithoutAChangeOfKind)
{
    CResponse response;
    // Assigning the identity alone leaves kind None, so the text is empty while the getters return
    // the identifiers; SetJobIdentity instead builds Response{JobID=...}.
    response.AssignJobIdentity(L"J1", L"E1");
    EXPECT_EQ(CResponse::None, response.GetContentKind());
    EXPECT_EQ(L"J1", response.GetJobID());
    EXPECT_EQ(L"E1", response.GetExternalID());
    EXPECT_EQ(L"", response.GetText());
}

TEST(ResponseDocument, CallProgressPassesInstanceAndStatus)
{
    CResponse response;
    struct Probe
    {
        // Records the document passed in and returns a failure, showing that CallProgress passes
        // the instance through and that a failure set in the status comes back to the caller.
        static void Entry(void* instance, CXMLDocument* document, CStatus& status)
        {
            *static_cast<CXMLDocument**>(instance) = document;
            status = CErrorNumber::OsError("Plugin", 1, ERROR_NOT_READY);
        }
    };
    CXMLDocument* seen = nullptr;
    CStatus status;
    response.CallProgress(Probe::Entry, &seen, status);
    EXPECT_NE(nullptr, seen);
    // The callback's failure reaches the caller's status, and the kind becomes Progress anyway.
    EXPECT_EQ(ERROR_NOT_READY, status.ErrorCode());
    EXPECT_EQ(CResponse::Progress, response.GetContentKind());
}

TEST(ResponseDocument, VariableThatIsNoElementNameFailsAndStops)
{
    CResponse response;
    response.SetResult(CStatus());
    // b c contains a space, which no XML element name may contain; AddVariables returns that
    // failure and d is never added.
    CStatus status = response.AddVariables({{L"a", L"1"}, {L"b c", L"2"}, {L"d", L"3"}});
    EXPECT_FALSE(status.IsOK());
    // The Variable element of the refused name stays empty, and an empty element is not copied.
    EXPECT_EQ("Response{State=Complete,Variable{a=1}}", Parsed(response.GetText()));
}

// ---- CopyFrom -------------------------------------------------------------------------------------------

struct CopyCase
{
    const char* name;
    std::function<void(CResponse&)> job;
    std::function<std::string()> expected;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class ResponseCopies : public ::testing::TestWithParam<CopyCase>
{
};

// The copy is made only after the job's setup is complete, and only the copy's text is compared.
TEST_P(ResponseCopies, DescribeTheJob)
{
    CResponse job;
    GetParam().job(job);
    CResponse status;
    status.CopyFrom(job);
    EXPECT_EQ(GetParam().expected(), Parsed(status.GetText()));
}

// A copy keeps the job's identity, State, progress content, variables and failure; the document
// kind is not carried, so its copy reads as empty.
const CopyCase kCopies[] = {
    // A job that has written no reply yet still answers with its identifiers.
    {"JobWithoutReplyYet", [](CResponse& j) { j.AssignJobIdentity(L"J1", L"E1"); },
     [] { return std::string("Response{JobID=J1,ExternalID=E1}"); }},
    {"DocumentIsNotCopied",
     [](CResponse& j) {
         j.AssignJobIdentity(L"J1", L"");
         // Even with identifiers assigned, a job of the document kind gives a copy whose text is
         // empty.
         j.WriteContent([](CXMLDocument& d) { return d.CreateNode("X").SetText(L"1"); });
     },
     [] { return std::string(); }},
    {"Submitted", [](CResponse& j) { j.SetJobIdentity(L"J1", L"E1"); },
     [] { return std::string("Response{JobID=J1,ExternalID=E1}"); }},
    {"ProgressKeepsTheJobsState",
     [](CResponse& j) {
         j.SetJobIdentity(L"J1", L"E1");
         j.OperationStarted();
         CStatus s;
         j.CallProgress(WriteA, &g_progressText, s);
     },
     [] { return std::string("Response{JobID=J1,ExternalID=E1,State=Working,A=42}"); }},
    {"FinalSuccess",
     [](CResponse& j) {
         j.SetJobIdentity(L"J1", L"");
         // Variables added before the result survive in the final reply and in its copy.
         j.AddVariables({{L"v", L"1"}});
         j.SetResult(CStatus());
     },
     [] { return std::string("Response{JobID=J1,State=Complete,Variable{v=1}}"); }},
    // The failure is copied as the result: its error fields appear once, at the end.
    {"FinalFailure",
     [](CResponse& j) {
         j.SetJobIdentity(L"J1", L"");
         CStatus s;
         j.CallProgress(WriteA, &g_progressText, s);
         j.SetResult(SystemFailure());
     },
     [] { return "Fault{JobID=J1,A=42" + ErrorFields(SystemFailure(), "J1", "System[@Error=5]") + "}"; }},
};

// What a connection sends (the kept UTF-8) is the text the reply shows, for the job and its copy.
TEST_P(ResponseCopies, SendTheTextTheyShow)
{
    CResponse job;
    GetParam().job(job);
    CResponse status;
    status.CopyFrom(job);
    // The job and its copy are held to the same rule.
    for (CResponse* response : {&job, &status})
    {
        const std::wstring text = response->GetText();
        // The UTF-8 that is sent must equal the UTF-8 form of GetText, which includes the error
        // fields.
        const std::shared_ptr<const std::string> sent = response->SharedUtf8(true);
        if (text.empty())
        {
            // An empty reply has no UTF-8 at all: a null pointer, not an empty string.
            EXPECT_EQ(sent, nullptr);
        }
        else
        {
            ASSERT_NE(sent, nullptr);
            EXPECT_EQ(*sent, Utf8FromWide(text));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseCopies, ::testing::ValuesIn(kCopies),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// A status query's copy of a page shares the job's text instead of copying its megabytes, and a
// change of the job's page is not seen through the copy.
TEST(ResponseDocument, StatusCopySharesTheJobsPage)
{
    CResponse job;
    job.AssignJobIdentity(L"J1", L"");
    CStatus status;
    job.CallProgress(WriteA, &g_progressText, status);
    ASSERT_TRUE(status.IsOK());
    CResponse copy;
    copy.CopyFrom(job);
    // The job's UTF-8 is held by a shared_ptr, and the copy must point at the very same string.
    const std::shared_ptr<const std::string> page = job.SharedUtf8(true);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(copy.SharedUtf8(true).get(), page.get());

    std::wstring other = L"43";
    // The new progress rebuilds the job's text, but the copy keeps the old string, which page also
    // keeps alive. So the pointer is unchanged and the two texts differ.
    job.CallProgress(WriteA, &other, status);
    ASSERT_TRUE(status.IsOK());
    EXPECT_EQ(copy.SharedUtf8(true).get(), page.get());
    EXPECT_NE(job.GetText(), copy.GetText());
}

// ---- the fallback Fault --------------------------------------------------------------------------------

TEST(ResponseDocument, ContentKindOutOfRangeGivesTheFallbackFault)
{
    struct Broken : CResponse
    {
        // m_kind is reachable from a derived class, so the test can set a kind outside the ones
        // CResponse defines.
        void Force(LONG kind) { m_kind = kind; }
    };
    Broken response;
    response.SetJobIdentity(L"J1", L"");
    // Kind 5 is outside those kinds, so the reply falls back to a Fault for E_UNEXPECTED in module
    // Response.
    response.Force(5);
    std::wstring text = response.GetText();
    CStatus expected = CErrorNumber::OsError("Response", 0, (DWORD)E_UNEXPECTED);
    // The line is read back from the text because it depends on where the fallback is raised; the
    // test only requires it to be positive.
    const std::string line = Field(text, L"Line");
    EXPECT_GT(std::stoi(line), 0);
    // The fallback has no JobID and no Event, and Class is a bare element with no attributes.
    EXPECT_EQ("Fault{Code=" + std::to_string((int)E_UNEXPECTED) + ",Message=" + Utf8FromWide(expected.ErrorMessage()) +
                  ",Class=System,Module=Response,Line=" + line + "}",
              Parsed(text));
    // E_UNEXPECTED as an int is negative, so Code is written as a signed number.
    EXPECT_LT((int)E_UNEXPECTED, 0);
}

// An error whose texts need escaping, whose attributes can't be written.
class HostileError : public CError
{
public:
    HostileError(const char* module, bool failAttributes, std::wstring message = L"a < b & c > d")
        : CError(module, 77), m_fail(failAttributes), m_message(std::move(message))
    {
    }
    // The code is above 0x7FFFFFFF, so it also shows as a negative int in the Fault.
    DWORD Code() const override { return 0x80001234; }
    DWORD Event() const override { return 0; }
    unsigned ParamCount() const override { return 0; }
    std::wstring Param(unsigned) const override { return L""; }
    std::wstring Message() const override { return m_message; }
    const char* Class() const override { return "Odd"; }
    CStatus Attributes(CXMLNode&) const override
    {
        // The returned failure is itself a HostileError, with a module that needs escaping; its
        // own Attributes succeeds.
        return m_fail ? CStatus(new HostileError("Mod<&>", false, m_message)) : CStatus();
    }

private:
    bool m_fail;
    std::wstring m_message;
};

TEST(ResponseDocument, FallbackFaultEscapesItsValues)
{
    CResponse response;
    // A failed Attributes forces the fallback Fault, and the expected fields come from the error
    // Attributes returned: Module=Mod<&>, not Engine.
    response.SetResult(CStatus(new HostileError("Engine", true)));
    std::wstring text = response.GetText();
    CXMLDocument document("Fault");
    ASSERT_TRUE(document.LoadXML(text.c_str()).IsOK()) << Utf8FromWide(text);
    // The text must parse and read back unchanged, so <, & and > in the message and module were
    // escaped.
    EXPECT_EQ("Fault{Code=" + std::to_string((int)0x80001234) + ",Message=a < b & c > d,Class=Odd,Module=Mod<&>,Line=77}",
              Dump(document.RootElement()));
}

// A message quoting a file name with characters XML 1.0 cannot carry: the fallback Fault stays
// a readable document, those characters replaced as in any other reply.
TEST(ResponseDocument, FallbackFaultReplacesCharactersXmlCannotCarry)
{
    // Control characters other than tab, and the non-character U+FFFF, are each replaced by one
    // replacement sequence. Tab, accented letters and an escaped < pass through unchanged.
    const struct
    {
        std::wstring message;
        std::string expected;  // UTF-8
    } cases[] = {
        {L"file a\x01" L"b.mxf", "file a\xEF\xBF\xBD" "b.mxf"},
        {std::wstring(L"clip") + wchar_t(0x1B) + L"[2J", "clip\xEF\xBF\xBD[2J"},
        {std::wstring(L"end") + wchar_t(0xFFFF), "end\xEF\xBF\xBD"},
        {L"tab\tkept", "tab\tkept"},
        {L"\x00e9t\x00e9 < ok", "\xC3\xA9t\xC3\xA9 < ok"},
    };
    for (const auto& c : cases)
    {
        CResponse response;
        response.SetResult(CStatus(new HostileError("Engine", true, c.message)));
        std::wstring text = response.GetText();
        CXMLDocument document("Fault");
        ASSERT_TRUE(document.LoadXML(text.c_str()).IsOK()) << Utf8FromWide(text);
        // Streaming c.expected names the failing row, since this loop has no SCOPED_TRACE.
        EXPECT_EQ("Fault{Code=" + std::to_string((int)0x80001234) + ",Message=" + c.expected +
                      ",Class=Odd,Module=Mod<&>,Line=77}",
                  Dump(document.RootElement()))
            << c.expected;
    }
}
}  // namespace
