// The adapter record's life (creation, per-logon clean-up, release), the library's one-time
// configuration and the small setters the logon sequence calls before gss_init.
#include <cstring>
#include <string>

#include "zbgss/api.h"
#include "zembsso/zembsso_internal.h"

namespace zembsso {

// Manages the adapter's per-connection security_struct record and the helpers that read mechanism
// sets and properties for it. security_struct_init allocates and stamps a record and can attach
// the local and common mechanism sets. security_struct_clean resets the per-logon state; with
// reconnect it keeps the user's logon settings. gss_term releases the sets, runs the clean, frees
// the record and nulls the caller's pointer. The global flag is set once do_gss_inquire_version_v2
// gets a successful zbgss_configure, and while it is zero do_gss_release_buffer frees buffers
// itself.
std::atomic<int> g_isZBGSSInitialized{0};

namespace {

// Eight bytes including the trailing zero; security_struct_init copies all of them into
// eye_catcher.
constexpr char kEyeCatcher[8] = {'Z', 'E', 'M', 'B', 'S', 'S', 'O', 0};

// Property record numbers of the mechanisms' property buffers.
constexpr uint16_t kPropDefaultMechanism = 16;
// get_mech_properties matches these against each record's DataId. A DataId that is neither listed
// here nor in kServiceBits is skipped.
constexpr uint16_t kPropDefaultNegotiatingMechanism = 112;
constexpr uint16_t kPropDesiredContextTime = 24;
constexpr uint16_t kPropDesiredCredentialTime = 25;
constexpr uint16_t kPropGenerateCredentialFromLogon = 41;
constexpr uint16_t kPropNegotiationSupported = 113;

// Request-flag bit of each service property.
struct ServiceBit {
    uint16_t dataId;
    uint32_t bit;
};
// A record whose value is non-zero ORs its bit into desired_services. A zero value adds nothing
// and never clears a bit set by an earlier record.
constexpr ServiceBit kServiceBits[] = {
    {18, 1},   // delegation
    {19, 2},   // mutual authentication
    {20, 4},   // replay detection
    {33, 8},   // sequence detection
    {21, 16},  // confidentiality
    {22, 32},  // integrity
    {23, 64},  // anonymity
};

// Names are fixed-width and space-padded with no terminator, so a fully blank name has no
// characters. get_oid_from_set_by_mechname stops at the first space and finds nothing for it.
void blankName(char* name) { std::memset(name, ' ', ZEMBSSO_MECH_NAME_LENGTH); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared helpers.

std::string configuredMechName(const zbgss_OID_desc* mech) {
    // An empty result never matches a lookup, because get_oid_from_set_by_mechname needs a name of
    // at least one character.
    if (mech == nullptr) return {};
    OM_uint32 minor = 0;
    zbgss_buffer_desc name{0, nullptr};
    // Only the mechanism name is requested; a failed inquiry gives an empty string rather than an
    // error.
    if (ZBGSS_ERROR(zbgss_inquire_mech_strings(&minor, const_cast<zbgss_OID>(mech), &name, nullptr))) return {};
    // A null value is read as length 0, so a buffer with a length but no data cannot be
    // dereferenced here.
    std::string text(static_cast<const char*>(name.value), name.value != nullptr ? name.length : 0);
    // The text has already been copied into the std::string, so releasing the library buffer here
    // is fine.
    zbgss_release_buffer(&minor, &name);
    return text;
}

// Membership is by OID bytes, not by pointer, so an OID from another set with the same encoding
// counts.
bool isMember(const zbgss_OID_desc* mech, zbgss_OID_set set) {
    return mech != nullptr && get_oid_from_set_by_mechoid(set, mech) != nullptr;
}

// The status is held by reference, so the leave line shows the caller's final major even when it
// is assigned in the return expression (e.g. return major = ZEMBSSO_BADPARM_FAIL), because the
// destructor runs after that assignment.
CallTrace::CallTrace(uint32_t mask, const char* name, const OM_uint32& status, zembrica::CallerLocation where)
    : m_mask(mask), m_name(name), m_status(status), m_where(where) {
    if (traceOn(m_mask)) writeLine("TRACE", fmt::format("> enter {}", m_name), m_where);
}

CallTrace::~CallTrace() {
    if (traceOn(m_mask)) {
        writeLine("TRACE", fmt::format("< leave {} maj_stat={} (0x{:X})", m_name, m_status, m_status), m_where);
    }
}

// After the secure free the buffer is reset to empty, so a second call sees a null value and frees
// nothing.
void wipeBuffer(zbgss_buffer_desc& buffer) {
    if (buffer.value != nullptr) zbgss_secure_free(buffer.value, buffer.length);
    buffer = {0, nullptr};
}

// Pairs only with memory from malloc or a compatible allocator.
void gss_free(void* memory) { std::free(memory); }

// Returns a pointer into the set itself, so it stays valid only as long as the set does. A
// zero-length OID matches the first zero-length member without any byte comparison.
zbgss_OID get_oid_from_set_by_mechoid(zbgss_OID_set set, const zbgss_OID_desc* oid) {
    if (set == nullptr || oid == nullptr) return nullptr;
    for (size_t i = 0; i < set->count; ++i) {
        zbgss_OID member = &set->elements[i];
        if (member->length == oid->length &&
            (oid->length == 0 || std::memcmp(member->elements, oid->elements, oid->length) == 0)) {
            return member;
        }
    }
    return nullptr;
}

// Only a null oid is an error. An unknown name, an empty name or a null set still returns 0 with
// *oid null, so callers must test *oid.
OM_uint32 get_oid_from_set_by_mechname(OM_uint32* minor, zbgss_OID_set set, const char* name, zbgss_OID* oid) {
    if (minor != nullptr) *minor = 0;
    if (oid == nullptr) return ZEMBSSO_BADPARM_FAIL;
    *oid = nullptr;
    // The name ends at the first space, at a NUL, or after ZEMBSSO_MECH_NAME_LENGTH bytes. For
    // example, "MECH" padded with spaces gives length 4.
    if (set == nullptr || name == nullptr) return 0;
    size_t length = 0;
    while (length < ZEMBSSO_MECH_NAME_LENGTH && name[length] != ' ' && name[length] != 0) ++length;
    // An all-blank name stops at length 0 and cannot match anything.
    if (length == 0) return 0;
    for (size_t i = 0; i < set->count; ++i) {
        // Each member costs one library name inquiry. The configured name must have exactly the
        // measured length and may differ only in letter case.
        const std::string configured = configuredMechName(&set->elements[i]);
        if (configured.size() == length && ::strncasecmp(configured.data(), name, length) == 0) {
            *oid = &set->elements[i];
            return 0;
        }
    }
    return 0;
}

// *present is cleared first, so a failed inquiry leaves it at 0.
OM_uint32 test_name_for_mech(OM_uint32* minor, zbgss_OID mech, zbgss_OID nameType, int* present) {
    if (present == nullptr) return ZEMBSSO_BADPARM_FAIL;
    *present = 0;
    zbgss_OID_set types = nullptr;
    OM_uint32 major = zbgss_inquire_names_for_mech(minor, mech, &types);
    if (ZBGSS_ERROR(major)) return major;
    // The name-type set is released whatever the membership test returned. The release status is
    // ignored so that major reports the test.
    major = zbgss_test_oid_set_member(minor, nameType, types, present);
    OM_uint32 ignored = 0;
    zbgss_release_oid_set(&ignored, &types);
    return major;
}

// *props is zeroed first, so a property with no record reads as 0 and desired_services starts with
// no bits.
OM_uint32 get_mech_properties(OM_uint32* minor, zbgss_OID mech, mech_properties_desc* props) {
    if (props == nullptr) return ZEMBSSO_BADPARM_FAIL;
    *props = {};
    zbgss_buffer_desc records{0, nullptr};
    const OM_uint32 major = zbgss_inquire_properties_for_mech(minor, mech, &records);
    if (ZBGSS_ERROR(major)) return major;
    // Records in native byte order: DataId, length (the step to the next record), type, and
    // a 32-bit value field read whatever the type.
    const auto* bytes = static_cast<const uint8_t*>(records.value);
    size_t at = 0;
    // Each pass needs a whole value record left in the buffer. The check at the end of the loop
    // keeps at within records.length, so the unsigned subtraction cannot wrap.
    while (bytes != nullptr && records.length - at >= ZBGSS_PROP_VALUE_RECORD_SIZE) {
        uint16_t dataId = 0;
        uint16_t length = 0;
        uint32_t value = 0;
        // Read through memcpy because the records need not be aligned. Offsets 0, 2 and 8 hold
        // DataId, length and value; bytes 4 to 7 hold the type, which is not read.
        std::memcpy(&dataId, bytes + at, sizeof dataId);
        std::memcpy(&length, bytes + at + 2, sizeof length);
        std::memcpy(&value, bytes + at + 8, sizeof value);
        switch (dataId) {
            case kPropDefaultMechanism: props->DefaultMechanism = value; break;
            case kPropDefaultNegotiatingMechanism: props->DefaultNegotiatingMechanism = value; break;
            case kPropDesiredContextTime: props->desired_ctx_time = value; break;
            case kPropDesiredCredentialTime: props->desired_cred_time = value; break;
            case kPropGenerateCredentialFromLogon: props->generate_cred_from_logon = value; break;
            case kPropNegotiationSupported: props->negotiation_supported = value; break;
            default:
                for (const ServiceBit& service : kServiceBits) {
                    if (service.dataId == dataId && value != 0) props->desired_services |= service.bit;
                }
                break;
        }
        // A zero step would loop for ever, and a step past the end would read outside the buffer,
        // so both end the walk. Example: step 40 at offset 0 of a 100-byte buffer moves to 40,
        // leaving 60 bytes.
        if (length == 0 || length > records.length - at) break;
        at += length;
    }
    OM_uint32 ignored = 0;
    zbgss_release_buffer(&ignored, &records);
    // Succeeds once the inquiry worked, whatever the records contained.
    return 0;
}

// ---------------------------------------------------------------------------------------
// The library.

OM_uint32 do_gss_inquire_version_v2(uint32_t logMask, OM_uint32* minor, zbgss_version_desc* version,
                                    zbgss_buffer_t message) {
    OM_uint32 major = 0;
    // The trace binds to major, so its leave line reports what this function finally returns.
    CallTrace trace(logMask, "do_gss_inquire_version_v2", major);
    OM_uint32 localMinor = 0;
    // Lets a null minor still receive the writes made by the library calls below.
    if (minor == nullptr) minor = &localMinor;
    *minor = 0;
    // Cleared so the caller sees an empty buffer when no configuration note is handed back.
    if (message != nullptr) *message = {0, nullptr};
    // Configuration runs only while the flag is zero. After one success, later calls go straight
    // to the version inquiry.
    if (g_isZBGSSInitialized.load() == 0) {
        zbgss_buffer_desc information{0, nullptr};
        major = zbgss_configure(minor, 1, nullptr, &information);
        if (major == 0) g_isZBGSSInitialized.store(1);
        // A note is handed over even when configuration failed. The caller then has to free it
        // through do_gss_release_buffer, which frees it with zbgss_free while the flag is still
        // zero. Without a caller buffer the note is freed here.
        if (information.length != 0 && message != nullptr) {
            *message = information;
        } else if (information.value != nullptr) {
            zbgss_free(information.value);
        }
    }
    // The version is asked for only after configuration succeeded or had already been done.
    if (major == 0 && version != nullptr) major = zbgss_inquire_version(minor, version);
    return major;
}

OM_uint32 do_gss_release_buffer(OM_uint32* minor, zbgss_buffer_t buffer) {
    // A configuration note of a configuration that failed cannot go back through the
    // library, which is not ready; it came from the library's allocator.
    if (g_isZBGSSInitialized.load() == 0 && buffer != nullptr) {
        // The library is not called here, and this path reports success.
        if (minor != nullptr) *minor = 0;
        zbgss_free(buffer->value);
        *buffer = {0, nullptr};
        return 0;
    }
    // Once configured, buffers are released by the library as usual.
    return zbgss_release_buffer(minor, buffer);
}

// ---------------------------------------------------------------------------------------
// The record.

OM_uint32 security_struct_init(uint32_t logMask, OM_uint32* minor, security_struct** record, int withSets) {
    if (minor != nullptr) *minor = 0;
    // The caller must pass where the record lives. A record already there is reused, and only the
    // set step below applies to it.
    if (record == nullptr) return ZEMBSSO_BADPARM_FAIL;
    bool created = false;
    if (*record == nullptr) {
        auto* fresh = static_cast<security_struct*>(zbgss_alloc(sizeof(security_struct)));
        if (fresh == nullptr) return ZEMBSSO_MEM_FAIL;
        std::memcpy(fresh->eye_catcher, kEyeCatcher, sizeof kEyeCatcher);
        fresh->desired_char_set = GSS_C_NT_ZBAT_MECHDATA;
        // All bits set, so every service is requested until gss_set_desired_services narrows the
        // mask.
        fresh->desired_services_mask = 0xffffffffu;
        blankName(fresh->userlgn_mech_name);
        blankName(fresh->server_default_mech_name);
        blankName(fresh->server_default_negomech_name);
        debug(logMask, "security_struct_init allocated {}", fmt::ptr(fresh));
        *record = fresh;
        created = true;
    }
    // Sets are built only when withSets is exactly 1 and the record has no local set yet, so
    // repeating the call does not build them twice.
    if (withSets == 1 && (*record)->local_mechs == nullptr) {
        security_struct* rec = *record;
        OM_uint32 major = zbgss_indicate_mechs(minor, &rec->local_mechs);
        // The common set starts empty and is created only after the local set was obtained.
        if (!ZBGSS_ERROR(major)) major = zbgss_create_empty_oid_set(minor, &rec->common_mechs);
        // Either set that exists is released, so a failure leaves no half-built pair. The record
        // itself is freed only if this call allocated it; a record passed in by the caller
        // survives without sets.
        if (ZBGSS_ERROR(major)) {
            OM_uint32 ignored = 0;
            if (rec->local_mechs != nullptr) zbgss_release_oid_set(&ignored, &rec->local_mechs);
            if (rec->common_mechs != nullptr) zbgss_release_oid_set(&ignored, &rec->common_mechs);
            if (created) {
                zbgss_free(rec);
                *record = nullptr;
            }
            return major;
        }
    }
    return 0;
}

// A non-zero reconnect keeps the user's logon mechanism, data, name and character set so the logon
// can be repeated. Zero also resets those. Mechanism sets and defaults are left alone in both
// cases.
OM_uint32 security_struct_clean(security_struct** record, int reconnect) {
    if (record == nullptr) return ZEMBSSO_BADPARM_FAIL;
    security_struct* rec = *record;
    if (rec == nullptr) return 0;
    // These pointers are only cleared, not released.
    rec->input_bindings = nullptr;
    rec->desired_mech = nullptr;
    rec->actual_mech = nullptr;
    rec->zembsso_status = {0, nullptr};
    rec->actual_services = 0;
    rec->actual_ctx_time = 0;
    rec->actual_cred_time = 0;
    rec->min_stat = 0;
    rec->max_token_size = 0;
    rec->io_buffers_local = 0;
    rec->mech_properties = {};
    // Secure free of each wallet buffer, each then reset to empty.
    wipeBuffer(rec->wallet_username);
    wipeBuffer(rec->wallet_password);
    wipeBuffer(rec->wallet_userlgn_data);
    wipeBuffer(rec->wallet_error_desc);
    wipeBuffer(rec->wallet_zbpid);

    OM_uint32 status = 0;
    OM_uint32 minor = 0;
    // Released in the order credential, target name, context. The first failure stops the chain,
    // leaves the later handles in place and becomes the return value.
    if (rec->cred_hdl != nullptr) status = zbgss_release_cred(&minor, &rec->cred_hdl);
    if (status == 0) {
        if (rec->target_name != nullptr) status = zbgss_release_name(&minor, &rec->target_name);
        if (status == 0 && rec->context_hdl != nullptr) {
            status = zbgss_delete_sec_context(&minor, &rec->context_hdl, nullptr);
        }
    }
    // Returns before the user's logon settings are reset.
    if (reconnect) return status;

    rec->userlgn_mech = nullptr;
    wipeBuffer(rec->userlgn_data);
    rec->desired_char_set = GSS_C_NT_ZBAT_MECHDATA;
    blankName(rec->userlgn_mech_name);
    return status;
}

OM_uint32 gss_term(security_struct** record, uint32_t logMask, OM_uint32* reason) {
    OM_uint32 major = 0;
    CallTrace trace(logMask, "gss_term", major);
    // Without a place for the reason, nothing is released.
    if (reason == nullptr) return major = ZEMBSSO_BADPARM_FAIL;
    *reason = 0;
    // A missing record counts as already terminated and returns 0.
    if (record == nullptr || *record == nullptr) return major;
    security_struct* rec = *record;
    // The local set's release sets *reason. The common set's minor replaces it only when nothing
    // failed before, so the first failure is the one reported.
    if (rec->local_mechs != nullptr) major = zbgss_release_oid_set(reason, &rec->local_mechs);
    if (rec->common_mechs != nullptr) {
        OM_uint32 minor = 0;
        const OM_uint32 status = zbgss_release_oid_set(&minor, &rec->common_mechs);
        if (major == 0 && status != 0) {
            major = status;
            *reason = minor;
        }
    }
    rec->server_default_mech = nullptr;
    rec->server_default_negomech = nullptr;
    rec->client_default_mech = nullptr;
    rec->client_default_negomech = nullptr;
    rec->gtw_negomech_level = 0;
    rec->userlgn_mech = nullptr;
    wipeBuffer(rec->userlgn_data);
    // The clean also releases the credential, name and context. Its status is not checked, so
    // gss_term does not report failures from it.
    security_struct_clean(record, 0);
    debug(logMask, "gss_term freeing {}", fmt::ptr(rec));
    // The caller's pointer is nulled after the free, so a second gss_term on it returns 0.
    zbgss_free(rec);
    *record = nullptr;
    return major;
}

// ---------------------------------------------------------------------------------------
// Settings made before the logon.

OM_uint32 gss_set_user_mech_info(security_struct** record, uint32_t logMask, OM_uint32* reason, const char* mechName,
                                 const char* logonData, size_t logonDataLength) {
    OM_uint32 major = 0;
    CallTrace trace(logMask, "gss_set_user_mech_info", major);
    if (reason != nullptr) *reason = 0;
    // The data length must be strictly below ZEMBSSO_MAX_LOGON_DATA, and a non-zero length needs
    // data.
    if (record == nullptr || *record == nullptr || logonDataLength >= ZEMBSSO_MAX_LOGON_DATA ||
        (logonDataLength != 0 && logonData == nullptr)) {
        return major = ZEMBSSO_BADPARM_FAIL;
    }
    security_struct* rec = *record;
    void* copy = nullptr;
    // The copy is made before the record is touched, so a failed allocation leaves the previous
    // settings in place.
    if (logonDataLength != 0) {
        copy = zbgss_alloc(logonDataLength);
        if (copy == nullptr) return major = ZEMBSSO_MEM_FAIL;
        std::memcpy(copy, logonData, logonDataLength);
    }
    // The old logon mechanism, data and name are dropped together, so nothing from the previous
    // name remains.
    rec->userlgn_mech = nullptr;
    wipeBuffer(rec->userlgn_data);
    blankName(rec->userlgn_mech_name);
    // Exactly ZEMBSSO_MECH_NAME_LENGTH bytes are copied, so mechName must supply that many. A null
    // name leaves the field blank.
    if (mechName != nullptr) std::memcpy(rec->userlgn_mech_name, mechName, ZEMBSSO_MECH_NAME_LENGTH);
    // With length 0 this stores an empty buffer with a null value.
    rec->userlgn_data = {logonDataLength, copy};
    debug(logMask, "gss_set_user_mech_info: userlgn_mech_name = [{}], userlgn_data.length = {}",
          mechNameText(rec->userlgn_mech_name), rec->userlgn_data.length);
    return major;
}

OM_uint32 gss_set_mech_char_set(security_struct** record, OM_uint32* reason, uint32_t charsetCode) {
    if (reason != nullptr) *reason = 0;
    if (record == nullptr || *record == nullptr) return ZEMBSSO_BADPARM_FAIL;
    // Only the low byte picks the character set and higher bits are ignored. An unsupported code
    // leaves desired_char_set unchanged.
    switch (charsetCode & 0xff) {
        case ZEMBSSO_CHARSET_8BIT: (*record)->desired_char_set = GSS_C_NT_ZBAT_MECHDATA; return 0;
        case ZEMBSSO_CHARSET_UTF16: (*record)->desired_char_set = GSS_C_NT_ZBAT_MECHDATA_UTF16; return 0;
        case ZEMBSSO_CHARSET_UTF8: (*record)->desired_char_set = GSS_C_NT_ZBAT_MECHDATA_UTF8; return 0;
        default: return ZEMBSSO_CHARSETNOTSUPP;
    }
}

OM_uint32 gss_set_gtw_negomech_level(security_struct** record, uint32_t level) {
    if (record == nullptr || *record == nullptr) return ZEMBSSO_BADPARM_FAIL;
    (*record)->gtw_negomech_level = level;
    return 0;
}

OM_uint32 gss_set_desired_services(security_struct** record, uint32_t logMask, OM_uint32* reason, uint32_t mask) {
    OM_uint32 major = 0;
    CallTrace trace(logMask, "gss_set_desired_services", major);
    if (reason != nullptr) *reason = 0;
    if (record == nullptr || *record == nullptr) return major = ZEMBSSO_BADPARM_FAIL;
    (*record)->desired_services_mask = mask;
    return major;
}

// Reads the property last parsed into the record; after security_struct_clean zeroes
// mech_properties it reads 0. A missing record also gives 0.
int32_t gss_gen_cred_from_logon(security_struct** record) {
    if (record == nullptr || *record == nullptr) return 0;
    return static_cast<int32_t>((*record)->mech_properties.generate_cred_from_logon);
}

}  // namespace zembsso
