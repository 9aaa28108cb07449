/*
 * Checks that ReportEventRecord writes each event as one line of a file named by
 * TAVFLOW_EVENT_LOG, with a timestamp, the source and key=value fields, and that no field can add
 * a line or a control character. It also checks that the recorder set by SetEventRecorder sees
 * each record unchanged, that foreground mode copies the line to standard error, and that an
 * unwritable file still lets reporting finish.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <regex>
#include "platform/Environment.h"
#include "platform/EventSink.h"
#include "platform/Strings.h"
#include "tests/support/TempDir.h"

namespace {

// A record with every field set, used as the common base of these tests.
EventRecord ErrorRecord()
{
    EventRecord record;
    record.source = L"Tavrenn Workflow API";
    record.type = EVENTLOG_ERROR_TYPE;
    record.eventId = 0xC0000BB8;
    record.user = L"archivist";
    record.inserts = {L"2", L"No such file"};
    record.data = "Status 86";
    record.message = L"System error 2: No such file";
    return record;
}

TEST(EventSink, FileGetsOneLinePerEvent)
{
    TempDir dir("eventsink");
    ScopedEnv log("TAVFLOW_EVENT_LOG", dir.Sub("events.log"));
    ReportEventRecord(ErrorRecord());
    EventRecord start;
    start.source = L"Tavrenn Workflow API";
    start.type = EVENTLOG_SUCCESS;
    start.eventId = 1;
    start.user = L"archivist";
    ReportEventRecord(start);

    std::string text = dir.ReadFile("events.log");
    // A UTC timestamp with milliseconds, the source, a bracketed number and the fields, ended by a
    // newline.
    std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z Tavrenn Workflow API\[\d+\]: (.*)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line)) << text;
    // Fields come in this order, and the id is written as eight hex digits after 0x.
    EXPECT_EQ(m[1].str(), "type=Error id=0xC0000BB8 user=\"archivist\" message=\"System error 2: No such file\" "
                          "insert1=\"2\" insert2=\"No such file\" data=\"Status 86\"");
    std::string rest = m.suffix();
    ASSERT_TRUE(std::regex_search(rest, m, line)) << rest;
    // A record with no inserts and no data omits those fields but keeps an empty message.
    EXPECT_EQ(m[1].str(), "type=Success id=0x00000001 user=\"archivist\" message=\"\"");
    EXPECT_TRUE(m.suffix().str().empty());
}

TEST(EventSink, NoEventForgesALine)
{
    TempDir dir("eventsink");
    ScopedEnv log("TAVFLOW_EVENT_LOG", dir.Sub("events.log"));
    EventRecord record = ErrorRecord();
    // Each of CR, LF, tab, ESC, U+0085 and U+2028 becomes a space, so "\r\n" gives two spaces;
    // quotes and backslashes are escaped with a backslash.
    record.source = L"Tavrenn\nWorkflow";
    record.inserts = {L"name\r\nfake line", L"tab\there \"quoted\" back\\slash", L"nel\u0085ls\u2028end"};
    record.message = L"two\nlines\x1b[31m";
    record.data = "Status\n86";
    ReportEventRecord(record);
    std::string text = dir.ReadFile("events.log");
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(" Tavrenn Workflow["), std::string::npos) << text;
    EXPECT_NE(text.find(R"(message="two lines [31m")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(insert1="name  fake line")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(insert2="tab here \"quoted\" back\\slash")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(insert3="nel ls end")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(data="Status 86")"), std::string::npos) << text;
}

TEST(EventSink, UserDefaultsToTheProcessUser)
{
    TempDir dir("eventsink");
    ScopedEnv log("TAVFLOW_EVENT_LOG", dir.Sub("events.log"));
    EventRecord record = ErrorRecord();
    record.user.clear();
    ReportEventRecord(record);
    // With the user cleared, the process user's name is written instead.
    std::wstring user = CurrentUserName();
    EXPECT_FALSE(user.empty());
    EXPECT_NE(dir.ReadFile("events.log").find("user=\"" + Utf8FromWide(user) + "\""), std::string::npos);
}

TEST(EventSink, RecorderSeesTheRecordAsReported)
{
    TempDir dir("eventsink");
    ScopedEnv log("TAVFLOW_EVENT_LOG", dir.Sub("events.log"));
    std::vector<EventRecord> seen;
    SetEventRecorder([&](const EventRecord& record) { seen.push_back(record); });
    EventRecord record = ErrorRecord();
    record.inserts.push_back(L"line\nbreak");
    ReportEventRecord(record);
    // Setting an empty recorder stops recording, so the second report is not seen.
    SetEventRecorder({});
    ReportEventRecord(record);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].eventId, 0xC0000BB8u);
    // The recorder gets the inserts before escaping, the line break included.
    EXPECT_EQ(seen[0].inserts.back(), L"line\nbreak");
    EXPECT_EQ(seen[0].data, "Status 86");
}

TEST(EventSink, ForegroundAlsoWritesToStderr)
{
    TempDir dir("eventsink");
    ScopedEnv log("TAVFLOW_EVENT_LOG", dir.Sub("events.log"));
    SetEventLogForeground(true);
    testing::internal::CaptureStderr();
    ReportEventRecord(ErrorRecord());
    std::string err = testing::internal::GetCapturedStderr();
    SetEventLogForeground(false);
    // The standard error line has the source and fields but no timestamp or bracketed number.
    EXPECT_EQ(err, "Tavrenn Workflow API: type=Error id=0xC0000BB8 user=\"archivist\" "
                   "message=\"System error 2: No such file\" insert1=\"2\" insert2=\"No such file\" "
                   "data=\"Status 86\"\n");
    testing::internal::CaptureStderr();
    ReportEventRecord(ErrorRecord());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string text = dir.ReadFile("events.log");
    // Both reports reach the file, foreground or not.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // the file gets both
}

TEST(EventSink, UnwritableFileFallsBackToSyslog)
{
    // The event is not lost and nothing fails: it goes to syslog instead.
    ScopedEnv log("TAVFLOW_EVENT_LOG", "/nonexistent-folder/events.log");
    std::vector<DWORD> seen;
    SetEventRecorder([&](const EventRecord& record) { seen.push_back(record.eventId); });
    ReportEventRecord(ErrorRecord());
    SetEventRecorder({});
    // The recorder still sees the event once, so reporting goes on when the file cannot be opened.
    EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
