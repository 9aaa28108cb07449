// Check values handed to the archive file system as data is fed: through the copier's control
// seam (every call recorded, layouts scripted) and against the simulated volume's record log.
// Every record is compared with the plain block cutting of PlainCheckValues.h.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "platform/Files.h"
#include "platform/Strings.h"
#include "tests/support/ArchiveSimHarness.h"
#include "tests/transfer/PlainCheckValues.h"
#include "transfer/LBPCopier.h"

namespace
{

// The archive file system as the seam sees it: 0x92014 flags and interval, 0x920F4 layouts by
// position, 0x920F8 records kept.
struct ScriptedArchive
{
    // The copier's info read finds these flags at byte 8; with 0 it asks for no layout and keeps
    // no record (NoCheckValuesWithoutTheFlag).
    DWORD flags = 2;
    // Written at byte 16 of the info reply; the copier asks for a layout again at each multiple of
    // it (0, 100000, ... 600000 in EverySplitGivesTheSameRecords), and with 0 only at position 0.
    ULONGLONG interval = 0;
    // Must be in ascending order of from: a query takes the last layout that starts at or before
    // its position.
    std::vector<plain::Layout> layouts;
    // Nonzero: every layout query fails and sets this as the last error, after its position has
    // been recorded.
    DWORD layoutFailure = 0;  // 0x920F4 fails with this code
    DWORD checkSize = 4;      // the check size the layouts give
    // Each layout query's position, in call order.
    std::vector<ULONGLONG> asked;
    // Each record written, decoded from the call's input buffer.
    std::vector<plain::Record> records;
    // Counts info reads; the flag test expects one for a whole file.
    int infoCalls = 0;

    // Stands in for the device control call: answers the three codes above and fails any other
    // with ERROR_INVALID_FUNCTION.
    BOOL Control(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength)
    {
        BYTE* o = static_cast<BYTE*>(out);
        if (code == 0x92014)
        {
            EXPECT_EQ(nullptr, in);
            EXPECT_EQ(1072u, outLength);
            // Info reply: all 1072 bytes zeroed, then the header pair {1072, 1} at bytes 0-7,
            // flags at 8 and interval at 16.
            memset(o, 0, outLength);
            DWORD header[2] = {1072, 1};
            memcpy(o, header, 8);
            memcpy(o + 8, &flags, 4);
            memcpy(o + 16, &interval, 8);
            ++infoCalls;
            return TRUE;
        }
        if (code == 0x920F4)
        {
            EXPECT_EQ(8u, inLength);
            EXPECT_EQ(20u, outLength);
            // Copied out with memcpy, as the input buffer need not be aligned for a ULONGLONG.
            ULONGLONG position;
            memcpy(&position, in, 8);
            asked.push_back(position);
            if (layoutFailure)
            {
                SetLastError(layoutFailure);
                return FALSE;
            }
            memset(o, 0, 20);
            // Example: with layouts from 0, 200000, 400000 and 500000, position 300000 takes the
            // one from 200000; a position before the first layout gets none.
            const plain::Layout* layout = nullptr;
            for (const auto& l : layouts)
            {
                if (l.from <= position)
                    layout = &l;
            }
            // Absent or not present leaves all 20 bytes zero, byte 0 included; present sets byte 0
            // to 1, the kind at 1, the check size at 4, the pad flag at 8, the block size at 12
            // and the reduction at 16.
            if (layout && layout->present)
            {
                DWORD size = checkSize;
                o[0] = 1;
                o[1] = layout->kind;
                memcpy(o + 4, &size, 4);
                o[8] = layout->pad ? 1 : 0;
                memcpy(o + 12, &layout->blockSize, 4);
                memcpy(o + 16, &layout->reduction, 4);
            }
            return TRUE;
        }
        if (code == 0x920F8)
        {
            // Record input: kind at 0, value size at 4, block size at 8, reduction at 12, block
            // start at 16, value count at 24 and the value from 28, so it must be exactly 28 +
            // size bytes with one value and no output buffer.
            const BYTE* r = static_cast<const BYTE*>(in);
            DWORD size, count;
            memcpy(&size, r + 4, 4);
            memcpy(&count, r + 24, 4);
            EXPECT_EQ(28u + size, inLength);
            EXPECT_EQ(1u, count);
            EXPECT_EQ(nullptr, out);
            plain::Record rec;
            rec.kind = r[0];
            memcpy(&rec.blockSize, r + 8, 4);
            memcpy(&rec.reduction, r + 12, 4);
            memcpy(&rec.blockStart, r + 16, 8);
            rec.value.assign(r + 28, r + 28 + size);
            records.push_back(rec);
            return TRUE;
        }
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
};

// A real CLBPCopier whose control calls go to the scripted archive; the handle and returned-length
// arguments are ignored.
class Copier : public CLBPCopier
{
public:
    explicit Copier(ScriptedArchive& archive)
    {
        // The archive is captured by reference and must outlive the copier, as each test declares
        // it first.
        SetControlCall([&archive](HANDLE, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                                  DWORD*) { return archive.Control(code, in, inLength, out, outLength); });
    }
};

// mt19937 is fully specified by the standard, so a seed gives the same bytes on every run; each
// byte is the low 8 bits of a draw.
std::vector<uint8_t> RandomData(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> data(n);
    for (auto& b : data)
        b = static_cast<uint8_t>(random());
    return data;
}

// Feeds the data in pieces of the given sizes (repeated), then closes the file.
CStatus Feed(CLBPCopier& copier, const std::vector<uint8_t>& data, const std::vector<size_t>& pieces)
{
    // pieces must not be empty; they are used in turn and cycled, the last one cut to what is
    // left: 200000 bytes in pieces of 131072 go as 131072 then 68928.
    size_t at = 0, i = 0;
    while (at < data.size())
    {
        size_t n = std::min(pieces[i++ % pieces.size()], data.size() - at);
        CStatus status = copier.FeedCheckValues(data.data() + at, static_cast<DWORD>(n));
        // A failing feed returns at once, without the closing call.
        if (!status.IsOK())
            return status;
        at += n;
    }
    // The call with no data ends the file; the tests expect the record of the last, partial block
    // only after it.
    return copier.FeedCheckValues(nullptr, 0);
}

// One "start/kind" per record, added to failure messages.
std::string Describe(const std::vector<plain::Record>& records)
{
    std::string text;
    for (const auto& r : records)
        text += std::to_string(r.blockStart) + "/" + std::to_string(r.kind) + " ";
    return text;
}

TEST(CheckValueFeed, NoCheckValuesWithoutTheFlag)
{
    ScriptedArchive archive;
    archive.flags = 0;
    archive.layouts = {plain::Layout{}};
    Copier copier(archive);
    // 200000 bytes span several blocks, yet the info is read once and no layout is asked for.
    ASSERT_TRUE(Feed(copier, RandomData(200000, 1), {131072}).IsOK());
    EXPECT_TRUE(archive.asked.empty());
    EXPECT_TRUE(archive.records.empty());
    EXPECT_EQ(1, archive.infoCalls);  // read once
}

TEST(CheckValueFeed, BlocksOfAFile)
{
    struct Case
    {
        const char* name;
        plain::Layout layout;
        std::vector<ULONGLONG> starts;
        size_t lastData, lastZeros;
    };
    // Worked numbers for 200000 bytes and blocks of 65536: three full blocks make 196608, leaving
    // 3392 bytes and, when padded, 62144 zeros. With a reduction of 512 the first block holds
    // 65024, so starts move to 65024, 130560 and 196096, leaving 3904 bytes and 61632 zeros.
    const Case cases[] = {
        {"padded", {0, true, 2, true, 65536, 0}, {0, 65536, 131072, 196608}, 3392, 62144},
        {"not padded", {0, true, 2, false, 65536, 0}, {0, 65536, 131072, 196608}, 3392, 0},
        {"reduction 512", {0, true, 2, true, 65536, 512}, {0, 65024, 130560, 196096}, 3904, 61632},
        {"RS-CRC", {0, true, 1, true, 65536, 0}, {0, 65536, 131072, 196608}, 3392, 62144},
    };
    const auto data = RandomData(200000, 2);
    for (const Case& c : cases)
    {
        ScriptedArchive archive;
        archive.layouts = {c.layout};
        Copier copier(archive);
        ASSERT_TRUE(Feed(copier, data, {131072}).IsOK()) << c.name;
        // With interval 0 only position 0 is asked.
        EXPECT_EQ(std::vector<ULONGLONG>({0}), archive.asked) << c.name;
        ASSERT_EQ(c.starts.size(), archive.records.size()) << c.name;
        for (size_t i = 0; i < c.starts.size(); ++i)
            EXPECT_EQ(c.starts[i], archive.records[i].blockStart) << c.name << " record " << i;
        // The first block after the point is shorter by the reduction; the last one is the rest.
        size_t first = 65536 - c.layout.reduction;
        EXPECT_EQ(plain::ValueBytes(c.layout.kind, data.data(), first, 0), archive.records[0].value) << c.name;
        EXPECT_EQ(plain::ValueBytes(c.layout.kind, data.data() + data.size() - c.lastData, c.lastData, c.lastZeros),
                  archive.records.back().value)
            << c.name;
        // Then every record against the plain cutting of the same data.
        EXPECT_EQ(plain::Expected(data, {c.layout}, 0), archive.records) << c.name;
    }
}

TEST(CheckValueFeed, BadLayoutsFailWithInvalidParameter)
{
    const struct
    {
        plain::Layout layout;
        DWORD checkSize;
    } bad[] = {
        {{0, true, 3, true, 65536, 0}, 4},          // unknown kind: fails at the first block
        {{0, true, 2, true, 0, 0}, 4},              // a block that never fills
        {{0, true, 1, false, 4096, 4096}, 4},       // a reduction not below the block size
        {{0, true, 2, true, 65536, 0}, 8},          // a check size other than 4
        {{0, true, 1, true, 65536, 0}, 0xFFFFFFF0}, // one far beyond the record's room
    };
    // 70000 bytes in pieces of 65536 complete one full block, so a layout refused only when a
    // block ends is reached as well.
    for (const auto& b : bad)
    {
        ScriptedArchive archive;
        archive.layouts = {b.layout};
        archive.checkSize = b.checkSize;
        Copier copier(archive);
        CStatus status = Feed(copier, RandomData(70000, 3), {65536});
        EXPECT_EQ(ERROR_INVALID_PARAMETER, status.ErrorCode())
            << int(b.layout.kind) << "/" << b.layout.blockSize << "/" << b.checkSize;
        // A refused layout leaves no record behind.
        EXPECT_TRUE(archive.records.empty());
    }
}

TEST(CheckValueFeed, NoLayoutFailsOnlyWhileHashing)
{
    // 0 gives a not-present layout; 1117 is only a nonzero code for the query to fail with,
    // checked below to come back unchanged.
    for (DWORD failure : {0u, 1117u})
    {
        // Not present (or a failing call) while hashing: 0xC0001781 replaces any failure.
        {
            ScriptedArchive archive;
            archive.layouts = {plain::Layout{0, false}};
            archive.layoutFailure = failure;
            Copier copier(archive);
            // Started with a hash name, a missing layout becomes an error of the copier's own
            // event and module, whatever the query returned.
            ASSERT_TRUE(copier.Start(L"MD5").IsOK());
            CStatus status = Feed(copier, RandomData(1000, 4), {1000});
            EXPECT_EQ(0xC0001781u, status.ErrorEvent()) << failure;
            EXPECT_STREQ("LBPCopier", status.ErrorModule());
        }
        // Without a hash: check values off, the call's own failure kept.
        {
            ScriptedArchive archive;
            archive.layouts = {plain::Layout{0, false}};
            archive.layoutFailure = failure;
            Copier copier(archive);
            CStatus status = Feed(copier, RandomData(1000, 4), {1000});
            if (failure)
            {
                // Without a hash the query's own code is returned; a not-present layout simply
                // turns check values off.
                EXPECT_EQ(failure, status.ErrorCode());
            }
            else
            {
                EXPECT_TRUE(status.IsOK());
            }
            EXPECT_TRUE(archive.records.empty());
        }
    }
}

TEST(CheckValueFeed, EverySplitGivesTheSameRecords)
{
    // Layout points every 100000 bytes (not a multiple of the block), a reduction, and a
    // change of kind and padding at a later point.
    const std::vector<plain::Layout> layouts = {
        {0, true, 2, false, 65536, 512},
        {200000, true, 1, true, 32768, 100},
        {400000, false},
        {500000, true, 2, true, 65536, 0},
    };
    const ULONGLONG interval = 100000;
    const auto data = RandomData(620000, 5);
    // Computed once from the data alone; every split must reproduce it exactly.
    const auto expected = plain::Expected(data, layouts, interval);
    std::vector<ULONGLONG> points;
    // Every multiple of the interval below 620000: seven positions, 0 to 600000, each to be asked
    // once whatever the cutting.
    for (ULONGLONG p = 0; p < data.size(); p += interval)
        points.push_back(p);

    // A fixed seed keeps the random split the same on each run.
    std::mt19937 random(6);
    std::vector<size_t> randomPieces;
    for (int i = 0; i < 64; ++i)
        randomPieces.push_back(1 + random() % 150000);
    // Single bytes, a piece one short of a page, two full blocks, the whole file at once and the
    // random sizes.
    const std::vector<std::vector<size_t>> splits = {{1}, {4095}, {131072}, {data.size()}, randomPieces};
    for (const auto& pieces : splits)
    {
        if (pieces.size() == 1 && pieces[0] == 1)
        {
            // One byte at a time over the whole file is slow under sanitizers: the first 250000.
            std::vector<uint8_t> head(data.begin(), data.begin() + 250000);
            ScriptedArchive archive;
            archive.layouts = layouts;
            archive.interval = interval;
            Copier copier(archive);
            ASSERT_TRUE(Feed(copier, head, pieces).IsOK());
            // Only the records are compared for this split; the positions asked are not.
            EXPECT_EQ(plain::Expected(head, layouts, interval), archive.records) << "pieces of 1";
            continue;
        }
        ScriptedArchive archive;
        archive.layouts = layouts;
        archive.interval = interval;
        Copier copier(archive);
        ASSERT_TRUE(Feed(copier, data, pieces).IsOK());
        EXPECT_EQ(points, archive.asked) << "pieces of " << pieces[0];
        EXPECT_EQ(expected, archive.records) << "pieces of " << pieces[0] << ": " << Describe(archive.records)
                                             << " expected " << Describe(expected);
    }
    // Without padding a short block before a point still moves the start on by a whole block:
    // the first segment holds 65024 + 34976 bytes, the second starts at 65024 + 65536.
    ASSERT_GT(expected.size(), 2u);
    // The copier's records equal expected above, so this holds for them too.
    EXPECT_EQ(65024u, expected[1].blockStart);
    EXPECT_EQ(65024u + 65536u, expected[2].blockStart);
}

TEST(CheckValueFeed, BlockStartsPassFourGibibytes)
{
    ScriptedArchive archive;
    archive.layouts = {plain::Layout{0, true, 2, true, 65536, 0}};
    Copier copier(archive);
    const auto buffer = RandomData(131072, 7);
    // 4 GiB is a multiple of 131072, so each buffer-sized piece starts on an even block: block k
    // holds the buffer's first half for even k and its second half for odd k, and the last 3392
    // bytes are the buffer's first 3392.
    const ULONGLONG total = (4ULL << 30) + 3392;
    ULONGLONG fed = 0;
    while (fed < total)
    {
        // At most 131072, so the cast to DWORD never truncates.
        DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(buffer.size(), total - fed));
        ASSERT_TRUE(copier.FeedCheckValues(buffer.data(), n).IsOK());
        fed += n;
    }
    ASSERT_TRUE(copier.FeedCheckValues(nullptr, 0).IsOK());
    // 65536 full blocks below 4 GiB plus the short one after them.
    ASSERT_EQ((4ULL << 30) / 65536 + 1, archive.records.size());
    const auto& last = archive.records.back();
    // A start past 32 bits: kept in 32 bits it would wrap to 0.
    EXPECT_EQ(4ULL << 30, last.blockStart);
    EXPECT_EQ(plain::ValueBytes(2, buffer.data(), 3392, 65536 - 3392), last.value);
    const auto& beyond = archive.records[archive.records.size() - 2];
    EXPECT_EQ((4ULL << 30) - 65536, beyond.blockStart);
    // The block just below 4 GiB is odd, so its data is the buffer's second half.
    EXPECT_EQ(plain::ValueBytes(2, buffer.data() + 65536, 65536, 0), beyond.value);
}

// ---- against the simulated archive file system ------------------------------------------------------

TEST(CheckValueFeed, RecordsReachTheSimulatedVolume)
{
    // Drive letter the simulated archive volume is added under.
    constexpr wchar_t E = L'E';
    struct Case
    {
        const char* name;
        std::vector<SimCheckLayout> layouts;
        uint64_t interval;
        const char* file;  // "*.tmp" lies outside the archiving group: no check values
    };
    const Case cases[] = {
        {"padded CRC-32C", {SimCheckLayout{0, true, 2, 4, true, 65536, 0}}, 0, "Media/a.mxf"},
        {"RS-CRC with points", {SimCheckLayout{0, true, 1, 4, false, 65536, 512}, SimCheckLayout{300000, true, 2, 4, true, 32768, 0}}, 150000, "Media/b.mxf"},
        {"outside the group", {SimCheckLayout{}}, 0, "Media/c.tmp"},
    };
    const auto data = RandomData(480000, 8);
    for (const Case& c : cases)
    {
        ArchiveSimHarness sim;
        SimVolumeState state = SimVolumeState::Default();
        state.layouts = c.layouts;
        state.checkValueInterval = c.interval;
        sim.AddArchiveVolume(E, state);
        sim.WriteFile(E, "Media/keep", "");
        // CREATE_NEW: each case has its own simulation, so the file does not exist yet.
        HANDLE file = CreateFileW(sim.LongPath(E, c.file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL);
        ASSERT_NE(INVALID_HANDLE_VALUE, file) << c.name;
        {
            CLBPCopier copier;
            copier.SetLocalHandle(file);
            CStatus status = Feed(copier, data, {131072});
            ASSERT_TRUE(status.IsOK()) << c.name << ": " << Utf8FromWide(status.ErrorMessage());
            ASSERT_TRUE(copier.CommitLocalFile(false).IsOK());
        }
        std::vector<plain::Layout> layouts;
        bool inGroup = std::string(c.file).find(".tmp") == std::string::npos;
        for (const auto& l : c.layouts)
            layouts.push_back(plain::Layout{l.from, l.present, l.kind, l.pad, l.blockSize, l.reduction});
        // A file outside the archiving group expects no record at all.
        auto expected = inGroup ? plain::Expected(data, layouts, c.interval) : std::vector<plain::Record>{};
        auto logged = sim.CheckValues(E);
        // Equal counts first, so the loop's indexing of expected stays in range.
        ASSERT_EQ(expected.size(), logged.size()) << c.name;
        for (size_t i = 0; i < logged.size(); ++i)
        {
            plain::Record r;
            r.kind = logged[i].kind;
            r.blockSize = logged[i].blockSize;
            r.reduction = logged[i].reduction;
            r.blockStart = logged[i].blockStart;
            r.value = logged[i].value;
            // Each logged record holds exactly one value of 4 bytes.
            EXPECT_EQ(1u, logged[i].valueCount);
            EXPECT_EQ(4u, logged[i].checkSize);
            EXPECT_TRUE(expected[i] == r) << c.name << " record " << i;
        }
    }
}

}  // namespace
