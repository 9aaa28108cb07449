// The archive side of archives and moves in the commit journal: a job cut at each of its steps by
// the end of its process (JobCut: the archive and the media folder as they were at that instant)
// leaves, after the next start, the archive object whole or absent, no working name and none of
// the folders the job made; the same job run again completes when the object is absent. Runs the
// local family against a simulated archive volume in process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "core/ArchiveJournal.h"
#include "tests/support/JobCut.h"
#include "tests/transfer_file/FileFamilyFixture.h"

namespace {

constexpr DWORD EVT_TARGET_EXISTS = 0xC0001774;

// One file of a job: its source below the media folder, its place below Media\obj, its content.
struct JobFile
{
    std::string source;
    std::string folder;  // below the object's folder; "" for the top
    std::string name;
    std::string content;
    bool hashed = false;
};

struct JobKind
{
    const char* name;
    bool move = false;
    std::vector<JobFile> files;
    // The transfer of the file at this index checks a wrong hash: the job fails and is undone.
    int wrongHash = -1;
};

std::vector<JobKind> Kinds()
{
    const std::string big = Pattern(3 * 1024 * 1024 + 5, 7);
    const std::vector<JobFile> plain = {{"src/a.bin", "", "a.bin", Pattern(700001, 1)},
                                        {"src/b.bin", "sub", "b.bin", big}};
    std::vector<JobFile> hashed = plain;
    for (JobFile& file : hashed)
        file.hashed = true;
    return {
        {"two files through working names, in new folders", false, plain},
        {"two files written under their final names (checked by hash)", false, hashed},
        {"a move of two files", true, plain},
        {"a job whose second transfer fails and is undone", false, plain, 1},
    };
}

class ArchiveSide : public FileFamily
{
public:
    void SetUp() override
    {
        FileFamily::SetUp();
        mkdir(sim.PosixPath(E, "Media").c_str(), 0777);
        mkdir(MediaPath("src").c_str(), 0777);
    }

    std::string ArchiveFolder() const { return sim.PosixPath(E, "Media"); }

    // The media files of the job, as they were before it.
    void WriteSources(const JobKind& kind)
    {
        for (const JobFile& file : kind.files)
            WriteMedia(file.source, file.content);
    }

    // A new transaction holding the job's operations; the first refusal is returned.
    CStatus AddJob(const JobKind& kind)
    {
        NewJob();
        for (size_t i = 0; i < kind.files.size(); ++i)
        {
            const JobFile& file = kind.files[i];
            std::wstring hash;
            if (file.hashed || static_cast<int>(i) == kind.wrongHash)
                hash = static_cast<int>(i) == kind.wrongHash ? Md5Hex(file.content + "x") : Md5Hex(file.content);
            CStatus status = transaction->AddArchiveOperation(
                server, WideFromUtf8(file.source), L"Media\\obj", WideFromUtf8(file.folder),
                WideFromUtf8(file.name).c_str(), hash.empty() ? nullptr : L"MD5", hash.empty() ? nullptr : hash.c_str(),
                kind.move, false);
            if (!status.IsOK())
                return status;
        }
        return CStatus();
    }

    // Every file and folder below Media (relative, '/' separated) with the files' contents.
    std::map<std::string, std::string> ArchiveTree() const
    {
        std::map<std::string, std::string> tree;
        const std::string root = ArchiveFolder();
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        {
            const std::string relative = entry.path().string().substr(root.size() + 1);
            tree[relative] = entry.is_directory() ? "<folder>" : ReadPosix(entry.path().string());
        }
        return tree;
    }

    std::map<std::string, std::string> Whole(const JobKind& kind) const
    {
        std::map<std::string, std::string> tree{{"obj", "<folder>"}};
        for (const JobFile& file : kind.files)
        {
            if (!file.folder.empty())
                tree["obj/" + file.folder] = "<folder>";
            tree["obj/" + (file.folder.empty() ? "" : file.folder + "/") + file.name] = file.content;
        }
        return tree;
    }

    // Runs the job; the cut (if it takes a moment) sees it on the way. Ends with its transaction.
    void RunTheJob(const JobKind& kind)
    {
        const CStatus added = AddJob(kind);
        ASSERT_TRUE(added.IsOK()) << Utf8FromWide(ErrorText(added));
        const Run run = RunJob();
        EXPECT_EQ(run.failed, kind.wrongHash >= 0) << Utf8FromWide(ErrorText(run.failure));
        transaction.reset();
    }

    // Back to the world before any job: the archive's folder and the media folder emptied.
    void Clear()
    {
        for (const std::string& folder : {ArchiveFolder(), MediaPath("src")})
            for (const auto& entry : std::filesystem::directory_iterator(folder))
                std::filesystem::remove_all(entry.path());
    }
};

std::string Describe(const std::map<std::string, std::string>& tree)
{
    std::string text;
    for (const auto& [path, content] : tree)
        text += path + (content == "<folder>" ? "/" : " (" + std::to_string(content.size()) + " bytes)") + "\n";
    return text.empty() ? "(nothing)\n" : text;
}

// Each job is cut at each of its steps in turn: every record of the archive side (a folder to
// make, a working file to write, a rename, an undo, a move's source deleted) and the commit's
// marks. The next start leaves the object whole or absent, never a working name nor a folder the
// job made; a move's source is still on the server unless the object is whole; a whole object
// refuses the same archive again (it exists), an absent one takes it.
TEST_F(ArchiveSide, AJobCutAtAnyStepLeavesItsObjectWholeOrAbsent)
{
    for (const JobKind& kind : Kinds())
    {
        SCOPED_TRACE(kind.name);
        size_t steps = 0;
        {
            Clear();
            WriteSources(kind);
            JobCut count({ArchiveFolder(), MediaPath("src")});
            count.Count();
            RunTheJob(kind);
            steps = count.Steps().size();
            std::string kinds;
            for (const auto& [step, path] : count.Steps())
                kinds += step + " ";
            // Folders, working files and renames at least; an undo or a move's deletions besides.
            ASSERT_GE(steps, 2 + 2 * kind.files.size()) << kinds;
        }
        for (size_t cutAt = 1; cutAt <= steps; ++cutAt)
        {
            Clear();
            WriteSources(kind);
            JobCut cut({ArchiveFolder(), MediaPath("src")});
            cut.AtStep(cutAt);
            RunTheJob(kind);
            ASSERT_TRUE(cut.Taken());
            const auto [kindOfStep, pathOfStep] = cut.Steps().at(cutAt - 1);
            SCOPED_TRACE("cut before step " + std::to_string(cutAt) + " (" + kindOfStep + " " + pathOfStep + ")");
            cut.Restart();

            const std::map<std::string, std::string> tree = ArchiveTree();
            const bool whole = tree == Whole(kind);
            EXPECT_TRUE(whole || tree.empty()) << "the archive holds:\n" << Describe(tree) << cut.AllEvents();
            EXPECT_FALSE(whole && kind.wrongHash >= 0) << "a failed job's object is whole";
            EXPECT_TRUE(cut.JournalEntries().empty());
            EXPECT_TRUE(cut.Events(EVT_ARCHIVE_NAME_LEFT).empty()) << cut.AllEvents();
            for (const JobFile& file : kind.files)
            {
                const bool there = ReadMedia(file.source) == file.content;
                if (!whole || !kind.move)
                {
                    EXPECT_TRUE(there) << file.source;
                }
                // A move cut past its commit point names every source it may have left.
                if (kind.move && whole && there)
                {
                    bool named = false;
                    for (const std::string& event : cut.Events(EVT_MOVE_SOURCE_LEFT))
                        named = named || event.find(file.source.substr(4)) != std::string::npos;
                    EXPECT_TRUE(named) << file.source << "\n" << cut.AllEvents();
                }
            }

            // The same job again, once the cut's seam is gone.
            SetJobStepSeam(nullptr);
            if (kind.wrongHash >= 0)
                continue;
            if (whole)
            {
                // (A move's sources are on the server again, so only the archive can refuse it.)
                WriteSources(kind);
                const CStatus again = AddJob(kind);
                EXPECT_EQ(again.ErrorEvent(), EVT_TARGET_EXISTS) << Utf8FromWide(ErrorText(again));
                transaction.reset();
                continue;
            }
            WriteSources(kind);
            RunTheJob(kind);
            EXPECT_EQ(ArchiveTree(), Whole(kind)) << Describe(ArchiveTree());
        }
    }
}

// The start touches only what it can show the job wrote: a name that holds another file by the
// next start (one made before the job recorded it, or one that is not the file whose identity
// the job recorded before its rename) is left as it is and named, while the job's own files and
// folders go.
TEST_F(ArchiveSide, AFileTheJobDidNotWriteIsLeftWhereItIs)
{
    const JobKind kind = Kinds()[0];
    struct Case
    {
        const char* name;
        const char* cutBefore;  // the kind of step at which the process ends
        size_t nth;             // its nth step of that kind
        std::string foreign;    // below Media: the name whose file is replaced by another's
    };
    const std::vector<Case> cases = {
        // The second file's working file: no identity recorded yet, so it is judged by when it
        // was made (the other file was made before the job).
        {"a working file older than the job", "P", 1, "obj/sub/b.bin.tmp"},
        // The first file renamed into place, then replaced: not the file the journal identifies.
        {"a final name holding another file", "AN", 2, "obj/a.bin"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Clear();
        WriteSources(kind);
        // Made before the job, and older than any record of it by more than the clock's tick.
        const std::string other = sim.Temp().Sub("other-" + std::to_string(&c - cases.data()));
        {
            std::ofstream file(other, std::ios::binary);
            file << "not the job's";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        JobCut cut({ArchiveFolder(), MediaPath("src")});
        cut.AtStep(c.nth, {c.cutBefore});
        RunTheJob(kind);
        ASSERT_TRUE(cut.Taken());
        // The name holds the other file when the process ends: put it into the moment taken.
        cut.OnRestart([&] {
            const std::string path = ArchiveFolder() + "/" + c.foreign;
            ASSERT_TRUE(std::filesystem::exists(path)) << path;
            std::filesystem::remove(path);
            std::filesystem::create_hard_link(other, path);
        });
        cut.Restart();

        const std::map<std::string, std::string> tree = ArchiveTree();
        std::map<std::string, std::string> expected{{"obj", "<folder>"}, {c.foreign, "not the job's"}};
        if (c.foreign.find('/', 4) != std::string::npos)
            expected["obj/sub"] = "<folder>";
        EXPECT_EQ(tree, expected) << Describe(tree) << cut.AllEvents();
        const std::vector<std::string> left = cut.Events(EVT_ARCHIVE_NAME_LEFT);
        ASSERT_EQ(left.size(), 1u) << cut.AllEvents();
        std::string named = c.foreign;
        std::replace(named.begin(), named.end(), '/', '\\');
        EXPECT_NE(left[0].find(named), std::string::npos) << left[0];
        EXPECT_TRUE(cut.JournalEntries().empty());
    }
}

}  // namespace
