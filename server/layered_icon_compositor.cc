/*
 * Gathers several asynchronous answers of the server resource manager and passes them on as one
 * result: an image record composed of layers, or a map of records by URL. A compositor is built by
 * its factory and then sent off with a manager; answers enter through handleResource, which stores
 * them until the set is complete or a layer fails and then delivers. A collector makes a session
 * per call, and the session counts its answers down to zero before it calls the handler. In both,
 * the closures given to the manager hold a reference that keeps the object alive, and the mutex is
 * recursive because a locked step calls another that locks again.
 */
#include "server/layered_icon_compositor.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/diagnostics.h"
#include "platform/time_source.h"
#include "server/server_resource_manager.h"

using platform::DispatchQueue;
using platform::Ref;

PLATFORM_DEFINE_CLASS(QVTLayeredIconCompositor, platform::Object)
PLATFORM_DEFINE_CLASS(QVTServerResourceCollectorSession, platform::Object)
PLATFORM_DEFINE_CLASS(QVTServerResourceCollector, platform::Object)

namespace {
void reportMissingQueue() {
  QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr,
                         "A server resource callback needs a callback queue; the request is ignored");
}

// The URLs without repeats, each where it first appears.
std::vector<std::string> distinctInOrder(const std::vector<std::string>& urls) {
  std::vector<std::string> distinct;
  for (const std::string& url : urls) {
    // The linear search keeps the caller's order, which a set would lose: {a, b, a} gives {a, b}.
    // Its cost grows with the square of the list, so it suits short layer lists.
    if (std::find(distinct.begin(), distinct.end(), url) == distinct.end()) distinct.push_back(url);
  }
  return distinct;
}
}  // namespace

// ---------------------------------------------------------------------------
// Compositor

QVTLayeredIconCompositor::QVTLayeredIconCompositor(std::string resourceKey, std::vector<std::string> layerURLStrings,
                                                   Ref<DispatchQueue> compositionQueue, CompositeIconBlock block,
                                                   Ref<DispatchQueue> callbackQueue, Callback callback,
                                                   Ref<QVTTimingClock> clock)
    : resourceKey_(std::move(resourceKey)),
      layerURLStrings_(std::move(layerURLStrings)),
      distinctLayers_(distinctInOrder(layerURLStrings_)),
      compositeIconBlock_(std::move(block)),
      compositionQueue_(std::move(compositionQueue)),
      callback_(std::move(callback)),
      callbackQueue_(std::move(callbackQueue)),
      clock_(std::move(clock)) {}

Ref<QVTLayeredIconCompositor> QVTLayeredIconCompositor::initWithResourceKey(
    std::string resourceKey, std::vector<std::string> layerURLStrings, Ref<DispatchQueue> compositionQueue,
    CompositeIconBlock compositeIconBlock, Ref<DispatchQueue> callbackQueue, Callback callback,
    Ref<QVTTimingClock> clock) {
  // The composition queue is required even without a callback, because the manager's answers are
  // handled on it. A callback queue matters only when there is a callback.
  if ((callback && !callbackQueue) || !compositionQueue) {
    reportMissingQueue();
    return nullptr;
  }
  return Ref<QVTLayeredIconCompositor>(new QVTLayeredIconCompositor(
      std::move(resourceKey), std::move(layerURLStrings), std::move(compositionQueue), std::move(compositeIconBlock),
      std::move(callbackQueue), std::move(callback), std::move(clock)));
}

std::int64_t QVTLayeredIconCompositor::nowMillis() const {
  if (clock_) return clock_->currentTimeMillis();
  // The platform's time is in seconds, so 12.3456 becomes 12345 milliseconds.
  return static_cast<std::int64_t>(std::floor(platform::timeNow(platform::TimeBase::Wall) * 1000.0));
}

void QVTLayeredIconCompositor::requestResourcesWithResourceManager(QVTServerResourceManager* manager) {
  // With nothing to ask or nobody to ask, no answer would ever arrive to end the composition, so
  // the error record is delivered here.
  if (distinctLayers_.empty() || !manager) {
    platform::RecursiveMutexLock lock(mutex_);
    notifyCompositedResourceListeners();
    return;
  }
  Ref<QVTLayeredIconCompositor> self(this);
  for (const std::string& url : distinctLayers_) {
    manager->requestResourceWithURLString(url, true, compositionQueue_,
                                          [self](Ref<QVTServerResource> resource) { self->handleResource(resource); });
  }
}

void QVTLayeredIconCompositor::handleResource(const Ref<QVTServerResource>& resource) {
  platform::RecursiveMutexLock lock(mutex_);
  if (delivered_) return;  // later layers change nothing
  // A failed layer ends the composition without waiting for the others. A null answer carries no
  // time, so failureTime_ stays negative and the delivery step picks another date.
  if (!resource || resource->type() != QVTServerResourceTypeImage) {
    if (resource) failureTime_ = resource->requestTime();
    notifyCompositedResourceListeners();
    return;
  }
  const std::int64_t time = resource->requestTime();
  // A negative time means the layer has no date, and it takes no part in the minimum: times of -1,
  // 500 and 300 give 300. If no layer has a date, the value stays negative and the composed record
  // is undated too.
  if (time >= 0) earliestRequestTime_ = earliestRequestTime_ < 0 ? time : std::min(earliestRequestTime_, time);
  // The key is the URL in the record itself, so a record must carry the string it was asked for or
  // the check below keeps waiting for it.
  layerResources_[resource->URLString()] = resource;
  // Looks for each layer by URL instead of counting answers, so a second answer for the same URL
  // cannot complete the set early.
  for (const std::string& url : distinctLayers_) {
    if (!layerResources_.contains(url)) return;  // still waiting
  }
  std::map<std::string, Ref<platform::Image>> images;
  for (const std::string& url : distinctLayers_) {
    const Ref<QVTServerResource>& layer = layerResources_[url];
    // A record of image type may still yield no image. The first such layer in the caller's order
    // gives the error its time, and the missing entry keeps the block from running.
    if (Ref<platform::Image> image = layer->image()) {
      images.emplace(url, std::move(image));
    } else if (failureTime_ < 0) {
      failureTime_ = layer->requestTime();
    }
  }
  // The block sees a complete set or is not called at all. The map is sorted by URL, not by the
  // caller's order, so the block must know the stacking order itself.
  if (compositeIconBlock_ && images.size() == distinctLayers_.size()) resultImage_ = compositeIconBlock_(images);
  notifyCompositedResourceListeners();
}

void QVTLayeredIconCompositor::notifyCompositedResourceListeners() {
  platform::RecursiveMutexLock lock(mutex_);
  // Set before the callback is looked at, so that a compositor without a callback also ignores
  // later answers. Dropping the block releases whatever it captured.
  delivered_ = true;
  compositeIconBlock_ = nullptr;
  if (!callback_) return;
  // Taking the callback out of the member makes a second call return at the check above.
  Callback callback = std::exchange(callback_, nullptr);
  Ref<QVTServerResource> result;
  if (resultImage_) {
    // The icon is as old as its oldest dated layer, so it does not outlast that layer by looking
    // newer.
    result = QVTServerResource::initWithURLString(resourceKey_, resultImage_, std::nullopt,
                                                  QVTServerResourceTypeImage, 0, earliestRequestTime_);
  } else {
    // Never -1: an error that never grew stale would keep the key from
    // being composed again for the life of the cache entry.
    std::int64_t time = failureTime_ >= 0 ? failureTime_ : earliestRequestTime_;
    // Reached when neither a failed nor a stored layer gave a date. If the block answers no image
    // for layers dated 700 and 900, the error is dated 700; for an empty list it is dated now.
    if (time < 0) time = nowMillis();
    result = QVTServerResource::errorResourceWithURLString(resourceKey_, time);
  }
  callbackQueue_->async([callback = std::move(callback), result] { callback(result); });
}

// ---------------------------------------------------------------------------
// Collector

QVTServerResourceCollectorSession::QVTServerResourceCollectorSession(Ref<QVTServerResourceManager> resourceManager,
                                                                     std::set<std::string> urlStrings,
                                                                     Ref<DispatchQueue> handlerQueue, Handler handler)
    : resourceManager_(std::move(resourceManager)),
      urlStrings_(std::move(urlStrings)),
      handlerQueue_(std::move(handlerQueue)),
      handler_(std::move(handler)) {}

Ref<QVTServerResourceCollectorSession> QVTServerResourceCollectorSession::initWithResouceManager(
    Ref<QVTServerResourceManager> resourceManager, const std::vector<std::string>& urlStrings,
    Ref<DispatchQueue> handlerQueue, Handler handler) {
  // A session with neither handler nor queue is accepted: its requests still go out and the
  // results are dropped at the end.
  if (handler && !handlerQueue) {
    reportMissingQueue();
    return nullptr;
  }
  return Ref<QVTServerResourceCollectorSession>(new QVTServerResourceCollectorSession(
      std::move(resourceManager), std::set<std::string>(urlStrings.begin(), urlStrings.end()),
      std::move(handlerQueue), std::move(handler)));
}

void QVTServerResourceCollectorSession::start() {
  platform::RecursiveMutexLock lock(mutex_);
  if (isStarted_) return;
  isStarted_ = true;
  // No answer would bring the count back to zero here, so the handler is called at once with an
  // empty map.
  if (urlStrings_.empty() || !resourceManager_) {
    invokeHandler();
    return;
  }
  // The lock is held for the whole loop, so no answer completes the run
  // before every request has been made.
  Ref<QVTServerResourceCollectorSession> self(this);
  for (const std::string& url : urlStrings_) {
    // Raised before the request is made, so the count covers it by the time its answer is handled.
    // Two URLs take it from 0 to 2, and their answers take it back to 0.
    ++inflightRequestCount_;
    resourceManager_->requestResourceWithURLString(url, DispatchQueue::global(platform::QueuePriority::Default),
                                                   [self](Ref<QVTServerResource> resource) {
                                                     self->handleResource(resource);
                                                   });
  }
}

void QVTServerResourceCollectorSession::handleResource(const Ref<QVTServerResource>& resource) {
  platform::RecursiveMutexLock lock(mutex_);
  if (inflightRequestCount_ < 1) {
    QVTReportErrorInternal(true, nullptr, nullptr, 0, nullptr,
                           "QVTServerResourceCollector requests and responses not balanced");
  } else {
    --inflightRequestCount_;
  }
  // A null answer is counted but leaves no entry, so the map can hold fewer entries than there
  // were URLs. Error records are kept like any other.
  if (resource) resourceMap_[resource->URLString()] = resource;
  if (inflightRequestCount_ == 0) invokeHandler();
}

void QVTServerResourceCollectorSession::invokeHandler() {
  platform::RecursiveMutexLock lock(mutex_);
  // The members are emptied as they are read, so a later call finds no handler and delivers
  // nothing. The handler then owns its map, apart from the session's state.
  Handler handler = std::exchange(handler_, nullptr);
  Ref<DispatchQueue> queue = std::exchange(handlerQueue_, nullptr);
  ResourceMap resources = std::exchange(resourceMap_, {});
  if (handler && queue) queue->async([handler = std::move(handler), resources = std::move(resources)] {
    handler(resources);
  });
}

Ref<QVTServerResourceCollector> QVTServerResourceCollector::initWithResourceManager(
    Ref<QVTServerResourceManager> resourceManager) {
  return Ref<QVTServerResourceCollector>(new QVTServerResourceCollector(std::move(resourceManager)));
}

void QVTServerResourceCollector::collectResourcesWithURLStrings(const std::vector<std::string>& urlStrings,
                                                                Ref<DispatchQueue> handlerQueue,
                                                                QVTServerResourceCollectorSession::Handler handler) {
  auto session = QVTServerResourceCollectorSession::initWithResouceManager(resourceManager_, urlStrings,
                                                                          std::move(handlerQueue), std::move(handler));
  // The local reference ends with this function; from then on the closures of the pending requests
  // keep the session alive.
  if (session) session->start();
}
