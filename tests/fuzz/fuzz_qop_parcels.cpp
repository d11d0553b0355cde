// Feeds arbitrary bytes to the readers of the two QOP negotiation parcels a peer sends: the
// cipher-suite parcel (support tests) and the QOP parcel (decoding into QOP records).
#include <cstddef>
#include <cstdint>

#include "zbgss/gssp_helpers.h"
#include "zbgss/qop_negotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) {
        return 0;
    }
    const gssp_cipher_suites suites = {static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
    AlgQOPEx qop{};
    qop.legacyQOP = {1, ALG_CIPHER_AES, ALG_DIGEST_SHA256, 128, ALG_MODE_GCM, ALG_PAD_COUNT, 0, 0};
    qop.iKeyExchAlg = ALG_KEYEXCH_DH;
    qop.iPKeySize = 2048;
    int supported = 0;
    gssp_test_algqop_supported(nullptr, &qop, &suites, &supported);

    const gssp_qop_parcel parcel = {static_cast<uint32_t>(size), const_cast<uint8_t*>(data)};
    uint32_t count = 0;
    AlgQOPEx* qops = nullptr;
    if (!ZBGSS_ERROR(gssp_inquire_qops(nullptr, &parcel, &count, &qops))) {
        zbgss_free(qops);
    }
    return 0;
}
