// Status values of the security-services library. Every public and core call returns a
// 32-bit major status in the GSS-API layout and writes a 32-bit minor status in the
// library's own layout (severity, component, number). A result is a failure exactly when
// a bit of ZBGSS_ERROR_MASK is set.
#pragma once

#include <cstdint>

using OM_uint32 = uint32_t;

// Major status: supplementary information in bits 0-15.
inline constexpr OM_uint32 ZBGSS_S_COMPLETE = 0;
// The supplementary bits are independent flags that may be combined with each other and with an
// error; ZBGSS_ERROR ignores bits 0-15, so 0x1 alone is not a failure.
inline constexpr OM_uint32 ZBGSS_S_CONTINUE_NEEDED = 0x1;
inline constexpr OM_uint32 ZBGSS_S_DUPLICATE_TOKEN = 0x2;
inline constexpr OM_uint32 ZBGSS_S_OLD_TOKEN = 0x4;
inline constexpr OM_uint32 ZBGSS_S_UNSEQ_TOKEN = 0x8;
inline constexpr OM_uint32 ZBGSS_S_GAP_TOKEN = 0x10;

// Major status: the routine error, bits 16-23.
inline constexpr int ZBGSS_ROUTINE_ERROR_OFFSET = 16;
// Routine errors are numbers 1 to 18 shifted into bits 16-23, not single flags, so compare
// ZBGSS_ROUTINE_ERROR(major) with one value; BAD_QOP, for example, is 14 << 16 = 0x000E0000 and
// shares bits with BAD_MECH.
inline constexpr OM_uint32 ZBGSS_S_BAD_MECH = 1u << 16;
inline constexpr OM_uint32 ZBGSS_S_BAD_NAME = 2u << 16;
inline constexpr OM_uint32 ZBGSS_S_BAD_NAMETYPE = 3u << 16;
inline constexpr OM_uint32 ZBGSS_S_BAD_BINDINGS = 4u << 16;
inline constexpr OM_uint32 ZBGSS_S_BAD_STATUS = 5u << 16;
inline constexpr OM_uint32 ZBGSS_S_BAD_MIC = 6u << 16;
inline constexpr OM_uint32 ZBGSS_S_NO_CRED = 7u << 16;
inline constexpr OM_uint32 ZBGSS_S_NO_CONTEXT = 8u << 16;
// Returned by the trailer code when a token's trailer fails its structural checks.
inline constexpr OM_uint32 ZBGSS_S_DEFECTIVE_TOKEN = 9u << 16;
inline constexpr OM_uint32 ZBGSS_S_DEFECTIVE_CREDENTIAL = 10u << 16;
inline constexpr OM_uint32 ZBGSS_S_CREDENTIALS_EXPIRED = 11u << 16;
inline constexpr OM_uint32 ZBGSS_S_CONTEXT_EXPIRED = 12u << 16;
// 13 << 16 = 0x000D0000, returned with ZBGSS_MINOR_NO_MEMORY when gssp_add_trailer cannot allocate
// its buffer.
inline constexpr OM_uint32 ZBGSS_S_FAILURE = 13u << 16;
inline constexpr OM_uint32 ZBGSS_S_BAD_QOP = 14u << 16;
inline constexpr OM_uint32 ZBGSS_S_UNAUTHORIZED = 15u << 16;
inline constexpr OM_uint32 ZBGSS_S_UNAVAILABLE = 16u << 16;
inline constexpr OM_uint32 ZBGSS_S_DUPLICATE_ELEMENT = 17u << 16;
inline constexpr OM_uint32 ZBGSS_S_NAME_NOT_MN = 18u << 16;

// Major status: the calling error, bits 24-31.
inline constexpr int ZBGSS_CALLING_ERROR_OFFSET = 24;
// Calling errors are numbers 1 to 3 in bits 24-31; this one, 0x01000000, is what the trailer calls
// return for a null token pointer.
inline constexpr OM_uint32 ZBGSS_S_CALL_INACCESSIBLE_READ = 1u << 24;
inline constexpr OM_uint32 ZBGSS_S_CALL_INACCESSIBLE_WRITE = 2u << 24;
inline constexpr OM_uint32 ZBGSS_S_CALL_BAD_STRUCTURE = 3u << 24;

// Covers both the routine and the calling byte, so a major status holding only supplementary bits
// passes as success.
inline constexpr OM_uint32 ZBGSS_ERROR_MASK = 0xFFFF0000u;
inline constexpr OM_uint32 ZBGSS_ROUTINE_ERROR_MASK = 0x00FF0000u;
inline constexpr OM_uint32 ZBGSS_CALLING_ERROR_MASK = 0xFF000000u;

// Example: 0x00090001, a defective token with the continue flag, is an error, while 0x00000001 is
// not.
inline constexpr bool ZBGSS_ERROR(OM_uint32 major) { return (major & ZBGSS_ERROR_MASK) != 0; }
// Keeps the byte in place, so the result compares directly with a ZBGSS_S_* routine constant.
inline constexpr OM_uint32 ZBGSS_ROUTINE_ERROR(OM_uint32 major) { return major & ZBGSS_ROUTINE_ERROR_MASK; }
inline constexpr OM_uint32 ZBGSS_CALLING_ERROR(OM_uint32 major) { return major & ZBGSS_CALLING_ERROR_MASK; }

// Minor status layout:
//   bits 31-30 severity (00 success, 10 warning, 11 error)
//   bit  29    always set in a status of the library
//   bits 27-24 component (0 loader, 1 core, 3 mechanism, 4 algorithm layer)
//   bit  23    bits 0-22 hold an operating-system error number
//   bits 15-0  the status number
inline constexpr OM_uint32 ZBGSS_MINOR_SEVERITY_MASK = 0xC0000000u;
// The severity values already sit in bits 31-30, so compare them with minor &
// ZBGSS_MINOR_SEVERITY_MASK; the pattern 01 has no constant.
inline constexpr OM_uint32 ZBGSS_MINOR_SEVERITY_SUCCESS = 0x00000000u;
inline constexpr OM_uint32 ZBGSS_MINOR_SEVERITY_WARNING = 0x80000000u;
inline constexpr OM_uint32 ZBGSS_MINOR_SEVERITY_ERROR = 0xC0000000u;
// Every minor constant in this header carries this bit; zbgss_minor_is_library tests for it.
inline constexpr OM_uint32 ZBGSS_MINOR_LIBRARY_BIT = 0x20000000u;
inline constexpr OM_uint32 ZBGSS_MINOR_COMPONENT_MASK = 0x0F000000u;
inline constexpr int ZBGSS_MINOR_COMPONENT_OFFSET = 24;
// When set, the low 23 bits are read through the mask below as an operating-system error number
// instead of a status number.
inline constexpr OM_uint32 ZBGSS_MINOR_SYSTEM_ERROR_BIT = 0x00800000u;
inline constexpr OM_uint32 ZBGSS_MINOR_SYSTEM_ERROR_MASK = 0x007FFFFFu;
inline constexpr OM_uint32 ZBGSS_MINOR_NUMBER_MASK = 0x0000FFFFu;

// Values for bits 27-24; component 2 has no name here.
inline constexpr OM_uint32 ZBGSS_COMPONENT_LOADER = 0;
inline constexpr OM_uint32 ZBGSS_COMPONENT_CORE = 1;
inline constexpr OM_uint32 ZBGSS_COMPONENT_MECHANISM = 3;
inline constexpr OM_uint32 ZBGSS_COMPONENT_ALGORITHM = 4;

// Example: 0xe1000082 & 0x0F000000 = 0x01000000, shifted right by 24 gives 1, the core.
inline constexpr OM_uint32 zbgss_minor_component(OM_uint32 minor) {
    return (minor & ZBGSS_MINOR_COMPONENT_MASK) >> ZBGSS_MINOR_COMPONENT_OFFSET;
}
inline constexpr bool zbgss_minor_is_library(OM_uint32 minor) { return (minor & ZBGSS_MINOR_LIBRARY_BIT) != 0; }

// Minor statuses of the core (component 1). Their texts come from zbgsserrtostr().
inline constexpr OM_uint32 ZBGSS_MINOR_SUCCESS = 0x21000064;                 // 100
// Like ZBGSS_MINOR_SUCCESS, its top byte 0x21 is severity 00, the library bit and component 1, so
// it reads as a success, not a warning.
inline constexpr OM_uint32 ZBGSS_MINOR_CONTEXT_CONTINUING = 0x2100012a;
inline constexpr OM_uint32 ZBGSS_MINOR_MUTEX_ALLOCATE = 0x210000ce;
inline constexpr OM_uint32 ZBGSS_MINOR_LOCK_FAILED = 0x210000cf;
inline constexpr OM_uint32 ZBGSS_MINOR_UNLOCK_FAILED = 0x210000d0;
// The 0xa1 top byte is severity 10 with the library bit and component 1: 0xa10000d8 & 0xC0000000 =
// 0x80000000, a warning.
inline constexpr OM_uint32 ZBGSS_MINOR_MECH_DISABLED_REQUIRED_LIBRARY = 0xa10000d8;
inline constexpr OM_uint32 ZBGSS_MINOR_NEGOTIATED_MECH_NOT_FOUND = 0xa10000ff;
inline constexpr OM_uint32 ZBGSS_MINOR_USER_CONFIG_CHANGED = 0xa1000101;
inline constexpr OM_uint32 ZBGSS_MINOR_MECH_INIT_DISABLED = 0xa100012b;
// The 0xe1 top byte is severity 11 (error), the library bit and component 1; the status number
// here is 0x65.
inline constexpr OM_uint32 ZBGSS_MINOR_NO_MEMORY = 0xe1000065;
inline constexpr OM_uint32 ZBGSS_MINOR_NOT_AVAILABLE = 0xe1000066;
inline constexpr OM_uint32 ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH = 0xe1000067;
inline constexpr OM_uint32 ZBGSS_MINOR_RELEASE_NAME = 0xe1000068;
inline constexpr OM_uint32 ZBGSS_MINOR_IMPORT_NAME = 0xe1000069;
inline constexpr OM_uint32 ZBGSS_MINOR_DISPLAY_NAME = 0xe100006a;
inline constexpr OM_uint32 ZBGSS_MINOR_DUPLICATE_NAME = 0xe100006b;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_STATUS_TYPE = 0xe100006c;
inline constexpr OM_uint32 ZBGSS_MINOR_NULL_MESSAGE_CONTEXT = 0xe100006d;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_STATUS_BUFFER = 0xe100006e;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_STATUS_VALUE = 0xe100006f;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_OID_SET = 0xe1000070;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_OID_SET_FLAG = 0xe1000071;
inline constexpr OM_uint32 ZBGSS_MINOR_NULL_VERSION = 0xe1000072;
inline constexpr OM_uint32 ZBGSS_MINOR_MECH_PROPERTIES = 0xe1000073;
inline constexpr OM_uint32 ZBGSS_MINOR_ONE_MECH_PROPERTY = 0xe1000074;
inline constexpr OM_uint32 ZBGSS_MINOR_NO_MECH_PROPERTIES = 0xe1000075;
inline constexpr OM_uint32 ZBGSS_MINOR_PROPERTY_BUFFER = 0xe1000076;
inline constexpr OM_uint32 ZBGSS_MINOR_DUPLICATE_BUFFER = 0xe1000077;
inline constexpr OM_uint32 ZBGSS_MINOR_REPACKAGE_BUFFER = 0xe1000078;
inline constexpr OM_uint32 ZBGSS_MINOR_DUPLICATE_OID_SET = 0xe1000079;
inline constexpr OM_uint32 ZBGSS_MINOR_REPACKAGE_OID_SET = 0xe100007a;
inline constexpr OM_uint32 ZBGSS_MINOR_MECH_OID = 0xe100007b;
inline constexpr OM_uint32 ZBGSS_MINOR_MECH_STRING = 0xe100007c;
inline constexpr OM_uint32 ZBGSS_MINOR_ALG_QOP = 0xe100007d;
inline constexpr OM_uint32 ZBGSS_MINOR_OID_STRING_SHORT = 0xe100007e;
inline constexpr OM_uint32 ZBGSS_MINOR_OID_DER = 0xe100007f;
inline constexpr OM_uint32 ZBGSS_MINOR_OID_ARCS = 0xe1000081;
// gssp_remove_trailer uses TRAILER_MECH when the mechanism OID is empty or unknown and TRAILER_QOP
// when a carried QOP does not match.
inline constexpr OM_uint32 ZBGSS_MINOR_TRAILER_MECH = 0xe1000082;
inline constexpr OM_uint32 ZBGSS_MINOR_TRAILER_QOP = 0xe1000083;
inline constexpr OM_uint32 ZBGSS_MINOR_ACQUIRE_ONE_MECH = 0xe1000087;
inline constexpr OM_uint32 ZBGSS_MINOR_ACQUIRE_CRED = 0xe1000088;
inline constexpr OM_uint32 ZBGSS_MINOR_INIT_SEC_CONTEXT = 0xe1000089;
inline constexpr OM_uint32 ZBGSS_MINOR_ACCEPT_SEC_CONTEXT = 0xe100008a;
inline constexpr OM_uint32 ZBGSS_MINOR_NAMES_FOR_MECH = 0xe100008b;
inline constexpr OM_uint32 ZBGSS_MINOR_NO_DEFAULT_MECH = 0xe100008c;
inline constexpr OM_uint32 ZBGSS_MINOR_CANONICALIZE_NAME = 0xe100008d;
inline constexpr OM_uint32 ZBGSS_MINOR_INDICATE_MECHS = 0xe100008e;
inline constexpr OM_uint32 ZBGSS_MINOR_DISPLAY_STATUS = 0xe100008f;
inline constexpr OM_uint32 ZBGSS_MINOR_CONFIGURE_PATH = 0xe1000090;
inline constexpr OM_uint32 ZBGSS_MINOR_CONFIGURE_MODE = 0xe1000091;
inline constexpr OM_uint32 ZBGSS_MINOR_PROPERTIES_FOR_USER = 0xe1000092;
inline constexpr OM_uint32 ZBGSS_MINOR_NOT_READY = 0xe1000093;
inline constexpr OM_uint32 ZBGSS_MINOR_ALREADY_INITIALIZED = 0xe1000094;
inline constexpr OM_uint32 ZBGSS_MINOR_INIT_IN_PROGRESS = 0xe1000095;
inline constexpr OM_uint32 ZBGSS_MINOR_NO_VALID_MECHS = 0xe1000096;
inline constexpr OM_uint32 ZBGSS_MINOR_MULTIPLE_DEFAULTS = 0xe1000097;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_DEFAULT = 0xe1000098;
inline constexpr OM_uint32 ZBGSS_MINOR_UTF_PARAMETER = 0xe10000c0;
inline constexpr OM_uint32 ZBGSS_MINOR_UTF_ILLEGAL = 0xe10000c1;
inline constexpr OM_uint32 ZBGSS_MINOR_UTF_EXHAUSTED = 0xe10000c2;
inline constexpr OM_uint32 ZBGSS_MINOR_ENCRYPT_BUFFER = 0xe10000c3;
inline constexpr OM_uint32 ZBGSS_MINOR_DECRYPT_BUFFER = 0xe10000c4;
inline constexpr OM_uint32 ZBGSS_MINOR_NO_CRYPT_CONTEXT = 0xe10000c5;
// Given by both trailer entry points whenever parseTrailer rejects a token.
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_TRAILER = 0xe10000c6;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_PREHEADER = 0xe10000c7;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_NAME_PREHEADER = 0xe10000c8;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_CRED_PREHEADER = 0xe10000c9;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_CONTEXT_PREHEADER = 0xe10000ca;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_ARGUMENT = 0xe10000cd;
// gssp_add_trailer reports with this both a bad mechanism index and mechanism data whose OID
// lengths or QOP count the trailer cannot encode.
inline constexpr OM_uint32 ZBGSS_MINOR_MECH_PROPERTIES_INDEX = 0xe10000d9;
// Paired with ZBGSS_S_CALL_INACCESSIBLE_READ when a token pointer is null.
inline constexpr OM_uint32 ZBGSS_MINOR_NULL_BUFFER = 0xe10000da;
inline constexpr OM_uint32 ZBGSS_MINOR_OID_STRING = 0xe10000db;
inline constexpr OM_uint32 ZBGSS_MINOR_NO_DEFAULT_QOP = 0xe10000dc;
inline constexpr OM_uint32 ZBGSS_MINOR_DEFAULT_QOP_UNSUPPORTED = 0xe10000dd;
inline constexpr OM_uint32 ZBGSS_MINOR_LOW_QOP_UNSUPPORTED = 0xe10000de;
inline constexpr OM_uint32 ZBGSS_MINOR_MEDIUM_QOP_UNSUPPORTED = 0xe10000df;
inline constexpr OM_uint32 ZBGSS_MINOR_HIGH_QOP_UNSUPPORTED = 0xe10000e0;
inline constexpr OM_uint32 ZBGSS_MINOR_QOP_PARCEL_DECODE = 0xe10000e1;
inline constexpr OM_uint32 ZBGSS_MINOR_CIPHER_SUITES_DECODE = 0xe10000e2;
inline constexpr OM_uint32 ZBGSS_MINOR_QOP_PARCEL_ENCODE = 0xe10000e3;
inline constexpr OM_uint32 ZBGSS_MINOR_CIPHER_SUITES_ENCODE = 0xe10000e4;
inline constexpr OM_uint32 ZBGSS_MINOR_NO_LEGACY_QOP = 0xe10000e9;
inline constexpr OM_uint32 ZBGSS_MINOR_IGNORES_QOP_PROPERTY = 0xe10000ec;
inline constexpr OM_uint32 ZBGSS_MINOR_ASN_ENCODE = 0xe10000f3;
inline constexpr OM_uint32 ZBGSS_MINOR_ASN_BAD_TAG = 0xe10000f4;
inline constexpr OM_uint32 ZBGSS_MINOR_ASN_STACK_FULL = 0xe10000f5;
inline constexpr OM_uint32 ZBGSS_MINOR_ASN_TAG_MISMATCH = 0xe10000f6;
inline constexpr OM_uint32 ZBGSS_MINOR_ASN_NO_SEQUENCE = 0xe10000f7;
inline constexpr OM_uint32 ZBGSS_MINOR_ASN_BAD_CLASS = 0xe10000f8;
inline constexpr OM_uint32 ZBGSS_MINOR_ASN_NOT_SEQUENCE = 0xe10000f9;
inline constexpr OM_uint32 ZBGSS_MINOR_ASN_NOT_ITEM = 0xe10000fa;
inline constexpr OM_uint32 ZBGSS_MINOR_ASN_TAG_NOT_FOUND = 0xe10000fb;
inline constexpr OM_uint32 ZBGSS_MINOR_ASN_TYPE_MISMATCH = 0xe10000fc;
inline constexpr OM_uint32 ZBGSS_MINOR_BAD_MECH_INDEX = 0xe10000fe;
inline constexpr OM_uint32 ZBGSS_MINOR_STORE_CRED = 0xe100010d;
inline constexpr OM_uint32 ZBGSS_MINOR_STORE_CRED_INTO = 0xe100010e;

// Minor statuses of the loader (component 0). Their texts come from loadzbgsserrtostr().
inline constexpr OM_uint32 ZBGSS_LOADER_MINOR_SUCCESS = 0x20000001;
// The 0xe0 top byte gives severity 11, the library bit and component 0, the loader; the loader's
// success value above has severity 00.
inline constexpr OM_uint32 ZBGSS_LOADER_MINOR_NO_MEMORY = 0xe0000006;
inline constexpr OM_uint32 ZBGSS_LOADER_MINOR_CLIENT_SERVER = 0xe000000d;
inline constexpr OM_uint32 ZBGSS_LOADER_MINOR_BAD_PARAMETER = 0xe000000e;
inline constexpr OM_uint32 ZBGSS_LOADER_MINOR_NOT_FOUND = 0xe000000f;
inline constexpr OM_uint32 ZBGSS_LOADER_MINOR_BAD_VERSION = 0xe0000014;

// Stores a minor status through an optional out-parameter.
inline void zbgss_set_minor(OM_uint32* minor_status, OM_uint32 value) {
    // A null pointer skips the store, so callers may pass null when they do not want the minor
    // status.
    if (minor_status != nullptr) {
        *minor_status = value;
    }
}

// The two endings of every core helper: a major status with its minor, or success. Files
// bring them in with using-declarations so that their calls read as fail(...) and succeed(...).
namespace zbgss_minor {

// Writes the minor value and returns the major unchanged; nothing checks that major is really an
// error, which lets succeed reuse it.
inline OM_uint32 fail(OM_uint32* minor_status, OM_uint32 major, OM_uint32 minor_value) {
    zbgss_set_minor(minor_status, minor_value);
    return major;
}

// Success reports ZBGSS_MINOR_SUCCESS, not zero, so the minor status still carries the library bit
// and component.
inline OM_uint32 succeed(OM_uint32* minor_status) { return fail(minor_status, ZBGSS_S_COMPLETE, ZBGSS_MINOR_SUCCESS); }

}  // namespace zbgss_minor
