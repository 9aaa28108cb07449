// The crash table (CrashTable.h) for the families of files and shares: an archive, a move and a
// restore through a local path, through UNC paths and through the SMB family, each cut before
// every step in turn. One smbd serves every row of a family; the local rows need none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <vector>
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "tests/crashtable/CrashRows.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/servers/SmbServer.h"
#include "tests/support/servers/TestUser.h"
#include "tests/transfer/FTPTestArchive.h"
#include "transfer/CIFSClient.h"
#include "transfer/FILEClient.h"

// libsmbclient keeps process-wide state that it never frees; the leak checker is told so.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    // Each line is one "leak:" pattern; a leak whose stack passes through a matching library is
    // left out of the report, so only leaks in the program's own code fail the run.
    return "leak:libtalloc.so\nleak:libsmbclient.so\nleak:libsmbconf.so\nleak:libsamba\n";
}

namespace
{
using namespace crashtable;

// One drive letter serves the whole local family: the drive is added under it, the rows write to
// it, and the transaction's server names it.
constexpr wchar_t M = L'M';

// ---- a local path ------------------------------------------------------------------------------

TEST(CrashTable, LocalPaths)
{
    World world;
    const std::string media = world.sim.AddPlainDrive(M);
    // The temp root gets mode 0755 and the media folder 0777, so any user may pass through the one
    // and write into the other.
    chmod(world.sim.Temp().Path().c_str(), 0755);
    chmod(media.c_str(), 0777);
    Family family;
    family.name = "local path";
    family.server = {"the media drive", media};
    family.write = [&world](const std::string& relative, const std::string& content) {
        world.sim.WriteFile(M, relative, content);
    };
    family.params.Protocol = L"file";
    family.params.Server = L"M";
    family.remote = [](const std::string& path) { return WideFromUtf8(path); };
    // family is captured by reference. It outlives every row, because the rows are cut inside this
    // test body, and each run reads params and remote as they are at that moment.
    family.run = [&family](World& w, Kind kind) {
        return w.Run<CFILETransaction>(
            [](FakeRequest& request) { return std::make_unique<CFILETransaction>(&request); },
            [&](CFILETransaction& transaction) { return AddJob(transaction, kind, family.params, family.remote); });
    };
    for (const Row& row : RowsOf(world, family))
        CutAtEveryStep(row);
}

// ---- a share: UNC paths and the SMB family -----------------------------------------------------

class CrashTableShare : public ::testing::Test
{
public:
    void SetUp() override
    {
        // An empty reason means available. The server's reason is checked first and the user's
        // only when there is none; any reason skips the test.
        std::string why = SmbServer::Unavailable();
        if (why.empty())
            why = TestUser::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        // The user must exist before smbd, which is started with its name, password, uid and gid.
        user = std::make_unique<TestUser>();
        ASSERT_TRUE(user->Made()) << user->Error();
        smbd = std::make_unique<SmbServer>(user->Name(), user->Password(), user->Uid(), user->Gid());
        ASSERT_TRUE(smbd->Running()) << smbd->Error();
        // The server's port is published in TAVFLOW_SMB_PORT for as long as this member lives.
        port = std::make_unique<ScopedEnv>("TAVFLOW_SMB_PORT", std::to_string(smbd->Port()));
        family.server = {"the share", smbd->ShareFolder()};
        family.write = [this](const std::string& relative, const std::string& content) {
            smbd->WriteFile(relative, content);
        };
        // The home's Haulwick item names loopback, the share media and the test user's login;
        // HomeItem reads it back when a run builds its transaction.
        family.home = [this](const TempDir& home) {
            home.WriteFile("Haulwicks.xml", "<HaulwickList><Haulwick ID=\"Share\"><Server>127.0.0.1</Server>"
                                            "<Share>media</Share><User>" + user->Name() + "</User><Password>" +
                                                user->Password() + "</Password></Haulwick></HaulwickList>");
        };
        family.uid = user->Uid();
        family.gid = user->Gid();
    }

    // Members are destroyed in reverse order: world and family first, then the port variable, then
    // smbd, and last the user that smbd runs as.
    std::unique_ptr<TestUser> user;
    std::unique_ptr<SmbServer> smbd;
    std::unique_ptr<ScopedEnv> port;
    Family family;
    World world;
};

TEST_F(CrashTableShare, UncPaths)
{
    family.name = "UNC path";
    family.params.Protocol = L"file";
    family.remote = [](const std::string& path) { return L"\\\\127.0.0.1\\media\\" + Backslashed(path); };
    family.run = [this](World& w, Kind kind) {
        return w.Run<CFILETransaction>(
            [](FakeRequest& request) {
                auto transaction = std::make_unique<CFILETransaction>(&request);
                // The transaction is initialised from the home's item only when HomeItem finds
                // one; a failed Initialise is reported, but the transaction is still returned.
                CXMLDocument document("Haulwick", true);
                if (CXMLNode* item = HomeItem(document))
                {
                    EXPECT_TRUE(transaction->Initialise(*item).IsOK());
                }
                return transaction;
            },
            [&](CFILETransaction& transaction) { return AddJob(transaction, kind, family.params, family.remote); });
    };
    for (const Row& row : RowsOf(world, family))
        CutAtEveryStep(row);
}

TEST_F(CrashTableShare, SmbFamily)
{
    family.name = "SMB";
    family.params.Protocol = L"cifs";
    family.params.Server = L"127.0.0.1";
    // For the cifs protocol, Port carries the share name: the same media share that the home item
    // names.
    family.params.Port = L"media";
    family.remote = [](const std::string& path) { return Backslashed(path); };
    family.run = [this](World& w, Kind kind) {
        return w.Run<CCIFSTransaction>(
            [](FakeRequest& request) {
                auto transaction = std::make_unique<CCIFSTransaction>(&request);
                CXMLDocument document("Haulwick", true);
                if (CXMLNode* item = HomeItem(document))
                {
                    EXPECT_TRUE(transaction->Initialise(*item).IsOK());
                }
                // The temp folder is set on the transaction itself, where the FTP family gives it
                // as the home item's Temp element.
                transaction->Temp = L"tmp";
                return transaction;
            },
            [&](CCIFSTransaction& transaction) { return AddJob(transaction, kind, family.params, family.remote); });
    };
    for (const Row& row : RowsOf(world, family))
        CutAtEveryStep(row);
}

}  // namespace
