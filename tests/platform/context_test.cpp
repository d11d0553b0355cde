/*
 * Tests check how Context behaves: the background context never ends, and cancelling reaches a
 * context and its descendants but never its parent. A deadline that is later than the parent's
 * gives way to the parent's. waitFor and wait wake on cancellation from another thread or on an
 * expired deadline. onDone callbacks run once, can be removed by id, and run at once when the
 * context is already done. The first reason a context ended is kept even if cancel is called
 * later.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zembrica {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
    Context background = Context::background();
    EXPECT_FALSE(background.done());
    EXPECT_EQ(background.err(), ContextError::None);
    EXPECT_FALSE(background.deadline());
    EXPECT_FALSE(background.waitFor(1ms));
    background.wait();  // returns at once: nothing can ever end it
    EXPECT_EQ(contextErrorText(ContextError::None), "");
}

TEST(Context, CancelReachesDescendantsButNotParent) {
    // withCancel returns the derived context together with the function that cancels it.
    auto [parent, cancelParent] = withCancel(Context::background());
    auto [child, cancelChild] = withCancel(parent);
    auto [grandchild, cancelGrandchild] = withCancel(child);

    // Cancelling the middle context must reach the grandchild and leave the parent running.
    cancelChild();
    EXPECT_FALSE(parent.done());
    EXPECT_EQ(child.err(), ContextError::Canceled);
    EXPECT_EQ(grandchild.err(), ContextError::Canceled);
    EXPECT_EQ(contextErrorText(child.err()), "context canceled");

    cancelChild();  // again: nothing changes
    EXPECT_EQ(child.err(), ContextError::Canceled);

    auto [late, cancelLate] = withCancel(child);  // derived from a done context: done at once
    EXPECT_EQ(late.err(), ContextError::Canceled);
    cancelParent();
    cancelGrandchild();
    cancelLate();
}

TEST(Context, DeadlineExpiresAndIsInheritedWhenEarlier) {
    auto start = Context::Clock::now();
    auto [parent, cancelParent] = withTimeout(Context::background(), 30ms);
    // Ten seconds is later than the parent's 30 ms, so the child keeps the parent's deadline.
    auto [later, cancelLater] = withDeadline(parent, start + 10s);
    auto [earlier, cancelEarlier] = withTimeout(parent, 1ms);

    ASSERT_TRUE(later.deadline());
    EXPECT_EQ(*later.deadline(), *parent.deadline());  // the parent's earlier deadline wins
    EXPECT_LT(*earlier.deadline(), *parent.deadline());

    // waitFor returns true when the context ended within the wait; 1 ms expires well inside 5 s.
    EXPECT_TRUE(earlier.waitFor(5s));
    EXPECT_EQ(earlier.err(), ContextError::DeadlineExceeded);
    EXPECT_EQ(contextErrorText(earlier.err()), "context deadline exceeded");

    // later has the parent's deadline, so this returns only after roughly 30 ms, which the next
    // check confirms.
    later.wait();
    EXPECT_GE(Context::Clock::now() - start, 30ms);
    EXPECT_EQ(later.err(), ContextError::DeadlineExceeded);
    EXPECT_EQ(parent.err(), ContextError::DeadlineExceeded);

    // Cancelling after expiry keeps the first reason.
    cancelLater();
    EXPECT_EQ(later.err(), ContextError::DeadlineExceeded);
    cancelParent();
    cancelEarlier();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
    auto [ctx, cancel] = withCancel(Context::background());
    // The init-capture gives the other thread its own copy of the cancel function.
    std::thread canceller([cancel = cancel] {
        std::this_thread::sleep_for(20ms);
        cancel();
    });
    auto start = Context::Clock::now();
    EXPECT_TRUE(ctx.waitFor(10s));
    // The bound of 5 s is far below the 10 s wait, so the wake came from the cancel, not the
    // timeout.
    EXPECT_LT(Context::Clock::now() - start, 5s);
    canceller.join();
}

TEST(Context, OnDoneCallbacksRunOnceAndCanBeRemoved) {
    auto [parent, cancelParent] = withCancel(Context::background());
    auto [child, cancelChild] = withCancel(parent);
    std::atomic<int> ran{0};
    std::atomic<int> removed{0};
    child.onDone([&] { ++ran; });
    // onDone returns an id that removeOnDone takes; removing the same id a second time fails.
    uint64_t id = child.onDone([&] { ++removed; });
    EXPECT_TRUE(child.removeOnDone(id));
    EXPECT_FALSE(child.removeOnDone(id));

    // The parent's cancel runs the child's remaining callback; cancelChild afterwards does not run
    // it again, so ran stays 1.
    cancelParent();  // reaches the child's callbacks
    cancelChild();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(removed.load(), 0);

    // Registered on a context that is already done: runs at once.
    int immediate = 0;
    // On a context that is already done, onDone runs the callback synchronously and returns 0 as
    // its id.
    EXPECT_EQ(child.onDone([&] { ++immediate; }), 0u);
    EXPECT_EQ(immediate, 1);
}

TEST(Context, OnDoneRunsWhenADeadlineIsNoticed) {
    auto [ctx, cancel] = withTimeout(Context::background(), 1ms);
    int ran = 0;
    ctx.onDone([&] { ++ran; });
    // No cancel is called: the callback runs once wait notices the 1 ms deadline has passed.
    ctx.wait();
    EXPECT_EQ(ran, 1);
    cancel();
}

}  // namespace
}  // namespace zembrica
