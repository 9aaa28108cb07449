// Snipwell.so as the service loads it: every entry point exported under its plain name, and a
// configuration that fails returns the instance without starting anything.
#include <gtest/gtest.h>
#include "core/Request.h"
#include "core/XMLDocument.h"
#include "platform/Environment.h"
#include "platform/Module.h"
#include "platform/StopHooks.h"
#include "service/DLLInterface.h"
#include "tests/support/FakeRequest.h"

namespace {

// The library is loaded from the program folder. All seven entry points must resolve, while an
// internal symbol such as CreatePartnerApi must not.
TEST(SnipwellModule, ExportsEveryEntryPoint)
{
    HMODULE module = LoadModule(ProgramFolder() + L"Snipwell.so");
    ASSERT_NE(module, nullptr);
    for (const char* name : {"Initialise", "Terminate", "ParseXMLRequest", "GetSequence", "SetProgress", "PreProcess",
                             "Cleanup"})
        EXPECT_NE(GetModuleEntry(module, name), nullptr) << name;
    // Nothing but the entry points is visible.
    EXPECT_EQ(GetModuleEntry(module, "CreatePartnerApi"), nullptr);
}

// Initialise reports failure in status yet still fills instance. GetSequence on that instance
// still yields stage 50. Terminate and the stop hooks then release it.
TEST(SnipwellModule, FailedConfigurationStillReturnsTheInstance)
{
    HMODULE module = LoadModule(ProgramFolder() + L"Snipwell.so");
    ASSERT_NE(module, nullptr);
    auto* initialise = reinterpret_cast<PluginInitialiseFn*>(GetModuleEntry(module, "Initialise"));
    auto* terminate = reinterpret_cast<PluginTerminateFn*>(GetModuleEntry(module, "Terminate"));
    auto* sequence = reinterpret_cast<PluginGetSequenceFn*>(GetModuleEntry(module, "GetSequence"));
    ASSERT_TRUE(initialise && terminate && sequence);
    CXMLDocument document("Snipwell");
    ASSERT_TRUE(document.LoadXML(L"<Snipwell><Initialise><HostName>127.0.0.1</HostName></Initialise></Snipwell>").IsOK());
    CXMLNode* node = nullptr;
    ASSERT_TRUE(document.EnumerateNode(0, node).IsOK());
    FakeRequest request;
    request.RequestType = REQUEST_ARCHIVE;
    CStatus status;
    void* instance = nullptr;
    // Initialise returns nothing itself; its result comes back through status and instance.
    initialise(node, &request, status, &instance);
    EXPECT_FALSE(status.IsOK());  // IndexPath is missing
    ASSERT_NE(instance, nullptr);
    int32_t stage = 0;
    sequence(instance, &stage, status);
    EXPECT_EQ(stage, 50);
    terminate(instance);
    RunStopHooks();
}

}  // namespace
