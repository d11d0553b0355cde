// The error type shared by the platform stand-ins and everything built on them: an error is an
// immutable text and nothing else. Copies share the text; a default-constructed Error means
// "no error". Result<T> holds a value or the error that prevented it. Nothing here throws.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace zembrica {

class Error {
public:
    Error() = default;

    // An error with exactly this text (no tag, no stack lines added).
    static Error fromText(std::string text) {
        Error e;
        e.m_text = std::make_shared<const std::string>(std::move(text));
        return e;
    }

    explicit operator bool() const { return m_text != nullptr; }

    // The whole text; an empty text when there is no error.
    const std::string& text() const { return m_text ? *m_text : emptyText(); }

private:
    static const std::string& emptyText() {
        static const std::string empty;
        return empty;
    }

    std::shared_ptr<const std::string> m_text;
};

// A value or the error that prevented it. Implicit from either, so a function returning
// Result<T> can `return value;` or `return error;`. value() on an error is a programming fault.
template <class T>
class Result {
public:
    Result(T value) : m_state(std::move(value)) {}
    Result(Error error) : m_state(std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }

    // The error; an empty Error when a value is held.
    Error error() const { return ok() ? Error() : std::get<1>(m_state); }

private:
    std::variant<T, Error> m_state;
};

}  // namespace zembrica

// An error prints as its text; a missing one as "<nil>", as the driver's texts always showed.
template <>
struct fmt::formatter<zembrica::Error> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const zembrica::Error& error, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(error ? std::string_view(error.text()) : std::string_view("<nil>"),
                                                        ctx);
    }
};
