// Identifiers in the Windows UUID layout (the fields of a GUID), made from time-based UUIDs.
// A struct of its own: the service's class-object layer keeps its own GUID.
#pragma once
#include <cstdint>
#include "platform/WinTypes.h"

struct UUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

constexpr LONG RPC_S_OK = 0;
// An identifier from the clock and the node: identifiers made one after the other sort in time order,
// as the platform's sequential identifiers do. RPC_S_OK, or ERROR_INVALID_PARAMETER for null.
TAVPLATFORM_API LONG UuidCreateSequential(UUID* uuid);
