// Public calls on security contexts: establishing one (with the message trailer on the
// client's first token), inquiring, exporting and deleting it.
#include "zbgss/api.h"
#include "zbgss/api_internal.h"

using namespace zbgss_api;

namespace {

// A credential belongs to the mechanism that made it; handing it to another mechanism would
// make that one read a structure of a different layout. An absent credential passes.
bool credentialOfOtherMech(zbgss_cred_id_t cred, int mech) { return cred != nullptr && mechOf(cred) != mech; }

// Both CALL_BAD_STRUCTURE and NO_CRED are set in the one major status, so the caller sees a
// malformed argument and a missing credential at once.
OM_uint32 foreignCredential(OM_uint32* minor) {
    return fail(minor, ZBGSS_S_CALL_BAD_STRUCTURE | ZBGSS_S_NO_CRED, ZBGSS_MINOR_BAD_CRED_PREHEADER);
}

// Mechanisms whose first tokens travel without the library's trailer.
bool takesTrailer(int mech) { return mech != Mech_ZB1 && mech != Mech_NTLMC && mech != Mech_KRB5C; }

// Appends the trailer to a first token and checks the result. On failure the context just
// made is deleted and the token released, so the caller neither sends a token without its
// trailer nor keeps a context that no token announced.
OM_uint32 addTrailer(OM_uint32* minor, zbgss_ctx_id_t* context, int mech, zbgss_buffer_t output_token) {
    // Validation runs on the finished token, so a trailer that was added but does not read back
    // counts as a failure.
    OM_uint32 major = gssp_add_trailer(minor, output_token, mech);
    if (!ZBGSS_ERROR(major)) {
        major = gssp_validate_trailer(minor, output_token);
    }
    if (ZBGSS_ERROR(major)) {
        // As before each slot call, the pre-header is stripped so that releaseStructure receives
        // the mechanism's own context structure.
        zbgss_INT_FreePreHeader(context);
        releaseStructure(mech, ZBGSS_STRUCT_CONTEXT, context);
        // The output token is optional, so it is released only when the caller passed one.
        if (output_token != nullptr) {
            gssp_release_buffer(nullptr, output_token);
        }
    }
    return major;
}

}  // namespace

OM_uint32 zbgss_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                                 zbgss_name_t target_name, zbgss_OID mech_type, OM_uint32 req_flags,
                                 OM_uint32 time_req, zbgss_channel_bindings_t bindings, zbgss_buffer_t input_token,
                                 zbgss_OID* actual_mech, zbgss_buffer_t output_token, OM_uint32* ret_flags,
                                 OM_uint32* time_rec) {
    if (!ready()) {
        return notReady(minor);
    }
    // Handles are checked before the mechanism is resolved, so a bad credential or name is
    // reported even when the OID is also bad.
    if (!validHandle(cred, ZBGSS_STRUCT_CRED)) {
        return badHandle(minor, ZBGSS_STRUCT_CRED);
    }
    if (!validHandle(target_name, ZBGSS_STRUCT_NAME)) {
        return badHandle(minor, ZBGSS_STRUCT_NAME);
    }
    const int mech = zbgss_INT_OidToMechIndex(mech_type);
    if (mech < 0) {
        return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_INIT_SEC_CONTEXT);
    }
    // A name wrapped for another mechanism is refreshed for this one before structureOf hands it
    // to the slot, which reads it in its own layout.
    if (target_name != nullptr && static_cast<PreHeader_t*>(target_name)->Mech != mech) {
        zbgss_INT_RefreshPreHeader(static_cast<PreHeader_t*>(target_name), mech, ZBGSS_STRUCT_NAME);
    }
    // The mechanism is reported before the context checks, so a call failing past this point still
    // tells the caller which mechanism was chosen.
    if (actual_mech != nullptr) {
        *actual_mech = &pMechInfo[mech].MechOid;
    }
    // Without somewhere to store the handle nothing can be established, hence both
    // INACCESSIBLE_READ and NO_CONTEXT.
    if (context == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, ZBGSS_MINOR_INIT_SEC_CONTEXT);
    }
    if (!validHandle(*context, ZBGSS_STRUCT_CONTEXT)) {
        return badHandle(minor, ZBGSS_STRUCT_CONTEXT);
    }
    if (credentialOfOtherMech(cred, mech)) {
        return foreignCredential(minor);
    }
    const auto slot = slots(mech).ftn_gssp_init_sec_context;
    if (slot == nullptr) {
        return emptySlot(minor);
    }
    // Recorded before the pre-header is freed and the slot runs, since both may change *context;
    // only the first token of a context carries the trailer.
    const bool firstCall = *context == nullptr;
    // The slot works on the mechanism's own structure, so the wrapper is removed first and put
    // back by wrapOrRelease afterwards.
    zbgss_INT_FreePreHeader(context);
    const OM_uint32 major = slot(minor, structureOf(cred), context, structureOf(target_name), &pMechInfo[mech].MechOid,
                                 req_flags, time_req, bindings, input_token, actual_mech, output_token, ret_flags,
                                 time_rec);
    // wrapOrRelease hands back major unchanged when the handle was wrapped; any other value means
    // wrapping failed and that failure is returned instead.
    const OM_uint32 wrapped = wrapOrRelease(minor, major, context, mech, ZBGSS_STRUCT_CONTEXT);
    if (wrapped != major) {
        return wrapped;
    }
    // Both COMPLETE and CONTINUE_NEEDED mean an output token was produced that the peer must
    // receive with its trailer.
    const bool established = major == ZBGSS_S_COMPLETE || major == ZBGSS_S_CONTINUE_NEEDED;
    if (established && firstCall && takesTrailer(mech)) {
        // A separate minor keeps the trailer failure's minor apart until fail stores it in the
        // caller's minor.
        OM_uint32 trailerMinor = 0;
        const OM_uint32 trailerMajor = addTrailer(&trailerMinor, context, mech, output_token);
        if (ZBGSS_ERROR(trailerMajor)) {
            return fail(minor, trailerMajor, trailerMinor);
        }
    }
    return major;
}

OM_uint32 zbgss_accept_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_cred_id_t acceptor_cred,
                                   zbgss_buffer_t input_token, zbgss_channel_bindings_t bindings,
                                   zbgss_name_t* src_name, zbgss_OID* mech_type, zbgss_buffer_t output_token,
                                   OM_uint32* ret_flags, OM_uint32* time_rec, zbgss_cred_id_t* delegated_cred) {
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(acceptor_cred, ZBGSS_STRUCT_CRED)) {
        return badHandle(minor, ZBGSS_STRUCT_CRED);
    }
    if (context == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, ZBGSS_MINOR_ACCEPT_SEC_CONTEXT);
    }
    if (!validHandle(*context, ZBGSS_STRUCT_CONTEXT)) {
        return badHandle(minor, ZBGSS_STRUCT_CONTEXT);
    }
    int mech = -1;
    if (*context != nullptr) {
        mech = mechOf(*context);
    } else {
        // A new context: the peer's first token names the mechanism in its trailer.
        OM_uint32 major = gssp_validate_trailer(minor, input_token);
        // A first token without a valid trailer cannot name its mechanism, so the call fails
        // before any slot is chosen.
        if (ZBGSS_ERROR(major)) {
            return major;
        }
        int version = 0;
        // Removing the trailer yields the mechanism index and leaves the token in the form the
        // mechanism expects.
        major = gssp_remove_trailer(minor, input_token, &mech, nullptr, &version);
        if (ZBGSS_ERROR(major)) {
            return major;
        }
    }
    // Provisional: the OID the slot reports replaces this one at the end of the call.
    if (mech_type != nullptr) {
        *mech_type = &pMechInfo[mech].MechOid;
    }
    if (credentialOfOtherMech(acceptor_cred, mech)) {
        return foreignCredential(minor);
    }
    const auto slot = slots(mech).ftn_gssp_accept_sec_context;
    if (slot == nullptr) {
        return emptySlot(minor);
    }
    // For a new context *context is null here; for an existing one the slot receives the unwrapped
    // mechanism structure.
    zbgss_INT_FreePreHeader(context);
    // Cleared so that wrapOrRelease never wraps a stale caller value as if the slot had produced a
    // name.
    if (src_name != nullptr) {
        *src_name = nullptr;
    }
    // The slot's mechanism OID is kept because a delegated credential is wrapped for that
    // mechanism, which may differ from the context's.
    zbgss_OID slotMech = nullptr;
    const OM_uint32 major = slot(minor, context, structureOf(acceptor_cred), input_token, bindings, src_name,
                                 &slotMech, output_token, ret_flags, time_rec, delegated_cred);
    // Each later wrapping failure overrides the result; if all wrapping succeeds the slot's major
    // is returned.
    OM_uint32 result = wrapOrRelease(minor, major, context, mech, ZBGSS_STRUCT_CONTEXT);
    if (src_name != nullptr) {
        const OM_uint32 named = wrapOrRelease(minor, major, src_name, mech, ZBGSS_STRUCT_NAME);
        result = named != major ? named : result;
    }
    // A delegated credential is only wrapped once the context is complete and the slot actually
    // produced one.
    if (major == ZBGSS_S_COMPLETE && delegated_cred != nullptr && *delegated_cred != nullptr) {
        const int delegatedMech = zbgss_INT_OidToMechIndex(slotMech);
        // A delegated credential from an unknown mechanism cannot be given a pre-header, so it is
        // released and the call fails with BAD_MECH.
        if (delegatedMech < 0) {
            releaseStructure(mech, ZBGSS_STRUCT_CRED, delegated_cred);
            return fail(minor, ZBGSS_S_BAD_MECH, ZBGSS_MINOR_BAD_MECH_INDEX);
        }
        const OM_uint32 delegated = wrapOrRelease(minor, major, delegated_cred, delegatedMech, ZBGSS_STRUCT_CRED);
        result = delegated != major ? delegated : result;
    }
    // The slot's own answer replaces the provisional OID only when the slot supplied one.
    if (mech_type != nullptr && slotMech != nullptr) {
        *mech_type = slotMech;
    }
    return result;
}

OM_uint32 zbgss_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token) {
    if (!ready()) {
        return notReady(minor);
    }
    // Deleting nothing succeeds, so a repeated delete of an already cleared handle is harmless.
    if (context == nullptr || *context == nullptr) {
        if (output_token != nullptr) {
            output_token->length = 0;
        }
        return succeed(minor);
    }
    if (!validHandle(*context, ZBGSS_STRUCT_CONTEXT)) {
        return badHandle(minor, ZBGSS_STRUCT_CONTEXT);
    }
    const int mech = mechOf(*context);
    const auto slot = slots(mech).ftn_gssp_delete_sec_context;
    if (slot == nullptr) {
        return emptySlot(minor);
    }
    zbgss_INT_FreePreHeader(context);
    const OM_uint32 major = slot(minor, context, output_token);
    // On failure the slot may leave the context alive; it is wrapped again so the caller still
    // holds a usable handle.
    if (ZBGSS_ERROR(major) && *context != nullptr) {
        return wrapOrRelease(minor, major, context, mech, ZBGSS_STRUCT_CONTEXT);
    }
    *context = nullptr;
    // Reached on success, or on failure when the slot already discarded the context; either way
    // the caller's handle is now null.
    return major;
}

OM_uint32 zbgss_export_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t token) {
    if (!ready()) {
        return notReady(minor);
    }
    // Exporting nothing is an error, unlike deleting nothing; the token length is set to 0 so the
    // caller does not read a stale token.
    if (context == nullptr || *context == nullptr) {
        if (token != nullptr) {
            token->length = 0;
        }
        return fail(minor, ZBGSS_S_NO_CONTEXT, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    if (!validHandle(*context, ZBGSS_STRUCT_CONTEXT)) {
        return badHandle(minor, ZBGSS_STRUCT_CONTEXT);
    }
    const int mech = mechOf(*context);
    const auto slot = slots(mech).ftn_gssp_export_sec_context;
    if (slot == nullptr) {
        return emptySlot(minor);
    }
    // The slot receives the mechanism's structure; wrapOrRelease below puts the wrapper back if
    // the context still exists.
    zbgss_INT_FreePreHeader(context);
    const OM_uint32 major = slot(minor, context, token);
    return wrapOrRelease(minor, major, context, mech, ZBGSS_STRUCT_CONTEXT);
}

OM_uint32 zbgss_import_sec_context(OM_uint32* minor, zbgss_buffer_t, zbgss_ctx_id_t*) { return notOffered(minor); }

OM_uint32 zbgss_process_context_token(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t token) {
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(context, ZBGSS_STRUCT_CONTEXT)) {
        return badHandle(minor, ZBGSS_STRUCT_CONTEXT);
    }
    // The context is not unwrapped here: structureOf passes the mechanism's structure and the
    // caller's handle keeps its pre-header.
    const auto slot = slots(mechOf(context)).ftn_gssp_process_context_token;
    return slot == nullptr ? emptySlot(minor) : slot(minor, structureOf(context), token);
}

OM_uint32 zbgss_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                                zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech_type,
                                OM_uint32* ctx_flags, int* locally_initiated, int* open) {
    if (context == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(context, ZBGSS_STRUCT_CONTEXT)) {
        return badHandle(minor, ZBGSS_STRUCT_CONTEXT);
    }
    const int mech = mechOf(context);
    const auto slot = slots(mech).ftn_gssp_inquire_context;
    if (slot == nullptr) {
        return emptySlot(minor);
    }
    const OM_uint32 major = slot(minor, structureOf(context), src_name, targ_name, lifetime, mech_type, ctx_flags,
                                 locally_initiated, open);
    OM_uint32 result = major;
    // Each name the caller asked for is wrapped for the context's mechanism; a wrapping failure
    // replaces the slot's status.
    for (zbgss_name_t* name : {src_name, targ_name}) {
        if (name != nullptr) {
            const OM_uint32 wrapped = wrapOrRelease(minor, major, name, mech, ZBGSS_STRUCT_NAME);
            result = wrapped != major ? wrapped : result;
        }
    }
    return result;
}

OM_uint32 zbgss_context_time(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32* time_rec) {
    if (context == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(context, ZBGSS_STRUCT_CONTEXT)) {
        return badHandle(minor, ZBGSS_STRUCT_CONTEXT);
    }
    // Same routing as zbgss_process_context_token: the pre-header names the mechanism, structureOf
    // gives its structure.
    const auto slot = slots(mechOf(context)).ftn_gssp_context_time;
    return slot == nullptr ? emptySlot(minor) : slot(minor, structureOf(context), time_rec);
}

OM_uint32 zbgss_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t properties) {
    if (!ready()) {
        return notReady(minor);
    }
    if (!validHandle(context, ZBGSS_STRUCT_CONTEXT)) {
        return badHandle(minor, ZBGSS_STRUCT_CONTEXT);
    }
    // Checked before the slot is looked up, so an empty slot is never reported for a call that had
    // nowhere to write.
    if (properties == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_PROPERTIES_FOR_USER);
    }
    const auto slot = slots(mechOf(context)).ftn_gssp_inquire_properties_for_user;
    return slot == nullptr ? emptySlot(minor) : slot(minor, structureOf(context), properties);
}

OM_uint32 zbgss_inquire_properties_for_user_with_encoding(OM_uint32* minor, zbgss_ctx_id_t context,
                                                          zbgss_buffer_t properties,
                                                          zbgss_buffer_t encoded_properties) {
    if (!ready()) {
        return notReady(minor);
    }
    if (context == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, ZBGSS_MINOR_BAD_ARGUMENT);
    }
    if (!validHandle(context, ZBGSS_STRUCT_CONTEXT)) {
        return badHandle(minor, ZBGSS_STRUCT_CONTEXT);
    }
    if (properties == nullptr && encoded_properties == nullptr) {
        return fail(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, ZBGSS_MINOR_PROPERTIES_FOR_USER);
    }
    const auto slot = slots(mechOf(context)).ftn_gssp_inquire_properties_for_user;
    zbgss_buffer_desc found{};
    // The slot always writes into a local buffer, so the mechanism is asked for the properties
    // even when only the encoded form was requested.
    if (slot == nullptr || ZBGSS_ERROR(slot(minor, structureOf(context), &found))) {
        return ZBGSS_S_FAILURE;
    }
    // The properties may name the user: a copy nobody asked for is wiped, not just freed.
    if (properties != nullptr) {
        *properties = found;
    } else {
        gssp_release_secure_buffer(nullptr, &found);
    }
    // Only reached after the slot succeeded and its buffer has been either handed over or wiped.
    return ZBGSS_S_COMPLETE;
}
