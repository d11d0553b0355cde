// JWT's minor statuses and their texts, the mapping of the shared helpers' internal
// numbers, and the status-text operation.
#include <cstring>

#include "mech/jwt/jwt.h"
#include "platform/status_table.h"
#include "zbgss/gssp_helpers.h"

namespace {

using zembrica::StatusText;

// Entries run in ascending order of their numbers, one per number from 1100 to 1136. jwterrtostr
// finds a text by the number field of a minor, so a new status needs its number here and in the
// header constants.
constexpr StatusText<OM_uint32> kTexts[] = {
    {1100, "Successful"},
    {1101, "This API is not been implemented "},
    {1102, "An argument was not valid."},
    {1103, "Decryption key file is absent."},
    {1104, "Verification key file is absent."},
    {1105, "JWT malloc failed."},
    {1106, "Empty Client Info Token"},
    {1107, "Empty Token Header"},
    {1108, "Empty ServerInfoToken"},
    {1109, "Empty KeyExchangeParameter"},
    {1110, "Empty DHPARAMS structure"},
    {1111, "Empty ENCRYPTEDJWT structure"},
    {1112, "Memory could not be accessed."},
    {1113, "Invalid JWT context passed."},
    {1114, "The security context was used before it was ready."},
    {1115, "The input is NULL or invalid"},
    {1116, "Token different from expected one."},
    {1117, "Message header-trailor is not proper."},
    {1118, "JWT credentials not found."},
    {1119, "JWT token not found."},
    {1120, "The mechanism OID passed to the API is not a JWT OID."},
    {1121, "The status code passed doesn't belong to JWT mechanism."},
    {1122, "zbgss buffer descriptor (zbgss_buffer_desc) passed to the API is NULL."},
    {1123, "Continue needed. Application needs to call this API again with a new input token."},
    {1124, "Invalid number of QOPs (Quality of Protection) are returned."},
    {1125, "JWT internal failure."},
    {1126, "JWT encrypted JWT not present in the encoded JWT token."},
    {1127, "Invalid key exchange algorithm is passed."},
    {1128, "JWT encrypted payload not present ."},
    {1129, "Error in setting decryption key."},
    {1130, "Error in setting verification key."},
    {1131, "JWT subject claim in payload is not found ."},
    {1132, "JWT token reached before time."},
    {1133, "JWT Token expired "},
    {1134, "Unable to get current time"},
    {1135, "The user's principal name contains multiple token properties."},
    {1136, "The user's principal name contains an unknown property."},
};

// If zembrica::statusTextsSorted rejects the table after an edit, the build stops here rather than
// the lookup failing at run time.
static_assert(zembrica::statusTextsSorted(kTexts));

// 1.3.6.1.4.1.32473.2.4.302.1.4
unsigned char g_oidBytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x02, 0x04, 0x82, 0x2E, 0x01, 0x04};
// The length comes from sizeof, so it keeps matching the byte array if the array is edited.
zbgss_OID_desc g_oid = {sizeof g_oidBytes, g_oidBytes};

// Lets each early exit of JWT_display_status store the JWT-form minor of number and return the
// chosen major in a single statement.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, JWT_minor(number));
    return major;
}

}  // namespace

// JWT_display_status compares the caller's mechanism against this pointer's descriptor.
const zbgss_OID jwt_oid = &g_oid;

// The number is added to a top-byte prefix: 0x23 for the two success numbers, 0xa3 for the two
// warnings and 0xe3 for all others. For example, 1125 (0x465) becomes 0xe3000465.
OM_uint32 JWT_minor(OM_uint32 number) {
    if (number == JWT_S_SUCCESS || number == JWT_S_CONTINUE) return 0x23000000u + number;
    if (number == JWT_W_NOT_JWT_OID || number == JWT_W_NOT_JWT_STATUS) return 0xa3000000u + number;
    return 0xe3000000u + number;
}

const char* jwterrtostr(OM_uint32 minor) {
    // Minors without the library bit, or from a component other than the mechanism, get no text. A
    // plain number such as 1125 is therefore refused.
    if ((minor & ZBGSS_MINOR_LIBRARY_BIT) == 0 || zbgss_minor_component(minor) != ZBGSS_COMPONENT_MECHANISM) {
        return nullptr;
    }
    // Only the number field is looked up. An unknown number yields the nullptr fallback, which
    // JWT_display_status reports as not a JWT status.
    return zembrica::findStatusText(kTexts, minor & ZBGSS_MINOR_NUMBER_MASK, nullptr);
}

// Maps the shared helpers' internal codes: the listed ones become JWT minors, and any other value
// comes back unchanged.
OM_uint32 JWT_INT_mapper_func(OM_uint32 internal) {
    switch (internal) {
        case 0: return JWT_minor(1100);
        case 1: return JWT_minor(1105);
        case 2: return JWT_minor(1116);
        case 3: return JWT_minor(1117);
        case 4: return JWT_minor(1122);
        case 6: return JWT_minor(1112);
        case 16: return JWT_minor(1136);
        case 26: return JWT_minor(1135);
        default: return internal;
    }
}

// Checks run in order: mechanism, status type, known text, output buffer, then allocation. The
// first that fails decides the major and the minor.
OM_uint32 JWT_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                             OM_uint32* message_context, zbgss_buffer_t status_string) {
    int difference = -1;  // 0 when the OIDs are equal
    // A null mechanism, a compare that errs, or any nonzero difference all end in BAD_MECH.
    // Starting at -1 means a compare that leaves difference unset still counts as unequal.
    if (mech == nullptr || ZBGSS_ERROR(gssp_compare_oids(nullptr, mech, jwt_oid, &difference)) || difference != 0) {
        return done(minor, ZBGSS_S_BAD_MECH, JWT_W_NOT_JWT_OID);
    }
    // Only status type 2 is served. Any other type is refused with BAD_STATUS.
    if (status_type != 2) return done(minor, ZBGSS_S_BAD_STATUS, JWT_W_NOT_JWT_OID);
    const char* text = jwterrtostr(status_value);
    if (text == nullptr) return done(minor, ZBGSS_S_BAD_STATUS, JWT_W_NOT_JWT_STATUS);
    if (status_string == nullptr) return done(minor, ZBGSS_S_FAILURE, JWT_E_NULL_BUFFER);
    const size_t length = std::strlen(text);
    // One byte more than the text is allocated, but only length bytes are copied and reported.
    status_string->value = zbgss_alloc(length + 1);
    if (status_string->value == nullptr) {
        // The length is zeroed so the caller never sees a nonzero length beside a null value.
        status_string->length = 0;
        return done(minor, ZBGSS_S_FAILURE, JWT_E_NO_MEMORY);
    }
    std::memcpy(status_string->value, text, length);
    status_string->length = length;
    // A zero message context tells the caller there are no further messages to fetch.
    if (message_context != nullptr) *message_context = 0;
    return done(minor, ZBGSS_S_COMPLETE, JWT_S_SUCCESS);
}
