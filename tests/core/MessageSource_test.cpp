// The message source against the built message module, project-wide: every event id in
// TavFlowMessages.mc has its text in EvtTavFlow.so with the insert count the source declares, and
// every group of error ids is covered. A raising site that passes one parameter per declared
// insert gets all of them into its error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "core/Status.h"
#include "platform/Format.h"
#include "platform/Module.h"
#include "platform/Strings.h"

namespace {

// One parsed source line: its line number for traces, the id, the declared insert count, the name,
// and the UTF-8 text widened.
struct SourceMessage
{
    unsigned line;
    DWORD id;
    unsigned inserts;
    std::string name;
    std::wstring text;
};

// Reads the source as the message compiler does (it has already checked it).
std::vector<SourceMessage> ReadSource()
{
    std::vector<SourceMessage> messages;
    std::ifstream in(TAVFLOW_MESSAGE_SOURCE);
    EXPECT_TRUE(in.good()) << TAVFLOW_MESSAGE_SOURCE;
    std::string raw;
    // Counts every physical line, skipped or not, so the numbers in traces match the file.
    unsigned line = 0;
    while (std::getline(in, raw))
    {
        ++line;
        size_t first = raw.find_first_not_of(" \t\r");
        // Skips blank lines and lines whose first non-blank character is '#'.
        if (first == std::string::npos || raw[first] == '#')
            continue;
        std::istringstream fields(raw);
        std::string id, inserts, name, text;
        // Id, insert count and name are separated by whitespace. The rest of the line is the text,
        // with leading blanks and trailing blanks or CR trimmed off.
        fields >> id >> inserts >> name;
        std::getline(fields, text);
        text.erase(0, text.find_first_not_of(" \t"));
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
            text.pop_back();
        // std::stoul in base 16 accepts the 0x prefix. It throws on a missing or non-numeric
        // field, which the compiler's checks keep out of the source.
        messages.push_back({line, static_cast<DWORD>(std::stoul(id, nullptr, 16)),
                            static_cast<unsigned>(std::stoul(inserts)), name, WideFromUtf8(text)});
    }
    return messages;
}

const std::vector<SourceMessage>& Source()
{
    // Parsed once, on first use, and shared by every test in the process.
    static const std::vector<SourceMessage> messages = ReadSource();
    return messages;
}

TEST(MessageSourceTest, EveryMessageIsInTheModuleWithItsDeclaredInsertCount)
{
    ASSERT_FALSE(Source().empty());
    for (const SourceMessage& m : Source())
    {
        SCOPED_TRACE(m.name + " (line " + std::to_string(m.line) + ")");
        std::wstring text;
        // ASSERT ends the test at the first id that has no text.
        ASSERT_TRUE(GetMessageText(m.id, text));
        EXPECT_EQ(text, m.text);
        // The % inserts counted in the text, the count the source declares and the module's own
        // count must all agree.
        EXPECT_EQ(CountInserts(text), m.inserts);
        EXPECT_EQ(MessageInsertCount(m.id), m.inserts);
    }
}

TEST(MessageSourceTest, EveryErrorIdHasACodeAndEverySiteParameterReachesTheMessage)
{
    for (const SourceMessage& m : Source())
    {
        SCOPED_TRACE(m.name);
        // Only ids whose top two bits are both set, the error severity, are raised as errors.
        if ((m.id >> 30) != 3)
            continue;
        // As the failure text says, 1117 is what comes back for an id outside every group.
        EXPECT_NE(MessageIdToWin32Error(m.id), 1117u) << "an error id outside every group";
        std::vector<std::wstring> params;
        std::vector<CMessageArg> args;
        // One distinct placeholder per insert, numbered from 1. None contains '%', so a '%' left
        // in the message can only be an insert the formatter did not fill.
        for (unsigned i = 1; i <= m.inserts; ++i)
            params.push_back(L"<parameter " + std::to_wstring(i) + L">");
        for (const std::wstring& p : params)
            args.emplace_back(p);
        // Raising with exactly as many arguments as the message declares inserts must keep every
        // one of them as a parameter.
        CStatus status(CErrorGenMessage("Test", 1).Raise(m.id, args.size(), args.data()));
        ASSERT_EQ(status.Error()->ParamCount(), m.inserts);
        std::wstring message = status.Error()->Message();
        for (const std::wstring& p : params)
            EXPECT_NE(message.find(p), std::wstring::npos) << "parameter missing from the message";
        EXPECT_EQ(message.find(L'%'), std::wstring::npos) << "an insert left unformatted";
    }
}

TEST(MessageSourceTest, EveryIdOfEveryGroupHasAText)
{
    struct Group
    {
        DWORD first;
        DWORD last;
    };
    // Inclusive ranges of low ids, each combined with the error bits 0xC0000000. Ids between
    // groups, such as 2007 and 3010, need no message.
    const Group groups[] = {{1000, 1021}, {2000, 2006}, {2008, 2014}, {3000, 3009}, {3011, 3011}, {4000, 4017},   {5000, 5004},  {6000, 6020},
                            {7000, 7002}, {8000, 8000}, {10000, 10009}, {11000, 11001}, {12000, 12006}};
    std::map<DWORD, const SourceMessage*> byId;
    for (const SourceMessage& m : Source())
        byId[m.id] = &m;
    for (const Group& g : groups)
        for (DWORD n = g.first; n <= g.last; ++n)
            EXPECT_TRUE(byId.count(0xC0000000 | n)) << "no message for event " << n;
    // The event source's name and the service's start and stop events.
    for (DWORD id : {0u, 1u, 2u})
        EXPECT_TRUE(byId.count(id)) << id;
    // The text of id 0 is the event source name.
    EXPECT_EQ(byId[0]->text, L"Tavrenn Workflow API");
    EXPECT_EQ(byId[1]->inserts, 0u);
    EXPECT_EQ(byId[2]->inserts, 0u);
}

// The insert counts the core library itself relies on.
TEST(MessageSourceTest, TheCoreLibrarysOwnEventsHaveTheirInsertCounts)
{
    EXPECT_EQ(MessageInsertCount(EVT_OUT_OF_MEMORY), 1u);
    EXPECT_EQ(MessageInsertCount(EVT_DB_COLUMN_STATUS), 1u);
    EXPECT_EQ(MessageInsertCount(EVT_SQL_COMMAND_FAILED), 0u);
    EXPECT_EQ(MessageInsertCount(EVT_SYSTEM_ERROR), 2u);         // code, message
    EXPECT_EQ(MessageInsertCount(EVT_SYSTEM_ERROR_OBJECT), 3u);  // code, message, object
    EXPECT_EQ(MessageInsertCount(EVT_NETWORK_ERROR), 2u);
    EXPECT_EQ(MessageInsertCount(EVT_NETWORK_ERROR_OBJECT), 3u);
    EXPECT_EQ(MessageInsertCount(EVT_XML_PARSE), 1u);
}

TEST(MessageModuleTest, LivesBesideTheCoreLibraryUnderTheEvtName)
{
    // The path of the loaded file that holds MessageIdToWin32Error, which is the core library.
    std::wstring core = ModulePathOf(reinterpret_cast<const void*>(&MessageIdToWin32Error));
    ASSERT_FALSE(core.empty());
    std::filesystem::path corePath(Utf8FromWide(core));
    std::filesystem::path module(Utf8FromWide(MessageModulePath()));
    // The module must sit in the same folder as the core library.
    EXPECT_EQ(module.parent_path(), corePath.parent_path());
    EXPECT_EQ(corePath.filename(), "libTavFlow.so");
    EXPECT_EQ(module.filename(), "EvtTavFlow.so");
    EXPECT_TRUE(std::filesystem::exists(module));
}

}  // namespace
