// Vantory.so through the service's binding of server plug-ins, loaded from a home of its own:
// its configuration, the move flag, a clip set's totals in the progress document, Terminate.
#include <gtest/gtest.h>
#include <memory>
#include <string>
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
// The error event that loading the Broken item must report.
constexpr DWORD EVT_BAD_VALUE = 0xC00003EC;

// Failure text for assertions: "ok" for a good status, otherwise its error message as UTF-8.
std::string Message(const CStatus& s)
{
    return s.IsOK() ? "ok" : Utf8FromWide(s.ErrorMessage());
}

// Each test gets its own FTP server in vantory mode, a plug-in home with Vantory.so linked, a
// Haulwicks.xml with two items, and a simulated archive volume E wired into the fake request.
class VantoryBinding : public testing::Test
{
protected:
    void SetUp() override
    {
        FtpServer::Options options;
        options.mode = "vantory";
        server = std::make_unique<FtpServer>(options);
        home.Link("Vantory.so");
        // Only the Vantory item gets these server and login attributes; Broken has none.
        const std::string ftp = "Server=\"127.0.0.1\" Port=\"" + std::to_string(server->Port()) + "\" User=\"" +
                                server->User() + "\" Password=\"" + server->Password() + "\"";
        // The Vantory item's extension is padded with spaces, yet the move test expects the probe
        // to find clip7.gxf. Broken names DLL "Vantory" and is passive, and its Load must fail
        // with EVT_BAD_VALUE.
        home.WriteDocument("Haulwicks.xml", "<HaulwickList>"
                                            "<Haulwick ID=\"Vantory\" DLL=\"Vantory.dll\" " + ftp + ">"
                                            "<FileExtension> .gxf </FileExtension></Haulwick>"
                                            "<Haulwick ID=\"Broken\" DLL=\"Vantory\" Passive=\"yes\">"
                                            "<FileExtension>.mxf</FileExtension></Haulwick>"
                                            "</HaulwickList>");
        // Restores read clip files from this volume's long root, so it becomes the request's
        // archive root.
        sim.AddArchiveVolume(L'E');
        request.archiveRoot = sim.LongRoot(L'E');
        // Kept in the fixture so the wired archive lasts as long as the test.
        archive = WireArchive(request);
    }
    // The progress elements SetProgress writes for the instance.
    std::string Progress(void* instance)
    {
        // Finds the module the binding already loaded and calls its SetProgress entry directly. If
        // the entry is missing, it records a failure and returns an empty string.
        HMODULE module = CDLLFinder::Instance().Find(ResolvePluginPath(L"Vantory.dll"));
        auto* setProgress =
            module ? reinterpret_cast<PluginSetProgressFn*>(GetModuleEntry(module, "SetProgress")) : nullptr;
        EXPECT_NE(setProgress, nullptr);
        if (!setProgress)
            return std::string();
        CXMLDocument progress("Progress");
        CStatus status;
        setProgress(instance, &progress, status);
        EXPECT_TRUE(status.IsOK()) << Message(status);
        // The document's wide text, as UTF-8, so tests can search it for progress elements.
        return Utf8FromWide(static_cast<const wchar_t*>(progress));
    }

    std::unique_ptr<FtpServer> server;
    PluginHome home;
    ArchiveSimHarness sim;
    FakeRequest request;
    std::shared_ptr<void> archive;
    CWFSearchAPI search;
};

TEST_F(VantoryBinding, MoveProbesTheConfiguredExtensionAndCountsTheFile)
{
    // A 10-byte clip beside a 5-byte probe file: the totals must count the clip, not the probe.
    WriteWholeFile(server->Path("clip7"), "0123456789");
    WriteWholeFile(server->Path("clip7.gxf"), "probe");
    request.FileObjects.emplace_back(search, L"\\Media", L"");
    ASSERT_TRUE(request.FileObjects.back().AddServerPath(L"", L"clip7", false).IsOK());
    CWFServerAPI binding;
    CStatus status;
    binding.Load(status, L"Haulwick", L"Vantory", &request);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    binding.PreProcessMove(status);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    auto operations = request.Operations();
    ASSERT_EQ(operations.size(), 1u);
    // One Move operation: its remote path is the clip and its file name is the probed name.
    EXPECT_EQ(operations[0]->GetOpType(), CTransaction::COperation::Move);
    EXPECT_EQ(operations[0]->GetRemotePath(), L"clip7");
    EXPECT_EQ(operations[0]->GetFileName(), L"clip7.gxf");
    const std::string text = Progress(binding.GetInstance());
    EXPECT_NE(text.find("<TotalFiles>1</TotalFiles>"), std::string::npos) << text;
    EXPECT_NE(text.find("<TotalBytes>10</TotalBytes>"), std::string::npos) << text;
    binding.Terminate();
}

TEST_F(VantoryBinding, AClipSetCountsEveryFile)
{
    request.FileObjects.emplace_back(search, L"\\Clips", L"");
    // Passing true adds a clip set: one operation that covers every file of the clip.
    ASSERT_TRUE(request.FileObjects.back().AddServerPath(L"clips", L"c1", true).IsOK());
    // Three files of 2, 3 and 5 bytes, so the expected totals are 3 files and 10 bytes.
    WriteWholeFile(sim.PosixPath(L'E', "Clips/c1/c1.header"), "hh");
    WriteWholeFile(sim.PosixPath(L'E', "Clips/c1/c1.ft"), "fff");
    WriteWholeFile(sim.PosixPath(L'E', "Clips/c1/c1.mss"), "mmmmm");
    CWFServerAPI binding;
    CStatus status;
    binding.Load(status, L"Haulwick", L"Vantory", &request);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    binding.PreProcessRestore(status);
    ASSERT_TRUE(status.IsOK()) << Message(status);
    ASSERT_EQ(request.Operations().size(), 1u);
    const std::string text = Progress(binding.GetInstance());
    EXPECT_NE(text.find("<TotalFiles>3</TotalFiles>"), std::string::npos) << text;
    EXPECT_NE(text.find("<TotalBytes>10</TotalBytes>"), std::string::npos) << text;
    binding.Terminate();
}

TEST_F(VantoryBinding, AFailedConfigurationStillHandsOutTheInstance)
{
    CWFServerAPI binding;
    CStatus status;
    binding.Load(status, L"Haulwick", L"Broken", &request);
    // The configuration fails, yet the instance is still handed out and must be terminated.
    EXPECT_EQ(status.ErrorEvent(), EVT_BAD_VALUE) << Message(status);
    ASSERT_NE(binding.GetInstance(), nullptr);
    binding.Terminate();
    // Terminate clears the binding's instance.
    EXPECT_EQ(binding.GetInstance(), nullptr);
    HMODULE module = CDLLFinder::Instance().Find(ResolvePluginPath(L"Vantory.dll"));
    // Checks the module's own Terminate entry directly, with no instance.
    auto* terminate = module ? reinterpret_cast<PluginTerminateFn*>(GetModuleEntry(module, "Terminate")) : nullptr;
    ASSERT_NE(terminate, nullptr);
    terminate(nullptr);  // nothing to do
}

}  // namespace
