#pragma once

// The few drawing types the library handles: geometry values, colours and a
// bare view tree.
//
// Point, Size and Rect are plain values in points. Color is an immutable
// object in a monochrome (white level) or RGB colour space, with an alpha.
// View holds only what the library arranges: its frame, its superview (held
// weakly) and its subviews in back-to-front order (index 0 is the back-most).
//
// Threading: geometry values and colours may be shared across threads. A view
// tree belongs to one thread (the main thread in a host); views have no lock.

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "platform/object.h"
#include "platform/ref.h"

namespace platform {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;
  friend bool operator==(const Rect&, const Rect&) = default;
  // The null rectangle (no rectangle at all): its origin at positive
  // infinity, its size zero.
  static Rect null() {
    return Rect{{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}, {0, 0}};
  }
  bool isNull() const {
    return origin.x == std::numeric_limits<double>::infinity() || origin.y == std::numeric_limits<double>::infinity();
  }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  // The middle, also for rectangles of negative width or height.
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
};

enum class ColorSpaceModel { Monochrome, RGB };

class Color : public Object {
  PLATFORM_OBJECT(Color, Object)

 public:
  static Ref<Color> colorWithWhite(double white, double alpha);
  static Ref<Color> colorWithRed(double red, double green, double blue, double alpha);

  ColorSpaceModel colorSpaceModel() const { return model_; }
  // The white level of a monochrome colour; for an RGB colour, 0.
  double white() const { return model_ == ColorSpaceModel::Monochrome ? c0_ : 0; }
  // The components of an RGB colour; for a monochrome colour, its white level.
  double red() const { return c0_; }
  double green() const { return model_ == ColorSpaceModel::RGB ? c1_ : c0_; }
  double blue() const { return model_ == ColorSpaceModel::RGB ? c2_ : c0_; }
  double alpha() const { return alpha_; }
  // The components in the colour space's own order, alpha last: white and
  // alpha, or red, green, blue and alpha.
  std::vector<double> components() const;

  std::string description() const override;
  bool isEqual(const Object* other) const override;
  std::size_t hash() const override;

 private:
  Color(ColorSpaceModel model, double c0, double c1, double c2, double alpha)
      : model_(model), c0_(c0), c1_(c1), c2_(c2), alpha_(alpha) {}

  const ColorSpaceModel model_;
  const double c0_, c1_, c2_, alpha_;
};

class View : public Object {
  PLATFORM_OBJECT(View, Object)

 public:
  View() = default;

  // In the superview's coordinates, in points.
  const Rect& frame() const { return frame_; }
  void setFrame(const Rect& frame) { frame_ = frame; }

  Ref<View> superview() const { return superview_.lock(); }
  // Back to front.
  const std::vector<Ref<View>>& subviews() const { return subviews_; }

  // Puts `view` in front of the other subviews, taking it from its former
  // superview first.
  void addSubview(const Ref<View>& view);
  void removeFromSuperview();
  // Swaps two subviews by index; both must be in range.
  void exchangeSubviewAtIndex(std::size_t index, std::size_t otherIndex);

 private:
  Rect frame_;
  WeakRef<View> superview_;
  std::vector<Ref<View>> subviews_;
};

// The content-gravity names of layers: where a layer's contents sit in its
// bounds.
inline constexpr const char* kCAGravityCenter = "center";
inline constexpr const char* kCAGravityTop = "top";
inline constexpr const char* kCAGravityBottom = "bottom";
inline constexpr const char* kCAGravityLeft = "left";
inline constexpr const char* kCAGravityRight = "right";
inline constexpr const char* kCAGravityTopLeft = "topLeft";
inline constexpr const char* kCAGravityTopRight = "topRight";
inline constexpr const char* kCAGravityBottomLeft = "bottomLeft";
inline constexpr const char* kCAGravityBottomRight = "bottomRight";

}  // namespace platform
