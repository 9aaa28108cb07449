// Plain forms of the check values and of the block cutting, written for the tests from the
// definitions alone: bit by bit, by polynomial division, one block at a time.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace plain
{

inline uint32_t Crc32c(const uint8_t* data, size_t n, size_t zeros = 0)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n + zeros; ++i)
    {
        crc ^= i < n ? data[i] : 0;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78 : crc >> 1;
    }
    return ~crc;
}

struct Field
{
    uint8_t exp[512];
    int log[256];
    Field()
    {
        unsigned x = 1;
        for (int i = 0; i < 255; ++i)
        {
            exp[i] = static_cast<uint8_t>(x);
            log[x] = i;
            x <<= 1;
            if (x & 0x100)
                x ^= 0x11D;
        }
        for (int i = 255; i < 512; ++i)
            exp[i] = exp[i - 255];
        log[0] = -1;
    }
    uint8_t Mul(uint8_t a, uint8_t b) const { return (a && b) ? exp[log[a] + log[b]] : 0; }
};

// The remainder of data(x) * x^4 divided by the generator, by long division.
inline uint32_t RsCrc(const uint8_t* data, size_t n, size_t zeros = 0)
{
    static const Field f;
    const uint8_t g[5] = {1, f.exp[201], f.exp[246], f.exp[201], 1};
    std::vector<uint8_t> r(data, data + n);
    r.resize(n + zeros + 4, 0);
    for (size_t i = 0; i < n + zeros; ++i)
    {
        uint8_t lead = r[i];
        if (!lead)
            continue;
        for (int j = 0; j < 5; ++j)
            r[i + j] ^= f.Mul(lead, g[j]);
    }
    size_t e = n + zeros;
    return (uint32_t(r[e]) << 24) | (uint32_t(r[e + 1]) << 16) | (uint32_t(r[e + 2]) << 8) | r[e + 3];
}

// The four value bytes as the record carries them: RS-CRC big-endian, CRC-32C native.
inline std::vector<uint8_t> ValueBytes(uint8_t kind, const uint8_t* data, size_t n, size_t zeros)
{
    std::vector<uint8_t> bytes(4);
    if (kind == 1)
    {
        uint32_t v = RsCrc(data, n, zeros);
        bytes = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    }
    else
    {
        uint32_t v = Crc32c(data, n, zeros);
        memcpy(bytes.data(), &v, 4);
    }
    return bytes;
}

struct Layout
{
    uint64_t from = 0;
    bool present = true;
    uint8_t kind = 2;
    bool pad = true;
    uint32_t blockSize = 65536;
    uint32_t reduction = 0;
};

struct Record
{
    uint8_t kind = 0;
    uint32_t blockSize = 0;
    uint32_t reduction = 0;
    uint64_t blockStart = 0;
    std::vector<uint8_t> value;
    bool operator==(const Record& o) const
    {
        return kind == o.kind && blockSize == o.blockSize && reduction == o.reduction && blockStart == o.blockStart &&
               value == o.value;
    }
};

// The records a file of the data gets: layout points at 0 and every interval; each segment
// between points is cut into blocks, the first one shorter by the reduction; a short block is
// padded with zeros when the layout asks; without padding the next block starts a whole block on.
inline std::vector<Record> Expected(const std::vector<uint8_t>& data, const std::vector<Layout>& layouts,
                                    uint64_t interval)
{
    std::vector<Record> records;
    uint64_t blockStart = 0;
    const uint64_t total = data.size();
    for (uint64_t point = 0; point < total; point = interval ? point + interval : total)
    {
        const Layout* layout = nullptr;
        for (const Layout& l : layouts)
        {
            if (l.from <= point)
                layout = &l;
        }
        const uint64_t end = interval ? std::min(total, point + interval) : total;
        if (!layout || !layout->present || layout->kind == 0)
            continue;
        bool first = true;
        for (uint64_t at = point; at < end;)
        {
            uint64_t length = layout->blockSize - (first ? layout->reduction : 0);
            uint64_t n = std::min(length, end - at);
            uint64_t zeros = layout->pad ? length - n : 0;
            Record r;
            r.kind = layout->kind;
            r.blockSize = layout->blockSize;
            r.reduction = layout->reduction;
            r.blockStart = blockStart;
            r.value = ValueBytes(layout->kind, data.data() + at, n, zeros);
            records.push_back(r);
            blockStart += layout->pad ? n : length;
            at += n;
            first = false;
        }
    }
    return records;
}

}  // namespace plain
