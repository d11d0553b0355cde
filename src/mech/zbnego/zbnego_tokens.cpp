// The negotiation tokens on the library's ASN.1 coder (private class, implicit tags):
// NegTokenInit (sequence 0) and NegTokenResp (sequence 1), each holding a NegMechList of
// NegMech sequences. Reading merges the peer's NegMechs into the context's candidate list.
// A token may add only a few mechanisms unknown here and may not name one twice, so that a
// hostile list cannot grow the list or the log without bound.
#include <cstring>

#include "mech/zbnego/zbnego.h"
#include "zbgss/asn1.h"
#include "zbgss/gssp_helpers.h"

namespace {

// Sets the ZBNEGO minor for `number` and returns `major`, so a failure and its reason leave
// together.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, ZBNEGO_minor(number));
    return major;
}

// Passes a coder status through unchanged as the minor, so the caller sees the ASN.1 coder's own
// reason under a plain FAILURE.
OM_uint32 coderFailure(OM_uint32* minor, OM_uint32 status) {
    zbgss_set_minor(minor, status);
    return ZBGSS_S_FAILURE;
}

// Builds one encoded token with a sticky status. After the first failing coder call, including a
// failed open in the constructor, every later call is skipped. As a result, callers can chain
// start/item/stop without checks and test only the value from finish. The destructor closes a
// handle that is still open on early-return paths.
class Writer {
public:
    Writer() { m_status = gsspasn_open_encode_handle(&m_handle); }
    ~Writer() {
        if (m_handle != nullptr) gsspasn_close_encode_handle(&m_handle, nullptr);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void start(uint32_t tag) { run([&] { return gsspasn_start_encode_sequence(m_handle, tag); }); }
    void stop(uint32_t tag) { run([&] { return gsspasn_stop_encode_sequence(m_handle, tag); }); }
    void int32(uint32_t tag, int32_t value) {
        run([&] { return gsspasn_put_encode_item(m_handle, tag, GSSPASN_ZBGSS_TYPE_INT32, &value); });
    }
    void bytes(uint32_t tag, const void* data, size_t length) {
        // Empty data is left out entirely rather than encoded as an empty item. On decoding, an
        // empty text, token or identity therefore arrives as an absent tag.
        if (length == 0) return;
        const zbgss_buffer_desc value{length, const_cast<void*>(data)};
        run([&] { return gsspasn_put_encode_item(m_handle, tag, GSSPASN_ZBGSS_TYPE_BUFFER, &value); });
    }
    void oid(uint32_t tag, const std::vector<uint8_t>& bytes) {
        const zbgss_OID_desc value{static_cast<OM_uint32>(bytes.size()), const_cast<uint8_t*>(bytes.data())};
        run([&] { return gsspasn_put_encode_item(m_handle, tag, GSSPASN_ZBGSS_TYPE_OID, &value); });
    }
    OM_uint32 status() const { return m_status; }
    // The token is cleared first, so a failure anywhere leaves the caller with an empty buffer;
    // any partial output is released.
    OM_uint32 finish(zbgss_buffer_desc* token) {
        *token = {};
        run([&] { return gsspasn_close_encode_handle(&m_handle, token); });
        if (m_status != ZBGSS_MINOR_SUCCESS) gssp_release_buffer(nullptr, token);
        return m_status;
    }

private:
    template <typename F>
    void run(F call) {
        if (m_status == ZBGSS_MINOR_SUCCESS) m_status = call();
    }
    gsspasn_encoding_t m_handle = nullptr;
    OM_uint32 m_status = ZBGSS_MINOR_SUCCESS;
};

// An INTEGER item that must fit 32 signed bits.
OM_uint32 getInt32(gsspasn_decoding_t node, uint32_t tag, int32_t* value) {
    // The item is decoded as 64-bit so that values outside the 32-bit range can be detected and
    // reported as a type mismatch instead of being truncated.
    int64_t v = 0;
    const OM_uint32 status = gsspasn_get_decode_item(node, tag, GSSPASN_ZBGSS_TYPE_INT64, &v);
    if (status != ZBGSS_MINOR_SUCCESS) return status;
    if (v < INT32_MIN || v > INT32_MAX) return ZBGSS_MINOR_ASN_TYPE_MISMATCH;
    *value = static_cast<int32_t>(v);
    return ZBGSS_MINOR_SUCCESS;
}

// A buffer item copied into a string; absent leaves the string untouched.
OM_uint32 getText(gsspasn_decoding_t node, uint32_t tag, std::string* text, bool* present = nullptr) {
    // An absent tag counts as success and leaves `*text` as it was, so optional fields keep
    // earlier context values. `present` reports whether the tag was found.
    zbgss_buffer_desc b{};
    const OM_uint32 status = gsspasn_get_decode_item(node, tag, GSSPASN_ZBGSS_TYPE_BUFFER, &b);
    if (present != nullptr) *present = status == ZBGSS_MINOR_SUCCESS;
    if (status == ZBGSS_MINOR_ASN_TAG_NOT_FOUND) return ZBGSS_MINOR_SUCCESS;
    if (status != ZBGSS_MINOR_SUCCESS) return status;
    text->assign(static_cast<const char*>(b.value) != nullptr ? static_cast<const char*>(b.value) : "", b.length);
    gssp_release_secure_buffer(nullptr, &b);
    return ZBGSS_MINOR_SUCCESS;
}

// Works like getText but stores into WipedBytes. `present` is required here because callers need
// to know whether a token was sent at all.
OM_uint32 getBytes(gsspasn_decoding_t node, uint32_t tag, WipedBytes* bytes, bool* present) {
    zbgss_buffer_desc b{};
    const OM_uint32 status = gsspasn_get_decode_item(node, tag, GSSPASN_ZBGSS_TYPE_BUFFER, &b);
    *present = status == ZBGSS_MINOR_SUCCESS;
    if (status == ZBGSS_MINOR_ASN_TAG_NOT_FOUND) return ZBGSS_MINOR_SUCCESS;
    if (status != ZBGSS_MINOR_SUCCESS) return status;
    bytes->assign(b.value, b.length);
    gssp_release_secure_buffer(nullptr, &b);
    return ZBGSS_MINOR_SUCCESS;
}

// One NegMech as decoded from the peer, filled by readNegMech. The tags are: OID 0, state 1,
// reason 2, GSS major 3, GSS minor 4, status text 5, mechanism token 6, identity 7. `major`,
// `minor` and `text` are set only when the reason is NEG_MECH_REASON_GSSAPI_ERROR, and stay 0 or
// empty otherwise.
struct PeerMech {
    std::vector<uint8_t> oid;
    int32_t state = 0;
    int32_t reason = 0;
    bool hasReason = false;
    int32_t major = 0;
    int32_t minor = 0;
    std::string text;
    WipedBytes token;
    bool hasToken = false;
    std::string identity;
    bool hasIdentity = false;
};

// The OID and state are required. The reason, token and identity are optional. A reason of
// GSSAPI_ERROR additionally requires the major status, minor status and text, and a missing text
// fails with TAG_NOT_FOUND.
OM_uint32 readNegMech(gsspasn_decoding_t node, PeerMech* m) {
    zbgss_OID_desc oid{};
    OM_uint32 status = gsspasn_get_decode_item(node, 0, GSSPASN_ZBGSS_TYPE_OID, &oid);
    if (status != ZBGSS_MINOR_SUCCESS) return status;
    if (oid.length != 0) {
        const auto* p = static_cast<const uint8_t*>(oid.elements);
        m->oid.assign(p, p + oid.length);
    }
    // The decoder's copy of the OID is freed on both paths. An empty OID is rejected after that,
    // with a ZBNEGO minor that readNegMechList passes on as a coder status.
    zbgss_free(oid.elements);
    if (m->oid.empty()) return ZBNEGO_minor(zbnego::E_NEGMECH_DECODE);
    if ((status = getInt32(node, 1, &m->state)) != ZBGSS_MINOR_SUCCESS) return status;
    status = getInt32(node, 2, &m->reason);
    m->hasReason = status == ZBGSS_MINOR_SUCCESS;
    if (status != ZBGSS_MINOR_SUCCESS && status != ZBGSS_MINOR_ASN_TAG_NOT_FOUND) return status;
    if (m->hasReason && m->reason == NEG_MECH_REASON_GSSAPI_ERROR) {
        bool present = false;
        if ((status = getInt32(node, 3, &m->major)) != ZBGSS_MINOR_SUCCESS ||
            (status = getInt32(node, 4, &m->minor)) != ZBGSS_MINOR_SUCCESS ||
            (status = getText(node, 5, &m->text, &present)) != ZBGSS_MINOR_SUCCESS) {
            return status;
        }
        if (!present) return ZBGSS_MINOR_ASN_TAG_NOT_FOUND;
    }
    if ((status = getBytes(node, 6, &m->token, &m->hasToken)) != ZBGSS_MINOR_SUCCESS) return status;
    return getText(node, 7, &m->identity, &m->hasIdentity);
}

// Merges one peer NegMech into the list. `seen` holds the list positions this token named.
OM_uint32 processNegMech(OM_uint32* minor, NegContext_desc* ctx, PeerMech& m, std::vector<size_t>& seen,
                         uint32_t& unknownAdded) {
    // A linear search by OID. `found == entries.size()` means the OID is unknown here.
    auto& entries = ctx->NegMechList.entries;
    size_t found = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].MechOid == m.oid) {
            found = i;
            break;
        }
    }
    // A repeated OID is caught here whether it is known or was unknown here earlier. Unknown OIDs
    // are appended below and their new positions are pushed into `seen`, so the second copy of one
    // is found at that position.
    for (size_t s : seen) {
        if (s == found) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NEGMECH_DECODE);  // named twice
    }
    if (found < entries.size()) {
        seen.push_back(found);
        NegMechEntry_t& e = entries[found];
        e.IsMechInPeer = 1;
        // `fresh` is used only for the log and as the source of the values adopted below. It
        // combines the local identity of the entry with the state the peer reports, and keeps the
        // local reason when the peer sent none.
        NegMechEntry_t fresh;
        fresh.MechOid = e.MechOid;
        fresh.MechIndex = e.MechIndex;
        fresh.IsCtxEstablished = e.IsCtxEstablished;
        fresh.MechState = m.state;
        fresh.MechReason = m.hasReason ? m.reason : e.MechReason;
        fresh.GssMajorStatus = static_cast<OM_uint32>(m.major);
        fresh.GssMinorStatus = static_cast<OM_uint32>(m.minor);
        fresh.GssMinorStatusText = m.text;
        ZBNEGO_INT_NegLogEntry(ctx, &fresh, "ZBNEGO_INT_ProcessNegMech: Peer reporting Mech state");
        // A candidate rejected here stays rejected: the peer can neither revive it nor feed it.
        if (e.MechState == NEG_MECH_STATE_REJECTED) return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
        // The peer's state is adopted only when the entry is available here and the peer reports a
        // different, non-available state. A peer cannot move a locally withdrawn entry back to
        // available.
        if (m.state != e.MechState && m.state != NEG_MECH_STATE_AVAILABLE && e.MechState == NEG_MECH_STATE_AVAILABLE) {
            const OM_uint32 major = ZBNEGO_INT_NegMechStateChange(
                minor, &e, fresh.MechState, fresh.MechReason, fresh.GssMajorStatus, fresh.GssMinorStatus,
                fresh.GssMinorStatusText.empty() ? nullptr : &fresh.GssMinorStatusText);
            if (ZBGSS_ERROR(major)) return major;
            // The state change marks the entry as changed. Clearing the mark stops
            // writeNegMechList from sending the peer back its own state: a non-available, unmarked
            // entry is skipped.
            e.IsMechStateChanged = 0;
            ZBNEGO_INT_NegLogEntry(ctx, &e, "ZBNEGO_INT_ProcessNegMech: Local Mech state changing due to Peer Mech state");
        }
        // This is checked again because the adoption just above may have rejected the entry. A
        // rejected entry takes no token or identity.
        if (e.MechState == NEG_MECH_STATE_REJECTED) return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
        if (m.hasToken) e.InputToken = std::move(m.token);
        if (m.hasIdentity) e.SsoAuthenticationIdBuf = m.identity;
        return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
    }
    // Unknown here: recorded as rejected, within the bounds on what a peer may add.
    if (++unknownAdded > zbnego::UNKNOWN_MECHS_PER_TOKEN ||
        ctx->UnknownPeerMechs + 1 > zbnego::UNKNOWN_MECHS_PER_CONTEXT) {
        return done(minor, ZBGSS_S_FAILURE, zbnego::E_NEGMECH_DECODE);
    }
    ++ctx->UnknownPeerMechs;
    NegMechEntry_t e;
    e.MechOid = m.oid;
    e.IsMechInPeer = 1;
    e.MechState = m.state;
    e.MechReason = m.hasReason ? m.reason : NEG_MECH_REASON_INVALID;
    e.GssMajorStatus = static_cast<OM_uint32>(m.major);
    e.GssMinorStatus = static_cast<OM_uint32>(m.minor);
    e.GssMinorStatusText = m.text;
    // The entry starts with the peer's reported values so the log shows what the peer claimed.
    entries.push_back(std::move(e));
    seen.push_back(entries.size() - 1);
    // The reference is taken after push_back because the push may move the elements of `entries`.
    NegMechEntry_t& added = entries.back();
    ZBNEGO_INT_NegLogEntry(ctx, &added, "ZBNEGO_INT_ProcessNegMech: Peer reports a mechanism not known locally");
    // The text is cleared before rejecting, so the peer's text is not kept or sent back. The
    // rejection marks the entry as changed, so the next output token tells the peer that this
    // mechanism is not available on this side; the reason depends on whether this side is the
    // initiator.
    added.GssMinorStatusText.clear();
    const OM_uint32 major = ZBNEGO_INT_NegMechStateChange(
        minor, &added, NEG_MECH_STATE_REJECTED,
        ctx->IsInitiator != 0 ? NEG_MECH_REASON_NOT_AVAIL_AT_CLIENT : NEG_MECH_REASON_NOT_AVAIL_AT_SERVER, 0, 0,
        nullptr);
    if (ZBGSS_ERROR(major)) return major;
    ZBNEGO_INT_NegLogEntry(ctx, &added,
                           "ZBNEGO_INT_ProcessNegMech: Reject peer mechanism because not available on local system");
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Reads the tag-0 NegMechList inside `top` and merges each NegMech in turn. The loop ends only on
// TAG_NOT_FOUND or an error, so it relies on each decode_sequence call yielding the next element.
// On failure, entries merged before the failing one stay in the context.
OM_uint32 readNegMechList(OM_uint32* minor, NegContext_desc* ctx, gsspasn_decoding_t top) {
    gsspasn_decoding_t list = nullptr;
    size_t count = 0;
    OM_uint32 status = gsspasn_get_decode_sequence(top, 0, &list, &count);
    if (status != ZBGSS_MINOR_SUCCESS) return coderFailure(minor, status);
    if (count == 0) return done(minor, ZBGSS_S_FAILURE, zbnego::E_LIST_EMPTY);
    std::vector<size_t> seen;
    uint32_t unknownAdded = 0;
    for (;;) {
        gsspasn_decoding_t node = nullptr;
        size_t items = 0;
        status = gsspasn_get_decode_sequence(list, 0, &node, &items);
        if (status == ZBGSS_MINOR_ASN_TAG_NOT_FOUND) break;
        if (status != ZBGSS_MINOR_SUCCESS) return coderFailure(minor, status);
        PeerMech m;
        status = readNegMech(node, &m);
        if (status != ZBGSS_MINOR_SUCCESS) return coderFailure(minor, status);
        const OM_uint32 major = processNegMech(minor, ctx, m, seen, unknownAdded);
        if (ZBGSS_ERROR(major)) return major;
    }
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Decodes a NegTokenInit (top tag 0). The list is merged before the state is checked, so a token
// rejected for its state has still updated the candidates. A peer's COMPLETED is logged and stored
// as INCOMPLETE, because an initial token cannot end the negotiation. The authentication ID (2),
// SSO flag (3), user (4) and profile (5) are optional; when absent, they keep their values in the
// context.
OM_uint32 decodeInit(OM_uint32* minor, NegContext_desc* ctx, gsspasn_decoding_t root) {
    gsspasn_decoding_t top = nullptr;
    size_t count = 0;
    const OM_uint32 status = gsspasn_get_top_decode_sequence(root, 0, &top, &count);
    if (status != ZBGSS_MINOR_SUCCESS) return coderFailure(minor, status);
    if (count == 0) return done(minor, ZBGSS_S_FAILURE, zbnego::E_INIT_DECODE);
    OM_uint32 major = readNegMechList(minor, ctx, top);
    if (ZBGSS_ERROR(major)) return major;
    int32_t state = 0;
    OM_uint32 s = getInt32(top, 1, &state);
    if (s != ZBGSS_MINOR_SUCCESS) return coderFailure(minor, s);
    ctx->NegStateFromPeer = state;
    if (state == NEG_STATE_COMPLETED) {
        ZBNEGO_INT_NegLogEntry(ctx, nullptr, "ZBNEGO_INT_DecodeNegTokenInit: Peer has changed Negotiation State");
        ctx->NegStateFromPeer = NEG_STATE_INCOMPLETE;
    } else if (state == NEG_STATE_REQUEST_MIC) {
        return done(minor, ZBGSS_S_FAILURE, zbnego::E_NEGSTATE_UNSUPPORTED);
    } else if (state != NEG_STATE_INCOMPLETE) {
        return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_NEGSTATE);
    }
    if ((s = getText(top, 2, &ctx->AuthenticationIdBuf)) != ZBGSS_MINOR_SUCCESS) return coderFailure(minor, s);
    int32_t sso = 0;
    s = getInt32(top, 3, &sso);
    // Any non-zero SSO value becomes 1, so later checks can compare IsSso with 0 or 1.
    if (s == ZBGSS_MINOR_SUCCESS) ctx->IsSso = sso != 0 ? 1 : 0;
    else if (s != ZBGSS_MINOR_ASN_TAG_NOT_FOUND) return coderFailure(minor, s);
    if ((s = getText(top, 4, &ctx->UserNameBuf)) != ZBGSS_MINOR_SUCCESS ||
        (s = getText(top, 5, &ctx->ProfileNameBuf)) != ZBGSS_MINOR_SUCCESS) {
        return coderFailure(minor, s);
    }
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Decodes a NegTokenResp (top tag 1). The state must lie between COMPLETED and REQUEST_MIC, and
// REQUEST_MIC itself is refused. COMPLETED requires a selected OID (tag 2), which must be in the
// candidate list and not rejected here.
OM_uint32 decodeResp(OM_uint32* minor, NegContext_desc* ctx, gsspasn_decoding_t root) {
    gsspasn_decoding_t top = nullptr;
    size_t count = 0;
    const OM_uint32 status = gsspasn_get_top_decode_sequence(root, 1, &top, &count);
    if (status != ZBGSS_MINOR_SUCCESS) return coderFailure(minor, status);
    if (count == 0) return done(minor, ZBGSS_S_FAILURE, zbnego::E_RESP_DECODE);
    OM_uint32 major = readNegMechList(minor, ctx, top);
    if (ZBGSS_ERROR(major)) return major;
    int32_t state = 0;
    OM_uint32 s = getInt32(top, 1, &state);
    if (s != ZBGSS_MINOR_SUCCESS) return coderFailure(minor, s);
    if (state < NEG_STATE_COMPLETED || state > NEG_STATE_REQUEST_MIC) {
        return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_NEGSTATE);
    }
    if (state == NEG_STATE_REQUEST_MIC) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NEGSTATE_UNSUPPORTED);
    ctx->NegStateFromPeer = state;
    if (state != NEG_STATE_INCOMPLETE) {
        ZBNEGO_INT_NegLogEntry(ctx, nullptr, "ZBNEGO_INT_DecodeNegTokenResp: Peer has changed Negotiation State");
    }
    if (state == NEG_STATE_COMPLETED) {
        zbgss_OID_desc oid{};
        s = gsspasn_get_decode_item(top, 2, GSSPASN_ZBGSS_TYPE_OID, &oid);
        std::vector<uint8_t> selected;
        if (s == ZBGSS_MINOR_SUCCESS && oid.length != 0) {
            const auto* p = static_cast<const uint8_t*>(oid.elements);
            selected.assign(p, p + oid.length);
        }
        zbgss_free(oid.elements);
        // Any failure to read tag 2, including an absent tag, leaves `selected` empty and ends in
        // E_SELECTED_OID.
        if (selected.empty()) return done(minor, ZBGSS_S_FAILURE, zbnego::E_SELECTED_OID);
        const auto& entries = ctx->NegMechList.entries;
        size_t i = 0;
        while (i < entries.size() && entries[i].MechOid != selected) ++i;
        // A candidate rejected here (or unknown here) cannot be the selection.
        if (i == entries.size() || entries[i].MechState == NEG_MECH_STATE_REJECTED) {
            return done(minor, ZBGSS_S_FAILURE, zbnego::E_SELECTED_NOT_FOUND);
        }
        ctx->SelectedMechListIndex = static_cast<int32_t>(i);
        ctx->SelectedMechInfoIndex = entries[i].MechIndex;
    }
    // The policy flag is read only while unset. Once a server has reported it, it stays set for
    // the context.
    if (ctx->IsPolicyApplied == 0) {
        int32_t policy = 0;
        s = getInt32(top, 3, &policy);
        if (s == ZBGSS_MINOR_SUCCESS) ctx->IsPolicyApplied = policy != 0 ? 1 : 0;
        else if (s != ZBGSS_MINOR_ASN_TAG_NOT_FOUND) return coderFailure(minor, s);
        if (ctx->IsPolicyApplied != 0) {
            ZBNEGO_INT_NegLogEntry(ctx, nullptr,
                                   "ZBNEGO_INT_DecodeNegTokenResp: Mechanism Policy has been applied at the Server");
        }
    }
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Writes only entries that are available or marked changed. The reason goes out only for changed
// entries. Clearing the mark after each entry means every change is sent once. Empty tokens and
// identities are left out by Writer::bytes.
void writeNegMechList(Writer& w, NegContext_desc* ctx) {
    w.start(0);
    for (NegMechEntry_t& e : ctx->NegMechList.entries) {
        if (e.IsMechStateChanged == 0 && e.MechState != NEG_MECH_STATE_AVAILABLE) continue;
        w.start(0);
        w.oid(0, e.MechOid);
        w.int32(1, e.MechState);
        if (e.IsMechStateChanged != 0) w.int32(2, e.MechReason);
        // Status items (3 to 5) are written only when GssMajorStatus is at least 0x10000.
        // readNegMech then requires all three whenever the reason is GSSAPI_ERROR.
        if (e.GssMajorStatus >= 0x10000) {
            w.int32(3, static_cast<int32_t>(e.GssMajorStatus));
            w.int32(4, static_cast<int32_t>(e.GssMinorStatus));
            // The text item goes with the statuses; a candidate without a text gets the stock one.
            const std::string& text = e.GssMinorStatusText.empty() ? std::string("(display_status function not available)") : e.GssMinorStatusText;
            w.bytes(5, text.data(), text.size());
        }
        w.bytes(6, e.OutputToken.data(), e.OutputToken.size());
        w.bytes(7, e.SsoAuthenticationIdBuf.data(), e.SsoAuthenticationIdBuf.size());
        w.stop(0);
        e.IsMechStateChanged = 0;
    }
    w.stop(0);
}

// Uses the same test as the filter in writeNegMechList. The two must stay in step, so a token is
// built only when its list holds at least one NegMech, which readNegMechList requires.
bool anyToWrite(const NegContext_desc& ctx) {
    for (const NegMechEntry_t& e : ctx.NegMechList.entries) {
        if (e.IsMechStateChanged != 0 || e.MechState == NEG_MECH_STATE_AVAILABLE) return true;
    }
    return false;
}

}  // namespace

// The state and reason are range-checked before any field is written, so a rejected call leaves
// the entry unchanged. A null `text` keeps the existing text, and every successful call marks the
// entry for sending.
OM_uint32 ZBNEGO_INT_NegMechStateChange(OM_uint32* minor, NegMechEntry_t* entry, int32_t state, int32_t reason,
                                        OM_uint32 major_status, OM_uint32 minor_status, const std::string* text) {
    if (state < NEG_MECH_STATE_AVAILABLE || state > NEG_MECH_STATE_REJECTED) {
        return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_STATE);
    }
    if (reason < NEG_MECH_REASON_AVAILABLE || reason > NEG_MECH_REASON_AUTHORIZATION_REQUIRED) {
        return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_REASON);
    }
    entry->MechState = state;
    entry->MechReason = reason;
    entry->GssMajorStatus = major_status;
    entry->GssMinorStatus = minor_status;
    if (text != nullptr) entry->GssMinorStatusText = *text;
    entry->IsMechStateChanged = 1;
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

OM_uint32 ZBNEGO_INT_ConstructOutputToken(OM_uint32* minor, int32_t type, NegContext_desc* ctx,
                                          zbgss_buffer_t output) {
    // The output is cleared before any other check, so every later return leaves a defined buffer.
    // When the peer has left the INCOMPLETE state, the result is success with an empty token,
    // meaning there is nothing to send.
    if (output == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE | ZBGSS_S_FAILURE, zbnego::E_NULL_BUFFER);
    }
    *output = {};
    if (ctx->NegStateFromPeer != NEG_STATE_INCOMPLETE) return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
    // The Writer is created before the checks, so each early return destroys it and closes its
    // encode handle.
    Writer w;
    if (type == NEG_MECH_TOKENTYPE_INIT) {
        // An INIT token may only be the initiator's first token.
        if (ctx->IsInitiator != 1 || ctx->TokenNum != 0) return done(minor, ZBGSS_S_FAILURE, zbnego::E_INIT_NOT_FIRST);
        if (ctx->NegState != NEG_STATE_INCOMPLETE && ctx->NegState != NEG_STATE_REQUEST_MIC) {
            return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_NEGSTATE);
        }
        if (ctx->NegMechList.entries.empty()) return done(minor, ZBGSS_S_FAILURE, zbnego::E_LIST_EMPTY);
        // SSO and an authentication ID are mutually exclusive. An SSO context must not carry an
        // ID, and a non-SSO context must have one. Tag 2 or tag 3 is written to match.
        if (ctx->IsSso == 1 && !ctx->AuthenticationIdBuf.empty()) {
            return done(minor, ZBGSS_S_FAILURE, zbnego::E_INTERNAL);
        }
        if (ctx->IsSso == 0 && ctx->AuthenticationIdBuf.empty()) {
            return done(minor, ZBGSS_S_FAILURE, zbnego::E_NO_AUTHID);
        }
        if (!anyToWrite(*ctx)) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NOTHING_TO_ENCODE);
        w.start(0);
        writeNegMechList(w, ctx);
        w.int32(1, ctx->NegState);
        if (ctx->IsSso == 0) w.bytes(2, ctx->AuthenticationIdBuf.data(), ctx->AuthenticationIdBuf.size());
        if (ctx->IsSso == 1) w.int32(3, 1);
        w.bytes(4, ctx->UserNameBuf.data(), ctx->UserNameBuf.size());
        w.bytes(5, ctx->ProfileNameBuf.data(), ctx->ProfileNameBuf.size());
        w.stop(0);
    } else if (type == NEG_MECH_TOKENTYPE_RESP) {
        if (ctx->NegState < NEG_STATE_COMPLETED || ctx->NegState > NEG_STATE_REQUEST_MIC) {
            return done(minor, ZBGSS_S_FAILURE, zbnego::E_BAD_NEGSTATE);
        }
        if (ctx->NegMechList.entries.empty()) return done(minor, ZBGSS_S_FAILURE, zbnego::E_LIST_EMPTY);
        const auto& entries = ctx->NegMechList.entries;
        const bool completed = ctx->NegState == NEG_STATE_COMPLETED;
        // A COMPLETED response must name the selected mechanism, so its index must point into the
        // list.
        if (completed && (ctx->SelectedMechListIndex < 0 ||
                          static_cast<size_t>(ctx->SelectedMechListIndex) >= entries.size())) {
            return done(minor, ZBGSS_S_FAILURE, zbnego::E_INVALID_INPUT);
        }
        if (!anyToWrite(*ctx)) return done(minor, ZBGSS_S_FAILURE, zbnego::E_NOTHING_TO_ENCODE);
        w.start(1);
        writeNegMechList(w, ctx);
        w.int32(1, ctx->NegState);
        if (completed) w.oid(2, entries[static_cast<size_t>(ctx->SelectedMechListIndex)].MechOid);
        if (ctx->IsPolicyApplied != 0) w.int32(3, static_cast<int32_t>(ctx->IsPolicyApplied));
        w.stop(1);
    } else {
        return done(minor, ZBGSS_S_FAILURE, zbnego::E_TOKEN_TYPE);
    }
    const OM_uint32 status = w.finish(output);
    if (status != ZBGSS_MINOR_SUCCESS) return coderFailure(minor, status);
    return done(minor, ZBGSS_S_COMPLETE, zbnego::S_SUCCESS);
}

// Checks the token type and the input, runs the matching decoder, and closes the decode handle on
// every path afterwards. Partial merges from a failed decode stay in `ctx`.
OM_uint32 ZBNEGO_INT_ProcessInputToken(OM_uint32* minor, int32_t type, NegContext_desc* ctx,
                                       const zbgss_buffer_desc* input) {
    if (type != NEG_MECH_TOKENTYPE_INIT && type != NEG_MECH_TOKENTYPE_RESP) {
        return done(minor, ZBGSS_S_FAILURE, zbnego::E_TOKEN_TYPE);
    }
    if (input == nullptr || input->length == 0 || input->value == nullptr) {
        return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ | ZBGSS_S_FAILURE, zbnego::E_INVALID_INPUT);
    }
    gsspasn_decoding_t root = nullptr;
    const OM_uint32 status = gsspasn_open_decode_handle(&root, input);
    if (status != ZBGSS_MINOR_SUCCESS) {
        if (root != nullptr) gsspasn_close_decode_handle(&root);
        return coderFailure(minor, status);
    }
    const OM_uint32 major =
        type == NEG_MECH_TOKENTYPE_INIT ? decodeInit(minor, ctx, root) : decodeResp(minor, ctx, root);
    gsspasn_close_decode_handle(&root);
    return major;
}
