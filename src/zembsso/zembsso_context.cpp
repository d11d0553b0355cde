// The initiator's token steps, the name of the mechanism actually used, and the protection
// of messages with the resulting security context.
#include <cstring>

#include "zbgss/api.h"
#include "zembsso/zembsso_internal.h"

namespace zembsso {

namespace {

// DataId of the negotiation-log record among a context's user properties.
constexpr uint16_t kUserPropNegotiationLog = 20;

// Shows the negotiation log that a negotiating mechanism keeps in its user properties.
void debugNegotiationLog(security_struct* rec, uint32_t logMask) {
    // A failed property lookup is only logged, and the function returns before the release at the
    // end because no buffer was filled.
    OM_uint32 minor = 0;
    zbgss_buffer_desc properties{0, nullptr};
    const OM_uint32 major = zbgss_inquire_properties_for_user(&minor, rec->context_hdl, &properties);
    if (ZBGSS_ERROR(major)) {
        debug(logMask, "zbgss_inquire_properties_for_user() error: maj_stat=0x{:X}, min_stat=0x{:X}", major, minor);
        return;
    }
    // Records in native byte order: DataId, record length (the step), then for this record a
    // 16-bit text length and the text, all inside the record.
    const auto* bytes = static_cast<const uint8_t*>(properties.value);
    // A null value counts as zero bytes, so the loop below never reads through a null pointer.
    const size_t size = bytes != nullptr ? properties.length : 0;
    size_t at = 0;
    // At least 4 bytes must remain for the DataId and length header. Because each step is checked
    // against size - at, at never passes size and the subtraction cannot wrap.
    while (size - at >= 4) {
        uint16_t dataId = 0;
        uint16_t length = 0;
        std::memcpy(&dataId, bytes + at, sizeof dataId);
        std::memcpy(&length, bytes + at + 2, sizeof length);
        // A zero length would never advance at, and a length reaching past the end cannot be read,
        // so either one ends the walk.
        if (length == 0 || length > size - at) break;
        // A negotiation-log record needs at least 6 bytes: the 4-byte header plus the 16-bit text
        // length.
        if (dataId == kUserPropNegotiationLog && length >= 6) {
            uint16_t textLength = 0;
            std::memcpy(&textLength, bytes + at + 4, sizeof textLength);
            // The declared text length is clamped to the record's body. For example, a record of
            // length 10 claiming 20 characters shows only 10 - 6 = 4 bytes.
            textLength = static_cast<uint16_t>(std::min<size_t>(textLength, length - 6));
            debug(logMask, "gss_call() ZBNEGOLOG: [{}]",
                  std::string_view(reinterpret_cast<const char*>(bytes + at + 6), textLength));
            // Only the first negotiation-log record is shown.
            break;
        }
        at += length;
    }
    zbgss_release_buffer(&minor, &properties);
}

}  // namespace

OM_uint32 gss_call(security_struct** record, uint32_t logMask, OM_uint32* reason, zbgss_buffer_t input,
                   zbgss_buffer_t output) {
    OM_uint32 major = 0;
    // CallTrace keeps a reference to major, so its leave line shows whatever major holds at
    // return. This is why the early exits assign to major rather than returning a constant.
    CallTrace trace(logMask, "gss_call", major);
    if (reason == nullptr || record == nullptr || *record == nullptr) return major = ZEMBSSO_BADPARM_FAIL;
    security_struct* rec = *record;
    debugOid(logMask, "gss_call desired_mech", rec->desired_mech);
    zembsso::trace(logMask, "> calling zbgss_init_sec_context");
    // The record's context handle is passed by address and lives in the record, so repeated
    // gss_call steps continue the same context. The input and output are the tokens of this step.
    major = zbgss_init_sec_context(&rec->min_stat, rec->cred_hdl, &rec->context_hdl, rec->target_name, rec->desired_mech,
                                   rec->mech_properties.desired_services, rec->mech_properties.desired_ctx_time,
                                   nullptr, input, &rec->actual_mech, output, &rec->actual_services,
                                   &rec->actual_ctx_time);
    zembsso::trace(logMask, "< completed zbgss_init_sec_context maj_stat={} (0x{:X})", major, major);
    // Only a status above 0xffff is treated as an error. A nonzero status at or below 0xffff, such
    // as 1, takes neither branch and is returned as it is. 0x10000 takes the error branch.
    if (major > 0xffff) {
        debug(logMask, "zbgss_init_sec_context() error: maj_stat=0x{:X}, min_stat=0x{:X}, context_hdl={}", major,
              rec->min_stat, fmt::ptr(rec->context_hdl));
        // The property lookup runs only when a context exists and the DEBUG bit is set, so a
        // failed step with DEBUG off makes no extra library call.
        if (rec->context_hdl != nullptr && debugOn(logMask)) debugNegotiationLog(rec, logMask);
    } else if (major == 0) {
        // From now on the properties are those of the mechanism actually used, so that
        // gss_gen_cred_from_logon answers for it.
        OM_uint32 minor = 0;
        // This replaces the properties that gss_init set from desired_mech. The desired_services
        // mask that gss_init applied is not applied again here.
        get_mech_properties(&minor, rec->actual_mech, &rec->mech_properties);
        debugOid(logMask, "gss_call actual_mech", rec->actual_mech);
        debug(logMask, "gss_call GenerateCredentialFromLogon = {}", rec->mech_properties.generate_cred_from_logon);
    }
    *reason = rec->min_stat;
    return major;
}

OM_uint32 gss_get_actual_mech_name(security_struct** record, uint32_t logMask, OM_uint32* reason,
                                   zbgss_buffer_t name) {
    OM_uint32 major = 0;
    CallTrace trace(logMask, "gss_get_actual_mech_name", major);
    // The reason is cleared before the parameter check, so a bad-parameter return still leaves it
    // 0.
    if (reason != nullptr) *reason = 0;
    if (record == nullptr || *record == nullptr || name == nullptr) return major = ZEMBSSO_BADPARM_FAIL;
    security_struct* rec = *record;
    // The name comes from actual_mech, which gss_call fills, and is written into the caller's
    // buffer.
    major = zbgss_inquire_mech_strings(&rec->min_stat, rec->actual_mech, name, nullptr);
    if (reason != nullptr) *reason = rec->min_stat;
    // The name is logged only when the lookup did not fail. The buffer stays with the caller
    // either way.
    if (!ZBGSS_ERROR(major)) {
        debug(logMask, "actual_mech_name = [{}]",
              std::string_view(static_cast<const char*>(name->value), name->value != nullptr ? name->length : 0));
    }
    return major;
}

OM_uint32 zembsso_gss_wrap(security_struct** record, OM_uint32* minor, int confReq, OM_uint32 qop,
                           zbgss_buffer_t input, int* confState, zbgss_buffer_t output) {
    // The minor status is cleared first, so a bad-parameter return leaves it 0. Like unwrap, this
    // has no CallTrace and writes no trace lines.
    if (minor != nullptr) *minor = 0;
    if (record == nullptr || *record == nullptr) return ZEMBSSO_BADPARM_FAIL;
    // This wraps with the record's context handle, which gss_call has built.
    return zbgss_wrap(minor, (*record)->context_hdl, confReq, qop, input, confState, output);
}

OM_uint32 zembsso_gss_unwrap(security_struct** record, OM_uint32* minor, zbgss_buffer_t input, zbgss_buffer_t output,
                             int* confState, OM_uint32* qopState) {
    if (minor != nullptr) *minor = 0;
    if (record == nullptr || *record == nullptr) return ZEMBSSO_BADPARM_FAIL;
    // This is the inverse of zembsso_gss_wrap, using the same context handle from the record.
    return zbgss_unwrap(minor, (*record)->context_hdl, input, output, confState, qopState);
}

}  // namespace zembsso
