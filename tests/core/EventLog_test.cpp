// The event log: what CStatus::LogEvent and CStatus::LogMessage report, seen through a
// recording sink (and the event file, which stands in for syslog here).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "core/Status.h"
#include "platform/EventSink.h"
#include "platform/Format.h"
#include "tests/support/TempDir.h"

namespace {

class EventLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The lambda captures this, so it must be removed in TearDown before the fixture is
        // destroyed.
        SetEventRecorder([this](const EventRecord& record) {
            // The recorder may be called on another thread than the test's, so the pushes and the
            // copy in Records share one lock.
            std::lock_guard<std::mutex> lock(m_lock);
            m_records.push_back(record);
        });
    }
    void TearDown() override
    {
        // An empty recorder detaches the hook, so a later event never calls into this fixture
        // after it is destroyed.
        SetEventRecorder({});
        // 15 is the mask the Default cases below use. Restoring it keeps a mask set by
        // SeverityMaskTest from filtering events in the tests that follow.
        SetEventSeverityMask(15);
    }

    std::vector<EventRecord> Records()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Returns a copy taken under the lock, so callers can iterate over it without holding the
        // lock.
        return m_records;
    }
    // Expects exactly one event. On none it returns an empty record, so the test goes on with
    // failed expectations instead of calling front on an empty vector. On several it returns the
    // first.
    EventRecord Only()
    {
        std::vector<EventRecord> records = Records();
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? EventRecord() : records.front();
    }
    // Each event is written as one line, so the number of newline characters in events.log is the
    // number of events that reached the file.
    size_t FileLines()
    {
        std::string text = m_dir.ReadFile("events.log");
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // m_dir is declared before m_file, and members are built in declaration order, so the folder
    // exists when its path is put into TAVFLOW_EVENT_LOG.
    TempDir m_dir{"tavflow-eventlog"};
    ScopedEnv m_file{"TAVFLOW_EVENT_LOG", m_dir.Sub("events.log")};

private:
    std::mutex m_lock;
    std::vector<EventRecord> m_records;
};

// Looks up the text of a message id. If the id has no text, the test fails and the function
// returns an empty string.
std::wstring EventText(DWORD event)
{
    std::wstring text;
    EXPECT_TRUE(GetMessageText(event, text));
    return text;
}

// ---------------------------------------------------------------------------------------------
// LogEvent: type, inserts and the "module line" data.

struct LogCase
{
    const char* name;
    // A factory rather than an error object, so each run builds a fresh error for its CStatus to
    // take.
    std::function<CError*()> make;
    WORD type;
    std::string data;
};

void PrintTo(const LogCase& c, std::ostream* os)
{
    *os << c.name;
}

const LogCase kLogCases[] = {
    {"SystemErrorRaisedInStatus", [] { return CErrorNumber::OsError("Status", 86, 2); }, EVENTLOG_ERROR_TYPE,
     "Status 86"},
    {"ModuleWithFolder", [] { return CErrorNumber::OsError("C:\\src\\core\\Transaction", 5, 5); },
     EVENTLOG_ERROR_TYPE, "Transaction 5"},
    {"ModuleWithSlashes", [] { return CErrorNumber::OsError("/work/core/XMLDocument", 1200, 5); },
     EVENTLOG_ERROR_TYPE, "XMLDocument 1200"},
    {"NoModule", [] { return CErrorNumber::OsError("", 9, 5); }, EVENTLOG_ERROR_TYPE, ""},
    {"Warning", [] { return new CErrorMessage("Request", 17, 0x80000BB8, {}); }, EVENTLOG_WARNING_TYPE,
     "Request 17"},
    {"Information", [] { return new CErrorMessage("Request", 17, 0x40000001, {}); }, EVENTLOG_INFORMATION_TYPE, ""},
    {"Success", [] { return new CErrorMessage("TavFlowService", 3, 1, {}); }, EVENTLOG_SUCCESS, ""},
};

class LogEventTest : public EventLogTest, public ::testing::WithParamInterface<LogCase>
{
};

// Each insert must be the parameter after CleanMessageText, and the record's type must follow the
// event's severity rather than anything passed in.
TEST_P(LogEventTest, ReportsTypeInsertsDataAndMessage)
{
    CStatus status(GetParam().make());
    status.LogEvent();
    EventRecord record = Only();
    const CError* error = status.Error();
    EXPECT_EQ(record.eventId, error->Event());
    EXPECT_EQ(record.type, GetParam().type);
    EXPECT_EQ(record.data, GetParam().data);
    ASSERT_EQ(record.inserts.size(), error->ParamCount());
    for (unsigned i = 0; i < error->ParamCount(); ++i)
        EXPECT_EQ(record.inserts[i], CleanMessageText(error->Param(i))) << i;
    std::wstring text;
    // With a message text, the logged message is that text with the recorded inserts formatted in.
    // Without one, it falls back to the status's own error message.
    if (GetMessageText(error->Event(), text))
    {
        EXPECT_EQ(record.message, FormatInserts(text, record.inserts));
    }
    else
    {
        EXPECT_EQ(record.message, status.ErrorMessage());
    }
    // One event gives exactly one line in the event file.
    EXPECT_EQ(FileLines(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Errors, LogEventTest, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogCase>& info) { return info.param.name; });

TEST_F(EventLogTest, ModuleLineDataIsNarrowTextWithoutTerminator)
{
    // "Status 86" is six letters, a space and two digits. A size of 9 therefore shows that no
    // terminating null byte is stored in the data.
    CStatus(CErrorNumber::OsError("Status", 86, 2)).LogEvent();
    EventRecord record = Only();
    EXPECT_EQ(record.data.size(), 9u);
    EXPECT_EQ(record.data, std::string("Status 86"));
    // Without a registration, the source is the text of message id 0.
    EXPECT_EQ(record.source, EventText(0));
}

TEST_F(EventLogTest, SuccessAndNullAreNotReported)
{
    // An OK status and a null error both log nothing.
    CStatus().LogEvent();
    CStatus::LogEvent(nullptr);
    EXPECT_TRUE(Records().empty());
}

TEST_F(EventLogTest, StaticFormLogsWithoutTakingOwnership)
{
    // A stack error with code 5. The static LogEvent only reads it, so the error is still intact
    // and owned by this scope after the call.
    CErrorNumber error("System", "Status", 3, 0xC0000BB8, 5, nullptr);
    CStatus::LogEvent(&error);
    EXPECT_EQ(Only().eventId, 0xC0000BB8u);
    EXPECT_EQ(error.Code(), 5u);  // still ours
}

struct InsertCase
{
    const char* name;
    const wchar_t* param;
    const wchar_t* insert;
};

void PrintTo(const InsertCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogEventInsertTest : public EventLogTest, public ::testing::WithParamInterface<InsertCase>
{
};

TEST_P(LogEventInsertTest, InsertsAreCleanedBeforeTheyAreWritten)
{
    // One parameter for a message with one insert, so the single insert is exactly the cleaned
    // parameter.
    CStatus(new CErrorMessage("Status", 1, 0xC00003E9, {GetParam().param})).LogEvent();
    EventRecord record = Only();
    ASSERT_EQ(record.inserts.size(), 1u);
    EXPECT_EQ(record.inserts[0], GetParam().insert);
    // However an insert is made, the event is one line of the log.
    EXPECT_EQ(FileLines(), 1u);
    // No character below 0x20 may reach the formatted message either.
    EXPECT_EQ(std::count_if(record.message.begin(), record.message.end(), [](wchar_t c) { return c < 0x20; }), 0);
}

// A trailing line end and then one full stop are cut. CR and LF elsewhere are dropped, so a forged
// second line joins the first. Tab, DEL, U+2028, U+2029 and U+0085 each become a space, and ESC is
// dropped. The literals are split before "d" so that it is not read as a further hex digit of the
// escape.
INSTANTIATE_TEST_SUITE_P(
    Inserts, LogEventInsertTest,
    ::testing::Values(InsertCase{"TrailingStopAndLineEnd", L"Priority.\r\n", L"Priority"},
                      InsertCase{"OnlyOneStop", L"etc..", L"etc."},
                      InsertCase{"ForgedLine", L"x\ntype=Error id=0xC0000BB8 user=\"root\"",
                                 L"xtype=Error id=0xC0000BB8 user=\"root\""},
                      InsertCase{"OtherControls", L"a\tb\x1b[31mc\x7f" L"d", L"a b [31mc d"},
                      InsertCase{"UnicodeLineBreaks", L"a\u2028b\u2029c\x85" L"d", L"a b c d"}),
    [](const ::testing::TestParamInfo<InsertCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// LogMessage: inserts as given (cleaned of control characters), no data.

TEST_F(EventLogTest, LogMessageReportsTheServiceEventsWithoutData)
{
    // LogMessage returns true when the event passes the severity mask. These two are ids 1 and 2,
    // as checked below.
    EXPECT_TRUE(CStatus::LogMessage(nullptr, EVT_SERVICE_STARTED));
    EXPECT_TRUE(CStatus::LogMessage(nullptr, EVT_SERVICE_STOPPED));
    std::vector<EventRecord> records = Records();
    ASSERT_EQ(records.size(), 2u);
    for (const EventRecord& record : records)
    {
        EXPECT_EQ(record.type, EVENTLOG_SUCCESS);
        EXPECT_TRUE(record.inserts.empty());
        EXPECT_TRUE(record.data.empty());
        // With no inserts, the message is the message text as it stands.
        EXPECT_EQ(record.message, EventText(record.eventId));
    }
    EXPECT_EQ(records[0].eventId, 1u);
    EXPECT_EQ(records[1].eventId, 2u);
}

struct MessageCase
{
    const char* name;
    DWORD event;
    std::vector<const wchar_t*> passed;
    std::vector<std::wstring> inserts;
};

void PrintTo(const MessageCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogMessageTest : public EventLogTest, public ::testing::WithParamInterface<MessageCase>
{
};

TEST_P(LogMessageTest, ReadsOnlyWhatWasPassedUpToTheInsertCount)
{
    const MessageCase& c = GetParam();
    // Each wide string pointer, or null, becomes one CMessageArg, so args.size() is the count
    // actually passed.
    std::vector<CMessageArg> args(c.passed.begin(), c.passed.end());
    EXPECT_TRUE(CStatus::LogMessageArgs(nullptr, c.event, args.size(), args.data()));
    EventRecord record = Only();
    EXPECT_EQ(record.eventId, c.event);
    EXPECT_EQ(record.inserts, c.inserts);
    EXPECT_EQ(record.data, "");
}

// 0xC0001776 takes three inserts and 0xC00003E9 takes one. Extra arguments are ignored, and a
// short list yields only what was passed. A null argument becomes an empty insert, and an integer
// id made with MAKEINTRESOURCEW is replaced by a text instead of being read as a string.
// LogMessage keeps a trailing stop but still drops line ends and turns a tab into a space.
INSTANTIATE_TEST_SUITE_P(
    Messages, LogMessageTest,
    ::testing::Values(MessageCase{"AllThree", 0xC0001776, {L"/srv/a", L"10", L"9"}, {L"/srv/a", L"10", L"9"}},
                      MessageCase{"MoreThanInserts", 0xC00003E9, {L"Priority", L"extra"}, {L"Priority"}},
                      MessageCase{"FewerThanInserts", 0xC0001776, {L"/srv/a"}, {L"/srv/a"}},
                      MessageCase{"NullAndStringId", 0xC00003EC, {nullptr, MAKEINTRESOURCEW(10000)},
                                  {L"", L"Tavrenn Workflow Engine"}},
                      MessageCase{"StopKeptControlsCleaned", 0xC00003E9, {L"a.\r\nb\tc."}, {L"a.b c."}}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST_F(EventLogTest, LogMessageVariadicFormCountsItsArguments)
{
    // A std::wstring and a literal in one call: the variadic form converts each one and counts
    // them itself.
    std::wstring owned = L"/srv/b";
    EXPECT_TRUE(CStatus::LogMessage(nullptr, 0xC0001776, owned, L"1"));
    EventRecord record = Only();
    EXPECT_EQ(record.inserts, (std::vector<std::wstring>{L"/srv/b", L"1"}));
}

// va_start and va_end must pair inside the variadic function that owns the arguments, so this
// helper builds the va_list for LogMessageV.
bool LogFromList(DWORD event, size_t count, ...)
{
    va_list args;
    va_start(args, count);
    bool passed = CStatus::LogMessageV(nullptr, event, count, args);
    va_end(args);
    return passed;
}

// The C argument-list form reads the count it is given, not the message's insert count.
TEST_F(EventLogTest, LogMessageArgumentListFormReadsOnlyWhatWasPassed)
{
    // 0xC0001776 has three inserts, but only one argument is on the list. Reading by the insert
    // count instead of the given count would read past the end of the list.
    EXPECT_TRUE(LogFromList(0xC0001776, 1, L"/srv/c"));
    EventRecord record = Only();
    EXPECT_EQ(record.inserts, (std::vector<std::wstring>{L"/srv/c"}));
}

TEST_F(EventLogTest, TheUserIsTheGivenOneOrTheProcessUser)
{
    // An explicit user name is recorded as given. Null stands for the name of the user running the
    // process.
    CStatus::LogMessage(L"archivist", EVT_SERVICE_STARTED);
    CStatus::LogMessage(nullptr, EVT_SERVICE_STARTED);
    std::vector<EventRecord> records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].user, L"archivist");
    EXPECT_EQ(records[1].user, CurrentUserName());
}

// ---------------------------------------------------------------------------------------------
// The severity mask.

struct MaskCase
{
    const char* name;
    BYTE mask;
    DWORD event;
    bool passes;
};

void PrintTo(const MaskCase& c, std::ostream* os)
{
    *os << c.name;
}

class SeverityMaskTest : public EventLogTest, public ::testing::WithParamInterface<MaskCase>
{
};

// LogMessage's return value tells whether the event passed the mask. LogEvent on the same id must
// be filtered the same way, so either both calls are recorded or neither is.
TEST_P(SeverityMaskTest, FiltersBySeverityBit)
{
    const MaskCase& c = GetParam();
    SetEventSeverityMask(c.mask);
    EXPECT_EQ(CStatus::LogMessage(nullptr, c.event), c.passes);
    CStatus(new CErrorMessage("Status", 1, c.event, {})).LogEvent();
    EXPECT_EQ(Records().size(), c.passes ? 2u : 0u);
}

// By these cases, bit 2 lets errors pass, bit 4 lets warnings pass, and bit 8 lets both
// information and success pass, while bit 1 lets none of them through. So 13 lacks errors, 11
// lacks warnings and 7 lacks information and success.
INSTANTIATE_TEST_SUITE_P(Masks, SeverityMaskTest,
                         ::testing::Values(MaskCase{"DefaultPassesErrors", 15, 0xC0000BBB, true},
                                           MaskCase{"DefaultPassesSuccess", 15, 1, true},
                                           MaskCase{"ErrorsOff", 13, 0xC0000BBB, false},
                                           MaskCase{"ErrorsOffSuccessOn", 13, 2, true},
                                           MaskCase{"SuccessOff", 7, 1, false},
                                           MaskCase{"InformationOff", 7, 0x40000001, false},
                                           MaskCase{"WarningsOnly", 4, 0x80000001, true},
                                           MaskCase{"WarningsOff", 11, 0x80000001, false},
                                           MaskCase{"OnlyTheUnusedBit", 1, 0xC0000BBB, false}),
                         [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Registration: the source name is the text of the given message id.

TEST_F(EventLogTest, RegistrationNamesTheSourceOfLaterEvents)
{
    // The source becomes the text of the given id for every later event, until the next
    // registration.
    ASSERT_TRUE(CStatus::RegisterEventSourceW(EVT_SERVICE_STOPPED).IsOK());
    CStatus::LogMessage(nullptr, EVT_SERVICE_STARTED);
    // Registration holds for the whole process, so registering id 0 again restores the default
    // source for the tests that follow.
    ASSERT_TRUE(CStatus::RegisterEventSourceW(0).IsOK());
    CStatus::LogMessage(nullptr, EVT_SERVICE_STARTED);
    std::vector<EventRecord> records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, EventText(EVT_SERVICE_STOPPED));
    EXPECT_EQ(records[1].source, EventText(0));
    EXPECT_EQ(records[1].source, L"Tavrenn Workflow API");
}

// An id with no text cannot name a source. The call fails with a system error raised in the Status
// module, carrying ERROR_MR_MID_NOT_FOUND.
TEST_F(EventLogTest, RegistrationOfAnIdWithoutTextFails)
{
    CStatus status = CStatus::RegisterEventSourceW(0xC0000BC2);
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorEvent(), EVT_SYSTEM_ERROR);
    EXPECT_EQ(status.ErrorCode(), ERROR_MR_MID_NOT_FOUND);
    EXPECT_STREQ(status.ErrorModule(), "Status");
}

}  // namespace
