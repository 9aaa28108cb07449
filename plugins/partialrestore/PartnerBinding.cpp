// The production binding of the partner calls. Until the partner client library's exports are
// linked, the engine has no partner: every connection attempt fails (0xC0002EE0, retried), and
// everything but the restore stage works as usual.
#include "PartnerApi.h"

namespace {
class NoPartner : public IPartnerApi
{
public:
    int32_t Initialise(const wchar_t*) override { return 2; }
    int32_t RegisterForNotification(int32_t, const wchar_t*) override { return 1; }
    int32_t MoviesChanged(int32_t* mask) override
    {
        if (mask)
            *mask = 0;
        return 1;
    }
    int32_t GetFirstMovie(int32_t, int32_t, MovieReport&) override { return 1; }
    int32_t GetNextMovie(MovieReport&) override { return 1; }
    int32_t Uninitialise() override { return 1; }
};
}  // namespace

std::shared_ptr<IPartnerApi> CreatePartnerApi() { return std::make_shared<NoPartner>(); }
