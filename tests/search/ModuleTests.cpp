// The provider as the service meets it: TavFlowSeek.so from the program folder, bound by entry-point names.
#include <gtest/gtest.h>
#include "core/SearchDLL.h"
#include "platform/Environment.h"
#include "platform/Module.h"
#include "tests/search/SeekTestSupport.h"

namespace
{
// The module name is appended directly to what ProgramFolder returns.
std::wstring ModulePath() { return ProgramFolder() + L"TavFlowSeek.so"; }
}  // namespace

TEST(SeekModule, ExportsEveryEntryPointAndNoTerminate)
{
    HMODULE module = LoadModule(ModulePath());
    ASSERT_NE(module, nullptr) << Narrow(LastModuleErrorText());
    // Every entry point has to resolve by its plain unmangled name, since that is how the service
    // binds them.
    for (const char* name :
         {"Initialise", "Run", "ObjectExists", "AddObject", "RemoveObject", "Search", "ListObjects", "LookupObject"})
        EXPECT_NE(GetModuleEntry(module, name), nullptr) << name;
    // No Terminate is exported, so the service has nothing to call to end an instance.
    EXPECT_EQ(GetModuleEntry(module, "Terminate"), nullptr);
    // Nothing but the entry points is visible.
    EXPECT_EQ(GetModuleEntry(module, "_ZN12CTavFlowSeek3RunEv"), nullptr);
}

TEST(SeekModule, WorksThroughTheServiceBinding)
{
    TempDir dir("seekmod");
    CWFSearchAPI api;
    CStatus status;
    // LoadDLL loads the module and initialises it with the settings node, all within the callback.
    WithConfiguration(ProviderSettings(dir.Sub("data")),
                      [&](CXMLNode* node) { status = api.LoadDLL(ModulePath(), node); });
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    void* instance = api.Instance();
    ASSERT_NE(instance, nullptr);

    api.Run(instance, status);
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    // A status the caller left failed is cleared by a success.
    status = HResultError("test", 1, E_FAIL);
    auto entry = MakeEntry(0x20, 10, 0, 0);
    // The folder is given with backslashes and a trailing separator, and the check after it uses
    // the normalised news/clips.
    api.AddObject(instance, L"File", L"news\\clips\\", L"a.mxf", L"", &entry, {}, status);
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    EXPECT_TRUE(api.ObjectExists(instance, L"news/clips", L"a.mxf", status));
    EXPECT_TRUE(status.IsOK());

    // The bound order decides the order in a row: ObjectName comes first although the query
    // selects Path first.
    SEARCH_COLUMNS columns{{L"ObjectName", L""}, {L"Path", L""}};
    CSearchResults* results = nullptr;
    api.Search(instance, L"SELECT Path, ObjectName FROM Objects", columns, results, status);
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    auto rows = ReadAll(results, status);
    EXPECT_EQ(rows, (std::vector<std::vector<std::wstring>>{{L"a.mxf", L"news/clips"}}));

    // The same results pointer is passed again; the provider replaces the earlier set, so a single
    // delete at the end is enough.
    api.ListObjects(instance, L"news", results, status);
    ASSERT_TRUE(status.IsOK());
    // Listing news shows only its subfolder, not the file inside it.
    EXPECT_EQ(ReadAll(results, status), (std::vector<std::vector<std::wstring>>{{L"news/clips"}}));
    delete results;

    std::wstring path;
    SEARCH_NAMES names;
    api.LookupObject(instance, L"news", L"a.mxf", L"", path, names, status);
    EXPECT_TRUE(status.IsOK());
    EXPECT_EQ(path, L"news/clips");

    api.RemoveObject(instance, L"news\\clips\\a.mxf", status);
    EXPECT_TRUE(status.IsOK());
    EXPECT_FALSE(api.ObjectExists(instance, L"news/clips", L"a.mxf", status));

    // The instance lives for the process, as in the service (no Terminate to end it).
    static void* lifetime = instance;
    (void)lifetime;
}
