#include "platform/Uuid.h"
#include <uuid/uuid.h>
#include "platform/WinError.h"

LONG UuidCreateSequential(GUID* uuid)
{
    if (!uuid)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    uuid_t bytes;
    uuid_generate_time(bytes);
    // libuuid gives the fields in network order; the GUID keeps its first three as numbers.
    uuid->Data1 = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                  (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    uuid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    uuid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        uuid->Data4[i] = bytes[8 + i];
    return RPC_S_OK;
}
