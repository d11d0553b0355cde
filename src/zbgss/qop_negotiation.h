// Quality-of-protection negotiation. One side lists what it supports in a cipher-suite parcel;
// the accepting side answers with a QOP parcel holding one chosen QOP for each of the levels
// Default, Low, Medium and High. Both parcels are DER with private-class tags:
//   cipher suites: E1 { E2 { <algorithm> <property>... }... }, the algorithm tagged D0 cipher,
//                  D1 digest or D2 key exchange, properties D3 mode, D4 padding, D5 key size,
//                  D6 public-key size, every value a minimal INTEGER;
//   QOP parcel:    E3 { E4..E7 { D0 cipher, D3 mode, D4 padding, D5 key size, D1 digest,
//                  D2 key exchange, D6 public-key size } x4 }.
// Major status and minor as for the core helpers.
#pragma once

#include <cstdint>

#include "algapi/algapi.h"
#include "zbgss/der.h"
#include "zbgss/zbgss_types.h"

struct gssp_cipher_suites {
    uint32_t length;
    unsigned char* ciphersuites;  // allocated with zbgss_alloc; the receiver frees it
};

struct gssp_qop_parcel {
    uint32_t length;
    unsigned char* qopparcel;  // allocated with zbgss_alloc; the receiver frees it
};

inline constexpr uint32_t ZBGSS_C_QOP_DEFAULT = 0;
inline constexpr uint32_t ZBGSS_C_QOP_LOW = 1;
inline constexpr uint32_t ZBGSS_C_QOP_MEDIUM = 2;
inline constexpr uint32_t ZBGSS_C_QOP_HIGH = 3;
// ZBGSS_C_QOP_NO_SUPPORT (999) comes with the algorithm layer's AlgQOPEx.

// Asks a support test for the algorithm alone.
inline constexpr uint32_t GSSP_QOP_PROPERTY_NONE = 0xFFFFFFFF;

// This side's cipher-suite parcel, as a new copy (built once per process and kept).
OM_uint32 gssp_get_cipher_suites(OM_uint32* minor, gssp_cipher_suites* parcel);

// Whether one entry of the peer's parcel holds the algorithm with that number and the
// property with that type and value.
OM_uint32 gssp_test_qop_property_supported(OM_uint32* minor, uint32_t algorithm_type, uint32_t algorithm,
                                           uint32_t property_type, uint32_t property_value,
                                           const gssp_cipher_suites* peer, int* supported);
// Whether the peer supports the cipher with its key size, mode and padding, the digest, and
// the key exchange with its public-key size.
OM_uint32 gssp_test_algqop_supported(OM_uint32* minor, const AlgQOPEx* qop, const gssp_cipher_suites* peer,
                                     int* supported);

// Decodes a QOP parcel into a new array (free it with zbgss_free).
OM_uint32 gssp_inquire_qops(OM_uint32* minor, const gssp_qop_parcel* parcel, uint32_t* count, AlgQOPEx** qops);
OM_uint32 gssp_derqop_to_algqopex(OM_uint32* minor, gssp_encoding_t item, AlgQOPEx* qop);

// The accepting side: chooses the four QOPs of a mechanism from its configured lists and the
// peer's cipher suites, and encodes them as a QOP parcel.
OM_uint32 gssp_calculate_qops(OM_uint32* minor, const zbgss_OID_desc* mech, const gssp_cipher_suites* peer,
                              gssp_qop_parcel* parcel, uint32_t* count, AlgQOPEx** qops);
