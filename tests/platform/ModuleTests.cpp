#include <gtest/gtest.h>
#include <filesystem>
#include "platform/Environment.h"
#include "platform/Module.h"
#include "platform/Strings.h"
#include "platform/WinError.h"
#include "tests/support/TempDir.h"

namespace {

std::wstring TestModulePath()
{
    unsetenv("TAVFLOW_HOME");
    return ProgramFolder() + L"PlatformTestModule.so";
}

TEST(Module, LoadsAndFindsAnEntryPoint)
{
    HMODULE module = LoadModule(TestModulePath());
    ASSERT_NE(module, nullptr) << Utf8FromWide(LastModuleErrorText());
    EXPECT_EQ(LoadModule(TestModulePath()), module);  // the loaded module again
    auto entry = reinterpret_cast<int (*)(int)>(GetModuleEntry(module, "PlatformTestEntry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(21), 42);
    EXPECT_EQ(ModulePathOf(reinterpret_cast<const void*>(entry)), TestModulePath());
}

TEST(Module, MissingEntryPoint)
{
    HMODULE module = LoadModule(TestModulePath());
    ASSERT_NE(module, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetModuleEntry(module, "NoSuchEntry"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_FALSE(LastModuleErrorText().empty());
}

TEST(Module, MissingFile)
{
    SetLastError(0);
    EXPECT_EQ(LoadModule(ProgramFolder() + L"NoSuchModule.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadModule(L""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Module, FileThatIsNoModule)
{
    TempDir dir("module");
    std::string path = dir.WriteFile("NotAModule.so", "just text");
    SetLastError(0);
    EXPECT_EQ(LoadModule(WideFromUtf8(path)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    EXPECT_FALSE(LastModuleErrorText().empty());
}

TEST(Module, PathOfTheProgramItself)
{
    unsetenv("TAVFLOW_HOME");
    std::wstring path = ModulePathOf(reinterpret_cast<const void*>(&TestModulePath));
    EXPECT_EQ(path.rfind(ProgramFolder(), 0), 0u) << Utf8FromWide(path);
    EXPECT_NE(path.find(L"PlatformHostTests"), std::wstring::npos);
}

// A plug-in linked into a home: its own library lies beside the file the link points to. A copy
// without its library is not found, and the missing library is named. One case, in this order:
// once the library is loaded, any module that needs it finds it.
TEST(Module, LinkedModuleFindsItsOwnLibrariesAndAMissingOneIsNamed)
{
    unsetenv("TAVFLOW_HOME");
    std::string real = Utf8FromWide(ProgramFolder()) + "moduledep/PlatformTestDependentModule.so";
    TempDir home("modulehome");
    std::filesystem::copy_file(real, home.Sub("Lonely.so"));
    SetLastError(0);
    EXPECT_EQ(LoadModule(WideFromUtf8(home.Sub("Lonely.so"))), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LastMissingDependency(), L"libPlatformTestDependency.so");
    EXPECT_NE(LastModuleErrorText().find(L"libPlatformTestDependency.so"), std::wstring::npos);
    // A file that is no module at all is still a format error, with no library named.
    std::string text = home.WriteFile("Text.so", "just text");
    EXPECT_EQ(LoadModule(WideFromUtf8(text)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    EXPECT_TRUE(LastMissingDependency().empty());

    std::filesystem::create_symlink(real, home.Sub("Dependent.so"));
    SetLastError(0);
    HMODULE module = LoadModule(WideFromUtf8(home.Sub("Dependent.so")));
    ASSERT_NE(module, nullptr) << GetLastError() << " " << Utf8FromWide(LastModuleErrorText());
    auto entry = reinterpret_cast<int (*)()>(GetModuleEntry(module, "PlatformTestDependentEntry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(), 1235);
}

}  // namespace
