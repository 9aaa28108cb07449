/*
 * Gives the XML tests one program folder per process, plus helpers that strip the declaration line
 * from serialised documents and check error statuses. A global gtest environment calls ProgramHome
 * before any test runs, so the folder and TAVFLOW_HOME exist before their first lookup.
 */
#include "tests/xml/XmlTestSupport.h"

#include <filesystem>
#include <memory>

namespace {

struct HomeEnvironment : ::testing::Environment
{
    void SetUp() override { ProgramHome(); }
};

::testing::Environment* const g_home = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

}  // namespace

const TempDir& ProgramHome()
{
    static TempDir home("tavflow-xml");
    // Built after home, so it is destroyed before home at exit.
    static ScopedEnv env("TAVFLOW_HOME", home.Path());
    return home;
}

void ClearProgramHome()
{
    std::error_code ec;
    // The error_code overloads keep failures from throwing; a folder that cannot be opened is
    // simply not iterated.
    for (const auto& entry : std::filesystem::directory_iterator(ProgramHome().Path(), ec))
        std::filesystem::remove_all(entry.path(), ec);
}

std::wstring Body(CXMLDocument& doc)
{
    std::wstring text = Text(doc);
    // The marker is four characters, hence end + 4; with no declaration the whole text is
    // returned.
    size_t end = text.find(L"?>\r\n");
    return end == std::wstring::npos ? text : text.substr(end + 4);
}

std::wstring ReloadedBody(CXMLDocument& doc)
{
    CXMLDocument copy("Any");
    CStatus status = copy.LoadXML(Text(doc).c_str(), false);
    EXPECT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    return Body(copy);
}

void ExpectMessage(const CStatus& status, DWORD event, const std::vector<std::wstring>& params)
{
    ASSERT_FALSE(status.IsOK());
    EXPECT_STREQ(status.ErrorClass(), "Message");
    EXPECT_EQ(status.ErrorEvent(), event);
    EXPECT_STREQ(status.ErrorModule(), "XMLDocument");
    const CError* error = status.Error();
    ASSERT_NE(error, nullptr);
    // Checked first so the loop never reads past the error's parameters.
    ASSERT_EQ(error->ParamCount(), params.size());
    for (size_t i = 0; i < params.size(); ++i)
        EXPECT_EQ(error->Param(static_cast<unsigned>(i)), params[i]) << "parameter " << i;
}

void ExpectHresult(const CStatus& status, HRESULT hr)
{
    ASSERT_FALSE(status.IsOK());
    EXPECT_STREQ(status.ErrorClass(), "HRESULT");
    // Only the low 16 bits are compared, e.g. 0x80070057 gives 0x0057.
    EXPECT_EQ(status.ErrorCode(), static_cast<DWORD>(hr) & 0xFFFF);
    ASSERT_NE(status.Error(), nullptr);
    wchar_t expected[16];
    // The first parameter holds the whole value as eight uppercase hex digits, e.g. "0x80070057".
    swprintf(expected, 16, L"0x%08X", static_cast<unsigned>(hr));
    EXPECT_EQ(status.Error()->Param(0), expected);
}
