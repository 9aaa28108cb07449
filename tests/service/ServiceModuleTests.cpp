// The service module in-process: the Configuration document, the unit text and the stop from
// inside.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <memory>
#include <string>
#include <vector>
#include "platform/Environment.h"
#include "platform/Strings.h"
#include "platform/ServiceControl.h"
#include "platform/StopHooks.h"
#include "service/TavFlowService.h"
#include "tests/support/TempDir.h"

namespace {

// A module whose program folder is a fresh temp folder.
class ModuleTest : public ::testing::Test
{
protected:
    // Wraps body in the Configuration root and writes it as Configuration.xml in the temp program
    // folder. Each call replaces the file written before.
    void WriteConfiguration(const std::string& body)
    {
        m_home.WriteFile("Configuration.xml", "<Configuration>" + body + "</Configuration>");
    }

    // Members are built in declaration order, so the temp folder exists before the two environment
    // entries are set from its path.
    TempDir m_home{"tavmod"};
    ScopedEnv m_homeEnv{"TAVFLOW_HOME", m_home.Path()};
    // Points the unit folder at a subfolder of the temp home. The verb test checks that this
    // subfolder appears only when a unit is written.
    ScopedEnv m_unitEnv{"TAVFLOW_UNIT_DIR", m_home.Sub("units")};
};

}  // namespace

TEST_F(ModuleTest, WithoutConfigurationNothingIsConfigured)
{
    CTavFlowServiceModule module;
    // A missing Configuration.xml is no failure. Every part keeps its default, as the checks below
    // show.
    EXPECT_TRUE(module.LoadConfiguration().IsOK());
    EXPECT_TRUE(module.AddInProviders().empty());
    EXPECT_FALSE(module.PageServer().IsConfigured());
    EXPECT_EQ(module.SearchProvider().Instance(), nullptr);
    EXPECT_EQ(module.Engine().GetMaxRunningOperations(), CRequestEngine::DEFAULT_MAX_RUNNING_OPERATIONS);
    EXPECT_FALSE(module.IsRunningAsService());
}

TEST_F(ModuleTest, AddInProvidersInPriorityThenDocumentOrder)
{
    // Priority and Provider may be attributes or child elements. The comment node is skipped
    // rather than refused.
    WriteConfiguration(
        "<AddInProvider Priority=\"5\" Provider=\"Late\"/>"
        "<AddInProvider><Priority>-3</Priority><Provider>First</Provider></AddInProvider>"
        "<AddInProvider Priority=\"5\" Provider=\"Later\"/>"
        "<!-- a comment -->"
        "<AddInProvider Priority=\"0\" Provider=\"Middle\"/>"
        "<AddInProvider Priority=\"5\" Provider=\"Latest\"/>");
    CTavFlowServiceModule module;
    ASSERT_TRUE(module.LoadConfiguration().IsOK());
    // The expected order is ascending priority, with the three entries of priority 5 kept in
    // document order: Late, Later, Latest.
    std::vector<std::pair<LONG, std::wstring>> order(module.AddInProviders().begin(), module.AddInProviders().end());
    std::vector<std::pair<LONG, std::wstring>> expected = {
        {-3, L"First"}, {0, L"Middle"}, {5, L"Late"}, {5, L"Later"}, {5, L"Latest"}};
    EXPECT_EQ(order, expected);
}

TEST_F(ModuleTest, SystemInAnyCaseConfiguresTheEngine)
{
    // The System element name is matched in any case, and a fresh module reads each version of the
    // file.
    for (const char* name : {"System", "system", "SYSTEM"})
    {
        SCOPED_TRACE(name);
        WriteConfiguration(std::string("<") + name + "><MaxRunningOperations>5</MaxRunningOperations>"
                           "<AssetMetadataFile>asset.xml</AssetMetadataFile></" + name + ">");
        CTavFlowServiceModule module;
        ASSERT_TRUE(module.LoadConfiguration().IsOK());
        EXPECT_EQ(module.Engine().GetMaxRunningOperations(), 5u);
        EXPECT_EQ(module.Engine().GetAssetMetadataFile(), L"asset.xml");
    }
}

TEST_F(ModuleTest, HttpInAnyCaseConfiguresThePageServer)
{
    // Port 0 lets the system pick a free port, so a non-zero ListeningPort shows that loading the
    // configuration started the listener.
    WriteConfiguration("<http><URL>http://127.0.0.1:0/</URL><Root>pages</Root></http>");
    CTavFlowServiceModule module;
    ASSERT_TRUE(module.LoadConfiguration().IsOK());
    EXPECT_TRUE(module.PageServer().IsConfigured());
    EXPECT_NE(module.PageServer().ListeningPort(), 0);
}

TEST_F(ModuleTest, RefusedElementsNameThemselves)
{
    // Unlike System and http, SearchProvider and AddInProvider are refused in other cases. So is
    // any unknown element, and a CDATA section is refused under its node name. Each refusal's only
    // parameter is the refused name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<searchprovider DLL=\"TavFlowSeek.dll\"/>", "searchprovider"},
        {"<SEARCHPROVIDER DLL=\"TavFlowSeek.dll\"/>", "SEARCHPROVIDER"},
        {"<addinprovider Priority=\"1\" Provider=\"X\"/>", "addinprovider"},
        {"<System/><Other/>", "Other"},
        {"<![CDATA[x]]>", "#cdata-section"},
    };
    for (const auto& [body, name] : cases)
    {
        SCOPED_TRACE(body);
        WriteConfiguration(body);
        CTavFlowServiceModule module;
        CStatus status = module.LoadConfiguration();
        EXPECT_EQ(status.ErrorEvent(), 0xC00003F2u);
        EXPECT_STREQ(status.ErrorModule(), "TavFlowService");
        ASSERT_EQ(status.Error() ? status.Error()->ParamCount() : 0u, 1u);
        EXPECT_EQ(Utf8FromWide(status.Error()->Param(0)), name);
    }
}

TEST_F(ModuleTest, FirstFailureEndsTheVisit)
{
    // The unknown element comes first and ends loading, so the AddInProvider after it is never
    // taken.
    WriteConfiguration("<Bogus/><AddInProvider Priority=\"1\" Provider=\"Never\"/>");
    CTavFlowServiceModule module;
    EXPECT_FALSE(module.LoadConfiguration().IsOK());
    EXPECT_TRUE(module.AddInProviders().empty());
}

TEST_F(ModuleTest, SearchProviderFailures)
{
    // Without DLL: the parameter is missing.
    WriteConfiguration("<SearchProvider/>");
    {
        CTavFlowServiceModule module;
        // Without the DLL attribute, loading fails with this event.
        EXPECT_EQ(module.LoadConfiguration().ErrorEvent(), 0xC00003E9u);
    }
    // A library that does not exist: the load error names it as configured.
    WriteConfiguration("<SearchProvider DLL=\"NoSuchProvider.dll\"/>");
    {
        CTavFlowServiceModule module;
        CStatus status = module.LoadConfiguration();
        EXPECT_EQ(status.ErrorEvent(), 0xC0000BBEu);
        ASSERT_NE(status.Error(), nullptr);
        // The parameter is the library name exactly as configured, not a resolved path.
        EXPECT_EQ(status.Error()->Param(0), L"NoSuchProvider.dll");
    }
}

TEST_F(ModuleTest, MalformedDocumentFails)
{
    // The unclosed System element makes the document malformed, so loading fails.
    m_home.WriteFile("Configuration.xml", "<Configuration><System></Configuration>");
    CTavFlowServiceModule module;
    EXPECT_FALSE(module.LoadConfiguration().IsOK());
}

TEST_F(ModuleTest, VerbsWriteAndRemoveTheUnit)
{
    CTavFlowServiceModule module;
    // An unknown verb gives E_INVALIDARG, while the known verbs below are matched in any case.
    EXPECT_EQ(module.RunVerb(L"Bogus"), E_INVALIDARG);
    for (const wchar_t* verb : {L"RegServer", L"regserverperuser", L"UnregServerPerUser"})
        EXPECT_EQ(module.RunVerb(verb), S_OK);
    EXPECT_FALSE(std::filesystem::exists(m_home.Sub("units")));
    // The service verb writes TavFlowService.service into the unit folder from TAVFLOW_UNIT_DIR.
    EXPECT_EQ(module.RunVerb(L"service"), S_OK);
    std::string unit = m_home.ReadFile("units/TavFlowService.service");
    EXPECT_NE(unit.find("Description=Tavrenn Workflow API\n"), std::string::npos);
    EXPECT_EQ(module.RunVerb(L"UNREGSERVER"), S_OK);
    EXPECT_FALSE(std::filesystem::exists(m_home.Sub("units/TavFlowService.service")));
    // Removing what is not there is no failure.
    EXPECT_EQ(module.RunVerb(L"UnregServer"), S_OK);
}

TEST(ServiceUnit, TextCarriesProgramAndSettingsQuoted)
{
    ScopedEnv home("TAVFLOW_HOME", "/srv/tav flow/home");
    // The drives value holds a double quote, a percent sign, a dollar sign and a backslash to
    // exercise quoting.
    ScopedEnv drives("TAVRENN_DRIVES", "E=/srv/arch\"ive;M=/srv/50%$x\\y");
    ScopedEnv port("TAVFLOW_PORT", "4000");
    std::string text;
    ASSERT_TRUE(MakeServiceUnit("/opt/tav flow/bin/TavFlowService", text));
    EXPECT_NE(text.find("\nExecStart=\"/opt/tav flow/bin/TavFlowService\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nEnvironment=\"TAVFLOW_HOME=/srv/tav flow/home\"\n"), std::string::npos) << text;
    // In the expected text the quote and the backslash are backslash-escaped and '%' is doubled,
    // while '$' is left as it is in an Environment= line.
    EXPECT_NE(text.find("\nEnvironment=\"TAVRENN_DRIVES=E=/srv/arch\\\"ive;M=/srv/50%%$x\\\\y\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nEnvironment=\"TAVFLOW_PORT=4000\"\n"), std::string::npos);
    EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_NE(text.find("X-AppID={5B1E7A20-3C4D-4F6A-9E21-7A8B9C0D1E2F}"), std::string::npos);
}

// A unit without one of the settings the service reads would run differently under systemd (a
// loopback-only registration listening on every interface): every setting that is set goes in.
TEST(ServiceUnit, CarriesEverySettingTheServiceReadsThatIsSet)
{
    // unique_ptr keeps each ScopedEnv at a fixed address while the vector grows. All of them stay
    // set until the test ends.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    std::vector<std::string> expected;
    for (const char* name : {"TAVFLOW_BIND", "TAVFLOW_SHARES", "TAVFLOW_SMB_PORT", "TAVRENN_ANSWER_TIMEOUT"})
    {
        set.push_back(std::make_unique<ScopedEnv>(name, std::string("value of ") + name));
        expected.push_back(name);
    }
    // Every setting in the table is set, but only those marked inUnit are expected in the unit
    // text.
    for (const EnvironmentSetting& setting : EnvironmentSettings())
    {
        set.push_back(std::make_unique<ScopedEnv>(setting.name, std::string("value of ") + setting.name));
        if (setting.inUnit)
            expected.push_back(setting.name);
    }
    std::string text;
    ASSERT_TRUE(MakeServiceUnit("/opt/bin/TavFlowService", text));
    for (const std::string& name : expected)
        EXPECT_NE(text.find("\nEnvironment=\"" + name + "=value of " + name + "\"\n"), std::string::npos) << name;
    // Where the unit itself goes, and what systemd sets, are no settings of the service's run.
    for (const char* name : {"TAVFLOW_UNIT_DIR", "INVOCATION_ID"})
        EXPECT_EQ(text.find(name), std::string::npos) << text;
}

// What systemd makes of the unit's lines, after systemd.syntax(7) and systemd.exec(5): the line's
// value split into items (a quote wraps a whole item; C escapes in and out of quotes), then the
// specifiers expanded ("%%" is '%'; any other specifier is marked, so it shows). ExecStart= also
// expands variables ("$$" is '$', "$NAME" and "${NAME}" are marked); Environment= gives '$' no
// meaning. Each item of an Environment= line is NAME=value with a valid name and no control
// character in the value. An item that systemd would refuse comes back as "<refused>".
std::vector<std::string> SystemdItems(const std::string& value, bool expandsVariables)
{
    std::vector<std::string> items;
    size_t i = 0;
    // Reads exactly the given number of hex digits at i and advances i only on success. Too few
    // characters, or a non-hex one such as in "\x4g", refuses the item.
    const auto hex = [&](size_t digits, unsigned long& code) {
        if (i + digits > value.size())
            return false;
        const std::string part = value.substr(i, digits);
        if (part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        code = std::stoul(part, nullptr, 16);
        i += digits;
        return true;
    };
    while (true)
    {
        // Blanks between items are skipped, and trailing blanks end the loop without adding an
        // empty item.
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
            ++i;
        if (i >= value.size())
            break;
        std::string item;
        bool refused = false;
        char quote = 0;
        // A quote counts only at the start of an item, and the matching quote ends it and is
        // consumed. An unclosed quote runs to the end of the line and is not refused.
        if (value[i] == '"' || value[i] == '\'')
            quote = value[i++];
        while (i < value.size())
        {
            char c = value[i];
            if (quote ? c == quote : (c == ' ' || c == '\t'))
            {
                if (quote)
                    ++i;
                break;
            }
            ++i;
            if (c != '\\')
            {
                item += c;
                continue;
            }
            // A backslash as the last character has nothing to escape, so the item is refused.
            if (i >= value.size())
            {
                refused = true;
                break;
            }
            c = value[i++];
            unsigned long code = 0;
            switch (c)
            {
            case 'a': item += '\a'; break;
            case 'b': item += '\b'; break;
            case 'f': item += '\f'; break;
            case 'n': item += '\n'; break;
            case 'r': item += '\r'; break;
            case 't': item += '\t'; break;
            case 'v': item += '\v'; break;
            case 's': item += ' '; break;
            case '\\': case '"': case '\'': item += c; break;
            case 'x':
                if (hex(2, code))
                    item += static_cast<char>(code);
                else
                    refused = true;
                break;
            case 'u': case 'U':
                // Code points: only their presence matters here.
                if (hex(c == 'u' ? 4 : 8, code))
                    item += "<U+" + std::to_string(code) + ">";
                else
                    refused = true;
                break;
            default:
                // A digit 0 to 7 with at least one character after it is read with the next two
                // characters as octal. For example, "\012" gives the character with value 10, a
                // line feed.
                if (c >= '0' && c <= '7' && i + 1 < value.size())
                {
                    item += static_cast<char>(std::stoul(value.substr(i - 1, 3), nullptr, 8));
                    i += 2;
                }
                else
                {
                    refused = true;  // an unknown escape
                }
            }
        }
        // Specifiers, then (ExecStart= only) variables.
        std::string expanded;
        // A "%%" becomes '%', while "%h" becomes "<specifier h>" so a stray specifier shows in the
        // comparison. A lone '%' at the end refuses the item.
        for (size_t k = 0; k < item.size(); ++k)
        {
            if (item[k] == '%')
            {
                if (k + 1 >= item.size())
                    refused = true;
                else if (item[++k] == '%')
                    expanded += '%';
                else
                    expanded += std::string("<specifier ") + item[k] + ">";
            }
            else if (expandsVariables && item[k] == '$')
            {
                // In ExecStart= a "$$" becomes '$', and any other '$' becomes "<variable>", so an
                // unescaped dollar sign shows up.
                if (k + 1 < item.size() && item[k + 1] == '$')
                {
                    expanded += '$';
                    ++k;
                }
                else
                {
                    expanded += "<variable>";
                }
            }
            else
            {
                expanded += item[k];
            }
        }
        if (!expandsVariables)
        {
            const size_t equals = expanded.find('=');
            const std::string name = expanded.substr(0, equals);
            // The name before the first '=' must be non-empty, made only of letters, digits and
            // '_', and must not start with a digit. For example, "1X=v" and "=v" are both refused.
            refused = refused || equals == std::string::npos || name.empty() ||
                      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
                          std::string::npos ||
                      (name[0] >= '0' && name[0] <= '9');
            // Any control character or DEL anywhere in the item refuses it, for example a line
            // feed produced by "\n".
            for (char v : expanded)
                refused = refused || static_cast<unsigned char>(v) < 0x20 || v == 0x7F;
        }
        items.push_back(refused ? "<refused>" : expanded);
    }
    return items;
}

// The items of every line of the unit with that key, in order.
std::vector<std::string> UnitItems(const std::string& unit, const std::string& key)
{
    std::vector<std::string> items;
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);)
    {
        // rfind from position 0 is a prefix test on "key=". So for ExecStart a line
        // "ExecStartPre=..." does not match.
        if (line.rfind(key + "=", 0) != 0)
            continue;
        // Only ExecStart lines expand variables.
        for (const std::string& item : SystemdItems(line.substr(key.size() + 1), key == "ExecStart"))
            items.push_back(item);
    }
    return items;
}

// Read back as systemd reads the unit, every setting reaches the service as it was set and the
// program path is the program's: '$' once, '%' once, quotes, backslashes, blanks and what looks
// like an escape or a specifier kept as text.
TEST(ServiceUnit, SystemdReadsBackEveryValueAsItWasSet)
{
    // The values cover blanks, '$' and '%' forms, both quote kinds, trailing and inner
    // backslashes, text that looks like escapes, UTF-8 bytes, shell characters and a leading
    // blank.
    const std::vector<std::string> values = {
        "/srv/tav flow",         "/srv/$HOME/${USER}",   "/srv/a$$b",   "/srv/50%/%h/%%",
        "/srv/\"quoted\" 'single'", "/srv/back\\slash\\",  "/srv/\\n\\x41\\u00e9", "E=/srv/a;M=/srv/b c",
        "/srv/caf\xc3\xa9",      "/srv/;/& |<>*?",        "/srv/trailing \\",  " /srv/leading blank",
    };
    for (const std::string& value : values)
    {
        SCOPED_TRACE(value);
        ScopedEnv home("TAVFLOW_HOME", value);
        ScopedEnv drives("TAVRENN_DRIVES", "E=" + value);
        const std::string program = "/opt" + value + "/TavFlowService";
        std::string text;
        ASSERT_TRUE(MakeServiceUnit(program, text));
        const std::vector<std::string> environment = UnitItems(text, "Environment");
        // A count of exactly 1 shows that the value came back as one whole item: a split value or
        // a refused one would not match.
        EXPECT_EQ(std::count(environment.begin(), environment.end(), "TAVFLOW_HOME=" + value), 1) << text;
        EXPECT_EQ(std::count(environment.begin(), environment.end(), "TAVRENN_DRIVES=E=" + value), 1) << text;
        EXPECT_EQ(std::count(environment.begin(), environment.end(), "<refused>"), 0) << text;
        // The program path must come back as one single item, equal to the path that was given.
        EXPECT_EQ(UnitItems(text, "ExecStart"), std::vector<std::string>{program}) << text;
    }
}

// No setting can add a line to the unit; the refusal names what holds the control character.
TEST(ServiceUnit, ControlCharactersAreRefusedNamingTheSetting)
{
    std::string text, refused;
    // A line feed in the program path would start a new unit line, so the unit is refused and the
    // refusal names the program's path.
    EXPECT_FALSE(MakeServiceUnit("/opt/bin/Tav\nExecStartPre=/bin/evil", text, &refused));
    EXPECT_NE(refused.find("program's path"), std::string::npos) << refused;
    // An empty program path is refused too.
    EXPECT_FALSE(MakeServiceUnit("", text));
    for (const char* name : {"TAVFLOW_HOME", "TAVRENN_DRIVES", "TAVFLOW_EVENT_LOG"})
    {
        SCOPED_TRACE(name);
        ScopedEnv value(name, "/srv/home\n[Service]\nUser=root");
        refused.clear();
        EXPECT_FALSE(MakeServiceUnit("/opt/bin/TavFlowService", text, &refused));
        // rfind from position 0 returning 0 means the refusal text begins with the setting's name
        // followed by "holds a control character".
        EXPECT_EQ(refused.rfind(std::string(name) + " holds a control character", 0), 0u) << refused;
    }
}

TEST(ServiceUnit, FolderComesFromTheEnvironment)
{
    {
        // Trailing slashes are trimmed from the configured folder.
        ScopedEnv folder("TAVFLOW_UNIT_DIR", "/tmp/units//");
        EXPECT_EQ(ServiceUnitFolder(), "/tmp/units");
    }
    // An empty value counts as unset, so the default systemd folder is used.
    ScopedEnv folder("TAVFLOW_UNIT_DIR", "");
    EXPECT_EQ(ServiceUnitFolder(), "/etc/systemd/system");
}

TEST(ServiceStop, RequestServiceStopSignalsTheProcess)
{
    // Blocked here (and no other thread runs), the signal stays pending for this thread to take.
    BlockStopSignals();
    // With no stopper replaced, a stop request sends SIGTERM to the process.
    ASSERT_TRUE(RequestServiceStop().IsOK());
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Waits up to 30 seconds for the pending SIGTERM.
    timespec wait = {30, 0};
    EXPECT_EQ(sigtimedwait(&set, nullptr, &wait), SIGTERM);
}

TEST(ServiceStop, ReplacedStopperIsUsedAndItsFailureReported)
{
    int calls = 0;
    // The replacement is called once, in place of the signal, and its failing HRESULT becomes the
    // returned status.
    SetOwnServiceStopper([&] {
        ++calls;
        return HresultFromWin32(ERROR_ACCESS_DENIED);
    });
    CStatus status = RequestServiceStop();
    // The default stopper is restored before the checks, so later tests signal the process again.
    SetOwnServiceStopper(nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_STREQ(status.ErrorClass(), "HRESULT");
    EXPECT_EQ(status.ErrorEvent(), 0xC0000BB8u);
    EXPECT_STREQ(status.ErrorModule(), "TavFlowService");
    // ErrorCode gives back the Win32 code that the HRESULT carried.
    EXPECT_EQ(status.ErrorCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Threads the libraries started end at the service's stop, the last started first.
TEST_F(ModuleTest, StopRunsTheLibrariesStopHooksLastFirst)
{
    std::vector<int> order;
    int first = 0, second = 0;
    // Hooks are keyed by address. The later hook under the key of first does not replace it, so 3
    // never runs, while hook 2, registered after hook 1, runs first.
    RegisterStopHook(&first, [&] { order.push_back(1); });
    RegisterStopHook(&second, [&] { order.push_back(2); });
    RegisterStopHook(&first, [&] { order.push_back(3); });  // one hook per key
    {
        CTavFlowServiceModule module;
        // Stop runs the registered hooks, last registered first, and removes them, as the later
        // RunStopHooks call shows.
        module.Stop();
    }
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    RunStopHooks();  // nothing left to run
    EXPECT_EQ(order.size(), 2u);
}
