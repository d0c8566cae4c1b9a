/*
 * Computes new origins for views along one axis and writes them back through the frame helpers,
 * which tolerate missing views. centerAlignViews first settles the separation from the free space,
 * then walks the views in order, placing each from the edge of the one before. centerView places a
 * single view and depends on no other.
 */
#include "base/view_layout.h"

#include <algorithm>
#include <cmath>

namespace {

platform::Rect frameOf(const platform::Ref<platform::View>& view) { return view ? view->frame() : platform::Rect{}; }

void setFrame(const platform::Ref<platform::View>& view, const platform::Rect& frame) {
  if (view) view->setFrame(frame);
}

// Only a direct child counts; a view nested deeper is treated like a sibling of the container.
bool isChildOf(const platform::Ref<platform::View>& view, const platform::Ref<platform::View>& container) {
  return view && container && view->superview() == container;
}

}  // namespace

void QVTx_WBLQViewLayout::setOriginValue(double value, const ViewRef& view, std::int32_t orientation) {
  platform::Rect frame = frameOf(view);
  if (orientation == 0) frame.origin.x = value;
  if (orientation == 1) frame.origin.y = value;
  setFrame(view, frame);
}

void QVTx_WBLQViewLayout::centerAlignViews(const Views& views, const ViewRef& container, double separation,
                                           double offset, std::int32_t orientation) {
  if (views.empty()) return;
  separation = std::max(separation, 0.0);
  offset = std::max(offset, 0.0);
  const platform::Rect box = frameOf(container);

  double total = 0;
  for (const ViewRef& view : views) {
    const platform::Rect frame = frameOf(view);
    if (orientation == 0) total += frame.size.width;
    if (orientation == 1) total += frame.size.height;
  }
  if (separation == 0) {
    double space = 0;
    // Take a width of 320 and three views of 60, so total is 180. Without an offset, space is 140
    // and four gaps of 35 put the views at 35, 130 and 225. With an offset of 10, space is 120 and
    // two gaps of 60 put them at 10, 130 and 250.
    if (orientation == 0) space = std::floor(box.size.width - total - 2 * offset);
    if (orientation == 1) space = std::floor(box.size.height - total - 2 * offset);
    const double count = static_cast<double>(views.size());
    if (offset > 0) {
      // One view has no gap between views to share; it goes to the offset
      // and the separation is never used.
      separation = views.size() > 1 ? std::floor(space / (count - 1)) : 0;
    } else {
      // Rounding down keeps the gaps whole, so any remainder ends up after the last view. If the
      // views don't fit, the separation is negative and they overlap.
      separation = std::floor(space / (count + 1));
    }
  }

  // Siblings of the container share its coordinate space: positions start at
  // its origin, in both branches below.
  const bool inside = isChildOf(views.front(), container);
  const double origin = orientation == 0 ? box.origin.x : box.origin.y;
  double position = inside ? 0 : origin;
  // base stays at the container's edge for the two end views, while position moves along with each
  // placed view.
  const double base = inside ? 0 : origin;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const ViewRef& view = views[i];
    const platform::Rect frame = frameOf(view);
    // An offset pins the first and last views even when a separation was given, which then only
    // spaces the views between. A single view matches this branch first and sits at the near edge.
    if (offset > 0 && i == 0) {
      setOriginValue(base + offset, view, orientation);
    } else if (offset > 0 && i == views.size() - 1) {
      if (orientation == 1) setOriginValue(base + box.size.height - offset - frame.size.height, view, orientation);
      if (orientation == 0) setOriginValue(base + box.size.width - offset - frame.size.width, view, orientation);
    } else {
      setOriginValue(position + separation, view, orientation);
    }
    // The frame is read again after the move, so the next view starts from the edge where this one
    // now ends.
    const platform::Rect moved = frameOf(view);
    position = orientation == 0 ? moved.maxX() : moved.maxY();
  }
}

void QVTx_WBLQViewLayout::centerView(const ViewRef& view, const ViewRef& container, std::int32_t orientation) {
  platform::Rect frame = frameOf(view);
  if (!container) return;
  const platform::Rect box = container->frame();
  if (isChildOf(view, container)) {
    if (orientation == 0) frame.origin.x = std::floor((box.size.width - frame.size.width) * 0.5);
    if (orientation == 1) frame.origin.y = std::floor((box.size.height - frame.size.height) * 0.5);
  } else {
    // The origin is added after rounding, so a fractional origin is kept. A 51-wide view against a
    // 200-wide container at x 100.5 gives floor(74.5) + 100.5 = 174.5; as a child it would sit at
    // 74.
    if (orientation == 0) frame.origin.x = std::floor(box.size.width * 0.5 - 0.5 * frame.size.width) + box.origin.x;
    if (orientation == 1) frame.origin.y = std::floor(box.size.height * 0.5 - 0.5 * frame.size.height) + box.origin.y;
  }
  setFrame(view, frame);
}

void QVTx_WBLQViewLayout::centerView(const ViewRef& view, const ViewRef& container) {
  // Each call reads the current frame and changes one coordinate, so the second keeps the x set by
  // the first.
  centerView(view, container, 0);
  centerView(view, container, 1);
}
