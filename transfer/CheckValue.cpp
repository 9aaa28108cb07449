// Check values of Logical Block Protection. Both CRCs are linear over GF(2), so a register
// processed over n further zero bytes is a fixed linear map of it: that builds the sliced
// tables of the Reed-Solomon CRC and the shift tables that join CRC-32C's interleaved streams.
#include "transfer/CheckValue.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace
{

// ---- GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1 --------------------------------------------------

uint8_t GfMultiply(uint8_t a, uint8_t b)
{
    // Shift-and-add multiplication: each set bit of b adds the current a, and a is doubled each
    // round, reducing by 0x1D whenever its top bit falls out. 0x1D is the polynomial x^8 + x^4 +
    // x^3 + x^2 + 1 without its x^8 term. Example: 0x80 times 2 doubles 0x80 to 0x1D, and that
    // becomes the product.
    uint8_t product = 0;
    while (b)
    {
        if (b & 1)
            product ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
        b >>= 1;
    }
    return product;
}

// a^exponent by repeated multiplication by 2 (the element a). The cost is linear in exponent,
// which is acceptable because it runs only while the tables are built.
uint8_t GfPower(unsigned exponent)
{
    uint8_t value = 1;
    for (unsigned i = 0; i < exponent; ++i)
        value = GfMultiply(value, 2);
    return value;
}

struct RsTables
{
    uint32_t byteTable[256];  // b times the generator's lower terms (a^201, a^246, a^201, 1)
    uint32_t slice[4][256];   // slice[k][x]: the register x << 8k after four zero bytes
};

uint32_t RsStepBytewise(const uint32_t* table, uint32_t crc, uint8_t byte)
{
    // Most significant byte first: the register's top byte, combined with the data byte, is the
    // feedback. The generator's x^4 term leaves the register, so only its four lower coefficients,
    // taken from the table, are folded back in.
    return (crc << 8) ^ table[(crc >> 24) ^ byte];
}

const RsTables& Rs()
{
    // A function-local static, so the tables are built once, on first use; C++11 makes that
    // initialization thread-safe.
    static const RsTables tables = [] {
        RsTables t{};
        // The generator is symmetric, so its x^3 and x term share a^201.
        const uint8_t g3 = GfPower(201), g2 = GfPower(246), g1 = GfPower(201);
        for (unsigned b = 0; b < 256; ++b)
        {
            uint8_t x = static_cast<uint8_t>(b);
            t.byteTable[b] = (uint32_t(GfMultiply(x, g3)) << 24) | (uint32_t(GfMultiply(x, g2)) << 16) |
                             (uint32_t(GfMultiply(x, g1)) << 8) | x;
        }
        for (unsigned k = 0; k < 4; ++k)
        {
            for (unsigned x = 0; x < 256; ++x)
            {
                // By linearity, the register after four data bytes is the XOR of these entries,
                // one for each byte of (register XOR data word).
                uint32_t crc = uint32_t(x) << (8 * k);
                for (int i = 0; i < 4; ++i)
                    crc = RsStepBytewise(t.byteTable, crc, 0);
                t.slice[k][x] = crc;
            }
        }
        return t;
    }();
    return tables;
}

// ---- CRC-32C -------------------------------------------------------------------------------------

constexpr uint32_t CRC32C_POLY = 0x82F63B78;  // reflected Castagnoli
// Stream lengths of the interleaved instruction path. Example: 30000 bytes give one 24576-byte
// long block, seven 768-byte short blocks, then six 8-byte steps and nothing left.
constexpr size_t LONG_STREAM = 8192;
constexpr size_t SHORT_STREAM = 256;

struct CrcTables
{
    uint32_t slice[8][256];      // slice-by-8 of the reflected register
    uint32_t shiftLong[4][256];  // the register after LONG_STREAM zero bytes, by byte of it
    uint32_t shiftShort[4][256];
    // Stays false off x86-64, so the instruction path is never taken there.
    bool instruction = false;
};

// Filled by BuildCrcTables under g_crcOnce. RawTable reads it directly, so each public path calls
// Crc() before it uses the tables.
CrcTables g_crc;
std::once_flag g_crcOnce;
std::atomic<bool> g_forceTable{false};

// Raw registers (no inversion) from here on.
uint32_t RawTable(uint32_t crc, const uint8_t* p, size_t n)
{
    const auto& s = g_crc.slice;
    while (n >= 8)
    {
        uint32_t lo, hi;
        memcpy(&lo, p, 4);
        memcpy(&hi, p + 4, 4);
        // The first data byte is the farthest from the end of the 8-byte group, so it goes through
        // the table of seven further bytes (s[7]), and the last byte goes through s[0].
        lo ^= crc;  // little-endian host: the register's low byte meets the first data byte
        crc = s[7][lo & 0xFF] ^ s[6][(lo >> 8) & 0xFF] ^ s[5][(lo >> 16) & 0xFF] ^ s[4][lo >> 24] ^
              s[3][hi & 0xFF] ^ s[2][(hi >> 8) & 0xFF] ^ s[1][(hi >> 16) & 0xFF] ^ s[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    // Fewer than 8 bytes remain; they are processed one byte per step.
    while (n--)
        crc = (crc >> 8) ^ s[0][(crc ^ *p++) & 0xFF];
    return crc;
}

// Applies a precomputed linear map to the register, one byte of the register at a time.
uint32_t Shift(const uint32_t (&table)[4][256], uint32_t crc)
{
    return table[0][crc & 0xFF] ^ table[1][(crc >> 8) & 0xFF] ^ table[2][(crc >> 16) & 0xFF] ^
           table[3][crc >> 24];
}

// Bit i's image after zeros zero bytes is found through RawTable. An entry for byte value x in
// byte k is the XOR of the images of x's set bits; for example, 0x05 in byte 1 gives
// bit[8]^bit[10]. zeros must not exceed LONG_STREAM, the length of the zero buffer.
void BuildShift(uint32_t (&table)[4][256], size_t zeros)
{
    static const uint8_t zero[LONG_STREAM] = {};
    uint32_t bit[32];
    for (int i = 0; i < 32; ++i)
        bit[i] = RawTable(uint32_t(1) << i, zero, zeros);
    for (int k = 0; k < 4; ++k)
    {
        for (unsigned x = 0; x < 256; ++x)
        {
            uint32_t value = 0;
            for (int b = 0; b < 8; ++b)
            {
                if (x & (1u << b))
                    value ^= bit[8 * k + b];
            }
            table[k][x] = value;
        }
    }
}

void BuildCrcTables()
{
    // The reflected bit-at-a-time register after one byte: slice[0].
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t crc = i;
        for (int b = 0; b < 8; ++b)
            crc = (crc >> 1) ^ ((crc & 1) ? CRC32C_POLY : 0);
        g_crc.slice[0][i] = crc;
    }
    for (int k = 1; k < 8; ++k)
    {
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t prev = g_crc.slice[k - 1][i];
            // slice[k] is slice[k-1] carried over one more zero byte.
            g_crc.slice[k][i] = (prev >> 8) ^ g_crc.slice[0][prev & 0xFF];
        }
    }
    // Runs only after every slice exists, because BuildShift runs RawTable, which reads them.
    BuildShift(g_crc.shiftLong, LONG_STREAM);
    BuildShift(g_crc.shiftShort, SHORT_STREAM);
#if defined(__x86_64__)
    // Initializes the processor data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    g_crc.instruction = __builtin_cpu_supports("sse4.2");
#endif
}

const CrcTables& Crc()
{
    // Concurrent first callers wait until the single build has finished.
    std::call_once(g_crcOnce, BuildCrcTables);
    return g_crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t RawInstruction(uint32_t crc, const uint8_t* p, size_t n)
{
    // 64 bits wide because the 8-byte CRC32 builtin takes and returns a 64-bit register; the upper
    // half stays zero.
    uint64_t c0 = crc;
    // Three independent streams keep the instruction's pipeline full; their registers are joined
    // by shifting the earlier ones over the later streams' length.
    for (size_t stream : {LONG_STREAM, SHORT_STREAM})
    {
        const auto& shift = stream == LONG_STREAM ? g_crc.shiftLong : g_crc.shiftShort;
        while (n >= 3 * stream)
        {
            // Streams 1 and 2 start from a zero register. CRC linearity lets a register that
            // started at zero be XORed in after the earlier register has been shifted over the
            // later stream's length.
            uint64_t c1 = 0, c2 = 0;
            const uint8_t* p1 = p + stream;
            const uint8_t* p2 = p + 2 * stream;
            for (size_t i = 0; i < stream; i += 8)
            {
                uint64_t v0, v1, v2;
                memcpy(&v0, p + i, 8);
                memcpy(&v1, p1 + i, 8);
                memcpy(&v2, p2 + i, 8);
                c0 = __builtin_ia32_crc32di(c0, v0);
                c1 = __builtin_ia32_crc32di(c1, v1);
                c2 = __builtin_ia32_crc32di(c2, v2);
            }
            // Stream 0 is shifted over stream 1's length, joined with c1, then shifted over stream
            // 2's length and joined with c2. All three streams are the same length, so one table
            // serves both shifts.
            uint32_t joined = Shift(shift, static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
            c0 = Shift(shift, joined) ^ static_cast<uint32_t>(c2);
            p += 3 * stream;
            n -= 3 * stream;
        }
    }
    // Fewer than 768 bytes remain here.
    while (n >= 8)
    {
        uint64_t v;
        memcpy(&v, p, 8);
        c0 = __builtin_ia32_crc32di(c0, v);
        p += 8;
        n -= 8;
    }
    uint32_t c = static_cast<uint32_t>(c0);
    while (n--)
        c = __builtin_ia32_crc32qi(c, *p++);
    return c;
}
#endif

}  // namespace

uint32_t RsCrcUpdateBytewise(uint32_t crc, const void* data, size_t length)
{
    const uint32_t* table = Rs().byteTable;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i)
        crc = RsStepBytewise(table, crc, p[i]);
    return crc;
}

uint32_t RsCrcUpdate(uint32_t crc, const void* data, size_t length)
{
    const RsTables& t = Rs();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length >= 4)
    {
        // The four data bytes are loaded big-endian, most significant byte first, to match the
        // register.
        uint32_t v = crc ^ ((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
        crc = t.slice[3][v >> 24] ^ t.slice[2][(v >> 16) & 0xFF] ^ t.slice[1][(v >> 8) & 0xFF] ^ t.slice[0][v & 0xFF];
        p += 4;
        length -= 4;
    }
    while (length--)
        crc = RsStepBytewise(t.byteTable, crc, *p++);
    return crc;
}

bool Crc32cHasInstruction()
{
    return Crc().instruction;
}

bool Crc32cForceTable(bool force)
{
    return g_forceTable.exchange(force);
}

uint32_t Crc32cUpdateTable(uint32_t crc, const void* data, size_t length)
{
    Crc();
    // The inversion before and after makes a value of 0 start the standard CRC-32C; because the
    // two inversions cancel, one call's result continues in the next call.
    return ~RawTable(~crc, static_cast<const uint8_t*>(data), length);
}

uint32_t Crc32cUpdateInstruction(uint32_t crc, const void* data, size_t length)
{
#if defined(__x86_64__)
    if (Crc().instruction)
        return ~RawInstruction(~crc, static_cast<const uint8_t*>(data), length);
#endif
    // Used when the build is not for x86-64 or the processor lacks SSE4.2.
    return Crc32cUpdateTable(crc, data, length);
}

uint32_t Crc32cUpdate(uint32_t crc, const void* data, size_t length)
{
    // A relaxed load is enough: the flag orders no other data.
    if (g_forceTable.load(std::memory_order_relaxed))
        return Crc32cUpdateTable(crc, data, length);
    return Crc32cUpdateInstruction(crc, data, length);
}

DWORD UpdateCheckValue(BYTE* value, const void* data, size_t length, size_t zeros, BYTE kind, DWORD size)
{
    static const BYTE zero[4096] = {};
    // Only 4-byte values of the two known kinds are accepted; the value is not touched otherwise.
    if (size != 4 || (kind != CHECK_KIND_RSCRC && kind != CHECK_KIND_CRC32C))
        return ERROR_INVALID_PARAMETER;
    if (kind == CHECK_KIND_RSCRC)
    {
        // The Reed-Solomon value is stored big-endian; with no data and no zeros, the same bytes
        // are written back.
        uint32_t crc = (uint32_t(value[0]) << 24) | (uint32_t(value[1]) << 16) | (uint32_t(value[2]) << 8) | value[3];
        crc = RsCrcUpdate(crc, data, length);
        // Zero bytes are fed in chunks of the 4096-byte buffer. Example: 10000 zeros go in as
        // 4096, 4096 and 1808.
        for (size_t left = zeros; left > 0;)
        {
            size_t n = left < sizeof(zero) ? left : sizeof(zero);
            crc = RsCrcUpdate(crc, zero, n);
            left -= n;
        }
        value[0] = static_cast<BYTE>(crc >> 24);
        value[1] = static_cast<BYTE>(crc >> 16);
        value[2] = static_cast<BYTE>(crc >> 8);
        value[3] = static_cast<BYTE>(crc);
        return 0;
    }
    uint32_t crc;
    // CRC-32C is stored in native byte order.
    memcpy(&crc, value, 4);
    crc = Crc32cUpdate(crc, data, length);
    for (size_t left = zeros; left > 0;)
    {
        size_t n = left < sizeof(zero) ? left : sizeof(zero);
        crc = Crc32cUpdate(crc, zero, n);
        left -= n;
    }
    memcpy(value, &crc, 4);
    return 0;
}
