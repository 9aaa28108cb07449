// Binding of add-ins and server plug-ins to the scripted doubles: documents, one load per library,
// one instance per binding, missing exports, Initialise failures and Terminate.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "service/AddInDLL.h"
#include "service/Response.h"
#include "service/ServerDLL.h"
#include "tests/support/PluginDoubles.h"
#include "tests/support/PluginHome.h"

namespace {

std::wstring Param(const CStatus& status, unsigned i)
{
    return status.Error() && i < status.Error()->ParamCount() ? status.Error()->Param(i) : L"<none>";
}

std::string Narrow(const std::wstring& text)
{
    return Utf8FromWide(text);
}

class BindingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* library : {"ScriptedAddIn.so", "ScriptedAddInNoTerminate.so", "ScriptedServer.so",
                                    "ScriptedServerNoMove.so", "FakeSearchNoInitialise.so"})
            home.Link(library);
        home.WriteDocument("Haulwicks.xml",
                           "<HaulwickList>"
                           "<Other ID=\"Quellory\" DLL=\"Absent\"/>"
                           "<Haulwick ID=\"Quellory\" DLL=\"ScriptedServer.dll\" Name=\"q\"/>"
                           "<Haulwick ID=\"NoMove\" DLL=\"ScriptedServerNoMove\"/>"
                           "<Haulwick ID=\"Broken\" DLL=\"ScriptedServer\" Fail=\"Initialise\"/>"
                           "<Haulwick ID=\"Absent\" DLL=\"Absent.dll\"/>"
                           "<Haulwick ID=\"NoInitialise\" DLL=\"FakeSearchNoInitialise\"/>"
                           "</HaulwickList>");
        home.WriteDocument("ScriptedAddIn.xml",
                           "<ScriptedAddIn><Comment/><Initialise Name=\"first\" Sequence=\"-2\" Progress=\"half\"/>"
                           "<Initialise Name=\"second\"/></ScriptedAddIn>");
        home.WriteDocument("ScriptedAddInNoTerminate.xml",
                           "<ScriptedAddInNoTerminate><Initialise Done=\"false\"/></ScriptedAddInNoTerminate>");
        home.WriteDocument("WrongCase.xml", "<WrongCase><initialise/></WrongCase>");
        server = PluginJournalOf("ScriptedServer.so");
        addIn = PluginJournalOf("ScriptedAddIn.so");
        server->Reset();
        addIn->Reset();
    }
    CRequest* Request(int i) { return reinterpret_cast<CRequest*>(&requests[i]); }

    PluginHome home;
    PluginJournal* server = nullptr;
    PluginJournal* addIn = nullptr;
    int requests[4] = {};
};

TEST_F(BindingTest, TwoRequestsLoadTheLibraryOnceAndGetTwoInstances)
{
    size_t loadedBefore = CDLLFinder::Instance().LoadedCount();
    int firstNumber = 0;
    {
        CWFServerAPI a, b;
        CStatus status;
        a.Load(status, L"Haulwick", L"Quellory", Request(0));
        ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        b.Load(status, L"Haulwick", L"quellory", Request(1));  // IDs match without regard to case
        ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        EXPECT_EQ(CDLLFinder::Instance().LoadedCount(), loadedBefore + 1);
        ASSERT_NE(a.GetInstance(), nullptr);
        ASSERT_NE(b.GetInstance(), nullptr);
        EXPECT_NE(a.GetInstance(), b.GetInstance());

        a.PreProcessArchive(status);
        b.PreProcessRestore(status);
        EXPECT_TRUE(status.IsOK());
        auto calls = server->Calls();
        ASSERT_EQ(calls.size(), 4u);
        firstNumber = calls[0].instance;
        EXPECT_EQ(calls[0].entry, "Initialise");
        EXPECT_EQ(calls[0].request, Request(0));
        EXPECT_EQ(calls[0].text, L"q");  // the list item is the configuration
        EXPECT_EQ(calls[1].request, Request(1));
        EXPECT_EQ(calls[1].instance, firstNumber + 1);
        EXPECT_EQ(calls[2].entry, "PreProcessArchive");
        EXPECT_EQ(calls[2].instance, firstNumber);
        EXPECT_EQ(calls[3].entry, "PreProcessRestore");
        EXPECT_EQ(calls[3].instance, firstNumber + 1);
    }
    auto calls = server->Calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(server->Count("Terminate"), 2u);
    EXPECT_EQ(calls[4].entry, "Terminate");
    EXPECT_EQ(calls[5].entry, "Terminate");
    EXPECT_NE(calls[4].instance, calls[5].instance);
}

TEST_F(BindingTest, LoadingTwiceCallsInitialiseOnce)
{
    CWFServerAPI binding;
    CStatus status;
    binding.Load(status, L"Haulwick", L"Quellory", Request(0));
    void* instance = binding.GetInstance();
    binding.Load(status, L"Haulwick", L"NoMove", Request(1));
    EXPECT_TRUE(status.IsOK());
    EXPECT_EQ(binding.GetInstance(), instance);
    EXPECT_EQ(binding.GetLibraryName(), L"ScriptedServer.dll");
    EXPECT_EQ(server->Count("Initialise"), 1u);

    CWFAddInAPI addInBinding;
    addInBinding.Load(status, L"ScriptedAddIn", Request(0));
    addInBinding.Load(status, L"ScriptedAddIn", Request(0));
    EXPECT_EQ(addIn->Count("Initialise"), 1u);
}

TEST_F(BindingTest, AMissingExportIsNamedWithItsLibraryAndTheCallSkipped)
{
    CWFServerAPI binding;
    CStatus status;
    binding.Load(status, L"Haulwick", L"NoMove", Request(0));
    ASSERT_TRUE(status.IsOK());
    EXPECT_FALSE(binding.HasExport("PreProcessMove"));
    EXPECT_TRUE(binding.HasExport("PreProcessArchive"));
    binding.PreProcessMove(status);
    ASSERT_FALSE(status.IsOK());
    EXPECT_EQ(status.ErrorEvent(), EVT_PLUGIN_EXPORT_MISSING);
    EXPECT_STREQ(status.ErrorModule(), "ServerDLL");
    EXPECT_EQ(Param(status, 0), L"PreProcessMove");
    EXPECT_EQ(Param(status, 1), L"ScriptedServerNoMove");
    EXPECT_EQ(PluginJournalOf("ScriptedServerNoMove.so")->Count("PreProcessMove"), 0u);
    PluginJournalOf("ScriptedServerNoMove.so")->Reset();
    CStatus archive;
    binding.PreProcessArchive(archive);
    EXPECT_TRUE(archive.IsOK());
    EXPECT_EQ(PluginJournalOf("ScriptedServerNoMove.so")->Count("PreProcessArchive"), 1u);

    CWFServerAPI noInitialise;
    noInitialise.Load(status, L"Haulwick", L"NoInitialise", Request(0));
    EXPECT_EQ(status.ErrorEvent(), EVT_PLUGIN_EXPORT_MISSING);
    EXPECT_STREQ(status.ErrorModule(), "DLLInterface");
    EXPECT_EQ(Param(status, 0), L"Initialise");
    EXPECT_EQ(Param(status, 1), L"FakeSearchNoInitialise");
    EXPECT_EQ(noInitialise.GetInstance(), nullptr);
}

TEST_F(BindingTest, AFailedInitialiseKeepsItsInstanceAndIsTerminated)
{
    {
        CWFServerAPI binding;
        CStatus status;
        binding.Load(status, L"Haulwick", L"Broken", Request(2));
        ASSERT_FALSE(status.IsOK());
        EXPECT_EQ(status.ErrorCode(), kScriptedFailureCode);
        EXPECT_STREQ(status.ErrorModule(), "ScriptedServer");
        EXPECT_NE(binding.GetInstance(), nullptr);
        EXPECT_TRUE(binding.IsLoaded());
    }
    EXPECT_EQ(server->Count("Terminate"), 1u);
}

TEST_F(BindingTest, TerminateRunsOnceWhoeverEndsTheInstance)
{
    {
        CWFServerAPI binding;
        CStatus status;
        binding.Load(status, L"Haulwick", L"Quellory", Request(0));
        binding.Terminate();
        EXPECT_EQ(binding.GetInstance(), nullptr);
        binding.Terminate();
    }
    EXPECT_EQ(server->Count("Terminate"), 1u);
    {
        std::vector<CWFServerAPI> bindings;
        CWFServerAPI binding;
        CStatus status;
        binding.Load(status, L"Haulwick", L"Quellory", Request(0));
        bindings.push_back(std::move(binding));
        EXPECT_EQ(binding.GetInstance(), nullptr);
        EXPECT_FALSE(binding.IsLoaded());
        bindings.reserve(8);  // moves again
        EXPECT_NE(bindings[0].GetInstance(), nullptr);
        EXPECT_EQ(server->Count("Terminate"), 1u);
    }
    EXPECT_EQ(server->Count("Terminate"), 2u);
}

TEST_F(BindingTest, APluginWithoutTerminateIsNeverTerminated)
{
    PluginJournal* journal = PluginJournalOf("ScriptedAddInNoTerminate.so");
    journal->Reset();
    {
        CWFAddInAPI binding;
        CStatus status;
        binding.Load(status, L"ScriptedAddInNoTerminate", Request(0));
        ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
        binding.Terminate();
        EXPECT_NE(binding.GetInstance(), nullptr);
        bool done = true;
        binding.PreProcess(&done, status);
        EXPECT_FALSE(done);
    }
    EXPECT_EQ(journal->Count("Initialise"), 1u);
    EXPECT_EQ(journal->Count("Terminate"), 0u);
}

TEST_F(BindingTest, AnAddInRunsThroughItsStages)
{
    CWFAddInAPI binding;
    CStatus status;
    binding.Load(status, L"ScriptedAddIn", Request(3));
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    CXMLDocument request("Request");
    CXMLNode& element = request.CreateNode("Archive");
    binding.ParseXMLRequest(&element, status);
    int32_t sequence = 0;
    binding.GetSequence(&sequence, status);
    EXPECT_EQ(sequence, -2);
    bool done = false;
    binding.PreProcess(&done, status);
    EXPECT_TRUE(done);
    CResponse response;
    binding.SetProgress(response, status);
    ASSERT_TRUE(status.IsOK()) << Narrow(status.ErrorMessage());
    EXPECT_EQ(response.GetContentKind(), CResponse::Progress);
    EXPECT_NE(response.GetText().find(L"<Progress>half</Progress>"), std::wstring::npos) << Narrow(response.GetText());
    binding.Cleanup(status);
    EXPECT_TRUE(status.IsOK());

    auto calls = addIn->Calls();
    std::vector<std::string> entries;
    for (const auto& call : calls)
        entries.push_back(call.entry);
    EXPECT_EQ(entries, (std::vector<std::string>{"Initialise", "ParseXMLRequest", "GetSequence", "PreProcess",
                                                 "SetProgress", "Cleanup"}));
    EXPECT_EQ(calls[0].text, L"first");  // the first Initialise element
    EXPECT_EQ(calls[0].request, Request(3));
    EXPECT_EQ(calls[1].text, L"Archive");
}

TEST_F(BindingTest, AnAddInsFailureComesBackUnchanged)
{
    addIn->hooks["GetSequence"] = [](PluginHookArgs& args) {
        *args.sequence = 7;
        *args.status = CErrorNumber::OsError("Hook", 1, 33);
    };
    CWFAddInAPI binding;
    CStatus status;
    binding.Load(status, L"ScriptedAddIn", Request(0));
    int32_t sequence = 0;
    binding.GetSequence(&sequence, status);
    EXPECT_EQ(sequence, 7);
    EXPECT_EQ(status.ErrorCode(), 33u);
    EXPECT_STREQ(status.ErrorModule(), "Hook");
}

TEST_F(BindingTest, DocumentAndListErrors)
{
    struct Case
    {
        const char* label;
        std::function<void(CStatus&)> bind;
        DWORD event;
        const char* module;
        std::vector<std::wstring> params;
    };
    std::wstring absentText = CleanMessageText(SystemErrorText(ERROR_MOD_NOT_FOUND));
    const Case cases[] = {
        {"initialise_case",
         [&](CStatus& s) { CWFAddInAPI().Load(s, L"WrongCase", Request(0)); },
         EVT_PLUGIN_NOT_CONFIGURED, "AddInInterface", {L"WrongCase", L"Initialise", L"WrongCase"}},
        {"no_item",
         [&](CStatus& s) { CWFServerAPI().Load(s, L"Haulwick", L"Nope", Request(0)); },
         EVT_PLUGIN_NOT_CONFIGURED, "APIInterface", {L"Haulwick", L"Nope", L"Haulwick"}},
        {"absent_library",
         [&](CStatus& s) { CWFServerAPI().Load(s, L"Haulwick", L"Absent", Request(0)); },
         EVT_PLUGIN_LOAD_FAILED, "DLLInterface", {L"Absent.dll", absentText}},
        {"no_list_document",
         [&](CStatus& s) { CWFServerAPI().Load(s, L"Protocol", L"ftp", Request(0)); },
         EVT_SYSTEM_ERROR_OBJECT, nullptr, {}},
        {"no_addin_document",
         [&](CStatus& s) { CWFAddInAPI().Load(s, L"Nobody", Request(0)); },
         EVT_SYSTEM_ERROR_OBJECT, nullptr, {}},
    };
    for (const auto& c : cases)
    {
        CStatus status;
        c.bind(status);
        ASSERT_FALSE(status.IsOK()) << c.label;
        EXPECT_EQ(status.ErrorEvent(), c.event) << c.label;
        if (c.module)
        {
            EXPECT_STREQ(status.ErrorModule(), c.module) << c.label;
        }
        for (unsigned i = 0; i < c.params.size(); ++i)
            EXPECT_EQ(Param(status, i), c.params[i]) << c.label << " " << i;
    }
    EXPECT_EQ(server->Count("Initialise"), 0u);
}

TEST_F(BindingTest, ConcurrentFirstBindingsShareOneLoad)
{
    size_t before = CDLLFinder::Instance().LoadedCount();
    std::vector<std::thread> threads;
    std::vector<CStatus> results(8);
    std::vector<void*> instances(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            CWFServerAPI binding;
            binding.Load(results[i], L"Haulwick", L"Quellory", Request(i % 4));
            instances[i] = binding.GetInstance();
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_TRUE(result.IsOK());
    EXPECT_EQ(CDLLFinder::Instance().LoadedCount(), before + 1);  // a fresh program folder: one new path
    EXPECT_EQ(server->Count("Initialise"), 8u);
    EXPECT_EQ(server->Count("Terminate"), 8u);
}

}  // namespace
