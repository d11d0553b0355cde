// Buffers for secrets (passwords, keys, codes, tokens): an allocator that overwrites memory
// with zero bytes before giving it back, and the containers built on it. Every buffer a secret
// passed through, also the old ones left behind when a container grows, is wiped on release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace zembrica {

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// A text holding a secret. Unlike a string it has no inline buffer that could escape the
// wiping allocator.
using SecretString = std::vector<char, WipingAllocator<char>>;

inline std::string_view view(const SecretString& text) { return {text.data(), text.size()}; }

}  // namespace zembrica
