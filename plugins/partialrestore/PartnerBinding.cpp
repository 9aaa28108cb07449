// The production binding of the partner calls: the partner client library's exports.
#include "PartnerApi.h"
#include "partner/cvAPI/cvAPI.h"

namespace {

// Holds no state of its own: each method forwards to the partner library export with the same
// meaning and returns its result code unchanged.
class PartnerClientLibrary : public IPartnerApi
{
public:
    // The host text is passed straight through, so a null host reaches the library as it is.
    int32_t Initialise(const wchar_t* host) override { return cvInitialiseW(host); }
    int32_t RegisterForNotification(int32_t mask, const wchar_t* eventName) override
    {
        return cvRegisterForNotificationW(mask, eventName);
    }
    int32_t MoviesChanged(int32_t* mask) override { return cvMoviesChanged(mask); }
    int32_t GetFirstMovie(int32_t listType, int32_t volumeId, MovieReport& r) override
    {
        // The report's fields go in the export's parameter order, numbers by address and text
        // arrays as buffers that the library fills in place.
        return cvGetFirstMovieW(listType, volumeId, &r.movieId, r.name, &r.quantityB, &r.quantityA, r.created, r.type,
                                &r.enumerationC, &r.state, &r.stateValue, r.status, &r.percent, &r.serverId,
                                &r.volumeId);
    }
    int32_t GetNextMovie(MovieReport& r) override
    {
        return cvGetNextMovieW(&r.movieId, r.name, &r.quantityB, &r.quantityA, r.created, r.type, &r.enumerationC,
                               &r.state, &r.stateValue, r.status, &r.percent, &r.serverId, &r.volumeId);
    }
    int32_t Uninitialise() override { return cvUninitialise(); }
    // Overrides the interface's default, which always reports connected, with the library's own
    // answer.
    int32_t ConnectionState(int32_t* connected) override { return cvGetConnectionState(connected); }
};

// The report's buffers are at least as wide as the library fills.
static_assert(sizeof(MovieReport::name) / sizeof(wchar_t) >= CV_MOVIE_NAME_CHARS);
static_assert(sizeof(MovieReport::created) / sizeof(wchar_t) >= CV_MOVIE_DATE_CHARS);
static_assert(sizeof(MovieReport::type) / sizeof(wchar_t) >= CV_MOVIE_TYPE_CHARS);
static_assert(sizeof(MovieReport::status) / sizeof(wchar_t) >= CV_MOVIE_STATUS_CHARS);

}  // namespace

// Each call returns a new, separately owned instance.
std::shared_ptr<IPartnerApi> CreatePartnerApi() { return std::make_shared<PartnerClientLibrary>(); }
