// The context exchange of both sides: starting a context, the candidates' credentials, the
// authentication information, running the candidates through their own operation tables,
// the selection, the return values; then forwarding to the selected candidate, the user
// properties and deleting a context.
#include <cstring>

#include "mech/zbat/zbat.h"
#include "mech/zbnego/zbnego.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/zbat_parse.h"

namespace {

constexpr const char* kNoDisplayStatus = "(display_status function not available)";

// Stores the module's minor code, wrapped by ZBNEGO_minor, into *minor and hands back major, so
// each exit can set both codes and return in one statement.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, ZBNEGO_minor(number));
    return major;
}

// Looks up the candidate's operation table in the global pMechInfo by MechIndex without a range
// check, so it relies on the entry already having passed usableEntry; initializeContext only
// copies such entries into a context.
const zbgss_ftn_table_struct& slots(const NegMechEntry_t& e) { return pMechInfo[e.MechIndex].MechFtnTable; }
zbgss_OID oidOf(const NegMechEntry_t& e) { return &pMechInfo[e.MechIndex].MechOid; }

// A negative MechIndex short-circuits before zbgss_INT_IsUsableMech is asked, so that function
// only ever sees non-negative indexes.
bool usableEntry(const NegMechEntry_t& e) { return e.MechIndex >= 0 && zbgss_INT_IsUsableMech(e.MechIndex); }

// Turns a candidate's status code into text for the rejection log. Only the first message is
// fetched: the message context starts at 0 and is never passed back for more. When the table has
// no display_status slot, or the call fails or yields an empty buffer, kNoDisplayStatus is
// returned instead, so a rejection always carries some text.
std::string statusText(const NegMechEntry_t& e, OM_uint32 status) {
    const auto fn = slots(e).ftn_gssp_display_status;
    if (fn == nullptr) return kNoDisplayStatus;
    zbgss_buffer_desc text{};
    OM_uint32 context = 0;
    OM_uint32 ignored = 0;
    if (ZBGSS_ERROR(fn(&ignored, status, 2, oidOf(e), &context, &text)) || text.value == nullptr ||
        text.length == 0) {
        gssp_release_buffer(nullptr, &text);
        return kNoDisplayStatus;
    }
    // The text is copied out before the buffer is released; trailing NUL bytes are then trimmed,
    // so a message reported with its terminator counted logs without it.
    std::string out(static_cast<const char*>(text.value), text.length);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    gssp_release_buffer(nullptr, &text);
    return out;
}

// Marks the candidate rejected with the given reason and status, then writes the log line against
// it. Every rejection in this file goes through here, apart from the peer-list rejection in
// accept, which logs nothing.
void reject(NegContext_desc* ctx, NegMechEntry_t& e, int32_t reason, OM_uint32 major, OM_uint32 minor,
            const std::string* text, const char* log) {
    ZBNEGO_INT_NegMechStateChange(nullptr, &e, NEG_MECH_STATE_REJECTED, reason, major, minor, text);
    ZBNEGO_INT_NegLogEntry(ctx, &e, log);
}

// Frees what a candidate holds, in this order: its context, its credential, any delegated
// credential, then its source and target names. A failing release does not stop the others; the
// last failing major and its minor are written to the out-parameters, so a later failure
// overwrites an earlier one. Entries that are no longer usable are left untouched.
void releaseEntry(NegMechEntry_t& e, OM_uint32* lastMajor, OM_uint32* lastMinor) {
    if (!usableEntry(e)) return;
    const zbgss_ftn_table_struct& t = slots(e);
    OM_uint32 m = 0;
    // Captures m by reference, so each check reads the minor status of the release call that just
    // returned.
    auto keep = [&](OM_uint32 major) {
        if (ZBGSS_ERROR(major)) {
            *lastMajor = major;
            *lastMinor = m;
        }
    };
    if (e.pMechContext != nullptr && t.ftn_gssp_delete_sec_context != nullptr) {
        keep(t.ftn_gssp_delete_sec_context(&m, &e.pMechContext, nullptr));
    }
    if (e.pMechCredential != nullptr && t.ftn_gssp_release_cred != nullptr) {
        keep(t.ftn_gssp_release_cred(&m, &e.pMechCredential));
    }
    if (e.pDelegatedCredHandle != nullptr && t.ftn_gssp_release_cred != nullptr) {
        keep(t.ftn_gssp_release_cred(&m, &e.pDelegatedCredHandle));
    }
    if (e.pSrcName != nullptr) {
        if (t.ftn_gssp_release_name != nullptr) keep(t.ftn_gssp_release_name(&m, &e.pSrcName));
        else {
            // Without a release_name slot, the name is freed with the generic routine through a
            // local pointer, which is why the entry's own field is cleared separately below.
            auto* name = static_cast<zbgss_name_desc*>(e.pSrcName);
            keep(gssp_release_name(&m, &name));
        }
        e.pSrcName = nullptr;
    }
    if (e.pTargetName != nullptr) {
        if (t.ftn_gssp_release_name != nullptr) keep(t.ftn_gssp_release_name(&m, &e.pTargetName));
        else {
            auto* name = static_cast<zbgss_name_desc*>(e.pTargetName);
            keep(gssp_release_name(&m, &name));
        }
        e.pTargetName = nullptr;
    }
    // The handles are nulled even when a release failed, so a second pass over the same entry
    // releases nothing twice.
    e.pMechContext = nullptr;
    e.pMechCredential = nullptr;
    e.pDelegatedCredHandle = nullptr;
}

// Builds a fresh context for one side. Each usable entry of the global ZbnegoMechList is copied,
// so candidate state such as tokens, handles and MechState belongs to this context alone; for
// example, a global list of three entries with one unusable gives a context with two. The
// unique_ptr frees the struct if no entry qualifies; otherwise ownership passes to the caller,
// which stores it in *context.
ZbnegoSecCtxDescStruct* initializeContext(OM_uint32* minor, OM_uint32* major, uint32_t initiator) {
    auto ctx = std::make_unique<ZbnegoSecCtxDescStruct>();
    NegContext_desc& n = ctx->NegCtx;
    n.IsInitiator = initiator;
    ZBNEGO_INT_InitNegLog(&n.NegLog);
    for (const NegMechEntry_t& e : ZbnegoMechList.entries) {
        if (!usableEntry(e)) continue;
        n.NegMechList.entries.push_back(e);
        ZBNEGO_INT_NegLogEntry(&n, &n.NegMechList.entries.back(),
                               "ZBNEGO_INT_GetNegMechList: Mechanism is available for negotiation");
    }
    if (n.NegMechList.entries.empty()) {
        *major = done(minor, ZBGSS_S_FAILURE, zbnego::E_NO_MECHS);
        return nullptr;
    }
    *major = ZBGSS_S_COMPLETE;
    return ctx.release();
}

// Takes ownership of the context, so the struct is destroyed when this returns, after every
// candidate has been released, the cached user properties freed and the authentication id
// overwritten with zeros.
void deleteContext(ZbnegoSecCtxDescStruct* raw, OM_uint32* lastMajor, OM_uint32* lastMinor) {
    std::unique_ptr<ZbnegoSecCtxDescStruct> ctx(raw);
    for (NegMechEntry_t& e : ctx->NegCtx.NegMechList.entries) releaseEntry(e, lastMajor, lastMinor);
    gssp_release_secure_buffer(nullptr, &ctx->UserProperties);
    zbgss_secure_zero(ctx->NegCtx.AuthenticationIdBuf.data(), ctx->NegCtx.AuthenticationIdBuf.size());
}

// Gets one credential per candidate. An acceptor given no credential skips this entirely, so its
// candidates keep null credentials. Otherwise each available, usable candidate with an
// acquire_cred slot is asked for a credential limited to its own OID. A candidate that fails is
// rejected, but the call still succeeds; whether any candidate is left is judged later by
// selectMechanism.
OM_uint32 acquireCreds(OM_uint32* minor, const ZbnegoCredDescStruct* cred, NegContext_desc* ctx) {
    if (cred == nullptr && ctx->IsInitiator == 0) {
        ZBNEGO_INT_NegLogEntry(ctx, nullptr,
                               "ZBNEGO_INT_Mechs_Acquire_Creds: acquire_cred not needed for NULL credential at Server");
        return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
    }
    if (ctx->NegMechList.entries.empty()) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NO_MECHS);
    zbgss_name_desc* name = nullptr;
    // The credential's name is taken in clear form once and reused for every candidate; a failure
    // here ends the call before any candidate is asked.
    if (cred != nullptr && ZBGSS_ERROR(ZBNEGO_INT_ClearName(minor, cred, &name))) return ZBGSS_S_FAILURE;
    for (NegMechEntry_t& e : ctx->NegMechList.entries) {
        if (e.MechState != NEG_MECH_STATE_AVAILABLE || !usableEntry(e)) continue;
        const auto fn = slots(e).ftn_gssp_acquire_cred;
        if (fn == nullptr) {
            ZBNEGO_INT_NegLogEntry(ctx, &e,
                                   "ZBNEGO_INT_Mechs_Acquire_Creds: acquire_cred not supported, skip for this mechanism");
            continue;
        }
        zbgss_OID_set set = nullptr;
        OM_uint32 m = 0;
        OM_uint32 major = gssp_create_empty_oid_set(&m, &set);
        if (!ZBGSS_ERROR(major)) major = gssp_add_oid_set_member(&m, oidOf(e), &set);
        if (!ZBGSS_ERROR(major)) {
            // Without a credential, usage follows the side: 1 for the initiator, 2 for the
            // acceptor. The requested time then defaults to 0xFFFFFFFF.
            const int usage = cred != nullptr ? cred->CredUsage : (ctx->IsInitiator != 0 ? 1 : 2);
            major = fn(&m, name, cred != nullptr ? cred->TimeReq : 0xFFFFFFFFu, set, usage, &e.pMechCredential,
                       nullptr, nullptr);
        }
        gssp_release_oid_set(nullptr, &set);
        if (!ZBGSS_ERROR(major)) {
            ZBNEGO_INT_NegLogEntry(ctx, &e, "ZBNEGO_INT_Mechs_Acquire_Creds: acquire_cred succeeded for mechanism");
            continue;
        }
        // The handle is cleared after a failed acquire, so releaseEntry never frees a value the
        // mechanism may not have set.
        e.pMechCredential = nullptr;
        const std::string text = statusText(e, m);
        reject(ctx, e, NEG_MECH_REASON_GSSAPI_ERROR, major, m, &text,
               "ZBNEGO_INT_Mechs_Acquire_Creds: acquire_cred failed for mechanism");
    }
    gssp_release_name(nullptr, &name);
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// The principal of a single-sign-on name: the user part of its one component.
bool principalOf(const std::string& text, std::string* principal) {
    // Fails, leaving *principal unchanged, unless the parse yields exactly one component whose
    // user field is non-empty; the parsed structure is freed on every path.
    zbat_logon_t* logon = zbat_parse(text.c_str(), ZBAT_FLAG_UNESCAPE_ALL);
    bool ok = false;
    if (logon != nullptr && zbat_get_count(logon) == 1) {
        const zbat_buffer_t* user = zbat_get_user(logon, 0);
        if (user != nullptr && user->kb_value != nullptr && user->kb_length != 0) {
            principal->assign(user->kb_value, user->kb_length);
            ok = true;
        }
    }
    if (logon != nullptr) zbat_free(logon);
    return ok;
}

// Decides how the context authenticates. When the credential carries a clear name, it is parsed as
// a logon string: the user and profile names are kept, and a non-empty authentication id ends the
// call with IsSso left at 0. Otherwise every available candidate must support single sign-on:
// those that do not are rejected, and the rest take their principal from their own credential.
// IsSso becomes 1 once any candidate yields one.
OM_uint32 setAuthInfo(OM_uint32* minor, const ZbnegoCredDescStruct* cred, NegContext_desc* ctx) {
    ctx->IsSso = 0;
    zbgss_name_desc* name = nullptr;
    if (cred != nullptr && ZBGSS_ERROR(ZBNEGO_INT_ClearName(minor, cred, &name))) return ZBGSS_S_FAILURE;
    if (name != nullptr && name->Count != 0 && name->pElements[0].Name.length != 0) {
        const zbgss_buffer_desc& t = name->pElements[0].Name;
        std::string text(static_cast<const char*>(t.value), t.length);
        gssp_release_name(nullptr, &name);
        char* authcid = nullptr;
        char* user = nullptr;
        char* profile = nullptr;
        const OM_uint32 major = zbat_parse_logon_f(ZBNEGO_INT_mapper_func, minor, text.c_str(), nullptr, &authcid,
                                                   nullptr, nullptr, nullptr, nullptr, &user, &profile, nullptr,
                                                   nullptr, ZBAT_FLAG_UNESCAPE_ALL);
        // The copy of the logon text is zeroed as soon as it has been parsed; the name it came
        // from was already released above.
        zbgss_secure_zero(text.data(), text.size());
        // Copies a parsed field into out, if one is given, then frees it with secure_free and
        // nulls it, so each parsed string is released exactly once on every path.
        auto take = [](char*& p, std::string* out) {
            if (p != nullptr) {
                if (out != nullptr) *out = p;
                zbgss_secure_free(p, std::strlen(p));
                p = nullptr;
            }
        };
        // On a parse failure every field is freed unkept and the parser's own major is returned,
        // with the minor set by the parser.
        if (ZBGSS_ERROR(major)) {
            take(authcid, nullptr);
            take(user, nullptr);
            take(profile, nullptr);
            return major;
        }
        // The user and profile names are kept even when the authentication id turns out to be
        // empty and the call falls through to single sign-on.
        take(user, &ctx->UserNameBuf);
        take(profile, &ctx->ProfileNameBuf);
        if (authcid != nullptr && authcid[0] != '\0') {
            take(authcid, &ctx->AuthenticationIdBuf);
            return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
        }
        take(authcid, nullptr);
    }
    gssp_release_name(nullptr, &name);
    for (NegMechEntry_t& e : ctx->NegMechList.entries) {
        if (e.MechState != NEG_MECH_STATE_AVAILABLE) continue;
        if (e.SingleSignOn == 0) {
            reject(ctx, e, NEG_MECH_REASON_SSO_REQUIRED, 0, 0, nullptr,
                   "ZBNEGO_INT_SetAuthInfo: SSO required but not supported by mechanism");
            continue;
        }
        std::string principal;
        const auto fn = slots(e).ftn_gssp_inquire_cred;
        zbgss_name_t peerName = nullptr;
        OM_uint32 m = 0;
        // The principal comes from the name on the candidate's own credential; it counts only when
        // inquire_cred succeeds and returns a non-null name.
        if (fn != nullptr && !ZBGSS_ERROR(fn(&m, e.pMechCredential, &peerName, nullptr, nullptr, nullptr)) &&
            peerName != nullptr) {
            const auto* n = static_cast<const zbgss_name_desc*>(peerName);
            std::string text;
            if (n->Count != 0 && n->pElements != nullptr && n->pElements[0].Name.length != 0) {
                text.assign(static_cast<const char*>(n->pElements[0].Name.value), n->pElements[0].Name.length);
            }
            // The name from inquire_cred is released through the candidate's slot when it has one,
            // otherwise with the generic routine; the text copy is zeroed after parsing.
            if (slots(e).ftn_gssp_release_name != nullptr) slots(e).ftn_gssp_release_name(&m, &peerName);
            else {
                auto* own = static_cast<zbgss_name_desc*>(peerName);
                gssp_release_name(nullptr, &own);
            }
            if (!text.empty()) principalOf(text, &principal);
            zbgss_secure_zero(text.data(), text.size());
        }
        if (!principal.empty()) {
            e.SsoAuthenticationIdBuf = principal;
            ctx->IsSso = 1;
        } else {
            reject(ctx, e, NEG_MECH_REASON_AUTH_ID_NOT_AVAIL, 0, 0, nullptr,
                   "ZBNEGO_INT_SetAuthInfo: Could not get Authentication ID for SSO");
        }
    }
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Per-round inputs for runCandidates. The acceptor passes no target; the two flags decide whether
// accept_sec_context is given places to store the source name and a delegated credential.
struct StepArgs {
    zbgss_name_t target = nullptr;
    OM_uint32 flags = 0;
    OM_uint32 time = 0;
    zbgss_channel_bindings_t bindings = nullptr;
    bool wantSrcName = false;
    bool wantDelegated = false;
};

// Advances every candidate that is neither rejected, already established nor unusable by one step
// of its own handshake, on the initiator or acceptor side. Each candidate consumes its InputToken
// and leaves its reply in OutputToken. A failing candidate has its partial context deleted and is
// rejected. The call itself fails only when the list is empty or such a deletion fails.
OM_uint32 runCandidates(OM_uint32* minor, NegContext_desc* ctx, const StepArgs& a) {
    if (ctx->NegMechList.entries.empty()) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NO_MECHS);
    const bool client = ctx->IsInitiator != 0;
    for (NegMechEntry_t& e : ctx->NegMechList.entries) {
        if (e.MechState == NEG_MECH_STATE_REJECTED || e.IsCtxEstablished != 0 || !usableEntry(e)) continue;
        const zbgss_ftn_table_struct& t = slots(e);
        // These defaults stand when the side's slot is missing or the target name could not be
        // copied, so such a candidate is rejected as unavailable.
        OM_uint32 m = ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH;
        OM_uint32 major = ZBGSS_S_UNAVAILABLE;
        e.OutputToken.wipe();
        // The initiator passes a null input when the token is empty, as on the first round; the
        // acceptor always passes the buffer.
        zbgss_buffer_desc input = e.InputToken.view();
        zbgss_buffer_desc output{};
        // The actual mechanism is always asked for: it is checked against the selection.
        e.pMechType = nullptr;
        // Each candidate is given its own copy of the target name (see pTargetName).
        if (client && a.target != nullptr && e.pTargetName == nullptr) {
            zbgss_name_desc* copy = nullptr;
            const OM_uint32 copied = gssp_duplicate_name(&m, static_cast<const zbgss_name_desc*>(a.target), &copy);
            if (ZBGSS_ERROR(copied)) major = copied;
            e.pTargetName = copy;
        }
        // With a target requested but no copy made, named is false, so init_sec_context is skipped
        // and the defaults above reject the candidate.
        const bool named = a.target == nullptr || e.pTargetName != nullptr;
        if (client && named && t.ftn_gssp_init_sec_context != nullptr) {
            major = t.ftn_gssp_init_sec_context(&m, e.pMechCredential, &e.pMechContext, e.pTargetName, oidOf(e),
                                                a.flags, a.time, a.bindings, input.length != 0 ? &input : nullptr,
                                                &e.pMechType, &output, &e.RetFlags, &e.TimeRec);
        } else if (!client && t.ftn_gssp_accept_sec_context != nullptr) {
            major = t.ftn_gssp_accept_sec_context(&m, &e.pMechContext, e.pMechCredential, &input, a.bindings,
                                                  a.wantSrcName ? &e.pSrcName : nullptr, &e.pMechType, &output,
                                                  &e.RetFlags, &e.TimeRec,
                                                  a.wantDelegated ? &e.pDelegatedCredHandle : nullptr);
        }
        // The input is wiped after the call, so the same token is never fed to a candidate twice.
        e.InputToken.wipe();
        // The mechanism's buffer is copied into the entry and released at once; the entry then
        // owns its copy.
        if (output.value != nullptr) {
            e.OutputToken.assign(output.value, output.length);
            gssp_release_secure_buffer(nullptr, &output);
        }
        if (!ZBGSS_ERROR(major)) {
            // Continue-needed leaves the candidate in play for the next round; any other non-error
            // status marks it established, so later rounds skip it.
            if ((major & ZBGSS_S_CONTINUE_NEEDED) != 0) {
                ZBNEGO_INT_NegLogEntry(ctx, &e,
                                       client ? "ZBNEGO_INT_Mechs_Init_Contexts: Continue needed for mechanism to establish context"
                                              : "ZBNEGO_INT_Mechs_Accept_Contexts: Continue needed for mechanism to establish context");
            } else {
                e.IsCtxEstablished = 1;
                ZBNEGO_INT_NegLogEntry(ctx, &e,
                                       client ? "ZBNEGO_INT_Mechs_Init_Contexts: Mechanism established context"
                                              : "ZBNEGO_INT_Mechs_Accept_Contexts: Mechanism established context");
            }
            continue;
        }
        if (e.pMechContext != nullptr && t.ftn_gssp_delete_sec_context != nullptr) {
            OM_uint32 dm = 0;
            const OM_uint32 dmajor = t.ftn_gssp_delete_sec_context(&dm, &e.pMechContext, nullptr);
            // When a failed candidate's context cannot be deleted, the whole round stops with that
            // status, and no further candidates are run.
            if (ZBGSS_ERROR(dmajor)) {
                zbgss_set_minor(minor, dm);
                return dmajor;
            }
        }
        e.pMechContext = nullptr;
        e.OutputToken.wipe();
        const std::string text = statusText(e, m);
        reject(ctx, e, NEG_MECH_REASON_GSSAPI_ERROR, major, m, &text,
               client ? "ZBNEGO_INT_Mechs_Init_Contexts: init_sec_context failed for mechanism"
                      : "ZBNEGO_INT_Mechs_Accept_Contexts: accept_sec_context failed for mechanism");
    }
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Judges the round. If the peer reports completion, the selected index already recorded on the
// context must name an established, non-rejected entry, or the call fails. Otherwise the list is
// scanned: all rejected sets NEG_STATE_REJECT and fails. A selection is made only when the first
// available entry in list order has an established context and IsPolicyApplied is exactly 1.
// Otherwise nothing changes and the state decides later whether to continue.
OM_uint32 selectMechanism(OM_uint32* minor, NegContext_desc* ctx) {
    auto& entries = ctx->NegMechList.entries;
    if (ctx->NegStateFromPeer == NEG_STATE_COMPLETED) {
        const int32_t i = ctx->SelectedMechListIndex;
        if (i < 0 || static_cast<size_t>(i) >= entries.size() || entries[static_cast<size_t>(i)].IsCtxEstablished == 0 ||
            entries[static_cast<size_t>(i)].MechState == NEG_MECH_STATE_REJECTED) {
            return done(minor, ZBGSS_S_FAILURE, zbnego::E_INTERNAL);
        }
        ctx->NegState = NEG_STATE_COMPLETED;
        ZBNEGO_INT_NegLogEntry(ctx, nullptr, "ZBNEGO_INT_SelectMechanism: Negotiation State set to Completed");
        return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
    }
    size_t rejected = 0;
    NegMechEntry_t* first = nullptr;
    for (NegMechEntry_t& e : entries) {
        // Any entry in a third state, neither rejected nor available, ends the call with
        // E_BAD_NEGSTATE.
        if (e.MechState == NEG_MECH_STATE_REJECTED) ++rejected;
        else if (e.MechState != NEG_MECH_STATE_AVAILABLE) return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_NEGSTATE);
        else if (first == nullptr) first = &e;
    }
    if (rejected == entries.size()) {
        ctx->NegState = NEG_STATE_REJECT;
        return done(minor, ZBGSS_S_FAILURE, zbnego::E_NO_MECHS);
    }
    // Example: entries [A rejected, B available and established, C available] give rejected = 1
    // and first = B, so B is selected at list index 1 and C is rejected by rank.
    if (first != nullptr && first->IsCtxEstablished != 0 && ctx->IsPolicyApplied == 1) {
        ctx->NegState = NEG_STATE_COMPLETED;
        const size_t index = static_cast<size_t>(first - entries.data());
        ctx->SelectedMechListIndex = static_cast<int32_t>(index);
        ctx->SelectedMechInfoIndex = first->MechIndex;
        for (NegMechEntry_t& e : entries) {
            if (e.MechState != NEG_MECH_STATE_AVAILABLE) continue;
            ZBNEGO_INT_NegMechStateChange(nullptr, &e, &e == first ? NEG_MECH_STATE_SELECTED : NEG_MECH_STATE_REJECTED,
                                          NEG_MECH_REASON_DUE_TO_RANK, 0, 0, nullptr);
            ZBNEGO_INT_NegLogEntry(ctx, &e, "ZBNEGO_INT_SelectMechanism: A mechanism has been selected");
        }
    }
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Caller out-pointers for setReturns; a null member means the caller did not ask for that value
// and it is left alone.
struct Returns {
    zbgss_name_t* srcName = nullptr;
    zbgss_OID* actualMech = nullptr;
    OM_uint32* flags = nullptr;
    OM_uint32* time = nullptr;
    zbgss_cred_id_t* delegated = nullptr;
};

// Fills the caller's out-parameters from the negotiation state and maps that state to a
// major/minor pair. Every requested output is first given a defined value: no name, the
// negotiation mechanism's own OID, zero flags and time, no delegated credential. Only a completed
// negotiation with a SELECTED entry replaces them with that candidate's values.
OM_uint32 setReturns(OM_uint32* minor, NegContext_desc* ctx, const Returns& r) {
    if (r.srcName != nullptr) *r.srcName = nullptr;
    if (r.actualMech != nullptr) *r.actualMech = pZbnegoMechOid;
    if (r.flags != nullptr) *r.flags = 0;
    if (r.time != nullptr) *r.time = 0;
    if (r.delegated != nullptr) *r.delegated = nullptr;
    switch (ctx->NegState) {
        case NEG_STATE_COMPLETED: {
            const int32_t i = ctx->SelectedMechListIndex;
            auto& entries = ctx->NegMechList.entries;
            if (i < 0 || static_cast<size_t>(i) >= entries.size() ||
                entries[static_cast<size_t>(i)].MechState != NEG_MECH_STATE_SELECTED) {
                return done(minor, ZBGSS_S_FAILURE, zbnego::E_NONE_SELECTED);
            }
            NegMechEntry_t& e = entries[static_cast<size_t>(i)];
            // The mechanism that actually ran must be the one selected.
            int differ = 1;
            // A candidate that reported no actual mechanism is accepted as is; one that did must
            // match its configured OID, and a failed comparison also fails.
            if (e.pMechType != nullptr &&
                (ZBGSS_ERROR(gssp_compare_oids(nullptr, e.pMechType, oidOf(e), &differ)) || differ != 0)) {
                return done(minor, ZBGSS_S_FAILURE, zbnego::E_INTERNAL);
            }
            // The source name is duplicated, so the caller owns a copy separate from the entry's,
            // which deleteContext frees.
            if (r.srcName != nullptr && e.pSrcName != nullptr) {
                zbgss_name_desc* copy = nullptr;
                if (ZBGSS_ERROR(gssp_duplicate_name(minor, static_cast<const zbgss_name_desc*>(e.pSrcName), &copy))) {
                    return ZBGSS_S_FAILURE;
                }
                *r.srcName = copy;
            }
            if (r.actualMech != nullptr) *r.actualMech = e.pMechType != nullptr ? e.pMechType : oidOf(e);
            if (r.flags != nullptr) *r.flags = e.RetFlags;
            if (r.time != nullptr) *r.time = e.TimeRec;
            // The delegated credential is handed over and cleared in the entry, so deleteContext
            // will not release a handle the caller now owns.
            if (r.delegated != nullptr) {
                *r.delegated = e.pDelegatedCredHandle;
                e.pDelegatedCredHandle = nullptr;
            }
            return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
        }
        // An incomplete negotiation is reported as continue-needed, with S_CONTINUE as the minor,
        // which continuing recognises.
        case NEG_STATE_INCOMPLETE: return done(minor, ZBGSS_S_CONTINUE_NEEDED, zbnego::S_CONTINUE);
        case NEG_STATE_REJECT: return done(minor, ZBGSS_S_FAILURE, zbnego::E_NO_MECHS);
        case NEG_STATE_REQUEST_MIC: return done(minor, ZBGSS_S_FAILURE, zbnego::E_NEGSTATE_UNSUPPORTED);
        default: return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_NEGSTATE);
    }
}

// True when setReturns reported continue-needed, by major or by the wrapped S_CONTINUE minor. Any
// other result after a peer token, completion or failure, is final for that call, and no candidate
// is run.
bool continuing(OM_uint32 major, OM_uint32 minor) {
    return major == ZBGSS_S_CONTINUE_NEEDED || minor == ZBNEGO_minor(zbnego::S_CONTINUE);
}

// Runs at most once per context, guarded by IsPolicyApplied. The user name is taken from
// UserNameBuf, else from the first non-rejected candidate's single-sign-on id, else from
// AuthenticationIdBuf. The flag is set before any check, so a context with no user name still
// counts as having had policy applied, which selectMechanism requires.
void applyPolicy(NegContext_desc* ctx) {
    if (ctx->IsPolicyApplied != 0) return;
    std::string user = ctx->UserNameBuf;
    if (user.empty()) {
        if (ctx->IsSso == 1) {
            for (const NegMechEntry_t& e : ctx->NegMechList.entries) {
                if (e.MechState != NEG_MECH_STATE_REJECTED) {
                    user = e.SsoAuthenticationIdBuf;
                    break;
                }
            }
        } else {
            user = ctx->AuthenticationIdBuf;
        }
    }
    ctx->IsPolicyApplied = 1;
    if (user.empty()) {
        ZBNEGO_INT_NegLogEntry(ctx, nullptr, "ZBNEGO_INT_Apply_Policy_Info: Mechanism Policy has been applied (no user name)");
        return;
    }
    zbgss_OID_set set = nullptr;
    // The user name decides only whether a policy is looked up at all; the inquiry itself is
    // called with null arguments.
    gssp_inquire_mech_policy_for_user(nullptr, nullptr, &set);
    if (set == nullptr || set->count == 0) {
        gssp_release_oid_set(nullptr, &set);
        ZBNEGO_INT_NegLogEntry(ctx, nullptr, "ZBNEGO_INT_Apply_Policy_Info: Mechanism Policy has been applied (empty policy)");
        return;
    }
    // The core answers an empty set for every user; a non-empty one would restrict the list.
    for (NegMechEntry_t& e : ctx->NegMechList.entries) {
        if (e.MechState == NEG_MECH_STATE_REJECTED) continue;
        // Membership is tested against the entry's own stored OID bytes rather than the shared
        // mechanism table.
        zbgss_OID_desc oid{static_cast<OM_uint32>(e.MechOid.size()), e.MechOid.data()};
        int present = 0;
        gssp_test_oid_set_member(nullptr, &oid, set, &present);
        if (present == 0) {
            reject(ctx, e, NEG_MECH_REASON_DUE_TO_POLICY, 0, 0, nullptr,
                   "ZBNEGO_INT_Apply_Policy_Info: Mechanism disallowed due to policy");
        }
    }
    gssp_release_oid_set(nullptr, &set);
    ZBNEGO_INT_NegLogEntry(ctx, nullptr, "ZBNEGO_INT_Apply_Policy_Info: Mechanism Policy has been applied (non-empty policy)");
}

// Applies only when a user or profile name was parsed from the credential. Candidates that
// authenticate but cannot authorize are then rejected; those without authentication support are
// left alone.
void applyAuthorization(NegContext_desc* ctx) {
    if (ctx->UserNameBuf.empty() && ctx->ProfileNameBuf.empty()) return;
    for (NegMechEntry_t& e : ctx->NegMechList.entries) {
        if (e.MechState == NEG_MECH_STATE_REJECTED || e.AuthenticationSupported == 0 || e.AuthorizationSupported != 0) {
            continue;
        }
        reject(ctx, e, NEG_MECH_REASON_AUTHORIZATION_REQUIRED, 0, 0, nullptr,
               "ZBNEGO_INT_Apply_Authorization_Rules: Authorization required but not supported by mechanism");
    }
}

// The selected candidate's table and context, or null when the negotiation has not completed.
const NegMechEntry_t* selected(const ZbnegoSecCtxDescStruct* ctx) {
    // Both indexes are range-checked, the list index against the context's list and the info index
    // against MechCount, before the entry is used.
    const NegContext_desc& n = ctx->NegCtx;
    if (n.NegState != NEG_STATE_COMPLETED || n.SelectedMechListIndex < 0 ||
        static_cast<size_t>(n.SelectedMechListIndex) >= n.NegMechList.entries.size() || n.SelectedMechInfoIndex < 0 ||
        n.SelectedMechInfoIndex >= MechCount) {
        return nullptr;
    }
    const NegMechEntry_t& e = n.NegMechList.entries[static_cast<size_t>(n.SelectedMechListIndex)];
    return usableEntry(e) ? &e : nullptr;
}

}  // namespace

// The requested mech argument is ignored. actual_mech is set first, so even an early failure
// leaves it defined. The first call builds the context and runs acquire, authentication info, one
// candidate round and the selection, then the initial token. Each later call processes the peer's
// reply, stops if that settles the outcome, and otherwise runs another round and builds a response
// token.
OM_uint32 ZBNEGO_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                                  zbgss_name_t target_name, zbgss_OID /*mech*/, OM_uint32 req_flags, OM_uint32 time_req,
                                  zbgss_channel_bindings_t bindings, zbgss_buffer_t input_token,
                                  zbgss_OID* actual_mech, zbgss_buffer_t output_token, OM_uint32* ret_flags,
                                  OM_uint32* time_rec) {
    if (actual_mech != nullptr) *actual_mech = pZbnegoMechOid;
    if (context == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_NO_CONTEXT, zbnego::E_BAD_CONTEXT);
    }
    if (output_token == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, zbnego::E_NULL_BUFFER);
    }
    *output_token = {};
    const auto* c = static_cast<const ZbnegoCredDescStruct*>(cred);
    const StepArgs args{target_name, req_flags, time_req, bindings, false, false};
    const Returns returns{nullptr, actual_mech, ret_flags, time_rec, nullptr};
    OM_uint32 major = ZBGSS_S_COMPLETE;
    if (*context == nullptr) {
        ZbnegoSecCtxDescStruct* ctx = initializeContext(minor, &major, 1);
        if (ctx == nullptr) return major;
        *context = ctx;
        NegContext_desc* n = &ctx->NegCtx;
        if (ZBGSS_ERROR(major = acquireCreds(minor, c, n))) return major;
        if (ZBGSS_ERROR(major = setAuthInfo(minor, c, n))) return major;
        if (ZBGSS_ERROR(major = runCandidates(minor, n, args))) return major;
        if (ZBGSS_ERROR(major = selectMechanism(minor, n))) return major;
        if (ZBGSS_ERROR(major = ZBNEGO_INT_ConstructOutputToken(minor, NEG_MECH_TOKENTYPE_INIT, n, output_token))) {
            return major;
        }
        return setReturns(minor, n, returns);
    }
    auto* ctx = static_cast<ZbnegoSecCtxDescStruct*>(*context);
    NegContext_desc* n = &ctx->NegCtx;
    // The logon sequence calls once more after sending this side's last token; once the
    // negotiation has completed, an empty answer changes nothing (as for the candidates).
    if (n->NegState == NEG_STATE_COMPLETED && (input_token == nullptr || input_token->length == 0)) {
        return setReturns(minor, n, returns);
    }
    // TokenNum counts the peer tokens processed after the first round.
    ++n->TokenNum;
    if (ZBGSS_ERROR(major = ZBNEGO_INT_ProcessInputToken(minor, NEG_MECH_TOKENTYPE_RESP, n, input_token))) return major;
    OM_uint32 m = 0;
    // m keeps *minor untouched until it is known whether this result is final.
    major = setReturns(&m, n, returns);
    if (!continuing(major, m)) {
        zbgss_set_minor(minor, m);
        return major;
    }
    if (ZBGSS_ERROR(major = runCandidates(minor, n, args))) return major;
    if (ZBGSS_ERROR(major = selectMechanism(minor, n))) return major;
    if (ZBGSS_ERROR(major = ZBNEGO_INT_ConstructOutputToken(minor, NEG_MECH_TOKENTYPE_RESP, n, output_token))) {
        return major;
    }
    major = setReturns(minor, n, returns);
    // A failed final mapping releases the token just built, so the caller never gets output
    // alongside an error.
    if (ZBGSS_ERROR(major)) gssp_release_buffer(nullptr, output_token);
    return major;
}

// On the first call the initiator's token is processed first; local candidates the peer did not
// offer are rejected; then the credentials are acquired. Later calls process the peer's reply.
// Every call then applies policy (once) and authorization before setReturns decides whether
// another candidate round is needed.
OM_uint32 ZBNEGO_accept_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_cred_id_t acceptor_cred,
                                    zbgss_buffer_t input_token, zbgss_channel_bindings_t bindings,
                                    zbgss_name_t* src_name, zbgss_OID* mech, zbgss_buffer_t output_token,
                                    OM_uint32* ret_flags, OM_uint32* time_rec, zbgss_cred_id_t* delegated_cred) {
    if (mech != nullptr) *mech = pZbnegoMechOid;
    if (context == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_NO_CONTEXT, zbnego::E_BAD_CONTEXT);
    }
    if (output_token == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, zbnego::E_NULL_BUFFER);
    }
    *output_token = {};
    const auto* c = static_cast<const ZbnegoCredDescStruct*>(acceptor_cred);
    OM_uint32 major = ZBGSS_S_COMPLETE;
    ZbnegoSecCtxDescStruct* ctx = nullptr;
    if (*context == nullptr) {
        ctx = initializeContext(minor, &major, 0);
        if (ctx == nullptr) return major;
        *context = ctx;
        NegContext_desc* n = &ctx->NegCtx;
        if (ZBGSS_ERROR(major = ZBNEGO_INT_ProcessInputToken(minor, NEG_MECH_TOKENTYPE_INIT, n, input_token))) {
            return major;
        }
        for (NegMechEntry_t& e : n->NegMechList.entries) {
            // A local candidate the initiator did not list is rejected as unavailable at the
            // client, so it is never run or selected.
            if (e.IsMechLocal != 0 && e.IsMechInPeer == 0 && e.MechState != NEG_MECH_STATE_REJECTED) {
                ZBNEGO_INT_NegMechStateChange(nullptr, &e, NEG_MECH_STATE_REJECTED, NEG_MECH_REASON_NOT_AVAIL_AT_CLIENT,
                                              0, 0, nullptr);
            }
        }
        if (ZBGSS_ERROR(major = acquireCreds(minor, c, n))) return major;
    } else {
        ctx = static_cast<ZbnegoSecCtxDescStruct*>(*context);
        ++ctx->NegCtx.TokenNum;
        if (ZBGSS_ERROR(major = ZBNEGO_INT_ProcessInputToken(minor, NEG_MECH_TOKENTYPE_RESP, &ctx->NegCtx,
                                                             input_token))) {
            return major;
        }
    }
    NegContext_desc* n = &ctx->NegCtx;
    applyPolicy(n);
    applyAuthorization(n);
    const Returns returns{src_name, mech, ret_flags, time_rec, delegated_cred};
    OM_uint32 m = 0;
    major = setReturns(&m, n, returns);
    if (!continuing(major, m)) {
        zbgss_set_minor(minor, m);
        return major;
    }
    // The acceptor asks candidates for a source name or delegated credential only when its own
    // caller asked for them.
    const StepArgs args{nullptr, 0, 0, bindings, src_name != nullptr, delegated_cred != nullptr};
    if (ZBGSS_ERROR(major = runCandidates(minor, n, args))) return major;
    if (ZBGSS_ERROR(major = selectMechanism(minor, n))) return major;
    if (ZBGSS_ERROR(major = ZBNEGO_INT_ConstructOutputToken(minor, NEG_MECH_TOKENTYPE_RESP, n, output_token))) {
        return major;
    }
    major = setReturns(minor, n, returns);
    if (ZBGSS_ERROR(major)) gssp_release_buffer(nullptr, output_token);
    return major;
}

// A null pointer and a null context are reported with different routine errors. Otherwise the
// context is freed and *context nulled even when a candidate release failed; that last failure is
// returned.
OM_uint32 ZBNEGO_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token) {
    if (context == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_NO_CONTEXT, zbnego::E_BAD_CONTEXT);
    }
    if (*context == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, zbnego::E_BAD_CONTEXT);
    }
    OM_uint32 lastMajor = ZBGSS_S_COMPLETE;
    OM_uint32 lastMinor = 0;
    deleteContext(static_cast<ZbnegoSecCtxDescStruct*>(*context), &lastMajor, &lastMinor);
    *context = nullptr;
    // No closing token is produced: a provided output buffer is only emptied.
    if (output_token != nullptr) *output_token = {};
    if (ZBGSS_ERROR(lastMajor)) {
        zbgss_set_minor(minor, lastMinor);
        return lastMajor;
    }
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// A completed negotiation forwards the query to the selected candidate with its own context.
// Before completion it answers here: unlimited lifetime, the negotiation OID, fixed flags of 48,
// the side from IsInitiator and open = 0. The names are left unwritten in that case.
OM_uint32 ZBNEGO_inquire_context(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_name_t* src_name,
                                 zbgss_name_t* targ_name, OM_uint32* lifetime, zbgss_OID* mech,
                                 OM_uint32* ctx_flags, int* locally_initiated, int* open) {
    if (context == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, zbnego::E_MEMORY_ACCESS);
    }
    const auto* ctx = static_cast<const ZbnegoSecCtxDescStruct*>(context);
    if (ctx->NegCtx.NegState == NEG_STATE_COMPLETED) {
        const NegMechEntry_t* e = selected(ctx);
        if (e == nullptr) return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_NEG_CONTEXT);
        const auto fn = slots(*e).ftn_gssp_inquire_context;
        if (fn == nullptr) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NOT_IMPLEMENTED);
        return fn(minor, e->pMechContext, src_name, targ_name, lifetime, mech, ctx_flags, locally_initiated, open);
    }
    if (lifetime != nullptr) *lifetime = 0xFFFFFFFFu;
    if (mech != nullptr) *mech = pZbnegoMechOid;
    if (ctx_flags != nullptr) *ctx_flags = 48;
    if (locally_initiated != nullptr) *locally_initiated = static_cast<int>(ctx->NegCtx.IsInitiator);
    if (open != nullptr) *open = 0;
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

OM_uint32 ZBNEGO_wrap_size_limit(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                                 OM_uint32 req_output_size, OM_uint32* max_input_size) {
    if (context == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, zbnego::E_INVALID_INPUT);
    }
    if (max_input_size == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, zbnego::E_MEMORY_ACCESS);
    const auto* ctx = static_cast<const ZbnegoSecCtxDescStruct*>(context);
    // Before completion there is no candidate context to ask, so the limit is refused with
    // E_NOT_READY.
    if (ctx->NegCtx.NegState != NEG_STATE_COMPLETED) return done(minor, ZBGSS_S_NO_CONTEXT, zbnego::E_NOT_READY);
    const NegMechEntry_t* e = selected(ctx);
    if (e == nullptr) return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_NEG_CONTEXT);
    const auto fn = slots(*e).ftn_gssp_wrap_size_limit;
    if (fn == nullptr) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NOT_IMPLEMENTED);
    return fn(minor, e->pMechContext, conf_req, qop_req, req_output_size, max_input_size);
}

namespace {

// The checks every forwarded protection call shares; null when the call is answered here.
const NegMechEntry_t* forwardTarget(OM_uint32* minor, OM_uint32* major, zbgss_ctx_id_t context,
                                    const zbgss_buffer_desc* input) {
    // The major is written only on the failure paths; callers return it only when the result is
    // null.
    if (context == nullptr) {
        *major = done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, zbnego::E_BAD_CONTEXT);
        return nullptr;
    }
    if (input == nullptr) {
        *major = done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_FAILURE, zbnego::E_NULL_TOKEN);
        return nullptr;
    }
    // selected also covers the not-yet-completed case, which becomes E_UNAVAILABLE_MECH.
    const NegMechEntry_t* e = selected(static_cast<const ZbnegoSecCtxDescStruct*>(context));
    if (e == nullptr) *major = done(minor, ZBGSS_S_FAILURE, zbnego::E_UNAVAILABLE_MECH);
    return e;
}

// Reported when the selected candidate's table lacks the requested protection operation.
OM_uint32 emptySlot(OM_uint32* minor) {
    zbgss_set_minor(minor, ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH);
    return ZBGSS_S_UNAVAILABLE;
}

}  // namespace

OM_uint32 ZBNEGO_wrap(OM_uint32* minor, zbgss_ctx_id_t context, int conf_req, OM_uint32 qop_req,
                      zbgss_buffer_t input, int* conf_state, zbgss_buffer_t output) {
    // conf_state and the output are reset before any check, so every failure leaves them defined.
    if (conf_state != nullptr) *conf_state = 0;
    if (output == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, zbnego::E_NULL_BUFFER);
    *output = {};
    OM_uint32 major = 0;
    const NegMechEntry_t* e = forwardTarget(minor, &major, context, input);
    if (e == nullptr) return major;
    const auto fn = slots(*e).ftn_gssp_wrap;
    return fn == nullptr ? emptySlot(minor) : fn(minor, e->pMechContext, conf_req, qop_req, input, conf_state, output);
}

OM_uint32 ZBNEGO_unwrap(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t input, zbgss_buffer_t output,
                        int* conf_state, OM_uint32* qop_state) {
    // Both status outputs and the output buffer are reset before the context is checked.
    if (conf_state != nullptr) *conf_state = 0;
    if (qop_state != nullptr) *qop_state = 0;
    if (output == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, zbnego::E_NULL_BUFFER);
    *output = {};
    OM_uint32 major = 0;
    const NegMechEntry_t* e = forwardTarget(minor, &major, context, input);
    if (e == nullptr) return major;
    const auto fn = slots(*e).ftn_gssp_unwrap;
    return fn == nullptr ? emptySlot(minor) : fn(minor, e->pMechContext, input, output, conf_state, qop_state);
}

OM_uint32 ZBNEGO_get_mic(OM_uint32* minor, zbgss_ctx_id_t context, OM_uint32 qop_req, zbgss_buffer_t message,
                         zbgss_buffer_t token) {
    // The token buffer is checked and emptied before the context, so a null token is reported even
    // when the context is also missing.
    if (token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, zbnego::E_NULL_BUFFER);
    *token = {};
    OM_uint32 major = 0;
    const NegMechEntry_t* e = forwardTarget(minor, &major, context, message);
    if (e == nullptr) return major;
    const auto fn = slots(*e).ftn_gssp_get_mic;
    return fn == nullptr ? emptySlot(minor) : fn(minor, e->pMechContext, qop_req, message, token);
}

OM_uint32 ZBNEGO_verify_mic(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t message,
                            zbgss_buffer_t token, OM_uint32* qop_state) {
    // Here the context and message are checked before the token, so a null context is reported
    // ahead of a null token.
    if (qop_state != nullptr) *qop_state = 0;
    OM_uint32 major = 0;
    const NegMechEntry_t* e = forwardTarget(minor, &major, context, message);
    if (e == nullptr) return major;
    if (token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_FAILURE, zbnego::E_NULL_TOKEN);
    const auto fn = slots(*e).ftn_gssp_verify_mic;
    return fn == nullptr ? emptySlot(minor) : fn(minor, e->pMechContext, message, token, qop_state);
}

// ---------------------------------------------------------------------------------------
// User properties.

OM_uint32 ZBNEGO_INT_BuildUserProperties(OM_uint32* minor, const zbgss_buffer_desc* candidate, uint8_t policy,
                                         const std::string& log_text, zbgss_buffer_desc* output) {
    *output = {};
    // Copies the candidate's property records and walks them. Each record starts with a 2-byte id
    // and a 2-byte total length, both in native byte order, and the walk advances by that length.
    // An attributes record of at least 9 bytes is patched in place: bytes 4 and 5 set to 2 and
    // byte 8 to policy.
    std::vector<uint8_t> out;
    bool haveAttributes = false;
    if (candidate != nullptr && candidate->length != 0 && candidate->value != nullptr) {
        const auto* p = static_cast<const uint8_t*>(candidate->value);
        out.assign(p, p + candidate->length);
        size_t at = 0;
        // Each record says its own length; one of length 0 or running past the end ends the
        // walk with an error instead of looping or reading past the buffer.
        while (at < out.size()) {
            // Fewer than 4 bytes left cannot hold a record header.
            if (out.size() - at < 4) return done(minor, ZBGSS_S_FAILURE, zbnego::E_INVALID_INPUT);
            uint16_t id = 0;
            uint16_t length = 0;
            std::memcpy(&id, &out[at], 2);
            std::memcpy(&length, &out[at + 2], 2);
            if (length == 0 || length > out.size() - at) return done(minor, ZBGSS_S_FAILURE, zbnego::E_INVALID_INPUT);
            if (id == ZBAT_PROP_ATTRIBUTES && length >= 9) {
                const uint16_t attributesLength = 2;
                std::memcpy(&out[at + 4], &attributesLength, 2);
                out[at + 8] = policy;
                haveAttributes = true;
            }
            at += length;
        }
    }
    // When the candidate had no attributes record, a 16-byte one is appended with the same layout:
    // id, length 16, value length 2, and policy in byte 8.
    if (!haveAttributes) {
        uint8_t record[16] = {};
        const uint16_t id = ZBAT_PROP_ATTRIBUTES;
        const uint16_t length = 16;
        const uint16_t attributesLength = 2;
        std::memcpy(record, &id, 2);
        std::memcpy(record + 2, &length, 2);
        std::memcpy(record + 4, &attributesLength, 2);
        record[8] = policy;
        out.insert(out.end(), record, record + sizeof record);
    }
    const size_t textLength = std::min(log_text.size(), zbnego::LOG_TEXT_LIMIT);
    // The log record is a 6-byte header plus the text plus at least one zero byte, rounded up to a
    // multiple of 4: 10 text bytes give (10 + 10) & ~3 = 20, 13 give 23 & ~3 = 20, and no text
    // gives 8.
    const size_t recordLength = (textLength + 7 + 3) & ~size_t{3};
    const size_t start = out.size();
    // Resizing zero-fills the new record, which provides the terminator and the padding after the
    // text.
    out.resize(start + recordLength, 0);
    const uint16_t id = 20;
    const auto length = static_cast<uint16_t>(recordLength);
    const auto valueLength = static_cast<uint16_t>(textLength);
    std::memcpy(&out[start], &id, 2);
    std::memcpy(&out[start + 2], &length, 2);
    std::memcpy(&out[start + 4], &valueLength, 2);
    if (textLength != 0) std::memcpy(&out[start + 6], log_text.data(), textLength);
    // The result is returned in a zbgss_alloc buffer; the working copy is zeroed once it has been
    // copied out.
    output->value = zbgss_alloc(out.size());
    if (output->value == nullptr) return done(minor, ZBGSS_S_FAILURE, zbnego::E_MALLOC);
    std::memcpy(output->value, out.data(), out.size());
    output->length = out.size();
    zbgss_secure_zero(out.data(), out.size());
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// A completed negotiation with a cached property buffer returns a duplicate of it. Otherwise the
// selected candidate's own properties, if it has the slot, are combined with the negotiation log
// and the policy flag. A completed context caches the result in UserProperties, which
// deleteContext frees, and returns a duplicate. Before completion the result goes straight to the
// caller with policy 0 and is not cached.
OM_uint32 ZBNEGO_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context,
                                             zbgss_buffer_t properties) {
    if (context == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_NO_CONTEXT, zbnego::E_MEMORY_ACCESS);
    }
    if (properties == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, zbnego::E_MEMORY_ACCESS);
    }
    *properties = {};
    auto* ctx = static_cast<ZbnegoSecCtxDescStruct*>(context);
    const bool completed = ctx->NegCtx.NegState == NEG_STATE_COMPLETED;
    // The cache makes repeated queries after completion return the same bytes without asking the
    // candidate again.
    if (completed && ctx->UserProperties.length != 0) {
        return gssp_duplicate_buffer(minor, &ctx->UserProperties, properties);
    }
    zbgss_buffer_desc candidate{};
    if (completed) {
        const NegMechEntry_t* e = selected(ctx);
        if (e == nullptr) return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_NEG_CONTEXT);
        const auto fn = slots(*e).ftn_gssp_inquire_properties_for_user;
        if (fn != nullptr) {
            const OM_uint32 major = fn(minor, e->pMechContext, &candidate);
            if (ZBGSS_ERROR(major)) return major;
        }
    }
    const std::string log = ZBNEGO_INT_GetNegLog(ctx->NegCtx);
    const uint8_t policy = completed ? static_cast<uint8_t>(ctx->NegCtx.IsPolicyApplied) : 0;
    zbgss_buffer_desc built{};
    const OM_uint32 major = ZBNEGO_INT_BuildUserProperties(minor, &candidate, policy, log, &built);
    // The candidate's buffer is released whether or not building succeeded.
    gssp_release_secure_buffer(nullptr, &candidate);
    if (ZBGSS_ERROR(major)) return major;
    // Before completion no candidate was asked, so the output holds only the new attributes record
    // and the log record.
    if (!completed) {
        *properties = built;
        return major;
    }
    ctx->UserProperties = built;
    return gssp_duplicate_buffer(minor, &ctx->UserProperties, properties);
}
