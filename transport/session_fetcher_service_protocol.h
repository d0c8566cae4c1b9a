#pragma once

// What a session fetcher asks of the service that made it: whether it may
// begin now (per-host throttling), a shared URL session and its delegate,
// and what it reports back (session made, fetch begun, fetch stopped). The
// service's stop-all date silences the callbacks of fetches begun before it.
//
// A fetcher without a service behaves as if every call answered none or
// false and did nothing.
//
// Threading: a fetcher calls its service from its caller's thread, the
// service's own queue, the session's delegate queue or the main thread; a
// service guards itself. Calls never happen while the fetcher holds its
// own lock, except sessionDelegate() and fetcherDidCreateSession() during the
// begin sequence.

#include <optional>

#include "platform/dispatch.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/url_request.h"
#include "platform/url_session.h"
#include "platform/value.h"

class QVTx_PLWSessionFetcher;

class PLWSessionFetcherServiceProtocol : public platform::Object {
 public:
  // False: the service has filed the fetcher as delayed and will begin it
  // later with beginFetchMayDelay(false, true).
  virtual bool fetcherShouldBeginFetching(QVTx_PLWSessionFetcher* fetcher) = 0;
  virtual void fetcherDidCreateSession(QVTx_PLWSessionFetcher* fetcher) = 0;
  virtual void fetcherDidBeginFetching(QVTx_PLWSessionFetcher* fetcher) = 0;
  virtual void fetcherDidStop(QVTx_PLWSessionFetcher* fetcher) = 0;

  virtual platform::Ref<QVTx_PLWSessionFetcher> fetcherWithRequest(const platform::Ref<platform::URLRequest>& request) = 0;
  virtual bool isDelayingFetcher(QVTx_PLWSessionFetcher* fetcher) = 0;

  virtual platform::Ref<platform::URLSession> session() = 0;
  // The shared session to begin in, or nullptr (the fetcher then makes one
  // with sessionDelegate() and reports it with fetcherDidCreateSession).
  virtual platform::Ref<platform::URLSession> sessionForFetcherCreation() = 0;
  virtual platform::Ref<platform::Object> sessionDelegate() = 0;
  virtual std::optional<platform::Date> stoppedAllFetchersDate() = 0;

  virtual platform::Ref<platform::DispatchQueue> callbackQueue() = 0;
  virtual void setCallbackQueue(platform::Ref<platform::DispatchQueue> queue) = 0;
  virtual bool reuseSession() = 0;
  virtual void setReuseSession(bool reuse) = 0;
  virtual platform::Ref<platform::DispatchQueue> delegateQueue() = 0;
};
