/*
 * Writes or reads the fields of one method of each service, chosen by method id, and returns false
 * for an id that service does not know. Requests with no fields return at once. On the observer
 * and sync services every answer ends with the call's result after its own fields, while callback
 * notifications carry no result.
 */
#include "partner/cvAPI/cvServices.h"

bool cvObserver::MarshalFields(uint16_t methodId, cvMarshalBuffer& buffer)
{
    switch (methodId)
    {
    // Requests with no fields: the version request and the four server listings.
    case 100: case 104: case 106: case 232: case 234:
        return true;
    case 101:
        // Answer 101: the server version, then the result.
        Int32(buffer, m_serverVersion);
        break;
    case 105: case 107:
        ServerList(buffer, m_servers);
        break;
    // The answers to 232 and 234 carry version 4 server records.
    case 233: case 235:
        Server4List(buffer, m_servers4);
        break;
    case 174:
        // Request 174 carries only the client type; its answer, 175, carries only the result.
        Enumeration(buffer, cvTag::ClientType, m_clientType);
        return true;
    case 175:
        break;
    // The first-batch requests carry the volume and then the batch size; 206, the next batch,
    // carries only the size.
    case 202: case 204:
        Int32(buffer, m_volumeId);
        Int32(buffer, m_batchSize);
        return true;
    case 206:
        Int32(buffer, m_batchSize);
        return true;
    // The answers to 202, 204 and 206 all carry a movie list.
    case 203: case 205: case 207:
        MovieList(buffer, m_movies);
        break;
    case 208:
        Int32(buffer, m_movieId);
        return true;
    case 209:
        Movie(buffer, m_movie);
        break;
    default:
        return false;
    }
    // Every answer ends with the call's result.
    Int32(buffer, m_result);
    return true;
}

bool cvMarshalClientSync::MarshalFields(uint16_t methodId, cvMarshalBuffer& buffer)
{
    switch (methodId)
    {
    // Both sync requests are empty; 103 answers 102 with the joined list, 105 answers 104 with the
    // primary server name.
    case 102: case 104:
        return true;
    case 103:
        String(buffer, m_serverList);
        break;
    case 105:
        String(buffer, m_primaryServer);
        break;
    default:
        return false;
    }
    Int32(buffer, m_result);
    return true;
}

bool cvObserverCB::MarshalFields(uint16_t methodId, cvMarshalBuffer& buffer)
{
    switch (methodId)
    {
    // Notifications are one-way, so no result follows their fields.
    case 202: case 204:
        Int32(buffer, m_identifier);
        MovieList(buffer, m_movies);
        break;
    case 206:
        Int32(buffer, m_movieId);
        Int32(buffer, m_clipId);
        Int32(buffer, m_firstPercent);
        Int32(buffer, m_clipPercent);
        Int64(buffer, m_clipValue1);
        Int64(buffer, m_clipValue2);
        UInt32(buffer, m_clipUnsigned);
        Int32(buffer, m_clipFurther);
        break;
    case 207:
        Int32(buffer, m_movieId);
        Int32(buffer, m_updateValue);
        break;
    case 208:
        Int32(buffer, m_serverId);
        Enumeration(buffer, cvTag::ServerState, m_serverState);
        break;
    case 210:
        Int32(buffer, m_movieId);
        Int32(buffer, m_clipId);
        Int32(buffer, m_recordingValue);
        break;
    // These five notifications carry only a movie id.
    case 212: case 213: case 225: case 226: case 228:
        Int32(buffer, m_movieId);
        break;
    case 214:
        Byte(buffer, m_connectionFlag);
        break;
    case 216:
        MovieStateList(buffer, m_movieStates);
        break;
    case 218:
        Int32(buffer, m_movieId);
        Int32(buffer, m_resultCode);
        Byte(buffer, m_failedFlag);
        break;
    case 222:
        Int32(buffer, m_movieId);
        Int32(buffer, m_failedValue);
        Int32(buffer, m_resultCode);
        break;
    case 229:
        Int32(buffer, m_movieId);
        Byte(buffer, m_stageFlag);
        UInt32(buffer, m_stageWeight);
        break;
    case 230:
        Int32(buffer, m_movieId);
        Int32(buffer, m_percent);
        break;
    case 219:
        // 219 and 224 carry all three values, but 221, 223 and 227 carry only the first two, so
        // m_values[2] keeps whatever an earlier notification left there.
        for (int32_t& value : m_values)
            Int32(buffer, value);
        break;
    case 221: case 223: case 227:
        Int32(buffer, m_values[0]);
        Int32(buffer, m_values[1]);
        break;
    case 224:
        for (int32_t& value : m_values)
            Int32(buffer, value);
        Int64(buffer, m_value64);
        Byte(buffer, m_byte);
        break;
    // 220 and the instance id request 232 carry no fields; 233 answers 232 with the instance id
    // string.
    case 220: case 232:
        break;
    case 233:
        String(buffer, m_instanceId);
        break;
    default:
        return false;
    }
    return true;
}
