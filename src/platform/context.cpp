/*
 * Keeps each context's done state in a State object that is shared by every copy of that Context,
 * and links these states into a tree. A child holds a weak pointer to its parent and the parent
 * keeps a list of weak pointers to its children, so neither keeps the other alive. Cancelling goes
 * through cancelState, which records the first reason, wakes waiters, runs callbacks and then
 * walks down to the children. A passed deadline is noticed only when err(), onDone() or a waiter
 * checks the clock, and it is then turned into the same cancel. No function here holds two State
 * mutexes at once.
 */
#include "platform/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace zembrica {

struct Context::State {
    std::mutex mutex;
    std::condition_variable changed;
    ContextError reason = ContextError::None;
    bool cancellable = false;                      // false only for the background root
    std::optional<Clock::time_point> deadline;     // earliest of its own and its ancestors'
    std::weak_ptr<State> parent;
    std::vector<std::weak_ptr<State>> children;
    std::map<uint64_t, std::function<void()>> callbacks;
    uint64_t nextCallbackId = 1;
};

namespace {

using State = Context::State;

// Marks the context done for the reason (unless it already is), wakes its waiters, runs its
// callbacks and does the same for its descendants. Takes the locks it needs itself.
void cancelState(const std::shared_ptr<State>& state, ContextError reason) {
    // Callbacks and children are moved out under the lock and used after it is released. A
    // callback can then call err() or removeOnDone() on this context without locking the
    // non-recursive mutex a second time.
    std::map<uint64_t, std::function<void()>> callbacks;
    std::vector<std::weak_ptr<State>> children;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // The first reason wins. A second cancel, or a deadline noticed after a cancel, returns
        // here, which is why calling a CancelFunc again does nothing.
        if (state->reason != ContextError::None) {
            return;
        }
        state->reason = reason;
        callbacks.swap(state->callbacks);
        children.swap(state->children);
    }
    state->changed.notify_all();
    for (auto& [id, fn] : callbacks) {
        fn();
    }
    for (auto& weakChild : children) {
        if (auto child = weakChild.lock()) {
            // The child cancels its own descendants in turn. When it then removes itself from this
            // state's list, it finds that list already emptied.
            cancelState(child, reason);
        }
    }
    // A cancelled context no longer needs its parent to know it.
    if (auto parent = state->parent.lock()) {
        // Taken only after this state's own lock was released above, so no two State mutexes are
        // held together.
        std::lock_guard<std::mutex> lock(parent->mutex);
        auto& siblings = parent->children;
        siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                      [&](const std::weak_ptr<State>& s) {
                                          auto p = s.lock();
                                          return !p || p == state;
                                      }),
                       siblings.end());
    }
}

// The reason the context is done, noticing a deadline that has passed.
ContextError checkState(const std::shared_ptr<State>& state) {
    bool expired = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->reason != ContextError::None) {
            return state->reason;
        }
        // Only the decision is made under the lock, because cancelState takes the same mutex
        // itself.
        expired = state->deadline && Context::Clock::now() >= *state->deadline;
    }
    if (!expired) {
        return ContextError::None;
    }
    cancelState(state, ContextError::DeadlineExceeded);
    std::lock_guard<std::mutex> lock(state->mutex);
    // Another thread may have set a different reason first, so the stored reason is read back
    // rather than assumed to be DeadlineExceeded.
    return state->reason;
}

std::shared_ptr<State> backgroundState() {
    // One root is shared by every default Context and is never given a reason. Its children list
    // is pruned of expired entries only when a new context is derived from it.
    static const std::shared_ptr<State> root = std::make_shared<State>();
    return root;
}

}  // namespace

std::string_view contextErrorText(ContextError error) {
    switch (error) {
        case ContextError::Canceled:
            return "context canceled";
        case ContextError::DeadlineExceeded:
            return "context deadline exceeded";
        case ContextError::None:
            break;
    }
    // Returned for None and for any value outside the listed reasons.
    return "";
}

// Reaches the private constructor and m_state through the friend declaration in Context.
struct ContextFactory {
    static Context make(std::shared_ptr<State> state) { return Context(std::move(state)); }

    static WithCancelResult derive(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
        auto state = std::make_shared<State>();
        state->cancellable = true;
        state->parent = parent.m_state;
        std::optional<Context::Clock::time_point> inherited = parent.deadline();
        // The earlier of the two deadlines wins: with a parent deadline 5 s away, a 10 s timeout
        // still ends 5 s from now.
        if (inherited && (!deadline || *inherited < *deadline)) {
            deadline = inherited;
        }
        state->deadline = deadline;

        // err() may itself cancel the parent if its deadline has passed.
        ContextError parentReason = parent.err();
        if (parentReason == ContextError::None) {
            std::lock_guard<std::mutex> lock(parent.m_state->mutex);
            // Checked again under the lock because the parent may have been cancelled since err().
            // A child added to an already cancelled parent would never be reached by the parent's
            // cancel, since those children were already moved out.
            if (parent.m_state->reason == ContextError::None) {
                auto& siblings = parent.m_state->children;
                // Dropping expired entries keeps the list of a long-lived parent, such as the
                // root, from growing with every derived context.
                siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                              [](const std::weak_ptr<State>& s) { return s.expired(); }),
                               siblings.end());
                siblings.push_back(state);
            } else {
                parentReason = parent.m_state->reason;
            }
        }
        if (parentReason != ContextError::None) {
            // No lock is needed because no other thread can see the new state yet.
            state->reason = parentReason;
        }

        std::weak_ptr<State> weak = state;
        // Captures the state weakly, so keeping the function does not keep the context alive. Once
        // every copy of the context is gone, calling it does nothing.
        CancelFunc cancel = [weak] {
            if (auto s = weak.lock()) {
                cancelState(s, ContextError::Canceled);
            }
        };
        return WithCancelResult{Context(std::move(state)), std::move(cancel)};
    }
};

Context::Context() : m_state(backgroundState()) {}

Context Context::background() { return Context(); }

ContextError Context::err() const { return checkState(m_state); }

bool Context::cancellable() const { return m_state->cancellable; }

std::optional<Context::Clock::time_point> Context::deadline() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->deadline;
}

bool Context::waitFor(Clock::duration timeout) const {
    // The timeout becomes an absolute time once, so repeated wake-ups do not stretch it.
    const Clock::time_point until = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    for (;;) {
        if (m_state->reason != ContextError::None) {
            return true;
        }
        Clock::time_point now = Clock::now();
        if (m_state->deadline && now >= *m_state->deadline) {
            // The lock is released because cancelState locks the same mutex.
            lock.unlock();
            cancelState(m_state, ContextError::DeadlineExceeded);
            return true;
        }
        if (now >= until) {
            return false;
        }
        // Wakes at the deadline even when no one notifies, so a passed deadline is caught. With a
        // 10 s timeout and a deadline 2 s away, it wakes at 2 s, cancels and returns true.
        Clock::time_point wake = m_state->deadline ? std::min(until, *m_state->deadline) : until;
        m_state->changed.wait_until(lock, wake);
    }
}

void Context::wait() const {
    if (!m_state->cancellable) {
        return;
    }
    // Repeats 24-hour waits, so it returns only once the context is done.
    while (!waitFor(std::chrono::hours(24))) {
    }
}

uint64_t Context::onDone(std::function<void()> fn) const {
    // Calling checkState first lets a passed deadline cancel the context, and run the callbacks
    // already registered, before fn is added. The reason is checked again under the lock because a
    // cancel may happen in between.
    if (checkState(m_state) == ContextError::None) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->reason == ContextError::None) {
            // Ids start at 1, so the 0 returned below means that fn has already run.
            uint64_t id = m_state->nextCallbackId++;
            m_state->callbacks.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

bool Context::removeOnDone(uint64_t id) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // After a cancel the callbacks have been moved out, so this finds nothing and returns false,
    // both for a callback that already ran and for one still running.
    return m_state->callbacks.erase(id) > 0;
}

WithCancelResult withCancel(const Context& parent) { return ContextFactory::derive(parent, std::nullopt); }

WithCancelResult withDeadline(const Context& parent, Context::Clock::time_point deadline) {
    return ContextFactory::derive(parent, deadline);
}

WithCancelResult withTimeout(const Context& parent, Context::Clock::duration timeout) {
    // The timeout is turned into an absolute deadline when this is called, not when the context is
    // first used.
    return ContextFactory::derive(parent, Context::Clock::now() + timeout);
}

}  // namespace zembrica
