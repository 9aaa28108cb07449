// The partner client calls the notification engine makes, behind a small interface: the
// plug-in binds the partner client library's exports, tests script movie lists.
#pragma once
#include <cstdint>
#include <memory>

// One movie as the partner client library reports it; the caller owns every buffer.
struct MovieReport
{
    int32_t movieId = 0;
    wchar_t name[256] = {};
    int32_t quantityB = 0;
    int32_t quantityA = 0;
    wchar_t created[20] = {};
    wchar_t type[32] = {};
    int32_t enumerationC = 0;
    int32_t state = 0;
    int32_t stateValue = 0;
    wchar_t status[101] = {};
    int32_t percent = 0;
    int32_t serverId = 0;
    int32_t volumeId = 0;
};

class IPartnerApi
{
public:
    virtual ~IPartnerApi() = default;
    // 0: success; other values are the partner library's result codes.
    virtual int32_t Initialise(const wchar_t* host) = 0;
    virtual int32_t RegisterForNotification(int32_t mask, const wchar_t* eventName) = 0;
    virtual int32_t MoviesChanged(int32_t* mask) = 0;
    // 0 while a movie was written into the report; non-zero ends the list.
    virtual int32_t GetFirstMovie(int32_t listType, int32_t volumeId, MovieReport& report) = 0;
    virtual int32_t GetNextMovie(MovieReport& report) = 0;
    virtual int32_t Uninitialise() = 0;
    // 0 with connected set to 0 once the partner client's callback connection has ended (its
    // notifications stop until it is initialised again); other values as above.
    virtual int32_t ConnectionState(int32_t* connected)
    {
        *connected = 1;
        return 0;
    }
};

// The binding the engine uses when none was set: defined by the plug-in module (the partner
// client library's exports) and by test programs (scripted).
std::shared_ptr<IPartnerApi> CreatePartnerApi();
