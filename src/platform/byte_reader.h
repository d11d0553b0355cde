// Bounds-checked readers and writers of integers and byte runs, the only way parsers of
// network and file input look at bytes. A read that would cross the end of the input reads
// nothing, returns zero (or an empty view) and sets a sticky failure flag: a parser reads a
// group of fields and checks ok() once. Nothing here throws or reads past the end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace zembrica {

// Reads big-endian (network order) integers by default; the ...LE readers serve the few
// file formats that store integers little-endian. Views returned by readBytes() point into
// the input and live as long as it does.
class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> data) : m_data(data) {}

    // True while every read so far fitted.
    bool ok() const { return !m_failed; }
    bool failed() const { return m_failed; }

    size_t size() const { return m_data.size(); }
    size_t offset() const { return m_offset; }
    size_t remaining() const { return m_data.size() - m_offset; }
    bool atEnd() const { return m_offset == m_data.size(); }
    // Whether n more bytes are there, without consuming or failing.
    bool has(size_t n) const { return !m_failed && n <= remaining(); }

    // The whole input and the part not read yet.
    std::span<const uint8_t> data() const { return m_data; }
    std::span<const uint8_t> rest() const { return m_data.subspan(m_offset); }

    uint8_t readU8() { return static_cast<uint8_t>(readBE(1)); }
    uint16_t readU16() { return static_cast<uint16_t>(readBE(2)); }
    uint32_t readU32() { return static_cast<uint32_t>(readBE(4)); }
    uint64_t readU64() { return readBE(8); }

    uint16_t readU16LE() { return static_cast<uint16_t>(readLE(2)); }
    uint32_t readU32LE() { return static_cast<uint32_t>(readLE(4)); }
    uint64_t readU64LE() { return readLE(8); }

    // Reads without consuming; fails (sticky) like a read when the bytes are not there.
    uint8_t peekU8() { return static_cast<uint8_t>(peekBE(1)); }
    uint16_t peekU16() { return static_cast<uint16_t>(peekBE(2)); }
    uint32_t peekU32() { return static_cast<uint32_t>(peekBE(4)); }

    // The next n bytes as a view into the input; an empty view when fewer are left.
    std::span<const uint8_t> readBytes(size_t n) {
        if (!take(n)) {
            return {};
        }
        return m_data.subspan(m_offset - n, n);
    }

    // The next n bytes as text (a view; no terminator is expected or added).
    std::string_view readText(size_t n) {
        const std::span<const uint8_t> bytes = readBytes(n);
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

    // A reader over the next n bytes, for a nested structure with its own declared length;
    // a failed reader when fewer are left.
    ByteReader readReader(size_t n) {
        if (!take(n)) {
            ByteReader failedReader;
            failedReader.m_failed = true;
            return failedReader;
        }
        return ByteReader(m_data.subspan(m_offset - n, n));
    }

    void skip(size_t n) { take(n); }

    // Marks the input as malformed for a reason the reader cannot see (a bad value rather
    // than a short read), so that the caller's single ok() check catches it too.
    void fail() { m_failed = true; }

private:
    bool take(size_t n) {
        if (m_failed || n > remaining()) {
            m_failed = true;
            return false;
        }
        m_offset += n;
        return true;
    }

    uint64_t peekBE(size_t n) {
        if (m_failed || n > remaining()) {
            m_failed = true;
            return 0;
        }
        const uint8_t* p = m_data.data() + m_offset;
        // The widths the readers use load in one move and a byte swap.
        if constexpr (std::endian::native == std::endian::little) {
            switch (n) {
                case 2: {
                    uint16_t v;
                    std::memcpy(&v, p, 2);
                    return __builtin_bswap16(v);
                }
                case 4: {
                    uint32_t v;
                    std::memcpy(&v, p, 4);
                    return __builtin_bswap32(v);
                }
                case 8: {
                    uint64_t v;
                    std::memcpy(&v, p, 8);
                    return __builtin_bswap64(v);
                }
                default:
                    break;
            }
        }
        uint64_t value = 0;
        for (size_t i = 0; i < n; ++i) {
            value = (value << 8) | p[i];
        }
        return value;
    }

    uint64_t readBE(size_t n) {
        const uint64_t value = peekBE(n);
        take(n);
        return value;
    }

    uint64_t readLE(size_t n) {
        if (m_failed || n > remaining()) {
            m_failed = true;
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = n; i > 0; --i) {
            value = (value << 8) | m_data[m_offset + i - 1];
        }
        m_offset += n;
        return value;
    }

    std::span<const uint8_t> m_data;
    size_t m_offset = 0;
    bool m_failed = false;
};

// Appends big-endian (or, with the ...LE calls, little-endian) integers and byte runs to a
// caller's vector. patchU16/patchU32 overwrite a field written earlier, for a length that is
// known only once the body after it is written.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : m_out(out) {}

    size_t size() const { return m_out.size(); }

    void writeU8(uint8_t value) { m_out.push_back(value); }
    void writeU16(uint16_t value) { writeBE(value, 2); }
    void writeU32(uint32_t value) { writeBE(value, 4); }
    void writeU64(uint64_t value) { writeBE(value, 8); }

    void writeU16LE(uint16_t value) { writeLE(value, 2); }
    void writeU32LE(uint32_t value) { writeLE(value, 4); }
    void writeU64LE(uint64_t value) { writeLE(value, 8); }

    void writeBytes(std::span<const uint8_t> bytes) { m_out.insert(m_out.end(), bytes.begin(), bytes.end()); }
    void writeText(std::string_view text) { m_out.insert(m_out.end(), text.begin(), text.end()); }
    void writeZeros(size_t n) { m_out.insert(m_out.end(), n, 0); }

    // Overwrites bytes at an offset already written; returns false (and writes nothing)
    // when the field would not fit inside what has been written.
    bool patchU16(size_t offset, uint16_t value) { return patchBE(offset, value, 2); }
    bool patchU32(size_t offset, uint32_t value) { return patchBE(offset, value, 4); }

private:
    void writeBE(uint64_t value, size_t n) {
        for (size_t i = n; i > 0; --i) {
            m_out.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
        }
    }

    void writeLE(uint64_t value, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            m_out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }

    bool patchBE(size_t offset, uint64_t value, size_t n) {
        if (offset > m_out.size() || n > m_out.size() - offset) {
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            m_out[offset + i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
        }
        return true;
    }

    std::vector<uint8_t>& m_out;
};

}  // namespace zembrica
