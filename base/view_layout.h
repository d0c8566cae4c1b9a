#pragma once

// Laying out the SDKs' own controls: centring a view inside another and
// spreading a row or a column of views across a container.
//
// Frames are in points, origin at the top left, y growing downwards. A view
// whose superview is the container is placed in the container's
// coordinates; otherwise the two are taken as siblings in one coordinate
// space and the container's origin is added. Orientation 0 works on x and
// widths, 1 on y and heights; any other value leaves positions as they are.
// A missing view reads as the zero frame and ignores changes. Sizes are
// never changed.
//
//   QVTx_WBLQViewLayout::centerAlignViews({ok, cancel}, bar, 8, 0, 0);  // a row with 8-point gaps
//
// Threading: views belong to the main thread; call these there.

#include <cstdint>
#include <vector>

#include "platform/graphics.h"
#include "platform/ref.h"

class QVTx_WBLQViewLayout {
 public:
  using Views = std::vector<platform::Ref<platform::View>>;
  using ViewRef = platform::Ref<platform::View>;

  QVTx_WBLQViewLayout() = delete;

  static void setOriginValue(double value, const ViewRef& view, std::int32_t orientation);

  // Spreads the views in order along the orientation. Without a separation
  // (0 or less) the free space is shared evenly: by the gaps before, between
  // and after the views, or, with an offset, the first and last views sit
  // at the offset from the container's edges and the gaps between share the
  // rest.
  static void centerAlignViews(const Views& views, const ViewRef& container, double separation, double offset,
                               std::int32_t orientation);
  static void centerAlignViewsAlongView(const Views& views, const ViewRef& container) {
    centerAlignViews(views, container, 0, 0, 0);
  }
  static void centerAlignViewsAlongView(const Views& views, const ViewRef& container, double offset) {
    centerAlignViews(views, container, 0, offset, 0);
  }
  static void centerAlignViewsAlongView(const Views& views, const ViewRef& container, double separation,
                                        double offset) {
    centerAlignViews(views, container, separation, offset, 0);
  }
  static void centerAlignViewsDownView(const Views& views, const ViewRef& container) {
    centerAlignViews(views, container, 0, 0, 1);
  }
  static void centerAlignViewsDownView(const Views& views, const ViewRef& container, double offset) {
    centerAlignViews(views, container, 0, offset, 1);
  }
  static void centerAlignViewsDownView(const Views& views, const ViewRef& container, double separation,
                                       double offset) {
    centerAlignViews(views, container, separation, offset, 1);
  }

  static void centerView(const ViewRef& view, const ViewRef& container, std::int32_t orientation);
  // Horizontally, then vertically.
  static void centerView(const ViewRef& view, const ViewRef& container);
  static void centerViewHorizontallyWithinView(const ViewRef& view, const ViewRef& container) {
    centerView(view, container, 0);
  }
  static void centerViewVerticallyWithinView(const ViewRef& view, const ViewRef& container) {
    centerView(view, container, 1);
  }
};
