// KRB5's minor statuses and their texts, the mapping of the zbat helpers' internal numbers,
// the mechanism's identifiers, and the status-text operation, which puts this mechanism's
// text and the system library's text for the same status together.
#include <cstring>

#include "mech/krb5/krb5.h"
#include "platform/status_table.h"
#include "zbgss/gssp_helpers.h"

namespace {

using zembrica::StatusText;

// Texts for minor numbers 700-766, looked up by gssperrtostr using the number part of a minor
// status.
constexpr StatusText<OM_uint32> kTexts[] = {
    {700, "Successful."},
    {701, "Failure in GSSP2GSS mechanism operation."},
    {702, "Successful and continuing for the server response."},
    {703, "Error while passing an invalid handle."},
    {704, "Error while checking an input or output token."},
    {705, "Error while checking a buffer."},
    {706, "Error while checking an input parameter."},
    {707, "Error while checking a buffer pointer."},
    {708, "Error while GSSP2GSS context passed as NULL."},
    {709, "Error while memory could not be accessed."},
    {710, "Error while checking the status type."},
    {711, "Error while failing to allocate memory."},
    {712, "Error while failing to allocate memory."},
    {713, "Error while an API is not fully implemented."},
    {714, "Error while inquiring credential."},
    {715, "Error while inquiring the security context."},
    {716, "Error while deleting security context."},
    {717, "Error while acquiring the security context time."},
    {718, "Error while acquiring the wrap size limit."},
    {719, "Error while tring to do wrap."},
    {720, "Error while tring to do unwrap."},
    {721, "Error while tring to do get mic."},
    {722, "Error while tring to do verify mic."},
    {723, "Error while inquiring properties for user."},
    {724, "Error while converting an expiry time to a relative time."},
    {725, "Error while generating the secret key."},
    {726, "Error while generating the ALG context."},
    {727, "Error while geting the ALG QOP from the mech OID."},
    {728, "Error while encrypting the secret key."},
    {729, "Error while decrypting the secret key."},
    {730, "Message header/trailer is not proper."},
    {731, "Failed to send confirmation message to a client."},
    {732, "Failed to the client whose version is prior to 12.0."},
    {733, "zbgss_inquire_properties_for_user failed for the KRB5 mechanism."},
    {734, "zbgss_inquire_properties_for_user requires a property buffer."},
    {735, "Failed retrieving authorization information for user."},
    {736, "Error while decrypting the Logdata."},
    {737, "Syntax error in the user's principal name (mechdata)."},
    {738, "The user's principal name contains multiple authcid properties."},
    {739, "The user's principal name contains multiple password properties."},
    {740, "The user's principal name contains multiple realm properties."},
    {741, "The user's principal name contains multiple authzid properties."},
    {742, "The user's principal name contains multiple mech properties."},
    {743, "The user's principal name contains multiple user properties."},
    {744, "The user's principal name contains multiple profile properties."},
    {745, "The user's principal name contains an unknown property."},
    {746, "The user's GUID could not be read from the directory."},
    {747, "The user's GUID could not be transformed into an AuditTrailId."},
    {748, "A profile property must be included in the user's principal name (mechdata)."},
    {749, "A user property must be included in the user's principal name (mechdata)."},
    {750, "The user is not authorized to use the requested profile."},
    {751, "The user is not authorized to assume the specified Zembrica user's identity."},
    {752, "The directory user is not authorized to access the database."},
    {753, "The user properties buffer is too small."},
    {754, "Invalid credential input name type."},
    {755, "Invalid SPN input name type."},
    {756, "Non-ASCII character appeared in the input name."},
    {757, "ZBGSS config file: System FQDN is missing."},
    {758, "ZBGSS config file: Canonicalization is missing."},
    {759, "Error while encrypting the Logdata."},
    {760, "Error while getting a third party credential."},
    {761, "Server does not have logdata capabilities."},
    {762, "An argument was not valid."},
    {763, "Invalid name encoding."},
    {764, "The OID passed is neither SSPI or GSS."},
    {765, "Invalid request is made after context is established."},
    {766, "Service requested by API is not supported"},
};

// The build fails unless kTexts passes statusTextsSorted, so new entries must be kept in number
// order.
static_assert(zembrica::statusTextsSorted(kTexts));

// 1.2.840.113554.1.2.2 and 1.2.840.113554.1.2.2.1
unsigned char g_oidBytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
// The length is taken from sizeof the byte array, so it always matches the number of bytes listed.
zbgss_OID_desc g_oid = {sizeof g_oidBytes, g_oidBytes};
unsigned char g_principalBytes[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x01};
zbgss_OID_desc g_principal = {sizeof g_principalBytes, g_principalBytes};

}  // namespace

// Public handles to the mechanism's identifier and to its principal name type; both point into the
// file-local descriptors above.
const zbgss_OID GSSP2GSS_OID = &g_oid;
const zbgss_OID GSS_KRB5_NT_PRINCIPAL_NAME = &g_principal;

// Only 700 and 702 take the success prefix; every other number takes the error prefix. For
// example, 704 becomes 0xe30002c0 and 702 becomes 0x230002be.
OM_uint32 GSSP2GSS_minor(OM_uint32 number) {
    if (number == 700 || number == 702) return 0x23000000u + number;
    return 0xe3000000u + number;
}

// Returns "?" rather than null for any value that GSSP2GSS_minor could not have produced.
const char* gssperrtostr(OM_uint32 minor) {
    const bool success = (minor & 0xff000000u) == 0x23000000u;
    const bool error = (minor & 0xff000000u) == 0xe3000000u;
    const OM_uint32 number = minor & ZBGSS_MINOR_NUMBER_MASK;
    // A value is rejected when any bit in the 0x00ff0000 byte is set, when the top byte is neither
    // prefix, or when the prefix disagrees with the number. For example, 0x230002c0 (704 with the
    // success prefix) gives "?".
    if ((minor & 0x00ff0000u) != 0 || !(success || error) || success != (number == 700 || number == 702)) {
        return "?";
    }
    // A number with the right prefix but no table entry also gives "?".
    return zembrica::findStatusText(kTexts, number, "?");
}

// An index into kMap is turned into a full minor status, and any value of 25 or more is returned
// unchanged. For example, internal 3 maps to 730, giving 0xe30002da.
OM_uint32 GSSP2GSS_INT_mapper_func(OM_uint32 internal) {
    static constexpr OM_uint32 kMap[] = {700, 712, 704, 730, 705, 721, 709, 706, 737, 738, 739, 740, 741,
                                         742, 743, 744, 745, 746, 747, 752, 748, 750, 749, 751, 753};
    if (internal < sizeof kMap / sizeof kMap[0]) return GSSP2GSS_minor(kMap[internal]);
    return internal;
}

// This is the mapper value handed to the shared helpers, so their internal numbers come out as
// this mechanism's minor statuses.
zbat_status_mapper_f GSSP2GSS_INT_mapper = GSSP2GSS_INT_mapper_func;

OM_uint32 gssp2gss_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                                  OM_uint32* message_context, zbgss_buffer_t status_string) {
    // The system library's text for the same status (left out when it does not know it).
    const auto system = gssp2gss_sys<sys_display_status_fn>(SYS_DISPLAY_STATUS);
    // Passes the "krb5:" label and this mechanism's text, which is "?" for a value it does not
    // recognise. The system entry point is passed as resolved, even when null.
    return gssp_dual_mech_display_status(minor, status_value, status_type, mech, message_context, status_string,
                                         system, "krb5:", gssperrtostr(status_value));
}
