/*
 * Implements immutable colours, compared by value, and the links of a view tree. A superview owns
 * its subviews while a subview refers back weakly, so both sides of a link must change together;
 * addSubview does this by detaching the view first and then linking it to its new superview.
 */
#include "platform/graphics.h"

#include <algorithm>
#include <functional>

#include "platform/check.h"
#include "platform/class_info.h"
#include "platform/format.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(Color, Object, "Color")
PLATFORM_DEFINE_CLASS_NAMED(View, Object, "View")

Ref<Color> Color::colorWithWhite(double white, double alpha) {
  // The white level fills all three components, so equality and hashing can treat both models
  // alike.
  return Ref<Color>(new Color(ColorSpaceModel::Monochrome, white, white, white, alpha));
}

Ref<Color> Color::colorWithRed(double red, double green, double blue, double alpha) {
  return Ref<Color>(new Color(ColorSpaceModel::RGB, red, green, blue, alpha));
}

std::string Color::description() const {
  if (model_ == ColorSpaceModel::Monochrome) return stringWithFormat("Color white %g alpha %g", c0_, alpha_);
  return stringWithFormat("Color RGBA %g %g %g %g", c0_, c1_, c2_, alpha_);
}

std::vector<double> Color::components() const {
  if (model_ == ColorSpaceModel::Monochrome) return {c0_, alpha_};
  return {c0_, c1_, c2_, alpha_};
}

bool Color::isEqual(const Object* other) const {
  // A null or foreign object casts to null and is unequal. The model counts too, so a grey never
  // equals an RGB colour with the same components.
  auto* color = dynamic_cast<const Color*>(other);
  return color && color->model_ == model_ && color->c0_ == c0_ && color->c1_ == c1_ && color->c2_ == c2_ &&
         color->alpha_ == alpha_;
}

std::size_t Color::hash() const {
  std::hash<double> h;
  return h(c0_) ^ (h(c1_) << 1) ^ (h(c2_) << 2) ^ (h(alpha_) << 3) ^ static_cast<std::size_t>(model_);
}

void View::addSubview(const Ref<View>& view) {
  // A view inside its own subtree would own itself.
  PLATFORM_CHECK(view && view.get() != this);
  // Walks from this view's superview to the root, before anything is changed.
  for (Ref<View> v = superview(); v; v = v->superview()) PLATFORM_CHECK(v != view);
  // `view` may refer to an element of the very list that removal alters, so a reference of our own
  // is taken first.
  Ref<View> keep = view;
  view->removeFromSuperview();
  view->superview_ = WeakRef<View>(this);
  subviews_.push_back(std::move(keep));
}

void View::removeFromSuperview() {
  Ref<View> parent = superview();
  superview_ = nullptr;
  if (!parent) return;
  auto& list = parent->subviews_;
  // This may drop the last lasting reference to the view, so no member is used afterwards.
  list.erase(std::remove(list.begin(), list.end(), Ref<View>(this)), list.end());
}

void View::exchangeSubviewAtIndex(std::size_t index, std::size_t otherIndex) {
  PLATFORM_CHECK(index < subviews_.size() && otherIndex < subviews_.size());
  std::swap(subviews_[index], subviews_[otherIndex]);
}

}  // namespace platform
