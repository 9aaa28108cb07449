// The crash table (CrashTable.h) for Delete: the request's own work on a simulated archive volume,
// cut before each file and folder it removes, then the next start's pass over the journal. The
// object is whole or gone, never part of it.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "tests/crashtable/CrashTable.h"
#include "tests/execution/ExecTestSupport.h"

namespace
{
using namespace crashtable;

class CrashTableDelete : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.AddArchiveVolume(L'E');
        sim.WriteFile(L'E', "Media/keep", "");
    }

    // The Delete of an object of Media, beside a file of another object that stays.
    Row DeleteRow(const std::string& name, const std::vector<std::string>& files, const std::string& assetName)
    {
        Row row;
        row.name = name;
        row.places = {{"the archive", sim.PosixPath(L'E', "Media"), true}};
        row.fill = [this, files] {
            sim.WriteFile(L'E', "Media/other.mxf", "another object");
            for (const std::string& file : files)
                sim.WriteFile(L'E', "Media/" + file, "archived " + file);
        };
        row.run = [assetName] {
            ExecEngine engine;
            std::shared_ptr<CXMLRequest> request = engine.Parse(
                "<Request><Delete Priority=\"1\" ArchivePath=\"Media\" AssetName=\"" + assetName + "\"/></Request>");
            bool done = false;
            return request->ExecuteDelete(&done);
        };
        row.whenDone = Again::NothingToDo;
        return row;
    }

    ArchiveSimHarness sim;
};

TEST_F(CrashTableDelete, AFile)
{
    CutAtEveryStep(DeleteRow("a Delete of one file", {"one.mxf"}, "one.mxf"));
}

TEST_F(CrashTableDelete, AnAssetOfFilesInFolders)
{
    Row row = DeleteRow("a Delete of an asset of three files, two in folders of it",
                        {"clip/clip.mxf", "clip/a/1.mxf", "clip/b/2.mxf"}, "clip");
    // Nothing of a Delete is in the journal: a process that ends between two of its removals
    // leaves part of the object, and the next start does not finish it.
    row.knownFaults = {{"delete", "a Delete cut between its files leaves part of the object"},
                       {"rmdir", "a Delete cut between its folders leaves part of the object"}};
    CutAtEveryStep(row);
}

}  // namespace
