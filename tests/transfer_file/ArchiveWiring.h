// The fake request's way to the archive, built where the service's headers are included alone
// (they name some archive control codes the transfer library names too).
#pragma once
#include <memory>
#include "tests/support/FakeRequest.h"

class ArchiveWiring
{
public:
    ArchiveWiring();
    ~ArchiveWiring();
    // Points the request's archive control calls at the archive interface over a fake service.
    void Wire(FakeRequest& request);

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};
