// The directory walker: order, masks, callbacks, the stop flag, deep trees, links and handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>
#include "core/DirectoryWalker.h"
#include "tests/files/FilesTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

// The failing-callback test expects a status made here by OS_ERROR to carry this module name,
// while an error the walker raises itself carries DirectoryWalker.
static const char THIS_MODULE[] = "WalkerTest";

// Each wide character is cut to one char, so only ASCII text, like every name these tests build,
// comes through unchanged.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

class WalkerTest : public ::testing::Test
{
protected:
    // tree: a.txt, b/c.txt, b/d/e.txt, empty/, f.txt
    void MakeTree()
    {
        drive.Write("tree/a.txt");
        drive.Write("tree/b/c.txt");
        drive.Write("tree/b/d/e.txt");
        drive.MakeFolder("tree/empty");
        drive.Write("tree/f.txt");
    }
    // The callback logs "kind folder|name" and returns a default CStatus so the walk goes on. The
    // folder argument ends with a separator, as in "F W:\\tree\\b\\|c.txt", which lets tests
    // compare whole event strings.
    CDirectoryWalker::Callback Recorder(const char* kind)
    {
        return [this, kind](const std::wstring& folder, const std::wstring& name, const CDirectoryWalker::FILE_INFO&) {
            events.push_back(std::string(kind) + " " + Narrow(folder) + "|" + Narrow(name));
            return CStatus();
        };
    }

    MappedDrive drive;
    std::vector<std::string> events;
};

TEST_F(WalkerTest, VisitsDepthFirstFoldersBeforeContentsWithOrWithoutTrailingSeparator)
{
    MakeTree();
    // Entries in one folder come in name order. A folder's own callback fires before anything
    // inside it, so "D W:\\tree\\|b" comes before c.txt and the whole of b comes before empty and
    // f.txt. The empty folder is reported but yields no file events.
    const std::vector<std::string> expected = {
        "F W:\\tree\\|a.txt",      "D W:\\tree\\|b",          "F W:\\tree\\b\\|c.txt", "D W:\\tree\\b\\|d",
        "F W:\\tree\\b\\d\\|e.txt", "D W:\\tree\\|empty", "F W:\\tree\\|f.txt"};
    // Both spellings of the root must give the same folder strings, so the walker adds a separator
    // only where one is missing.
    for (const wchar_t* root : {L"W:\\tree", L"W:\\tree\\"})
    {
        events.clear();
        CDirectoryWalker walker;
        CStatus status = walker.WalkTree(root, Recorder("F"), Recorder("D"));
        ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        EXPECT_EQ(events, expected) << Narrow(root);
    }
}

TEST_F(WalkerTest, FileCallbackOnlyFormsStillEnterFolders)
{
    MakeTree();
    CDirectoryWalker walker;
    // With only a file callback, and again with an explicit mask of 0, the four files a, c, e and
    // f are still found, so the walk goes down into folders that have no callback.
    ASSERT_TRUE(walker.WalkTree(L"W:\\tree", Recorder("F")).IsOK());
    EXPECT_EQ(events.size(), 4u);
    events.clear();
    ASSERT_TRUE(walker.WalkTree(L"W:\\tree", 0, Recorder("F")).IsOK());
    EXPECT_EQ(events.size(), 4u);
}

struct MaskCase
{
    DWORD mask;
    std::vector<std::string> expected;
};

TEST_F(WalkerTest, HiddenEntriesNeedTheirMaskBit)
{
    // Hidden here means a name starting with a dot, and a dotted folder hides everything below it
    // as well.
    drive.Write("tree/.hidden");
    drive.Write("tree/.secret/inside.txt");
    drive.Write("tree/plain.txt");
    // Mask 0 and FILE_ATTRIBUTE_SYSTEM both leave the dotted entries out. FILE_ATTRIBUTE_HIDDEN
    // lets in the dotted file, the dotted folder and the file inside it, still in name order.
    const MaskCase cases[] = {
        {0, {"F W:\\tree\\|plain.txt"}},
        {FILE_ATTRIBUTE_SYSTEM, {"F W:\\tree\\|plain.txt"}},
        {FILE_ATTRIBUTE_HIDDEN,
         {"F W:\\tree\\|.hidden", "D W:\\tree\\|.secret", "F W:\\tree\\.secret\\|inside.txt", "F W:\\tree\\|plain.txt"}},
    };
    for (const auto& c : cases)
    {
        events.clear();
        CDirectoryWalker walker;
        ASSERT_TRUE(walker.WalkTree(L"W:\\tree", c.mask, Recorder("F"), Recorder("D")).IsOK());
        EXPECT_EQ(events, c.expected) << "mask " << c.mask;
    }
}

TEST_F(WalkerTest, TheFirstFailingCallbackEndsTheWalkWithItsStatus)
{
    MakeTree();
    struct Case
    {
        const char* failFile;
        const char* failFolder;
        std::vector<std::string> expected;
    };
    // When folder b's callback fails, c.txt never appears, so a folder whose callback failed is
    // not entered. Failing on e.txt, three levels down, still ends the whole walk at once.
    const Case cases[] = {
        {"c.txt", nullptr, {"F W:\\tree\\|a.txt", "D W:\\tree\\|b", "F W:\\tree\\b\\|c.txt"}},
        {nullptr, "b", {"F W:\\tree\\|a.txt", "D W:\\tree\\|b"}},
        {"e.txt", nullptr,
         {"F W:\\tree\\|a.txt", "D W:\\tree\\|b", "F W:\\tree\\b\\|c.txt", "D W:\\tree\\b\\|d", "F W:\\tree\\b\\d\\|e.txt"}},
    };
    // The descriptor count taken before and checked after all cases shows that leaving the walk
    // early, even from deep inside, closes every listing it had open.
    size_t before = OpenDescriptorCount();
    for (const auto& c : cases)
    {
        events.clear();
        // With failOn null the callback never fails. Otherwise it logs first and then fails, so
        // the failing entry itself shows in events.
        auto failing = [&](const char* kind, const char* failOn) {
            return [this, kind, failOn](const std::wstring& folder, const std::wstring& name,
                                        const CDirectoryWalker::FILE_INFO&) -> CStatus {
                events.push_back(std::string(kind) + " " + Narrow(folder) + "|" + Narrow(name));
                if (failOn && Narrow(name) == failOn)
                    return OS_ERROR(ERROR_ACCESS_DENIED);
                return CStatus();
            };
        };
        CDirectoryWalker walker;
        CStatus status = walker.WalkTree(L"W:\\tree", failing("F", c.failFile), failing("D", c.failFolder));
        ASSERT_FALSE(status.IsOK());
        EXPECT_EQ(status.ErrorCode(), ERROR_ACCESS_DENIED);
        EXPECT_STREQ(status.ErrorModule(), "WalkerTest");
        EXPECT_EQ(events, c.expected);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// The subclass reaches the protected m_stop flag so a callback can ask the walk to stop without
// returning an error.
class StoppingWalker : public CDirectoryWalker
{
public:
    CStatus Walk(const std::wstring& root, const std::string& stopAt, std::vector<std::string>& seen)
    {
        // One lambda serves as both the file and the folder callback, so seen holds files and
        // folders together in visiting order.
        auto callback = [&](const std::wstring&, const std::wstring& name, const FILE_INFO&) {
            seen.push_back(Narrow(name));
            if (Narrow(name) == stopAt)
                m_stop = true;
            return CStatus();
        };
        return WalkTree(root, callback, callback);
    }
};

TEST_F(WalkerTest, TheStopFlagEndsTheWalkBeforeTheNextEntryWithSuccess)
{
    MakeTree();
    // Stopping returns success, not an error. The walk ends before the next entry, so stopping at
    // b leaves c.txt unvisited.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"a.txt", {"a.txt"}},
        {"b", {"a.txt", "b"}},  // a folder that asked to stop is not entered
        {"e.txt", {"a.txt", "b", "c.txt", "d", "e.txt"}},
    };
    size_t before = OpenDescriptorCount();
    for (const auto& c : cases)
    {
        StoppingWalker walker;
        std::vector<std::string> seen;
        ASSERT_TRUE(walker.Walk(L"W:\\tree", c.first, seen).IsOK());
        EXPECT_EQ(seen, c.second) << c.first;
        EXPECT_TRUE(walker.IsStopped());
        // The flag stays until cleared.
        seen.clear();
        // The flag survives into the next WalkTree call, which then visits nothing. After
        // ClearStop a full walk sees 7 names: four files and the folders b, d and empty.
        ASSERT_TRUE(walker.Walk(L"W:\\tree", "", seen).IsOK());
        EXPECT_TRUE(seen.empty());
        walker.ClearStop();
        ASSERT_TRUE(walker.Walk(L"W:\\tree", "", seen).IsOK());
        EXPECT_EQ(seen.size(), 7u);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(WalkerTest, ADeepTreeIsWalkedWithoutLeavingHandlesOpen)
{
    std::string path = "deep";
    // At 120 levels a walker that held one open listing per level would have 120 open at the
    // deepest point. The before and after count checks that none of them are left open.
    const int depth = 120;
    for (int i = 0; i < depth; ++i)
        path += "/d";
    drive.Write(path + "/leaf.txt");
    size_t before = OpenDescriptorCount();
    int folders = 0;
    std::wstring leafFolder;
    CDirectoryWalker walker;
    CStatus status = walker.WalkTree(
        L"W:\\deep",
        [&](const std::wstring& folder, const std::wstring&, const CDirectoryWalker::FILE_INFO&) {
            leafFolder = folder;
            return CStatus();
        },
        [&](const std::wstring&, const std::wstring&, const CDirectoryWalker::FILE_INFO&) {
            ++folders;
            return CStatus();
        });
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    EXPECT_EQ(folders, depth);
    // Each level adds "d\\", two characters, so the leaf folder string is the length of
    // "W:\\deep\\" plus 240.
    EXPECT_EQ(leafFolder.size(), std::wstring(L"W:\\deep\\").size() + 2 * depth);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(WalkerTest, SymbolicLinksAreNeverEntered)
{
    MakeTree();
    TempDir outside("tavflow-outside");
    outside.WriteFile("secret.txt", "s");
    // The loop link points back at tree itself, so following it would never end. The out link and
    // leak.txt point into a folder outside the drive.
    std::filesystem::create_directory_symlink(drive.Temp().Sub("tree"), drive.Temp().Sub("tree/b/loop"));
    std::filesystem::create_directory_symlink(outside.Path(), drive.Temp().Sub("tree/out"));
    std::filesystem::create_symlink(outside.Sub("secret.txt"), drive.Temp().Sub("tree/b/leak.txt"));
    CDirectoryWalker walker;
    ASSERT_TRUE(walker.WalkTree(L"W:\\tree", Recorder("F"), Recorder("D")).IsOK());
    for (const auto& event : events)
    {
        EXPECT_EQ(event.find("loop\\"), std::string::npos) << event;
        EXPECT_EQ(event.find("out\\"), std::string::npos) << event;
        EXPECT_EQ(event.find("secret"), std::string::npos) << event;
        EXPECT_NE(event, "D W:\\tree\\b\\|loop");
        EXPECT_NE(event, "D W:\\tree\\|out");
        // Nor reported as files: a transfer would carry what lies outside the archive.
        EXPECT_EQ(event.find("|loop"), std::string::npos) << event;
        EXPECT_EQ(event.find("|out"), std::string::npos) << event;
        EXPECT_EQ(event.find("leak"), std::string::npos) << event;
    }
    // e.txt appearing exactly once shows that the walk did not go round through loop.
    EXPECT_EQ(std::count(events.begin(), events.end(), "F W:\\tree\\b\\d\\|e.txt"), 1);
}

// A folder swapped for a link after it was listed (between the listing and the walk's entering
// it) is not entered: the walk never lists what lies outside its root.
TEST_F(WalkerTest, AFolderSwappedForALinkWhileWalkingIsNotEntered)
{
    MakeTree();
    TempDir outside("tavflow-outside");
    outside.WriteFile("secret.txt", "s");
    outside.WriteFile("deeper/more.txt", "m");
    CDirectoryWalker walker;
    // Folder b's callback fires before b is entered, so swapping b for a link here puts the link
    // in place between the listing of tree and the entering of b.
    auto onFolder = [&](const std::wstring& folder, const std::wstring& name, const CDirectoryWalker::FILE_INFO&) {
        events.push_back("D " + Narrow(folder) + "|" + Narrow(name));
        if (name == L"b")
        {
            std::filesystem::rename(drive.Temp().Sub("tree/b"), drive.Temp().Sub("tree/gone"));
            std::filesystem::create_directory_symlink(outside.Path(), drive.Temp().Sub("tree/b"));
        }
        return CStatus();
    };
    CStatus status = walker.WalkTree(L"W:\\tree", Recorder("F"), onFolder);
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    for (const auto& event : events)
    {
        EXPECT_EQ(event.find("secret"), std::string::npos) << event;
        EXPECT_EQ(event.find("deeper"), std::string::npos) << event;
    }
    // The walk goes on after the link.
    EXPECT_EQ(std::count(events.begin(), events.end(), "F W:\\tree\\|f.txt"), 1);
}

// A walker confined to a root lists nothing through a link below it, nor anything outside it.
TEST_F(WalkerTest, AConfinedListingRefusesLinksAndPathsOutsideItsRoot)
{
    MakeTree();
    TempDir outside("tavflow-outside");
    outside.WriteFile("secret.txt", "s");
    std::filesystem::create_directory_symlink(outside.Path(), drive.Temp().Sub("tree/out"));
    std::filesystem::create_directory_symlink(drive.Temp().Sub("tree/b"), drive.Temp().Sub("tree/alias"));
    drive.Write("elsewhere/x.txt");
    struct Case
    {
        const wchar_t* pattern;
        DWORD error;  // 0: lists
    };
    // A pattern lists only when its folder lies inside the root with no link anywhere on the way.
    // treetop shares the root's leading characters but is a separate folder, so containment is
    // checked per path part. A folder that does not exist reports ERROR_PATH_NOT_FOUND rather than
    // ERROR_ACCESS_DENIED.
    const Case cases[] = {
        {L"W:\\tree\\b\\*", 0},
        {L"W:\\tree\\*", 0},
        {L"W:\\tree\\out\\*", ERROR_ACCESS_DENIED},
        {L"W:\\tree\\alias\\*", ERROR_ACCESS_DENIED},
        {L"W:\\tree\\alias\\d\\*", ERROR_ACCESS_DENIED},
        {L"W:\\elsewhere\\*", ERROR_ACCESS_DENIED},
        {L"W:\\treetop\\*", ERROR_ACCESS_DENIED},
        {L"W:\\tree\\missing\\*", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Narrow(c.pattern));
        WIN32_FIND_DATAW data;
        HANDLE find = CDirectoryWalker::FindBelow(L"W:\\tree", c.pattern, data);
        if (c.error == 0)
        {
            ASSERT_NE(find, INVALID_HANDLE_VALUE);
            // The handle is closed here because the test owns any handle FindBelow returns.
            FindClose(find);
            continue;
        }
        EXPECT_EQ(find, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// A FIFO in the archive: reported as no plain file, so a walk that visits files passes it by (a
// reader that opened it would wait for a writer for ever).
TEST_F(WalkerTest, SpecialFilesAreNotVisitedAsFiles)
{
    MakeTree();
    // A FIFO is used because opening it for reading would wait for a writer that never comes.
    ASSERT_EQ(mkfifo(drive.Temp().Sub("tree/b/pipe.mxf").c_str(), 0644), 0);
    CDirectoryWalker walker;
    ASSERT_TRUE(walker.WalkTree(L"W:\\tree", Recorder("F"), Recorder("D")).IsOK());
    for (const auto& event : events)
        EXPECT_EQ(event.find("pipe.mxf"), std::string::npos) << event;
    // c.txt in the same folder is still reported, so only the FIFO is passed by.
    EXPECT_EQ(std::count(events.begin(), events.end(), "F W:\\tree\\b\\|c.txt"), 1);
}

TEST_F(WalkerTest, EmptyAndMissingRoots)
{
    // An existing empty root is a success with no callbacks. A missing root fails with the
    // walker's own module name and the EVT_SYSTEM_ERROR event.
    drive.MakeFolder("nothing");
    CDirectoryWalker walker;
    EXPECT_TRUE(walker.WalkTree(L"W:\\nothing", Recorder("F"), Recorder("D")).IsOK());
    EXPECT_TRUE(events.empty());
    CStatus status = walker.WalkTree(L"W:\\missing", Recorder("F"));
    ASSERT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorCode(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(status.ErrorEvent(), EVT_SYSTEM_ERROR);
    EXPECT_STREQ(status.ErrorModule(), "DirectoryWalker");
}

// The subclass makes the protected one-folder listing calls public, and Current reads the name of
// the entry the listing is on.
class ListingWalker : public CDirectoryWalker
{
public:
    using CDirectoryWalker::FindFirst;
    using CDirectoryWalker::FindNext;
    using CDirectoryWalker::HasFind;
    std::wstring Current() const { return m_findData.Name(); }
};

TEST_F(WalkerTest, AListingPagesThroughOneFolderAndCopiesDoNotShareIt)
{
    MakeTree();
    size_t before = OpenDescriptorCount();
    {
        ListingWalker walker;
        // FindFirst already holds the first entry. FindNext sets more to false after the last one,
        // and sub-folders are named but not entered.
        ASSERT_TRUE(walker.FindFirst(L"W:\\tree\\*").IsOK());
        std::vector<std::wstring> names{walker.Current()};
        bool more = true;
        while (more)
        {
            ASSERT_TRUE(walker.FindNext(more).IsOK());
            if (more)
                names.push_back(walker.Current());
        }
        EXPECT_EQ(names, (std::vector<std::wstring>{L"a.txt", L"b", L"empty", L"f.txt"}));
        ASSERT_TRUE(walker.FindFirst(L"W:\\tree\\*").IsOK());
        // A copy, whether made by construction or by assignment, takes the current entry but no
        // open listing, so only the original keeps its handle. The count after the scope shows
        // that every handle is closed once the walkers are destroyed.
        ListingWalker copy(walker);
        EXPECT_FALSE(copy.HasFind());
        EXPECT_EQ(copy.Current(), L"a.txt");
        ListingWalker assigned;
        assigned = walker;
        EXPECT_FALSE(assigned.HasFind());
        EXPECT_TRUE(walker.HasFind());
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// The files and folders are created under media. name and base are passed to IsObjectAnAsset, and
// expected is its answer.
struct AssetCase
{
    const char* label;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    const wchar_t* name;
    const wchar_t* base;
    bool expected;
};

class AssetTest : public ::testing::TestWithParam<AssetCase> {};

TEST_P(AssetTest, DecidesFromTheFirstMatch)
{
    MappedDrive drive;
    drive.MakeFolder("media");
    for (const auto& file : GetParam().files)
        drive.Write("media/" + file);
    for (const auto& folder : GetParam().folders)
        drive.MakeFolder("media/" + folder);
    // isAsset starts as the opposite of the expected answer, so the test fails unless the call
    // really writes it.
    bool isAsset = !GetParam().expected;
    CStatus status = CDirectoryWalker::IsObjectAnAsset(GetParam().name, L"W:\\media", GetParam().base, isAsset);
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    EXPECT_EQ(isAsset, GetParam().expected);
}

// From the table: a regular file base.xml or base makes an asset. A folder of that name does not,
// and it even ends the search before a later file (clip.b) is looked at. Only the first match
// counts. When nothing matches base, a file named exactly name makes an asset, but a name without
// its extension does not. Matching is case-sensitive and needs base exactly, not as a prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, AssetTest,
    ::testing::Values(AssetCase{"metadata_file", {"clip.xml"}, {}, L"clip", L"clip", true},
                      AssetCase{"only_a_folder", {}, {"clip.xml"}, L"clip", L"clip", false},
                      AssetCase{"folder_hides_pass_two", {"clip.b"}, {"clip.a"}, L"clip.b", L"clip", false},
                      AssetCase{"first_match_only", {"clip", "clip.xml"}, {}, L"x", L"clip", true},
                      AssetCase{"nothing", {}, {}, L"clip", L"clip", false},
                      AssetCase{"pass_two_exact_name", {"other.mxf"}, {}, L"other.mxf", L"nomatch", true},
                      AssetCase{"pass_two_cut_extension", {"take.mxf"}, {}, L"take", L"nomatch", false},
                      AssetCase{"prefix_is_not_base", {"clipX.xml"}, {}, L"clip", L"clip", false},
                      AssetCase{"case_differs", {"CLIP.xml"}, {}, L"clip", L"clip", false},
                      AssetCase{"file_without_extension", {"clip"}, {}, L"clip", L"clip", true}),
    [](const auto& info) { return std::string(info.param.label); });

// Only a regular file makes its folder an asset: a link (even to a real metadata file) or a FIFO
// of that name does not.
TEST(AssetLookup, ALinkOrSpecialFileMakesNoAsset)
{
    MappedDrive drive;
    drive.Write("media/real.xml");
    drive.Write("media/sub/keep.txt");
    std::filesystem::create_symlink(drive.Temp().Sub("media/real.xml"), drive.Temp().Sub("media/linked.xml"));
    ASSERT_EQ(mkfifo(drive.Temp().Sub("media/piped.xml").c_str(), 0644), 0);
    struct Case
    {
        const wchar_t* base;
        bool expected;
    };
    const Case cases[] = {{L"real", true}, {L"linked", false}, {L"piped", false}};
    for (const Case& c : cases)
        for (const wchar_t* confine : {L"", L"W:\\"})
        {
            SCOPED_TRACE(Narrow(c.base) + " " + Narrow(confine));
            bool isAsset = !c.expected;
            CStatus status = CDirectoryWalker::IsObjectAnAsset(L"x", L"W:\\media", c.base, isAsset, confine);
            ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
            EXPECT_EQ(isAsset, c.expected);
        }
}

TEST(AssetLookup, AMissingFolderIsNotAnError)
{
    MappedDrive drive;
    bool isAsset = true;
    // A missing folder gives success and sets isAsset to false, so the true it started with cannot
    // leak through.
    ASSERT_TRUE(CDirectoryWalker::IsObjectAnAsset(L"clip", L"W:\\missing", L"clip", isAsset).IsOK());
    EXPECT_FALSE(isAsset);
}

// The fields are turned into a FILETIME through SystemTimeToFileTime with zero milliseconds. The
// EXPECT reports any date that the conversion rejects.
FILETIME FileTimeOf(int y, int mo, int d, int h, int mi, int s)
{
    SYSTEMTIME st{};
    st.wYear = (WORD)y;
    st.wMonth = (WORD)mo;
    st.wDay = (WORD)d;
    st.wHour = (WORD)h;
    st.wMinute = (WORD)mi;
    st.wSecond = (WORD)s;
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
    return ft;
}

TEST(FileInfo, AccessorsAndDates)
{
    CDirectoryWalker::FILE_INFO info;
    EXPECT_EQ(info.GetObjectSize(), 0u);
    EXPECT_EQ(info.Name(), L"");
    info.nFileSizeHigh = 2;
    info.nFileSizeLow = 5;
    info.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_OFFLINE;
    // The size joins the two 32-bit halves: 2 shifted left by 32 plus 5 gives 8589934597.
    EXPECT_EQ(info.GetObjectSize(), (2ull << 32) + 5);
    EXPECT_TRUE(info.IsDirectory());
    EXPECT_TRUE(info.IsOffline());
    EXPECT_EQ(info.GetObjectAttributes(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_OFFLINE);
    info.SetName(std::wstring(400, L'n'));
    // SetName keeps at most MAX_PATH - 1 characters, which leaves room for the terminator in the
    // fixed name buffer.
    EXPECT_EQ(info.Name().size(), MAX_PATH - 1);
}

TEST(FileInfo, TimesBecomeLocalDates)
{
    {
        // The C library reads TZ only when tzset is called, so each change of TZ is followed by a
        // tzset call.
        ScopedEnv tz("TZ", "UTC");
        tzset();
        CDirectoryWalker::FILE_INFO info;
        info.ftCreationTime = FileTimeOf(2024, 2, 29, 13, 5, 9);
        info.ftLastWriteTime = FileTimeOf(1850, 6, 1, 0, 0, 0);
        Variant created = info.GetObjectCreationTime();
        ASSERT_EQ(created.Type(), VT_DATE);
        std::wstring text;
        ASSERT_EQ(created.ToText(text), S_OK);
        EXPECT_EQ(text, L"2024-02-29 13:05:09");
        Variant modified = info.GetObjectModificationTime();
        ASSERT_EQ(modified.Type(), VT_DATE);
        // A write time in 1850 still gives a VT_DATE, but with the date value 0.0. A FILETIME with
        // all bits set gives an empty Variant.
        EXPECT_EQ(modified.GetDate(), 0.0);
        info.ftLastWriteTime = FileTimeFromU64(~0ull);
        EXPECT_TRUE(info.GetObjectModificationTime().IsEmpty());

        // In POSIX notation UTC-3 is three hours east of UTC, so the 13:05:09 creation time reads
        // 16:05:09.
        ScopedEnv east("TZ", "UTC-3");
        tzset();
        ASSERT_EQ(info.GetObjectCreationTime().ToText(text), S_OK);
        EXPECT_EQ(text, L"2024-02-29 16:05:09");
    }
    // The ScopedEnv objects have ended with the block, so this call makes the C library read the
    // restored TZ again for later tests.
    tzset();
}

}  // namespace
