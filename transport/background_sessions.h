#pragma once

// The transport's start-up call for hosts.
//
// Background fetches go on while the application is away and may end in a
// later run of the process. Their session identifiers are kept in the
// fetcher's user defaults; a host that uses background fetches calls
//
//   transport::restoreBackgroundSessions();
//
// once at start-up, on the main thread, before it begins any fetch (a fetch
// that starts earlier rewrites the kept list from the fetchers alive at that
// moment and so drops the identifiers of the earlier run). The call makes a
// fetcher for each kept identifier and re-attaches it to its session (the
// chunk fetcher of an upload gets a new upload fetcher, which goes on with
// the upload when the chunk ends); a
// session with nothing left ends in error -4 of
// "com.quenlo.PLWSessionFetcher" a second later. Calling it again later
// re-attaches only what has no live fetcher.
//
// Threading: main thread.

#include <vector>

#include "platform/ref.h"
#include "transport/session_fetcher.h"

namespace transport {

// The fetchers of the kept background sessions, in kept order.
std::vector<platform::Ref<QVTx_PLWSessionFetcher>> restoreBackgroundSessions();

}  // namespace transport
