// Identifiers in the Windows GUID layout, made from time-based UUIDs.
#pragma once
#include <cstdint>
#include "platform/WinTypes.h"

struct GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

constexpr LONG RPC_S_OK = 0;
// A UUID from the clock and the node: identifiers made one after the other sort in time order,
// as the platform's sequential identifiers do. RPC_S_OK, or ERROR_INVALID_PARAMETER for null.
TAVPLATFORM_API LONG UuidCreateSequential(GUID* uuid);
