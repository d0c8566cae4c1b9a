#pragma once

// Two helpers on top of the server resource manager.
//
// QVTLayeredIconCompositor builds one icon out of several server images: it
// asks the manager for every layer, waits until all have arrived, hands their
// images to the caller's composition block and delivers the composed image
// as one image record keyed by the icon's key. The first layer that comes
// back as anything but an image ends the composition with an error record,
// as does a layer whose data is no image, a missing block or a block that
// answers no image. Layers are counted by distinct URL string (a repeated
// one is asked for once); an empty list gives an error record at once. An
// error record carries the failed layer's request time (or the time of the
// failure) so that it grows stale like any error record. The manager makes
// one compositor per layered request; a host rarely makes one itself.
//
// QVTServerResourceCollector fetches a set of resources for the host and
// calls one handler with all of them (by URL string) once the last one has
// arrived; a URL given twice is fetched once.
//
//   auto collector = QVTServerResourceCollector::initWithResourceManager(manager);
//   collector->collectResourcesWithURLStrings({a, b}, platform::DispatchQueue::main(),
//                                             [](std::map<std::string, platform::Ref<QVTServerResource>> all) { ... });
//
// A callback or handler needs a queue: one given without a queue is refused
// with a report.
//
// Threading: layer answers arrive on the composition queue, collector answers
// on the global queue of default priority, possibly several at once; each
// object serialises its steps with its own recursive lock. The composition
// block runs on the composition queue under the compositor's lock. Results go
// to the callers' queues asynchronously, at most once.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/dispatch.h"
#include "platform/image.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/thread_annotations.h"
#include "server/server_resource.h"

class QVTServerResourceManager;

class QVTLayeredIconCompositor : public platform::Object {
  PLATFORM_OBJECT(QVTLayeredIconCompositor, platform::Object)

 public:
  using CompositeIconBlock =
      std::function<platform::Ref<platform::Image>(const std::map<std::string, platform::Ref<platform::Image>>& layers)>;
  using Callback = std::function<void(platform::Ref<QVTServerResource> resource)>;

  // `clock` dates an error record when no layer gave a time (nullptr: the
  // platform's wall time). nullptr when a callback comes without a queue.
  static platform::Ref<QVTLayeredIconCompositor> initWithResourceKey(
      std::string resourceKey, std::vector<std::string> layerURLStrings,
      platform::Ref<platform::DispatchQueue> compositionQueue, CompositeIconBlock compositeIconBlock,
      platform::Ref<platform::DispatchQueue> callbackQueue, Callback callback,
      platform::Ref<QVTTimingClock> clock = nullptr);

  // Asks the manager for every layer; the pending answers keep the
  // compositor alive.
  void requestResourcesWithResourceManager(QVTServerResourceManager* manager);
  void handleResource(const platform::Ref<QVTServerResource>& resource);
  // Delivers the result (once); later calls and answers change nothing.
  void notifyCompositedResourceListeners();

  const std::string& resourceKey() const { return resourceKey_; }
  const std::vector<std::string>& layerURLStrings() const { return layerURLStrings_; }

 private:
  QVTLayeredIconCompositor(std::string resourceKey, std::vector<std::string> layerURLStrings,
                           platform::Ref<platform::DispatchQueue> compositionQueue, CompositeIconBlock block,
                           platform::Ref<platform::DispatchQueue> callbackQueue, Callback callback,
                           platform::Ref<QVTTimingClock> clock);
  std::int64_t nowMillis() const;

  platform::RecursiveMutex mutex_;
  const std::string resourceKey_;
  const std::vector<std::string> layerURLStrings_;
  const std::vector<std::string> distinctLayers_;  // in the caller's order
  CompositeIconBlock compositeIconBlock_ PLATFORM_GUARDED_BY(mutex_);
  const platform::Ref<platform::DispatchQueue> compositionQueue_;
  Callback callback_ PLATFORM_GUARDED_BY(mutex_);
  const platform::Ref<platform::DispatchQueue> callbackQueue_;
  std::map<std::string, platform::Ref<QVTServerResource>> layerResources_ PLATFORM_GUARDED_BY(mutex_);
  platform::Ref<platform::Image> resultImage_ PLATFORM_GUARDED_BY(mutex_);
  std::int64_t earliestRequestTime_ PLATFORM_GUARDED_BY(mutex_) = kQVTTimingClock_InvalidTime;
  std::int64_t failureTime_ PLATFORM_GUARDED_BY(mutex_) = kQVTTimingClock_InvalidTime;
  bool delivered_ PLATFORM_GUARDED_BY(mutex_) = false;
  const platform::Ref<QVTTimingClock> clock_;
};

// One collection run.
class QVTServerResourceCollectorSession : public platform::Object {
  PLATFORM_OBJECT(QVTServerResourceCollectorSession, platform::Object)

 public:
  using ResourceMap = std::map<std::string, platform::Ref<QVTServerResource>>;
  using Handler = std::function<void(ResourceMap resources)>;

  // nullptr when a handler comes without a queue.
  static platform::Ref<QVTServerResourceCollectorSession> initWithResouceManager(
      platform::Ref<QVTServerResourceManager> resourceManager, const std::vector<std::string>& urlStrings,
      platform::Ref<platform::DispatchQueue> handlerQueue, Handler handler);

  // Asks for every URL (once per run).
  void start();
  void handleResource(const platform::Ref<QVTServerResource>& resource);
  void invokeHandler();

 private:
  QVTServerResourceCollectorSession(platform::Ref<QVTServerResourceManager> resourceManager,
                                    std::set<std::string> urlStrings, platform::Ref<platform::DispatchQueue> handlerQueue,
                                    Handler handler);

  platform::RecursiveMutex mutex_;
  const platform::Ref<QVTServerResourceManager> resourceManager_;
  const std::set<std::string> urlStrings_;
  ResourceMap resourceMap_ PLATFORM_GUARDED_BY(mutex_);
  bool isStarted_ PLATFORM_GUARDED_BY(mutex_) = false;
  std::int64_t inflightRequestCount_ PLATFORM_GUARDED_BY(mutex_) = 0;
  platform::Ref<platform::DispatchQueue> handlerQueue_ PLATFORM_GUARDED_BY(mutex_);
  Handler handler_ PLATFORM_GUARDED_BY(mutex_);
};

class QVTServerResourceCollector : public platform::Object {
  PLATFORM_OBJECT(QVTServerResourceCollector, platform::Object)

 public:
  static platform::Ref<QVTServerResourceCollector> initWithResourceManager(
      platform::Ref<QVTServerResourceManager> resourceManager);

  // Starts one run; it lives until its last answer has arrived.
  void collectResourcesWithURLStrings(const std::vector<std::string>& urlStrings,
                                      platform::Ref<platform::DispatchQueue> handlerQueue,
                                      QVTServerResourceCollectorSession::Handler handler);

  const platform::Ref<QVTServerResourceManager>& resourceManager() const { return resourceManager_; }

 private:
  explicit QVTServerResourceCollector(platform::Ref<QVTServerResourceManager> resourceManager)
      : resourceManager_(std::move(resourceManager)) {}

  const platform::Ref<QVTServerResourceManager> resourceManager_;
};
