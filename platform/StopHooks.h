// Stop hooks: work a library started (a dispatch thread, a notification worker) that must end
// before the process does. Plug-in libraries are never unloaded and static destructors stop no
// threads, so each library registers a hook when it starts something, and the service's stop
// (or a test's teardown) runs them.
#pragma once
#include <cstdint>
#include <functional>
#include "platform/WinTypes.h"

// Registers a hook under a key; a key already registered keeps its first hook (a library
// registers once per start). Thread-safe.
TAVPLATFORM_API void RegisterStopHook(const void* key, std::function<void()> hook);
// Forgets the hook of the key (the library stopped by itself); no error when there is none.
TAVPLATFORM_API void UnregisterStopHook(const void* key);
// Runs every registered hook once, last registered first, and forgets them. Called with no lock
// of the caller held: a hook joins threads. Hooks registered while this runs are run too.
TAVPLATFORM_API void RunStopHooks();

// Peer aborts: from the start of a stop until it is over, every wait of ours on a peer (a server
// that answers slowly or not at all) is let go and no new one begins. A wait includes the
// descriptor, which reads ready exactly while the abort is in force (poll, POLLIN).
TAVPLATFORM_API void SetPeerAbort(bool aborting);
TAVPLATFORM_API bool PeerAbortInForce();
TAVPLATFORM_API int PeerAbortDescriptor();
