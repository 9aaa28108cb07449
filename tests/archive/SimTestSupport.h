// Byte helpers for the archive tests: building inputs and the exact outputs expected.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "platform/DeviceControl.h"
#include "platform/Files.h"

// A zero-filled byte buffer that grows on demand. Its setters write little-endian values at a
// given offset and return the buffer, so they chain.
class Bytes
{
public:
    explicit Bytes(size_t size = 0) : m_data(size, 0) {}
    Bytes& U8(size_t at, uint8_t v)
    {
        // Growing first means a write past the end extends the buffer with zeros instead of
        // failing. For example, Bytes(4).U8(6, 1) leaves 7 bytes.
        Fit(at + 1);
        m_data[at] = v;
        return *this;
    }
    Bytes& U16(size_t at, uint16_t v)
    {
        // Byte i takes bits 8i to 8i+7. For example, 0x1234 at offset 0 gives 0x34 then 0x12.
        for (int i = 0; i < 2; ++i)
            U8(at + i, (uint8_t)(v >> (8 * i)));
        return *this;
    }
    Bytes& U32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            U8(at + i, (uint8_t)(v >> (8 * i)));
        return *this;
    }
    Bytes& U64(size_t at, uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            U8(at + i, (uint8_t)(v >> (8 * i)));
        return *this;
    }
    // UTF-16LE text without its terminator (the zero bytes around it are the buffer's).
    Bytes& Text(size_t at, const std::wstring& text)
    {
        for (size_t i = 0; i < text.size(); ++i)
            U16(at + 2 * i, (uint16_t)text[i]);
        return *this;
    }
    const std::vector<uint8_t>& Data() const { return m_data; }
    operator const std::vector<uint8_t>&() const { return m_data; }

private:
    void Fit(size_t size)
    {
        if (m_data.size() < size)
            m_data.resize(size, 0);
    }
    std::vector<uint8_t> m_data;
};

// The vector must hold at least at + 4 bytes; no bounds check is made.
inline uint32_t ReadU32(const std::vector<uint8_t>& b, size_t at)
{
    return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

inline uint64_t ReadU64(const std::vector<uint8_t>& b, size_t at)
{
    // The low word comes first, matching the little-endian writers.
    return (uint64_t)ReadU32(b, at) | ((uint64_t)ReadU32(b, at + 4) << 32);
}

// The path form of the archive-file information: u16 byte length, the path from offset 2.
inline std::vector<uint8_t> PathInput(const std::wstring& path, size_t size = 524)
{
    Bytes b(size);
    // The length is in bytes. For example, L"ab" stores 4, then 'a',0,'b',0 from offset 2, and the
    // remaining bytes stay zero.
    b.U16(0, (uint16_t)(path.size() * 2)).Text(2, path);
    return b;
}

struct ControlAnswer
{
    bool ok = false;
    DWORD error = 0;
    DWORD returned = 0;
    std::vector<uint8_t> out;
};

inline ControlAnswer Control(HANDLE h, DWORD code, const std::vector<uint8_t>& in, DWORD outLength)
{
    ControlAnswer a;
    // Prefilling with 0xCD lets a test tell bytes the call never wrote from bytes it wrote as
    // zero.
    a.out.assign(outLength, 0xCD);
    // An empty input or a zero output length passes a null pointer rather than an empty buffer's
    // address.
    a.ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), (DWORD)in.size(),
                           outLength ? a.out.data() : nullptr, outLength, &a.returned) != FALSE;
    a.error = a.ok ? 0 : GetLastError();
    return a;
}
