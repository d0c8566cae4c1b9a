#include "transport/background_sessions.h"

namespace transport {

std::vector<platform::Ref<QVTx_PLWSessionFetcher>> restoreBackgroundSessions() {
  return QVTx_PLWSessionFetcher::fetchersForBackgroundSessions();
}

}  // namespace transport
