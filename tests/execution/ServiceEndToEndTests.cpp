// The service program as a process on a simulated archive volume, asked over its request port:
// an Archive with the scripted server plug-in followed to its end, ObjectExists, a paged
// ListObjects, a Delete whose catalogue rows go with the files, and the job list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include "platform/Strings.h"
#include "tests/execution/ExecTestSupport.h"
#include "tests/support/service/ServiceHarness.h"

namespace fs = std::filesystem;

namespace
{

std::string Status(unsigned short port, const std::string& job)
{
    return Ask(port, "<Request><GetStatus JobID=\"" + job + "\"/></Request>");
}

std::vector<std::string> UntilComplete(unsigned short port, const std::string& job)
{
    return ::UntilComplete(port, job, std::chrono::seconds(60));
}

TEST(ServiceEndToEnd, ArchiveStatusExistsListDeleteAndJobs)
{
    ServiceHarness harness;
    ArchiveSimHarness& sim = harness.sim;
    sim.WriteFile(L'E', "Media/a.mxf", "aaaa");
    sim.WriteFile(L'E', "Media/b.mxf", "bb");
    sim.WriteFile(L'E', "Media/clip/clip.mxf", "ccc");
    sim.WriteFile(L'E', "Media/clip/Asset.xml", "<Asset/>");
    ServiceUnderTest& service = harness.service;
    service.Link("ScriptedServer.so");
    service.Link("TavFlowSeek.so");
    service.Home().WriteFile("Haulwicks.xml", "<HaulwickList><Haulwick ID=\"Video\" DLL=\"ScriptedServer\"/></HaulwickList>");
    const std::string data = service.Home().Sub("catalogue");
    service.WriteConfiguration("<System><AssetMetadataFile>Asset.xml</AssetMetadataFile></System>"
                               "<SearchProvider><DLL>TavFlowSeek.dll</DLL><DataDirectory>" + data +
                               "</DataDirectory></SearchProvider>");
    ASSERT_TRUE(harness.Start(false)) << service.Output();
    const unsigned short port = service.Port();

    // Archive: the scripted server registers nothing, so the job is over once it has run.
    std::string submitted = Ask(port, "<Request><Archive Priority=\"1\" ServerID=\"Video\" ServerPath=\"/m\" "
                                      "ArchivePath=\"News\"><FileName>n.mxf</FileName></Archive></Request>");
    std::string archiveJob = JobOf(submitted);
    ASSERT_FALSE(archiveJob.empty()) << submitted;
    std::vector<std::string> replies = UntilComplete(port, archiveJob);
    EXPECT_EQ(Reply(replies.back()).root, L"Response") << replies.back();

    // ObjectExists answers at once with the object.
    std::vector<ReplyObject> objects =
        ObjectsOf(Ask(port, "<Request><ObjectExists ArchivePath=\"Media\" AssetName=\"clip\"/></Request>"));
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].type, L"Asset");
    EXPECT_EQ(objects[0].status, L"Online");
    Reply missing(Ask(port, "<Request><ObjectExists ArchivePath=\"Media\" AssetName=\"nope.mxf\"/></Request>"));
    EXPECT_EQ(missing.root, L"Fault");
    EXPECT_EQ(missing.Text("Code"), L"2");

    // ListObjects pages one object per status query.
    std::string listJob =
        JobOf(Ask(port, "<Request><ListObjects ArchivePath=\"Media\" ObjectsPerRequest=\"1\"/></Request>"));
    ASSERT_FALSE(listJob.empty());
    std::vector<std::wstring> listed;
    for (const std::string& page : UntilComplete(port, listJob))
        for (const ReplyObject& object : ObjectsOf(page))
            listed.push_back(object.name);
    EXPECT_EQ(listed, (std::vector<std::wstring>{L"a.mxf", L"b.mxf", L"clip"}));

    // The crawler catalogued the asset at start; the Delete takes its rows with its files.
    RealCatalogue catalogue(data);
    ASSERT_TRUE(catalogue.loaded.IsOK());
    bool catalogued = WaitFor([&] { return catalogue.Exists(L"Media/clip", L"clip.mxf"); });
    ASSERT_TRUE(catalogued);
    std::string deleteJob =
        JobOf(Ask(port, "<Request><Delete Priority=\"1\" ArchivePath=\"Media\" AssetName=\"clip\"/></Request>"));
    ASSERT_FALSE(deleteJob.empty());
    Reply deleted(UntilComplete(port, deleteJob).back());
    EXPECT_EQ(deleted.Text("State"), L"Complete") << deleted.text;
    EXPECT_EQ(deleted.Text("TotalFiles"), L"2");
    EXPECT_EQ(deleted.Text("TotalBytes"), L"11");
    EXPECT_FALSE(fs::exists(sim.PosixPath(L'E', "Media/clip")));
    EXPECT_TRUE(fs::exists(sim.PosixPath(L'E', "Media/a.mxf")));
    EXPECT_FALSE(catalogue.Exists(L"Media/clip", L"clip.mxf"));

    // The job list names every job and its state.
    std::string jobsJob = JobOf(Ask(port, "<Request><ListJobs/></Request>"));
    ASSERT_FALSE(jobsJob.empty());
    std::string list = Status(port, jobsJob);
    std::map<std::wstring, std::wstring> states;
    for (const ReplyElement& element : ElementsOf(list))
        if (element.name == "Job")
            states[element.Child("ID")] = element.Child("State");
    for (const std::string& job : {archiveJob, listJob, deleteJob})
        EXPECT_EQ(states[WideFromUtf8(job)], L"Complete") << job << "\n" << list;
    EXPECT_EQ(service.Stop(), 0) << service.Output();
}

}  // namespace
