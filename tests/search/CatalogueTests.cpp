// Configuration, creating and opening the database, and the catalogue operations on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>
#include "tests/search/SeekFixture.h"

namespace
{
// Gives true only when stat succeeds and the mode marks a directory, so a missing path and a plain
// file both give false.
bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// Only the success of stat is checked, so any kind of entry counts as existing; the tests use it
// to see whether the database file or its journal is present or has been removed.
bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
}  // namespace

// ---- configuration ----------------------------------------------------------------------------

TEST_F(SeekCatalogue, MissingDataDirectoryFailsButHandsOutAnInstance)
{
    CStatus status;
    // The settings name a table but give no data folder, and Initialise reports through the status
    // and the instance out-parameter.
    WithConfiguration(L"<ObjectsTable>Objects</ObjectsTable>",
                      [&](CXMLNode* node) { Initialise(node, status, &instance); });
    EXPECT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorEvent(), 0xC00003E9u);
    // Initialise fails yet still hands out an instance, so a caller has to judge the outcome by
    // the status, never by whether the pointer is null.
    EXPECT_NE(instance, nullptr);
    // Not usable: Run has no folder to open.
    EXPECT_FALSE(RunProvider().IsOK());
}

TEST_F(SeekCatalogue, DataDirectoryThatIsAFileFailsWith82)
{
    // A plain file takes the place the data folder would have; the test expects code 82 and,
    // further down, the file's content unchanged, so the provider neither replaces nor deletes it.
    std::string file = dir.WriteFile("data", "not a folder");
    CStatus status = Init();
    EXPECT_EQ(status.ErrorCode(), 82u);
    EXPECT_EQ(status.ErrorEvent(), 0xC0000BB8u);
    EXPECT_NE(instance, nullptr);
    EXPECT_EQ(dir.ReadFile("data"), "not a folder");
}

TEST_F(SeekCatalogue, MissingLevelsAreCreatedUnderTheAbsoluteRoot)
{
    // None of the three levels x, y and z exist before Initialise runs.
    const std::string deep = dir.Sub("x/y/z");
    CStatus status;
    WithConfiguration(ProviderSettings(deep), [&](CXMLNode* node) { Initialise(node, status, &instance); });
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    // The whole chain of folders is already made by Initialise, while the database file inside it
    // appears only once Run has been called.
    EXPECT_TRUE(IsDirectory(deep));
    ASSERT_TRUE(RunProvider().IsOK());
    EXPECT_TRUE(FileExists(deep + "/ObjectsDB.sdf"));
}

TEST_F(SeekCatalogue, DriveFormDataDirectoryIsCreatedOnItsDrive)
{
    // The variable maps drive letter Q to the temporary folder, so the backslashed path with its
    // trailing separator below should resolve to catalogue/data under that folder.
    ScopedEnv drives("TAVRENN_DRIVES", "Q=" + dir.Path());
    CStatus status;
    WithConfiguration(ProviderSettings("Q:\\catalogue\\data\\"),
                      [&](CXMLNode* node) { Initialise(node, status, &instance); });
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    status = RunProvider();
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    EXPECT_TRUE(FileExists(dir.Sub("catalogue/data/ObjectsDB.sdf")));
}

TEST_F(SeekCatalogue, OnlyDataDirectoryGivesTheDefaultSchema)
{
    // With no extra settings every name and statement comes from the defaults checked in
    // ParamsTests.
    Open();
    ASSERT_TRUE(FileExists(DbFile()));
    // Exactly one table is expected, because the tool prints one name per line.
    EXPECT_EQ(Tool("SELECT name FROM sqlite_master WHERE type='table';"), "Objects");
    // The three default indexes, sorted by name; sqlite_master holds each statement's text without
    // the closing semicolon.
    EXPECT_EQ(Tool("SELECT name, sql FROM sqlite_master WHERE type='index' ORDER BY name;"),
              "IX_AssetID|CREATE INDEX IX_AssetID on Objects (AssetID ASC)\n"
              "IX_ObjectName|CREATE INDEX IX_ObjectName on Objects (ObjectName ASC)\n"
              "PK_Path|CREATE INDEX PK_Path on Objects (Path ASC)");
    EXPECT_EQ(Tool("SELECT name, type FROM pragma_table_info('Objects');"),
              "Path|NVARCHAR(1024)\nObjectName|NVARCHAR(256)\nType|NVARCHAR(8)\nAssetID|NVARCHAR(256)");
    // Searches read while the catalogue is written.
    EXPECT_EQ(Tool("PRAGMA journal_mode;"), "wal");
}

TEST_F(SeekCatalogue, ConfiguredIndexStatementsReplaceTheDefaults)
{
    // Two configured statements take the place of all three default indexes, and the spaces around
    // the first one do not stop it from running.
    Open(L"<ObjectsSQLCreateIndex>   CREATE INDEX IX_A on Objects (Path ASC);  </ObjectsSQLCreateIndex>"
         L"<ObjectsSQLCreateIndex>CREATE INDEX IX_B on Objects (Type ASC);</ObjectsSQLCreateIndex>");
    EXPECT_EQ(Tool("SELECT name, sql FROM sqlite_master WHERE type='index' ORDER BY name;"),
              "IX_A|CREATE INDEX IX_A on Objects (Path ASC)\nIX_B|CREATE INDEX IX_B on Objects (Type ASC)");
}

TEST_F(SeekCatalogue, ConfiguredNamesAreUsedThroughout)
{
    // The table is renamed, the path column gets its own name and type, the size column is named
    // without a type, and the path index is renamed.
    Open(L"<ObjectsTable>Assets</ObjectsTable><ObjectsColumnPath>Folder NVARCHAR(2000)</ObjectsColumnPath>"
         L"<ObjectsColumnSize>Bytes</ObjectsColumnSize><ObjectsIndexPath>IX_Folder</ObjectsIndexPath>");
    EXPECT_EQ(Tool("SELECT name, type FROM pragma_table_info('Assets');"),
              "Folder|NVARCHAR(2000)\nObjectName|NVARCHAR(256)\nType|NVARCHAR(8)\nAssetID|NVARCHAR(256)\n"
              "Bytes|BIGINT");
    // Only the path index takes the configured name; the name and asset indexes keep their default
    // names.
    EXPECT_EQ(Tool("SELECT name FROM sqlite_master WHERE type='index' ORDER BY name;"),
              "IX_AssetID\nIX_Folder\nIX_ObjectName");
    // A size of 5000000000 does not fit in 32 bits, so the row read back shows whether the BIGINT
    // column keeps it whole.
    auto entry = MakeEntry(0x20, 5000000000ULL, 0, 0);
    // The trailing backslash in the folder is dropped and the stored path is news, as the SELECT
    // below shows.
    AddOk(L"File", L"news\\", L"a.mxf", L"", &entry);
    EXPECT_TRUE(Exists(L"news", L"a.mxf"));
    EXPECT_EQ(Tool("SELECT Folder, ObjectName, Bytes FROM Assets;"), "news|a.mxf|5000000000");
    AddOk(L"File", L"news\\sub", L"b.mxf");
    CStatus status;
    // The listing holds the folder's own file and its subfolder, both written with forward
    // slashes.
    EXPECT_EQ(List(L"news", status), (std::vector<std::wstring>{L"news/a.mxf", L"news/sub"}));
    EXPECT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    std::wstring path;
    SEARCH_NAMES names;
    // The name lookup searches below the prefix news and finds b.mxf under the deeper path
    // news/sub.
    LookupObject(instance, L"news", L"b.mxf", L"", path, names, status);
    EXPECT_EQ(path, L"news/sub");
}

// ---- creating and opening -----------------------------------------------------------------------

TEST_F(SeekCatalogue, SecondRunOnlyOpens)
{
    Open();
    AddOk(L"File", L"news", L"a.mxf");
    // Deleting the instance through its concrete type closes the catalogue, so the second Open
    // meets a file that already exists.
    delete static_cast<CTavFlowSeek*>(instance);
    instance = nullptr;

    Open();
    EXPECT_TRUE(Exists(L"news", L"a.mxf"));
    // One row after reopening shows that the second run opened the file as it was, without making
    // the table again or emptying it.
    EXPECT_EQ(Tool("SELECT count(*) FROM Objects;"), "1");
}

TEST_F(SeekCatalogue, FailedCreationRemovesTheFile)
{
    // Each case pairs a statement that fails with the text the database is expected to put into
    // its message.
    struct Case
    {
        const wchar_t* settings;
        const wchar_t* expected;  // part of the database's message
    } cases[] = {
        {L"<ObjectsSQLCreateTable>CREATE TABLE Objects (</ObjectsSQLCreateTable>", L"incomplete input"},
        {L"<ObjectsSQLCreateIndex>CREATE INDEX IX_X on Missing (Path ASC);</ObjectsSQLCreateIndex>",
         L"no such table: main.Missing"},
    };
    for (const auto& c : cases)
    {
        // Each pass starts from a fresh instance; on the first pass instance may be null, and
        // deleting a null pointer does nothing.
        delete static_cast<CTavFlowSeek*>(instance);
        instance = nullptr;
        // Initialise succeeds because the configured statements are only run by Run.
        ASSERT_TRUE(Init(c.settings).IsOK());
        CStatus status = RunProvider();
        EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u);
        EXPECT_NE(FirstParam(status).find(c.expected), std::wstring::npos) << Narrow(FirstParam(status));
        // The half-made database and its journal are both gone after the failure, so the next run
        // starts from nothing.
        EXPECT_FALSE(FileExists(DbFile()));
        EXPECT_FALSE(FileExists(DbFile() + "-journal"));
        // Without a session every operation fails.
        CStatus exists;
        // With no open session ObjectExists returns false and also marks its status failed, so a
        // caller can tell an error from a true miss.
        EXPECT_FALSE(ObjectExists(instance, L"a", L"b", exists));
        EXPECT_FALSE(exists.IsOK());
        EXPECT_FALSE(Add(L"File", L"a", L"b").IsOK());
    }
}

// A file that carries the database's name but is not a database.
TEST_F(SeekCatalogue, ForeignFileIsRefusedAndKept)
{
    const std::string content = "This is a text file that happens to carry the catalogue's name.\n";
    dir.WriteFile("data/ObjectsDB.sdf", content);
    ASSERT_TRUE(Init().IsOK());
    CStatus status = RunProvider();
    EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u);
    EXPECT_NE(FirstParam(status).find(L"not a database"), std::wstring::npos) << Narrow(FirstParam(status));
    // The refused file keeps its exact content, so the provider never overwrites or deletes a file
    // it did not create.
    EXPECT_EQ(dir.ReadFile("data/ObjectsDB.sdf"), content);
    EXPECT_FALSE(Add(L"File", L"a", L"b").IsOK());
}

// ---- objects ------------------------------------------------------------------------------------

TEST_F(SeekCatalogue, PathsAreComparedAfterThePathRule)
{
    // The path rule turns every backslash into a slash, drops one trailing separator and compares
    // with case intact.
    Open();
    struct Case
    {
        const wchar_t* stored;
        const wchar_t* asked;
        bool found;
    } cases[] = {
        {L"news/clips", L"news\\clips\\", true},
        {L"news\\sport\\", L"news/sport", true},
        {L"news/late/", L"news\\late", true},
        {L"\\root\\a", L"/root/a/", true},
        {L"news/two", L"news/two//", false},  // only one trailing separator is dropped
        {L"news/case", L"News/case", false},
    };
    for (const auto& c : cases)
    {
        AddOk(L"File", c.stored, L"x.mxf");
        EXPECT_EQ(Exists(c.asked, L"x.mxf"), c.found) << Narrow(c.stored) << " / " << Narrow(c.asked);
    }
    EXPECT_EQ(Tool("SELECT Path FROM Objects ORDER BY rowid;"),
              "news/clips\nnews/sport\nnews/late\n/root/a\nnews/two\nnews/case");
}

TEST_F(SeekCatalogue, QuoteInANameIsStoredFoundAndRemoved)
{
    Open();
    // The apostrophes in both the folder and the name must reach the table literally, since values
    // are bound as parameters and never pasted into the SQL text.
    AddOk(L"File", L"it's\\news", L"o'clock.mxf");
    EXPECT_EQ(Tool("SELECT Path, ObjectName FROM Objects;"), "it's/news|o'clock.mxf");
    EXPECT_TRUE(Exists(L"it's/news", L"o'clock.mxf"));
    CStatus status;
    // RemoveObject takes one full path and splits it at the last separator into the folder
    // it's/news and the name o'clock.mxf.
    RemoveObject(instance, L"it's\\news\\o'clock.mxf", status);
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    EXPECT_FALSE(Exists(L"it's/news", L"o'clock.mxf"));
    EXPECT_EQ(Tool("SELECT count(*) FROM Objects;"), "0");
}

TEST_F(SeekCatalogue, AssetIdIsNullWhenNoneIsGiven)
{
    Open();
    // An empty asset id is stored as NULL, not as empty text, so the name lookup's AssetID IS NULL
    // test matches such rows.
    AddOk(L"File", L"news", L"a.mxf", L"");
    AddOk(L"Asset", L"news/G1", L"G1.xml", L"G1");
    EXPECT_EQ(Tool("SELECT ObjectName, AssetID IS NULL, ifnull(AssetID, '-') FROM Objects ORDER BY rowid;"),
              "a.mxf|1|-\nG1.xml|0|G1");
}

TEST_F(SeekCatalogue, RemoveObjectWithoutSeparatorDoesNothing)
{
    Open();
    AddOk(L"File", L"", L"top.mxf");
    CStatus status;
    // A path with no separator cannot be split into folder and name, so the call succeeds and
    // deletes nothing.
    RemoveObject(instance, L"top.mxf", status);
    EXPECT_TRUE(status.IsOK());
    EXPECT_EQ(Tool("SELECT count(*) FROM Objects;"), "1");
    // A leading separator splits into an empty folder and top.mxf, which matches the row added
    // with an empty path.
    RemoveObject(instance, L"/top.mxf", status);
    EXPECT_TRUE(status.IsOK());
    EXPECT_EQ(Tool("SELECT count(*) FROM Objects;"), "0");
}

TEST_F(SeekCatalogue, TextIsStoredWhole)
{
    Open();
    const std::wstring longName(300, L'n');
    // Both the 300-character name and the 12-character type are longer than their declared
    // NVARCHAR sizes; SQLite does not enforce those lengths, so both are stored whole.
    AddOk(L"Essence-Type", L"news", longName.c_str());
    EXPECT_EQ(Tool("SELECT Type, length(ObjectName) FROM Objects;"), "Essence-Type|300");
    EXPECT_TRUE(Exists(L"news", longName.c_str()));
}

TEST_F(SeekCatalogue, DirectoryEntryFillsTheConfiguredColumns)
{
    // The four optional columns are named without types, so each takes its default type.
    Open(L"<ObjectsColumnAttributes>Attr</ObjectsColumnAttributes><ObjectsColumnSize>Size</ObjectsColumnSize>"
         L"<ObjectsColumnCreationTime>Created</ObjectsColumnCreationTime>"
         L"<ObjectsColumnModificationTime>Modified</ObjectsColumnModificationTime>");
    const int64_t created = 1600000000, modified = 1650000123;
    // Attributes 0x1020 are stored as 4128 and the size 0x123456789 as 4886718345, as the expected
    // text spells out.
    auto entry = MakeEntry(0x1020, 0x123456789ULL, created, modified);
    AddOk(L"File", L"news", L"a.mxf", L"", &entry);
    // With no directory entry all four optional columns stay NULL, and the tool prints them as
    // empty fields.
    AddOk(L"File", L"news", L"b.mxf", L"", nullptr);
    // Both times are stored as local-time text in the year-month-day hour:minute:second form.
    const std::string expected = "a.mxf|4128|4886718345|" + Narrow(LocalText(created, L"%Y-%m-%d %H:%M:%S")) + "|" +
                                 Narrow(LocalText(modified, L"%Y-%m-%d %H:%M:%S")) + "\nb.mxf||||";
    EXPECT_EQ(Tool("SELECT ObjectName, Attr, Size, Created, Modified FROM Objects ORDER BY ObjectName;"), expected);
}

TEST_F(SeekCatalogue, ExtraValuesFillOtherColumnsAndABadOneLeavesNoRow)
{
    // The configured table adds Title and Frames, which only the extra values passed to AddObject
    // can fill.
    Open(L"<ObjectsSQLCreateTable>CREATE TABLE Objects (Path NVARCHAR(1024), ObjectName NVARCHAR(256), "
         L"Type NVARCHAR(8), AssetID NVARCHAR(256), Title NVARCHAR(100), Frames INT);</ObjectsSQLCreateTable>");
    // The text 250 sent to the INT column is stored as an integer, as typeof shows, because of the
    // column's affinity.
    AddOk(L"Asset", L"news", L"a.xml", L"G", nullptr, {{L"Title", Variant(L"Evening news")}, {L"Frames", Variant(L"250")}});
    // The extra value names title in lower case, does not fill Title, and the row is added all the
    // same.
    AddOk(L"Asset", L"news", L"b.xml", L"H", nullptr, {{L"title", Variant(L"not this column")}});
    EXPECT_EQ(Tool("SELECT ObjectName, ifnull(Title, '-'), ifnull(Frames, '-'), typeof(Frames) FROM Objects;"),
              "a.xml|Evening news|250|integer\nb.xml|-|-|null");

    // The text many cannot be converted for Frames, so the add fails with an HRESULT class error.
    CStatus status = Add(L"Asset", L"news", L"c.xml", L"I", nullptr, {{L"Frames", Variant(L"many")}});
    EXPECT_FALSE(status.IsOK());
    EXPECT_STREQ(status.ErrorClass(), "HRESULT");
    // The count stays at two, so the failed add wrote no partial row.
    EXPECT_EQ(Tool("SELECT count(*) FROM Objects;"), "2");
    // The session is usable afterwards: no transaction was left open.
    AddOk(L"Asset", L"news", L"d.xml", L"J");
    EXPECT_EQ(Tool("SELECT count(*) FROM Objects;"), "3");
}

TEST_F(SeekCatalogue, AddObjectToAMissingTableFailsWithTheDatabaseMessage)
{
    Open();
    // The table is dropped behind the provider's back through the separate tool.
    EXPECT_EQ(Tool("DROP TABLE Objects;"), "");
    CStatus status = Add(L"File", L"news", L"a.mxf");
    EXPECT_EQ(status.ErrorEvent(), 0xC0001B59u);
    // The failure carries the database's own message text in its first parameter.
    EXPECT_NE(FirstParam(status).find(L"no such table"), std::wstring::npos) << Narrow(FirstParam(status));
}

// ---- listing --------------------------------------------------------------------------------------

TEST_F(SeekCatalogue, ListingTakesTheFolderLiterally)
{
    Open();
    // The paths mix a duplicate, underscores and a percent sign, folders that share a prefix, and
    // an upper-case twin.
    const wchar_t* paths[] = {L"a_b/x", L"a_b/x", L"a_b/y", L"a_b/sub/deep", L"a_b", L"aXb/z", L"a%b/q", L"a_b0/w",
                              L"a_bc/v", L"A_B/upper"};
    for (const wchar_t* p : paths)
        AddOk(L"File", p, L"f.mxf");
    struct Case
    {
        const wchar_t* folder;
        std::vector<std::wstring> rows;
    } cases[] = {
        {L"a_b", {L"a_b/f.mxf", L"a_b/sub", L"a_b/x", L"a_b/y"}},
        {L"a_b\\", {L"a_b/f.mxf", L"a_b/sub", L"a_b/x", L"a_b/y"}},
        {L"a_b/", {L"a_b/f.mxf", L"a_b/sub", L"a_b/x", L"a_b/y"}},
        {L"a%b", {L"a%b/q"}},
        {L"a_b\\sub", {L"a_b/sub/deep"}},
        {L"a_b/x", {L"a_b/x/f.mxf"}},
        {L"A_B", {L"A_B/upper"}},
        {L"a", {}},
        {L"zzz", {}},
    };
    for (const auto& c : cases)
    {
        CStatus status;
        EXPECT_EQ(List(c.folder, status), c.rows) << Narrow(c.folder);
        EXPECT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    }
}

// A folder's listing shows what the folder holds: its own files and assets, and each subfolder
// once however deep and however many objects lie below it; never a grandchild by itself.
TEST_F(SeekCatalogue, ListingShowsAFoldersContents)
{
    Open();
    struct Row
    {
        const wchar_t* type;
        const wchar_t* path;
        const wchar_t* name;
    } rows[] = {
        {L"File", L"Media", L"b.mxf"},
        {L"File", L"Media", L"a.mxf"},
        {L"Asset", L"News/clip1", L"clip1.mxf"},
        {L"Asset", L"News/clip1", L"clip1.wav"},
        {L"File", L"News/clip1/sub", L"extra.mxf"},
        {L"File", L"News/plain/2024/06", L"deep.mxf"},
        {L"File", L"News", L"loose.mxf"},
        {L"File", L"News", L"a/b.mxf"},      // a name with a separator names nothing here
        {L"File", L"News//x", L"empty.mxf"},  // nor does an empty component
        {L"File", L"Newsroom", L"other.mxf"},
    };
    for (const Row& row : rows)
        AddOk(row.type, row.path, row.name);
    struct Case
    {
        const wchar_t* folder;
        std::vector<std::wstring> listed;
    } cases[] = {
        {L"Media", {L"Media/a.mxf", L"Media/b.mxf"}},
        {L"News", {L"News/clip1", L"News/loose.mxf", L"News/plain"}},
        {L"News\\clip1", {L"News/clip1/clip1.mxf", L"News/clip1/clip1.wav", L"News/clip1/sub"}},
        {L"News/plain", {L"News/plain/2024"}},
        {L"News/plain/2024/06", {L"News/plain/2024/06/deep.mxf"}},
        {L"Nothing", {}},
    };
    for (const auto& c : cases)
    {
        CStatus status;
        EXPECT_EQ(List(c.folder, status), c.listed) << Narrow(c.folder);
        EXPECT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    }
}

// ---- lookups --------------------------------------------------------------------------------------

TEST_F(SeekCatalogue, LookupByNameGivesTheFirstPathUnderThePrefix)
{
    Open();
    AddOk(L"File", L"/arch/b", L"clip.mxf");
    AddOk(L"File", L"/news/z", L"clip.mxf");
    AddOk(L"File", L"/news/a", L"clip.mxf");
    // The default name query keeps only rows with no asset id or with an asset id equal to the
    // name, so this row is left out.
    AddOk(L"File", L"/news/c", L"clip.mxf", L"G7");  // filed under an asset: not found by name
    struct Case
    {
        const wchar_t* prefix;
        const wchar_t* path;
    } cases[] = {{L"\\news", L"/news/a"}, {L"\\news\\", L"/news/a"}, {L"/arch", L"/arch/b"}, {L"/nothing", L""}};
    for (const auto& c : cases)
    {
        // The outputs start stale, so a miss must reset them: the path to empty and the name set
        // to empty.
        std::wstring path = L"stale";
        SEARCH_NAMES names{L"stale"};
        CStatus status;
        LookupObject(instance, c.prefix, L"clip.mxf", L"", path, names, status);
        ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        EXPECT_EQ(path, c.path) << Narrow(c.prefix);
        EXPECT_EQ(names, std::wstring(c.path).empty() ? SEARCH_NAMES{} : SEARCH_NAMES{L"clip.mxf"});
    }
}

TEST_F(SeekCatalogue, LookupByAsset)
{
    Open();
    // G1 holds a file and its own Asset row at /news/G1 plus a file one level deeper; G2 has files
    // only.
    AddOk(L"File", L"/news/G1", L"v1.mxf", L"G1");
    AddOk(L"Asset", L"/news/G1", L"G1.xml", L"G1");
    AddOk(L"File", L"/news/G1/sub", L"v2.mxf", L"G1");
    AddOk(L"File", L"/news/G2", L"a.mxf", L"G2");
    AddOk(L"File", L"/news/G2", L"b.mxf", L"G2");
    AddOk(L"File", L"/news/G2/more", L"c.mxf", L"G2");
    struct Case
    {
        const wchar_t* name;
        const wchar_t* asset;
        const wchar_t* path;
        SEARCH_NAMES names;
        bool oneOf;  // exactly one of names
    } cases[] = {
        // Without a name: the asset's own row, else one file of the first path.
        {L"", L"G1", L"/news/G1", {L"G1.xml"}, false},
        {L"", L"G2", L"/news/G2", {L"a.mxf", L"b.mxf"}, true},
        // With a name: every name stored under the first path.
        {L"b.mxf", L"G2", L"/news/G2", {L"a.mxf", L"b.mxf"}, false},
        {L"", L"G9", L"", {}, false},
    };
    for (const auto& c : cases)
    {
        std::wstring path;
        SEARCH_NAMES names;
        CStatus status;
        LookupObject(instance, L"/news", c.name, c.asset, path, names, status);
        ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        EXPECT_EQ(path, c.path) << Narrow(c.asset) << " " << Narrow(c.name);
        if (c.oneOf)
        {
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(c.names.count(*names.begin()), 1u);
        }
        else
            EXPECT_EQ(names, c.names) << Narrow(c.asset) << " " << Narrow(c.name);
    }
}
