// Check-value arithmetic: CRC-32C on both paths and the Reed-Solomon CRC, against plain
// bit-by-bit and polynomial-division forms written here.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "tests/transfer/PlainCheckValues.h"
#include "transfer/CheckValue.h"

namespace
{

uint32_t PlainCrc32c(const std::vector<uint8_t>& data)
{
    return plain::Crc32c(data.data(), data.size());
}

uint32_t PlainRsCrc(const std::vector<uint8_t>& data)
{
    return plain::RsCrc(data.data(), data.size());
}

// The text's bytes without a terminator: "123456789" gives nine.
std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Each byte value 0 to 255 once, in order.
std::vector<uint8_t> Counting()
{
    std::vector<uint8_t> v(256);
    for (int i = 0; i < 256; ++i)
        v[i] = static_cast<uint8_t>(i);
    return v;
}

// Forces the table path, or not, for its scope, keeping the previous setting Crc32cForceTable
// returns and restoring it when destroyed, so later tests see the path they started with.
class ForcedTablePath
{
public:
    explicit ForcedTablePath(bool force) : m_old(Crc32cForceTable(force)) {}
    ~ForcedTablePath() { Crc32cForceTable(m_old); }

private:
    bool m_old;
};

TEST(CheckValueArithmetic, Crc32cStandardCheckOnBothPaths)
{
    auto check = Bytes("123456789");
    // 0xE3069283 is the standard CRC-32C check value of "123456789".
    EXPECT_EQ(0xE3069283u, PlainCrc32c(check));
    EXPECT_EQ(0xE3069283u, Crc32cUpdateTable(0, check.data(), check.size()));
    EXPECT_EQ(0xE3069283u, Crc32cUpdateInstruction(0, check.data(), check.size()));
    // Through the dispatching Crc32cUpdate, once with the table path forced and once not.
    for (bool force : {false, true})
    {
        ForcedTablePath path(force);
        EXPECT_EQ(0xE3069283u, Crc32cUpdate(0, check.data(), check.size())) << "forced table " << force;
    }
}

TEST(CheckValueArithmetic, RsCrcKnownValues)
{
    struct Case
    {
        const char* what;
        std::vector<uint8_t> data;
        uint32_t expected;
    };
    const Case cases[] = {
        {"123456789", Bytes("123456789"), 0x4B4F673Au},
        {"bytes 0..255", Counting(), 0x8179A680u},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.expected, PlainRsCrc(c.data)) << c.what;
        EXPECT_EQ(c.expected, RsCrcUpdate(0, c.data.data(), c.data.size())) << c.what;
        EXPECT_EQ(c.expected, RsCrcUpdateBytewise(0, c.data.data(), c.data.size())) << c.what;
    }
    // From 0, zero bytes of any length give 0, odd tails and lengths past 65536 included.
    for (size_t n : {1u, 3u, 4u, 5u, 4096u, 65537u})
    {
        std::vector<uint8_t> zeros(n, 0);
        EXPECT_EQ(0u, RsCrcUpdate(0, zeros.data(), zeros.size())) << n << " zero bytes";
        BYTE value[4] = {};
        // The fourth argument counts zeros appended after the data; with no data and n zeros the
        // stored value stays all zero.
        ASSERT_EQ(0u, UpdateCheckValue(value, nullptr, 0, n, CHECK_KIND_RSCRC, 4));
        EXPECT_EQ(0, value[0] | value[1] | value[2] | value[3]);
    }
}

TEST(CheckValueArithmetic, RandomBuffersAgreeAcrossPaths)
{
    // A fixed seed makes each round reproducible.
    std::mt19937 random(20240611);
    for (int round = 0; round < 200; ++round)
    {
        // Lengths around the interleaved streams' sizes (3 x 8192, 3 x 256) and odd tails.
        size_t length = round < 100 ? random() % 1024 : random() % (3 * 8192 * 2 + 777);
        std::vector<uint8_t> data(length);
        for (auto& b : data)
            b = static_cast<uint8_t>(random());
        // An unaligned start as well.
        size_t skip = length ? random() % std::min<size_t>(length, 7) : 0;
        const uint8_t* p = data.data() + skip;
        size_t n = length - skip;
        std::vector<uint8_t> part(p, p + n);
        uint32_t plain = PlainCrc32c(part);
        ASSERT_EQ(plain, Crc32cUpdateTable(0, p, n)) << "length " << n;
        ASSERT_EQ(plain, Crc32cUpdateInstruction(0, p, n)) << "length " << n;
        ASSERT_EQ(RsCrcUpdateBytewise(0, p, n), RsCrcUpdate(0, p, n)) << "length " << n;
        // The plain Reed-Solomon form is compared below 2048 bytes only; longer inputs are checked
        // against the bytewise path above.
        if (n < 2048)
        {
            ASSERT_EQ(PlainRsCrc(part), RsCrcUpdate(0, p, n)) << "length " << n;
        }
        // Continuing a value over a split gives the value of the whole.
        size_t cut = n ? random() % n : 0;
        ASSERT_EQ(plain, Crc32cUpdate(Crc32cUpdate(0, p, cut), p + cut, n - cut));
        ASSERT_EQ(RsCrcUpdate(0, p, n), RsCrcUpdate(RsCrcUpdate(0, p, cut), p + cut, n - cut));
    }
}

TEST(CheckValueArithmetic, UpdateStoresEachKindInItsByteOrder)
{
    auto check = Bytes("123456789");
    BYTE rs[4] = {};
    ASSERT_EQ(0u, UpdateCheckValue(rs, check.data(), check.size(), 0, CHECK_KIND_RSCRC, 4));
    const BYTE rsExpected[4] = {0x4B, 0x4F, 0x67, 0x3A};  // big-endian
    EXPECT_EQ(0, memcmp(rs, rsExpected, 4));

    BYTE crc[4] = {};
    // Fed as 5 then 4 bytes, the second call continuing from the value the first stored.
    ASSERT_EQ(0u, UpdateCheckValue(crc, check.data(), 5, 0, CHECK_KIND_CRC32C, 4));
    ASSERT_EQ(0u, UpdateCheckValue(crc, check.data() + 5, 4, 0, CHECK_KIND_CRC32C, 4));
    uint32_t native;
    memcpy(&native, crc, 4);
    EXPECT_EQ(0xE3069283u, native);

    // Data followed by zeros equals the data padded with zeros.
    std::vector<uint8_t> padded = check;
    padded.resize(check.size() + 10000, 0);
    BYTE withZeros[4] = {};
    // The 10000 zeros come through the count argument, with no buffer of zeros.
    ASSERT_EQ(0u, UpdateCheckValue(withZeros, check.data(), check.size(), 10000, CHECK_KIND_CRC32C, 4));
    memcpy(&native, withZeros, 4);
    EXPECT_EQ(PlainCrc32c(padded), native);
    BYTE rsZeros[4] = {};
    ASSERT_EQ(0u, UpdateCheckValue(rsZeros, check.data(), check.size(), 10000, CHECK_KIND_RSCRC, 4));
    // Read back big-endian, as stored.
    uint32_t rsValue = (uint32_t(rsZeros[0]) << 24) | (uint32_t(rsZeros[1]) << 16) | (uint32_t(rsZeros[2]) << 8) | rsZeros[3];
    EXPECT_EQ(PlainRsCrc(padded), rsValue);
}

TEST(CheckValueArithmetic, UnknownKindOrSizeIsInvalidParameter)
{
    BYTE value[8] = {};
    const struct
    {
        BYTE kind;
        DWORD size;
    } bad[] = {{0, 4}, {3, 4}, {255, 4}, {1, 2}, {2, 8}, {1, 0}};
    for (const auto& b : bad)
        EXPECT_EQ(ERROR_INVALID_PARAMETER, UpdateCheckValue(value, "x", 1, 0, b.kind, b.size))
            << int(b.kind) << "/" << b.size;
}

}  // namespace
