/*
 * Checks the ways an abandonable call can end: with the work's success, with its error, or with
 * the context's error while the work still blocks. Two promises steer the last case, one holding
 * the work back and one telling that it has finished.
 */
#include "util/abandonable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace computed::util {
namespace {

TEST(RunAbandonableTest, GivesTheResultOrTheContextsErrorWhenCancelledFirst) {
  auto background = Context::Background();
  EXPECT_TRUE(RunAbandonable(background, [] { return Ok(); }).ok());
  auto failed = RunAbandonable(background, [] { return Status(Error("refused")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "refused");

  // Work that blocks until released: cancelling ends the wait, and the work
  // still finishes by itself afterwards with what it owns.
  auto [ctx, cancel] = background.WithCancel();
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  auto finished_future = finished->get_future();
  // The call blocks, so it runs on another thread while the test cancels it.
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] {
    return RunAbandonable(ctx, [release_future = release->get_future().share(), finished] {
      release_future.wait();
      finished->set_value();
      return Ok();
    });
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  cancel();
  // The release promise is still unset here, so only the cancellation can have ended the wait.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto abandoned = waiting.get();
  ASSERT_FALSE(abandoned.ok());
  EXPECT_EQ(abandoned.error().Text(), "context canceled");
  release->set_value();
  // The work got past its gate and finished after the call that started it had already returned.
  EXPECT_EQ(finished_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace computed::util
