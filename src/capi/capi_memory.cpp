#include "capi/capi_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "capi/capi_log.h"

namespace zembrica::capi {

namespace {

std::mutex g_mutexHandedOut;
std::unordered_map<const void*, size_t> g_mapHandedOut;

char* allocate(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    try {
        std::lock_guard<std::mutex> lock(g_mutexHandedOut);
        g_mapHandedOut.emplace(p, size);
    } catch (...) {
        std::free(p);
        throw;
    }
    return static_cast<char*>(p);
}

// Takes the address out of the registry; false when it was not there or is shorter than
// needed (then it stays).
bool takeBack(const void* p, int64_t needed, size_t& size) {
    std::lock_guard<std::mutex> lock(g_mutexHandedOut);
    auto it = g_mapHandedOut.find(p);
    if (it == g_mapHandedOut.end()) return false;
    size = it->second;
    if (needed > 0 && static_cast<uint64_t>(needed) > it->second) return false;
    g_mapHandedOut.erase(it);
    return true;
}

}  // namespace

char* handOutText(std::string_view text) {
    char* p = allocate(text.size() + 1);
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

char* handOutBytes(std::span<const uint8_t> bytes) {
    char* p = allocate(bytes.size());
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

Error checkHandOutSize(std::string_view what, size_t size) {
    if (size <= kMaxHandedOutBytes) return Error();
    return Error::fromText(
        fmt::format("The {} of {} bytes is longer than the {} bytes the interface hands out", what, size,
                    kMaxHandedOutBytes));
}

void releaseHandedOut(uint64_t uLog, const void* p) {
    if (p == nullptr) return;
    size_t size = 0;
    if (!takeBack(p, 0, size)) {
        capiDebug(uLog, "goFreePointer refused p={}: not an address handed out by the interface, or released already",
                  p);
        return;
    }
    std::free(const_cast<void*>(p));
}

void copyAndRelease(uint64_t uLog, std::string_view function, int64_t nByteCount, const void* p, void* dest) {
    if (nByteCount < 0) {
        capiDebug(uLog, "{} refused pSource={} nByteCount={}: negative count", function, p, nByteCount);
        return;
    }
    if (nByteCount > 0 && dest == nullptr) {
        capiDebug(uLog, "{} refused pSource={} nByteCount={}: no destination", function, p, nByteCount);
        return;
    }
    size_t size = 0;
    if (!takeBack(p, nByteCount, size)) {
        capiDebug(uLog, "{} refused pSource={} nByteCount={}: not an address handed out, released already, or "
                        "longer than its {} bytes",
                  function, p, nByteCount, size);
        return;
    }
    if (nByteCount > 0 && dest != nullptr) std::memcpy(dest, p, static_cast<size_t>(nByteCount));
    std::free(const_cast<void*>(p));
}

bool isHandedOut(const void* p) {
    std::lock_guard<std::mutex> lock(g_mutexHandedOut);
    return g_mapHandedOut.count(p) != 0;
}

void setErrorText(char** ppcError, std::string_view text) {
    if (ppcError == nullptr) return;
    *ppcError = nullptr;
    try {
        *ppcError = handOutText(text);
    } catch (...) {
        *ppcError = nullptr;
    }
}

void setError(char** ppcError, const Error& error) {
    if (ppcError == nullptr) return;
    if (!error) {
        *ppcError = nullptr;
        return;
    }
    setErrorText(ppcError, error.text());
}

}  // namespace zembrica::capi
