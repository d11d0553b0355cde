// Memory handed to the host: every text and buffer is a fresh malloc'd copy, entered in a
// registry of addresses with their sizes until the host releases it. A release of an address
// the interface did not hand out (or already took back), or a copy of more bytes than were
// handed out, is refused: nothing is freed or copied, and a DEBUG line says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace zembrica::capi {

// Nothing longer is handed to the host (its counts are signed 32-bit numbers).
inline constexpr size_t kMaxHandedOutBytes = size_t{1} << 30;

// A malloc'd copy of the text with a NUL after it (1 byte for an empty text). Throws
// std::bad_alloc when memory is exhausted (the exported boundary reports it).
char* handOutText(std::string_view text);
// A malloc'd copy of the bytes (1 byte allocated for none).
char* handOutBytes(std::span<const uint8_t> bytes);

// The error for a text or buffer over kMaxHandedOutBytes.
Error handOutSizeError(std::string_view what, size_t size);

// The error for a text or buffer over kMaxHandedOutBytes, or none. Inline: every row fetched
// asks it.
inline Error checkHandOutSize(std::string_view what, size_t size) {
    if (size <= kMaxHandedOutBytes) [[likely]] return Error();
    return handOutSizeError(what, size);
}

// Frees a handed-out address; NULL does nothing; anything else not handed out is refused.
void releaseHandedOut(uint64_t uLog, const void* p);

// Copies nByteCount bytes of a handed-out address to dest, then frees it. Refused (nothing
// copied or freed) for an address not handed out, a negative count or one beyond its size.
void copyAndRelease(uint64_t uLog, std::string_view function, int64_t nByteCount, const void* p, void* dest);

// Whether the address is handed out and not yet released (tests).
bool isHandedOut(const void* p);

// Sets *ppcError to a handed-out copy of the text (NULL for no error). Does nothing for a NULL
// ppcError. A copy that cannot be allocated leaves NULL.
void setError(char** ppcError, const Error& error);
void setErrorText(char** ppcError, std::string_view text);

}  // namespace zembrica::capi
