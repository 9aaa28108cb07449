/*
 * Receives the partner's callback frames on a socket server bound to an instance-adjusted port and
 * turns them into calls on a registered CWendleAPIBase. Dispatch accepts only a fixed set of
 * method ids and decodes the body into this object's members. It answers the client-instance
 * request itself with method 233 and otherwise passes the decoded members to the handler read from
 * m_api. ReceiverEnded reports a lost callback link to the same handler.
 */
#include "partner/cvAPI/cvObserverCBServerAPI.h"
#include <cstdio>
#include "partner/CorvaneLog/CorvaneLog.h"
#include "partner/cvUtils/Instancing.h"
#include "platform/Uuid.h"

namespace {

constexpr wchar_t kSource[] = L"Wendle_API";
constexpr unsigned kCallbackPort = 60773;
constexpr int32_t kMovieAborted = 0x00E08005;

}  // namespace

CWendleAPIBase::~CWendleAPIBase() = default;

const std::wstring& ClientInstanceId()
{
    // The id is created once per process on the first call, and static initialization is
    // thread-safe, so every caller gets the same braced lower-case id.
    static const std::wstring id = [] {
        UUID uuid{};
        UuidCreateSequential(&uuid);
        wchar_t text[40];
        swprintf(text, 40, L"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", uuid.Data1, uuid.Data2, uuid.Data3,
                 uuid.Data4[0], uuid.Data4[1], uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5],
                 uuid.Data4[6], uuid.Data4[7]);
        return std::wstring(text);
    }();
    return id;
}

// The listening port is derived from kCallbackPort by cvUtils::Instancing::instancePort.
cvObserverCBServerAPI::cvObserverCBServerAPI(const std::wstring& instanceId)
    : cvSocketServer(CV_INTERFACE_CALLBACK, cvUtils::Instancing::instancePort(kCallbackPort)),
      m_clientInstanceId(instanceId)
{
    // Strings on this interface carry 32-bit counts, so a peer using 16-bit counts would be
    // misread.
    SetLongStringCounts(true);
}

cvObserverCBServerAPI::~cvObserverCBServerAPI()
{
    // Dispatch is ours: no frame may reach it once this part is gone.
    StopReceiver(nullptr);
}

void cvObserverCBServerAPI::Dispatch(uint16_t methodId, std::vector<uint8_t>& body)
{
    switch (methodId)
    {
    case 202: case 204: case 206: case 207: case 208: case 210: case 212: case 213: case 214: case 216:
    case 218: case 219: case 220: case 221: case 222: case 223: case 224: case 225: case 226: case 227:
    case 228: case 229: case 230: case 232:
        break;
    default:
        // Unknown ids are logged and dropped before any decoding.
        CL_WriteLog(3, kSource, L"ObserverCBServerAPI: Invalid MethodID (%d)", static_cast<int>(methodId));
        return;
    }
    // The body is moved into the buffer, leaving the caller's vector moved-from. A malformed body
    // throws a marshal code out of Dispatch before any handler runs.
    cvMarshalBuffer buffer(std::move(body));
    Unmarshal(methodId, buffer);

    if (methodId == MSHL_METHOD_GET_CLIENT_INSTANCE_UUID)
    {
        CL_WriteLog(7, kSource, L"ObserverCBServerAPI: Received MSHL_METHOD_GET_CLIENT_INSTANCE_UUID");
        // The answer's fields come from members, so the id given at construction is copied in
        // before marshalling.
        m_instanceId = m_clientInstanceId;
        cvMarshalBuffer answer;
        Marshal(233, answer);
        Send(233, answer.Data());
        return;
    }
    CWendleAPIBase* api = m_api.load();
    // With no handler registered, the decoded notification is dropped.
    if (!api)
        return;
    switch (methodId)
    {
    case 202: api->OnMoviesAdded(m_movies); break;
    case 204: api->OnMoviesRemoved(m_movies); break;
    // 206 and 210 share one callback: 206 fills the two percents, and 210 fills only the recording
    // value.
    case 206: api->OnClipUpdate(m_movieId, m_clipId, m_firstPercent, m_clipPercent, 0); break;
    case 207: api->OnMovieUpdate(m_movieId, m_updateValue); break;
    case 208: api->OnServerState(m_serverId, m_serverState); break;
    case 210: api->OnClipUpdate(m_movieId, m_clipId, 0, 0, m_recordingValue); break;
    case 212: api->OnMovieCreated(m_movieId); break;
    case 214: api->OnServerConnection(m_connectionFlag); break;
    case 216: api->OnMovieStates(m_movieStates); break;
    case 218: case 222: api->OnMovieFailed(m_movieId, m_resultCode); break;
    // 225 carries no result code of its own, so kMovieAborted is reported in its place.
    case 225: api->OnMovieFailed(m_movieId, kMovieAborted); break;
    case 228: api->OnMovieComplete(m_movieId); break;
    case 229: api->OnProgressStages(m_movieId, m_stageFlag, m_stageWeight); break;
    case 230: api->OnNonTransferProgress(m_movieId, m_percent); break;
    default: break;  // decoded, no handler
    }
    // Lists of a notification are not kept beyond it.
    m_movies.clear();
    m_movieStates.clear();
}

void cvObserverCBServerAPI::ReceiverEnded()
{
    if (CWendleAPIBase* api = m_api.load())
        api->OnCallbackLost();
}
