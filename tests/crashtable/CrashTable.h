// The crash table: a job cut by the end of its process before each of its steps in turn (every
// journal record and mark, and every step on a server or in the archive: download, upload, rename
// aside, rename into place, delete, folder removed), the next start's pass over the journal, and
// one invariant for every row and every cut:
//   - every server name holds its old file or the new one, byte for byte, and nothing lies under
//     any other name (no upload, aside or working name, no folder the job made left empty);
//   - the archive holds the job's object whole or not at all;
//   - the journal is empty, and the same job run again completes (or, its object whole in the
//     archive, is refused and changes nothing).
// The cuts are in process (tests/support/JobCut.h): a row's job runs once to learn its steps,
// then once per step; each costs a job and a start's pass, no process of its own.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "core/ArchiveJournal.h"
#include "core/Status.h"
#include "platform/Strings.h"
#include "tests/support/JobCut.h"
#include "tests/support/TempDir.h"

namespace crashtable
{

constexpr DWORD EVT_NAME_CLAIMED = 0xC0001785;

inline std::string Message(const CStatus& status)
{
    return status.IsOK() ? "ok" : Utf8FromWide(status.ErrorMessage());
}

// What a folder holds: relative path ('/' separated) -> content, FOLDER for a folder.
using Tree = std::map<std::string, std::string>;
constexpr char FOLDER[] = "<folder>";

inline Tree TreeBelow(const std::string& root)
{
    namespace fs = std::filesystem;
    Tree tree;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(root, error); !error && entry != fs::end(entry);
         entry.increment(error))
    {
        const std::string relative = entry->path().string().substr(root.size() + 1);
        if (entry->is_directory())
        {
            tree[relative] = FOLDER;
            continue;
        }
        std::ifstream file(entry->path(), std::ios::binary);
        tree[relative] = std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return tree;
}

inline std::string Show(const std::optional<std::string>& content)
{
    if (!content)
        return "(nothing)";
    if (*content == FOLDER)
        return "(a folder)";
    return "\"" + content->substr(0, 24) + (content->size() > 24 ? "...\"" : "\"") + " (" +
           std::to_string(content->size()) + " bytes)";
}

inline std::string Describe(const Tree& tree)
{
    std::string text;
    for (const auto& [path, content] : tree)
        text += "  " + path + " " + Show(content) + "\n";
    return text.empty() ? "  (nothing)\n" : text;
}

// A folder the table watches: a server's files (each name old or new), or the archive (the
// object whole or absent).
struct Place
{
    std::string name;
    std::string folder;
    bool archive = false;
};

// The invariant at one place; each fault found, in words.
inline std::vector<std::string> Judge(const Place& place, const Tree& before, const Tree& after, const Tree& now)
{
    std::vector<std::string> faults;
    if (place.archive)
    {
        if (now != before && now != after)
            faults.push_back(place.name + ": the object is neither whole nor absent; it holds\n" + Describe(now) +
                             "whole it holds\n" + Describe(after));
        return faults;
    }
    auto at = [](const Tree& tree, const std::string& path) -> std::optional<std::string> {
        auto found = tree.find(path);
        return found == tree.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    std::set<std::string> names;
    for (const Tree* tree : {&before, &after, &now})
        for (const auto& entry : *tree)
            names.insert(entry.first);
    for (const std::string& path : names)
    {
        const auto old = at(before, path), fresh = at(after, path), held = at(now, path);
        if (!old && !fresh)
        {
            faults.push_back(place.name + ": " + path + " " + Show(held) + " is left under a name of its own");
            continue;
        }
        if (held != old && held != fresh)
        {
            faults.push_back(place.name + ": " + path + " holds " + Show(held) + ", neither the old " + Show(old) +
                             " nor the new " + Show(fresh));
            continue;
        }
        if (held && *held == FOLDER && !old)
        {
            bool holds = false;
            for (const auto& entry : now)
                holds = holds || entry.first.rfind(path + "/", 0) == 0;
            if (!holds)
                faults.push_back(place.name + ": " + path + "/, a folder the job made, is left empty");
        }
    }
    return faults;
}

// What the same job does once the first run of it is done.
enum class Again
{
    Completes,          // a restore puts the same files in place again
    RefusedAsExisting,  // an archive or move: its object exists
    NothingToDo,        // a Delete: its object is gone (not run)
};

// One row: a job, the world before it, and where to look.
struct Row
{
    std::string name;
    std::vector<Place> places;
    // The world before the job (the places are emptied first).
    std::function<void()> fill;
    // The job from its request to its end: the request's failure, or success. The home holds
    // what the row's home() wrote.
    std::function<CStatus()> run;
    // Writes the items the job's login is read from (the next start reads them there again).
    std::function<void(const TempDir& home)> home;
    Again whenDone = Again::Completes;
    // The kinds of step cut at (every step when empty).
    std::vector<std::string> kinds;
    // Folders made again inside the places belong to this user (a share's).
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // Cuts before steps of these kinds show a fault not mended yet (kind -> the fault): they run
    // only with TAVFLOW_KNOWN_FAULTS set in the environment.
    std::map<std::string, std::string> knownFaults;
    // The cut copies the places' files (see JobCut::CopyFiles).
    bool copyFiles = false;
};

inline void Empty(const std::vector<Place>& places)
{
    for (const Place& place : places)
        for (const auto& entry : std::filesystem::directory_iterator(place.folder))
            std::filesystem::remove_all(entry.path());
}

inline std::vector<Tree> Trees(const std::vector<Place>& places)
{
    std::vector<Tree> trees;
    for (const Place& place : places)
        trees.push_back(TreeBelow(place.folder));
    return trees;
}

inline std::vector<std::string> Folders(const std::vector<Place>& places)
{
    std::vector<std::string> folders;
    for (const Place& place : places)
        folders.push_back(place.folder);
    return folders;
}

// The world of the row before its job, and a cut of the row's own.
inline std::unique_ptr<JobCut> Begin(const Row& row)
{
    Empty(row.places);
    row.fill();
    auto cut = std::make_unique<JobCut>(Folders(row.places));
    cut->OwnFoldersAs(row.uid, row.gid);
    if (row.copyFiles)
        cut->CopyFiles();
    if (row.home)
        row.home(cut->Home());
    return cut;
}

// The places as they are before and after the row's job run whole, and its steps.
struct Learned
{
    std::vector<Tree> before, after;
    std::vector<std::pair<std::string, std::string>> steps;
};

inline Learned Learn(const Row& row)
{
    Learned learned;
    std::unique_ptr<JobCut> count = Begin(row);
    learned.before = Trees(row.places);
    count->Count(row.kinds);
    const CStatus ran = row.run();
    EXPECT_TRUE(ran.IsOK()) << Message(ran);
    learned.steps = count->Steps();
    SetJobStepSeam(nullptr);
    learned.after = Trees(row.places);
    EXPECT_NE(learned.before, learned.after) << "the job changed nothing";
    return learned;
}

inline std::string StepsText(const std::vector<std::pair<std::string, std::string>>& steps)
{
    std::string text;
    for (const auto& [kind, path] : steps)
        text += kind + " ";
    return text;
}

// The invariant after the next start, then the same job again.
inline void ExpectWholeAfterTheStart(const Row& row, const Learned& learned, JobCut& cut)
{
    const std::vector<Tree> now = Trees(row.places);
    for (size_t i = 0; i < row.places.size(); ++i)
        for (const std::string& fault : Judge(row.places[i], learned.before[i], learned.after[i], now[i]))
            ADD_FAILURE() << fault << "\nthe start logged:\n" << cut.AllEvents();
    EXPECT_TRUE(cut.JournalEntries().empty()) << "the start left its entry\n" << cut.AllEvents();

    SetJobStepSeam(nullptr);
    bool whole = false;
    for (size_t i = 0; i < row.places.size(); ++i)
        whole = whole || (row.places[i].archive && learned.before[i] != learned.after[i] && now[i] == learned.after[i]);
    if (whole && row.whenDone == Again::NothingToDo)
        return;
    const CStatus again = row.run();
    if (whole && row.whenDone == Again::RefusedAsExisting)
    {
        // Refused (the object exists, or a move's source is gone with it) and nothing touched.
        EXPECT_FALSE(again.IsOK()) << "the same job again over a whole object";
        EXPECT_EQ(Trees(row.places), now) << "the same job again, refused, changed what the start left";
        return;
    }
    EXPECT_TRUE(again.IsOK()) << "the same job again: " << Message(again);
    const std::vector<Tree> done = Trees(row.places);
    for (size_t i = 0; i < row.places.size(); ++i)
        EXPECT_EQ(done[i], learned.after[i]) << "the same job again left at " << row.places[i].name << ":\n"
                                             << Describe(done[i]);
}

// The row's job cut before each of its steps in turn.
inline void CutAtEveryStep(const Row& row)
{
    SCOPED_TRACE(row.name);
    const Learned learned = Learn(row);
    ASSERT_FALSE(learned.steps.empty());
    std::printf("%s: %zu steps: %s\n", row.name.c_str(), learned.steps.size(), StepsText(learned.steps).c_str());
    for (size_t n = 1; n <= learned.steps.size(); ++n)
    {
        std::unique_ptr<JobCut> cut = Begin(row);
        cut->AtStep(n, row.kinds);
        const CStatus ran = row.run();
        EXPECT_TRUE(ran.IsOK()) << Message(ran);
        ASSERT_TRUE(cut->Taken()) << "steps now: " << StepsText(cut->Steps()) << "\nsteps learned: "
                                  << StepsText(learned.steps);
        const auto [kind, path] = cut->Steps().at(n - 1);
        SCOPED_TRACE("cut before step " + std::to_string(n) + " of " + std::to_string(learned.steps.size()) + ": " +
                     kind + " " + path);
        auto known = row.knownFaults.find(kind);
        if (known != row.knownFaults.end() && !getenv("TAVFLOW_KNOWN_FAULTS"))
        {
            std::printf("not cut before %s (%s): %s\n", kind.c_str(), row.name.c_str(), known->second.c_str());
            continue;
        }
        cut->Restart();
        ExpectWholeAfterTheStart(row, learned, *cut);
    }
}

}  // namespace crashtable
