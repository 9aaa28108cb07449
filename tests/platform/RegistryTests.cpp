// The per-user registry as files: values round-trip with their types, keys and names compare
// without regard to case, files are owner-only and replaced whole, and hostile files or key
// names are refused; the registry folder comes from XDG_CONFIG_HOME or HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <dirent.h>
#include <string>
#include <vector>
#include "platform/Environment.h"
#include "platform/Registry.h"
#include "platform/WinError.h"
#include "tests/support/TempDir.h"

namespace {

// Copies every byte, embedded nulls included, so a value's data can hold string terminators.
std::vector<BYTE> Bytes(const std::string& text)
{
    return std::vector<BYTE>(text.begin(), text.end());
}

// Names starting with a dot are skipped, so ".", ".." and hidden files are not counted. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Each test gets its own temporary home, with XDG_CONFIG_HOME pointed at it, so registry files
// land under Folder().
class PlatformRegistry : public ::testing::Test
{
protected:
    TempDir m_home{"registry"};
    ScopedEnv m_config{"XDG_CONFIG_HOME", m_home.Path()};
    std::string Folder() const { return m_home.Path() + "/tavflow/registry"; }
};

TEST_F(PlatformRegistry, ValuesRoundTripWithTheirTypes)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Test\\Key", KEY_READ | KEY_WRITE, &key, &disposition),
              0);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // Strings are two bytes per character: "a\0b\0\0\0" is a, b and a null, six bytes in all. The
    // empty name is the key's unnamed value, and Empty checks a value of zero length.
    struct Case
    {
        const wchar_t* name;
        DWORD type;
        std::string data;
    } cases[] = {
        {L"Text", REG_SZ, std::string("a\0b\0\0\0", 6)},
        {L"Expand", REG_EXPAND_SZ, std::string("%\0\0\0", 4)},
        {L"Multi", REG_MULTI_SZ, std::string("x\0\0\0y\0\0\0\0\0", 10)},
        {L"Empty", REG_BINARY, std::string()},
        {L"", REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
    };
    for (const Case& c : cases)
    {
        std::vector<BYTE> data = Bytes(c.data);
        ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, data.data(), static_cast<DWORD>(data.size())), 0);
    }
    // A second writer in the same key keeps the others.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.type));
        DWORD type = 0, size = 0;
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &size), 0);
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(size, c.data.size());
        // The buffer is four bytes longer than the value and filled with 0xEE, so any byte written
        // past the reported size would show up after the resize.
        std::vector<BYTE> read(size + 4, 0xEE);
        size = static_cast<DWORD>(read.size());
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, read.data(), &size), 0);
        read.resize(size);
        EXPECT_EQ(read, Bytes(c.data));
    }
    // A buffer one byte short: ERROR_MORE_DATA with the size needed.
    std::vector<BYTE> small(5);
    DWORD size = static_cast<DWORD>(small.size());
    // Text is six bytes long, so a five-byte buffer gets ERROR_MORE_DATA and size is set to the 6
    // needed.
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, nullptr, small.data(), &size), static_cast<LONG>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, nullptr, nullptr, &size),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegCloseKey(key), 0);
}

TEST_F(PlatformRegistry, KeysAndNamesIgnoreCase)
{
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Case", 0, KEY_READ, &key),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Case", KEY_WRITE, &key, nullptr), 0);
    std::vector<BYTE> one = Bytes(std::string("1\0\0\0", 4));
    ASSERT_EQ(RegSetValueExW(key, L"Value", 0, REG_SZ, one.data(), 4), 0);
    std::vector<BYTE> two = Bytes(std::string("2\0\0\0", 4));
    // "VALUE" names the same value as "Value", so this write replaces the 1 with the 2.
    ASSERT_EQ(RegSetValueExW(key, L"VALUE", 0, REG_SZ, two.data(), 4), 0);
    RegCloseKey(key);

    HKEY other = nullptr;
    DWORD disposition = 0;
    // Leading, trailing and doubled backslashes and a different case still name the key made
    // above, so the disposition reports that an existing key was opened.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"\\SOFTWARE\\\\case\\", KEY_READ, &other, &disposition), 0);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    std::vector<BYTE> read(8);
    DWORD size = static_cast<DWORD>(read.size());
    ASSERT_EQ(RegQueryValueExW(other, L"value", nullptr, nullptr, read.data(), &size), 0);
    read.resize(size);
    EXPECT_EQ(read, two);
    RegCloseKey(other);
    // Both spellings went to a single key, and so to a single file.
    EXPECT_EQ(FilesIn(Folder()).size(), 1u);
}

TEST_F(PlatformRegistry, AccessIsChecked)
{
    HKEY key = nullptr;
    // A key opened for KEY_READ alone refuses writes. Reopened for KEY_WRITE alone, it refuses
    // reads but accepts the write.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Access", KEY_READ, &key, nullptr), 0);
    BYTE data[2] = {0, 0};
    EXPECT_EQ(RegSetValueExW(key, L"V", 0, REG_SZ, data, 2), static_cast<LONG>(ERROR_ACCESS_DENIED));
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Access", 0, KEY_WRITE, &key), 0);
    DWORD size = 2;
    EXPECT_EQ(RegQueryValueExW(key, L"V", nullptr, nullptr, data, &size), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegSetValueExW(key, L"V", 0, REG_SZ, data, 2), 0);
    // A value larger than the layer keeps is refused before anything is written.
    std::vector<BYTE> huge(REGISTRY_MAX_VALUE_BYTES + 1);
    EXPECT_EQ(RegSetValueExW(key, L"V", 0, REG_BINARY, huge.data(), static_cast<DWORD>(huge.size())),
              static_cast<LONG>(ERROR_INVALID_PARAMETER));
    RegCloseKey(key);
}

// Every value call answers a bad handle first, then bad arguments, then missing access, and only
// then reads the key.
TEST_F(PlatformRegistry, ValueCallsCheckHandleThenArgumentsThenAccess)
{
    HKEY readOnly = nullptr, writeOnly = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Order", KEY_READ, &readOnly, nullptr), 0);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Order", 0, KEY_WRITE, &writeOnly), 0);
    // 16384 characters is a name too long to accept, so it counts as a bad argument once the
    // handle has passed.
    const std::wstring longName(16384, L'n');
    BYTE data[2] = {1, 2};
    enum Call { Query, QueryNoSize, Set, SetNoData, Delete };
    // HKEY_CURRENT_USER is not a key opened here, so calls on it fail as a bad handle even with an
    // over-long name. Each later case passes one more check and then fails on the next one.
    struct Case
    {
        Call call;
        HKEY key;
        const wchar_t* name;
        LONG expected;
    } cases[] = {
        {Query, nullptr, L"V", ERROR_INVALID_HANDLE},
        {Query, HKEY_CURRENT_USER, longName.c_str(), ERROR_INVALID_HANDLE},
        {Query, writeOnly, longName.c_str(), ERROR_INVALID_PARAMETER},
        {QueryNoSize, writeOnly, L"V", ERROR_INVALID_PARAMETER},
        {Query, writeOnly, L"V", ERROR_ACCESS_DENIED},
        {Query, readOnly, L"V", ERROR_FILE_NOT_FOUND},
        {Set, nullptr, L"V", ERROR_INVALID_HANDLE},
        {Set, HKEY_CURRENT_USER, L"V", ERROR_INVALID_HANDLE},
        {Set, readOnly, longName.c_str(), ERROR_INVALID_PARAMETER},
        {SetNoData, readOnly, L"V", ERROR_INVALID_PARAMETER},
        {Set, readOnly, L"V", ERROR_ACCESS_DENIED},
        {Delete, nullptr, L"V", ERROR_INVALID_HANDLE},
        {Delete, HKEY_CURRENT_USER, L"V", ERROR_INVALID_HANDLE},
        {Delete, readOnly, longName.c_str(), ERROR_INVALID_PARAMETER},
        {Delete, readOnly, L"V", ERROR_ACCESS_DENIED},
        {Delete, writeOnly, L"V", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "call " << c.call << " expecting " << c.expected);
        // Reset on every pass, because a query may overwrite size.
        DWORD size = sizeof(data);
        LONG result = 0;
        switch (c.call)
        {
        case Query: result = RegQueryValueExW(c.key, c.name, nullptr, nullptr, data, &size); break;
        case QueryNoSize: result = RegQueryValueExW(c.key, c.name, nullptr, nullptr, data, nullptr); break;
        case Set: result = RegSetValueExW(c.key, c.name, 0, REG_BINARY, data, sizeof(data)); break;
        case SetNoData: result = RegSetValueExW(c.key, c.name, 0, REG_BINARY, nullptr, sizeof(data)); break;
        case Delete: result = RegDeleteValueW(c.key, c.name); break;
        }
        EXPECT_EQ(result, c.expected);
    }
    // None of the refused calls wrote a value.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(readOnly, L"V", nullptr, nullptr, nullptr, &size),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    RegCloseKey(readOnly);
    RegCloseKey(writeOnly);
}

TEST_F(PlatformRegistry, FilesAreOwnerOnlyAndReplacedWhole)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Files", KEY_READ | KEY_WRITE, &key, nullptr), 0);
    // Twenty rewrites of one value must leave exactly one file, with no temporary copy next to it.
    for (int i = 0; i < 20; ++i)
    {
        std::string text = std::to_string(i);
        ASSERT_EQ(RegSetValueExW(key, L"V", 0, REG_BINARY, reinterpret_cast<const BYTE*>(text.data()),
                                 static_cast<DWORD>(text.size())),
                  0);
    }
    std::vector<std::string> files = FilesIn(Folder());
    ASSERT_EQ(files.size(), 1u) << "no temporary file stays behind";
    struct stat info{};
    ASSERT_EQ(stat((Folder() + "/" + files[0]).c_str(), &info), 0);
    // 0600 means the owner alone may read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A file that does not parse is neither read nor written over.
    std::string path = Folder() + "/" + files[0];
    // The key's own file is overwritten with bytes the registry cannot parse.
    std::string corrupt = "TFREG1";
    corrupt.append(2, '\0');
    corrupt += "\xFF\xFF\xFF\x7F";
    m_home.WriteFile("tavflow/registry/" + files[0], corrupt);
    BYTE data[8];
    DWORD size = sizeof(data);
    // A read and a write on the unparsable file both give ERROR_BADDB, and the check after them
    // shows the file is left byte for byte as written.
    EXPECT_EQ(RegQueryValueExW(key, L"V", nullptr, nullptr, data, &size), static_cast<LONG>(ERROR_BADDB));
    EXPECT_EQ(RegSetValueExW(key, L"W", 0, REG_BINARY, data, 1), static_cast<LONG>(ERROR_BADDB));
    EXPECT_EQ(m_home.ReadFile("tavflow/registry/" + files[0]), corrupt);
    RegCloseKey(key);
}

TEST_F(PlatformRegistry, KeyNamesStayInTheFolder)
{
    // Names with dots, slashes and percent escapes must each become a file inside Folder(). None
    // may become a path elsewhere or a hidden dot file.
    const wchar_t* names[] = {L"..\\..\\escape", L"a/../../b", L"/etc/passwd", L"%2e%2e", L"..", L"."};
    for (const wchar_t* name : names)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, name, KEY_READ, &key, nullptr), 0);
        RegCloseKey(key);
    }
    EXPECT_EQ(FilesIn(Folder()).size(), 6u) << "every key a file of its own, none hidden";
    // Nothing escaped into the home folder itself; the registry's own folder is its only entry.
    EXPECT_EQ(FilesIn(m_home.Path()).size(), 1u);  // only "tavflow"
    HKEY key = nullptr;
    // A name made only of separators, a 300-character name and a null root are all refused as bad
    // arguments.
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"\\\\", KEY_READ, &key, nullptr),
              static_cast<LONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, std::wstring(300, L'k').c_str(), KEY_READ, &key, nullptr),
              static_cast<LONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegCreateKeyExW(nullptr, L"Software", KEY_READ, &key, nullptr),
              static_cast<LONG>(ERROR_INVALID_PARAMETER));
}

TEST(PlatformRegistryFolder, FromXdgConfigHomeElseHome)
{
    // An absolute XDG_CONFIG_HOME is used as it is. An empty or relative one falls back to HOME
    // plus /.config, and a trailing slash on HOME is not doubled. An empty or relative HOME gives
    // an empty folder.
    struct Case
    {
        const char* xdg;
        const char* home;
        std::string folder;
    } cases[] = {
        {"/x/config", "/home/u", "/x/config"},
        {"", "/home/u", "/home/u/.config"},
        {"relative/config", "/home/u/", "/home/u/.config"},
        {"", "", ""},
        {"", "relative", ""},
    };
    for (const Case& c : cases)
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(UserConfigFolder(), c.folder) << c.xdg << " / " << c.home;
    }
}

}  // namespace
