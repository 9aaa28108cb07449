// Message layouts of the archive service's socket, shared by the daemon and its client.
// One request or answer is one SOCK_SEQPACKET message; integers are little-endian.
//
// Request (client -> service):
//   0  u32  total length: input length + 176
//   4  u32  message type, 17
//   8  u64  request id: the sending thread's id, sign-extended
//   16 u32  the caller's file handle value (0 for the archive as a whole)
//   20 u32  zero
//   24 u32  control code
//   28 u32  input length
//   32 u32  output length the caller can take
//   36 ...  input bytes, then 140 zero bytes
//
// Answer (service -> client):
//   0  u32  request id (low 32 bits); 0 marks a notification
//   4  u32  unused, zero
//   8  i32  status: 0 success, negative an NT status, positive a Windows error code
//   12 u32  data length
//   16 ...  data (a notification's body starts with its own 32-bit length)
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tavpipe {

constexpr uint32_t kRequestType = 17;
constexpr size_t kRequestHeader = 36;
constexpr size_t kRequestTrailer = 140;
constexpr size_t kRequestOverhead = kRequestHeader + kRequestTrailer;  // 176
constexpr size_t kAnswerHeader = 16;
// The client's receive buffer must hold the answer header and a little slack beyond the data.
constexpr size_t kAnswerSlack = 24;

// Every length a peer declares is checked against this before anything is allocated.
constexpr uint32_t kMaxPayload = 16u * 1024 * 1024;
constexpr size_t kMaxRequestMessage = kMaxPayload + kRequestOverhead;
constexpr size_t kMaxAnswerMessage = kMaxPayload + kAnswerHeader;

// The archive service's range of control codes.
constexpr uint32_t kFirstServiceCode = 0x93000;
constexpr uint32_t kLastServiceCode = 0x9319F;
inline bool IsServiceCode(uint32_t code) { return code >= kFirstServiceCode && code <= kLastServiceCode; }

// Notification body: u32 length (at least 16), u32 type, then type-specific bytes.
constexpr uint32_t kNotificationMinLength = 16;
constexpr uint32_t kNotificationPipeClosed = 7;

// NT statuses the service and client exchange.
constexpr int32_t kStatusCancelled = (int32_t)0xC0000120;
constexpr int32_t kStatusInvalidParameter = (int32_t)0xC000000D;

inline void PutU32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
inline void PutU64(uint8_t* p, uint64_t v)
{
    PutU32(p, (uint32_t)v);
    PutU32(p + 4, (uint32_t)(v >> 32));
}
inline uint32_t GetU32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t GetU64(const uint8_t* p) { return (uint64_t)GetU32(p) | ((uint64_t)GetU32(p + 4) << 32); }

struct Request
{
    uint64_t id = 0;
    uint32_t handle = 0;
    uint32_t code = 0;
    uint32_t outputLength = 0;
    const uint8_t* input = nullptr;  // points into the parsed message
    uint32_t inputLength = 0;
};

// Request id of a thread: its 32-bit id sign-extended, as the service echoes the low half.
inline uint64_t RequestIdOfThread(uint32_t threadId) { return (uint64_t)(int64_t)(int32_t)threadId; }

// Builds a request into `message`, which is sized to at least `minimumSize` bytes (the tail past
// the message is zero and not sent).
inline void BuildRequest(std::vector<uint8_t>& message, uint64_t id, uint32_t handle, uint32_t code,
                         const void* input, uint32_t inputLength, uint32_t outputLength, size_t minimumSize = 0)
{
    size_t total = (size_t)inputLength + kRequestOverhead;
    message.assign(total > minimumSize ? total : minimumSize, 0);
    uint8_t* p = message.data();
    PutU32(p + 0, (uint32_t)total);
    PutU32(p + 4, kRequestType);
    PutU64(p + 8, id);
    PutU32(p + 16, handle);
    PutU32(p + 20, 0);
    PutU32(p + 24, code);
    PutU32(p + 28, inputLength);
    PutU32(p + 32, outputLength);
    if (inputLength)
        std::memcpy(p + kRequestHeader, input, inputLength);
}

// Checks one received request message against the layout. Returns an empty text when it is well
// formed, else what is wrong with it.
inline std::string ParseRequest(const uint8_t* p, size_t size, Request& out)
{
    if (size < kRequestOverhead)
        return "message of " + std::to_string(size) + " bytes is shorter than 176";
    uint32_t total = GetU32(p);
    uint32_t type = GetU32(p + 4);
    out.id = GetU64(p + 8);
    out.handle = GetU32(p + 16);
    out.code = GetU32(p + 24);
    out.inputLength = GetU32(p + 28);
    out.outputLength = GetU32(p + 32);
    out.input = p + kRequestHeader;
    if (type != kRequestType)
        return "message type " + std::to_string(type) + " is not 17";
    if (total != size)
        return "total length " + std::to_string(total) + " differs from the " + std::to_string(size) + " bytes received";
    if (out.inputLength > kMaxPayload || (size_t)out.inputLength + kRequestOverhead != size)
        return "input length " + std::to_string(out.inputLength) + " does not match the message";
    if (out.outputLength > kMaxPayload)
        return "output length " + std::to_string(out.outputLength) + " is above the limit";
    if (GetU32(p + 20) != 0)
        return "reserved field at 20 is not zero";
    uint32_t low = (uint32_t)out.id;
    if (low == 0 || out.id != RequestIdOfThread(low))
        return "request id is not a sign-extended thread id";
    const uint8_t* tail = p + kRequestHeader + out.inputLength;
    for (size_t i = 0; i < kRequestTrailer; ++i)
        if (tail[i] != 0)
            return "trailer byte " + std::to_string(i) + " is not zero";
    return std::string();
}

struct Answer
{
    uint32_t id = 0;
    int32_t status = 0;
    uint32_t dataLength = 0;      // as declared
    const uint8_t* data = nullptr;
    size_t dataAvailable = 0;     // bytes of data actually in the message
};

inline std::vector<uint8_t> BuildAnswer(uint32_t id, int32_t status, const void* data, uint32_t dataLength)
{
    std::vector<uint8_t> message(kAnswerHeader + dataLength, 0);
    PutU32(message.data(), id);
    PutU32(message.data() + 8, (uint32_t)status);
    PutU32(message.data() + 12, dataLength);
    if (dataLength)
        std::memcpy(message.data() + kAnswerHeader, data, dataLength);
    return message;
}

inline std::vector<uint8_t> BuildNotification(uint32_t type, uint32_t bodyLength = kNotificationMinLength)
{
    if (bodyLength < kNotificationMinLength)
        bodyLength = kNotificationMinLength;
    std::vector<uint8_t> body(bodyLength, 0);
    PutU32(body.data(), bodyLength);
    PutU32(body.data() + 4, type);
    return BuildAnswer(0, 0, body.data(), bodyLength);
}

// False when the message is too short to hold an answer header.
inline bool ParseAnswer(const uint8_t* p, size_t size, Answer& out)
{
    if (size < kAnswerHeader)
        return false;
    out.id = GetU32(p);
    out.status = (int32_t)GetU32(p + 8);
    out.dataLength = GetU32(p + 12);
    out.data = p + kAnswerHeader;
    out.dataAvailable = size - kAnswerHeader;
    return true;
}

// NT statuses and the Windows codes they stand for. The client translates with this table; the
// service's NT-status mode answers the first status listed for a Windows code.
struct NtStatusMapping
{
    uint32_t ntStatus;
    uint32_t win32;
};
inline constexpr NtStatusMapping kNtStatusTable[] = {
    {0xC0000001, 31},    // unsuccessful -> ERROR_GEN_FAILURE
    {0xC0000002, 1},     // not implemented -> ERROR_INVALID_FUNCTION
    {0xC0000010, 1},     // invalid device request
    {0xC0000004, 24},    // info length mismatch -> ERROR_BAD_LENGTH
    {0xC0000008, 6},     // invalid handle
    {0xC000000D, 87},    // invalid parameter
    {0xC000000F, 2},     // no such file
    {0xC0000034, 2},     // object name not found
    {0xC000003A, 3},     // object path not found
    {0xC0000011, 38},    // end of file
    {0xC0000013, 21},    // no media in device -> ERROR_NOT_READY
    {0xC00000A3, 21},    // device not ready
    {0xC0000017, 8},     // no memory
    {0xC000009A, 1450},  // insufficient resources -> ERROR_NO_SYSTEM_RESOURCES
    {0xC0000022, 5},     // access denied
    {0xC0000023, 122},   // buffer too small
    {0x80000005, 234},   // buffer overflow -> ERROR_MORE_DATA
    {0x8000001A, 259},   // no more entries
    {0x80000011, 170},   // device busy
    {0xC0000043, 32},    // sharing violation
    {0xC0000035, 183},   // object name collision
    {0xC000007F, 112},   // disk full
    {0xC00000B5, 121},   // I/O timeout -> ERROR_SEM_TIMEOUT
    {0xC00000BB, 50},    // not supported
    {0xC000014B, 109},   // pipe broken
    {0xC00000E5, 1359},  // internal error
    {0xC0000120, 995},   // cancelled -> ERROR_OPERATION_ABORTED
    {0xC0000225, 1168},  // not found
    {0xC00000A2, 19},    // media write protected
};

// Windows code of an NT status: the table, then the NT form of a Windows code (facility 7);
// 317 (ERROR_MR_MID_NOT_FOUND) for a status that has no translation.
inline uint32_t Win32FromNtStatus(uint32_t ntStatus)
{
    for (const auto& m : kNtStatusTable)
        if (m.ntStatus == ntStatus)
            return m.win32;
    if ((ntStatus & 0xFFFF0000u) == 0xC0070000u)
        return ntStatus & 0xFFFFu;
    return 317;
}

// NT status of a Windows code, for a service that reports NT statuses.
inline uint32_t NtStatusFromWin32(uint32_t win32)
{
    for (const auto& m : kNtStatusTable)
        if (m.win32 == win32 && (m.ntStatus & 0xC0000000u) == 0xC0000000u)
            return m.ntStatus;
    return 0xC0070000u | (win32 & 0xFFFFu);
}

// The 816-byte archive information of older services, made from the 1336-byte record (and back in
// the archive interface's fallback). Ranges: {offset in 816 form, offset in 1336 form, length}.
struct ArchiveInfoRange
{
    uint32_t oldOffset;
    uint32_t newOffset;
    uint32_t length;
};
inline constexpr ArchiveInfoRange kArchiveInfoRanges[] = {
    {0, 0, 128},     {144, 256, 4},   {128, 260, 4},   {136, 264, 4},   {140, 268, 4},
    {148, 280, 4},   {152, 284, 4},   {156, 288, 4},   {160, 292, 4},   {164, 296, 4},
    {168, 300, 4},   {172, 304, 4},   {176, 312, 128}, {304, 440, 128}, {432, 952, 128},
    {560, 1080, 128}, {688, 1208, 128},
};
constexpr uint32_t kArchiveInfoLength = 1336;
constexpr uint32_t kOldArchiveInfoLength = 816;

inline void OldArchiveInfoFromNew(const uint8_t* record1336, uint8_t* out816)
{
    std::memset(out816, 0, kOldArchiveInfoLength);
    for (const auto& r : kArchiveInfoRanges)
        std::memcpy(out816 + r.oldOffset, record1336 + r.newOffset, r.length);
}

}  // namespace tavpipe
