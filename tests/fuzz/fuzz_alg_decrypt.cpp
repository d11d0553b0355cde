// Decryption of bytes from a peer through the algorithm layer: every cipher, mode and
// padding, with output buffers sized exactly as declared so that any write past them shows.
//
// Input: byte 0 picks cipher, mode and padding; byte 1 the output capacity (as a shortfall
// from the input length); bytes 2-17 the expected tag; the rest is the ciphertext.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "algapi/algapi.h"

namespace {

struct Contexts {
    AlgCtx* aes[3] = {};
    AlgCtx* bf = nullptr;
    Contexts() {
        AlgINIT_InitializeLibrary(nullptr);
        static const unsigned char key[32] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15,
                                              0x88, 0x09, 0xcf, 0x4f, 0x3c, 1, 2, 3, 4, 5, 6, 7, 8,
                                              9, 10, 11, 12, 13, 14, 15, 16};
        const uint32_t bits[3] = {128, 192, 256};
        for (int i = 0; i < 3; ++i) {
            const AlgQOP qop{1, ALG_CIPHER_AES, 0, bits[i], ALG_MODE_OFB, ALG_PAD_COUNT, 0, 0};
            aes[i] = AlgINIT_AllocateContext(&qop, nullptr);
            AlgCIPHER_InitializeContext(aes[i], &qop, key, 32, nullptr);
        }
        const AlgQOP bfQop{1, ALG_CIPHER_BF, 0, 128, ALG_MODE_CBC, ALG_PAD_COUNT, 0, 0};
        bf = AlgINIT_AllocateContext(&bfQop, nullptr);
        AlgCIPHER_InitializeContext(bf, &bfQop, key, 16, nullptr);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Contexts contexts;
    if (size < 18) return 0;
    const uint8_t selector = data[0];
    const bool blowfish = (selector & 0x80) != 0;
    const uint32_t mode = (selector & 0x07) + 1;  // 1..8, 8 being invalid
    const uint32_t padding = (selector & 0x08) != 0 ? ALG_PAD_COUNT : ((selector & 0x40) != 0 ? 2 : ALG_PAD_NONE);
    const int keyIndex = ((selector >> 4) & 0x03) % 3;
    const uint32_t bits[3] = {128, 192, 256};

    std::vector<uint8_t> tag(data + 2, data + 18);
    // The ciphertext in its own allocation of exactly its length.
    const size_t cipherLength = size - 18;
    auto cipher = std::make_unique<uint8_t[]>(cipherLength == 0 ? 1 : cipherLength);
    for (size_t i = 0; i < cipherLength; ++i) cipher[i] = data[18 + i];
    const size_t shortfall = data[1] % 24;
    const size_t capacity = cipherLength > shortfall ? cipherLength - shortfall : 0;
    auto plain = std::make_unique<uint8_t[]>(capacity == 0 ? 1 : capacity);
    unsigned char iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

    AlgCipherIV r{plain.get(), 0, static_cast<uint32_t>(capacity), cipher.get(), static_cast<uint32_t>(cipherLength),
                  static_cast<uint32_t>(cipherLength),
                  AlgQOP{1, blowfish ? ALG_CIPHER_BF : ALG_CIPHER_AES, 0, blowfish ? 128 : bits[keyIndex], mode,
                         padding, 0, 0},
                  iv, 16, tag.data(), (selector & 0x40) != 0 ? 12u : 16u};
    uint32_t status = 0;
    if (AlgCIPHER_DecryptIV(blowfish ? contexts.bf : contexts.aes[keyIndex], &r, &status) == 1) {
        // The reported length never exceeds the buffer the caller declared.
        if (mode != ALG_MODE_ECB && r.PlainDataLen > capacity) __builtin_trap();
    }
    return 0;
}
