// The binding the engine falls back on in the scripted tests: a partner that never answers.
// Test programs that run the real partner client library link PartnerBinding.cpp instead.
#include "SnipwellTestSupport.h"

std::shared_ptr<IPartnerApi> CreatePartnerApi()
{
    struct Unreachable : snipwelltest::ScriptedPartner
    {
        Unreachable() { initialiseFailures = 1 << 30; }
    };
    return std::make_shared<Unreachable>();
}
