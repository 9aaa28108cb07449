#include "tests/transfer/FTPTestArchive.h"

#include "service/ArchiveInterface.h"
#include "tests/support/FakeArchiveService.h"
#include "tests/support/FakeRequest.h"

namespace {
struct Archive
{
    CFakeArchiveService service;
    CArchiveInterface archive{service};
};
}  // namespace

std::shared_ptr<void> WireArchive(FakeRequest& request)
{
    auto a = std::make_shared<Archive>();
    Archive* raw = a.get();
    request.onArchiveControl = [raw](HANDLE file, DWORD code, const void* in, DWORD inLength, void* out,
                                     DWORD outLength, DWORD* returned) {
        return raw->archive.Control(file, code, in, inLength, out, outLength, returned);
    };
    return a;
}
