// Check values of Logical Block Protection: the Reed-Solomon CRC of ECMA-319 and CRC-32C.
#pragma once
#include <cstddef>
#include <cstdint>
#include "transfer/Haulwick.h"

constexpr BYTE CHECK_KIND_NONE = 0;
constexpr BYTE CHECK_KIND_RSCRC = 1;
constexpr BYTE CHECK_KIND_CRC32C = 2;

// Updates a running check value over length data bytes, then over zeros zero bytes.
// Kind 1, size 4: the Reed-Solomon CRC, value stored big-endian. Kind 2, size 4: CRC-32C, value
// stored as a native 32-bit number (inverted before and after the update, so a value starting
// at 0 gives the standard CRC-32C). Any other kind or size: ERROR_INVALID_PARAMETER (87), else 0.
HAULWICK_API DWORD UpdateCheckValue(BYTE* value, const void* data, size_t length, size_t zeros, BYTE kind,
                                    DWORD size);

// The Reed-Solomon CRC (GF(2^8) with x^8+x^4+x^3+x^2+1, generator x^4 + a^201 x^3 + a^246 x^2 +
// a^201 x + 1, most significant byte first, initial 0, no inversion), continued from crc.
HAULWICK_API uint32_t RsCrcUpdate(uint32_t crc, const void* data, size_t length);
// The byte-wise form of the same, for comparison.
HAULWICK_API uint32_t RsCrcUpdateBytewise(uint32_t crc, const void* data, size_t length);

// CRC-32C continued from a standard CRC-32C value (the inversions are inside:
// Crc32cUpdate(0, "123456789", 9) == 0xE3069283). Uses the processor's CRC32 instruction when
// present, else tables.
HAULWICK_API uint32_t Crc32cUpdate(uint32_t crc, const void* data, size_t length);
// The two paths, for comparison; the instruction path falls back to tables without SSE4.2.
HAULWICK_API uint32_t Crc32cUpdateTable(uint32_t crc, const void* data, size_t length);
HAULWICK_API uint32_t Crc32cUpdateInstruction(uint32_t crc, const void* data, size_t length);
HAULWICK_API bool Crc32cHasInstruction();
// Forces the table path in Crc32cUpdate (tests); returns the previous setting.
HAULWICK_API bool Crc32cForceTable(bool force);
