// The entry-point code every server plug-in shares: nothing thrown, of whatever type, crosses
// the C boundary.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include "platform/Strings.h"
#include "plugins/videoservers/ServerPlugin.h"
#include "tests/support/FakeRequest.h"

namespace {

// A transaction that throws what it is told to, where it is told to.
struct Thrown
{
    int code;
};

enum class Where
{
    Nowhere,
    Constructor,
    Initialise,
    PreProcess,
};
Where g_where = Where::Nowhere;
int g_kind = 0;  // 0: a plain value, 1: a std::exception, 2: std::bad_alloc

[[noreturn]] void Throw()
{
    if (g_kind == 1)
        throw std::runtime_error("runtime");
    if (g_kind == 2)
        throw std::bad_alloc();
    throw Thrown{7};
}

class ThrowingTransaction : public CTransaction
{
public:
    explicit ThrowingTransaction(CRequest* request) : CTransaction(request)
    {
        if (g_where == Where::Constructor)
            Throw();
    }
    void ProgressCallback(COperation*, DWORD, DWORD) override {}
    CStatus Initialise(CXMLNode&)
    {
        if (g_where == Where::Initialise)
            Throw();
        return CStatus();
    }
    CStatus PreProcessArchive(bool)
    {
        if (g_where == Where::PreProcess)
            Throw();
        return CStatus();
    }
    CStatus PreProcessRestore()
    {
        if (g_where == Where::PreProcess)
            Throw();
        return CStatus();
    }
};

TEST(ServerPluginEntries, NothingThrownCrossesTheBoundary)
{
    FakeRequest request;
    CXMLDocument settings("HaulwickList");
    CXMLNode& element = settings.CreateNode("Haulwick");
    for (Where where : {Where::Constructor, Where::Initialise, Where::PreProcess})
    {
        for (int kind : {0, 1, 2})
        {
            SCOPED_TRACE(std::to_string(static_cast<int>(where)) + "/" + std::to_string(kind));
            g_where = where;
            g_kind = kind;
            CStatus status;
            void* instance = nullptr;
            ServerPlugin::Initialise<ThrowingTransaction>("TestIf", &element, &request, status, &instance);
            if (where == Where::PreProcess)
            {
                ASSERT_TRUE(status.IsOK());
                ASSERT_NE(instance, nullptr);
                ServerPlugin::PreProcessArchive<ThrowingTransaction>("TestIf", instance, false, status);
                EXPECT_FALSE(status.IsOK());
                CStatus restore;
                ServerPlugin::PreProcessRestore<ThrowingTransaction>("TestIf", instance, restore);
                EXPECT_FALSE(restore.IsOK());
            }
            else
            {
                EXPECT_FALSE(status.IsOK());
                // A constructor that threw leaves no instance; a failed configuration hands it out.
                EXPECT_EQ(instance != nullptr, where == Where::Initialise);
            }
            // bad_alloc is an out-of-memory failure, anything else an unexpected one.
            if (kind == 2)
                EXPECT_EQ(status.ErrorEvent(), 0xC0000BC0u);
            else
                EXPECT_EQ(status.ErrorCode(), static_cast<DWORD>(E_UNEXPECTED) & 0xFFFF);
            ServerPlugin::Terminate(instance);
        }
    }
    g_where = Where::Nowhere;
}

}  // namespace
