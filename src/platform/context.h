// A cancellable context with an optional deadline, handed down the call chain of one
// operation (a query, a connect, an HTTP request) so that the operation can stop early.
// Shared by value: copies refer to the same state. A derived context is done when its parent
// is done, when it is cancelled, or when its deadline passes; cancelling it never touches the
// parent.
//
// Done-ness by deadline is seen by every query (done(), err(), wait*()); callbacks
// registered with onDone() run when the context is cancelled (directly or through a parent)
// and, for a deadline, when a waiter or a query notices that the deadline has passed.
// Blocking code therefore uses deadline() for its own time-outs (poll, connect) and onDone()
// to be woken on cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace zembrica {

enum class ContextError {
    None,
    Canceled,          // "context canceled"
    DeadlineExceeded,  // "context deadline exceeded"
};

// The conventional texts of the two reasons ("" for None).
std::string_view contextErrorText(ContextError error);

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // The root: never done, no deadline. A default-constructed Context is the same.
    static Context background();
    Context();

    // Why the context is done, or None while it is not.
    ContextError err() const;
    bool done() const { return err() != ContextError::None; }

    // False only for a context that can never be done (the background root).
    bool cancellable() const;

    // The earliest deadline of this context and its ancestors, if any.
    std::optional<Clock::time_point> deadline() const;

    // Blocks until the context is done (true) or the timeout passes (false).
    bool waitFor(Clock::duration timeout) const;
    // Blocks until the context is done. Returns at once for a context that can never be done
    // (background) — callers must not use it as a sleep.
    void wait() const;

    // Runs fn once when the context becomes done (at once, on this thread, when it already
    // is). Returns an id for removeOnDone(); fn runs on the thread that cancels, so it must
    // be short and must not call back into this context's cancel.
    uint64_t onDone(std::function<void()> fn) const;
    // Forgets a callback that has not run yet. Returns false when it already ran (or is
    // running) or the id is unknown.
    bool removeOnDone(uint64_t id) const;

    struct State;

private:
    friend struct ContextFactory;
    explicit Context(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    std::shared_ptr<State> m_state;
};

// Cancels the context it came with; calling it again does nothing. Destroying the function
// does not cancel.
using CancelFunc = std::function<void()>;

struct WithCancelResult {
    Context context;
    CancelFunc cancel;
};

WithCancelResult withCancel(const Context& parent);
WithCancelResult withDeadline(const Context& parent, Context::Clock::time_point deadline);
WithCancelResult withTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace zembrica
