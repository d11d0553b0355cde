// Finding the next byte of a small set of ASCII bytes in a text, for scanners whose tokens are
// ASCII and which copy the bytes between tokens as they are (the escape-syntax translator, the
// CSV reader). An ASCII byte never occurs inside a longer UTF-8 character, so a stop found this
// way is always a character of its own.
//
// The set is kept as two 16-entry tables indexed by the low and the high half of a byte: the
// high half h (0 to 7 for ASCII) has bit h, and the low half's entry has bit h for every member
// with that high half. A byte is a member when its two entries share a bit, which a processor
// with byte shuffles tests for 32 bytes in a handful of instructions; others test byte by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace zembrica {

class ByteSet {
public:
    // Bytes of 0x80 and above cannot be members; holds() tells whether a byte can.
    constexpr ByteSet(std::initializer_list<uint8_t> members) {
        for (uint8_t b : members) add(b);
    }
    constexpr ByteSet() = default;

    static constexpr bool holds(uint8_t b) { return b < 0x80; }
    constexpr void add(uint8_t b) {
        if (!holds(b)) return;
        m_low[b & 0x0f] = static_cast<uint8_t>(m_low[b & 0x0f] | (1u << (b >> 4)));
        m_high[b >> 4] = static_cast<uint8_t>(1u << (b >> 4));
    }
    constexpr bool contains(uint8_t b) const { return (m_low[b & 0x0f] & m_high[b >> 4]) != 0; }

    // The first position in [from, size) of a member, else size.
    size_t find(const uint8_t* data, size_t from, size_t size) const;
    size_t find(const char* data, size_t from, size_t size) const {
        return find(reinterpret_cast<const uint8_t*>(data), from, size);
    }

    // The same with one way of testing, for the tests of each way: false when the processor
    // lacks its instructions.
    enum class Method { ByteByByte, Shuffle16, Shuffle32 };
    bool findUsing(Method method, const uint8_t* data, size_t from, size_t size, size_t& found) const;

    const std::array<uint8_t, 16>& low() const { return m_low; }
    const std::array<uint8_t, 16>& high() const { return m_high; }

private:
    alignas(16) std::array<uint8_t, 16> m_low{};
    alignas(16) std::array<uint8_t, 16> m_high{};
};

}  // namespace zembrica
