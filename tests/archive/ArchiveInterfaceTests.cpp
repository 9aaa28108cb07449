/*
 * Tests CDriveLetterFinder and CArchiveInterface against the volumes of ArchiveSimHarness and the
 * CFakeArchiveService client. The finder cases cover which fixed drives count as archive volumes,
 * the per-drive diagnostic and the last error. The interface tests cover how the archive root is
 * found and kept, and how control codes split between the service client and the root volume. They
 * also cover how a 1336-byte archive information record is built from the 816-byte older form when
 * the current form is refused with invalid parameter.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "platform/Files.h"
#include "service/ArchiveInterface.h"
#include "tests/archive/SimTestSupport.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/support/FakeArchiveService.h"

namespace {

// Default volume state with only the archive number changed. Callers read that number back at
// offset 260 of the 0x93000 record.
SimVolumeState Archive(uint32_t number)
{
    SimVolumeState s = SimVolumeState::Default();
    s.archiveNumber = number;
    return s;
}

// ---- drive discovery -----------------------------------------------------------------------------

TEST(DriveLetterFinder, FindsArchiveVolumesAmongTheDrives)
{
    // drives lists the expected roots in order. The diagnostic lists each tried letter with its
    // query's error: 0 for success, 1 (ERROR_INVALID_FUNCTION) for a plain drive, 5 and 21 for the
    // switched failures. lastError is the thread's last error after Find.
    struct Case
    {
        const char* name;
        std::function<void(ArchiveSimHarness&)> setup;
        std::vector<std::wstring> drives;
        std::wstring diagnostic;
        DWORD lastError;
    };
    auto wrongName = [](ArchiveSimHarness& s) {
        SimVolumeState v = SimVolumeState::Default();
        // A name one letter off the archive file system's name must not be accepted, so the match
        // is exact.
        v.fileSystemName = "Tavrenn kernel file systen";
        s.AddArchiveVolume(L'E', v);
    };
    auto flagClear = [](ArchiveSimHarness& s) {
        SimVolumeState v = SimVolumeState::Default();
        v.archiveFlag = false;
        s.AddArchiveVolume(L'E', v);
    };
    std::vector<Case> cases = {
        {"no drives at all", [](ArchiveSimHarness&) {}, {}, L"", ERROR_NOT_FOUND},
        {"plain directories only",
         [](ArchiveSimHarness& s) {
             s.AddPlainDrive(L'C');
             s.AddPlainDrive(L'D');
         },
         {}, L"C=1; D=1", ERROR_NOT_FOUND},
        {"one archive volume",
         [](ArchiveSimHarness& s) {
             s.AddPlainDrive(L'D');
             s.AddArchiveVolume(L'E');
             s.AddMissingDrive(L'F');  // not a fixed drive: not tried
         },
         {L"E:\\"}, L"D=1; E=0", ERROR_SUCCESS},
        {"two archive volumes",
         [](ArchiveSimHarness& s) {
             s.AddArchiveVolume(L'E');
             s.AddArchiveVolume(L'H');
         },
         {L"E:\\", L"H:\\"}, L"E=0; H=0", ERROR_SUCCESS},
        {"another file system's name", wrongName, {}, L"E=0", ERROR_NOT_FOUND},
        {"archive flag clear", flagClear, {}, L"E=0", ERROR_NOT_FOUND},
        {"a volume that fails its query",
         [](ArchiveSimHarness& s) {
             // With no archive volume found, the finder reports the first failing drive's error
             // (access denied from E), not F's not-ready and not ERROR_NOT_FOUND.
             s.AddPlainDrive(L'C');
             s.AddArchiveVolume(L'E');
             s.SetSwitch(L'E', SimSwitch{0x92000, ERROR_ACCESS_DENIED, 0, 0});
             s.AddArchiveVolume(L'F');
             s.SetSwitch(L'F', SimSwitch{0x92000, ERROR_NOT_READY, 0, 0});
         },
         {}, L"C=1; E=5; F=21", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ArchiveSimHarness sim;
        c.setup(sim);
        CDriveLetterFinder finder;
        // Seeding an unrelated value proves that Find sets the last error in every case, success
        // included.
        SetLastError(12345);
        finder.Find();
        EXPECT_EQ(GetLastError(), c.lastError);
        ASSERT_EQ(finder.Count(), c.drives.size());
        for (size_t i = 0; i < c.drives.size(); ++i)
            EXPECT_EQ(finder.Drive(i), c.drives[i]);
        // An index one past the end gives an empty string rather than failing.
        EXPECT_EQ(finder.Drive(c.drives.size()), L"");
        EXPECT_EQ(finder.Diagnostic(), c.diagnostic);
        SetLastError(12345);
        finder.Find();  // once per object: the same result, no second search
        EXPECT_EQ(GetLastError(), c.lastError);
        EXPECT_EQ(finder.Diagnostic(), c.diagnostic);
    }
}

TEST(DriveLetterFinder, KeepsTheVolumeValueOfAnArchiveFileSystemEvenWhenNotArchiving)
{
    ArchiveSimHarness sim;
    SimVolumeState v = SimVolumeState::Default();
    v.archiveFlag = false;
    v.volumeValue = 0xBEEF;
    // The name is right but the flag is clear, so the volume is not counted, yet its volume value
    // is still kept for LastVolumeValue.
    sim.AddArchiveVolume(L'E', v);
    CDriveLetterFinder finder;
    finder.Find();
    EXPECT_EQ(finder.Count(), 0u);
    EXPECT_EQ(finder.LastVolumeValue(), 0xBEEFu);
}

// ---- the archive root ------------------------------------------------------------------------------

TEST(ArchiveRoot, OneArchiveVolumeIsTheRoot)
{
    ArchiveSimHarness sim;
    sim.AddPlainDrive(L'C');
    sim.AddArchiveVolume(L'E');
    CFakeArchiveService service;
    CArchiveInterface archive(service);
    std::wstring root;
    ASSERT_TRUE(archive.GetArchiveRoot(root).IsOK());
    // The root comes back in long-path form, \\?\E:\.
    EXPECT_EQ(root, L"\\\\?\\E:\\");

    // Found once, it stays, even when a second archive volume appears.
    sim.AddArchiveVolume(L'F');
    std::wstring again;
    ASSERT_TRUE(archive.GetArchiveRoot(again).IsOK());
    EXPECT_EQ(again, root);
    // A new object searches afresh and now sees two archive volumes, E and F.
    CArchiveInterface fresh(service);
    CStatus s = fresh.GetArchiveRoot(again);
    EXPECT_EQ(s.ErrorEvent(), EVT_SEVERAL_ARCHIVE_DRIVES);
}

TEST(ArchiveRoot, NoneOrSeveralFailAndTheSearchIsRepeated)
{
    ArchiveSimHarness sim;
    sim.AddPlainDrive(L'C');
    CFakeArchiveService service;
    CArchiveInterface archive(service);
    std::wstring root = L"untouched";
    CStatus none = archive.GetArchiveRoot(root);
    ASSERT_FALSE(none.IsOK());
    EXPECT_EQ(none.ErrorEvent(), EVT_NO_ARCHIVE_DRIVE);
    EXPECT_STREQ(none.ErrorModule(), "ArchiveInterface");
    // A failed search leaves the output argument as it was.
    EXPECT_EQ(root, L"untouched");

    sim.AddArchiveVolume(L'E');
    sim.AddArchiveVolume(L'F');
    CStatus several = archive.GetArchiveRoot(root);
    EXPECT_EQ(several.ErrorEvent(), EVT_SEVERAL_ARCHIVE_DRIVES);
    EXPECT_STREQ(several.ErrorModule(), "ArchiveInterface");

    // A failed search is not remembered.
    sim.AddPlainDrive(L'F');
    ASSERT_TRUE(archive.GetArchiveRoot(root).IsOK());
    EXPECT_EQ(root, L"\\\\?\\E:\\");
}

// ---- routing ------------------------------------------------------------------------------------------------

class ControlTest : public ::testing::Test
{
protected:
    // Every ControlTest starts with E as the single archive volume, archive number 0x2A, and the
    // root already found.
    ControlTest() : archive(service)
    {
        sim.AddArchiveVolume(L'E', Archive(0x2A));
        std::wstring root;
        EXPECT_TRUE(archive.GetArchiveRoot(root).IsOK());  // the search's own calls come first
    }
    // Declaration order sets construction order: sim first, then service, then archive built on
    // service. The volumes therefore exist before the interface and outlive it.
    ArchiveSimHarness sim;
    CFakeArchiveService service;
    CArchiveInterface archive;
};

TEST_F(ControlTest, ServiceRangeGoesToTheClientAndTheRestToTheVolume)
{
    struct Case
    {
        DWORD code;
        bool toService;
    } cases[] = {
        {0x92000, false}, {0x92FFF, false}, {0x93000, true}, {0x93010, true},
        {0x9319F, true},  {0x931A0, false}, {0x94000, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        size_t asked = service.Requests(c.code).size();
        size_t logged = sim.Calls(L'E', c.code).size();
        std::vector<uint8_t> out(1336);
        DWORD returned = 0;
        // The handle plays no part in choosing the route.
        archive.Control(INVALID_HANDLE_VALUE, c.code, nullptr, 0, out.data(), (DWORD)out.size(), &returned);
        EXPECT_EQ(service.Requests(c.code).size(), asked + (c.toService ? 1 : 0));
        std::vector<SimCall> calls = sim.Calls(L'E', c.code);
        ASSERT_EQ(calls.size(), logged + 1);  // the client double also answers from the volume
        // The log's source field tells which road reached the volume.
        EXPECT_EQ(calls.back().source, c.toService ? "service" : "device");
    }
}

TEST_F(ControlTest, AnswersAndErrorsOfBothRoutes)
{
    std::vector<uint8_t> out(1336);
    DWORD returned = 0;
    ASSERT_TRUE(archive.Control(nullptr, 0x93000, nullptr, 0, out.data(), 1336, &returned).IsOK());
    // returned reports the full 1336 bytes, and the fixture's archive number 0x2A is at offset
    // 260.
    EXPECT_EQ(returned, 1336u);
    EXPECT_EQ(ReadU32(out, 260), 0x2Au);

    ASSERT_TRUE(archive.Control(nullptr, 0x92000, nullptr, 0, out.data(), 264, &returned).IsOK());
    EXPECT_EQ(returned, 264u);

    // Above the service range: the volume does not know the code (error 1, an operating-system error).
    CStatus above = archive.Control(nullptr, 0x931A0, nullptr, 0, out.data(), 64, &returned);
    ASSERT_FALSE(above.IsOK());
    EXPECT_EQ(above.ErrorCode(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(above.ErrorEvent(), EVT_SYSTEM_ERROR);
    EXPECT_STREQ(above.ErrorModule(), "ArchiveInterface");

    service.Fail(0x93054, ERROR_NOT_FOUND);
    // Bytes(12) supplies a 12-byte input. A failure the client reports keeps its own code and is
    // raised as EVT_SYSTEM_ERROR.
    CStatus failed = archive.Control(nullptr, 0x93054, Bytes(12).Data().data(), 12, out.data(), 336, &returned);
    EXPECT_EQ(failed.ErrorCode(), ERROR_NOT_FOUND);
    EXPECT_EQ(failed.ErrorEvent(), EVT_SYSTEM_ERROR);
}

TEST_F(ControlTest, DeviceControlUsesTheRootWhateverHandleIsGiven)
{
    std::string file = sim.WriteFile(L'E', "Media/a.mxf", "a");
    HANDLE h = CreateFileW(sim.LongPath(L'E', "Media/a.mxf").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> out(264);
    DWORD returned = 0;
    ASSERT_TRUE(archive.DeviceControl(h, 0x92000, nullptr, 0, out.data(), 264, &returned).IsOK());
    CloseHandle(h);
    std::vector<SimCall> calls = sim.Calls(L'E', 0x92000);
    ASSERT_FALSE(calls.empty());
    // The volume logs the root "\" as its target even though the handle was opened on a file.
    EXPECT_EQ(calls.back().target, "\\");
}

TEST(DeviceControl, RootIsOpenedOnFirstUseAndRetriedAfterAFailure)
{
    ArchiveSimHarness sim;
    CFakeArchiveService service;
    CArchiveInterface archive(service);
    std::vector<uint8_t> out(264);
    DWORD returned = 0;
    // With no archive volume yet, the call fails with the search's event. The failure is not kept,
    // so the next call searches and opens the root again.
    CStatus none = archive.DeviceControl(nullptr, 0x92000, nullptr, 0, out.data(), 264, &returned);
    EXPECT_EQ(none.ErrorEvent(), EVT_NO_ARCHIVE_DRIVE);
    sim.AddArchiveVolume(L'E');
    ASSERT_TRUE(archive.DeviceControl(nullptr, 0x92000, nullptr, 0, out.data(), 264, &returned).IsOK());
    EXPECT_EQ(returned, 264u);
}

TEST(ServiceClient, WithoutAClientServiceCodesAreNotReady)
{
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'E');
    // The client is process-wide and is looked up at each call. An object built while none is set
    // works once one is set later.
    CArchiveInterface::SetProcessServiceClient(nullptr);
    CArchiveInterface archive;
    std::vector<uint8_t> out(1336);
    CStatus s = archive.Control(nullptr, 0x93000, nullptr, 0, out.data(), 1336, nullptr);
    EXPECT_EQ(s.ErrorCode(), ERROR_NOT_READY);

    CFakeArchiveService service;
    CArchiveInterface::SetProcessServiceClient(&service);
    EXPECT_TRUE(archive.Control(nullptr, 0x93000, nullptr, 0, out.data(), 1336, nullptr).IsOK());
    EXPECT_EQ(service.Requests(0x93000).size(), 1u);
    // Reset so that later tests in the process do not see a pointer to this local object.
    CArchiveInterface::SetProcessServiceClient(nullptr);
}

// ---- the older archive information ---------------------------------------------------------------------

std::vector<uint8_t> Pattern(size_t size)
{
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i)
        p[i] = (uint8_t)(1 + (i * 7) % 251);  // never zero, differs from its neighbours
    return p;
}

TEST_F(ControlTest, OlderArchiveInformationIsMappedRangeByRange)
{
    const std::vector<uint8_t> reply = Pattern(816);
    // The script accepts only the 816-byte request. The 1336-byte request therefore fails with
    // invalid parameter, and the interface has to retry with 816.
    service.SetScript(0x93000, [&](const CFakeArchiveService::Request& r, std::vector<BYTE>& answer) -> DWORD {
        if (r.outLength != 816)
            return ERROR_INVALID_PARAMETER;
        answer = reply;
        return 0;
    });
    // The 0xEE fill shows that every byte is written, including the ranges that must end up zero.
    std::vector<uint8_t> record(1336, 0xEE);
    DWORD returned = 0;
    ASSERT_TRUE(archive.Control(nullptr, 0x93000, nullptr, 0, record.data(), 1336, &returned).IsOK());
    EXPECT_EQ(returned, 1336u);

    // Each row maps a record offset to a reply offset. For example, the archive number moves from
    // reply offset 128 to record offset 260, and reply offset 144 lands just ahead of it at record
    // offset 256.
    struct Range
    {
        size_t record, reply, length;  // reply == SIZE_MAX: zero
    } ranges[] = {
        {0, 0, 128},       {128, SIZE_MAX, 128}, {256, 144, 4},      {260, 128, 4},      {264, 136, 4},
        {268, 140, 4},     {272, SIZE_MAX, 8},   {280, 148, 4},      {284, 152, 4},      {288, 156, 4},
        {292, 160, 4},     {296, 164, 4},        {300, 168, 4},      {304, 172, 4},      {308, SIZE_MAX, 4},
        {312, 176, 128},   {440, 304, 128},      {568, SIZE_MAX, 384}, {952, 432, 128},  {1080, 560, 128},
        {1208, 688, 128},
    };
    size_t covered = 0;
    for (const Range& r : ranges)
    {
        SCOPED_TRACE(r.record);
        EXPECT_EQ(r.record, covered);  // the table covers the record without a gap
        covered = r.record + r.length;
        for (size_t i = 0; i < r.length; ++i)
            ASSERT_EQ(record[r.record + i], r.reply == SIZE_MAX ? 0 : reply[r.reply + i]) << "byte " << r.record + i;
    }
    EXPECT_EQ(covered, 1336u);

    // From now on this object asks only in the older form; a new object asks the current form first.
    ASSERT_TRUE(archive.Control(nullptr, 0x93000, nullptr, 0, record.data(), 1336, &returned).IsOK());
    std::vector<DWORD> lengths;
    for (const auto& r : service.Requests(0x93000))
        lengths.push_back(r.outLength);
    // Request lengths so far: 1336 refused and 816 answered on the first call, then 816 straight
    // away on the second.
    EXPECT_EQ(lengths, (std::vector<DWORD>{1336, 816, 816}));
    CArchiveInterface other(service);
    ASSERT_TRUE(other.Control(nullptr, 0x93000, nullptr, 0, record.data(), 1336, &returned).IsOK());
    // The new object adds 1336 then 816, making five, because the chosen form is kept per object.
    EXPECT_EQ(service.Requests(0x93000).size(), 5u);
}

TEST_F(ControlTest, OlderFormFromTheSimulatedServiceKeepsTheArchiveNumber)
{
    // oldArchiveInfo makes the simulated service refuse the current form, so the fallback runs
    // without a script. Record offset 264 comes from reply offset 136.
    sim.State(L'E').oldArchiveInfo = true;
    sim.WriteState(L'E');
    std::vector<uint8_t> record(1336);
    ASSERT_TRUE(archive.Control(nullptr, 0x93000, nullptr, 0, record.data(), 1336, nullptr).IsOK());
    EXPECT_EQ(ReadU32(record, 260), 0x2Au);
    EXPECT_EQ(ReadU32(record, 264), 7u);
}

TEST_F(ControlTest, FallbackOnlyForInvalidParameterAndNotCachedWhenItFails)
{
    std::vector<uint8_t> record(1336);
    // Another error: no second form is tried.
    service.Fail(0x93000, ERROR_NOT_READY);
    CStatus s = archive.Control(nullptr, 0x93000, nullptr, 0, record.data(), 1336, nullptr);
    EXPECT_EQ(s.ErrorCode(), ERROR_NOT_READY);
    EXPECT_EQ(service.Requests(0x93000).size(), 1u);

    // Both forms refused: the error of the last try, and the next call asks the current form again.
    service.SetScript(0x93000, [](const CFakeArchiveService::Request& r, std::vector<BYTE>&) -> DWORD {
        return r.outLength == 816 ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER;
    });
    s = archive.Control(nullptr, 0x93000, nullptr, 0, record.data(), 1336, nullptr);
    EXPECT_EQ(s.ErrorCode(), ERROR_ACCESS_DENIED);
    s = archive.Control(nullptr, 0x93000, nullptr, 0, record.data(), 1336, nullptr);
    std::vector<DWORD> lengths;
    for (const auto& r : service.Requests(0x93000))
        lengths.push_back(r.outLength);
    // 1336 from the not-ready call, then 1336 and 816 from the refused pair, then 1336 and 816
    // again because nothing was kept.
    EXPECT_EQ(lengths, (std::vector<DWORD>{1336, 1336, 816, 1336, 816}));

    // A code without a fallback keeps the service's 87.
    service.Fail(0x93030, ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> count(4);
    EXPECT_EQ(archive.Control(nullptr, 0x93030, nullptr, 0, count.data(), 4, nullptr).ErrorCode(),
              ERROR_INVALID_PARAMETER);
}

TEST_F(ControlTest, FallbackNeverWritesPastASmallOutput)
{
    // A 1000-byte output cannot hold the 1336-byte record, so the call ends in insufficient
    // buffer. The 64 guard bytes past the given length must keep their 0xAB fill.
    service.FailOutputLength(0x93000, 1000, ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> small(1000 + 64, 0xAB);
    CStatus s = archive.Control(nullptr, 0x93000, nullptr, 0, small.data(), 1000, nullptr);
    EXPECT_EQ(s.ErrorCode(), ERROR_INSUFFICIENT_BUFFER);
    for (size_t i = 1000; i < small.size(); ++i)
        ASSERT_EQ(small[i], 0xAB);
}

}  // namespace
