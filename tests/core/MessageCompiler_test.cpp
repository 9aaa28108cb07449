// The message compiler refuses a message source that breaks a rule, naming the line, and
// writes no table for it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include "tests/support/TempDir.h"

namespace {

const char kHead[] =
    "0x00000000 0 SOURCE_NAME Tavrenn Workflow API\n"
    "0x00000001 0 SERVICE_STARTED Started.\n"
    "0x00000002 0 SERVICE_STOPPED Stopped.\n";

struct CompileRun
{
    int exitCode;
    std::string output;
};

// Writes the source into dir and runs the compiler through the shell, with each path in single
// quotes. Stderr is merged into the captured output, and table.cpp is the output path.
CompileRun Compile(const TempDir& dir, const std::string& source)
{
    std::string input = dir.WriteFile("messages.mc", source);
    std::string command = std::string("'") + TAVFLOW_MESSAGE_COMPILER + "' '" + input + "' '" + dir.Sub("table.cpp") +
                          "' 2>&1";
    // exitCode stays -1 when the shell cannot be started or the compiler does not exit normally,
    // such as when a signal ends it.
    CompileRun run{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        run.output += buffer;
    int status = pclose(pipe);
    // WEXITSTATUS means something only after WIFEXITED is true, hence the check.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct BadCase
{
    const char* name;
    std::string source;
    std::string complaint;  // part of the message, with the line it names
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

const BadCase kBad[] = {
    {"InsertCountTooHigh", std::string(kHead) + "0xC00003E9 2 MISSING Missing %1.\n", ":4: error: MISSING declares 2"},
    {"InsertCountTooLow", std::string(kHead) + "0xC00003E9 1 MISSING Missing %1 in %2.\n", ":4: error: MISSING declares 1"},
    {"SkippedInsert", std::string(kHead) + "0xC00003E9 3 MISSING Missing %1 in %3.\n", ":4: error: MISSING does not use the insert %2"},
    {"UnknownEscape", std::string(kHead) + "0xC00003E9 1 MISSING Missing %1 %q.\n", ":4: error: unknown escape '%q'"},
    {"LoneEscape", std::string(kHead) + "0xC00003E9 1 MISSING Missing %1 %\n", ":4: error: the text ends in a lone '%'"},
    {"InsertFormat", std::string(kHead) + "0xC00003E9 1 MISSING Missing %1!s!\n", ":4: error: insert formats"},
    {"DuplicateId", std::string(kHead) + "0xC00003E9 0 A One.\n0xC00003E9 0 B Two.\n", ":5: error: the id 0xC00003E9 does not come after"},
    {"DescendingId", std::string(kHead) + "0xC00003EA 0 A One.\n0xC00003E9 0 B Two.\n", ":5: error: the id 0xC00003E9"},
    {"DuplicateName", std::string(kHead) + "0xC00003E9 0 A One.\n0xC00003EA 0 A Two.\n", ":5: error: the name A is used twice"},
    {"ShortId", std::string(kHead) + "0xC3E9 0 A One.\n", ":4: error: the id '0xC3E9'"},
    {"FacilityBits", std::string(kHead) + "0xC00103E9 0 A One.\n", ":4: error: the id '0xC00103E9' has facility"},
    {"BadInsertCount", std::string(kHead) + "0xC00003E9 x A One.\n", ":4: error: the insert count 'x'"},
    {"BadName", std::string(kHead) + "0xC00003E9 0 lower One.\n", ":4: error: the name 'lower'"},
    {"NoText", std::string(kHead) + "0xC00003E9 0 A\n", ":4: error: A has no text"},
    {"ControlCharacter", std::string(kHead) + "0xC00003E9 0 A One\ttab.\n", ":4: error: the text holds a control character"},
    {"BadUtf8", std::string(kHead) + "0xC00003E9 0 A One \xC3(.\n", ":4: error: the text is not valid UTF-8"},
    {"NoSourceName", "0x00000001 0 SERVICE_STARTED Started.\n0x00000002 0 SERVICE_STOPPED Stopped.\n",
     "error: message 0 is missing"},
};

class MessageCompilerTest : public ::testing::TestWithParam<BadCase>
{
};

TEST_P(MessageCompilerTest, RefusesTheSourceAndWritesNoTable)
{
    TempDir dir("tavflow-mc");
    CompileRun run = Compile(dir, GetParam().source);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(GetParam().complaint), std::string::npos) << run.output;
    // After a refusal, the output path must read as empty.
    EXPECT_EQ(dir.ReadFile("table.cpp"), "");
}

INSTANTIATE_TEST_SUITE_P(Mistakes, MessageCompilerTest, ::testing::ValuesIn(kBad),
                         [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(MessageCompilerTest, WritesTheTableOfAGoodSource)
{
    TempDir dir("tavflow-mc");
    // Comment and blank lines are allowed. The text carries escaped quotes, a doubled %, a literal
    // backslash followed by n, and a two-byte UTF-8 sequence.
    CompileRun run = Compile(dir, std::string("# comment\n\n") + kHead +
                               "0xC00003E9 2 MISSING The \"%1\" of %2 is 100%% gone\\n caf\xC3\xA9.\n");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::string table = dir.ReadFile("table.cpp");
    // In the table, quotes are escaped for C++, %% stays doubled, the backslash is doubled, and
    // the non-ASCII character becomes a \U escape. The message name follows as a trailing comment.
    EXPECT_NE(table.find("{0xC00003E9u, L\"The \\\"%1\\\" of %2 is 100%% gone\\\\n caf\\U000000E9.\"},  // MISSING"),
              std::string::npos)
        << table;
    // Four messages: the three in kHead plus MISSING. The comment and the blank line count for
    // nothing.
    EXPECT_NE(table.find("TavFlowMessageCount = 4;"), std::string::npos) << table;
}

}  // namespace
