/*
 * Runs a negotiating acceptor for the driver on a TestGateway. The Config reply announces the
 * negotiation mechanism together with the LDAP, ZB2 and optional candidate mechanisms. Every
 * Assign and SSO token goes through State::step, which parses the negotiation token, advances each
 * offered mechanism's acceptor and builds the reply token chosen by options.play. Connect, Start
 * and Logoff requests are then unwrapped with the selected mechanism, or with ZB2's context, and
 * answered with a wrapped Success. State holds per-connection progress keyed by connection index
 * under one mutex, and every script lambda holds a shared_ptr to it. The file also has a small DER
 * reader and writer for parseNegToken and encodeNegToken.
 */
#include "peer/zbnego_gateway.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "peer/ldap_acceptor.h"
#include "peer/ldap_jwt_gateway.h"
#include "peer/sso_relay.h"
#include "peer/zb2_gateway.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace zbpeer {

const Bytes kZbnegoOid = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x81, 0xfd, 0x59, 0x02, 0x04, 0x82, 0x2e, 0x01, 0x03};

namespace {

// The first 24 header bytes stay clear; wrap and unwrap carry the rest of the message.
constexpr size_t kClearPrefix = 24;

// ---- The small DER codec of this gateway.

struct Tlv {
    // The tag is taken as a single byte.
    uint8_t tag = 0;
    Bytes content;
};

// Splits DER into its top-level elements; nullopt on any length that does not fit.
std::optional<std::vector<Tlv>> elements(const Bytes& der) {
    std::vector<Tlv> out;
    size_t at = 0;
    while (at < der.size()) {
        if (der.size() - at < 2) return std::nullopt;
        Tlv t;
        t.tag = der[at++];
        size_t length = der[at++];
        if (length & 0x80) {
            const size_t n = length & 0x7f;
            if (n == 0 || n > 3 || der.size() - at < n) return std::nullopt;
            length = 0;
            for (size_t i = 0; i < n; ++i) length = (length << 8) | der[at++];
        }
        // Contents that run past the end of the input reject the whole input; nothing is copied
        // past the end.
        if (der.size() - at < length) return std::nullopt;
        t.content.assign(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + length));
        at += length;
        out.push_back(std::move(t));
    }
    return out;
}

// The first byte is sign-extended and the rest are shifted in. For example, {0xFF, 0x7F} becomes
// 0xFFFFFF7F, which is -129. Empty contents or contents longer than 4 bytes give nullopt.
std::optional<int32_t> integer(const Bytes& content) {
    if (content.empty() || content.size() > 4) return std::nullopt;
    int32_t v = static_cast<int8_t>(content[0]);
    for (size_t i = 1; i < content.size(); ++i) v = static_cast<int32_t>((static_cast<uint32_t>(v) << 8) | content[i]);
    return v;
}

// Uses the shortest length form. For example, 200 bytes of contents get the length bytes 0x81
// 0xC8.
Bytes tlv(uint8_t tag, const Bytes& content) {
    const size_t n = content.size();
    Bytes out;
    out.reserve(5 + n);
    out.push_back(tag);
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else if (n < 0x10000) {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Writes all four bytes big-endian, then drops each leading 0x00 or 0xFF that only repeats the
// sign of the next byte. So 5 becomes {0x05}, 128 becomes {0x00, 0x80} and -1 becomes {0xFF}.
Bytes derInteger(int32_t v) {
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> shift));
    while (out.size() > 1 && ((out[0] == 0 && !(out[1] & 0x80)) || (out[0] == 0xff && (out[1] & 0x80)))) {
        out.erase(out.begin());
    }
    return out;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

// The token must be a single element, E0 for an initiator token or E1 for a response. Inside it,
// E0 is the mechanism list and C1 the state, and both are required. C2 and C3 are read by token
// kind. Unknown items and fields are skipped.
std::optional<NegToken> parseNegToken(const Bytes& der) {
    const auto top = elements(der);
    if (!top || top->size() != 1 || (top->front().tag != 0xE0 && top->front().tag != 0xE1)) return std::nullopt;
    NegToken token;
    token.init = top->front().tag == 0xE0;
    const auto items = elements(top->front().content);
    if (!items) return std::nullopt;
    bool haveList = false;
    bool haveState = false;
    for (const Tlv& item : *items) {
        if (item.tag == 0xE0) {
            const auto mechs = elements(item.content);
            if (!mechs) return std::nullopt;
            for (const Tlv& m : *mechs) {
                if (m.tag != 0xE0) return std::nullopt;
                const auto fields = elements(m.content);
                if (!fields) return std::nullopt;
                NegMechItem mech;
                for (const Tlv& f : *fields) {
                    if (f.tag == 0xC0) mech.oid = f.content;
                    // An unreadable state becomes -1, which step treats as neither available nor
                    // selected.
                    if (f.tag == 0xC1) mech.state = integer(f.content).value_or(-1);
                    if (f.tag == 0xC2) mech.reason = integer(f.content);
                    if (f.tag == 0xC6) mech.token = f.content;
                }
                // One list entry without an OID rejects the whole token.
                if (mech.oid.empty()) return std::nullopt;
                token.mechs.push_back(std::move(mech));
            }
            haveList = true;
        } else if (item.tag == 0xC1) {
            const auto v = integer(item.content);
            if (!v) return std::nullopt;
            token.state = *v;
            haveState = true;
        } else if (item.tag == 0xC2) {
            if (token.init) token.authcid.assign(item.content.begin(), item.content.end());
            else token.selected = item.content;
        } else if (item.tag == 0xC3) {
            (token.init ? token.sso : token.policy) = integer(item.content);
        }
    }
    if (!haveList || !haveState) return std::nullopt;
    return token;
}

// Mirrors parseNegToken. For an initiator token, authcid and sso are not written; selected and
// policy are written only for a response.
Bytes encodeNegToken(const NegToken& token) {
    Bytes list;
    for (const NegMechItem& m : token.mechs) {
        Bytes mech = tlv(0xC0, m.oid);
        append(mech, tlv(0xC1, derInteger(m.state)));
        if (m.reason) append(mech, tlv(0xC2, derInteger(*m.reason)));
        if (!m.token.empty()) append(mech, tlv(0xC6, m.token));
        append(list, tlv(0xE0, mech));
    }
    Bytes body = tlv(0xE0, list);
    append(body, tlv(0xC1, derInteger(token.state)));
    if (!token.init && !token.selected.empty()) append(body, tlv(0xC2, token.selected));
    if (!token.init && token.policy) append(body, tlv(0xC3, derInteger(*token.policy)));
    return tlv(token.init ? 0xE0 : 0xE1, body);
}

namespace {

constexpr int32_t kAvailable = 1, kSelected = 2, kRejected = 3;
constexpr int32_t kCompleted = 1, kIncomplete = 2;
constexpr int32_t kDueToPolicy = 5, kDueToRank = 6;

// Looks up the ZB2 mechanism's function table by name, stopping at the first null entry or null
// table. Without ZB2 linked in, it gives nullptr: ZB2 steps then fail, and ZB2 contexts are
// neither wrapped with nor deleted.
const zbgss_ftn_table_struct* zb2Table() {
    for (const zbgss_vector_entry_t* e = zbgss_INT_VectorTable(); e != nullptr && e->pTable != nullptr; ++e) {
        if (std::strcmp(e->pszName, "ZB2_vector") == 0) return e->pTable;
    }
    return nullptr;
}

Bytes takeBuffer(zbgss_buffer_desc& buffer) {
    const auto* p = static_cast<const uint8_t*>(buffer.value);
    Bytes out = p == nullptr ? Bytes{} : Bytes(p, p + buffer.length);
    gssp_release_buffer(nullptr, &buffer);
    return out;
}

// Only the initiator's first token carries this trailer. Its last byte must be 1, and the four
// bytes before that give, big-endian, the trailer length counted back from the end. For example,
// in a 100-byte token, bytes 95 to 98 holding 20 mean the trailer starts at byte 80, which must be
// 0x06; the first 80 bytes are returned.
std::optional<Bytes> withoutTrailer(const Bytes& token) {
    if (token.size() < 8 || token.back() != 1) return std::nullopt;
    const size_t at = token.size() - 5;
    const size_t length = (size_t{token[at]} << 24) | (size_t{token[at + 1]} << 16) | (size_t{token[at + 2]} << 8) |
                          token[at + 3];
    if (length < 8 || length > token.size() || token[token.size() - length] != 0x06) return std::nullopt;
    return Bytes(token.begin(), token.end() - static_cast<long>(length));
}

// Same split layout as the ZB2 gateway: high half in bytes 3 and 4, low half in bytes 8 and 9.
void setBodyLength(Bytes& message) {
    const uint32_t length = static_cast<uint32_t>(message.size() - kMessageHeaderSize);
    message[3] = static_cast<uint8_t>(length >> 24);
    message[4] = static_cast<uint8_t>(length >> 16);
    message[8] = static_cast<uint8_t>(length >> 8);
    message[9] = static_cast<uint8_t>(length);
}

}  // namespace

struct ZbnegoGateway::State {
    struct Connection {
        // A connection's acceptors are created on first use and last until State is destroyed.
        std::unique_ptr<LdapAcceptor> ldap;
        std::unique_ptr<ZbnegoCandidate> candidate;
        zbgss_ctx_id_t zb2 = nullptr;
        // Counts the tokens parsed on this connection, so 1 while answering the first.
        int step = 0;
        bool ldapDone = false;
        bool zb2Done = false;
        bool authenticated = false;
        // selectedLdap and selectedCandidate choose which mechanism unwraps and wraps later
        // messages; when both are false, ZB2's context is used if it exists.
        bool selectedLdap = false;
        bool selectedCandidate = false;
    };

    ZbnegoGatewayOptions options;
    mutable std::mutex mutex;
    std::map<int, Connection> connections;
    // The first token with its trailer removed, for firstToken().
    Bytes first;
    int unwrapped = 0;
    // The LDAP logon data from the most recent completed key exchange on any connection.
    std::string logon;

    ~State() {
        const zbgss_ftn_table_struct* t = zb2Table();
        for (auto& [index, c] : connections) {
            if (c.zb2 != nullptr && t != nullptr) t->ftn_gssp_delete_sec_context(nullptr, &c.zb2, nullptr);
        }
    }

    // Calls the ZB2 mechanism's own accept function from the table. out is filled even when the
    // call fails. zb2Done is set only on a complete status; a continue status leaves it false.
    bool zb2Step(Connection& c, const Bytes& in, Bytes& out) {
        const zbgss_ftn_table_struct* t = zb2Table();
        if (t == nullptr) return false;
        Bytes input = in;
        zbgss_buffer_desc i{input.size(), input.data()};
        zbgss_buffer_desc o{};
        OM_uint32 minor = 0;
        const OM_uint32 major =
            t->ftn_gssp_accept_sec_context(&minor, &c.zb2, nullptr, &i, nullptr, nullptr, nullptr, &o, nullptr, nullptr, nullptr);
        out = takeBuffer(o);
        if (ZBGSS_ERROR(major)) return false;
        if (major == ZBGSS_S_COMPLETE) c.zb2Done = true;
        return true;
    }

    // One negotiation step: the reply token, or a refusal text.
    SsoStepAnswer step(int connection, const Bytes& raw) {
        std::lock_guard lock(mutex);
        // Creates the connection's entry on its first token.
        Connection& c = connections[connection];
        const std::string broken = "The logon token is not as expected.";
        Bytes der = raw;
        // The first token must carry the trailer and be an initiator token; every later one must
        // be a response token.
        if (c.step == 0) {
            std::optional<Bytes> stripped = withoutTrailer(raw);
            if (!stripped) return {{}, broken};
            der = std::move(*stripped);
            first = der;
        }
        const auto in = parseNegToken(der);
        if (!in || in->init != (c.step == 0)) return {{}, broken};
        // Incremented before the mechanisms are walked, so c.step == 1 marks the first reply, the
        // only one that lists rejections.
        ++c.step;
        const ZbnegoPlay play = options.play;
        const bool wantLdap = play == ZbnegoPlay::SelectLdap;
        const bool wantCandidate = play == ZbnegoPlay::SelectCandidate;
        NegToken out;
        out.state = kIncomplete;
        for (const NegMechItem& m : in->mechs) {
            // Mechanisms the driver marked rejected, or with an unreadable state, are ignored.
            if (m.state != kAvailable && m.state != kSelected) continue;
            if (m.oid == kLdapOid) {
                if (!wantLdap) {
                    if (c.step == 1) out.mechs.push_back({kLdapOid, kRejected, kDueToPolicy, {}});
                    continue;
                }
                Bytes reply;
                bool ok = false;
                // The first LDAP token creates the acceptor and is answered. The next one
                // completes the key exchange, and its logon data must match the configured user
                // and password.
                if (!c.ldap) {
                    c.ldap = std::make_unique<LdapAcceptor>(LdapAcceptorOptions{});
                    ok = c.ldap->answer(m.token, reply);
                } else {
                    ok = c.ldap->takeKeys(m.token, reply);
                    if (ok) {
                        logon = c.ldap->logonData();
                        const std::optional<LdapLogon> parsed = parseLdapLogonData(logon);
                        if (!parsed || parsed->user != options.user || parsed->password != options.password) {
                            return {{}, "The UserId, Password or Account is invalid."};
                        }
                        c.ldapDone = true;
                    }
                }
                if (!ok) return {{}, broken};
                // LDAP stays Available until the key exchange is done, then goes out Selected with
                // reason kDueToRank.
                out.mechs.push_back({kLdapOid, c.ldapDone ? kSelected : kAvailable,
                                     c.ldapDone ? std::optional<int32_t>(kDueToRank) : std::nullopt, reply});
            } else if (m.oid == kZb2Oid) {
                if (wantLdap || wantCandidate) {
                    if (c.step == 1) out.mechs.push_back({kZb2Oid, kRejected, kDueToPolicy, {}});
                    continue;
                }
                Bytes reply;
                if (!zb2Step(c, m.token, reply)) return {{}, broken};
                // ZB2 is marked Selected only in the SelectZb2 play; in other plays it stays
                // Available even when complete.
                const bool select = c.zb2Done && play == ZbnegoPlay::SelectZb2;
                out.mechs.push_back({kZb2Oid, select ? kSelected : kAvailable,
                                     select ? std::optional<int32_t>(kDueToRank) : std::nullopt, reply});
            } else if (wantCandidate && !options.candidateOid.empty() && m.oid == options.candidateOid) {
                // The candidate factory is called once per connection, on its first candidate
                // token.
                if (!c.candidate) c.candidate = options.candidate();
                const std::optional<Bytes> reply = c.candidate->step(m.token);
                if (!reply) return {{}, broken};
                const bool select = c.candidate->established();
                out.mechs.push_back({m.oid, select ? kSelected : kAvailable,
                                     select ? std::optional<int32_t>(kDueToRank) : std::nullopt, *reply});
            } else if (c.step == 1) {
                out.mechs.push_back({m.oid, kRejected, kDueToPolicy, {}});
            }
        }
        if (in->state == kCompleted) {
            // The driver selected by itself (after the policy flag): its last candidate token
            // has been taken above and nothing more is negotiated.
            c.authenticated = c.zb2Done || c.ldapDone;
            return {{}, c.authenticated ? "" : broken};
        }
        // When more than one branch could apply, the first wins: LDAP, then ZB2, then the
        // candidate, then the policy flag, then SelectRejected.
        if (wantLdap && c.ldapDone) {
            out.state = kCompleted;
            out.selected = kLdapOid;
            c.authenticated = true;
            c.selectedLdap = true;
        } else if (play == ZbnegoPlay::SelectZb2 && c.zb2Done) {
            out.state = kCompleted;
            out.selected = kZb2Oid;
            c.authenticated = true;
        } else if (wantCandidate && c.candidate && c.candidate->established()) {
            out.state = kCompleted;
            out.selected = options.candidateOid;
            c.authenticated = true;
            c.selectedCandidate = true;
        } else if (play == ZbnegoPlay::PolicyFlagOnly) {
            // The token stays incomplete with the policy flag set, leaving the driver to complete.
            // The connection counts as authenticated only if ZB2 has finished.
            out.policy = 1;
            c.authenticated = c.zb2Done;
        } else if (play == ZbnegoPlay::SelectRejected && c.step == 2) {
            out.mechs.push_back({kLdapOid, kSelected, kDueToRank, {}});
            out.state = kCompleted;
            out.selected = kLdapOid;
        }
        // The list is never sent empty; when nothing else was added, ZB2 goes out Available with
        // no token.
        if (out.mechs.empty()) out.mechs.push_back({kZb2Oid, kAvailable, std::nullopt, {}});
        return {encodeNegToken(out), ""};
    }

    std::optional<Bytes> clearRequest(const ReceivedMessage& request) {
        std::lock_guard lock(mutex);
        auto found = connections.find(request.connectionIndex);
        // Unlike the ZB2 gateway, an unprotected request is refused here, and so is one from a
        // connection that never negotiated.
        if (found == connections.end() || !request.header.isProtected() || request.message.size() < kClearPrefix) {
            return std::nullopt;
        }
        Connection& c = found->second;
        Bytes token(request.message.begin() + kClearPrefix, request.message.end());
        std::optional<Bytes> part;
        if (c.selectedLdap) {
            part = c.ldap->unwrap(token);
        } else if (c.selectedCandidate) {
            part = c.candidate->unwrap(token);
        } else if (c.zb2 != nullptr && zb2Table() != nullptr) {
            zbgss_buffer_desc in{token.size(), token.data()};
            zbgss_buffer_desc out{};
            OM_uint32 minor = 0;
            if (!ZBGSS_ERROR(zb2Table()->ftn_gssp_unwrap(&minor, c.zb2, &in, &out, nullptr, nullptr))) {
                part = takeBuffer(out);
            } else {
                // The output buffer is released on failure as well.
                gssp_release_buffer(nullptr, &out);
            }
        }
        if (!part) return std::nullopt;
        // Counts only requests whose unwrap succeeded.
        ++unwrapped;
        Bytes clear(request.message.begin(), request.message.begin() + kClearPrefix);
        append(clear, *part);
        clear[1] &= static_cast<uint8_t>(~kClassProtectedBit);
        return clear;
    }

    Bytes protect(int connection, const Bytes& clearMessage) {
        std::lock_guard lock(mutex);
        // operator[] creates an entry for an unknown connection. With no mechanism, the token is
        // empty, so the reply is the 24-byte prefix padded to 52 bytes, with body length 0 and the
        // protected bit set.
        Connection& c = connections[connection];
        Bytes part(clearMessage.begin() + kClearPrefix, clearMessage.end());
        Bytes token;
        if (c.selectedLdap) {
            token = c.ldap->wrap(part, true, 0);
        } else if (c.selectedCandidate) {
            token = c.candidate->wrap(part);
        } else if (c.zb2 != nullptr && zb2Table() != nullptr) {
            zbgss_buffer_desc in{part.size(), part.data()};
            zbgss_buffer_desc out{};
            OM_uint32 minor = 0;
            int conf = 0;
            // Asks for confidentiality (1) with the default quality of protection (0).
            zb2Table()->ftn_gssp_wrap(&minor, c.zb2, 1, 0, &in, &conf, &out);
            token = takeBuffer(out);
        }
        Bytes message;
        message.reserve(std::max<size_t>(kClearPrefix + token.size(), kMessageHeaderSize));
        message.assign(clearMessage.begin(), clearMessage.begin() + kClearPrefix);
        append(message, token);
        if (message.size() < kMessageHeaderSize) message.resize(kMessageHeaderSize);
        message[1] |= kClassProtectedBit;
        setBodyLength(message);
        return message;
    }
};

ZbnegoGateway::ZbnegoGateway(TestGateway& gateway, ZbnegoGatewayOptions options)
    : m_state(std::make_shared<State>()) {
    m_state->options = std::move(options);
    // A negoMech of 0 becomes 1, so the gateway-config parcel always carries a nonzero value.
    if (m_state->options.session.negoMech == 0) m_state->options.session.negoMech = 1;
    std::shared_ptr<State> state = m_state;

    gateway.setScript(kConfig, Script{[state](const ReceivedMessage& request) {
        const SessionScriptOptions& o = state->options.session;
        Bytes parcels = buildParcel(kFlavorConfigResp, configResponseBody(o));
        // Same layout as the ZB2 gateway's gateway-config parcel, written as literal bytes: a
        // 32-bit 1, then 12, then 5, then negoMech.
        Bytes gtw = {0, 0, 0, 1, 0, 12, 0, 5, o.negoMech};
        append(parcels, buildParcel(kFlavorGtwConfig, gtw));
        // Announced in this order. Only the negotiation mechanism's OID gets the default flag.
        std::vector<Bytes> announced{kZbnegoOid, kLdapOid, kZb2Oid};
        if (!state->options.candidateOid.empty()) announced.push_back(state->options.candidateOid);
        for (const Bytes& oid : announced) {
            // The OID length goes only in the last byte of its 32-bit field.
            Bytes mech = {0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(oid.size())};
            append(mech, oid);
            const bool isDefault = oid == kZbnegoOid;
            append(mech, {0, 16, 0, 12, 0, 0, 0, 1, 0, 0, 0, static_cast<uint8_t>(isDefault ? 1 : 0)});
            append(parcels, buildParcel(kFlavorAuthMech, mech));
        }
        return replyTo(request, parcels);
    }});

    // The negotiation's refusals: 8018 on the Assign, 8017 on a later SSO (the relay's codes).
    SsoRelay relay = sessionRelay(state->options.session);
    // One function answers both Assign and SSO tokens; c.step tells the first token from later
    // ones.
    relay.assignStep = relay.ssoStep = [state](int connection, const Bytes& token) {
        return state->step(connection, token);
    };
    installSsoRelay(gateway, std::move(relay));

    // The reply is built from a copy without the protected bit, then wrapped with the connection's
    // mechanism. A request that cannot be unwrapped gets the failure answered clear. No Continue
    // script is installed here.
    auto protectedSuccess = [state](const ReceivedMessage& request) {
        if (!state->clearRequest(request)) {
            return replyTo(request, failureParcel(8019, "The message could not be unprotected."));
        }
        ReceivedMessage clear = request;
        clear.header.messageClass &= static_cast<uint8_t>(~kClassProtectedBit);
        return state->protect(request.connectionIndex, replyTo(clear, successParcel()));
    };
    gateway.setScript(kConnect, Script{protectedSuccess});
    gateway.setScript(kStart, Script{protectedSuccess});
    gateway.setScript(kLogoff, Script{protectedSuccess});
}

ZbnegoGateway::~ZbnegoGateway() = default;

Bytes ZbnegoGateway::firstToken() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->first;
}

int ZbnegoGateway::unwrappedRequests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->unwrapped;
}

std::string ZbnegoGateway::logonData() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->logon;
}

}  // namespace zbpeer
