/*
 * Checks that deriving a context passes values, cancellation and deadlines down to the child and
 * leaves the parent unchanged. Each test builds a chain from the background context and inspects
 * both ends of it. No test sleeps, as expiry is tested with a deadline already past.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace computed::util {
namespace {

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  Context main = Context::Background().WithTag("__main__");
  Context child = main.WithTraceID("t-1").WithTag("inner");
  EXPECT_EQ(main.Tag(), "__main__");
  EXPECT_EQ(main.TraceID(), "");
  EXPECT_EQ(child.Tag(), "inner");
  EXPECT_EQ(child.TraceID(), "t-1");
  EXPECT_EQ(child.UserID(), "");
  EXPECT_FALSE(child.Stack().has_value());
  // A value of another type under a text key reads as empty.
  Context odd = Context::Background().WithValue(ContextKey::kTag, Error("not text"));
  EXPECT_EQ(odd.Tag(), "");
  Context with_stack = child.WithStack(Error("e"));
  ASSERT_TRUE(with_stack.Stack().has_value());
  EXPECT_EQ(with_stack.Stack()->Text(), "e");
}

TEST(ContextTest, CancellationReachesChildrenOnly) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  // Has no cancel function of its own, so the cancellation it reports below must come from its
  // parent, child.
  Context grandchild = child.WithTag("x");
  EXPECT_FALSE(grandchild.Done());
  cancel_child();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, DeadlineTakesTheEarlier) {
  auto now = Context::Clock::now();
  auto [outer, c1] = Context::Background().WithDeadline(now + std::chrono::hours(1));
  auto [inner, c2] = outer.WithDeadline(now + std::chrono::hours(2));
  EXPECT_EQ(*inner.Deadline(), now + std::chrono::hours(1));
  // One second in the past is earlier than the inherited hour, so this context is done at once,
  // while inner keeps its own deadline and stays live.
  auto [past, c3] = inner.WithDeadline(now - std::chrono::seconds(1));
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err()->Text(), "context deadline exceeded");
  EXPECT_FALSE(inner.Done());
}

}  // namespace
}  // namespace computed::util
