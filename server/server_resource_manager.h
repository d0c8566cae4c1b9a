#pragma once

// QVTServerResourceManager: fetches the icons and other resources that the
// map service serves by URL (server request 39), and keeps them.
//
// A lookup looks, in order, in the memory cache, at the host's offline
// loader, at the string as an image data URL, in the disk cache and last on
// the network. A fresh record answers at once; a stale one is fetched again
// with its hash (a not-modified reply renews it). Lookups of one URL made
// while it is being fetched join that fetch: one request goes out and every
// caller hears the one result. Every answer is a QVTServerResource, an error
// record when the fetch failed; error records live in memory for five
// minutes and never reach the disk.
//
//   auto manager = QVTServerResourceManager::initWithConnection(connection, loader, descriptor, clock, 200, 2000);
//   manager->startWithCompletionHandler(nullptr);            // opens the disk cache
//   manager->requestResourceWithURLString(url, platform::DispatchQueue::main(),
//                                         [](platform::Ref<QVTServerResource> record) { ... });
//
// A callback needs a queue to run on: a request with a callback and no
// queue is refused with a report and does nothing.
//
// Threading: every operation may be called from any thread and returns at
// once. The first steps of a lookup (memory, offline loader, data URL) run on
// the caller's thread; the merging of requests and the disk cache's
// completions run on the manager's serial work queue, reply handlers on its
// concurrent queue. Each callback runs once, on its own queue, never inside
// the call. The memory cache is used under its own recursive mutex.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cache_storage.h"
#include "base/clock.h"
#include "base/lru_cache.h"
#include "base/object_data_cache.h"
#include "platform/dispatch.h"
#include "platform/image.h"
#include "platform/notification_center.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "server/connection_protocol.h"
#include "server/host_protocols.h"
#include "server/server_resource.h"

// One caller waiting for a URL; the callers of one URL form a chain behind
// the first.
class QVTServerResourceRequest : public platform::Object {
  PLATFORM_OBJECT(QVTServerResourceRequest, platform::Object)

 public:
  using Callback = std::function<void(platform::Ref<QVTServerResource> resource)>;

  static platform::Ref<QVTServerResourceRequest> initWithCallbackQueue(platform::Ref<platform::DispatchQueue> queue,
                                                                       Callback callback);

  // Links `duplicate` directly behind this request.
  void addDuplicate(const platform::Ref<QVTServerResourceRequest>& duplicate);
  // Submits each callback of the chain that is still set (this one first,
  // then the duplicates from the last added to the first) with `resource`
  // to its queue, and clears it.
  void invokeCallbacksWithResource(const platform::Ref<QVTServerResource>& resource);

  const platform::Ref<QVTServerResourceRequest>& nextRequest() const { return nextRequest_; }

 private:
  QVTServerResourceRequest(platform::Ref<platform::DispatchQueue> queue, Callback callback)
      : callback_(std::move(callback)), queue_(std::move(queue)) {}

  Callback callback_;
  const platform::Ref<platform::DispatchQueue> queue_;
  platform::Ref<QVTServerResourceRequest> nextRequest_;
};

class QVTServerResourceManager : public platform::Object {
  PLATFORM_OBJECT(QVTServerResourceManager, platform::Object)

 public:
  using Callback = QVTServerResourceRequest::Callback;
  // Layer URL string -> image, to one image (nullptr: the composition failed).
  using CompositeIconBlock =
      std::function<platform::Ref<platform::Image>(const std::map<std::string, platform::Ref<platform::Image>>& layers)>;
  using StartHandler = std::function<void(std::optional<std::vector<std::string>> urlStrings)>;

  // nullptr when `capacity` (memory entries) is 0 or there is no connection
  // or clock. `diskCapacity` 0: no limit on records. Without a descriptor
  // there is no disk cache.
  static platform::Ref<QVTServerResourceManager> initWithConnection(
      platform::Ref<QVTZOMAConnectionProtocol> connection, std::shared_ptr<QVTOfflineResourceLoader> offlineResourceLoader,
      platform::Ref<QVTCacheStorageDescriptor> cacheStorageDescriptor, platform::Ref<QVTTimingClock> timingClock,
      std::uint64_t capacity, std::uint64_t diskCapacity);
  ~QVTServerResourceManager() override;

  // Opens the disk cache; the handler gets the stored URL strings (nullopt
  // when the store did not open, or without a disk cache), on the work queue.
  void startWithCompletionHandler(StartHandler completion);

  void requestResourceWithURLString(const std::string& urlString, platform::Ref<platform::DispatchQueue> callbackQueue,
                                    Callback callback) {
    requestResourceWithURLString(urlString, false, std::move(callbackQueue), std::move(callback));
  }
  // The lookup; `isLayer` is passed to the offline loader.
  void requestResourceWithURLString(const std::string& urlString, bool isLayer,
                                    platform::Ref<platform::DispatchQueue> callbackQueue, Callback callback);
  // Always fetches; the result still replaces what the caches hold.
  void requestResourceSkippingCachesWithURLString(const std::string& urlString,
                                                  platform::Ref<platform::DispatchQueue> callbackQueue,
                                                  Callback callback);
  // An icon composed of layers by `compositeIconBlock`, cached in memory
  // under `key`. Each call that the memory cache cannot answer composes anew.
  void requestLayeredResourceWithKey(const std::string& key, const std::vector<std::string>& layerURLStrings,
                                     CompositeIconBlock compositeIconBlock,
                                     platform::Ref<platform::DispatchQueue> callbackQueue, Callback callback);

  void clearMemCache();
  // Empties the memory cache, then wipes the disk cache; the handler runs
  // after the wipe, on the work queue.
  void clearCachesWithCompletionHandler(std::function<void()> completion);
  // The disk cache's queue wait; false without a disk cache.
  bool waitForCompletionWithTimeout(double timeoutSeconds);
  bool isResourceStale(const QVTServerResource* resource) const;
  // Makes the entry the most recent.
  platform::Ref<QVTServerResource> resourceFromMemCacheForKey(const std::string& key);

  const platform::Ref<QVTLRUCache>& memoryCache() const { return memCache_; }
  const platform::Ref<QVTObjectDataCache>& diskCache() const { return diskCache_; }

 private:
  using Chains = std::unordered_map<std::string, platform::Ref<QVTServerResourceRequest>>;

  QVTServerResourceManager(platform::Ref<QVTZOMAConnectionProtocol> connection,
                           std::shared_ptr<QVTOfflineResourceLoader> offlineResourceLoader,
                           platform::Ref<QVTLRUCache> memCache, platform::Ref<QVTTimingClock> clock);

  static bool refuseCallbackWithoutQueue(const Callback& callback, const platform::Ref<platform::DispatchQueue>& queue);
  void memCacheSet(const platform::Ref<QVTServerResource>& resource, const std::string& key);
  // Work queue only, below.
  void loadFromDisk(const std::string& urlString);
  void fetchFromNetwork(const std::string& urlString, platform::Ref<QVTServerResource> existing, const char* referer,
                        bool skipCaches);
  void finishFetch(const std::string& urlString, platform::Ref<QVTServerResource> result, bool skipCaches);

  std::shared_ptr<QVTOfflineResourceLoader> offlineResourceLoader_;
  const platform::Ref<QVTZOMAConnectionProtocol> connection_;
  const platform::Ref<QVTLRUCache> memCache_;
  platform::Ref<QVTObjectDataCache> diskCache_;
  const platform::Ref<platform::DispatchQueue> workQueue_;
  const platform::Ref<platform::DispatchQueue> concurrentWorkQueue_;
  const platform::Ref<QVTTimingClock> clock_;
  Chains inflightRequests_;             // work queue only
  Chains inflightNetworkOnlyRequests_;  // work queue only
  platform::Ref<platform::ObserverToken> memoryWarningObserver_;
};
