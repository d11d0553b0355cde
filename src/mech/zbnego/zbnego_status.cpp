// ZBNEGO's minor statuses and their texts, the mapping of the shared logon-data parser's
// numbers, and the status-text operation.
#include <cstring>

#include "mech/zbnego/zbnego.h"
#include "platform/status_table.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"

namespace {

using zembrica::StatusText;

// Status texts looked up by bare number, that is, the minor code with the bits outside
// ZBGSS_MINOR_NUMBER_MASK removed. Entries must stay in ascending numeric order, because the
// static_assert below stops the build otherwise. A number without an entry has no text here.
constexpr StatusText<OM_uint32> kTexts[] = {
    {1000, "Successful"},
    {1001, "Continue needed. Application needs to call this API again with a new input token."},
    {1010, "The requested API function has not been implemented."},
    {1011, "ZBNEGO internal failure."},
    {1012, "The ZBNEGO security mechanism encountered a bad mechanism OID."},
    {1013, "The ZBNEGO security mechanism does not support the NameType requested."},
    {1014, "The input is NULL or invalid"},
    {1015, "Memory could not be accessed."},
    {1016, "ZBNEGO malloc failed."},
    {1017, "ZBNEGO calloc failed."},
    {1018, "zbgss buffer descriptor (zbgss_buffer_desc) passed to the API is NULL."},
    {1020, "ZBNEGO credentials not found."},
    {1021, "Bad Cred Usage value."},
    {1022, "A name is required but was passed as NULL."},
    {1023, "Invalid ZBNEGO context passed."},
    {1024, "Invalid ZBNEGO Negotiation Context passed."},
    {1025, "The security context was used before it was ready."},
    {1026, "Input token passed to wrap/unwrap or get_mic/verify_mic is NULL."},
    {1027, "The status code passed doesn't belong to ZBNEGO mechanism."},
    {1030, "The ZBNEGO security mechanism could not find any mechanisms available for negotiation."},
    {1031, "Unable to initialize the list of available negotiated mechanisms."},
    {1032, "The list of mechanisms available for negotiation is empty."},
    {1033, "Unable to make a copy of the list of available negotiated mechanisms."},
    {1034, "Unable to obtain the Negotiation Log."},
    {1035, "The NegMech token type is not recognized."},
    {1036, "An INIT Token can only be generated as the first Client token.  "},
    {1037, "ZBNEGO fails because the state to be changed to is invalid."},
    {1038, "Invalid reason for the state change."},
    {1039, "The NegState value is invalid."},
    {1040, "The ZBNEGO security mechanism does not support the NegState indicated."},
    {1041, "Error occurred when neg state is shown completed but no mechanism was selected."},
    {1042, "Error when trying to decode the mechanism OID of the selected mechanism."},
    {1043, "Selected mechanism from context token not found."},
    {1044, "Error while trying to access an unavailable mechanism."},
    {1050, "There were no mechanisms found for encoding the context token."},
    {1051, "Unable to decode NegMech ASN.1 sequence."},
    {1052, "The Authentication ID was not supplied."},
    {1053, "The ZBNEGO security mechanism was not able to decode an initial token."},
    {1054, "The ZBNEGO security mechanism was not able to decode a response token."},
    {1060, "Syntax error in the user's principal name (mechdata)."},
    {1061, "Message header-trailer is not proper."},
    {1062, "Error during MIC calculation"},
    {1063, "The user's principal name contains multiple authcid properties."},
    {1064, "The user's principal name contains multiple user properties."},
    {1065, "The user's principal name contains multiple profile properties."},
    {1066, "The user's principal name contains an unknown property."},
    {1067, "Service requested by API is not supported"},
    {1068, "Invalid request is made after context is established."},
    {1069, "Invalid name encoding."},
};

// Checks the ordering of kTexts at compile time, so a new entry put out of order fails the build
// rather than the lookup.
static_assert(zembrica::statusTextsSorted(kTexts));

// Stores the full ZBNEGO minor for `number` through zbgss_set_minor and hands back `major`, so
// each exit path can be written as a single return.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, ZBNEGO_minor(number));
    return major;
}

}  // namespace

// Turns a bare status number into a full minor by adding one of three fixed prefixes chosen by the
// number's class. For example, 1016 becomes 0xe3000000 + 0x3f8 = 0xe30003f8. The number sits
// unchanged in the low bits, and zbnegoerrtostr later recovers it with ZBGSS_MINOR_NUMBER_MASK.
OM_uint32 ZBNEGO_minor(OM_uint32 number) {
    if (number == zbnego::S_SUCCESS || number == zbnego::S_CONTINUE) return 0x23000000u + number;
    if (number == zbnego::W_NOT_ZBNEGO_STATUS) return 0xa3000000u + number;
    return 0xe3000000u + number;
}

// Returns nullptr unless the minor has the library bit set and names the mechanism component. The
// component check does not tell ZBNEGO apart from other mechanisms, so any such code whose masked
// number is in kTexts gets a text.
const char* zbnegoerrtostr(OM_uint32 minor) {
    if ((minor & ZBGSS_MINOR_LIBRARY_BIT) == 0 || zbgss_minor_component(minor) != ZBGSS_COMPONENT_MECHANISM) {
        return nullptr;
    }
    return zembrica::findStatusText(kTexts, minor & ZBGSS_MINOR_NUMBER_MASK, nullptr);
}

// Translates numbers from the shared logon-data parser into ZBNEGO minors. For example, parser
// number 8 yields the minor for 1060, a principal-name syntax error. Numbers 10 to 13, and
// anything above 16, pass through unchanged rather than being mapped.
OM_uint32 ZBNEGO_INT_mapper_func(OM_uint32 internal) {
    switch (internal) {
        case 0: return ZBNEGO_minor(1000);
        case 1: return ZBNEGO_minor(1016);
        case 2: return ZBNEGO_minor(1026);
        case 3: return ZBNEGO_minor(1061);
        case 4: return ZBNEGO_minor(1018);
        case 5: return ZBNEGO_minor(1062);
        case 6: return ZBNEGO_minor(1015);
        case 7: return ZBNEGO_minor(1014);
        case 8: return ZBNEGO_minor(1060);
        case 9: return ZBNEGO_minor(1063);
        case 14: return ZBNEGO_minor(1064);
        case 15: return ZBNEGO_minor(1065);
        case 16: return ZBNEGO_minor(1066);
        default: return internal;
    }
}

// The mech OID must equal pZbnegoMechOid, status_type must be ZBGSS_C_MECH_CODE, and status_value
// must have a text in kTexts. Each code produces exactly one message, so message_context is always
// reset to 0. The caller owns the returned buffer.
OM_uint32 ZBNEGO_display_status(OM_uint32* minor, OM_uint32 status_value, int status_type, zbgss_OID mech,
                                OM_uint32* message_context, zbgss_buffer_t status_string) {
    if (mech == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_FAILURE, zbnego::S_SUCCESS);
    int differ = 1;
    // `differ` starts at 1, so a comparison that fails before setting it still counts as a
    // mismatch.
    if (pZbnegoMechOid == nullptr || ZBGSS_ERROR(gssp_compare_oids(nullptr, mech, pZbnegoMechOid, &differ)) ||
        differ != 0) {
        return done(minor, ZBGSS_S_BAD_MECH, zbnego::E_BAD_MECH);
    }
    if (status_type != ZBGSS_C_MECH_CODE) return done(minor, ZBGSS_S_BAD_STATUS, zbnego::E_BAD_MECH);
    const char* text = zbnegoerrtostr(status_value);
    // Codes that do not belong to ZBNEGO, or have no entry in kTexts, get BAD_STATUS with the
    // W_NOT_ZBNEGO_STATUS minor.
    if (text == nullptr) return done(minor, ZBGSS_S_BAD_STATUS, zbnego::W_NOT_ZBNEGO_STATUS);
    if (status_string == nullptr) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NULL_BUFFER);
    const size_t length = std::strlen(text);
    // One byte more than the text is allocated. Only the text itself is copied, and `length`
    // counts the text alone.
    status_string->value = zbgss_alloc(length + 1);
    if (status_string->value == nullptr) {
        // On allocation failure the buffer is left as a null value with zero length, so the caller
        // has nothing to release.
        status_string->length = 0;
        return done(minor, ZBGSS_S_FAILURE, zbnego::E_MALLOC);
    }
    std::memcpy(status_string->value, text, length);
    status_string->length = length;
    if (message_context != nullptr) *message_context = 0;
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// QOP conversion is not supported. Both conversion functions always return UNAVAILABLE with
// E_NOT_IMPLEMENTED and leave their outputs untouched.
OM_uint32 ZBNEGO_qop_string_to_int(OM_uint32* minor, zbgss_OID /*mech*/, zbgss_buffer_t /*text*/,
                                   OM_uint32* /*qop*/) {
    return done(minor, ZBGSS_S_UNAVAILABLE, zbnego::E_NOT_IMPLEMENTED);
}

OM_uint32 ZBNEGO_qop_int_to_string(OM_uint32* minor, zbgss_OID /*mech*/, OM_uint32 /*qop*/,
                                   zbgss_buffer_t /*text*/) {
    return done(minor, ZBGSS_S_UNAVAILABLE, zbnego::E_NOT_IMPLEMENTED);
}
