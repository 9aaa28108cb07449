// Status values and the error kinds: codes, events, parameters, classes, messages, attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include "core/Status.h"
#include "core/WebClient.h"
#include "core/XMLDocument.h"
#include "platform/Format.h"
#include "platform/WinError.h"

namespace {

using Attribute = std::pair<std::wstring, std::wstring>;

// The attributes an error writes onto a fresh element, in the order written.
std::vector<Attribute> AttributesOf(const CStatus& status, CStatus* result = nullptr)
{
    // ErrorAttributes writes onto a Class element made in a Fault document; its own status is
    // handed back through result so a caller can check that writing succeeded.
    CXMLDocument document("Fault");
    CXMLNode& node = document.CreateNode("Class");
    CStatus written = status.ErrorAttributes(node);
    if (result)
        *result = written;
    std::vector<Attribute> attributes;
    // Only attribute children are kept, in the order iteration meets them, each as its name and
    // text; the callback answers success for every child.
    CStatus walked = node.IterateOverChildNodes([&](const std::wstring& name, XMLDomNode child) {
        if (CXMLNode::IsAttribute(child))
            attributes.emplace_back(name, CXMLNode::DomText(child));
        return CStatus();
    });
    EXPECT_TRUE(walked.IsOK());
    return attributes;
}

// Looks up an event's text and fails the current test, naming the event in hex, when there is
// none; the answer is then empty.
std::wstring EventText(DWORD event)
{
    std::wstring text;
    EXPECT_TRUE(GetMessageText(event, text)) << "no text for event " << std::hex << event;
    return text;
}

// ---------------------------------------------------------------------------------------------
// Every error kind through one table.

struct Expected
{
    // For message kinds the code comes from the event table below, e.g. event 0xC00003EC is number
    // 1004, inside row 1000-1021, hence 87.
    DWORD code;
    DWORD event;
    const char* className;
    // Parameters in index order; past the last one Param answers an empty text.
    std::vector<std::wstring> params;
    // The raw Message text, before CleanMessageText strips line breaks and a full stop.
    std::wstring message;
    std::vector<Attribute> attributes;
};

struct KindCase
{
    const char* name;
    std::function<CError*()> make;
    // Computed when the case runs, so system and event texts are read then rather than during
    // static initialization.
    std::function<Expected()> expected;
};

void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << c.name;
}

std::wstring StatusName(DWORD status)
{
    // Maps 8 to one name and every other status to another, so a test can see which status text
    // reached the parameters.
    return status == 8 ? L"DBSTATUS_E_UNAVAILABLE" : L"DBSTATUS_S_OTHER";
}

const KindCase kKinds[] = {
    {"OsError",
     [] { return CErrorNumber::OsError("Status", 86, ERROR_FILE_NOT_FOUND); },
     [] {
         std::wstring text = SystemErrorText(ERROR_FILE_NOT_FOUND);
         // For a system error the parameters are the code in decimal and the system text, which is
         // also the message, and the only attribute is Error.
         return Expected{2, 0xC0000BB8, "System", {L"2", text}, text, {{L"Error", L"2"}}};
     }},
    {"OsErrorWithObject",
     [] { return CErrorNumber::OsError("Status", 1, ERROR_ACCESS_DENIED, L"/srv/a.mxf"); },
     [] {
         std::wstring text = SystemErrorText(ERROR_ACCESS_DENIED);
         return Expected{5, 0xC0000BC1, "System", {L"5", text, L"/srv/a.mxf"}, text,
                         {{L"Error", L"5"}, {L"Object", L"/srv/a.mxf"}}};
     }},
    {"OsErrorWithoutText",
     [] { return CErrorNumber::OsError("Status", 1, 0xFFFFFFFF); },
     [] {
         // The code is unsigned 0xFFFFFFFF, but the parameter and the fallback message from core
         // string 10002 print it signed as -1, while the Error attribute prints it unsigned as
         // 4294967295.
         return Expected{0xFFFFFFFF, 0xC0000BB8, "System", {L"-1", L"Error message -1"}, L"Error message -1",
                         {{L"Error", L"4294967295"}}};
     }},
    {"NetError",
     [] {
         // NetError without a code reads the socket error, so it is set right before the call.
         WSASetLastError(WSAECONNREFUSED);
         return CErrorNumber::NetError("SocketRequestEngine", 7);
     },
     [] {
         std::wstring text = SystemErrorText(WSAECONNREFUSED);
         return Expected{10061, 0xC0000FA0, "Network", {L"10061", text}, text, {{L"Error", L"10061"}}};
     }},
    {"NetErrorWithObject",
     [] {
         WSASetLastError(WSAETIMEDOUT);
         return CErrorNumber::NetError("FTPClient", 7, L"ftp.example");
     },
     [] {
         std::wstring text = SystemErrorText(WSAETIMEDOUT);
         return Expected{10060, 0xC0000FA1, "Network", {L"10060", text, L"ftp.example"}, text,
                         {{L"Error", L"10060"}, {L"Object", L"ftp.example"}}};
     }},
    {"WinHttpError",
     [] { return CErrorNumber::NetError("WebClient", 9, 0xC0000FAE, 12029, L"indexer"); },
     [] {
         // For this WinHTTP code the message is a fixed text, and the event passed in is used
         // instead of the network events the other forms answer.
         std::wstring text = L"Connection to the server failed.";
         return Expected{12029, 0xC0000FAE, "Network", {L"12029", text, L"indexer"}, text,
                         {{L"Error", L"12029"}, {L"Object", L"indexer"}}};
     }},
    {"HResult",
     [] { return new CErrorHRESULT("TavFlowService", 3, E_FAIL); },
     [] {
         std::wstring text = SystemHresultText(E_FAIL);
         // The code is the low word of E_FAIL, 0x80004005, and the parameter shows the whole
         // HRESULT in hex.
         return Expected{0x4005, 0xC0000BB8, "HRESULT", {L"0x80004005", text}, text,
                         {{L"HRESULT", L"0x80004005"}}};
     }},
    {"HResultOfSqlCommand",
     [] { return HResultError("TavFlowSeek", 3, static_cast<HRESULT>(0x80040E14)); },
     [] {
         // This HRESULT takes its text from event 0xC0001F40 rather than from the system.
         std::wstring text = EventText(0xC0001F40);
         return Expected{0x0E14, 0xC0000BB8, "HRESULT", {L"0x80040E14", text}, text,
                         {{L"HRESULT", L"0x80040E14"}}};
     }},
    {"HResultWithoutText",
     [] { return HResultError("Status", 3, static_cast<HRESULT>(0x8123ABCD)); },
     [] {
         // Without system text the message falls back to core string 10003, HRESULT 0x%8.8X.,
         // giving eight upper-case hex digits.
         return Expected{0xABCD, 0xC0000BB8, "HRESULT", {L"0x8123ABCD", L"HRESULT 0x8123ABCD."},
                         L"HRESULT 0x8123ABCD.", {{L"HRESULT", L"0x8123ABCD"}}};
     }},
    {"XMLParse",
     [] {
         XMLParseErrorInfo info{S_OK, 76, L"Premature end of data", 3, 7};
         return new CErrorXMLParse("XMLDocument", 5, info, nullptr);
     },
     [] {
         std::wstring text = L"XML Parse Error: Premature end of data (line 3 char 7)";
         return Expected{76, 0xC00003E8, "XMLParse", {text}, text, {}};
     }},
    {"XMLParseWithObject",
     [] {
         XMLParseErrorInfo info{S_OK, 5, L"Start tag expected", 1, 1};
         // An object name switches to core string 10005 and adds a second parameter and an Object
         // attribute; XML parse errors write no Error attribute.
         return new CErrorXMLParse("XMLDocument", 5, info, L"/opt/tavflow/Configuration.xml");
     },
     [] {
         std::wstring text =
             L"XML Parse Error: Start tag expected (line 1 char 1); Object: /opt/tavflow/Configuration.xml";
         return Expected{5, 0xC00003E8, "XMLParse", {text, L"/opt/tavflow/Configuration.xml"}, text,
                         {{L"Object", L"/opt/tavflow/Configuration.xml"}}};
     }},
    {"XMLParseUnreadable",
     [] {
         // A failing first field makes the error unreadable: the code is the low word of
         // E_OUTOFMEMORY, 0x000E, the reason is ignored, and the single parameter and the message
         // are empty.
         XMLParseErrorInfo info{E_OUTOFMEMORY, 5, L"ignored", 1, 1};
         return new CErrorXMLParse("XMLDocument", 5, info, nullptr);
     },
     [] { return Expected{0x000E, 0xC00003E8, "XMLParse", {L""}, L"", {}}; }},
    {"Message",
     [] { return CErrorGenMessage("XMLDocument", 12)(0xC00003EC, L"yes", std::wstring(L"Flag")); },
     [] {
         std::vector<std::wstring> params{L"yes", L"Flag"};
         // The Message attribute is the event in decimal, 0xC00003EC being 3221226476, followed by
         // one Param attribute per parameter, numbered from 1.
         return Expected{87, 0xC00003EC, "Message", params, FormatInserts(EventText(0xC00003EC), params),
                         {{L"Message", L"3221226476"}, {L"Param1", L"yes"}, {L"Param2", L"Flag"}}};
     }},
    {"Memory",
     [] { return CErrorGenMemory("Transaction", 40)(4096); },
     [] {
         std::vector<std::wstring> params{L"4096"};
         // Event 0xC0000BC0 is number 3008, whose row maps to 8; the byte count becomes the only
         // parameter.
         return Expected{8, 0xC0000BC0, "Message", params, FormatInserts(EventText(0xC0000BC0), params),
                         {{L"Message", L"3221228480"}, {L"Param1", L"4096"}}};
     }},
    {"ColumnStatus",
     [] { return CErrorGenDBSTATUS("TavFlowSeek", 2, StatusName)(8); },
     [] {
         std::vector<std::wstring> params{L"DBSTATUS_E_UNAVAILABLE"};
         // Event 0xC0001B58 is number 7000, in row 7000-7002, hence 87; the status goes through
         // StatusName to give the parameter.
         return Expected{87, 0xC0001B58, "Message", params, FormatInserts(EventText(0xC0001B58), params),
                         {{L"Message", L"3221232472"}, {L"Param1", L"DBSTATUS_E_UNAVAILABLE"}}};
     }},
    {"ColumnStatusWithEvent",
     // The event has two inserts: the status text and the first argument; the second is dropped.
     [] { return CErrorGenDBSTATUS("TavFlowSeek", 2, StatusName)(8, 0xC00003EC, L"Size", L"dropped"); },
     [] {
         std::vector<std::wstring> params{L"DBSTATUS_E_UNAVAILABLE", L"Size"};
         return Expected{87, 0xC00003EC, "Message", params, FormatInserts(EventText(0xC00003EC), params),
                         {{L"Message", L"3221226476"}, {L"Param1", L"DBSTATUS_E_UNAVAILABLE"}, {L"Param2", L"Size"}}};
     }},
};

class ErrorKindTest : public ::testing::TestWithParam<KindCase>
{
};

TEST_P(ErrorKindTest, AnswersItsCodeEventParamsClassMessageAndAttributes)
{
    CStatus status(GetParam().make());
    Expected want = GetParam().expected();
    const CError* error = status.Error();
    ASSERT_NE(error, nullptr);
    // A freshly made error of any kind must not be the shared static one.
    ASSERT_FALSE(error->IsStatic());

    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(error->Code(), want.code);
    EXPECT_EQ(status.ErrorCode(), want.code);
    EXPECT_EQ(error->Event(), want.event);
    EXPECT_EQ(status.ErrorEvent(), want.event);
    EXPECT_STREQ(error->Class(), want.className);
    EXPECT_STREQ(status.ErrorClass(), want.className);
    ASSERT_EQ(error->ParamCount(), want.params.size());
    for (unsigned i = 0; i < want.params.size(); ++i)
        EXPECT_EQ(error->Param(i), want.params[i]) << "parameter " << i;
    // Past the end every kind answers an empty text.
    EXPECT_EQ(error->Param(error->ParamCount()), L"");
    EXPECT_EQ(error->Param(1000), L"");
    // Guards the table: an empty expected message is allowed only for XMLParse kinds, so a missing
    // event text, which EventText leaves empty, cannot pass unnoticed.
    EXPECT_FALSE(want.message.empty() && want.className != std::string("XMLParse"));
    EXPECT_EQ(error->Message(), want.message);
    // The status's message is the error's raw message cleaned, so both forms are checked against
    // one expected text.
    EXPECT_EQ(status.ErrorMessage(), CleanMessageText(want.message));

    CStatus written;
    EXPECT_EQ(AttributesOf(status, &written), want.attributes);
    // Writing attributes must itself succeed, even for kinds that write none.
    EXPECT_TRUE(written.IsOK());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ErrorKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.name; });

TEST(ErrorKindTest, NetErrorReadsTheSocketErrorBeforeAnythingElse)
{
    // The socket error is set last, so the factory must read it on entry, before anything it does
    // can overwrite it.
    WSASetLastError(WSAECONNRESET);
    CStatus status(CErrorNumber::NetError("FTPClient", 1));
    EXPECT_EQ(status.ErrorCode(), static_cast<DWORD>(WSAECONNRESET));
}

TEST(ErrorKindTest, LastOsErrorTakesTheThreadsLastError)
{
    // Each call must read the last error set just before it; the object form also switches the
    // event and adds the object as the third parameter.
    SetLastError(ERROR_DISK_FULL);
    CStatus plain(LastOsError("FILEClient", 1));
    SetLastError(ERROR_SHARING_VIOLATION);
    CStatus withObject(LastOsError("FILEClient", 2, L"/srv/x"));
    EXPECT_EQ(plain.ErrorCode(), ERROR_DISK_FULL);
    EXPECT_EQ(plain.ErrorEvent(), EVT_SYSTEM_ERROR);
    EXPECT_EQ(withObject.ErrorCode(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(withObject.ErrorEvent(), EVT_SYSTEM_ERROR_OBJECT);
    EXPECT_EQ(withObject.Error()->Param(2), L"/srv/x");
}

TEST(ErrorKindTest, HResultFactoryMakesNoErrorForSuccess)
{
    // Only S_OK gives no error; S_FALSE, also a success code, still yields an error whose code is
    // its low word, 1.
    EXPECT_EQ(HResultError("Status", 1, S_OK), nullptr);
    CStatus status(HResultError("Status", 1, S_FALSE));
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorCode(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Message parameters: what a raising site passes, read as far as the message has inserts.

TEST(MessageParamTest, ArgumentsOfEveryFormBecomeTexts)
{
    std::wstring owned = L"owned";
    // 0xC00007D1 has three inserts.
    CStatus status(CErrorGenMessage("AddInInterface", 1)(0xC00007D1, nullptr, MAKEINTRESOURCEW(10000), owned));
    ASSERT_EQ(status.Error()->ParamCount(), 3u);
    EXPECT_EQ(status.Error()->Param(0), L"");
    EXPECT_EQ(status.Error()->Param(1), L"Tavrenn Workflow Engine");
    EXPECT_EQ(status.Error()->Param(2), L"owned");
}

TEST(MessageParamTest, AStringIdWithoutStringGivesAnEmptyParameter)
{
    // Core string 10001 does not exist, so the parameter is kept but empty.
    CStatus status(CErrorGenMessage("Status", 1)(0xC0000BBD, MAKEINTRESOURCEW(10001)));
    ASSERT_EQ(status.Error()->ParamCount(), 1u);
    EXPECT_EQ(status.Error()->Param(0), L"");
}

TEST(MessageParamTest, AStringViewIsCopiedByItsLength)
{
    std::wstring text = L"JobID-and-more";
    // Only the five characters in view are taken, not the rest of the string, since a view need
    // not end in a terminator.
    CStatus status(CErrorGenMessage("RequestEngine", 1)(0xC00007D0, std::wstring_view(text).substr(0, 5)));
    EXPECT_EQ(status.Error()->Param(0), L"JobID");
}

// passed is how many of the three texts are given; kept is the expected parameter count, the
// smaller of that and the event's inserts.
struct CountCase
{
    const char* name;
    DWORD event;
    size_t passed;
    unsigned kept;
};

void PrintTo(const CountCase& c, std::ostream* os)
{
    *os << c.name;
}

// 0xC0001776 has three inserts, 0xC00003E9 one and 0xC0000BBB none, while 0xC0000BC2 has no text
// at all, so it keeps nothing.
const CountCase kCounts[] = {
    {"AsManyAsInserts", 0xC0001776, 3, 3},
    {"MoreThanInserts", 0xC00003E9, 3, 1},
    {"FewerThanInserts", 0xC0001776, 1, 1},
    {"NoneForInserts", 0xC0001776, 0, 0},
    {"SomeForNoInserts", 0xC0000BBB, 2, 0},
    {"SomeForAnEventWithoutText", 0xC0000BC2, 2, 0},
};

class MessageCountTest : public ::testing::TestWithParam<CountCase>
{
};

TEST_P(MessageCountTest, KeepsTheSmallerOfInsertsAndArgumentsPassed)
{
    const CountCase& c = GetParam();
    const wchar_t* texts[] = {L"first", L"second", L"third"};
    // A CMessageArg is built from each wide pointer; with passed 0 the vector is empty and Raise
    // gets a size of 0.
    std::vector<CMessageArg> args(texts, texts + c.passed);
    CStatus status(CErrorGenMessage("Status", 1).Raise(c.event, args.size(), args.data()));
    const CError* error = status.Error();
    ASSERT_NE(error, nullptr);
    ASSERT_EQ(error->ParamCount(), c.kept);
    for (unsigned i = 0; i < c.kept; ++i)
        EXPECT_EQ(error->Param(i), texts[i]);
    // One past the kept parameters must read empty, including when nothing was kept.
    EXPECT_EQ(error->Param(c.kept), L"");
    // Inserts the site did not pass read as empty texts in the message.
    std::wstring text;
    // Events without text, as in the last case, skip the message check.
    if (GetMessageText(c.event, text))
    {
        std::vector<std::wstring> params(texts, texts + c.kept);
        EXPECT_EQ(error->Message(), FormatInserts(text, params));
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, MessageCountTest, ::testing::ValuesIn(kCounts),
                         [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

// The C argument-list form reads exactly the message's insert count.
CError* RaiseFromList(DWORD event, size_t count, ...)
{
    // RaiseV is told how many pointers were pushed and, per the tests below, reads no more than
    // that and no more than the event's inserts.
    va_list args;
    va_start(args, count);
    CError* error = CErrorGenMessage("Status", 1).RaiseV(event, count, args);
    va_end(args);
    return error;
}

TEST(MessageParamTest, ArgumentListFormReadsOnePointerPerInsert)
{
    CStatus status(RaiseFromList(0xC0001776, 3, L"/srv/a", nullptr, MAKEINTRESOURCEW(10006)));
    ASSERT_EQ(status.Error()->ParamCount(), 3u);
    EXPECT_EQ(status.Error()->Param(0), L"/srv/a");
    EXPECT_EQ(status.Error()->Param(1), L"");
    // A string id is replaced by the table text as it stands; its %s is not filled.
    EXPECT_EQ(status.Error()->Param(2), L"Archive %s");
}

// Fewer arguments than the message has inserts: only those passed are read (reading the
// message's count would take whatever lies beyond them); more are cut to the insert count.
TEST(MessageParamTest, ArgumentListFormReadsOnlyWhatWasPassed)
{
    CStatus fewer(RaiseFromList(0xC0001776, 1, L"/srv/a"));
    ASSERT_EQ(fewer.Error()->ParamCount(), 1u);
    EXPECT_EQ(fewer.Error()->Param(0), L"/srv/a");
    // 0xC00003E9 has one insert, so extra is never read.
    CStatus more(RaiseFromList(0xC00003E9, 2, L"Priority", L"extra"));
    ASSERT_EQ(more.Error()->ParamCount(), 1u);
    EXPECT_EQ(more.Error()->Param(0), L"Priority");
}

TEST(MessageParamTest, AnEventWithoutTextFallsBackToTheNumberedMessage)
{
    CStatus status(CErrorGenMessage("Status", 1)(0xC0000BC2, L"ignored"));
    // 0xC0000BC2 is number 3010, which no row covers, so the code is 1117; the message is core
    // string 10002 with the event printed signed, 3221228482 minus 2^32.
    EXPECT_EQ(status.ErrorCode(), 1117u);
    EXPECT_EQ(status.ErrorMessage(), L"Error message -1073738814");
}

TEST(MessageParamTest, ColumnStatusZeroIsNoError)
{
    CErrorGenDBSTATUS generate("TavFlowSeek", 1, StatusName);
    // A column status of 0 means success, with or without an event, so no error is made.
    EXPECT_EQ(generate(0), nullptr);
    EXPECT_EQ(generate(0, 0xC00003EC, L"Size"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The status value.

TEST(StatusTest, SuccessAnswersEveryAccessorEmpty)
{
    // Four routes to success, each of which every accessor must report as zero, null or empty.
    CStatus defaulted;
    CStatus fromNull(static_cast<CError*>(nullptr));
    CStatus assigned;
    assigned = static_cast<CError*>(nullptr);
    CStatus made;
    made.InternalConstructor();  // a holder without an error is still success
    for (const CStatus* status : {&defaulted, &fromNull, &assigned, &made})
    {
        EXPECT_TRUE(status->IsOK());
        EXPECT_EQ(status->Error(), nullptr);
        EXPECT_EQ(status->ErrorModule(), nullptr);
        EXPECT_EQ(status->ErrorLine(), 0u);
        EXPECT_EQ(status->ErrorCode(), 0u);
        EXPECT_EQ(status->ErrorEvent(), 0u);
        EXPECT_EQ(status->ErrorClass(), nullptr);
        EXPECT_EQ(status->ErrorMessage(), L"");
        CStatus written;
        // Success writes no attributes and still succeeds.
        EXPECT_TRUE(AttributesOf(*status, &written).empty());
        EXPECT_TRUE(written.IsOK());
    }
}

TEST(StatusTest, AssignmentReplacesAndResetClears)
{
    CStatus status;
    status.InternalConstructor();
    status = CErrorNumber::OsError("Status", 1, 2);
    EXPECT_EQ(status.ErrorCode(), 2u);
    status = CErrorNumber::OsError("Status", 2, 5);
    EXPECT_EQ(status.ErrorCode(), 5u);
    // The second assignment replaces the first error entirely, line included.
    EXPECT_EQ(status.ErrorLine(), 2u);
    CStatus copy = status;
    status.Reset();
    EXPECT_TRUE(status.IsOK());
    EXPECT_EQ(copy.ErrorCode(), 5u);  // the copy still holds the shared error
    status = copy;
    status = status;  // self-assignment keeps the error
    EXPECT_EQ(status.Error(), copy.Error());
    status = static_cast<CError*>(nullptr);
    EXPECT_TRUE(status.IsOK());
    // Clearing one holder by assigning null leaves the copy's error alive.
    EXPECT_FALSE(copy.IsOK());
}

struct ModuleCase
{
    const char* raised;
    const char* reported;  // null: none
};

void PrintTo(const ModuleCase& c, std::ostream* os)
{
    *os << (c.raised ? c.raised : "(null)");
}

class ErrorModuleTest : public ::testing::TestWithParam<ModuleCase>
{
};

TEST_P(ErrorModuleTest, IsTheTextAfterTheLastSeparator)
{
    // The module is whatever follows the last slash or backslash of the raising name; an empty or
    // null name reports no module, and the line is kept either way.
    CStatus status(CErrorNumber::OsError(GetParam().raised, 42, 2));
    if (GetParam().reported)
    {
        EXPECT_STREQ(status.ErrorModule(), GetParam().reported);
    }
    else
    {
        EXPECT_EQ(status.ErrorModule(), nullptr);
    }
    EXPECT_EQ(status.ErrorLine(), 42u);
}

INSTANTIATE_TEST_SUITE_P(Modules, ErrorModuleTest,
                         ::testing::Values(ModuleCase{"Status", "Status"},
                                           ModuleCase{"C:\\src\\core\\Transaction", "Transaction"},
                                           ModuleCase{"/work/core/XMLDocument", "XMLDocument"},
                                           ModuleCase{"mixed/path\\FTPClient", "FTPClient"},
                                           ModuleCase{"", nullptr}, ModuleCase{nullptr, nullptr}));

struct CleanCase
{
    const wchar_t* text;
    const wchar_t* clean;
};

void PrintTo(const CleanCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(std::wstring(c.text));
}

class CleanMessageTest : public ::testing::TestWithParam<CleanCase>
{
};

TEST_P(CleanMessageTest, DropsLineBreaksThenOneFullStop)
{
    // All CR and LF characters are removed wherever they stand, then at most one trailing full
    // stop, so two stops become one and .\r\n becomes empty.
    EXPECT_EQ(CleanMessageText(GetParam().text), GetParam().clean);
}

INSTANTIATE_TEST_SUITE_P(Texts, CleanMessageTest,
                         ::testing::Values(CleanCase{L"The file is gone.\r\n", L"The file is gone"},
                                           CleanCase{L"Two stops..", L"Two stops."},
                                           CleanCase{L"a\rb\nc", L"abc"}, CleanCase{L".\r\n", L""},
                                           CleanCase{L"", L""}, CleanCase{L"No stop", L"No stop"}));

TEST(StatusTest, ErrorMessageOfASystemErrorIsItsCleanedText)
{
    std::wstring text = SystemErrorText(ERROR_FILE_NOT_FOUND);
    ASSERT_GE(text.size(), 3u);
    // The system text ends in a full stop and CRLF, which is exactly what ErrorMessage cuts off.
    ASSERT_EQ(text.substr(text.size() - 3), L".\r\n");  // as the system gives it
    CStatus status(CErrorNumber::OsError("Status", 1, ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(status.ErrorMessage(), text.substr(0, text.size() - 3));
}

// ---------------------------------------------------------------------------------------------
// Errors deleted exactly once; the static out-of-memory error never.

class CountedError : public CErrorMessage
{
public:
    // Counts deletions so tests can see an error freed once, and only after its last holder lets
    // go.
    explicit CountedError(int& deletions) : CErrorMessage("Test", 1, 0xC0000BBD, {L"counted"}), m_deletions(deletions) {}
    ~CountedError() override { ++m_deletions; }

private:
    int& m_deletions;
};

class ReleaseOrderTest : public ::testing::TestWithParam<std::vector<int>>
{
};

TEST_P(ReleaseOrderTest, CopiesInAnyOrderDeleteTheErrorOnce)
{
    int deletions = 0;
    std::vector<CStatus> statuses(4);
    statuses[0] = new CountedError(deletions);
    for (int i = 1; i < 4; ++i)
        statuses[i] = statuses[0];
    for (int index : GetParam())
    {
        // Checked before every Reset, so a deletion by any release other than the last is caught
        // at the next step.
        EXPECT_EQ(deletions, 0);
        statuses[index].Reset();
    }
    EXPECT_EQ(deletions, 1);
}

INSTANTIATE_TEST_SUITE_P(Orders, ReleaseOrderTest,
                         ::testing::Values(std::vector<int>{0, 1, 2, 3}, std::vector<int>{3, 2, 1, 0},
                                           std::vector<int>{1, 3, 0, 2}, std::vector<int>{2, 0, 3, 1}));

TEST(OutOfMemoryTest, TheStaticErrorIsAnErrorThatIsNeverFreed)
{
    CError* error = OutOfMemoryError();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->IsStatic());
    // Each call answers the same object.
    EXPECT_EQ(OutOfMemoryError(), error);
    {
        CStatus first(error);
        CStatus second = first;
        CStatus third(error);  // its own holder: releasing both must not free it
        EXPECT_FALSE(first.IsOK());
        EXPECT_EQ(first.ErrorEvent(), EVT_OUT_OF_MEMORY);
        EXPECT_EQ(first.ErrorCode(), 8u);
        EXPECT_STREQ(first.ErrorClass(), "Message");
        EXPECT_FALSE(first.ErrorMessage().empty());
    }
    EXPECT_EQ(error->Event(), EVT_OUT_OF_MEMORY);  // still alive
}

// ---------------------------------------------------------------------------------------------
// Event ids, the string table and the fixed WinHTTP texts.

struct RowCase
{
    // An inclusive range of event numbers, the low word of the id, that all map to code.
    WORD first;
    WORD last;
    DWORD code;
};

void PrintTo(const RowCase& c, std::ostream* os)
{
    *os << c.first << "-" << c.last;
}

// Rows are sorted and may touch, e.g. 2008 ends one row and 2009 starts the next, so a neighbour
// is tested only when no row covers it.
const RowCase kRows[] = {
    {1000, 1021, 87},   {2000, 2008, 87},   {2009, 2009, 8},    {2010, 2010, 170},  {2011, 2011, 1460},
    {2012, 2013, 8},    {2014, 2014, 87},
    {3000, 3007, 1359}, {3008, 3008, 8},    {3009, 3009, 1359}, {3011, 3011, 32},
    {4000, 4002, 59},   {4003, 4003, 58},   {4004, 4004, 87},   {4005, 4005, 59},   {4006, 4006, 1226},
    {4007, 4007, 87},   {4008, 4008, 2},    {4009, 4014, 59},   {4015, 4016, 5},    {4017, 4017, 82},
    {5000, 5004, 1610}, {6000, 6002, 87},   {6003, 6003, 1610}, {6004, 6004, 5},    {6005, 6005, 112},
    {6006, 6006, 24},   {6007, 6007, 4350}, {6008, 6009, 2},    {6010, 6010, 53},   {6011, 6012, 87},
    {6013, 6013, 1610}, {6014, 6015, 87},   {6016, 6016, 5},    {6017, 6017, 87},   {6018, 6018, 87},
    {6019, 6020, 2},    {6021, 6021, 32},   {6024, 6027, 1359}, {6038, 6038, 1359}, {6039, 6039, 32},
    {7000, 7002, 87},   {8000, 8000, 87},
    {10000, 10002, 1392}, {10003, 10007, 87}, {10008, 10008, 13}, {10009, 10009, 122},
    {11000, 11000, 4317}, {11001, 11001, 2}, {12000, 12000, 59},
    {12001, 12001, 87}, {12002, 12003, 1359}, {12004, 12004, 2}, {12005, 12005, 87}, {12006, 12006, 59},
};

DWORD ErrorId(DWORD number)
{
    // Adds the severity bits, e.g. 1000 gives 0xC00003E8.
    return 0xC0000000 | number;
}

bool Covered(DWORD number)
{
    return std::any_of(std::begin(kRows), std::end(kRows),
                       [&](const RowCase& r) { return number >= r.first && number <= r.last; });
}

class EventCodeTest : public ::testing::TestWithParam<RowCase>
{
};

TEST_P(EventCodeTest, BothEdgesOfTheRowMapAndTheNeighboursOutsideDoNot)
{
    const RowCase& row = GetParam();
    EXPECT_EQ(MessageIdToWin32Error(ErrorId(row.first)), row.code);
    EXPECT_EQ(MessageIdToWin32Error(ErrorId(row.last)), row.code);
    // For row 3009-3009, 3008 is covered by its own row and skipped, while 3010 is not and must
    // give 1117.
    for (DWORD outside : {DWORD(row.first - 1), DWORD(row.last + 1)})
    {
        if (!Covered(outside))
        {
            EXPECT_EQ(MessageIdToWin32Error(ErrorId(outside)), 1117u) << outside;
        }
    }
    // Only the full id is matched: the same number at another severity has no code.
    for (DWORD severity : {0x00000000u, 0x40000000u, 0x80000000u})
        EXPECT_EQ(MessageIdToWin32Error(severity | row.first), 1117u);
    // 0xC0010000 adds a facility bit on top of the full severity, which must also miss.
    EXPECT_EQ(MessageIdToWin32Error(0xC0010000u | row.first), 1117u);  // facility bits set
}

INSTANTIATE_TEST_SUITE_P(Rows, EventCodeTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<RowCase>& info) {
                             return "From" + std::to_string(info.param.first) + "To" + std::to_string(info.param.last);
                         });

TEST(EventCodeTest, ZeroIsZeroAndTheServiceEventsHaveNoCode)
{
    // Zero maps to zero; ids without severity bits, and 0xC000FFFF, whose number 65535 no row
    // covers, give 1117.
    EXPECT_EQ(MessageIdToWin32Error(0), 0u);
    EXPECT_EQ(MessageIdToWin32Error(1), 1117u);
    EXPECT_EQ(MessageIdToWin32Error(2), 1117u);
    EXPECT_EQ(MessageIdToWin32Error(0xC000FFFF), 1117u);
}

TEST(StringTableTest, HoldsTheCoreStringsAndNothingElse)
{
    const std::pair<UINT, const wchar_t*> strings[] = {
        {10000, L"Tavrenn Workflow Engine"},
        {10002, L"Error message %d"},
        {10003, L"HRESULT 0x%8.8X."},
        {10004, L"XML Parse Error: %s (line %d char %d)"},
        {10005, L"XML Parse Error: %s (line %d char %d); Object: %s"},
        {10006, L"Archive %s"},
        {10007, L"Move %s"},
        {10008, L"Restore %s"},
        {10009, L"Delete %s"},
    };
    for (const auto& [id, text] : strings)
        EXPECT_EQ(LoadCoreString(id), text) << id;
    // Ids outside the table, including 10001 between two present entries, answer an empty string
    // rather than failing.
    for (UINT missing : {0u, 9999u, 10001u, 10010u, 65535u})
        EXPECT_EQ(LoadCoreString(missing), L"") << missing;
}

TEST(WinHttpTextTest, TheTwentyOneCodesHaveTheirFixedTexts)
{
    const std::pair<DWORD, const wchar_t*> texts[] = {
        {12002, L"The request has timed out."},
        {12005, L"The URL is not valid."},
        {12006, L"The URL specified a scheme other than 'http:' or 'https:'."},
        {12007, L"The server name cannot be resolved."},
        {12015, L"The login attempt failed."},
        {12029, L"Connection to the server failed."},
        {12030, L"The connection with the server has been reset or terminated, or an incompatible SSL protocol "
                L"was encountered."},
        {12037, L"A required certificate is not within its validity period when verifying against the current "
                L"system clock or the timestamp in the signed file, or the validity periods of the certification "
                L"chain do not nest correctly."},
        {12038, L"A certificate CN name does not match the passed value."},
        {12045, L"A certificate chain was processed, but terminated in a root certificate that is not trusted by "
                L"the trust provider."},
        {12057, L"Revocation cannot be checked because the revocation server was offline."},
        {12152, L"The server response cannot be parsed."},
        {12156, L"The redirection failed because either the scheme changed or all attempts made to redirect "
                L"failed (default is five attempts)."},
        {12157, L"An error occurred having to do with a secure channel."},
        {12166, L"An error occurred executing the script code in the Proxy Auto-Configuration (PAC) file."},
        {12169, L"A certificate is invalid."},
        {12170, L"A certificate has been revoked."},
        {12175, L"One or more errors were found in the Secure Sockets Layer (SSL) certificate sent by the server."},
        {12179, L"A certificate is not valid for the requested usage."},
        {12185, L"The context for the SSL client certificate does not have a private key associated with it. The "
                L"client certificate may have been imported to the computer without the private key."},
        {12186, L"The application does not have the required privileges to access the private key associated "
                L"with the client certificate."},
    };
    for (const auto& [code, text] : texts)
    {
        // Asserting non-null first stops the case before STREQ and the error's message are checked
        // against a missing text.
        ASSERT_NE(WinHttpErrorText(code), nullptr) << code;
        EXPECT_STREQ(WinHttpErrorText(code), text) << code;
        // The error's message uses the fixed text because the system has none for the code.
        CStatus status(CErrorNumber::NetError("WebClient", 1, 0xC0000FA9, code, L"host"));
        EXPECT_EQ(status.Error()->Message(), text) << code;
    }
    // Codes next to listed ones, and a plain Win32 code, have no fixed text.
    for (DWORD other : {12001u, 12003u, 12187u, 2u})
        EXPECT_EQ(WinHttpErrorText(other), nullptr) << other;
}

// Every code the web client reports reaches the client with a text, not "Error message N".
TEST(WinHttpTextTest, TheWebClientsCodesHaveTexts)
{
    for (DWORD code : {ERROR_WINHTTP_TIMEOUT, ERROR_WINHTTP_NAME_NOT_RESOLVED, ERROR_WINHTTP_OPERATION_CANCELLED,
                       ERROR_WINHTTP_CANNOT_CONNECT, ERROR_WINHTTP_CONNECTION_ERROR,
                       ERROR_WINHTTP_INVALID_SERVER_RESPONSE})
    {
        CStatus status(CErrorNumber::NetError("WebClient", 1, 0xC0000FA9, code, L"host"));
        // rfind with position 0 is a prefix test: the message must not start with the numbered
        // fallback.
        EXPECT_EQ(status.ErrorMessage().rfind(L"Error message", 0), std::wstring::npos) << code;
    }
    // The cancellation code also has a fixed text.
    EXPECT_STREQ(WinHttpErrorText(ERROR_WINHTTP_OPERATION_CANCELLED), L"The operation has been canceled.");
}

}  // namespace
