// LDAP's minor statuses and their texts, the mapping of the shared helpers' internal
// numbers, and the status-text operation.
#include <cstring>

#include "mech/ldap/ldap.h"
#include "platform/status_table.h"
#include "zbgss/gssp_helpers.h"

namespace {

using zembrica::StatusText;

// Status texts keyed by LDAP number, from 500 up. findStatusText looks a number up here. The
// number is the minor status with its prefix masked off.
constexpr StatusText<OM_uint32> kTexts[] = {
    {500, "Successful"},
    {501, "Out of virtual memory."},
    {502, "Required pointer to zbgss_buffer_desc passed as NULL."},
    {503, "Buffer lengths do not match during session establishment"},
    {504, "Library/Method version do not match"},
    {505, "Encryption Key is invalid"},
    {506, "Illegal sequence number during session establishment"},
    {507, "Failure during key generation"},
    {508, "Failure during key computation"},
    {509, "Error during Encryption/Decryption"},
    {510, "Service requested by API is not supported"},
    {511, "Encryption modes do not match"},
    {512, "Only zero offset is supported currently"},
    {513, "Message header-trailor is not proper"},
    {514, "Error while generating DH Paramaters"},
    {515, "Error while setting DH Paramaters"},
    {516, "Error during MIC calculation"},
    {517, "A name is required but was passed as NULL."},
    {518, "Required credential pointer passed as NULL."},
    {519, "The credential is defective."},
    {520, "A required token argument was passed as NULL."},
    {521, "The state of the security context is not valid."},
    {522, "Syntax error in the user's principal name (mechdata)."},
    {523, "The user's principal name contains multiple authcid properties."},
    {524, "The user's principal name contains multiple password properties."},
    {525, "The user's principal name contains multiple realm properties."},
    {526, "The user's principal name contains multiple authzid properties."},
    {527, "The user's principal name contains multiple mech properties."},
    {528, "The user's principal name contains multiple user properties."},
    {529, "The user's principal name contains multiple profile properties."},
    {530, "The user's principal name contains an unknown property."},
    {531, "The user's principal name does not contain an authcid."},
    {532, "The user's principal name does not contain a password"},
    {533, "An LDAP failure has occurred."},
    {534, "The user's identity in the directory is not knowable."},
    {535, "The user's GUID could not be read from the directory."},
    {536, "The user's GUID could not be transformed into an AuditTrailId."},
    {537, "A profile property must be included in the user's principal name (mechdata)."},
    {538, "A user property must be included in the user's principal name (mechdata)."},
    {539, "The user is not authorized to use the requested profile."},
    {540, "The user is not authorized to assume the specified Zembrica user's identity."},
    {541, "The user properties buffer is too small."},
    {542, "The security context is NULL."},
    {543, "The directory user is not authorized to access the database."},
    {544, "The LdapClientDeref property contains an illegal value."},
    {545, "The LdapClientReferrals property contains an illegal value."},
    {546, "The LdapClientTlsReqCert property contains an illegal value."},
    {547, "The LdapClientTlsCRLCheck property contains an illegal value."},
    {548, "An IdentitySearch based canonicalization failed."},
    {549, "The security context was used before it was ready."},
    {550, "Token different from expected one."},
    {551, "The input is NULL or invalid"},
    {552, "Memory could not be accessed."},
    {553, "The status code passed doesn't belong to LDAP mechanism."},
    {554, "ZBGSS config file: System FQDN is missing."},
    {555, "Invalid number of QOPs (Quality of Protection) are returned."},
    {556, "Legacy QOP (Quality of Protection) is disabled."},
    {557, "A sequence error was detected in the context token exchange."},
    {558, "An argument was not valid."},
    {559, "Invalid request is made after context is established."},
    {560, "Invalid name encoding."},
};

// Compilation fails unless the entries stay in the order statusTextsSorted requires. A new entry
// must keep that order.
static_assert(zembrica::statusTextsSorted(kTexts));

// 1.3.6.1.4.1.32473.1.1.20
unsigned char g_oidBytes[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x01, 0x01, 0x14};
zbgss_OID_desc g_oid = {sizeof g_oidBytes, g_oidBytes};

// Sets the minor status to the LDAP form of number and returns major unchanged. It is used only by
// ldapv3_display_status below.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, LDAP_minor(number));
    return major;
}

}  // namespace

const zbgss_OID LDAP_OID = &g_oid;

// Adds a severity prefix to the number. Success gets 0x23000000. LDAP_W_NOT_LDAP_STATUS and 554
// get the warning prefix 0xa3000000. Everything else gets the error prefix 0xe3000000. For
// example, 558 becomes 0xe3000000 + 558.
OM_uint32 LDAP_minor(OM_uint32 number) {
    if (number == LDAP_S_SUCCESS) return 0x23000000u + number;
    if (number == LDAP_W_NOT_LDAP_STATUS || number == 554) return 0xa3000000u + number;
    return 0xe3000000u + number;
}

const char* ldaperrtostr(OM_uint32 minor) {
    // Only statuses with the library bit set and the mechanism component can be LDAP statuses.
    // Anything else yields null without a table lookup.
    if ((minor & ZBGSS_MINOR_LIBRARY_BIT) == 0 || zbgss_minor_component(minor) != ZBGSS_COMPONENT_MECHANISM) {
        return nullptr;
    }
    // The masked number is looked up in kTexts. A number missing from the table also yields null.
    return zembrica::findStatusText(kTexts, minor & ZBGSS_MINOR_NUMBER_MASK, nullptr);
}

// Maps an internal number by using it as an index into kMap. For example, internal 2 maps to 550,
// which returns LDAP_minor(550). Indices 25 and 26 hold 0, and any index from 28 up is past the
// table; both cases return the internal number unchanged.
OM_uint32 ldapv3_INT_mapper_func(OM_uint32 internal) {
    static constexpr OM_uint32 kMap[] = {500, 501, 550, 513, 502, 516, 552, 551, 522, 523, 524, 525, 526, 527,
                                         528, 529, 530, 535, 536, 543, 537, 539, 538, 540, 541, 0,   0,   558};
    if (internal < sizeof kMap / sizeof kMap[0] && kMap[internal] != 0) return LDAP_minor(kMap[internal]);
    return internal;
}

OM_uint32 ldapv3_display_status(OM_uint32* minor, OM_uint32 status_value, int /*status_type*/, zbgss_OID /*mech*/,
                                OM_uint32* message_context, zbgss_buffer_t status_string) {
    // status_type and mech are ignored. A value the table does not know is answered with
    // BAD_STATUS and the warning LDAP_W_NOT_LDAP_STATUS.
    const char* text = ldaperrtostr(status_value);
    if (text == nullptr) return done(minor, ZBGSS_S_BAD_STATUS, LDAP_W_NOT_LDAP_STATUS);
    if (status_string == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, LDAP_E_NULL_BUFFER);
    const size_t length = std::strlen(text);
    // One byte more than the text is allocated. Only the text is copied, and the reported length
    // is its strlen, for example 10 for "Successful".
    status_string->value = zbgss_alloc(length + 1);
    if (status_string->value == nullptr) {
        // On allocation failure, the length is zeroed, so the descriptor does not claim bytes it
        // lacks.
        status_string->length = 0;
        return done(minor, ZBGSS_S_FAILURE, LDAP_E_NO_MEMORY);
    }
    std::memcpy(status_string->value, text, length);
    status_string->length = length;
    // Setting message_context to 0 tells the caller, in GSS-API terms, that no further messages
    // follow.
    if (message_context != nullptr) *message_context = 0;
    return done(minor, ZBGSS_S_COMPLETE, LDAP_S_SUCCESS);
}
