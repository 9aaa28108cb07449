/*
 * Keeps a fake archive service and an archive interface built over it, and routes a fake request's
 * archive control calls to that interface.
 */
#include "tests/transfer_file/ArchiveWiring.h"
#include "service/ArchiveInterface.h"
#include "tests/support/FakeArchiveService.h"

struct ArchiveWiring::Parts
{
    CFakeArchiveService service;
    CArchiveInterface archive{service};
};

ArchiveWiring::ArchiveWiring() : m_parts(std::make_unique<Parts>()) {}
ArchiveWiring::~ArchiveWiring() = default;

void ArchiveWiring::Wire(FakeRequest& request)
{
    // Captures the raw pointer, so the request's calls are valid only while this wiring lives.
    Parts* parts = m_parts.get();
    request.onArchiveControl = [parts](HANDLE file, DWORD code, const void* in, DWORD inLength, void* out,
                                       DWORD outLength, DWORD* returned) {
        return parts->archive.Control(file, code, in, inLength, out, outLength, returned);
    };
}
