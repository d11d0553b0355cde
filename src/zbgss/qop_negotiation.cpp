// QOP negotiation: this side's cipher-suite parcel, the support tests against a peer's
// parcel, the decoding of a QOP parcel and the choice of the four QOPs on the accepting side.
#include "zbgss/qop_negotiation.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "zbgss/gssp_helpers.h"

namespace {

// Private-class tags of the constructed nodes. Integer elements inside them are tagged with the
// algorithm layer's suite type and property numbers instead.
constexpr uint32_t kSuitesTag = 1;
constexpr uint32_t kSuiteEntryTag = 2;
constexpr uint32_t kQopParcelTag = 3;
constexpr uint32_t kQopItemFirstTag = 4;  // 4 Default, 5 Low, 6 Medium, 7 High

using zbgss_minor::fail;
using zbgss_minor::succeed;

// Owns a tree root for the length of a scope.
class Tree {
public:
    Tree() = default;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    // Deletes the root only when a create or load call filled the slot that out() handed out.
    // Nodes appended under the root are not deleted separately here.
    ~Tree() {
        if (m_root != nullptr) {
            gssp_delete_encoding(nullptr, m_root);
        }
    }
    gssp_encoding_t* out() { return &m_root; }
    gssp_encoding_t get() const { return m_root; }

private:
    gssp_encoding_t m_root = nullptr;
};

// Creates a private primitive integer node and appends it under parent. The node is deleted here
// only when the append fails, so a false result leaves nothing attached to parent.
bool appendInteger(gssp_encoding_t parent, uint32_t tag, int64_t value) {
    gssp_encoding_t node = nullptr;
    if (ZBGSS_ERROR(gssp_create_integer_encoding(nullptr, GSSP_ENC_PRIVATE, tag, value, &node))) {
        return false;
    }
    if (ZBGSS_ERROR(gssp_append_encoding(nullptr, node, parent))) {
        gssp_delete_encoding(nullptr, node);
        return false;
    }
    return true;
}

// Follows the same pattern for a constructed node. The new node comes back through child so
// callers can append elements into it.
bool appendConstructed(gssp_encoding_t parent, uint32_t tag, gssp_encoding_t* child) {
    if (ZBGSS_ERROR(gssp_create_constructed_encoding(nullptr, GSSP_ENC_PRIVATE, tag, child))) {
        return false;
    }
    if (ZBGSS_ERROR(gssp_append_encoding(nullptr, *child, parent))) {
        gssp_delete_encoding(nullptr, *child);
        return false;
    }
    return true;
}

// Serialises the whole tree under root into bytes and releases the library's buffer at once, so
// the caller owns only the vector.
bool encodeTree(gssp_encoding_t root, std::vector<uint8_t>& bytes) {
    zbgss_buffer_desc encoded{};
    if (ZBGSS_ERROR(gssp_get_encoding(nullptr, root, &encoded))) {
        return false;
    }
    const auto* data = static_cast<const uint8_t*>(encoded.value);
    bytes.assign(data, data + encoded.length);
    gssp_release_buffer(nullptr, &encoded);
    return true;
}

// Builds this side's parcel from the algorithm layer's suite table: consecutive rows with
// the same algorithm form one entry; a property of 0xFFFFFFFF adds no element.
OM_uint32 buildCipherSuites(OM_uint32* minor, std::vector<uint8_t>& bytes) {
    // The algorithm layer supplies count and rows. rows is released with std::free after the loop,
    // on success and on failure alike.
    uint32_t count = 0;
    AlgCipherSuites* rows = nullptr;
    uint32_t status = 0;
    if (!AlgGetCipherSuites(&count, &rows, &status)) {
        return fail(minor, ZBGSS_S_FAILURE, status);
    }
    Tree root;
    bool ok = !ZBGSS_ERROR(gssp_create_constructed_encoding(nullptr, GSSP_ENC_PRIVATE, kSuitesTag, root.out()));
    gssp_encoding_t entry = nullptr;
    // ok gates every step, so the first failed create or append ends the loop, and the failure is
    // reported only after the table is freed. Example: the rows (cipher A, key size 128), (cipher
    // A, mode M), (digest B, none) give E1 { E2 { cipher A, key size 128, mode M }, E2 { digest B
    // } }.
    for (uint32_t i = 0; ok && i < count; ++i) {
        const AlgCipherSuites& row = rows[i];
        // Only a change from the previous row opens a new entry. Rows of one algorithm share an
        // entry only when they are adjacent; the same algorithm appearing later gets a second
        // entry.
        const bool new_entry = i == 0 || row.AlgorithmType != rows[i - 1].AlgorithmType ||
                               row.AlgorithmValue != rows[i - 1].AlgorithmValue;
        if (new_entry) {
            ok = appendConstructed(root.get(), kSuiteEntryTag, &entry) &&
                 appendInteger(entry, row.AlgorithmType, row.AlgorithmValue);
        }
        // Either half being ALG_SUITE_NONE skips the property. entry is never null here, because
        // row 0 always opens an entry and a failed open stops the loop.
        if (ok && row.PropertyType != ALG_SUITE_NONE && row.PropertyValue != ALG_SUITE_NONE) {
            ok = appendInteger(entry, row.PropertyType, row.PropertyValue);
        }
    }
    std::free(rows);
    // An empty table still encodes as a bare E1 parcel. Any build or encode failure maps to the
    // single encode minor.
    if (!ok || !encodeTree(root.get(), bytes)) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_CIPHER_SUITES_ENCODE);
    }
    return succeed(minor);
}

bool isPrivate(gssp_encoding_t node, bool constructed) {
    return node->tagClass == GSSP_ENC_PRIVATE && node->isConstructed == constructed;
}

// One entry of a cipher-suite parcel as (tag, value) pairs.
struct SuiteElement {
    uint32_t tag;
    int64_t value;
};

// Loads and checks a cipher-suite parcel: a private constructed tag-1 element whose children
// are private constructed tag-2 entries of private primitive integers.
bool readCipherSuites(const gssp_cipher_suites& parcel, std::vector<std::vector<SuiteElement>>& entries) {
    // Wraps the parcel's own bytes for loading. The loaded tree is freed when root leaves scope,
    // on every return.
    const zbgss_buffer_desc bytes = {parcel.length, parcel.ciphersuites};
    Tree root;
    if (ZBGSS_ERROR(gssp_load_encoding(nullptr, &bytes, root.out()))) {
        return false;
    }
    const gssp_encoding_t outer = root.get();
    // A node of the wrong class, form or tag rejects the whole parcel. The caller discards
    // whatever entries were read before the failure.
    if (!isPrivate(outer, true) || outer->tag != kSuitesTag) {
        return false;
    }
    for (size_t i = 0; i < outer->nChildren; ++i) {
        const gssp_encoding_t entry = outer->childEncodings[i];
        if (!isPrivate(entry, true) || entry->tag != kSuiteEntryTag) {
            return false;
        }
        std::vector<SuiteElement> elements;
        for (size_t j = 0; j < entry->nChildren; ++j) {
            const gssp_encoding_t element = entry->childEncodings[j];
            int64_t value = 0;
            // Each element must be a primitive integer readable as int64_t. Its tag is kept as is,
            // so element types the tests do not ask about are simply never matched.
            if (!isPrivate(element, false) || ZBGSS_ERROR(gssp_get_encoding_data_as_int(nullptr, element, &value))) {
                return false;
            }
            elements.push_back({element->tag, value});
        }
        entries.push_back(std::move(elements));
    }
    return true;
}

// Fills qop from one E4..E7 item and returns a minor status, not a major one. qop is zeroed first,
// so elements the item lacks stay 0, and a rejected item leaves qop zeroed apart from its version.
OM_uint32 qopOfItem(gssp_encoding_t item, AlgQOPEx& qop) {
    std::memset(&qop, 0, sizeof(qop));
    qop.legacyQOP.iVersion = 1;
    if (!isPrivate(item, true) || item->tag < kQopItemFirstTag || item->tag > kQopItemFirstTag + 3) {
        return ZBGSS_MINOR_QOP_PARCEL_DECODE;
    }
    // The tag gives the level directly: tag 6 yields 6 - 4 = 2, the value of ZBGSS_C_QOP_MEDIUM.
    qop.iMechQOP = item->tag - kQopItemFirstTag;
    for (size_t i = 0; i < item->nChildren; ++i) {
        const gssp_encoding_t element = item->childEncodings[i];
        int64_t value = 0;
        if (!isPrivate(element, false) || ZBGSS_ERROR(gssp_get_encoding_data_as_int(nullptr, element, &value))) {
            return ZBGSS_MINOR_QOP_PARCEL_DECODE;
        }
        // Values are narrowed to 32 bits. A tag repeated within the item keeps its last value.
        const auto field = static_cast<uint32_t>(value);
        switch (element->tag) {
            case ALG_SUITE_TYPE_CIPHER: qop.legacyQOP.iCipher = field; break;
            case ALG_SUITE_TYPE_DIGEST: qop.legacyQOP.iDigest = field; break;
            case ALG_SUITE_TYPE_KEYEXCH: qop.iKeyExchAlg = field; break;
            case ALG_SUITE_PROP_MODE: qop.legacyQOP.iMode = field; break;
            case ALG_SUITE_PROP_PADDING: qop.legacyQOP.iPadding = field; break;
            case ALG_SUITE_PROP_KEYSIZE: qop.legacyQOP.iKeySize = field; break;
            case ALG_SUITE_PROP_PKEYSIZE: qop.iPKeySize = field; break;
            default: break;  // other integer elements are ignored
        }
    }
    return ZBGSS_MINOR_SUCCESS;
}

// Writes four items, levels 0 to 3 under tags 4 to 7, each holding all seven elements in the
// header's order. iMechQOP itself is not encoded; the item tag carries the level.
bool encodeQopParcel(const AlgQOPEx (&qops)[4], std::vector<uint8_t>& bytes) {
    Tree root;
    if (ZBGSS_ERROR(gssp_create_constructed_encoding(nullptr, GSSP_ENC_PRIVATE, kQopParcelTag, root.out()))) {
        return false;
    }
    for (uint32_t level = 0; level < 4; ++level) {
        const AlgQOPEx& qop = qops[level];
        gssp_encoding_t item = nullptr;
        const bool ok = appendConstructed(root.get(), kQopItemFirstTag + level, &item) &&
                        appendInteger(item, ALG_SUITE_TYPE_CIPHER, qop.legacyQOP.iCipher) &&
                        appendInteger(item, ALG_SUITE_PROP_MODE, qop.legacyQOP.iMode) &&
                        appendInteger(item, ALG_SUITE_PROP_PADDING, qop.legacyQOP.iPadding) &&
                        appendInteger(item, ALG_SUITE_PROP_KEYSIZE, qop.legacyQOP.iKeySize) &&
                        appendInteger(item, ALG_SUITE_TYPE_DIGEST, qop.legacyQOP.iDigest) &&
                        appendInteger(item, ALG_SUITE_TYPE_KEYEXCH, qop.iKeyExchAlg) &&
                        appendInteger(item, ALG_SUITE_PROP_PKEYSIZE, qop.iPKeySize);
        if (!ok) {
            return false;
        }
    }
    return encodeTree(root.get(), bytes);
}

// The first entry of a list that the peer supports; -1 when none does, or the test's
// failure status in `major`.
int firstSupported(OM_uint32* minor, const AlgQOPEx* list, int32_t count, const gssp_cipher_suites* peer,
                   OM_uint32& major) {
    // major stays COMPLETE when the list is empty or nothing matched. So -1 with a non-error major
    // means unsupported, and -1 with an error major means a test failed.
    major = ZBGSS_S_COMPLETE;
    for (int32_t i = 0; i < count; ++i) {
        int supported = 0;
        major = gssp_test_algqop_supported(minor, &list[i], peer, &supported);
        if (ZBGSS_ERROR(major)) {
            return -1;
        }
        if (supported) {
            return i;
        }
    }
    return -1;
}

}  // namespace

// Every call hands out its own zbgss_alloc copy, so callers free their parcel without touching the
// kept bytes.
OM_uint32 gssp_get_cipher_suites(OM_uint32* minor, gssp_cipher_suites* parcel) {
    if (parcel == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    // Outputs are reset first, so a failing call never leaves a stale pointer for the caller to
    // free.
    parcel->length = 0;
    parcel->ciphersuites = nullptr;

    // Built on the first call (during configuration) and kept for the process.
    static std::mutex kept_mutex;
    static std::vector<uint8_t> kept;
    std::vector<uint8_t> copy;
    {
        const std::lock_guard<std::mutex> lock(kept_mutex);
        // An empty vector means not yet built. A failed build is cleared, so the next call builds
        // again.
        if (kept.empty()) {
            const OM_uint32 major = buildCipherSuites(minor, kept);
            if (ZBGSS_ERROR(major)) {
                kept.clear();
                return major;
            }
        }
        // The copy is taken under the lock, and the allocation happens after the lock is released,
        // so the lock guards only the kept vector.
        copy = kept;
    }
    parcel->ciphersuites = static_cast<unsigned char*>(zbgss_alloc(copy.size()));
    if (parcel->ciphersuites == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    std::memcpy(parcel->ciphersuites, copy.data(), copy.size());
    parcel->length = static_cast<uint32_t>(copy.size());
    return succeed(minor);
}

OM_uint32 gssp_test_qop_property_supported(OM_uint32* minor, uint32_t algorithm_type, uint32_t algorithm,
                                           uint32_t property_type, uint32_t property_value,
                                           const gssp_cipher_suites* peer, int* supported) {
    // supported is cleared before the parcel is checked, so it reads 0 after any later failure.
    if (supported == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    *supported = 0;
    if (peer == nullptr || peer->length == 0 || peer->ciphersuites == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    std::vector<std::vector<SuiteElement>> entries;
    if (!readCipherSuites(*peer, entries)) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_CIPHER_SUITES_DECODE);
    }
    // GSSP_QOP_PROPERTY_NONE in both property arguments asks for the algorithm alone, so
    // property_found starts true.
    const bool algorithm_only = property_type == GSSP_QOP_PROPERTY_NONE && property_value == GSSP_QOP_PROPERTY_NONE;
    for (const std::vector<SuiteElement>& entry : entries) {
        bool algorithm_found = false;
        bool property_found = algorithm_only;
        for (const SuiteElement& element : entry) {
            if (element.tag == algorithm_type) {
                // An element with the algorithm's tag but another value ends the scan of this
                // entry, even if a later element would match. Example: the entry { cipher 7, key
                // size 128 } matches cipher 7 with key size 128, but a test for cipher 8 breaks at
                // its first element.
                if (element.value != algorithm) {
                    break;
                }
                algorithm_found = true;
            } else if (element.tag == property_type && element.value == property_value) {
                property_found = true;
            }
        }
        // Both halves must be found in the same entry; a key size listed under one cipher does not
        // count for another cipher's entry.
        if (algorithm_found && property_found) {
            *supported = 1;
            break;
        }
    }
    return succeed(minor);
}

OM_uint32 gssp_test_algqop_supported(OM_uint32* minor, const AlgQOPEx* qop, const gssp_cipher_suites* peer,
                                     int* supported) {
    // The property test called below checks peer->ciphersuites and reports a null pointer as an
    // inaccessible read.
    if (qop == nullptr || peer == nullptr || peer->length == 0) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    if (supported == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    const AlgQOP& alg = qop->legacyQOP;
    // All five tests must pass: three pair the cipher with its key size, mode and padding, one
    // checks the digest alone, and one pairs the key exchange with its public-key size.
    const struct {
        uint32_t type, number, property, value;
    } tests[] = {
        {ALG_SUITE_TYPE_CIPHER, alg.iCipher, ALG_SUITE_PROP_KEYSIZE, alg.iKeySize},
        {ALG_SUITE_TYPE_CIPHER, alg.iCipher, ALG_SUITE_PROP_MODE, alg.iMode},
        {ALG_SUITE_TYPE_CIPHER, alg.iCipher, ALG_SUITE_PROP_PADDING, alg.iPadding},
        {ALG_SUITE_TYPE_DIGEST, alg.iDigest, GSSP_QOP_PROPERTY_NONE, GSSP_QOP_PROPERTY_NONE},
        {ALG_SUITE_TYPE_KEYEXCH, qop->iKeyExchAlg, ALG_SUITE_PROP_PKEYSIZE, qop->iPKeySize},
    };
    // Each test decodes the peer parcel again. The loop returns at the first error, or at the
    // first unsupported test with a non-error major and supported still 0. Once all five pass,
    // supported holds 1 from the last test.
    for (const auto& test : tests) {
        const OM_uint32 major =
            gssp_test_qop_property_supported(minor, test.type, test.number, test.property, test.value, peer, supported);
        if (ZBGSS_ERROR(major) || *supported == 0) {
            return major;
        }
    }
    return succeed(minor);
}

OM_uint32 gssp_derqop_to_algqopex(OM_uint32* minor, gssp_encoding_t item, AlgQOPEx* qop) {
    if (item == nullptr || qop == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    const OM_uint32 status = qopOfItem(item, *qop);
    if (status != ZBGSS_MINOR_SUCCESS) {
        return fail(minor, ZBGSS_S_FAILURE, status);
    }
    return succeed(minor);
}

OM_uint32 gssp_inquire_qops(OM_uint32* minor, const gssp_qop_parcel* parcel, uint32_t* count, AlgQOPEx** qops) {
    // Outputs are reset before any check. When neither output is asked for, the call succeeds
    // without reading the parcel.
    if (count != nullptr) {
        *count = 0;
    }
    if (qops != nullptr) {
        *qops = nullptr;
    }
    if (count == nullptr && qops == nullptr) {
        return succeed(minor);
    }
    if (parcel == nullptr || parcel->length == 0 || parcel->qopparcel == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    const zbgss_buffer_desc bytes = {parcel->length, parcel->qopparcel};
    Tree root;
    if (ZBGSS_ERROR(gssp_load_encoding(nullptr, &bytes, root.out())) || !isPrivate(root.get(), true) ||
        root.get()->tag != kQopParcelTag) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_QOP_PARCEL_DECODE);
    }
    // Every child of the E3 root is decoded, so the count equals the parcel's item count, which is
    // four for a parcel built by gssp_calculate_qops.
    const size_t n = root.get()->nChildren;
    auto* decoded = static_cast<AlgQOPEx*>(zbgss_alloc(n * sizeof(AlgQOPEx)));
    if (decoded == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    for (size_t i = 0; i < n; ++i) {
        // The minor set by the item decode is replaced with the parcel decode minor, and the
        // partly filled array is freed.
        if (ZBGSS_ERROR(gssp_derqop_to_algqopex(minor, root.get()->childEncodings[i], &decoded[i]))) {
            zbgss_free(decoded);
            return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_QOP_PARCEL_DECODE);
        }
    }
    if (count != nullptr) {
        *count = static_cast<uint32_t>(n);
    }
    // Without qops, the array only serves to check that each item decodes, and it is freed here.
    if (qops != nullptr) {
        *qops = decoded;
    } else {
        zbgss_free(decoded);
    }
    return succeed(minor);
}

// Resets every given output, picks four QOPs, encodes them, then allocates each requested output
// before publishing any.
OM_uint32 gssp_calculate_qops(OM_uint32* minor, const zbgss_OID_desc* mech, const gssp_cipher_suites* peer,
                              gssp_qop_parcel* parcel, uint32_t* count, AlgQOPEx** qops) {
    if (mech == nullptr || peer == nullptr || peer->length == 0 || peer->ciphersuites == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    if (parcel != nullptr) {
        parcel->length = 0;
        parcel->qopparcel = nullptr;
    }
    if (count != nullptr) {
        *count = 0;
    }
    if (qops != nullptr) {
        *qops = nullptr;
    }
    if (parcel == nullptr && count == nullptr && qops == nullptr) {
        return succeed(minor);
    }
    // An OID that zbgss_INT_OidToMechIndex does not map fails with BAD_MECH; a mapped one indexes
    // pMechInfo.
    const int index = zbgss_INT_OidToMechIndex(mech);
    if (index < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    const MechInfo_t& info = pMechInfo[index];

    AlgQOPEx chosen[4] = {};
    // A default is required: with no configured list, or none the peer supports, no parcel is
    // built.
    if (info.DefaultQopCount <= 0 || info.pDefaultQOPs == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_DEFAULT_QOP);
    }
    OM_uint32 major = ZBGSS_S_COMPLETE;
    const int default_choice = firstSupported(minor, info.pDefaultQOPs, info.DefaultQopCount, peer, major);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    if (default_choice < 0) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_DEFAULT_QOP_UNSUPPORTED);
    }
    // The default slot is marked ZBGSS_C_QOP_DEFAULT whatever value the configured entry holds.
    chosen[0] = info.pDefaultQOPs[default_choice];
    chosen[0].iMechQOP = ZBGSS_C_QOP_DEFAULT;

    const struct {
        int32_t count;
        const AlgQOPEx* list;
    } levels[] = {
        {info.LowQopCount, info.pLowQOPs},
        {info.MediumQopCount, info.pMediumQOPs},
        {info.HighQopCount, info.pHighQOPs},
    };
    for (uint32_t level = 1; level <= 3; ++level) {
        const auto& configured = levels[level - 1];
        // An unconfigured level reuses the chosen default under its own level number.
        if (configured.count <= 0 || configured.list == nullptr) {
            chosen[level] = chosen[0];
            chosen[level].iMechQOP = level;
            continue;
        }
        const int choice = firstSupported(minor, configured.list, configured.count, peer, major);
        if (ZBGSS_ERROR(major)) {
            return major;
        }
        // A level without a supported entry travels as its first configured entry.
        chosen[level] = configured.list[choice < 0 ? 0 : choice];
        // Example: a Medium list { X, Y } with only Y supported yields Y marked 2; with neither
        // supported it yields X marked ZBGSS_C_QOP_NO_SUPPORT. That mark lives only in the
        // returned array, since the encoded item is tagged by level alone.
        chosen[level].iMechQOP = choice < 0 ? ZBGSS_C_QOP_NO_SUPPORT : level;
    }

    std::vector<uint8_t> bytes;
    if (!encodeQopParcel(chosen, bytes)) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_QOP_PARCEL_ENCODE);
    }
    unsigned char* parcel_bytes = nullptr;
    AlgQOPEx* array = nullptr;
    if (parcel != nullptr) {
        parcel_bytes = static_cast<unsigned char*>(zbgss_alloc(bytes.size()));
    }
    if (qops != nullptr) {
        array = static_cast<AlgQOPEx*>(zbgss_alloc(sizeof(chosen)));
    }
    // A failed allocation frees whatever was obtained and returns with the outputs still reset.
    if ((parcel != nullptr && parcel_bytes == nullptr) || (qops != nullptr && array == nullptr)) {
        zbgss_free(parcel_bytes);
        zbgss_free(array);
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    if (parcel != nullptr) {
        std::memcpy(parcel_bytes, bytes.data(), bytes.size());
        parcel->qopparcel = parcel_bytes;
        parcel->length = static_cast<uint32_t>(bytes.size());
    }
    if (qops != nullptr) {
        std::memcpy(array, chosen, sizeof(chosen));
        *qops = array;
    }
    if (count != nullptr) {
        *count = 4;
    }
    return succeed(minor);
}
