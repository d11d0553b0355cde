// In-memory protection of secrets: passwords and logon data that the library must keep are
// held encrypted with AES-128 in OFB mode under a key drawn once per process. The key lives
// only inside the algorithm context and is never written anywhere. Key and IV are the same
// for every buffer, so the protection keeps secrets out of plain memory; it does not travel.
#include <cstring>

#include "zbgss/gssp_helpers.h"

namespace {

// The single context that holds the per-process key. While it is null, every encrypt and decrypt
// fails with NO_CRYPT_CONTEXT.
AlgCtx* pMyAlgContext = nullptr;

// The same QOP allocates and keys the context and goes into every cipher record, so encryption and
// decryption share one setting.
constexpr AlgQOP MyAlgQop = {
    1,               // iVersion
    ALG_CIPHER_AES,  // iCipher
    0,               // iDigest: none
    128,             // iKeySize
    ALG_MODE_OFB,    // iMode
    ALG_PAD_COUNT,   // iPadding
    0,
    0,
};

constexpr size_t kKeyBytes = 16;
constexpr size_t kBlockBytes = 16;

using zbgss_minor::fail;
using zbgss_minor::succeed;

}  // namespace

// Returns at once when a context already exists. The random key goes through zbgss_secure_zero on
// every path, and the context is published only after keying succeeds, so a failure leaves
// pMyAlgContext null.
OM_uint32 gssp_crypt_init(OM_uint32* minor) {
    if (pMyAlgContext != nullptr) {
        return succeed(minor);
    }
    unsigned char key[kKeyBytes];
    uint32_t status = 0;
    if (!AlgPRNG_Generate(key, sizeof(key), &status)) {
        zbgss_secure_zero(key, sizeof(key));
        return fail(minor, ZBGSS_S_FAILURE, status);
    }
    AlgCtx* context = AlgINIT_AllocateContext(&MyAlgQop, &status);
    if (context == nullptr) {
        zbgss_secure_zero(key, sizeof(key));
        return fail(minor, ZBGSS_S_FAILURE, status);
    }
    const int keyed = AlgCIPHER_InitializeContext(context, &MyAlgQop, key, sizeof(key), &status);
    zbgss_secure_zero(key, sizeof(key));
    if (!keyed) {
        AlgINIT_FreeContext(context, nullptr);
        return fail(minor, ZBGSS_S_FAILURE, status);
    }
    pMyAlgContext = context;
    return succeed(minor);
}

// After term, a later init draws a fresh random key, so buffers encrypted before term do not
// decrypt to their secrets afterwards.
void gssp_crypt_term() {
    if (pMyAlgContext != nullptr) {
        AlgINIT_FreeContext(pMyAlgContext, nullptr);
        pMyAlgContext = nullptr;
    }
}

OM_uint32 gssp_encrypt_buffer(OM_uint32* minor, const zbgss_buffer_desc* source, zbgss_buffer_desc* destination) {
    // Both pointers null is a no-op success. Only one of them null is an argument failure with the
    // inaccessible read or write major.
    if (source == nullptr && destination == nullptr) {
        return succeed(minor);
    }
    if (source == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_ENCRYPT_BUFFER);
    }
    if (destination == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_ENCRYPT_BUFFER);
    }
    if (pMyAlgContext == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_CRYPT_CONTEXT);
    }
    destination->length = 0;
    destination->value = nullptr;
    // Allocates room for the whole input plus one block: 20 bytes give 16 + 16 = 32, 32 give 48,
    // and an empty secret gives 16.
    const size_t padded = source->length / kBlockBytes * kBlockBytes + kBlockBytes;
    auto* out = static_cast<unsigned char*>(zbgss_alloc(padded));
    if (out == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    unsigned char empty = 0;  // the cipher wants an input pointer even for an empty secret
    AlgCipher record{};
    record.PlainData = source->length == 0 ? &empty : static_cast<unsigned char*>(source->value);
    record.PlainDataLen = static_cast<uint32_t>(source->length);
    record.PlainDataBufferLength = static_cast<uint32_t>(source->length);
    record.CipherData = out;
    record.CipherDataBufferLength = static_cast<uint32_t>(padded);
    record.QOP = MyAlgQop;
    uint32_t status = 0;
    if (!AlgCIPHER_Encrypt(pMyAlgContext, &record, &status)) {
        zbgss_secure_free(out, padded);
        return fail(minor, ZBGSS_S_FAILURE, status);
    }
    destination->value = out;
    // The stored length is the one the cipher reports, not the allocated size.
    destination->length = record.CipherDataLen;
    return succeed(minor);
}

OM_uint32 gssp_decrypt_buffer(OM_uint32* minor, const zbgss_buffer_desc* source, zbgss_buffer_desc* destination) {
    if (source == nullptr && destination == nullptr) {
        return succeed(minor);
    }
    if (source == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_DECRYPT_BUFFER);
    }
    if (destination == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_DECRYPT_BUFFER);
    }
    if (pMyAlgContext == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_CRYPT_CONTEXT);
    }
    destination->length = 0;
    destination->value = nullptr;
    const size_t size = source->length;
    auto* out = static_cast<unsigned char*>(zbgss_alloc(size));
    if (out == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    AlgCipher record{};
    record.CipherData = static_cast<unsigned char*>(source->value);
    record.CipherDataLen = static_cast<uint32_t>(source->length);
    record.CipherDataBufferLength = static_cast<uint32_t>(source->length);
    record.PlainData = out;
    record.PlainDataBufferLength = static_cast<uint32_t>(size);
    record.QOP = MyAlgQop;
    uint32_t status = 0;
    if (!AlgCIPHER_Decrypt(pMyAlgContext, &record, &status)) {
        zbgss_secure_free(out, size);
        return fail(minor, ZBGSS_S_FAILURE, status);
    }
    if (record.PlainDataLen == 0) {
        zbgss_secure_free(out, size);  // an empty secret owns no bytes
        out = nullptr;
    }
    // An empty secret therefore comes back as a null value with length 0, the same state as the
    // reset above.
    destination->value = out;
    destination->length = record.PlainDataLen;
    return succeed(minor);
}
