// Without the message module. The build puts this program and copies of libTavFlow.so and
// libTavPlatform.so into a folder of their own, where no EvtTavFlow.so lies beside the core
// library: the real lookup finds nothing and every fallback shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>
#include "core/Status.h"
#include "platform/EventSink.h"
#include "platform/Strings.h"
#include "tests/support/TempDir.h"

namespace {

// The module path is still computed, but no file lies there. So every lookup fails: there is no
// text for id 0 or for an error id, and the insert count reads as 0.
TEST(MissingModuleTest, TheModuleIsReallyMissing)
{
    std::filesystem::path module(Utf8FromWide(MessageModulePath()));
    EXPECT_EQ(module.filename(), "EvtTavFlow.so");
    EXPECT_EQ(module.parent_path().filename(), "no-message-module");
    EXPECT_FALSE(std::filesystem::exists(module));
    std::wstring text;
    EXPECT_FALSE(GetMessageText(0, text));
    EXPECT_FALSE(GetMessageText(0xC00003E9, text));
    EXPECT_EQ(MessageInsertCount(0xC0001776), 0u);
}

TEST(MissingModuleTest, AMessageErrorReadsNoParametersAndFallsBackToTheNumberedMessage)
{
    // Without a text the insert count is 0, so "Priority" is not kept. Param(0), beyond that
    // count, gives an empty string.
    CStatus status(CErrorGenMessage("XMLDocument", 9)(0xC00003E9, L"Priority"));
    EXPECT_EQ(status.Error()->ParamCount(), 0u);
    EXPECT_EQ(status.Error()->Param(0), L"");
    // The fallback names the event id as a signed 32-bit number: 0xC00003E9 is 3221226473, and
    // subtracting 2^32 gives -1073740823.
    EXPECT_EQ(status.ErrorMessage(), L"Error message -1073740823");
    EXPECT_EQ(status.ErrorCode(), 87u);
    EXPECT_EQ(status.ErrorEvent(), 0xC00003E9u);
}

TEST(MissingModuleTest, TheMemoryAndColumnStatusErrorsKeepTheirOneParameter)
{
    // Out-of-memory and column-status errors keep their one parameter even with no module to
    // supply an insert count. The size 512 becomes the text "512".
    CStatus memory(CErrorGenMemory("Status", 1)(512));
    ASSERT_EQ(memory.Error()->ParamCount(), 1u);
    EXPECT_EQ(memory.Error()->Param(0), L"512");
    EXPECT_EQ(memory.ErrorMessage(), L"Error message -1073738816");
    // The lambda supplies the column status name. It ignores the status value and always returns
    // the same name.
    CStatus column(CErrorGenDBSTATUS("TavFlowSeek", 1, [](DWORD) { return std::wstring(L"DBSTATUS_E_CANTCONVERTVALUE"); })(2));
    ASSERT_EQ(column.Error()->ParamCount(), 1u);
    EXPECT_EQ(column.Error()->Param(0), L"DBSTATUS_E_CANTCONVERTVALUE");
}

TEST(MissingModuleTest, TheSqlCommandHResultFallsBackToTheHResultText)
{
    // With no module text, the message is "HRESULT", then the value as eight upper-case hex
    // digits, then a full stop.
    CStatus status(HResultError("TavFlowSeek", 1, static_cast<HRESULT>(0x80040E14)));
    EXPECT_EQ(status.Error()->Message(), L"HRESULT 0x80040E14.");
}

TEST(MissingModuleTest, RegistrationFailsWithTheLoadError)
{
    // Registration needs the module itself, so it fails as a System class error carrying
    // ERROR_MOD_NOT_FOUND.
    CStatus status = CStatus::RegisterEventSourceW(0);
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorEvent(), EVT_SYSTEM_ERROR);
    EXPECT_EQ(status.ErrorCode(), ERROR_MOD_NOT_FOUND);
    EXPECT_STREQ(status.ErrorClass(), "System");
}

// Captures events the same way as the event log fixture. The mask is never changed here, so
// TearDown only detaches the recorder.
class MissingModuleLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetEventRecorder([this](const EventRecord& record) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_records.push_back(record);
        });
    }
    void TearDown() override { SetEventRecorder({}); }

    std::vector<EventRecord> Records()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_records;
    }

    TempDir m_dir{"tavflow-nomodule"};
    ScopedEnv m_file{"TAVFLOW_EVENT_LOG", m_dir.Sub("events.log")};

private:
    std::mutex m_lock;
    std::vector<EventRecord> m_records;
};

TEST_F(MissingModuleLogTest, EventsAreStillWrittenWithTheErrorsOwnMessage)
{
    // A system error with an object. Its three inserts are still logged, under the fallback source
    // name "TavFlow" and with the data "Status 86".
    CStatus status(CErrorNumber::OsError("Status", 86, 2, L"/srv/a.mxf"));
    status.LogEvent();
    // LogMessage still reports success even though the id has no text.
    EXPECT_TRUE(CStatus::LogMessage(nullptr, EVT_SERVICE_STARTED, L"ignored"));
    std::vector<EventRecord> records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, L"TavFlow");
    EXPECT_EQ(records[0].data, "Status 86");
    EXPECT_EQ(records[0].inserts.size(), 3u);
    EXPECT_EQ(records[0].message, status.ErrorMessage());
    // Without a text there is no insert to read: nothing of the call's arguments is taken.
    EXPECT_EQ(records[1].eventId, 1u);
    EXPECT_TRUE(records[1].inserts.empty());
    // The event file is written too, not only the recorder.
    EXPECT_EQ(m_dir.ReadFile("events.log").empty(), false);
}

}  // namespace
