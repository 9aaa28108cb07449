// The crash table's rows through the service as the run command starts it: a restore of a few
// files through Quellory and a server item killed (SIGKILL) at chosen steps, the server holding
// the step's command back; the next start leaves every file wholly old (cut before the commit
// point) or wholly new (after it), with nothing under another name and an empty journal, and the
// same restore then completes.
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/FtpServers.h"
#include "tests/support/service/ServiceHarness.h"

namespace
{

// The FTP server outlives the service: a base constructed before the harness.
struct FtpServerHolder
{
    explicit FtpServerHolder(const FtpServer::Options& options) : server(std::make_unique<FtpServer>(options)) {}
    std::unique_ptr<FtpServer> server;
};

// The service with Quellory.so and the server item "Studio", whose login the item holds (the
// next start reads it there again). Uploads go to tavflow/tmp first.
class KillRoad : public FtpServerHolder, public ServiceHarness
{
public:
    explicit KillRoad(const FtpServer::Options& options) : FtpServerHolder(options)
    {
        service.Link("Quellory.so");
        service.Home().WriteFile(
            "Haulwicks.xml",
            "<HaulwickList><Haulwick ID=\"Studio\" DLL=\"Quellory.dll\"><Server>127.0.0.1</Server><Port>" +
                std::to_string(server->Port()) + "</Port><User>" + server->User() + "</User><Password>" +
                server->Password() + "</Password><CIFSPrefix>media</CIFSPrefix><FTPPrefix>media</FTPPrefix>"
                "<Temp>tavflow/tmp</Temp></Haulwick></HaulwickList>");
        Configure();
        ShowOnFailure("server log", [this] { return server->Log(); });
        started = Start();
    }
    std::string Restore(const std::vector<std::string>& paths) const
    {
        std::string entries;
        for (const std::string& path : paths)
            entries += "<File><FileUrl>ftp://127.0.0.1:" + std::to_string(server->Port()) + "/" + path +
                       "</FileUrl></File>";
        return "<Request><Restore Priority=\"1\" ServerID=\"Studio\" ArchivePath=\"Media\">" + entries +
               "</Restore></Request>";
    }
    // Waits, with room for a loaded machine, until the server has received count commands that
    // begin with the text (a held one included).
    bool Received(const std::string& start, size_t count)
    {
        for (int i = 0; i < 6000; ++i)
        {
            size_t seen = 0;
            for (const std::string& line : server->Transcript())
                seen += line.rfind(start, 0) == 0;
            if (seen >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Waits until the server holds these entries and nothing else (the next start works on its
    // own thread after the port opens).
    bool TreeBecomes(const std::vector<std::string>& tree)
    {
        for (int i = 0; i < 6000; ++i)
        {
            try
            {
                if (EntriesBelow(server->Folder()) == tree)
                    return true;
            }
            catch (const std::filesystem::filesystem_error&)
            {
                // The listing met a removal: taken again.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::vector<std::string> Tree() const
    {
        try
        {
            return EntriesBelow(server->Folder());
        }
        catch (const std::filesystem::filesystem_error& error)
        {
            return {error.what()};
        }
    }
    bool started = false;
};

}  // namespace

TEST(CrashKill, ARestoreKilledAtAStepIsWhollyOldOrWhollyNewAfterTheNextStart)
{
    const std::vector<std::string> names = {"a.mxf", "b.mxf", "c.mxf"};
    struct Case
    {
        const char* step;
        std::vector<std::string> rules;  // the server holds the step's command
        std::string command;             // and has received it once the step is under way
        bool committed;                  // the step comes after the commit point
    };
    const Case cases[] = {
        {"the second upload", {"[1]STOR tavflow/tmp/clips/b.mxf*=!hold"}, "STOR tavflow/tmp/clips/b.mxf", false},
        {"the second file's rename into place, the first in place",
         {"[1]RNFR tavflow/tmp/clips/b.mxf.new*=!hold"}, "RNFR tavflow/tmp/clips/b.mxf.new", false},
        {"the second old file's delete, past the commit point", {"[1]DELE tavflow/tmp/clips/b.mxf.old*=!hold"},
         "DELE tavflow/tmp/clips/b.mxf.old", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.step);
        FtpServer::Options options;
        options.replies = c.rules;
        KillRoad road(options);
        ASSERT_TRUE(road.started) << road.service.Output();
        std::vector<std::string> paths, tree = {"clips/"};
        for (const std::string& name : names)
        {
            paths.push_back("clips/" + name);
            tree.push_back("clips/" + name);
            WriteWholeFile(road.Archived("Media/" + name + "/" + name), "new " + name + PatternBytes(3000));
            WriteWholeFile(road.server->Path("clips/" + name), "old " + name);
        }
        ASSERT_FALSE(JobOf(Ask(road.Port(), road.Restore(paths))).empty());
        ASSERT_TRUE(road.Received(c.command, 1)) << road.server->Log();
        road.service.Signal(SIGKILL);
        road.service.Wait();
        road.server->Release();

        ASSERT_TRUE(road.service.Start()) << road.service.Output();
        EXPECT_TRUE(road.TreeBecomes(tree)) << testing::PrintToString(road.Tree());
        for (const std::string& name : names)
            EXPECT_EQ(ReadWholeFile(road.server->Path("clips/" + name)),
                      c.committed ? "new " + name + PatternBytes(3000) : "old " + name)
                << name;
        for (int i = 0; i < 6000 && !FilesBelow(road.service.Home().Sub("Journal")).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(FilesBelow(road.service.Home().Sub("Journal")).empty());

        const Reply again = RunJob(road.Port(), road.Restore(paths));
        EXPECT_EQ(again.Text("State"), L"Complete") << again.text;
        EXPECT_TRUE(road.TreeBecomes(tree)) << testing::PrintToString(road.Tree());
        for (const std::string& name : names)
            EXPECT_EQ(ReadWholeFile(road.server->Path("clips/" + name)), "new " + name + PatternBytes(3000)) << name;
        EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
    }
}

// A move of two files through the server item, killed while the server holds the delete of the
// second source, past the commit point: after the next start both objects are whole in the
// archive with no working name, the first source is gone and the second still on the server, the
// journal is empty, and the same move again is refused and changes nothing.
TEST(CrashKill, AMoveKilledWhileDeletingItsSourcesKeepsItsObjectsWhole)
{
    FtpServer::Options options;
    options.replies = {"[1]DELE src/b.bin=!hold"};
    KillRoad road(options);
    ASSERT_TRUE(road.started) << road.service.Output();
    const std::string a = "moved a.bin " + PatternBytes(2000, 3), b = "moved b.bin " + PatternBytes(3000, 4);
    WriteWholeFile(road.server->Path("src/a.bin"), a);
    WriteWholeFile(road.server->Path("src/b.bin"), b);
    const std::string move = "<Request><Move Priority=\"1\" ServerID=\"Studio\" ArchivePath=\"Media\">"
                             "<File><FileUrl>ftp://127.0.0.1:" + std::to_string(road.server->Port()) +
                             "/src/a.bin</FileUrl></File><File><FileUrl>ftp://127.0.0.1:" +
                             std::to_string(road.server->Port()) + "/src/b.bin</FileUrl></File></Move></Request>";
    ASSERT_FALSE(JobOf(Ask(road.Port(), move)).empty());
    ASSERT_TRUE(road.Received("DELE src/b.bin", 1)) << road.server->Log();
    road.service.Signal(SIGKILL);
    road.service.Wait();
    road.server->Release();

    ASSERT_TRUE(road.service.Start()) << road.service.Output();
    const std::vector<std::string> whole = {"a.bin/", "a.bin/a.bin", "b.bin/", "b.bin/b.bin"};
    EXPECT_EQ(EntriesBelow(road.Archived("Media")), whole);
    EXPECT_TRUE(ReadWholeFile(road.Archived("Media/a.bin/a.bin")) == a);
    EXPECT_TRUE(ReadWholeFile(road.Archived("Media/b.bin/b.bin")) == b);
    EXPECT_EQ(road.Tree(), (std::vector<std::string>{"src/", "src/b.bin"}));
    EXPECT_TRUE(FilesBelow(road.service.Home().Sub("Journal")).empty());

    const Reply again = RunJob(road.Port(), move);
    EXPECT_EQ(again.root, L"Fault") << again.text;
    EXPECT_EQ(EntriesBelow(road.Archived("Media")), whole);
    EXPECT_EQ(road.Tree(), (std::vector<std::string>{"src/", "src/b.bin"}));
    EXPECT_EQ(road.service.Stop(), 0) << road.service.Output();
}
