// Small helpers shared by the algorithm-layer tests: hex conversion, a ready layer and
// algorithm contexts that free themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algapi/alg_internal.h"
#include "algapi/algapi.h"

namespace algtest {

// Hex digits in either case are paired into bytes, and any other character is skipped. An odd
// final digit is dropped. For example, "0a 1B" gives {0x0a, 0x1b}.
inline std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> bytes;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // -1 means no high nibble is pending. Otherwise it holds the first digit of the current pair.
    int high = -1;
    for (char c : hex) {
        const int v = nibble(c);
        if (v < 0) continue;  // blanks between groups
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return bytes;
}

// Each byte becomes two lowercase digits, high nibble first, so 0xab becomes "ab". The pointer
// overload lets a test print just part of a buffer.
inline std::string toHex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}
inline std::string toHex(const std::vector<uint8_t>& bytes) { return toHex(bytes.data(), bytes.size()); }

// Input bytes 0x40, 0x41, ... of the given length: the plaintext of the cipher cases.
inline std::vector<uint8_t> message(size_t n) {
    std::vector<uint8_t> bytes(n);
    // The cast wraps above 0xff, so byte 192 of a 200-byte message is 0x00.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
    return bytes;
}

// ASSERT_EQ only returns from this helper. Called from SetUp, its fatal failure makes gtest skip
// the test body.
inline void initLayer() {
    uint32_t status = 0;
    ASSERT_EQ(AlgINIT_InitializeLibrary(&status), 1) << std::hex << status;
}

struct CtxFree {
    void operator()(AlgCtx* ctx) const { AlgINIT_FreeContext(ctx, nullptr); }
};
using CtxPtr = std::unique_ptr<AlgCtx, CtxFree>;

// EXPECT is used rather than ASSERT because this function returns a value. A failed allocation
// therefore yields a null CtxPtr that callers must check, as keyedCipher does.
inline CtxPtr makeContext(const AlgQOP& qop) {
    uint32_t status = 0;
    CtxPtr ctx(AlgINIT_AllocateContext(&qop, &status));
    EXPECT_NE(ctx, nullptr) << std::hex << status;
    return ctx;
}

// The third slot stays zero here, just as digestQop zeroes the cipher slot, so each QOP names one
// algorithm.
inline AlgQOP cipherQop(uint32_t cipher, uint32_t bits, uint32_t mode, uint32_t padding) {
    return AlgQOP{1, cipher, 0, bits, mode, padding, 0, 0};
}

inline AlgQOP digestQop(uint32_t digest, uint32_t bits = 128) { return AlgQOP{1, 0, digest, bits, 0, 0, 0, 0}; }

// A context keyed for a cipher, ready for data calls.
inline CtxPtr keyedCipher(const AlgQOP& qop, const std::vector<uint8_t>& key) {
    CtxPtr ctx = makeContext(qop);
    uint32_t status = 0;
    if (ctx) {
        EXPECT_EQ(AlgCIPHER_InitializeContext(ctx.get(), &qop, key.data(), static_cast<uint32_t>(key.size()), &status), 1)
            << std::hex << status;
    }
    return ctx;
}

// One data call's record over caller-owned vectors.
struct CipherCall {
    std::vector<uint8_t> plain;
    std::vector<uint8_t> cipher;
    std::vector<uint8_t> iv;
    AlgCipherIV record{};

    // record points into this object's own vectors, so a copy of a CipherCall keeps pointing at
    // the original's buffers. CipherDataLen starts at 0 and is read back by output().
    CipherCall(const AlgQOP& qop, std::vector<uint8_t> plainBytes, size_t cipherCapacity, std::vector<uint8_t> ivBytes)
        : plain(std::move(plainBytes)), cipher(cipherCapacity), iv(std::move(ivBytes)) {
        // reserve gives an empty vector allocated storage, so the data() pointer handed to the
        // layer points at memory rather than possibly being null.
        if (plain.empty()) plain.reserve(1);
        if (cipher.empty()) cipher.reserve(1);
        record.PlainData = plain.data();
        record.PlainDataLen = static_cast<uint32_t>(plain.size());
        record.PlainDataBufferLength = static_cast<uint32_t>(plain.size());
        record.CipherData = cipher.data();
        record.CipherDataLen = 0;
        record.CipherDataBufferLength = static_cast<uint32_t>(cipher.size());
        record.QOP = qop;
        record.IVData = iv.data();
        record.IVLength = static_cast<uint32_t>(iv.size());
    }
    // Returns only the first CipherDataLen bytes the layer reported, which must not exceed the
    // capacity given.
    std::vector<uint8_t> output() const { return {cipher.begin(), cipher.begin() + record.CipherDataLen}; }
};

}  // namespace algtest
