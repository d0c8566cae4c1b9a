/*
 * Answers lookups of resources by URL from memory, an offline loader, data URLs, disk or the
 * network, and lets lookups of one URL share a fetch. The first steps run on the caller's thread;
 * what they cannot answer is posted to a serial work queue, where two tables hold the waiting
 * callers by URL. A chain enters its table before disk or network is asked and leaves it just
 * before its callbacks are submitted. Replies are parsed on a concurrent queue and posted back, so
 * the tables need no lock, while the memory cache is locked around its uses.
 */
#include "server/server_resource_manager.h"

#include <utility>

#include "base/diagnostics.h"
#include "platform/application.h"
#include "protobuf/schemas/vdwresourcerequest.pb.h"
#include "server/layered_icon_compositor.h"
#include "server/protobuffer_request.h"

using platform::Bytes;
using platform::DispatchQueue;
using platform::Ref;

PLATFORM_DEFINE_CLASS(QVTServerResourceRequest, platform::Object)
PLATFORM_DEFINE_CLASS(QVTServerResourceManager, platform::Object)

namespace {
constexpr std::int32_t kResourceRequestID = 39;
// Stored with the disk rows as their type, so it belongs to the stored format.
constexpr std::int32_t kResourceObjectType = 3;
// Sent with the request to tell the server why it is asked: no usable record was found, a stale
// record is being renewed, or the caller bypassed the caches.
constexpr const char* kRefererInitial = "serverResManInitial";
constexpr const char* kRefererRefresh = "serverResManRefresh";
constexpr const char* kRefererSkipCache = "serverResManSkipCache";

// The content types of a 200 reply, compared exactly (case and parameters
// included): anything not listed, other than "image/...", is an error.
struct ContentTypeRow {
  const char* contentType;
  QVTServerResourceType type;
};
constexpr ContentTypeRow kExactContentTypes[] = {
    {"application/binary", QVTServerResourceTypeData},
    {"application/octet-stream", QVTServerResourceTypeData},
    {"application/vnd.quenlo.octet-stream-compressible", QVTServerResourceTypeData},
    {"text/html", QVTServerResourceTypeHTML},
};

// Judges by the header text alone and does not look at the body: "image/x-anything" is an image
// even if it cannot be decoded, while "text/html; charset=utf-8" matches no row and gives nullopt.
std::optional<QVTServerResourceType> typeForContentType(const std::string& contentType) {
  if (contentType.starts_with("image/")) return QVTServerResourceTypeImage;
  for (const ContentTypeRow& row : kExactContentTypes) {
    if (contentType == row.contentType) return row.type;
  }
  return std::nullopt;
}

// Only the reply's first entry counts.
Ref<QVTServerResource> resourceFromReply(const std::string& urlString, QVTx_VDWResourceResponseProto* reply,
                                         const Ref<QVTServerResource>& existing, std::int64_t requestTime) {
  // Built first so that every check below can return it. It carries the request time, from which
  // its own short life is counted.
  Ref<QVTServerResource> error = QVTServerResource::errorResourceWithURLString(urlString, requestTime);
  QVTx_PBMutableArray* entries = reply ? reply->responseArray() : nullptr;
  if (!entries || entries->count() == 0) return error;
  // The cast gives null for an entry of another class, which is then handled like an empty reply.
  auto* entry = dynamic_cast<QVTx_VDWResourceResponseProto_Response*>(entries->objectAtIndex(0));
  if (!entry || !entry->hasResponseCode()) return error;
  // Tested before the content type, because a not-modified reply may come without one. It is of
  // use only with a copy in hand; without one there is nothing to renew and the answer is an
  // error.
  if (entry->responseCode() == 304) return existing ? existing->refreshedResourceWithTime(requestTime) : error;
  if (entry->responseCode() != 200 || !entry->hasContentType()) return error;
  std::optional<QVTServerResourceType> type = typeForContentType(entry->contentType());
  if (!type) return error;
  // A 200 reply without a body still makes a record of its type, with no data, and not an error.
  std::optional<Bytes> body;
  if (entry->hasBody()) body = entry->body();
  // The hash arrives unsigned and is kept signed with the same 64 bits: 0xFEDCBA9876543210 becomes
  // a negative number, and the cast back in fetchFromNetwork restores it.
  return QVTServerResource::initWithURLString(urlString, nullptr, std::move(body), *type,
                                              static_cast<std::int64_t>(entry->hash_p()), requestTime);
}
}  // namespace

// ---------------------------------------------------------------------------
// Request chains

Ref<QVTServerResourceRequest> QVTServerResourceRequest::initWithCallbackQueue(Ref<DispatchQueue> queue,
                                                                              Callback callback) {
  return Ref<QVTServerResourceRequest>(new QVTServerResourceRequest(std::move(queue), std::move(callback)));
}

// Inserts in constant time without walking the chain: adding B and then C to A gives A, C, B. The
// old tail must move to the duplicate first, or it would be lost when nextRequest_ is overwritten.
// Any chain the duplicate already had is replaced, so pass a request that is not yet linked.
void QVTServerResourceRequest::addDuplicate(const Ref<QVTServerResourceRequest>& duplicate) {
  if (!duplicate) return;
  duplicate->nextRequest_ = std::move(nextRequest_);
  nextRequest_ = duplicate;
}

// Walks with plain pointers, so the caller must hold a reference to the first request until this
// returns; that one keeps the others alive through nextRequest_.
void QVTServerResourceRequest::invokeCallbacksWithResource(const Ref<QVTServerResource>& resource) {
  for (QVTServerResourceRequest* request = this; request; request = request->nextRequest_.get()) {
    // Taking the callback out before submitting it is what makes a second call on the same chain
    // submit nothing. A request without a callback is passed over.
    Callback callback = std::exchange(request->callback_, nullptr);
    if (callback && request->queue_) {
      request->queue_->async([callback = std::move(callback), resource] { callback(resource); });
    }
  }
}

// ---------------------------------------------------------------------------
// The manager

QVTServerResourceManager::QVTServerResourceManager(Ref<QVTZOMAConnectionProtocol> connection,
                                                   std::shared_ptr<QVTOfflineResourceLoader> offlineResourceLoader,
                                                   Ref<QVTLRUCache> memCache, Ref<QVTTimingClock> clock)
    : offlineResourceLoader_(std::move(offlineResourceLoader)),
      connection_(std::move(connection)),
      memCache_(std::move(memCache)),
      workQueue_(DispatchQueue::serial("com.quenlo.Vusk.ServerResourceManagerWork")),
      concurrentWorkQueue_(DispatchQueue::concurrent("com.quenlo.Vusk.ServerResourceManagerConcurrent")),
      clock_(std::move(clock)) {}

Ref<QVTServerResourceManager> QVTServerResourceManager::initWithConnection(
    Ref<QVTZOMAConnectionProtocol> connection, std::shared_ptr<QVTOfflineResourceLoader> offlineResourceLoader,
    Ref<QVTCacheStorageDescriptor> cacheStorageDescriptor, Ref<QVTTimingClock> timingClock, std::uint64_t capacity,
    std::uint64_t diskCapacity) {
  // The loader and the storage descriptor may be null, which leaves out their step of the lookup.
  // Connection and clock are used without further checks later, so they are required here.
  if (!connection || !timingClock) return nullptr;
  Ref<QVTLRUCache> memCache = QVTLRUCache::cacheWithMaxEntries(capacity, "ResourceMemCache");
  if (!memCache) return nullptr;
  // memCache is copied here and not moved, because the memory warning observer below captures it
  // too.
  Ref<QVTServerResourceManager> manager(new QVTServerResourceManager(
      std::move(connection), std::move(offlineResourceLoader), memCache, std::move(timingClock)));
  if (cacheStorageDescriptor) {
    // The disk cache gets the manager's own work queue. Its load completions therefore run where
    // the in-flight tables may be touched, and loadFromDisk relies on that.
    manager->diskCache_ = QVTObjectDataCache::cacheWithCacheStorageDescriptor(
        std::move(cacheStorageDescriptor), kResourceObjectType, manager->workQueue_, "ResourceDiskCache");
    if (manager->diskCache_) manager->diskCache_->setMaxCount(diskCapacity);
  }
  // The observer holds the cache, not the manager, so it keeps nothing alive
  // that owns it.
  manager->memoryWarningObserver_ = platform::NotificationCenter::defaultCenter()->addObserver(
      platform::kApplicationDidReceiveMemoryWarningNotification, nullptr, nullptr,
      [memCache](const platform::Notification&) {
        // The notification may arrive on a different thread from the one using the cache. Reserved
        // entries survive a warning, unlike in clearMemCache.
        platform::RecursiveMutexLock lock(memCache->mutex());
        memCache->removeAllUnreservedObjects();
      });
  return manager;
}

QVTServerResourceManager::~QVTServerResourceManager() {
  if (memoryWarningObserver_) platform::NotificationCenter::defaultCenter()->removeObserver(memoryWarningObserver_);
}

// Returns true when the caller must stop. A request with neither callback nor queue passes, since
// it can still be used to fill the caches.
bool QVTServerResourceManager::refuseCallbackWithoutQueue(const Callback& callback, const Ref<DispatchQueue>& queue) {
  if (!callback || queue) return false;
  QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr,
                         "A server resource callback needs a callback queue; the request is ignored");
  return true;
}

void QVTServerResourceManager::startWithCompletionHandler(StartHandler completion) {
  if (diskCache_) {
    diskCache_->startWithCompletionHandler(std::move(completion));
  } else if (completion) {
    // Posted and not called directly, so the handler runs after this method's caller has moved on,
    // as it does with a disk cache.
    workQueue_->async([completion = std::move(completion)] { completion(std::nullopt); });
  }
}

void QVTServerResourceManager::memCacheSet(const Ref<QVTServerResource>& resource, const std::string& key) {
  platform::RecursiveMutexLock lock(memCache_->mutex());
  memCache_->setObject(resource, key);
}

// Returns stale records and error records as well; callers check the age themselves. An entry of
// another class comes back as null.
Ref<QVTServerResource> QVTServerResourceManager::resourceFromMemCacheForKey(const std::string& key) {
  platform::RecursiveMutexLock lock(memCache_->mutex());
  return platform::dynamicCast<QVTServerResource>(memCache_->objectForKey(key));
}

// A null resource counts as not stale, so false does not mean that there is a usable record.
bool QVTServerResourceManager::isResourceStale(const QVTServerResource* resource) const {
  return resource && resource->isStaleWithClock(clock_.get());
}

// Tries what can be answered without waiting on the caller's thread, then posts the rest. Three
// outcomes leave this part: a fresh record, a stale one to be renewed, or nothing, in which case
// the disk is asked.
void QVTServerResourceManager::requestResourceWithURLString(const std::string& urlString, bool isLayer,
                                                            Ref<DispatchQueue> callbackQueue, Callback callback) {
  if (refuseCallbackWithoutQueue(callback, callbackQueue)) return;
  Ref<QVTServerResource> found = resourceFromMemCacheForKey(urlString);
  if (!found) {
    if (offlineResourceLoader_) {
      if (Ref<platform::Image> image = offlineResourceLoader_->imageForStringURL(urlString, isLayer)) {
        found = QVTServerResource::offlineResourceWithURLString(urlString, std::move(image));
      }
    }
    if (!found) found = QVTServerResource::resourceWithImageDataURLString(urlString);
    // Kept under the full URL string, so the next lookup finds it in memory without asking the
    // loader or decoding the data URL again.
    if (found) memCacheSet(found, urlString);
  }
  if (found && !found->isStaleWithClock(clock_.get())) {
    if (callback) callbackQueue->async([callback = std::move(callback), found] { callback(found); });
    return;
  }
  // The reference keeps the manager alive until the posted task has run, even if its owner lets go
  // of it meanwhile.
  Ref<QVTServerResourceManager> self(this);
  workQueue_->async([self, urlString, found, callbackQueue = std::move(callbackQueue),
                     callback = std::move(callback)]() mutable {
    auto request = QVTServerResourceRequest::initWithCallbackQueue(std::move(callbackQueue), std::move(callback));
    // The search and the insertion below happen in one task on a serial queue, so two threads
    // asking for the same URL cannot both start a fetch.
    auto it = self->inflightRequests_.find(urlString);
    if (it != self->inflightRequests_.end()) {
      it->second->addDuplicate(request);
      return;
    }
    // Must come before the fetch starts: finishFetch and the disk completion look the chain up
    // here and deliver nothing if it is absent.
    self->inflightRequests_.emplace(urlString, request);
    // A stale memory record skips the disk and goes straight to the network. This includes an
    // expired error record, which is passed on as well but has no hash to send.
    if (found) {
      self->fetchFromNetwork(urlString, found, kRefererRefresh, false);
    } else {
      self->loadFromDisk(urlString);
    }
  });
}

// Uses its own table, since joining a normal lookup could end in an answer from the disk. No
// existing copy is passed, so no hash is sent and a not-modified reply would count as an error.
void QVTServerResourceManager::requestResourceSkippingCachesWithURLString(const std::string& urlString,
                                                                          Ref<DispatchQueue> callbackQueue,
                                                                          Callback callback) {
  if (refuseCallbackWithoutQueue(callback, callbackQueue)) return;
  Ref<QVTServerResourceManager> self(this);
  workQueue_->async(
      [self, urlString, callbackQueue = std::move(callbackQueue), callback = std::move(callback)]() mutable {
        auto request = QVTServerResourceRequest::initWithCallbackQueue(std::move(callbackQueue), std::move(callback));
        auto it = self->inflightNetworkOnlyRequests_.find(urlString);
        if (it != self->inflightNetworkOnlyRequests_.end()) {
          it->second->addDuplicate(request);
          return;
        }
        self->inflightNetworkOnlyRequests_.emplace(urlString, request);
        self->fetchFromNetwork(urlString, nullptr, kRefererSkipCache, true);
      });
}

void QVTServerResourceManager::loadFromDisk(const std::string& urlString) {
  // Before start, and without a descriptor, the disk finds nothing.
  if (!diskCache_) {
    fetchFromNetwork(urlString, nullptr, kRefererInitial, false);
    return;
  }
  Ref<QVTServerResourceManager> self(this);
  diskCache_->loadObjectDataWithName(
      urlString, [self, urlString](std::optional<Bytes> data, std::int32_t, std::optional<platform::Date>) {
        // Data that cannot be unarchived gives null and is treated like a missing record, so the
        // fetch goes out as an initial one.
        Ref<QVTServerResource> record = data ? QVTServerResource::resourceWithArchivedData(*data) : nullptr;
        if (!record || record->isStaleWithClock(self->clock_.get())) {
          // The chain stays in the table while the network is asked, so later callers still join
          // it.
          self->fetchFromNetwork(urlString, record, record ? kRefererRefresh : kRefererInitial, false);
          return;
        }
        self->memCacheSet(record, urlString);
        auto it = self->inflightRequests_.find(urlString);
        if (it == self->inflightRequests_.end()) return;
        // Moved out before the erase, which would otherwise drop the last reference to the chain.
        Ref<QVTServerResourceRequest> chain = std::move(it->second);
        self->inflightRequests_.erase(it);
        chain->invokeCallbacksWithResource(record);
      });
}

void QVTServerResourceManager::fetchFromNetwork(const std::string& urlString, Ref<QVTServerResource> existing,
                                                const char* referer, bool skipCaches) {
  auto message = QVTx_VDWResourceRequestProto::message();
  message->setReferer(referer);
  message->setUrl(urlString);
  // An error record has no content the server could confirm, so its hash is left out and the
  // server is asked for the full resource.
  if (existing && existing->isValid()) message->setHash_p(static_cast<std::uint64_t>(existing->serverHash()));
  Ref<QVTServerResourceManager> self(this);
  auto request = QVTZOMAProtobufferRequest::requestWithID(
      kResourceRequestID, message, QVTx_VDWResourceResponseProto::messageClass(), concurrentWorkQueue_,
      [self, urlString, existing, skipCaches](Ref<QVTx_PBGeneratedMessage> response,
                                              std::optional<platform::Error> error) {
        // Read when the reply arrives, not when the request is sent, so a slow reply does not
        // shorten the life of the record.
        const std::int64_t requestTime = self->clock_->currentTimeMillis();
        // A transport error wins over whatever response came with it. A null or foreign response
        // casts to null and also ends as an error record.
        Ref<QVTServerResource> result =
            error ? QVTServerResource::errorResourceWithURLString(urlString, requestTime)
                  : resourceFromReply(urlString, dynamic_cast<QVTx_VDWResourceResponseProto*>(response.get()),
                                      existing, requestTime);
        // This handler runs on the concurrent queue; the tables may be touched only on the work
        // queue, hence the second hop.
        self->workQueue_->async(
            [self, urlString, result, skipCaches] { self->finishFetch(urlString, result, skipCaches); });
      });
  connection_->sendRequest(request);
}

void QVTServerResourceManager::finishFetch(const std::string& urlString, Ref<QVTServerResource> result,
                                           bool skipCaches) {
  // The flag must be the one the fetch was started with, or the wrong chain would be answered and
  // the right one left waiting.
  Chains& table = skipCaches ? inflightNetworkOnlyRequests_ : inflightRequests_;
  auto it = table.find(urlString);
  if (it == table.end()) return;
  Ref<QVTServerResourceRequest> chain = std::move(it->second);
  table.erase(it);
  // Errors are stored too, and replace a stale valid copy. If renewing an icon with hash 77 fails,
  // memory holds the error while the disk keeps the icon; lookups then get the error until it
  // expires.
  memCacheSet(result, urlString);
  // Keeping errors off the disk means a failed fetch does not overwrite an older valid record
  // there.
  if (result->isValid() && diskCache_) {
    if (std::optional<Bytes> archive = result->archivedData()) {
      // The callers are answered without waiting for this write to finish.
      diskCache_->storeObjectDataWithName(urlString, 0, std::move(*archive), nullptr);
    }
  }
  chain->invokeCallbacksWithResource(result);
}

// Calls for the same key are not merged: two that miss memory at the same time compose twice, and
// the later result replaces the earlier.
void QVTServerResourceManager::requestLayeredResourceWithKey(const std::string& key,
                                                             const std::vector<std::string>& layerURLStrings,
                                                             CompositeIconBlock compositeIconBlock,
                                                             Ref<DispatchQueue> callbackQueue, Callback callback) {
  if (refuseCallbackWithoutQueue(callback, callbackQueue)) return;
  Ref<QVTServerResource> found = resourceFromMemCacheForKey(key);
  if (found && !found->isStaleWithClock(clock_.get())) {
    if (callback) callbackQueue->async([callback = std::move(callback), found] { callback(found); });
    return;
  }
  // The composed record enters the memory cache even when nobody listens, so
  // the compositor always needs a queue for its result.
  Ref<DispatchQueue> resultQueue = callbackQueue ? callbackQueue : concurrentWorkQueue_;
  Ref<QVTLRUCache> memCache = memCache_;
  // The completion captures the cache and not the manager, as storing the result needs nothing
  // else.
  auto compositor = QVTLayeredIconCompositor::initWithResourceKey(
      key, layerURLStrings, concurrentWorkQueue_, std::move(compositeIconBlock), std::move(resultQueue),
      [memCache, key, callback = std::move(callback)](Ref<QVTServerResource> resource) {
        // A null result is not stored but is still passed to the callback. The lock ends with this
        // block, so the callback runs without holding the cache's mutex.
        if (resource) {
          platform::RecursiveMutexLock lock(memCache->mutex());
          memCache->setObject(resource, key);
        }
        if (callback) callback(resource);
      },
      clock_);
  if (compositor) compositor->requestResourcesWithResourceManager(this);
}

// Fetches in flight are not cancelled; when they finish they put their records back into the
// cache.
void QVTServerResourceManager::clearMemCache() {
  platform::RecursiveMutexLock lock(memCache_->mutex());
  memCache_->removeAllObjects();
}

void QVTServerResourceManager::clearCachesWithCompletionHandler(std::function<void()> completion) {
  clearMemCache();
  if (diskCache_) {
    diskCache_->deleteObjectDataCacheWithCompletionHandler(std::move(completion));
  } else if (completion) {
    // Without a disk there is nothing to wipe, but the handler is still posted, so callers can
    // wait for it in both cases.
    workQueue_->async(std::move(completion));
  }
}

bool QVTServerResourceManager::waitForCompletionWithTimeout(double timeoutSeconds) {
  return diskCache_ && diskCache_->waitForQueueWithTimeout(timeoutSeconds);
}
