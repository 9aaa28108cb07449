// The engine's way to the archive for the FTP transaction tests, in a file of its own: the
// service's archive header and the transfer library's name some control codes alike.
#pragma once
#include <memory>

class FakeRequest;

// Routes the request's archive control calls to a fake archive service; keep the result alive
// while the request is used.
std::shared_ptr<void> WireArchive(FakeRequest& request);
