#include "base/stack_shot.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

// External linkage (and the test binary's -rdynamic) so the frame has a name.
[[gnu::noinline]] platform::Ref<QVTx_WBLQStackShot> QVTStackShotTestCapture() {
  auto shot = QVTx_WBLQStackShot::create();
  asm volatile("" ::: "memory");  // keeps this frame from becoming a tail call
  return shot;
}

namespace {

std::size_t lineNaming(const std::vector<std::string>& lines, const std::string& name) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(name) != std::string::npos) return i;
  }
  return lines.size();
}

}  // namespace

// Outside the anonymous namespace, so the test body itself has a name too.
TEST(StackShot, NamesTheCapturingFunctionsInnermostFirst) {
  auto shot = QVTStackShotTestCapture();
  ASSERT_GT(shot->frameCount(), 2);
  const std::vector<std::string> lines = shot->backtraceSymbols();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(shot->frameCount()));

  const std::size_t helper = lineNaming(lines, "QVTStackShotTestCapture");
  const std::size_t test = lineNaming(lines, "NamesTheCapturingFunctionsInnermostFirst");
  ASSERT_LT(helper, lines.size()) << shot->description();
  ASSERT_LT(test, lines.size()) << shot->description();
  EXPECT_LT(helper, test);

  // The description is the same lines, one per frame.
  std::vector<std::string> described;
  std::istringstream in(shot->description());
  for (std::string line; std::getline(in, line);) described.push_back(line);
  EXPECT_EQ(described, lines);
}

namespace {

TEST(StackShot, SymbolsAreMadeOnceForAllThreads) {
  auto shot = QVTStackShotTestCapture();
  std::vector<std::vector<std::string>> seen(4);
  std::vector<std::thread> threads;
  for (auto& out : seen) threads.emplace_back([&shot, &out] { out = shot->backtraceSymbols(); });
  for (auto& t : threads) t.join();
  for (const auto& lines : seen) EXPECT_EQ(lines, seen[0]);
  EXPECT_EQ(shot->backtraceSymbols(), seen[0]);
}

}  // namespace
