// Message layouts of the archive service socket, status translation, the older archive
// information form and the daemon's command line.
#include <gtest/gtest.h>
#include <functional>
#include "platform/PipeProtocol.h"
#include "service/TVServiceInterface.h"
#include "tools/archived/ArchiveDaemon.h"

using namespace tavpipe;

namespace {

std::vector<uint8_t> SampleRequest()
{
    const uint8_t input[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> m;
    // Eight input bytes 1..8, handle 7 and output length 336 give each field its own value, so an
    // offset mix-up shows in the checks.
    BuildRequest(m, RequestIdOfThread(0x1234), 7, 0x93058, input, sizeof input, 336);
    return m;
}

}  // namespace

TEST(PipeRequestLayout, FieldsSitAtTheirOffsets)
{
    std::vector<uint8_t> m = SampleRequest();
    // A request is a 36-byte header, the input and a zero trailer, 176 bytes plus the input in
    // all: 176 + 8 = 184, which is also the total written at offset 0. Offset 4 holds 17, the type
    // the parser insists on.
    ASSERT_EQ(m.size(), 8u + 176u);
    EXPECT_EQ(GetU32(&m[0]), 184u);
    EXPECT_EQ(GetU32(&m[4]), 17u);
    EXPECT_EQ(GetU64(&m[8]), 0x1234u);
    EXPECT_EQ(GetU32(&m[16]), 7u);
    // Offset 20 is reserved and must stay 0; the input fills 36..43 and the trailer runs from 44
    // to the end at 184, all zero.
    EXPECT_EQ(GetU32(&m[20]), 0u);
    EXPECT_EQ(GetU32(&m[24]), 0x93058u);
    EXPECT_EQ(GetU32(&m[28]), 8u);
    EXPECT_EQ(GetU32(&m[32]), 336u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(m[36 + i], i + 1);
    for (size_t i = 44; i < m.size(); ++i)
        ASSERT_EQ(m[i], 0) << "trailer byte at " << i;
}

TEST(PipeRequestLayout, IdIsTheThreadIdSignExtended)
{
    // The 32-bit thread id is widened by its sign bit: 0x7FFFFFFF keeps a zero upper word, while
    // 0x80000001 has its top bit set and fills the upper word with ones.
    EXPECT_EQ(RequestIdOfThread(0x7FFFFFFF), 0x7FFFFFFFull);
    EXPECT_EQ(RequestIdOfThread(0x80000001), 0xFFFFFFFF80000001ull);
}

TEST(PipeRequestLayout, BufferMayBeLargerThanTheMessage)
{
    std::vector<uint8_t> m;
    // The last argument sizes the buffer beyond the message; those extra bytes are not counted in
    // the total, which for a request without input is the bare 176.
    BuildRequest(m, 5, 0, 0x93000, nullptr, 0, 1336, 1336 + kAnswerSlack);
    EXPECT_EQ(m.size(), 1336u + kAnswerSlack);
    EXPECT_EQ(GetU32(&m[0]), 176u);  // the total counts only the message
}

TEST(PipeRequestLayout, WellFormedRequestParses)
{
    std::vector<uint8_t> m = SampleRequest();
    Request r;
    // An empty string from ParseRequest means success; any other string is the reason for refusal.
    EXPECT_EQ(ParseRequest(m.data(), m.size(), r), "");
    EXPECT_EQ(r.id, 0x1234u);
    EXPECT_EQ(r.handle, 7u);
    EXPECT_EQ(r.code, 0x93058u);
    EXPECT_EQ(r.inputLength, 8u);
    EXPECT_EQ(r.outputLength, 336u);
    EXPECT_EQ(r.input[0], 1);
}

struct MalformedCase
{
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
};

// Lets gtest print a case by its name instead of dumping the bytes of the std::function.
void PrintTo(const MalformedCase& c, std::ostream* os)
{
    *os << c.name;
}

class PipeRequestMalformed : public ::testing::TestWithParam<MalformedCase>
{
};

TEST_P(PipeRequestMalformed, IsRefused)
{
    std::vector<uint8_t> m = SampleRequest();
    // Each case spoils one field of an otherwise valid 184-byte request, so a refusal can only
    // come from that field.
    GetParam().spoil(m);
    Request r;
    EXPECT_NE(ParseRequest(m.data(), m.size(), r), "") << GetParam().name;
}

// TotalTooBig and TotalTooSmall set 185 and 183 against the real 184; InputLengthHuge is chosen so
// that 176 plus it wraps a 32-bit sum to exactly 0; IdNotSignExtended sets the upper word to 1
// while the low word 0x1234 has its sign bit clear.
INSTANTIATE_TEST_SUITE_P(
    Cases, PipeRequestMalformed,
    ::testing::Values(
        MalformedCase{"Short", [](std::vector<uint8_t>& m) { m.resize(100); }},
        MalformedCase{"WrongType", [](std::vector<uint8_t>& m) { PutU32(&m[4], 16); }},
        MalformedCase{"TotalTooBig", [](std::vector<uint8_t>& m) { PutU32(&m[0], 185); }},
        MalformedCase{"TotalTooSmall", [](std::vector<uint8_t>& m) { PutU32(&m[0], 183); }},
        MalformedCase{"InputLengthWrong", [](std::vector<uint8_t>& m) { PutU32(&m[28], 9); }},
        MalformedCase{"InputLengthHuge", [](std::vector<uint8_t>& m) { PutU32(&m[28], 0xFFFFFF50); }},
        MalformedCase{"OutputAboveLimit", [](std::vector<uint8_t>& m) { PutU32(&m[32], kMaxPayload + 1); }},
        MalformedCase{"ReservedSet", [](std::vector<uint8_t>& m) { PutU32(&m[20], 1); }},
        MalformedCase{"TrailerNotZero", [](std::vector<uint8_t>& m) { m.back() = 1; }},
        MalformedCase{"ZeroId", [](std::vector<uint8_t>& m) { PutU64(&m[8], 0); }},
        MalformedCase{"IdNotSignExtended", [](std::vector<uint8_t>& m) { PutU64(&m[8], 0x100001234ull); }},
        MalformedCase{"ExtraByte", [](std::vector<uint8_t>& m) { m.push_back(0); }}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST(PipeAnswerLayout, AnswerAndNotification)
{
    const uint8_t data[3] = {9, 8, 7};
    std::vector<uint8_t> a = BuildAnswer(0x4321, -5, data, 3);
    // An answer is a 16-byte header (64-bit id, status, data length) plus the data: 16 + 3 = 19
    // bytes. The id takes 8 bytes, so for 0x4321 the high word at 4 is 0.
    ASSERT_EQ(a.size(), 19u);
    EXPECT_EQ(GetU32(&a[0]), 0x4321u);
    EXPECT_EQ(GetU32(&a[4]), 0u);
    EXPECT_EQ((int32_t)GetU32(&a[8]), -5);
    EXPECT_EQ(GetU32(&a[12]), 3u);
    EXPECT_EQ(a[16], 9);
    Answer parsed;
    ASSERT_TRUE(ParseAnswer(a.data(), a.size(), parsed));
    EXPECT_EQ(parsed.id, 0x4321u);
    EXPECT_EQ(parsed.status, -5);
    EXPECT_EQ(parsed.dataLength, 3u);
    EXPECT_EQ(parsed.dataAvailable, 3u);
    // 15 bytes cannot hold the 16-byte header, so parsing fails.
    EXPECT_FALSE(ParseAnswer(a.data(), 15, parsed));

    // A notification uses id 0 and a 16-byte body that repeats its own length at 16 and carries 7
    // at 20 for kNotificationPipeClosed, 32 bytes in all.
    std::vector<uint8_t> n = BuildNotification(kNotificationPipeClosed);
    ASSERT_EQ(n.size(), 32u);
    EXPECT_EQ(GetU32(&n[0]), 0u);
    EXPECT_EQ(GetU32(&n[12]), 16u);
    EXPECT_EQ(GetU32(&n[16]), 16u);  // the body's own length
    EXPECT_EQ(GetU32(&n[20]), 7u);
}

struct NtCase
{
    uint32_t status;
    DWORD win32;
};

TEST(PipeStatusTranslation, NtStatusesBecomeWindowsCodes)
{
    // Facility-7 statuses carry the Windows code in their low 16 bits: 0xC0070020 gives 0x20 = 32
    // and 0xC0074E20 gives 0x4E20 = 20000. Statuses without a mapping, such as 0xC0FFEE01 and
    // 0xC0000000, fall back to 317.
    const NtCase cases[] = {
        {0xC000000D, 87},   {0xC0000022, 5},    {0xC0000120, 995}, {0xC0000225, 1168}, {0xC0000034, 2},
        {0xC0000017, 8},    {0xC0000023, 122},  {0x80000005, 234}, {0xC00000BB, 50},   {0xC000014B, 109},
        {0xC0070020, 32},   {0xC0074E20, 20000}, {0xC0FFEE01, 317}, {0xC0000000, 317},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Win32ErrorFromNtStatus((LONG)c.status), c.win32) << std::hex << c.status;
}

TEST(PipeStatusTranslation, ServiceNtModeRoundTrips)
{
    EXPECT_EQ(NtStatusFromWin32(87), 0xC000000Du);
    EXPECT_EQ(NtStatusFromWin32(1168), 0xC0000225u);
    // A code without a status of its own is packed as 0xC0070000 plus the code: 12345 = 0x3039
    // gives 0xC0073039.
    EXPECT_EQ(NtStatusFromWin32(12345), 0xC0073039u);
    for (DWORD code : {1u, 2u, 5u, 8u, 21u, 87u, 122u, 995u, 1168u, 12345u})
    {
        uint32_t nt = NtStatusFromWin32(code);
        // Every produced status has its top bit set, so it is negative as int32, and translating
        // it back must give the original code.
        EXPECT_LT((int32_t)nt, 0) << code;
        EXPECT_EQ(Win32ErrorFromNtStatus((LONG)nt), code);
    }
}

TEST(PipePeerPolicy, RootOrOwnUserOnly)
{
    struct
    {
        uint32_t peer, own;
        bool trusted;
    } cases[] = {{0, 1000, true}, {1000, 1000, true}, {1001, 1000, false}, {0, 0, true}, {65534, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsTrustedServiceUser(c.peer, c.own), c.trusted) << c.peer << " " << c.own;
}

// The archive interface turns the 816-byte form back into 1336 bytes with these ranges
// {target offset, source offset, length}; the service's older form must give every value back.
TEST(PipeOldArchiveInfo, EveryRangeComesBack)
{
    struct
    {
        uint32_t target, source, length;
    } const forward[] = {
        {0, 0, 128},     {256, 144, 4},   {260, 128, 4},   {264, 136, 4},   {268, 140, 4},   {280, 148, 4},
        {284, 152, 4},   {288, 156, 4},   {292, 160, 4},   {296, 164, 4},   {300, 168, 4},   {304, 172, 4},
        {312, 176, 128}, {440, 304, 128}, {952, 432, 128}, {1080, 560, 128}, {1208, 688, 128},
    };
    std::vector<uint8_t> record(kArchiveInfoLength);
    // Filling with i * 13 + 1 gives each byte within any 256-byte window its own value, since 13
    // is odd, so a range copied from a wrong offset mismatches.
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = (uint8_t)(i * 13 + 1);
    // The older buffer starts as 0xEE so any byte the conversion leaves untouched fails the zero
    // check below.
    std::vector<uint8_t> old(kOldArchiveInfoLength, 0xEE);
    OldArchiveInfoFromNew(record.data(), old.data());
    std::vector<bool> covered(old.size(), false);
    // Each range pairs length bytes at target in the 1336-byte record with source in the 816-byte
    // form; the last range ends at 688 + 128 = 816, the end of the older form.
    for (const auto& r : forward)
        for (uint32_t i = 0; i < r.length; ++i)
        {
            ASSERT_EQ(old[r.source + i], record[r.target + i]) << "target offset " << r.target + i;
            covered[r.source + i] = true;
        }
    for (size_t i = 0; i < old.size(); ++i)
    {
        // Bytes outside every range must be written as 0, not left as they were.
        if (!covered[i])
        {
            EXPECT_EQ(old[i], 0) << "unmapped byte " << i;
        }
    }
}

TEST(ArchiveDaemonOptions, SwitchesAreRead)
{
    // Every switch is given once with a value unlike its default, and --status takes code=status
    // in hex; there is no program name in front, so ParseOptions reads from the first element.
    const char* args[] = {"--socket", "/tmp/x/pipe", "--threads", "3", "--nt-status", "--old-archive-info",
                          "--status", "0x93054=0xC0000022", "--reverse", "8", "--drop-every", "2",
                          "--close-after", "5", "--notify-every", "3", "--oversize-every", "1",
                          "--bad-length-every", "4", "--wrong-id-every", "6", "--allow-uid", "1001",
                          "--log", "/tmp/x/log"};
    tavarchived::Options o;
    std::string error;
    ASSERT_TRUE(tavarchived::ParseOptions((int)(sizeof args / sizeof *args), const_cast<char**>(args), o, error))
        << error;
    EXPECT_EQ(o.socketPath, "/tmp/x/pipe");
    EXPECT_EQ(o.logPath, "/tmp/x/log");
    EXPECT_EQ(o.threads, 3u);
    EXPECT_TRUE(o.ntStatus);
    EXPECT_TRUE(o.oldArchiveInfo);
    ASSERT_EQ(o.fixedStatus.count(0x93054), 1u);
    EXPECT_EQ((uint32_t)o.fixedStatus[0x93054], 0xC0000022u);
    EXPECT_EQ(o.reverseBatch, 8u);
    EXPECT_EQ(o.dropEvery, 2u);
    EXPECT_EQ(o.closeAfter, 5u);
    EXPECT_EQ(o.notifyEvery, 3u);
    EXPECT_EQ(o.oversizeEvery, 1u);
    EXPECT_EQ(o.badLengthEvery, 4u);
    EXPECT_EQ(o.wrongIdEvery, 6u);
    ASSERT_EQ(o.allowedUids.size(), 1u);
    EXPECT_EQ(o.allowedUids[0], 1001u);
}

TEST(ArchiveDaemonOptions, BadArgumentsAreRefused)
{
    // Cases: a switch missing its value, zero or non-numeric threads, a status without '=' or with
    // non-hex parts, an unknown switch, a negative count and a non-numeric uid; each must also
    // fill error.
    const std::vector<std::vector<const char*>> cases = {
        {"--threads"}, {"--threads", "0"}, {"--threads", "x"}, {"--status", "0x93054"},
        {"--status", "a=b"}, {"--socket"}, {"--bogus"}, {"--reverse", "-1"}, {"--allow-uid", "me"},
    };
    for (const auto& c : cases)
    {
        tavarchived::Options o;
        std::string error;
        EXPECT_FALSE(tavarchived::ParseOptions((int)c.size(), const_cast<char**>(c.data()), o, error)) << c[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(ArchiveDaemonOptions, AnsweredCodes)
{
    // These six codes are the ones the daemon answers; neighbours such as 0x93004 and 0x93010, and
    // codes outside the 0x93 range such as 0x92000, are not.
    for (uint32_t code : {0x93000u, 0x93030u, 0x93034u, 0x93054u, 0x93058u, 0x93068u})
        EXPECT_TRUE(tavarchived::IsAnsweredCode(code)) << std::hex << code;
    for (uint32_t code : {0x93004u, 0x93010u, 0x93014u, 0x9319Fu, 0x92000u})
        EXPECT_FALSE(tavarchived::IsAnsweredCode(code)) << std::hex << code;
}
