/*
 * Checks the placement arithmetic of the layout helpers on real view trees. A table drives
 * centerAlignViews through shared space, given separation, offset, both axes and both parent
 * relations; two further tests cover the named forms, absent views and the centring of one view.
 * Results are read back through frame(), so order matters within a test: later expectations build
 * on the frames that earlier calls left.
 */
#include "base/view_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::Rect;
using platform::Ref;
using platform::View;

Ref<View> viewWithFrame(Rect frame) {
  Ref<View> view(new View());
  view->setFrame(frame);
  return view;
}

TEST(ViewLayoutTest, SpreadsViewsAcrossTheContainer) {
  // With no separation or offset, free space is split into count + 1 equal gaps, rounded down:
  // three views of 10 in 100 leave 70, floor(70 / 4) = 17, so they sit at 17, 44 and 71. With
  // offset 5 the outer views sit at 5 and 100 - 5 - 10 = 85, and the middle one halfway at 45.
  struct Row {
    const char* name;
    int count;
    double viewSize;
    bool children;  // else siblings of the container
    double separation, offset;
    int orientation;
    std::vector<double> expected;  // x (orientation 0) or y of each view
  };
  // The container: x 200, y 300, 100 wide, 100 high.
  const Row rows[] = {
      {"one view, shared space", 1, 20, true, 0, 0, 0, {40}},
      {"three views, offset", 3, 10, true, 0, 5, 0, {5, 45, 85}},
      {"three views, shared space", 3, 10, true, 0, 0, 0, {17, 44, 71}},
      {"negative separation and offset count as 0", 3, 10, true, -4, -5, 0, {17, 44, 71}},
      {"given separation", 3, 10, true, 8, 0, 0, {8, 26, 44}},
      {"one view, offset: no division by zero", 1, 20, true, 0, 5, 0, {5}},
      {"vertical, offset", 3, 10, true, 0, 5, 1, {5, 45, 85}},
      {"siblings, shared space", 1, 20, false, 0, 0, 0, {240}},
      {"siblings, offset: the container's origin too", 3, 10, false, 0, 5, 0, {205, 245, 285}},
      {"siblings vertical, offset", 3, 10, false, 0, 5, 1, {305, 345, 385}},
      {"orientation 2 moves nothing", 3, 10, true, 0, 5, 2, {1, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Ref<View> container = viewWithFrame({{200, 300}, {100, 100}});
    Ref<View> parent = viewWithFrame({{0, 0}, {1000, 1000}});
    // As a sibling, the container shares its parent with the views, so positions are in the
    // parent's coordinates and include the container's origin: 200 + 40 = 240.
    if (!row.children) parent->addSubview(container);
    QVTx_WBLQViewLayout::Views views;
    for (int i = 0; i < row.count; ++i) {
      // Starting at 1,1 rather than 0,0 makes an untouched coordinate recognisable, both across
      // the axis and for orientation 2.
      Ref<View> view = viewWithFrame({{1, 1}, {row.viewSize, row.viewSize}});
      (row.children ? container : parent)->addSubview(view);
      views.push_back(view);
    }
    QVTx_WBLQViewLayout::centerAlignViews(views, container, row.separation, row.offset, row.orientation);
    for (int i = 0; i < row.count; ++i) {
      const Rect frame = views[i]->frame();
      const double along = row.orientation == 1 ? frame.origin.y : frame.origin.x;
      const double across = row.orientation == 1 ? frame.origin.x : frame.origin.y;
      EXPECT_EQ(along, row.expected[i]) << "view " << i;
      EXPECT_EQ(across, 1) << "view " << i;
      EXPECT_EQ(frame.size, (platform::Size{row.viewSize, row.viewSize}));
    }
  }
}

TEST(ViewLayoutTest, NamedFormsAndMissingViews) {
  Ref<View> container = viewWithFrame({{0, 0}, {100, 60}});
  Ref<View> a = viewWithFrame({{0, 0}, {10, 10}});
  Ref<View> b = viewWithFrame({{0, 0}, {10, 10}});
  container->addSubview(a);
  container->addSubview(b);
  QVTx_WBLQViewLayout::centerAlignViewsAlongView({a, b}, container);  // floor(80 / 3) = 26
  EXPECT_EQ(a->frame().origin.x, 26);
  EXPECT_EQ(b->frame().origin.x, 62);
  QVTx_WBLQViewLayout::centerAlignViewsDownView({a, b}, container, 4);  // offset 4: 4 and 60 - 4 - 10
  EXPECT_EQ(a->frame().origin.y, 4);
  EXPECT_EQ(b->frame().origin.y, 46);

  // A missing view is a zero frame that takes no changes.
  QVTx_WBLQViewLayout::centerAlignViews({nullptr, a}, container, 0, 0, 0);
  EXPECT_EQ(a->frame().origin.x, 30);  // the missing first view is no child: positions start at x 0 + floor(90 / 3)
  // These calls have no result to compare; they pass by returning normally.
  QVTx_WBLQViewLayout::centerAlignViews({}, container, 0, 0, 0);
  QVTx_WBLQViewLayout::centerView(nullptr, container);
  QVTx_WBLQViewLayout::setOriginValue(5, nullptr, 0);
}

TEST(ViewLayoutTest, CentresOneView) {
  // The non-zero origin tells the two cases apart: a child ignores it, (101 - 30) / 2 = 35.5,
  // while a view outside the container adds it, 50 + 35 = 85.
  Ref<View> container = viewWithFrame({{50, 20}, {101, 41}});
  Ref<View> child = viewWithFrame({{0, 0}, {30, 10}});
  container->addSubview(child);
  QVTx_WBLQViewLayout::centerView(child, container);
  EXPECT_EQ(child->frame().origin, (platform::Point{35, 15}));  // floor(35.5), floor(15.5)

  Ref<View> sibling = viewWithFrame({{0, 0}, {30, 10}});
  QVTx_WBLQViewLayout::centerViewHorizontallyWithinView(sibling, container);
  // y is still 0 because the horizontal form moves one axis; the vertical call below then keeps x
  // at 85.
  EXPECT_EQ(sibling->frame().origin, (platform::Point{85, 0}));
  QVTx_WBLQViewLayout::centerViewVerticallyWithinView(sibling, container);
  EXPECT_EQ(sibling->frame().origin, (platform::Point{85, 35}));

  // An absent container and an unknown third argument must both leave the frame as it was.
  QVTx_WBLQViewLayout::centerView(sibling, nullptr, 0);
  QVTx_WBLQViewLayout::centerView(sibling, container, 7);
  EXPECT_EQ(sibling->frame().origin, (platform::Point{85, 35}));
}

}  // namespace
