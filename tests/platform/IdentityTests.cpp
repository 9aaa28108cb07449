// Time-based identifiers and the open-existing form of named events.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include "platform/Sync.h"
#include "platform/Uuid.h"
#include "platform/WinError.h"

namespace {

TEST(PlatformUuid, TimeBasedAndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i)
    {
        GUID uuid{};
        ASSERT_EQ(UuidCreateSequential(&uuid), RPC_S_OK);
        // The version sits in the top four bits of Data3, so a shift by 12 leaves only those bits;
        // 1 marks an identifier made from the clock.
        EXPECT_EQ(uuid.Data3 >> 12, 1) << "version 1: made from the clock";
        // Masking Data4[0] with 0xC0 keeps its top two bits, which must be binary 10.
        EXPECT_EQ(uuid.Data4[0] & 0xC0, 0x80) << "the standard variant";
        // Each identifier goes in as its 16 raw bytes, so the set drops only byte-exact
        // duplicates.
        seen.insert(std::string(reinterpret_cast<const char*>(&uuid), sizeof(uuid)));
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_NE(UuidCreateSequential(nullptr), RPC_S_OK);
}

TEST(PlatformNamedEvent, OpenExistingFindsOnlyMadeEvents)
{
    const std::wstring name = L"Local\\IdentityTests-OpenExisting";
    // Cleared first, so the error checked next can only come from the call below.
    SetLastError(0);
    EXPECT_EQ(OpenExistingNamedEvent(name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CEvent* made = OpenNamedEvent(name, true, false);
    ASSERT_NE(made, nullptr);
    // Opening the existing name returns the very object the create made.
    EXPECT_EQ(OpenExistingNamedEvent(name), made);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(OpenExistingNamedEvent(L""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
