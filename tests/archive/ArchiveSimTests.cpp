/*
 * Tests the archive volume simulation directly: control calls on handles through the Control
 * helper, SimDeviceControl on a volume folder and inner path, and the simulated service entry
 * points. SimTest gives each test volume E with one file holding the first identifier, and
 * collects every opened handle for TearDown. Table tests pin the exact bytes of each code's reply
 * and each refusal. The remaining tests cover the call log ring, identifiers and media positions
 * kept in the state.db store across restarts, error switches and delays, rereading of the
 * state.txt document, check-value records, file groups, listings and declared free space.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include "platform/DeviceControl.h"
#include "platform/Files.h"
#include "tests/archive/SimTestSupport.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tools/archivesim/ArchiveSim.h"

namespace {

constexpr uint64_t FIRST_ID = 0x0000000100000001ULL;  // volume value 1, first file of the volume

// Volume E with the default state, archive number 0x2A, a check-value interval, and one file
// whose record is the volume's first.
class SimTest : public ::testing::Test
{
protected:
    // Builds the state before the volume is added, so the first call already sees archive number
    // 0x2A and the 1048576 interval.
    void SetUp() override
    {
        SimVolumeState state = SimVolumeState::Default();
        state.archiveNumber = 0x2A;
        state.checkValueInterval = 1048576;
        sim.AddArchiveVolume(L'E', state);
        sim.WriteFile(L'E', "Media/clip.mxf", std::string(5000, 'c'));
        // Confirms that clip.mxf holds FIRST_ID, which later tests compute from.
        ASSERT_EQ(sim.FileRecord(L'E', "Media/clip.mxf").id, FIRST_ID);
    }
    // Handles from Open are closed only here, so a test may keep several open at once.
    void TearDown() override
    {
        for (HANDLE h : m_handles)
            CloseHandle(h);
    }

    HANDLE Open(const std::wstring& path)
    {
        // FILE_FLAG_BACKUP_SEMANTICS lets the same helper open the root folder as well as files.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        m_handles.push_back(h);
        return h;
    }
    HANDLE Root() { return Open(sim.LongRoot(L'E')); }
    HANDLE File(const std::string& inner = "Media/clip.mxf") { return Open(sim.LongPath(L'E', inner)); }

    ArchiveSimHarness sim;
    std::vector<HANDLE> m_handles;
};

// onFile picks a handle on clip.mxf rather than the root. expected is compared with the whole
// output, so every byte a row does not set must be zero.
struct LayoutCase
{
    const char* name;
    bool onFile;
    DWORD code;
    std::vector<uint8_t> input;
    DWORD outLength;
    DWORD returned;
    std::vector<uint8_t> expected;  // the whole output
};

TEST_F(SimTest, AnswersEachCodeWithItsExactLayout)
{
    // FIRST_ID split into the two 32-bit words that some inputs take separately; both are 1 here.
    const uint32_t low = (uint32_t)FIRST_ID, high = (uint32_t)(FIRST_ID >> 32);
    // The current 1336-byte archive information. info816 below carries the same values at the
    // older form's offsets, without the fields at 256 and 272.
    Bytes info1336 = Bytes(1336)
                         .Text(0, L"Tavrenn Test Archive")
                         .U32(256, 1)
                         .U32(260, 0x2A)
                         .U32(264, 7)
                         .U32(268, 3)
                         .U32(280, 1)
                         .U32(284, 1)
                         .U32(288, 2)
                         .U32(292, 2)
                         .U32(296, 1)
                         .U32(300, 1)
                         .U32(304, 1)
                         .Text(312, L"Tavrenn Archive Simulation")
                         .Text(440, L"7.03.sim")
                         .Text(952, L"drive-E")
                         .Text(1080, L"state.db")
                         .Text(1208, L"simulation");
    Bytes info816 = Bytes(816)
                        .Text(0, L"Tavrenn Test Archive")
                        .U32(128, 0x2A)
                        .U32(136, 7)
                        .U32(140, 3)
                        .U32(144, 1)
                        .U32(148, 1)
                        .U32(152, 1)
                        .U32(156, 2)
                        .U32(160, 2)
                        .U32(164, 1)
                        .U32(168, 1)
                        .U32(172, 1)
                        .Text(176, L"Tavrenn Archive Simulation")
                        .Text(304, L"7.03.sim")
                        .Text(432, L"drive-E")
                        .Text(560, L"state.db")
                        .Text(688, L"simulation");
    // For example, the 72-byte identity holds 72 at offset 0, the identifier at 32, 1 at 40, the
    // size 5000 at 56 and the interval 1048576 at 64, and the 48-byte form stops after offset 40.
    // The path form answers as the file form does, Media\x.mxf is answered from its folder though
    // no such file exists, and the .tmp name gets neither flags nor group.
    std::vector<LayoutCase> cases = {
        {"file-system name", false, 0x92000, {}, 264, 264,
         Bytes(264).Text(0, L"Tavrenn kernel file system").U32(256, 1).U8(260, 1)},
        {"archive file info, path form", false, 0x92014, PathInput(L"\\Media\\clip.mxf"), 1072, 1072,
         Bytes(1072).U32(0, 1072).U32(4, 1).U32(8, 2).U64(16, 1048576).Text(24, L"Media")},
        {"archive file info, path after the colon without separator", false, 0x92014, PathInput(L"Media\\x.mxf"), 1072,
         1072, Bytes(1072).U32(0, 1072).U32(4, 1).U32(8, 2).U64(16, 1048576).Text(24, L"Media")},
        {"archive file info, temporary name", false, 0x92014, PathInput(L"\\Media\\clip.mxf.tmp"), 1072, 1072,
         Bytes(1072).U32(0, 1072).U32(4, 1)},
        {"archive file info, file form", true, 0x92014, {}, 1072, 1072,
         Bytes(1072).U32(0, 1072).U32(4, 1).U32(8, 2).U64(16, 1048576).Text(24, L"Media")},
        {"identity, 72 bytes", true, 0x9202C, {}, 72, 72,
         Bytes(72).U32(0, 72).U64(32, FIRST_ID).U64(40, 1).U64(56, 5000).U64(64, 1048576)},
        {"identity, 48 bytes", true, 0x9202C, {}, 48, 48, Bytes(48).U32(0, 48).U64(32, FIRST_ID).U64(40, 1)},
        {"cache step", true, 0x9203C, Bytes().U32(0, low), 56, 56, Bytes(56).U32(0, low).U64(8, 5000).U64(40, 1048576)},
        {"extent count", true, 0x9204C, Bytes().U64(0, FIRST_ID), 24, 24,
         Bytes(24).U32(0, 1).U64(8, FIRST_ID).U64(16, 5000)},
        {"extent", true, 0x92050, Bytes().U32(0, 0).U32(4, low).U32(8, high), 32, 32,
         Bytes(32).U8(0, 0x80).U32(4, 1).U32(8, 1).U32(12, 1).U64(16, 0)},
        {"check-value layout", true, 0x920F4, Bytes().U64(0, 70000), 20, 20,
         Bytes(20).U8(0, 1).U8(1, 2).U32(4, 4).U8(8, 1).U32(12, 65536).U32(16, 0)},
        {"archive information", false, 0x93000, {}, 1336, 1336, info1336},
        {"archive information, older form", false, 0x93000, {}, 816, 816, info816},
        {"file-group count", false, 0x93010, {}, 4, 4, Bytes(4).U32(0, 1)},
        {"file groups", false, 0x93014, {}, 1344, 1344,
         Bytes(1344).U64(0, 1).U32(16, 2).Text(34, L"*").Text(554, L"*.tmp").Text(1088, L"Media").Text(1216, L"Default")},
        {"volume-set count", false, 0x93030, {}, 4, 4, Bytes(4).U32(0, 1)},
        {"volume sets", false, 0x93034, {}, 352, 352,
         Bytes(352).U64(0, 1).Text(8, L"Default").Text(136, L"VS-DEFAULT").U32(264, 1).U32(268, 1).U32(280, 65536).U32(344, 1)},
        {"volume of media keys", false, 0x93054, Bytes().U32(0, 1).U32(4, 1).U32(8, 2), 336, 336,
         Bytes(336).U64(0, 1).Text(8, L"VOL0001").U32(264, 2).U32(268, 1).U64(272, 2).U8(297, 1)},
        {"volume", false, 0x93058, Bytes().U64(0, 1), 336, 336,
         Bytes(336).U64(0, 1).Text(8, L"VOL0001").U32(264, 2).U32(268, 1).U64(272, 1).U8(297, 1)},
        {"media of a volume", false, 0x93068, Bytes().U64(0, 1), 1008, 1008,
         Bytes(1008)
             .U64(0, 1)
             .Text(8, L"TAPE0001")
             .U32(408, 1)
             .U32(412, 1)
             .U64(504, 2)
             .Text(512, L"TAPE0002")
             .U32(912, 2)
             .U32(916, 1)},
    };
    for (const LayoutCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case opens a new handle, and all are closed in TearDown.
        ControlAnswer a = Control(c.onFile ? File() : Root(), c.code, c.input, c.outLength);
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(a.returned, c.returned);
        EXPECT_EQ(a.out, c.expected);
    }
}

TEST_F(SimTest, RefusesWhatItCannotAnswer)
{
    const uint32_t low = (uint32_t)FIRST_ID, high = (uint32_t)(FIRST_ID >> 32);
    // In the path-form rows the first 16-bit word is a byte length: 3 is odd for wide characters,
    // and 40 runs past an 8-byte input. An unknown volume code gives invalid function, while an
    // unknown service-range code gives invalid parameter.
    struct Case
    {
        const char* name;
        bool onFile;
        DWORD code;
        std::vector<uint8_t> input;
        DWORD outLength;
        DWORD error;
    } cases[] = {
        {"short output", false, 0x92000, {}, 100, ERROR_INSUFFICIENT_BUFFER},
        {"path form without input", false, 0x92014, {}, 1072, ERROR_INVALID_PARAMETER},
        {"path form with an odd length", false, 0x92014, Bytes(524).U16(0, 3), 1072, ERROR_INVALID_PARAMETER},
        {"path form longer than its buffer", false, 0x92014, Bytes(8).U16(0, 40), 1072, ERROR_INVALID_PARAMETER},
        {"file code on the volume", false, 0x9202C, {}, 72, ERROR_INVALID_PARAMETER},
        {"identity into 40 bytes", true, 0x9202C, {}, 40, ERROR_INSUFFICIENT_BUFFER},
        {"cache step of another file", true, 0x9203C, Bytes().U32(0, low + 1), 56, ERROR_INVALID_PARAMETER},
        {"extent count of another file", true, 0x9204C, Bytes().U64(0, FIRST_ID + 1), 24, ERROR_INVALID_PARAMETER},
        {"extent beyond the count", true, 0x92050, Bytes().U32(0, 1).U32(4, low).U32(8, high), 32,
         ERROR_INVALID_PARAMETER},
        {"extent with a wrong high word", true, 0x92050, Bytes().U32(0, 0).U32(4, low).U32(8, high + 1), 32,
         ERROR_INVALID_PARAMETER},
        {"check value with two values", true, 0x920F8, Bytes(36).U32(4, 4).U32(24, 2), 0, ERROR_INVALID_PARAMETER},
        {"check value cut short", true, 0x920F8, Bytes(30).U32(4, 4).U32(24, 1), 0, ERROR_INVALID_PARAMETER},
        {"media keys of no volume", false, 0x93054, Bytes().U32(0, 1).U32(4, 1).U32(8, 9), 336, ERROR_NOT_FOUND},
        {"media keys of another set", false, 0x93054, Bytes().U32(0, 2).U32(4, 1).U32(8, 1), 336, ERROR_NOT_FOUND},
        {"unknown volume", false, 0x93058, Bytes().U64(0, 7), 336, ERROR_NOT_FOUND},
        {"media list into one record", false, 0x93068, Bytes().U64(0, 1), 504, ERROR_INSUFFICIENT_BUFFER},
        {"file groups into too little", false, 0x93014, {}, 1000, ERROR_INSUFFICIENT_BUFFER},
        {"archive information into too little", false, 0x93000, {}, 800, ERROR_INSUFFICIENT_BUFFER},
        {"a code the volume does not know", false, 0x92FFC, {}, 64, ERROR_INVALID_FUNCTION},
        {"a service code nobody knows", false, 0x93100, {}, 64, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ControlAnswer a = Control(c.onFile ? File() : Root(), c.code, c.input, c.outLength);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, c.error);
        // A refusal reports no bytes returned, whatever the code.
        EXPECT_EQ(a.returned, 0u);
    }
}

// Codes answered from the state document alone take another road through the store (answer and
// log line in one transaction): their switches, output and log lines behave as the file codes'.
TEST_F(SimTest, ErrorSwitchOnStateOnlyCodesFailsAfterItsCountAndIsLogged)
{
    struct Case
    {
        DWORD code;
        bool onFile;
        std::vector<uint8_t> in;
        DWORD outLength;
        DWORD returned;
    };
    const Case cases[] = {
        {0x92000, false, {}, 264, 264},
        {0x920F4, true, Bytes(8), 20, 20},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        // Count 1: the first call is answered and each later one fails with access denied.
        sim.SetSwitch(L'E', SimSwitch{c.code, ERROR_ACCESS_DENIED, 1, 0});
        HANDLE target = c.onFile ? File() : Root();
        ControlAnswer first = Control(target, c.code, c.in, c.outLength);
        ControlAnswer second = Control(target, c.code, c.in, c.outLength);
        ASSERT_TRUE(first.ok) << first.error;
        EXPECT_EQ(first.returned, c.returned);
        EXPECT_FALSE(second.ok);
        EXPECT_EQ(second.error, ERROR_ACCESS_DENIED);
        EXPECT_EQ(second.out, std::vector<uint8_t>(c.outLength, 0));  // no half answer is left
        std::vector<SimCall> logged = sim.Calls(L'E', c.code);
        ASSERT_GE(logged.size(), 2u);
        const SimCall& failed = logged.back();
        const SimCall& answered = logged[logged.size() - 2];
        EXPECT_EQ(answered.result, 0u);
        EXPECT_EQ(answered.returned, c.returned);
        EXPECT_EQ(failed.result, ERROR_ACCESS_DENIED);
        EXPECT_EQ(failed.returned, 0u);
        // Cleared so that the next code starts with no switch set.
        sim.ClearSwitches(L'E');
    }
}

TEST_F(SimTest, LogsEveryCallWithItsResult)
{
    HANDLE root = Root();
    Control(root, 0x92000, {}, 264);
    Control(File(), 0x9202C, {}, 72);
    // A 10-byte output for 0x92000 fails with insufficient buffer and is still logged.
    Control(root, 0x92000, {}, 10);
    std::vector<SimCall> calls = sim.Calls(L'E');
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].code, 0x92000u);
    // The root logs as "\", and a file as its path inside the volume with backslashes.
    EXPECT_EQ(calls[0].target, "\\");
    EXPECT_EQ(calls[0].source, "device");
    EXPECT_EQ(calls[0].outLength, 264u);
    EXPECT_EQ(calls[0].returned, 264u);
    EXPECT_EQ(calls[0].result, 0u);
    EXPECT_EQ(calls[1].target, "\\Media\\clip.mxf");
    EXPECT_EQ(calls[1].returned, 72u);
    EXPECT_EQ(calls[2].result, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_LT(calls[0].sequence, calls[1].sequence);
    EXPECT_EQ(sim.Calls(L'E', 0x9202C).size(), 1u);
}

// The call log is a ring: however many calls are made it keeps the newest, in order, and no more
// than its size plus one trimming step.
TEST(SimCallLog, KeepsTheNewestCallsOnly)
{
    ArchiveSimHarness sim;
    SimVolumeState state = SimVolumeState::Default();
    state.callLogKeep = 16;  // trimmed every 2 calls
    sim.AddArchiveVolume(L'E', state);
    HANDLE root = CreateFileW(sim.DriveRoot(L'E').c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(root, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> out(264);
    const uint32_t made = 101;
    for (uint32_t i = 0; i < made; ++i)
    {
        // The output length tells the calls apart in the log.
        DWORD returned = 0;
        // Outputs of 10 to 110 bytes are all below the 264 the code needs, so every call fails,
        // yet each one is logged with its length.
        DeviceIoControl(root, 0x92000, nullptr, 0, out.data(), 10 + i, &returned);
        if (i % 25 == 0)
        {
            std::vector<SimCall> calls = sim.Calls(L'E');
            // Checked every 25 calls: the ring never holds more than its size plus one trimming
            // step.
            EXPECT_LE(calls.size(), 16u + 2u) << "after call " << i;
        }
    }
    CloseHandle(root);
    std::vector<SimCall> calls = sim.Calls(L'E');
    ASSERT_GE(calls.size(), 16u);
    ASSERT_LE(calls.size(), 16u + 2u);
    for (size_t i = 0; i < calls.size(); ++i)
    {
        // The newest calls, oldest first, none missing between them.
        EXPECT_EQ(calls[i].outLength, 10 + made - calls.size() + i);
        if (i > 0)
        {
            EXPECT_EQ(calls[i].sequence, calls[i - 1].sequence + 1);
        }
    }
}

TEST_F(SimTest, IdentifiersAreDeterministicAndSurviveARestart)
{
    sim.WriteFile(L'E', "Media/b.mxf", "bb");
    sim.WriteFile(L'E', "Media/c.mxf", "ccc");
    // b and c are queried in that order and take the two numbers after clip.mxf's.
    uint64_t b = ReadU64(Control(File("Media/b.mxf"), 0x9202C, {}, 72).out, 32);
    uint64_t c = ReadU64(Control(File("Media/c.mxf"), 0x9202C, {}, 72).out, 32);
    EXPECT_EQ(b, FIRST_ID + 1);
    EXPECT_EQ(c, FIRST_ID + 2);

    sim.Restart();
    // Asked again in another order after the restart: the same identifiers.
    EXPECT_EQ(ReadU64(Control(File("Media/c.mxf"), 0x9202C, {}, 72).out, 32), c);
    EXPECT_EQ(ReadU64(Control(File("Media/b.mxf"), 0x9202C, {}, 72).out, 32), b);
    EXPECT_EQ(ReadU64(Control(File(), 0x9202C, {}, 72).out, 32), FIRST_ID);
    sim.WriteFile(L'E', "Media/d.mxf", "d");
    // After the restart, d.mxf takes FIRST_ID+3, so the counter lives in the store, not in memory.
    EXPECT_EQ(sim.FileRecord(L'E', "Media/d.mxf").id, FIRST_ID + 3);

    // Media positions follow the order of first query: each file after the last one's bytes.
    EXPECT_EQ(sim.FileRecord(L'E', "Media/b.mxf").extents[0].position, 5000u);
    EXPECT_EQ(sim.FileRecord(L'E', "Media/c.mxf").extents[0].position, 5002u);
}

// Volumes whose numbers share their low byte, and a volume past 2^24 files: identifiers never
// meet and never wrap, for the life of the store.
TEST_F(SimTest, IdentifiersStayUniquePerVolumeForTheLifeOfTheStore)
{
    // Volume values 1 and 257 (0x101) share their low byte. The high word carries the whole value,
    // so identifiers from E and F still differ.
    SimVolumeState other = SimVolumeState::Default();
    other.volumeValue = 257;
    sim.AddArchiveVolume(L'F', other);
    sim.WriteFile(L'F', "x.mxf", "x");
    uint64_t f = sim.FileRecord(L'F', "x.mxf").id;
    EXPECT_EQ(f >> 32, 257u);
    EXPECT_NE(f, FIRST_ID);

    // Far into the volume's life: the next number lies past 2^24 and is not cut back.
    sim.Restart();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((sim.Root(L'E') + "/.tavrenn/state.db").c_str(), &db), SQLITE_OK);
    // Sets the stored next-file counter to 2^24-1 directly in the store. The edit is made between
    // two restarts, so the simulation reads the changed counter afresh.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE counters SET value = 16777215 WHERE name = 'next-file'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    sim.Restart();
    sim.WriteFile(L'E', "Media/late.mxf", "l");
    uint64_t late = sim.FileRecord(L'E', "Media/late.mxf").id;
    // With the counter at 16777215, the next file's low word is 16777216 (2^24) under volume value
    // 1.
    EXPECT_EQ(late, (1ull << 32) | 16777216u);
    sim.WriteFile(L'E', "Media/later.mxf", "l");
    uint64_t later = sim.FileRecord(L'E', "Media/later.mxf").id;
    EXPECT_EQ(later, late + 1);
    // A 24-bit wrap of 16777217 would give 1, the low word of clip.mxf. The check rules that out.
    EXPECT_NE((uint32_t)later, (uint32_t)FIRST_ID);
    EXPECT_EQ(sim.FileRecord(L'E', "Media/clip.mxf").id, FIRST_ID);
}

// A control call answers for the open file, wherever it has been renamed to since the open, as
// a Windows handle does.
TEST_F(SimTest, ControlCallsFollowTheOpenFileAcrossARename)
{
    HANDLE h = File();
    ASSERT_TRUE(MoveFileW(sim.LongPath(L'E', "Media/clip.mxf").c_str(), sim.LongPath(L'E', "Media/moved.mxf").c_str()))
        << GetLastError();
    ControlAnswer identity = Control(h, 0x9202C, {}, 72);
    ASSERT_TRUE(identity.ok) << identity.error;
    EXPECT_EQ(ReadU64(identity.out, 56), 5000u);  // the size of the file it names now
    EXPECT_FALSE(sim.Calls(L'E', 0x9202C).empty());
    // The logged target is the name after the rename.
    EXPECT_EQ(sim.Calls(L'E', 0x9202C).back().target, "\\Media\\moved.mxf");
}

TEST_F(SimTest, RedirectedExtentIsAnsweredWhenAskedAgain)
{
    // The first extent's values reappear in the 32-byte reply: 0x80 at byte 0, then 1, 1 and 2 at
    // offsets 4, 8 and 12, and 777 at 16. 0x5150 is what the first answer carries at offset 24.
    SimExtent first{0x80, 1, 1, 2, 777, 0x5150};
    SimExtent second{0x00, 0, 0, 0, 0, 0};
    sim.SetFileExtents(L'E', "Media/clip.mxf", {first, second});
    HANDLE file = File();
    const uint32_t low = (uint32_t)FIRST_ID, high = (uint32_t)(FIRST_ID >> 32);
    EXPECT_EQ(ReadU32(Control(file, 0x9204C, Bytes().U64(0, FIRST_ID), 24).out, 0), 2u);

    // Asked with the file's own high word, the first extent is answered only with flag 0x02 and
    // 0x5150. Asked again with 0x5150 in that word, it gives its full record.
    ControlAnswer redirect = Control(file, 0x92050, Bytes().U32(0, 0).U32(4, low).U32(8, high), 32);
    ASSERT_TRUE(redirect.ok);
    EXPECT_EQ(redirect.out, Bytes(32).U8(0, 0x02).U32(24, 0x5150).Data());
    ControlAnswer again = Control(file, 0x92050, Bytes().U32(0, 0).U32(4, low).U32(8, 0x5150), 32);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.out, Bytes(32).U8(0, 0x80).U32(4, 1).U32(8, 1).U32(12, 2).U64(16, 777).Data());
    // The second extent is all zero, and so is its reply.
    ControlAnswer disk = Control(file, 0x92050, Bytes().U32(0, 1).U32(4, low).U32(8, high), 32);
    ASSERT_TRUE(disk.ok);
    EXPECT_EQ(disk.out, Bytes(32).Data());
}

TEST_F(SimTest, OfflineMediaAndVolumes)
{
    HANDLE root = Root();
    // Medium 1 offline: its status at offset 408 reads 0xFFFFFFFF, while medium 2, in the next
    // 504-byte record, still reads 2.
    sim.SetMediumOnline(L'E', 1, false);
    ControlAnswer media = Control(root, 0x93068, Bytes().U64(0, 1), 1008);
    ASSERT_TRUE(media.ok);
    EXPECT_EQ(ReadU32(media.out, 408), 0xFFFFFFFFu);
    EXPECT_EQ(ReadU32(media.out, 504 + 408), 2u);
    // One medium still online: the volume is reachable.
    EXPECT_EQ(Control(root, 0x93058, Bytes().U64(0, 1), 336).out[297], 1);
    sim.SetMediumOnline(L'E', 2, false);
    // With both media offline, byte 297 drops to 0 in the volume record and in the media-keys
    // answer.
    EXPECT_EQ(Control(root, 0x93058, Bytes().U64(0, 1), 336).out[297], 0);
    EXPECT_EQ(Control(root, 0x93054, Bytes().U32(0, 1).U32(4, 1).U32(8, 1), 336).out[297], 0);
    EXPECT_EQ(ReadU32(Control(root, 0x93068, Bytes().U64(0, 1), 1008).out, 504 + 408), 0xFFFFFFFFu);
    EXPECT_EQ(ReadU32(Control(root, 0x93000, {}, 1336).out, 292), 0u);  // online media
}

TEST_F(SimTest, ErrorSwitchFailsACodeAfterItsCount)
{
    // Count 2: two calls are answered, then every later call fails.
    sim.SetSwitch(L'E', SimSwitch{0x9202C, ERROR_ACCESS_DENIED, 2, 0});
    HANDLE file = File();
    std::vector<DWORD> errors;
    for (int i = 0; i < 4; ++i)
        errors.push_back(Control(file, 0x9202C, {}, 72).error);
    EXPECT_EQ(errors, (std::vector<DWORD>{0, 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED}));
    EXPECT_TRUE(Control(file, 0x9204C, Bytes().U64(0, FIRST_ID), 24).ok);  // other codes are untouched
    std::vector<SimCall> logged = sim.Calls(L'E', 0x9202C);
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[3].result, ERROR_ACCESS_DENIED);

    // A switch set again counts afresh; cleared, the code answers again.
    sim.SetSwitch(L'E', SimSwitch{0x9202C, ERROR_NOT_READY, 1, 0});
    EXPECT_TRUE(Control(file, 0x9202C, {}, 72).ok);
    EXPECT_EQ(Control(file, 0x9202C, {}, 72).error, ERROR_NOT_READY);
    sim.ClearSwitches(L'E');
    EXPECT_TRUE(Control(file, 0x9202C, {}, 72).ok);

    // A delay changes no answer.
    sim.SetSwitch(L'E', SimSwitch{0x92000, 0, 0, 20});
    EXPECT_TRUE(Control(Root(), 0x92000, {}, 264).ok);
}

// A failed call leaves the whole output zeroed and reports no bytes, whether the code itself
// failed or a switch failed it.
TEST_F(SimTest, AFailedCallLeavesTheOutputZeroed)
{
    // Count 0 fails from the very first call.
    sim.SetSwitch(L'E', SimSwitch{0x9202C, ERROR_ACCESS_DENIED, 0, 0});
    sim.SetSwitch(L'E', SimSwitch{0x93030, ERROR_NOT_READY, 0, 0});
    struct Case
    {
        const char* inner;
        uint32_t code;
        uint32_t error;
    } cases[] = {
        {"\\Media\\clip.mxf", 0x9202C, ERROR_ACCESS_DENIED},
        {"\\", 0x93030, ERROR_NOT_READY},
        {"\\Media\\missing.mxf", 0x9204C, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> out(72, 0xA5);
        uint32_t returned = 99;
        // SimDeviceControl takes the volume folder and the inner path. The output starts as 0xA5
        // bytes and returned as 99, so that zeroing both is seen.
        EXPECT_EQ(SimDeviceControl(sim.Root(L'E').c_str(), c.inner, c.code, nullptr, 0, out.data(),
                                   (uint32_t)out.size(), &returned),
                  c.error)
            << std::hex << c.code;
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0)) << std::hex << c.code;
    }
}

TEST_F(SimTest, OlderArchiveServiceAnswersOnlyTheShortForm)
{
    sim.State(L'E').oldArchiveInfo = true;
    sim.WriteState(L'E');
    HANDLE root = Root();
    ControlAnswer current = Control(root, 0x93000, {}, 1336);
    EXPECT_FALSE(current.ok);
    // The 1336-byte form is refused with invalid parameter, the refusal on which
    // CArchiveInterface's fallback depends.
    EXPECT_EQ(current.error, ERROR_INVALID_PARAMETER);
    ControlAnswer older = Control(root, 0x93000, {}, 816);
    ASSERT_TRUE(older.ok);
    EXPECT_EQ(older.returned, 816u);
    EXPECT_EQ(ReadU32(older.out, 128), 0x2Au);
}

// Numbers of the state document are decimal, or hexadecimal after "0x": a leading zero is no
// octal mark.
TEST_F(SimTest, StateNumbersAreDecimalOrHexadecimal)
{
    const struct
    {
        const char* text;
        uint32_t value;
    } cases[] = {{"42", 42}, {"010", 10}, {"09", 9}, {"0x1F", 31}, {"0X20", 32}};
    HANDLE root = Root();
    for (const auto& c : cases)
    {
        {
            // Rewrites state.txt with an archive number line in the given notation and reads it
            // back at offset 260 of 0x93000. Here "010" must give 10 and "09" 9.
            std::ofstream state(sim.Root(L'E') + "/.tavrenn/state.txt", std::ios::binary | std::ios::trunc);
            state << sim.State(L'E').Document() << "archive number=" << c.text << "\n";
        }
        ControlAnswer a = Control(root, 0x93000, {}, 1336);
        ASSERT_TRUE(a.ok) << c.text;
        EXPECT_EQ(ReadU32(a.out, 260), c.value) << c.text;
    }
}

// The state document is read again only when stat shows a change. A change is seen however it
// is made: rewritten in place at once with the same size (file times may not tell these apart,
// so a document changed that recently is read on every call), rewritten with another size, or
// replaced by a rename.
TEST_F(SimTest, StateChangesAreSeenThoughTheDocumentIsCached)
{
    struct Restore
    {
        // Restores the trust setting even when an assertion ends the test early.
        ~Restore() { SimTrustStateTimesAtOnce(0); }
    } restore;
    HANDLE root = Root();
    const std::string path = sim.Root(L'E') + "/.tavrenn/state.txt";
    const std::string document = sim.State(L'E').Document();
    auto rewriteInPlace = [&](const char* number) {
        std::ofstream state(path, std::ios::binary | std::ios::trunc);
        state << document << "archive number=" << number << "\n";
    };
    auto archiveNumber = [&] {
        ControlAnswer a = Control(root, 0x93000, {}, 1336);
        EXPECT_TRUE(a.ok);
        return ReadU32(a.out, 260);
    };
    // Each number has two digits, so every rewrite keeps the size and only the content changes.
    for (const char* number : {"11", "12", "13", "14"})
    {
        rewriteInPlace(number);
        EXPECT_EQ(archiveNumber(), std::stoul(number)) << number;
    }

    // Times trusted at once: an unchanged document is not read again...
    SimTrustStateTimesAtOnce(1);
    rewriteInPlace("15");
    EXPECT_EQ(archiveNumber(), 15u);
    // Reads counted so far; the next two calls must add none.
    const uint64_t reads = SimStateDocumentReads();
    EXPECT_EQ(archiveNumber(), 15u);
    EXPECT_EQ(archiveNumber(), 15u);
    EXPECT_EQ(SimStateDocumentReads(), reads);
    // ...and a change of size or a rename over it is still seen.
    rewriteInPlace("160");
    EXPECT_EQ(archiveNumber(), 160u);
    sim.State(L'E').archiveNumber = 17;
    sim.WriteState(L'E');
    EXPECT_EQ(archiveNumber(), 17u);
    EXPECT_GT(SimStateDocumentReads(), reads);
}

TEST_F(SimTest, FileSystemNameAndArchiveFlagFollowTheState)
{
    sim.State(L'E').fileSystemName = "NTFS";
    sim.State(L'E').archiveFlag = false;
    sim.State(L'E').volumeValue = 0x1234;
    sim.WriteState(L'E');
    ControlAnswer a = Control(Root(), 0x92000, {}, 264);
    ASSERT_TRUE(a.ok);
    // With the flag clear, the volume value stays at 256 but byte 260 remains 0.
    EXPECT_EQ(a.out, Bytes(264).Text(0, L"NTFS").U32(256, 0x1234).Data());
}

TEST_F(SimTest, CheckValueRecordsAreLogged)
{
    HANDLE file = File();
    // Fields as the log reads them back: kind 2 at 0, check size 4 at 4, block size at 8,
    // reduction at 12, block start at 16, value count at 24, and the value bytes from 28.
    Bytes record = Bytes(32).U8(0, 2).U32(4, 4).U32(8, 65536).U32(12, 512).U64(16, 131072).U32(24, 1).U32(28, 0xE3069283);
    ControlAnswer a = Control(file, 0x920F8, record, 0);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.returned, 0u);
    std::vector<SimCheckValue> values = sim.CheckValues(L'E');
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].target, "\\Media\\clip.mxf");
    EXPECT_EQ(values[0].kind, 2);
    EXPECT_EQ(values[0].checkSize, 4u);
    EXPECT_EQ(values[0].blockSize, 65536u);
    EXPECT_EQ(values[0].reduction, 512u);
    EXPECT_EQ(values[0].blockStart, 131072u);
    EXPECT_EQ(values[0].valueCount, 1u);
    // The value is kept as the raw bytes at offset 28, so the 32-bit word written there comes back
    // lowest byte first.
    EXPECT_EQ(values[0].value, (std::vector<uint8_t>{0x83, 0x92, 0x06, 0xE3}));
}

// A file archived at speed sends a record per block, thousands in a row: the store's
// write-ahead log is checkpointed off the calls' path, and still stays bounded, and every record
// is kept in its order.
TEST_F(SimTest, AStreamOfRecordsKeepsEachAndTheLogBounded)
{
    HANDLE file = File();
    const uint32_t blocks = 10000;
    for (uint32_t i = 0; i < blocks; ++i)
    {
        // Block start i times 65536 and value i make each record's place in the order checkable.
        Bytes record =
            Bytes(32).U8(0, 2).U32(4, 4).U32(8, 65536).U32(12, 0).U64(16, 65536ull * i).U32(24, 1).U32(28, i);
        ControlAnswer a = Control(file, 0x920F8, record, 0);
        ASSERT_TRUE(a.ok) << "block " << i << ": " << a.error;
    }
    std::vector<SimCheckValue> values = sim.CheckValues(L'E');
    ASSERT_EQ(values.size(), blocks);
    for (uint32_t i = 0; i < blocks; ++i)
        ASSERT_EQ(values[i].blockStart, 65536ull * i) << i;
    // A log frame is a 4 KiB page and its 24-byte head; the calls checkpoint themselves by 8000.
    struct stat st{};
    ASSERT_EQ(stat((sim.Root(L'E') + "/.tavrenn/state.db-wal").c_str(), &st), 0);
    // 8200 frames of 4120 bytes, about 33.8 MB: the 8000-frame checkpoint plus some slack.
    EXPECT_LE(st.st_size, 8200 * (4096 + 24));
}

TEST_F(SimTest, LayoutsHoldFromTheirPosition)
{
    SimVolumeState& s = sim.State(L'E');
    // The first layout holds for positions 0 up to 999999. From 1000000 the second, not present,
    // gives an all-zero reply.
    s.layouts = {SimCheckLayout{0, true, 1, 4, false, 4096, 512}, SimCheckLayout{1000000, false}};
    sim.WriteState(L'E');
    HANDLE file = File();
    ControlAnswer early = Control(file, 0x920F4, Bytes().U64(0, 999999), 20);
    EXPECT_EQ(early.out, Bytes(20).U8(0, 1).U8(1, 1).U32(4, 4).U32(12, 4096).U32(16, 512).Data());
    ControlAnswer late = Control(file, 0x920F4, Bytes().U64(0, 1000000), 20);
    ASSERT_TRUE(late.ok);
    EXPECT_EQ(late.out, Bytes(20).Data());  // not present
}

TEST_F(SimTest, FileGroupMembershipOfPaths)
{
    SimVolumeState& s = sim.State(L'E');
    SimFileGroup media;
    media.name = "Media";
    media.include = "\\Media\\...\\*";
    media.exclude = "*.tmp";
    SimFileGroup scratch;
    scratch.name = "Scratch";
    scratch.include = "\\Scratch\\*";
    scratch.archive = false;
    s.fileGroups = {media, scratch};
    sim.WriteState(L'E');
    struct Case
    {
        std::wstring path;
        uint32_t flags;
        std::wstring group;
    } cases[] = {
        {L"\\Media\\a.mxf", 2, L"Media"},
        {L"\\media\\deep\\er\\a.mxf", 2, L"Media"},
        {L"\\Media\\a.mxf.TMP", 0, L""},
        {L"\\Media", 0, L""},
        {L"\\Scratch\\a.mxf", 0, L"Scratch"},
        {L"\\Scratch\\sub\\a.mxf", 0, L""},
        {L"\\Other\\a.mxf", 0, L""},
    };
    HANDLE root = Root();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        ControlAnswer a = Control(root, 0x92014, PathInput(c.path), 1072);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(ReadU32(a.out, 8), c.flags);
        // The interval at offset 16 is reported only when flags are set.
        EXPECT_EQ(ReadU64(a.out, 16), c.flags ? 1048576u : 0u);
        EXPECT_EQ(a.out, Bytes(1072)
                             .U32(0, 1072)
                             .U32(4, 1)
                             .U32(8, c.flags)
                             .U64(16, c.flags ? 1048576 : 0)
                             .Text(24, c.group)
                             .Data());
    }
}

TEST_F(SimTest, PlainVolumesAndMissingFilesAnswerErrors)
{
    sim.AddPlainDrive(L'P');
    sim.WriteFile(L'P', "x.txt", "x");
    HANDLE plainRoot = Open(sim.LongRoot(L'P'));
    HANDLE plain = Open(sim.LongPath(L'P', "x.txt"));
    for (HANDLE h : {plainRoot, plain})
    {
        ControlAnswer a = Control(h, 0x92000, {}, 264);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, ERROR_INVALID_FUNCTION);
    }
    // The path form refuses a plain volume the same way, and no output buffer is needed for that
    // refusal.
    EXPECT_EQ(SimDeviceControl(sim.Root(L'P').c_str(), "\\", 0x92000, nullptr, 0, nullptr, 0, nullptr),
              ERROR_INVALID_FUNCTION);

    sim.WriteFile(L'E', "Media/gone.mxf", "");
    HANDLE file = File("Media/gone.mxf");
    // The file is removed behind the open handle, so the next query finds no file.
    std::remove(sim.PosixPath(L'E', "Media/gone.mxf").c_str());
    EXPECT_EQ(Control(file, 0x9202C, {}, 72).error, ERROR_FILE_NOT_FOUND);
    // An invalid handle is refused before any volume is involved.
    EXPECT_EQ(Control(INVALID_HANDLE_VALUE, 0x92000, {}, 264).error, ERROR_INVALID_HANDLE);
}

TEST_F(SimTest, ListingsShowOfflineFilesAndNeverTheStateFolder)
{
    sim.WriteFile(L'E', "online.mxf", "1");
    sim.WriteFile(L'E', "offline.mxf", "2");
    sim.SetFileOffline(L'E', "offline.mxf", true);
    std::vector<std::pair<std::wstring, DWORD>> seen;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((sim.LongRoot(L'E') + L"*").c_str(), &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    do
        seen.emplace_back(fd.cFileName, fd.dwFileAttributes);
    while (FindNextFileW(find, &fd));
    FindClose(find);
    // The listing must match exactly and in this order, with no "." or ".." entry and no state
    // folder.
    std::vector<std::pair<std::wstring, DWORD>> expected = {
        {L"Media", FILE_ATTRIBUTE_DIRECTORY},
        {L"offline.mxf", FILE_ATTRIBUTE_OFFLINE},
        {L"online.mxf", FILE_ATTRIBUTE_NORMAL},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(GetFileAttributesW(sim.LongPath(L'E', "offline.mxf").c_str()), FILE_ATTRIBUTE_OFFLINE);
    // The state folder still exists when asked for by name, marked hidden and system.
    EXPECT_EQ(GetFileAttributesW((sim.LongRoot(L'E') + L".tavrenn").c_str()),
              FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    // Listing alone assigns no record.
    EXPECT_EQ(sim.Calls(L'E').size(), 0u);
}

TEST_F(SimTest, DeclaredFreeSpaceIsWhatTheVolumeReports)
{
    // free and totalFree start at 1, so that a report of 0 is seen.
    ULONGLONG realFree = 0, free = 1, total = 0, totalFree = 1;
    ASSERT_TRUE(GetDiskFreeSpaceExW(sim.LongPath(L'E', "Media").c_str(), &realFree, &total, nullptr));
    sim.State(L'E').freeSpace = 0;
    sim.WriteState(L'E');
    ASSERT_TRUE(GetDiskFreeSpaceExW(sim.LongPath(L'E', "Media").c_str(), &free, &total, &totalFree));
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(totalFree, 0u);
    EXPECT_GT(total, 0u);
    sim.State(L'E').freeSpace = 4096;
    sim.WriteState(L'E');
    ASSERT_TRUE(GetDiskFreeSpaceExW(sim.LongRoot(L'E').c_str(), &free, nullptr, nullptr));
    EXPECT_EQ(free, 4096u);
    // Another volume on the same disk keeps the real count.
    sim.AddPlainDrive(L'P');
    ASSERT_TRUE(GetDiskFreeSpaceExW(sim.LongRoot(L'P').c_str(), &free, nullptr, nullptr));
    // The plain drive P on the same disk reports the real free space, above the declared 4096.
    EXPECT_GT(free, 4096u);
}

TEST(SimService, AnswersFromTheFirstArchiveVolume)
{
    ArchiveSimHarness sim;
    uint8_t out[1336];
    uint32_t returned = 0;
    // With no archive volume yet, the service entry is not ready.
    EXPECT_EQ(SimArchiveServiceControl(0x93000, nullptr, 0, out, sizeof out, &returned), ERROR_NOT_READY);

    sim.AddPlainDrive(L'D');
    SimVolumeState g = SimVolumeState::Default();
    g.archiveNumber = 9;
    sim.AddArchiveVolume(L'G', g);
    SimVolumeState f = SimVolumeState::Default();
    f.archiveNumber = 7;
    sim.AddArchiveVolume(L'F', f);
    ASSERT_EQ(SimArchiveServiceControl(0x93000, nullptr, 0, out, sizeof out, &returned), 0u);
    EXPECT_EQ(returned, 1336u);
    // F's archive number 7 comes back though G was added first, so the first volume goes by letter
    // order.
    EXPECT_EQ(ReadU32(std::vector<uint8_t>(out, out + sizeof out), 260), 7u);

    // Only the service's own range; every call logged as the service's, without a target.
    EXPECT_EQ(SimArchiveServiceControl(0x92000, nullptr, 0, out, 264, &returned), ERROR_INVALID_PARAMETER);
    std::vector<SimCall> calls = sim.Calls(L'F');
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].source, "service");
    EXPECT_EQ(calls[0].target, "");
    EXPECT_EQ(calls[1].code, 0x92000u);
    EXPECT_EQ(calls[1].result, ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(sim.Calls(L'G').empty());
}

// The daemon answers a call on its reader only when the simulation cannot make it wait: a code a
// switch delays is declined untouched (not answered, not logged, not counted), every other call is
// answered as the plain call answers it, failures of switches included.
TEST(SimService, AnswersAtOnceUnlessASwitchDelaysTheCode)
{
    struct Case
    {
        const char* name;
        SimSwitch change;  // code 0: none
        uint32_t code;
        uint32_t outLength;
        bool answered;
        uint32_t result;
        uint32_t returned;
    };
    const Case cases[] = {
        {"no switch", {}, 0x93030, 4, true, 0, 4},
        {"too small an output", {}, 0x93000, 100, true, ERROR_INSUFFICIENT_BUFFER, 0},
        {"a failure without delay", {0x93030, ERROR_ACCESS_DENIED, 0, 0}, 0x93030, 4, true, ERROR_ACCESS_DENIED, 0},
        {"another code delayed", {0x93058, 0, 0, 60000}, 0x93030, 4, true, 0, 4},
        // Made at once it would sleep a minute; declined it costs nothing.
        {"this code delayed", {0x93030, 0, 0, 60000}, 0x93030, 4, false, 0, 0},
        {"delayed and failing", {0x93030, ERROR_ACCESS_DENIED, 0, 60000}, 0x93030, 4, false, 0, 0},
    };
    ArchiveSimHarness sim;
    sim.AddArchiveVolume(L'F', SimVolumeState::Default());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sim.ClearSwitches(L'F');
        if (c.change.code)
            sim.SetSwitch(L'F', c.change);
        const size_t logged = sim.Calls(L'F').size();
        std::vector<uint8_t> out(c.outLength, 0xEE);
        uint32_t returned = 77, result = 77;
        // Non-zero means the call was answered. result then carries the code's own result.
        const int now = SimArchiveServiceControlNow(c.code, nullptr, 0, out.data(), c.outLength, &returned, &result);
        EXPECT_EQ(now != 0, c.answered);
        std::vector<SimCall> calls = sim.Calls(L'F');
        if (!c.answered)
        {
            EXPECT_EQ(result, 77u);  // untouched
            EXPECT_EQ(calls.size(), logged);
            continue;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(returned, c.returned);
        ASSERT_EQ(calls.size(), logged + 1);
        EXPECT_EQ(calls.back().code, c.code);
        EXPECT_EQ(calls.back().result, c.result);
        // The plain call answers the same.
        std::vector<uint8_t> plain(c.outLength, 0xEE);
        uint32_t plainReturned = 0;
        // Only a failing switch is set again for the plain call, because a pure delay would make
        // it wait without changing its answer.
        sim.ClearSwitches(L'F');
        if (c.change.code && c.change.error)
            sim.SetSwitch(L'F', c.change);
        EXPECT_EQ(SimArchiveServiceControl(c.code, nullptr, 0, plain.data(), c.outLength, &plainReturned), c.result);
        // Outputs are compared whole, including the untouched 0xEE bytes.
        EXPECT_EQ(plain, out);
    }
}

}  // namespace
