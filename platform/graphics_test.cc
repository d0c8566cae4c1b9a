/*
 * Checks that view links stay consistent on both sides as views move, and that colours compare by
 * model as well as by components.
 */
#include "platform/graphics.h"

#include <gtest/gtest.h>

namespace {

using platform::Ref;
using platform::View;

TEST(Views, SubviewsMoveBetweenSuperviews) {
  Ref<View> first = platform::make<View>(), second = platform::make<View>();
  Ref<View> a = platform::make<View>(), b = platform::make<View>();
  first->addSubview(a);
  first->addSubview(b);
  EXPECT_EQ(first->subviews(), (std::vector<Ref<View>>{a, b}));
  EXPECT_EQ(a->superview(), first);
  // Adding again brings it to the front; adding elsewhere takes it away.
  first->addSubview(a);
  // `a` moves from index 0 to the end and is not listed twice.
  EXPECT_EQ(first->subviews(), (std::vector<Ref<View>>{b, a}));
  second->addSubview(a);
  EXPECT_EQ(first->subviews(), (std::vector<Ref<View>>{b}));
  EXPECT_EQ(a->superview(), second);
  // Equal indices are allowed and change nothing.
  first->exchangeSubviewAtIndex(0, 0);
  b->removeFromSuperview();
  EXPECT_TRUE(first->subviews().empty());
  EXPECT_FALSE(b->superview());
  // The superview is held weakly.
  second = nullptr;
  // `second` held the only strong reference to that view, so clearing it destroys the view, and
  // `a` finds no superview although it was never removed.
  EXPECT_FALSE(a->superview());
}

TEST(Colors, ComponentsAndEquality) {
  Ref<platform::Color> grey = platform::Color::colorWithWhite(0.5, 0.25);
  EXPECT_EQ(grey->colorSpaceModel(), platform::ColorSpaceModel::Monochrome);
  EXPECT_EQ(grey->white(), 0.5);
  EXPECT_EQ(grey->alpha(), 0.25);
  EXPECT_TRUE(grey->isEqual(platform::Color::colorWithWhite(0.5, 0.25).get()));
  // The components are all equal here; only the colour space differs.
  EXPECT_FALSE(grey->isEqual(platform::Color::colorWithRed(0.5, 0.5, 0.5, 0.25).get()));
  Ref<platform::Color> red = platform::Color::colorWithRed(1, 0, 0, 1);
  EXPECT_EQ(red->colorSpaceModel(), platform::ColorSpaceModel::RGB);
  EXPECT_EQ(red->red(), 1.0);
  EXPECT_EQ(red->white(), 0.0);
}

}  // namespace
