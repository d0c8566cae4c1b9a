#include "transport/background_sessions.h"

#include "transport/session_upload_fetcher.h"

namespace transport {

std::vector<platform::Ref<QVTx_PLWSessionFetcher>> restoreBackgroundSessions() {
  // Restores every kept session, and gives the chunk fetchers of uploads
  // new upload fetchers; the second look finds them all alive.
  QVTx_PLWSessionUploadFetcher::uploadFetchersForBackgroundSessions();
  return QVTx_PLWSessionFetcher::fetchersForBackgroundSessions();
}

}  // namespace transport
