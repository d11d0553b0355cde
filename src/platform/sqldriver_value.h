// The value the framework passes between host code and drivers: bound arguments and fetched
// values of any type. Like std::any, but any type of up to kInlineCapacity bytes that can be
// moved without throwing lives inside the object, so a driver's value types (integers, texts
// with small buffers, typed values with their own inline bytes) cost no allocation per value.
// Larger types go to the heap. Copies copy the held object.
//
// Every held type carries a kind: a 64-bit number worked out at compile time from the type's
// name, the same in every module. Asking for a type the value does not hold, or switching on
// the kind of a host value, is then an integer comparison, never a comparison of type names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace zembrica::sqldriver {

// The kind of T: an FNV-1a hash of the compiler's text for T (the same text, hence the same
// kind, in every module built by one compiler). Two types that hashed alike would only cost
// the type comparison below, never a wrong answer; the kinds that code switches on are case
// labels, so a clash among them would not compile.
template <class T>
constexpr uint64_t kindOf() noexcept {
    constexpr std::string_view text = __PRETTY_FUNCTION__;
    uint64_t hash = 14695981039346656037ull;
    for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

class Value {
public:
    static constexpr size_t kInlineCapacity = 96;
    static constexpr uint64_t kNoKind = 0;

    Value() noexcept = default;

    template <class T, class D = std::decay_t<T>, class = std::enable_if_t<!std::is_same_v<D, Value>>>
    Value(T&& value) {  // NOLINT: implicit like std::any
        emplace<D>(std::forward<T>(value));
    }

    Value(const Value& other) {
        if (other.m_ops != nullptr) other.m_ops->copy(*this, other);
    }
    Value(Value&& other) noexcept {
        if (other.m_ops != nullptr) other.m_ops->move(*this, other);
    }
    Value& operator=(const Value& other) {
        if (this != &other) {
            Value copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            reset();
            if (other.m_ops != nullptr) other.m_ops->move(*this, other);
        }
        return *this;
    }
    template <class T, class D = std::decay_t<T>, class = std::enable_if_t<!std::is_same_v<D, Value>>>
    Value& operator=(T&& value) {
        reset();
        emplace<D>(std::forward<T>(value));
        return *this;
    }
    ~Value() { reset(); }

    bool has_value() const noexcept { return m_ops != nullptr; }
    const std::type_info& type() const noexcept { return m_ops != nullptr ? m_ops->type() : typeid(void); }
    // kindOf<T>() of the held type, kNoKind when empty.
    uint64_t kind() const noexcept { return m_ops != nullptr ? m_ops->kind : kNoKind; }
    void reset() noexcept {
        if (m_ops != nullptr) {
            m_ops->destroy(*this);
            m_ops = nullptr;
        }
    }

    // The held object when it is a T, else null. The operations table of T made in this module
    // answers with one comparison, any other type with a comparison of kinds; only a T stored
    // by another module (its own table, the same kind) is confirmed by comparing types.
    template <class T>
    T* get_if() noexcept {
        if constexpr (fitsInline<T>) {
            if (m_ops == &InlineOps<T>::ops) return std::launder(reinterpret_cast<T*>(m_storage));
        }
        constexpr uint64_t wanted = kindOf<T>();
        if (m_ops == nullptr || m_ops->kind != wanted) return nullptr;
        return m_ops->type() == typeid(T) ? static_cast<T*>(m_ops->address(*this)) : nullptr;
    }

    // Stores value, assigning it to the held object when that is already a T: a fetch loop that
    // refills its row with values of the same kinds then neither destroys nor rebuilds them.
    template <class T, class D = std::decay_t<T>>
    void assign(T&& value) {
        if (D* held = get_if<D>()) {
            *held = std::forward<T>(value);
        } else {
            reset();
            emplace<D>(std::forward<T>(value));
        }
    }
    template <class T>
    const T* get_if() const noexcept {
        return const_cast<Value*>(this)->get_if<T>();
    }

private:
    struct Ops {
        uint64_t kind;
        const std::type_info& (*type)();
        void* (*address)(Value&);
        void (*copy)(Value& to, const Value& from);
        void (*move)(Value& to, Value& from);
        void (*destroy)(Value&);
    };

    template <class T>
    static constexpr bool fitsInline = sizeof(T) <= kInlineCapacity && alignof(T) <= alignof(std::max_align_t) &&
                                       std::is_nothrow_move_constructible_v<T>;

    template <class T>
    struct InlineOps {
        static const std::type_info& type() { return typeid(T); }
        static void* address(Value& v) { return std::launder(reinterpret_cast<T*>(v.m_storage)); }
        static void copy(Value& to, const Value& from) {
            ::new (to.m_storage) T(*std::launder(reinterpret_cast<const T*>(from.m_storage)));
            to.m_ops = from.m_ops;
        }
        static void move(Value& to, Value& from) {
            ::new (to.m_storage) T(std::move(*std::launder(reinterpret_cast<T*>(from.m_storage))));
            to.m_ops = from.m_ops;
            from.reset();
        }
        static void destroy(Value& v) { std::launder(reinterpret_cast<T*>(v.m_storage))->~T(); }
        static constexpr Ops ops{kindOf<T>(), &type, &address, &copy, &move, &destroy};
    };

    template <class T>
    struct HeapOps {
        static T*& pointer(Value& v) { return *std::launder(reinterpret_cast<T**>(v.m_storage)); }
        static const std::type_info& type() { return typeid(T); }
        static void* address(Value& v) { return pointer(v); }
        static void copy(Value& to, const Value& from) {
            ::new (to.m_storage) T*(new T(*pointer(const_cast<Value&>(from))));
            to.m_ops = from.m_ops;
        }
        static void move(Value& to, Value& from) {
            ::new (to.m_storage) T*(pointer(from));
            to.m_ops = from.m_ops;
            from.m_ops = nullptr;
        }
        static void destroy(Value& v) { delete pointer(v); }
        static constexpr Ops ops{kindOf<T>(), &type, &address, &copy, &move, &destroy};
    };

    template <class D, class T>
    void emplace(T&& value) {
        if constexpr (fitsInline<D>) {
            ::new (m_storage) D(std::forward<T>(value));
            m_ops = &InlineOps<D>::ops;
        } else {
            ::new (m_storage) D*(new D(std::forward<T>(value)));
            m_ops = &HeapOps<D>::ops;
        }
    }

    alignas(std::max_align_t) unsigned char m_storage[kInlineCapacity];
    const Ops* m_ops = nullptr;
};

// std::any_cast's forms: a pointer (null when the type differs) and a copy (the type must match).
template <class T>
const T* any_cast(const Value* value) noexcept {
    return value != nullptr ? value->get_if<T>() : nullptr;
}
template <class T>
T* any_cast(Value* value) noexcept {
    return value != nullptr ? value->get_if<T>() : nullptr;
}
template <class T>
T any_cast(const Value& value) {
    const T* held = value.get_if<std::remove_cv_t<std::remove_reference_t<T>>>();
    if (held == nullptr) throw std::bad_cast();
    return *held;
}

}  // namespace zembrica::sqldriver
