// Helpers shared by the AES and Blowfish routines: the working IV and EVP updates over
// lengths that do not fit an int.
#include <algorithm>
#include <climits>
#include <cstring>

#include "algapi/alg_internal.h"

void alg_INT_ComputeIV(const unsigned char* pIV, uint32_t iIVLength, unsigned char* pOut,
                       uint32_t iBlockSize) {
    std::memset(pOut, 0, iBlockSize);
    if (pIV == nullptr) return;
    std::memcpy(pOut, pIV, std::min(iIVLength, iBlockSize));
    // Every byte beyond the first block is added onto the working IV at its position
    // modulo the block size: full blocks first, then the remainder onto the first bytes.
    for (uint32_t i = iBlockSize; i < iIVLength; ++i) {
        pOut[i % iBlockSize] = static_cast<unsigned char>(pOut[i % iBlockSize] + pIV[i]);
    }
}

bool algEvpUpdate(EVP_CIPHER_CTX* pCtx, unsigned char* pOut, size_t* pWritten,
                  const unsigned char* pIn, size_t iLength) {
    // Chunks stay a whole number of blocks so a block mode never buffers a partial chunk.
    // An empty input still makes one call: CCM needs it to process an empty message.
    constexpr size_t kChunk = size_t{1} << 30;
    size_t written = 0;
    do {
        const size_t take = std::min(iLength, kChunk);
        int produced = 0;
        if (EVP_CipherUpdate(pCtx, pOut + written, &produced, pIn, static_cast<int>(take)) != 1) return false;
        written += static_cast<size_t>(produced);
        pIn += take;
        iLength -= take;
    } while (iLength > 0);
    *pWritten = written;
    return true;
}

bool alg_INT_EncryptPadByte(EVP_CIPHER_CTX* pCtx, const unsigned char* pIn, size_t iLength,
                        unsigned char* pOut, size_t iBlockSize, size_t* pWritten) {
    return alg_INT_EncryptPadByteParts(pCtx, pIn, iLength, nullptr, 0, pOut, iBlockSize, pWritten);
}

bool alg_INT_EncryptPadByteParts(EVP_CIPHER_CTX* pCtx, const unsigned char* pIn, size_t iLength,
                                 const unsigned char* pTrailer, size_t iTrailerLength, unsigned char* pOut,
                                 size_t iBlockSize, size_t* pWritten) {
    const size_t tail = (iLength + iTrailerLength) % iBlockSize;
    const size_t head = iLength + iTrailerLength - tail;
    // The whole blocks: the input's bytes first, then as many trailer bytes as they take.
    const size_t headOfInput = std::min(iLength, head);
    const size_t headOfTrailer = head - headOfInput;
    size_t written = 0;
    if (headOfInput > 0 && !algEvpUpdate(pCtx, pOut, &written, pIn, headOfInput)) return false;
    if (headOfTrailer > 0) {
        size_t more = 0;
        if (!algEvpUpdate(pCtx, pOut + written, &more, pTrailer, headOfTrailer)) return false;
        written += more;
    }
    // The pad block: the tail bytes (the input's rest, then the trailer's), then the pad count
    // in every remaining byte.
    unsigned char block[16];
    const size_t tailOfInput = iLength - headOfInput;
    if (tailOfInput > 0) std::memcpy(block, pIn + headOfInput, tailOfInput);
    if (tail > tailOfInput) std::memcpy(block + tailOfInput, pTrailer + headOfTrailer, tail - tailOfInput);
    std::memset(block + tail, static_cast<int>(iBlockSize - tail), iBlockSize - tail);
    size_t last = 0;
    const bool ok = algEvpUpdate(pCtx, pOut + written, &last, block, iBlockSize);
    OPENSSL_cleanse(block, sizeof block);
    *pWritten = written + last;
    return ok;
}

AlgPadResult alg_INT_DecryptPadByte(EVP_CIPHER_CTX* pCtx, const unsigned char* pIn, size_t iLength,
                                unsigned char* pOut, size_t iOutCapacity, size_t iBlockSize,
                                size_t* pWritten) {
    // The caller has checked that iLength is a non-zero multiple of the block size and that
    // the output holds iLength - iBlockSize bytes.
    const size_t head = iLength - iBlockSize;
    size_t written = 0;
    if (head > 0 && !algEvpUpdate(pCtx, pOut, &written, pIn, head)) return AlgPadResult::CipherFailed;
    unsigned char scratch[16];
    size_t last = 0;
    if (!algEvpUpdate(pCtx, scratch, &last, pIn + head, iBlockSize) || last != iBlockSize) {
        OPENSSL_cleanse(scratch, sizeof scratch);
        return AlgPadResult::CipherFailed;
    }
    const size_t count = scratch[iBlockSize - 1];
    AlgPadResult result = AlgPadResult::Ok;
    if (count > iBlockSize) {
        result = AlgPadResult::BadCount;
    } else if (iOutCapacity < iLength - count) {
        result = AlgPadResult::OutputTooSmall;
    } else {
        for (size_t i = iBlockSize - count; i < iBlockSize; ++i) {
            if (scratch[i] != count) result = AlgPadResult::Mismatch;
        }
    }
    if (result == AlgPadResult::Ok) {
        // A pad count of 0 keeps the whole block as data.
        std::memcpy(pOut + written, scratch, iBlockSize - count);
        *pWritten = written + iBlockSize - count;
    }
    OPENSSL_cleanse(scratch, sizeof scratch);
    return result;
}
