// ZB2's minor statuses and their texts, the mapping of the shared helpers' internal
// numbers, and the status-text operation.
#include <cstring>

#include "mech/zb2/zb2.h"
#include "platform/status_table.h"
#include "zbgss/gssp_helpers.h"

namespace {

using zembrica::StatusText;

// Texts are keyed by the bare status number, without the prefix ZB2_minor adds. The static_assert
// below rejects the table at compile time unless the numbers stay in order.
constexpr StatusText<OM_uint32> kTexts[] = {
    {400, "Successful"},
    {401, "Buffer lengths do not match during session establishment"},
    {402, "Library/Method version do not match"},
    {403, "Encryption Key is invalid."},
    {404, "Illegal sequence number during session establishment."},
    {405, "Failure during key generation by algorithm layer."},
    {406, "Failure during key computation by algorithm layer."},
    {407, "Error during byte flipping."},
    {408, "Service requested by API is not supported"},
    {409, "Message header-trailor is not proper."},
    {410, "The status code passed doesn't delong to ZB2 mechanism."},
    {411, "The mechanism OID passed to the API is not a ZB2 OID."},
    {412, "bgss buffer descriptor (zbgss_buffer_desc) passed to the API is NULL."},
    {413, "Token different from expected one."},
    {414, "ZB2 malloc failed."},
    {415, "Secret key different from that of peer."},
    {416, "ZB2 internal failure."},
    {417, "Memory could not be accessed."},
    {418, "Invalid ZB2 context passed."},
    {419, "This error is returned if the algorithm context might have been corrupted or algorithm context could "
          "not be allocated."},
    {420, "Continue needed. Application needs to call this API again with a new input token."},
    {421, "ZB2 credentials not found."},
    {422, "Key verification mismatch"},
    {423, "ZB2 Trailer Generation Failed."},
    {424, "Only zero offset is supported currently."},
    {425, "Error during MIC calculation"},
    {426, "Error during Encryption/Decryption"},
    {427, "Error while generating DH Paramaters."},
    {428, "Error while setting DH Paramaters."},
    {429, "The security context was used before it was ready."},
    {430, "The input is NULL or invalid"},
    {431, "Invalid number of QOPs (Quality of Protection) are returned."},
    {432, "Legacy QOP (Quality of Protection) is disabled."},
    {433, "Invalid Key size. For AES, 192 or 256 key sizes Java client should have Java Cryptography Extension "
          "(JCE) Unlimited Strength Jurisdiction Policy Files installed with the JRE."},
    {434, "An argument was not valid."},
    {435, "Invalid request is made after context is established."},
    {436, "The state of the security context is not valid."},
    {437, "The digest verification failed."},
};

static_assert(zembrica::statusTextsSorted(kTexts));

// 1.3.6.1.4.1.32473.1.1.1.9
unsigned char g_oidBytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01, 0x01, 0x09};
// The length is taken from sizeof the byte array, so it tracks the byte list.
zbgss_OID_desc g_oid = {sizeof g_oidBytes, g_oidBytes};

}  // namespace

// Points to this file's descriptor; ZB2_display_status compares the caller's mechanism OID against
// it.
const zbgss_OID ZB2_OID = &g_oid;

// Adds one of three prefixes to the number. The prefixes are for success and continue, for the two
// "not ZB2" warnings, and for everything else. For example, 425, if it is none of the four named
// values, gives 0xe3000000 + 425 = 0xe30001a9.
OM_uint32 ZB2_minor(OM_uint32 number) {
    if (number == ZB2_S_SUCCESS || number == ZB2_S_CONTINUE) return 0x23000000u + number;
    if (number == ZB2_W_NOT_ZB2_STATUS || number == ZB2_W_NOT_ZB2_OID) return 0xa3000000u + number;
    return 0xe3000000u + number;
}

// Returns null unless the minor carries the library bit and the mechanism component. Otherwise the
// number is recovered with ZBGSS_MINOR_NUMBER_MASK and looked up in kTexts, again returning null
// when it is absent.
const char* zb2errtostr(OM_uint32 minor) {
    if ((minor & ZBGSS_MINOR_LIBRARY_BIT) == 0 || zbgss_minor_component(minor) != ZBGSS_COMPONENT_MECHANISM) {
        return nullptr;
    }
    return zembrica::findStatusText(kTexts, minor & ZBGSS_MINOR_NUMBER_MASK, nullptr);
}

OM_uint32 ZB2_INT_mapper_func(OM_uint32 internal) {
    // Indexed by the internal number 0-7. For example, ZBAT_INT_INTEGRITY (5) becomes 425, and 0
    // becomes 400.
    static constexpr OM_uint32 kMap[] = {400, 414, 413, 409, 412, 425, 417, 430};
    if (internal < sizeof kMap / sizeof kMap[0]) return ZB2_minor(kMap[internal]);
    // Internal numbers 8 and up, such as ZBAT_INT_DUP_AUTHCID (9), are returned unchanged, without
    // a ZB2 prefix.
    return internal;
}

zbat_status_mapper_f ZB2_INT_mapper = ZB2_INT_mapper_func;

OM_uint32 ZB2_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                             OM_uint32* message_context, zbgss_buffer_t status_string) {
    int difference = -1;  // 0 when the OIDs are equal
    // A null mechanism, a failed comparison or a different OID all give BAD_MECH. A comparison
    // that fails without writing `difference` still counts as a mismatch, because it starts at -1.
    if (mech == nullptr || ZBGSS_ERROR(gssp_compare_oids(nullptr, mech, ZB2_OID, &difference)) || difference != 0) {
        zbgss_set_minor(minor, ZB2_minor(ZB2_W_NOT_ZB2_OID));
        return ZBGSS_S_BAD_MECH;
    }
    // Only status type 2 is served; any other type returns BAD_STATUS.
    if (status_type != 2) {
        zbgss_set_minor(minor, ZB2_minor(ZB2_W_NOT_ZB2_OID));
        return ZBGSS_S_BAD_STATUS;
    }
    const char* text = zb2errtostr(status_value);
    if (text == nullptr) {
        zbgss_set_minor(minor, ZB2_minor(ZB2_W_NOT_ZB2_STATUS));
        return ZBGSS_S_BAD_STATUS;
    }
    if (status_string == nullptr) {
        zbgss_set_minor(minor, ZB2_minor(ZB2_E_NULL_BUFFER));
        return ZBGSS_S_FAILURE;
    }
    const size_t length = std::strlen(text);
    // The stored length excludes the extra allocated byte, so callers see only the text's
    // characters.
    status_string->value = zbgss_alloc(length + 1);
    if (status_string->value == nullptr) {
        // Zeroed on allocation failure so the caller's buffer describes no data.
        status_string->length = 0;
        zbgss_set_minor(minor, ZB2_minor(ZB2_E_NO_MEMORY));
        return ZBGSS_S_FAILURE;
    }
    std::memcpy(status_string->value, text, length);
    status_string->length = length;
    // The whole text is returned in one call, so the message context is reset to 0.
    if (message_context != nullptr) *message_context = 0;
    zbgss_set_minor(minor, ZB2_minor(ZB2_S_SUCCESS));
    return ZBGSS_S_COMPLETE;
}
