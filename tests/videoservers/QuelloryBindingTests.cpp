// Quellory.so through the service's binding of server plug-ins, loaded from a home of its own:
// instances per request, a failed configuration, Terminate, SetProgress and the move flag.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "core/DBInterface.h"
#include "core/FileObject.h"
#include "core/SearchDLL.h"
#include "core/XMLDocument.h"
#include "platform/Module.h"
#include "platform/Strings.h"
#include "service/ServerDLL.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeRequest.h"
#include "tests/support/FtpServers.h"
#include "tests/support/PluginHome.h"
#include "tests/transfer/FTPTestArchive.h"

namespace {
// The event status is expected to carry after loading the Broken entry.
constexpr DWORD EVT_BAD_VALUE = 0xC00003EC;

// Text for assertion output: "ok" on success, else the status's message in UTF-8.
std::string Message(const CStatus& s)
{
    return s.IsOK() ? "ok" : Utf8FromWide(s.ErrorMessage());
}

class QuelloryBinding : public testing::Test
{
protected:
    // Starts an FTP server, links the plug-in into the home, and writes two Haulwick entries:
    // Video with that server's connection attributes, and Broken; then wires each request to the
    // simulated archive on volume E.
    void SetUp() override
    {
        server = FtpServer::Pyftpdlib();
        home.Link("Quellory.so");
        const std::string ftp = "Server=\"127.0.0.1\" Port=\"" + std::to_string(server->Port()) + "\" User=\"" +
                                server->User() + "\" Password=\"" + server->Password() + "\"";
        home.WriteDocument("Haulwicks.xml", "<HaulwickList>"
                                            "<Haulwick ID=\"Video\" DLL=\"Quellory.dll\" " + ftp + "/>"
                                            "<Haulwick ID=\"Broken\" DLL=\"Quellory\" Passive=\"yes\" CIFSPrefix=\"fs0\"/>"
                                            "</HaulwickList>");
        sim.AddArchiveVolume(L'E');
        for (FakeRequest& r : requests)
        {
            r.archiveRoot = sim.LongRoot(L'E');
            // The wired archives are kept for the fixture's lifetime, type-erased in
            // shared_ptr<void>.
            archives.push_back(WireArchive(r));
        }
    }
    // Returns the named export of the Quellory library as Fn*, or null when CDLLFinder has not
    // loaded it, so it is called only after a Load.
    template <typename Fn>
    Fn* Entry(const char* name)
    {
        HMODULE module = CDLLFinder::Instance().Find(ResolvePluginPath(L"Quellory.dll"));
        return module ? reinterpret_cast<Fn*>(GetModuleEntry(module, name)) : nullptr;
    }

    std::unique_ptr<FtpServer> server;
    PluginHome home;
    ArchiveSimHarness sim;
    // Two requests so each binding gets one of its own.
    FakeRequest requests[2];
    std::vector<std::shared_ptr<void>> archives;
    CWFSearchAPI search;
};

TEST_F(QuelloryBinding, TwoRequestsShareTheLibraryAndGetTwoInstances)
{
    CWFServerAPI a, b;
    CStatus status;
    const size_t before = CDLLFinder::Instance().LoadedCount();
    a.Load(status, L"Haulwick", L"Video", &requests[0]);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    const size_t afterFirst = CDLLFinder::Instance().LoadedCount();
    // At most one more, since an earlier test in the process may already have loaded the library.
    EXPECT_LE(afterFirst, before + 1);
    // The entry is named in lower case here, and the load still succeeds on the same library.
    b.Load(status, L"Haulwick", L"video", &requests[1]);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    EXPECT_EQ(CDLLFinder::Instance().LoadedCount(), afterFirst);  // the library is loaded once
    ASSERT_NE(a.GetInstance(), nullptr);
    ASSERT_NE(b.GetInstance(), nullptr);
    EXPECT_NE(a.GetInstance(), b.GetInstance());
    // Each instance is the transaction of its own request.
    EXPECT_EQ(static_cast<CTransaction*>(a.GetInstance())->GetRequest(), &requests[0]);
    EXPECT_EQ(static_cast<CTransaction*>(b.GetInstance())->GetRequest(), &requests[1]);
}

// Loading the Broken entry sets an error status, yet the binding still holds an instance that
// Terminate must release.
TEST_F(QuelloryBinding, AFailedConfigurationStillHandsOutTheInstance)
{
    CWFServerAPI binding;
    CStatus status;
    binding.Load(status, L"Haulwick", L"Broken", &requests[0]);
    EXPECT_EQ(status.ErrorEvent(), EVT_BAD_VALUE) << Message(status);
    ASSERT_NE(binding.GetInstance(), nullptr);
    // Released once here; the binding forgets it, so its destructor does not release it again
    // (AddressSanitizer reports a second release, LeakSanitizer a missing one).
    binding.Terminate();
    EXPECT_EQ(binding.GetInstance(), nullptr);

    auto* terminate = Entry<void(void*)>("Terminate");
    ASSERT_NE(terminate, nullptr);
    // The plug-in's exported Terminate takes null and returns.
    terminate(nullptr);  // nothing to do
}

// PreProcessMove turns both requested server files into Move operations, and SetProgress reports
// their count and bytes: 2 files of 4 and 6 bytes, so 10 bytes.
TEST_F(QuelloryBinding, MoveAddsMoveOperationsAndProgressCounts)
{
    WriteWholeFile(server->Path("in/a.bin"), "aaaa");
    WriteWholeFile(server->Path("in/b.bin"), "bbbbbb");
    for (const char* name : {"a.bin", "b.bin"})
    {
        // Each file object takes the archive path \Media and the server file in/<name>.
        requests[0].FileObjects.emplace_back(search, L"\\Media", L"");
        ASSERT_TRUE(requests[0].FileObjects.back().AddServerPath(L"in", WideFromUtf8(name), false).IsOK());
    }
    CWFServerAPI binding;
    CStatus status;
    binding.Load(status, L"Haulwick", L"Video", &requests[0]);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    binding.PreProcessMove(status);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    auto operations = requests[0].Operations();
    ASSERT_EQ(operations.size(), 2u);
    for (CTransaction::COperation* operation : operations)
        EXPECT_EQ(operation->GetOpType(), CTransaction::COperation::Move);

    auto* setProgress = Entry<PluginSetProgressFn>("SetProgress");
    ASSERT_NE(setProgress, nullptr);
    CXMLDocument progress("Progress");
    setProgress(binding.GetInstance(), &progress, status);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    const std::string text = Utf8FromWide(static_cast<const wchar_t*>(progress));
    EXPECT_NE(text.find("<TotalFiles>2</TotalFiles>"), std::string::npos) << text;
    EXPECT_NE(text.find("<TotalBytes>10</TotalBytes>"), std::string::npos) << text;
    binding.Terminate();
}

}  // namespace
