#pragma once

// What the SDKs supply to the server-side services, as abstract classes the
// host derives from. The library calls these and relies on nothing beyond
// what each comment says.
//
// Threading: each method is called on the thread named in its comment; the
// host makes its object safe for that.

#include <optional>
#include <string>

#include "platform/image.h"
#include "platform/object.h"
#include "platform/ref.h"

class QVTZOMAClientState;

// Told when the anonymous cookie of a client state changes (on the thread that
// changed it). The state relies on nothing from it; it holds the monitor weakly,
// which is why it is an object.
class QVTZOMAClientStateHamselMonitor : public platform::Object {
 public:
  virtual void clientState(QVTZOMAClientState* state, const std::optional<std::string>& hamselCookieChanged) = 0;
};

// Offline resources: asked on the thread of a resource look-up, before any
// disk or network access. The image, or nullptr when the host has none.
class QVTOfflineResourceLoader {
 public:
  virtual ~QVTOfflineResourceLoader() = default;
  virtual platform::Ref<platform::Image> imageForStringURL(const std::string& url, bool isImageLayer) = 0;
};
