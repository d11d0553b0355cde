// Public calls that protect messages with an established context.
#include "zbgss/api.h"
#include "zbgss/api_internal.h"

using namespace zbgss_api;

namespace {

// The checks every message call makes before it reaches the context's mechanism.
OM_uint32 checkContext(OM_uint32* minor, zbgss_ctx_id_t context) {
    // Returns COMPLETE only when the library is ready and the context is a present, valid CONTEXT
    // wrapper. Any other outcome is an error major that the caller returns unchanged.
    if (!ready()) {
        return notReady(minor);
    }
    // The explicit absence test is needed because validHandle lets an absent handle pass. Without
    // it, an absent context would reach a mechanism's slot.
    if (context == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    if (!validHandle(context, ZBGSS_STRUCT_CONTEXT)) {
        return badHandle(minor, ZBGSS_STRUCT_CONTEXT);
    }
    return ZBGSS_S_COMPLETE;
}

}  // namespace

// Each message call has the same shape: the shared checks, then the slot of the context's own
// mechanism, fed the unwrapped context. An empty slot answers UNAVAILABLE with the
// not-available-for-mechanism minor.
OM_uint32 zbgss_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                                OM_uint32 req_output_size, OM_uint32* max_input_size) {
    // ZBGSS_ERROR is true only for error majors, so the COMPLETE from checkContext lets the call
    // go on.
    if (const OM_uint32 major = checkContext(minor, context); ZBGSS_ERROR(major)) {
        return major;
    }
    const auto slot = slots(mechOf(context)).ftn_gssp_wrap_size_limit;
    return slot == nullptr ? emptySlot(minor)
                           : slot(minor, structureOf(context), conf_req, qop_req, req_output_size, max_input_size);
}

OM_uint32 zbgss_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                     zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output) {
    if (const OM_uint32 major = checkContext(minor, context); ZBGSS_ERROR(major)) {
        return major;
    }
    const auto slot = slots(mechOf(context)).ftn_gssp_wrap;
    // The confidentiality state and the output buffer are filled by the mechanism; this layer only
    // forwards the pointers.
    return slot == nullptr ? emptySlot(minor) : slot(minor, structureOf(context), conf_req, qop_req, input, conf_state,
                                                     output);
}

OM_uint32 zbgss_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                       int* conf_state, OM_uint32* qop_state) {
    if (const OM_uint32 major = checkContext(minor, context); ZBGSS_ERROR(major)) {
        return major;
    }
    const auto slot = slots(mechOf(context)).ftn_gssp_unwrap;
    // Output, conf_state and qop_state are likewise left to the mechanism to fill.
    return slot == nullptr ? emptySlot(minor) : slot(minor, structureOf(context), input, output, conf_state, qop_state);
}

OM_uint32 zbgss_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req, zbgss_buffer_t message,
                        zbgss_buffer_t token) {
    if (const OM_uint32 major = checkContext(minor, context); ZBGSS_ERROR(major)) {
        return major;
    }
    const auto slot = slots(mechOf(context)).ftn_gssp_get_mic;
    return slot == nullptr ? emptySlot(minor) : slot(minor, structureOf(context), qop_req, message, token);
}

OM_uint32 zbgss_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message, zbgss_buffer_t token,
                           OM_uint32* qop_state) {
    if (const OM_uint32 major = checkContext(minor, context); ZBGSS_ERROR(major)) {
        return major;
    }
    const auto slot = slots(mechOf(context)).ftn_gssp_verify_mic;
    // The mechanism alone decides whether the token matches the message; its major is returned
    // untouched.
    return slot == nullptr ? emptySlot(minor) : slot(minor, structureOf(context), message, token, qop_state);
}
