// The field switches of the three partner services. Each class holds the storage of the fields
// its methods carry; the same switch writes and reads them, so a client marshals requests and
// reads answers while a server (the test server) does the opposite.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "partner/cvAPI/cvMarshal.h"

// Observer service methods (requests; the answer is the request + 1).
constexpr uint16_t MSHL_METHOD_GET_OBSERVER_VERSION = 100;
constexpr uint16_t MSHL_METHOD_GET_SRC_SERVERS = 104;
constexpr uint16_t MSHL_METHOD_GET_DEST_SERVERS = 106;
constexpr uint16_t MSHL_METHOD_REGISTER_CLIENT_TYPE = 174;
constexpr uint16_t MSHL_METHOD_GET_FIRST_SRC_MOVIES_V2 = 202;
constexpr uint16_t MSHL_METHOD_GET_FIRST_DEST_MOVIES_V2 = 204;
constexpr uint16_t MSHL_METHOD_GET_NEXT_MOVIES_V2 = 206;
constexpr uint16_t MSHL_METHOD_GET_MOVIE_V2 = 208;
constexpr uint16_t MSHL_METHOD_GET_SRC_SERVERS4 = 232;
constexpr uint16_t MSHL_METHOD_GET_DEST_SERVERS4 = 234;
// Sync service methods.
constexpr uint16_t MSHL_METHOD_GET_SERVER_LIST = 102;
constexpr uint16_t MSHL_METHOD_GET_PRIMARY_SERVER = 104;
// Callback service: the server's request for the client's instance identifier.
constexpr uint16_t MSHL_METHOD_GET_CLIENT_INSTANCE_UUID = 232;

// Interface identifiers of the three services.
constexpr uint16_t CV_INTERFACE_OBSERVER = 0x1000;
constexpr uint16_t CV_INTERFACE_CALLBACK = 0x2000;
constexpr uint16_t CV_INTERFACE_SYNC = 0x8000;

// Observer service: requests 100, 104, 106, 174, 202, 204, 206, 208, 232, 234 and their answers,
// each answer ending with the result.
class CVAPI_API cvObserver : public cvMarshalWendle
{
public:
    bool MarshalFields(uint16_t methodId, cvMarshalBuffer& buffer) override;

    // Request fields.
    int32_t m_volumeId = 0;
    int32_t m_batchSize = 0;
    int32_t m_movieId = 0;
    int32_t m_clientType = 0;
    // Answer fields.
    int32_t m_serverVersion = 0;
    std::vector<cvServer> m_servers;
    std::vector<cvServer4> m_servers4;
    std::vector<cvMovie> m_movies;
    cvMovie m_movie;
    int32_t m_result = 0;
};

// Sync service: 104 -> 105 (primary server name) and 102 -> 103 (names joined by "|").
class CVAPI_API cvMarshalClientSync : public cvMarshalWendle
{
public:
    bool MarshalFields(uint16_t methodId, cvMarshalBuffer& buffer) override;

    std::wstring m_primaryServer;
    std::wstring m_serverList;
    int32_t m_result = 0;
};

// Callback service: the notifications 202 to 230 and the exchange 232 -> 233.
class CVAPI_API cvObserverCB : public cvMarshalWendle
{
public:
    bool MarshalFields(uint16_t methodId, cvMarshalBuffer& buffer) override;

    int32_t m_identifier = 0;  // 202, 204
    std::vector<cvMovie> m_movies;
    int32_t m_movieId = 0;
    int32_t m_clipId = 0;
    int32_t m_firstPercent = 0;  // 206
    int32_t m_clipPercent = 0;
    uint64_t m_clipValue1 = 0;
    uint64_t m_clipValue2 = 0;
    uint32_t m_clipUnsigned = 0;
    int32_t m_clipFurther = 0;
    int32_t m_updateValue = 0;  // 207
    int32_t m_serverId = 0;     // 208
    int32_t m_serverState = 0;
    int32_t m_recordingValue = 0;  // 210
    uint8_t m_connectionFlag = 0;  // 214
    std::vector<cvMovieState> m_movieStates;  // 216
    int32_t m_resultCode = 0;  // 218, 222
    uint8_t m_failedFlag = 0;  // 218
    int32_t m_failedValue = 0;  // 222
    uint8_t m_stageFlag = 0;    // 229
    uint32_t m_stageWeight = 0;
    int32_t m_percent = 0;  // 230
    int32_t m_values[3] = {};  // 219, 221, 223, 224, 227
    uint64_t m_value64 = 0;    // 224
    uint8_t m_byte = 0;        // 224
    std::wstring m_instanceId;  // 233
};
