/*
 * Runs a test gateway that logs clients on through Kerberos with the system GSS-API, then protects
 * their messages. Krb5Acceptor holds one acceptor context. It answers the first client token with
 * the AP-REP, answers the logon-data token with a confirmation, and wraps and unwraps message
 * bodies. Krb5Gateway installs scripts on a TestGateway that share one State: Config names the
 * mechanism, the SSO relay makes an acceptor per connection at Assign, and Connect, Start and
 * Logoff unprotect requests and protect replies. Findings go to a Krb5Seen list that seen() copies
 * under the mutex. Krb5Candidate offers the same acceptor as a ZbnegoCandidate.
 */
#include "peer/krb5_gateway.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <cstring>
#include <map>
#include <mutex>

#include "peer/sso_relay.h"

namespace zbpeer {

// OID bytes that the Config reply advertises and the made-up AP-REP frames. In both places their
// count is written just before them.
const Bytes kKrb5Oid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};

namespace {

constexpr uint16_t kFlavorSecurityPolicy = 206;
// A protected message keeps its first 24 bytes readable; only what follows them is wrapped or
// unwrapped.
constexpr size_t kClearPrefix = 24;  // message header bytes that travel in the clear
// The token header is 16 bytes, as serverToken writes it: 4 fixed bytes, a 4-byte length, a flag
// byte, 4 capability bytes and 3 zeros.
constexpr size_t kHeader = 16;
constexpr size_t kPadding = 8;
// sizeof counts the terminating NUL, so the confirmation body sent is 25 bytes.
constexpr char kConfirmation[] = "Authentication succeeds!";

void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The Kerberos-form header of a token the gateway writes, and the body after it.
Bytes serverToken(uint8_t msgType, uint8_t byteVar, uint8_t flag, uint32_t capabilities, const Bytes& body) {
    Bytes token = {2, msgType, byteVar, 1};
    put32(token, static_cast<uint32_t>(body.size()));
    token.push_back(flag);
    put32(token, capabilities);
    token.insert(token.end(), 3, 0);
    append(token, body);
    return token;
}

// The body of a client token whose header names `msgType` and `byteVar`; the header's length
// decides how much follows (a first token carries the library's trailer after it).
std::optional<Bytes> clientBody(std::span<const uint8_t> token, uint8_t msgType, uint8_t byteVar, bool exact) {
    // A client token needs a full 16-byte header, a first byte of at least 2, the expected message
    // type and variant, and 0 in byte 3.
    if (token.size() < kHeader || token[0] < 2 || token[1] != msgType || token[2] != byteVar || token[3] != 0) {
        return std::nullopt;
    }
    const uint32_t length = get32(token.data() + 4);
    // The stated length must fit in the token. With exact set, it must also use every remaining
    // byte; for example, a 40-byte token stating 20 passes only when exact is false.
    if (length > token.size() - kHeader || (exact && length != token.size() - kHeader)) return std::nullopt;
    return Bytes(token.begin() + kHeader, token.begin() + kHeader + length);
}

// Copies the GSS buffer before releasing it, so callers never hold memory the GSS library owns. It
// releases the buffer even when the value is null.
Bytes takeBuffer(gss_buffer_desc& buffer) {
    Bytes bytes;
    if (buffer.value != nullptr) {
        const auto* start = static_cast<const uint8_t*>(buffer.value);
        bytes.assign(start, start + buffer.length);
    }
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &buffer);
    return bytes;
}

// gss_display_status may yield several messages, one per call while the context stays nonzero.
// They are joined with "; ".
std::string statusText(OM_uint32 status, int type) {
    std::string text;
    OM_uint32 context = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc part{0, nullptr};
        if (GSS_ERROR(gss_display_status(&minor, status, type, GSS_C_NO_OID, &context, &part))) break;
        const Bytes bytes = takeBuffer(part);
        if (!text.empty()) text += "; ";
        text.append(bytes.begin(), bytes.end());
    } while (context != 0);
    return text;
}

// The body length is split across the message header: its high 16 bits go in bytes 3 and 4, its
// low 16 bits in bytes 8 and 9. For example, 70000 (0x00011170) gives 00 01 and 11 70.
void setBodyLength(Bytes& message) {
    const uint32_t length = static_cast<uint32_t>(message.size() - kMessageHeaderSize);
    message[3] = static_cast<uint8_t>(length >> 24);
    message[4] = static_cast<uint8_t>(length >> 16);
    message[8] = static_cast<uint8_t>(length >> 8);
    message[9] = static_cast<uint8_t>(length);
}

}  // namespace

std::string krb5SystemStatusText(uint32_t minor) { return statusText(minor, GSS_C_MECH_CODE); }

Krb5Acceptor::Krb5Acceptor(const Krb5GatewayOptions& options) : m_options(options) {}

// The context and credential are released only if they were ever created.
Krb5Acceptor::~Krb5Acceptor() {
    OM_uint32 minor = 0;
    if (m_context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &m_context, nullptr);
    if (m_cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &m_cred);
}

// Padding is on when the server flag's low bit is clear; for example, flag 0 pads and flag 1 does
// not.
bool Krb5Acceptor::padded() const { return (m_options.serverFlag & 0x01) == 0; }

namespace {

// What an impostor sends for the AP-REP. The made-up one has the framing of a real one (the
// token header with the mechanism and the AP-REP's token id, then an AP-REP's outer tags) and
// an encrypted part that no key opens.
Bytes impostorReply(Krb5Impostor impostor, uint8_t flag) {
    switch (impostor) {
        case Krb5Impostor::ConfirmationForApRep:
            // Sends the confirmation token, message type 4 with capabilities 0, where the AP-REP
            // should be.
            return serverToken(2, 4, flag, 0, Bytes(kConfirmation, kConfirmation + sizeof kConfirmation));
        case Krb5Impostor::MadeUpApRep: {
            // 64 filler bytes that no key opens, placed after fixed outer tags and followed by
            // three more filler bytes.
            Bytes encrypted(64, 0xA5);
            Bytes apRep = {0x6f, 0x5c, 0x30, 0x5a, 0xa0, 0x03, 0x02, 0x01, 0x05, 0xa1, 0x03, 0x02, 0x01, 0x0f,
                           0xa2, 0x4e, 0x30, 0x4c, 0xa0, 0x03, 0x02, 0x01, 0x12, 0xa2, 0x45, 0x04, 0x43};
            append(apRep, encrypted);
            apRep.resize(apRep.size() + 3, 0x5A);
            // The inner part is the mechanism OID item, a two-byte token id, then the AP-REP. It
            // is framed with a single length byte.
            Bytes inner = {0x06, static_cast<uint8_t>(kKrb5Oid.size())};
            append(inner, kKrb5Oid);
            append(inner, {0x02, 0x00});
            append(inner, apRep);
            // Built up rather than from a two-byte list, whose growth GCC 12 at -O3 misreads as
            // a write out of bounds.
            Bytes framed;
            framed.reserve(2 + inner.size());
            framed.push_back(0x60);
            framed.push_back(static_cast<uint8_t>(inner.size()));
            append(framed, inner);
            return serverToken(2, 1, flag, 2, framed);
        }
        // Claims capability 2 in the header but carries no AP-REP at all.
        case Krb5Impostor::CapabilityWithoutApRep:
            return serverToken(2, 1, flag, 2, {});
        case Krb5Impostor::None:
            break;
    }
    return {};
}

}  // namespace

Bytes Krb5Acceptor::accept(std::span<const uint8_t> token, Krb5Seen& entry) {
    const std::optional<Bytes> apReq = clientBody(token, 1, 1, false);
    if (!apReq) {
        entry.acceptError = "bad first token";
        return {};
    }
    // The impostor check comes after the first token is parsed, so a malformed token is still
    // refused. An impostor never touches GSS.
    if (m_options.impostor != Krb5Impostor::None) return impostorReply(m_options.impostor, m_options.serverFlag);
    OM_uint32 minor = 0;
    // The credential is acquired from the configured keytab on first use and reused by later
    // accepts on this acceptor.
    if (m_cred == GSS_C_NO_CREDENTIAL) {
        gss_key_value_element_desc element{"keytab", m_options.keytab.c_str()};
        gss_key_value_set_desc store{1, &element};
        const OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                                      GSS_C_ACCEPT, &store, &m_cred, nullptr, nullptr);
        if (GSS_ERROR(major)) {
            entry.acceptError = statusText(major, GSS_C_GSS_CODE) + ": " + statusText(minor, GSS_C_MECH_CODE);
            return {};
        }
    }
    // The token is copied into a mutable buffer because gss_buffer_desc points to non-const data.
    Bytes input = *apReq;
    gss_buffer_desc in{input.size(), input.data()};
    gss_buffer_desc out{0, nullptr};
    gss_name_t source = GSS_C_NO_NAME;
    OM_uint32 flags = 0;
    gss_cred_id_t delegated = GSS_C_NO_CREDENTIAL;
    const OM_uint32 major = gss_accept_sec_context(&minor, &m_context, m_cred, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                                   &source, nullptr, &out, &flags, nullptr, &delegated);
    // The output is taken before the error check so its buffer is released on both paths.
    Bytes apRep = takeBuffer(out);
    if (GSS_ERROR(major)) {
        entry.acceptError = statusText(major, GSS_C_GSS_CODE) + ": " + statusText(minor, GSS_C_MECH_CODE);
        return {};
    }
    // accepted is set only on GSS_S_COMPLETE. A continue-needed status still returns the reply
    // token, but with accepted false.
    entry.accepted = major == GSS_S_COMPLETE;
    entry.mutual = (flags & GSS_C_MUTUAL_FLAG) != 0;
    // Delegation is recorded only when both the credential and the flag are present. The
    // credential is released at once, since only the fact of delegation is kept.
    entry.delegated = delegated != GSS_C_NO_CREDENTIAL && (flags & GSS_C_DELEG_FLAG) != 0;
    if (delegated != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &delegated);
    if (source != GSS_C_NO_NAME) {
        gss_buffer_desc name{0, nullptr};
        if (!GSS_ERROR(gss_display_name(&minor, source, &name, nullptr))) {
            const Bytes text = takeBuffer(name);
            entry.initiator.assign(text.begin(), text.end());
        }
        gss_release_name(&minor, &source);
    }
    return serverToken(2, 1, m_options.serverFlag, m_options.capabilities, apRep);
}

// Needs an established context and an exact body. When padding is on, the last 8 bytes are checked
// for zeros and stripped before gss_unwrap; otherwise zeroPadding is left untouched.
std::optional<Bytes> Krb5Acceptor::unwrap(std::span<const uint8_t> token, int* conf, bool* zeroPadding) {
    std::optional<Bytes> body = clientBody(token, 3, 255, true);
    if (!body || m_context == GSS_C_NO_CONTEXT) return std::nullopt;
    if (padded()) {
        if (body->size() < kPadding) return std::nullopt;
        *zeroPadding = std::all_of(body->end() - kPadding, body->end(), [](uint8_t b) { return b == 0; });
        body->resize(body->size() - kPadding);
    }
    gss_buffer_desc in{body->size(), body->data()};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_unwrap(&minor, m_context, &in, &out, conf, nullptr);
    Bytes clear = takeBuffer(out);
    if (GSS_ERROR(major)) return std::nullopt;
    return clear;
}

Bytes Krb5Acceptor::logonData(std::span<const uint8_t> token, Krb5Seen& entry) {
    // The logon-data token must have message type 1, variant 5, and no trailing bytes.
    const std::optional<Bytes> body = clientBody(token, 1, 5, true);
    if (!body) return {};
    if (m_options.impostor != Krb5Impostor::None) {
        // The impostor records an empty value to show that the logon data arrived, and still
        // confirms.
        entry.logonData = Bytes();  // arrived, but the impostor cannot open it
        return serverToken(2, 4, m_options.serverFlag, 0, Bytes(kConfirmation, kConfirmation + sizeof kConfirmation));
    }
    int conf = 0;
    bool zeroPadding = false;
    const std::optional<Bytes> clear = unwrap(*body, &conf, &zeroPadding);
    // Logon data that was wrapped without confidentiality is refused.
    if (!clear || conf == 0) return {};
    entry.logonData = *clear;
    return serverToken(2, 4, m_options.serverFlag, 0, Bytes(kConfirmation, kConfirmation + sizeof kConfirmation));
}

Bytes Krb5Acceptor::wrap(const Bytes& clear) {
    Bytes part = clear;
    gss_buffer_desc in{part.size(), part.data()};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 minor = 0;
    // Confidentiality is always requested. On error the result is empty, with no token header.
    const OM_uint32 major = gss_wrap(&minor, m_context, 1, GSS_C_QOP_DEFAULT, &in, nullptr, &out);
    Bytes wrapped = takeBuffer(out);
    if (GSS_ERROR(major)) return {};
    // Padding is added after wrapping, the mirror of unwrap stripping it before unwrapping.
    if (padded()) wrapped.insert(wrapped.end(), kPadding, 0);
    return serverToken(3, 255, m_options.serverFlag, 0, wrapped);
}

namespace {

class Krb5Candidate : public ZbnegoCandidate {
public:
    Krb5Candidate(const Krb5GatewayOptions& options, std::shared_ptr<Krb5Seen> seen)
        : m_acceptor(options), m_seen(std::move(seen)), m_takesLogonData((options.capabilities & 2) != 0) {}

    // The first call accepts the context. When capability bit 2 is set, the second call takes the
    // logon data. Any other call returns nullopt. The negotiation is established after the first
    // step when no logon data is expected, and after the second otherwise.
    std::optional<Bytes> step(const Bytes& token) override {
        Bytes reply;
        if (m_steps++ == 0) {
            reply = m_acceptor.accept(token, *m_seen);
            m_established = !reply.empty() && m_seen->accepted && !m_takesLogonData;
        } else if (m_takesLogonData && m_steps == 2) {
            reply = m_acceptor.logonData(token, *m_seen);
            m_established = !reply.empty();
        }
        if (reply.empty()) return std::nullopt;
        return reply;
    }

    bool established() const override { return m_established; }

    std::optional<Bytes> unwrap(const Bytes& token) override {
        // The candidate sees no message header, so each request is recorded as protected, with
        // kind 0.
        Krb5Seen::Request entry{0, true, false, 0, false};
        std::optional<Bytes> clear = m_acceptor.unwrap(token, &entry.confidentiality, &entry.zeroPadding);
        entry.unwrapped = clear.has_value();
        m_seen->requests.push_back(entry);
        return clear;
    }

    Bytes wrap(const Bytes& clear) override { return m_acceptor.wrap(clear); }

private:
    Krb5Acceptor m_acceptor;
    std::shared_ptr<Krb5Seen> m_seen;
    bool m_takesLogonData;
    int m_steps = 0;
    bool m_established = false;
};

}  // namespace

std::unique_ptr<ZbnegoCandidate> makeKrb5Candidate(const Krb5GatewayOptions& options,
                                                   std::shared_ptr<Krb5Seen> seen) {
    return std::make_unique<Krb5Candidate>(options, std::move(seen));
}

struct Krb5Gateway::State {
    Krb5GatewayOptions options;
    mutable std::mutex mutex;
    struct Connection {
        std::unique_ptr<Krb5Acceptor> acceptor;
        size_t seenIndex = 0;
    };
    // Connections are keyed by connection index. seenIndex points into seen, so a connection's
    // findings stay in one entry even while other connections add theirs.
    std::map<int, Connection> connections;
    // Entries are reached by index, not by reference, because emplace_back may move them as the
    // vector grows.
    std::vector<Krb5Seen> seen;

    // The Assign: the AP-REQ behind the client's first header; answers the gateway's first
    // reply, or nothing when the acceptor refuses.
    Bytes accept(int index, std::span<const uint8_t> token) {
        std::lock_guard lock(mutex);
        // A second Assign on the same connection replaces its acceptor and starts a new entry in
        // seen.
        Connection& connection = connections[index];
        connection.acceptor = std::make_unique<Krb5Acceptor>(options);
        connection.seenIndex = seen.size();
        seen.emplace_back();
        return connection.acceptor->accept(token, seen.back());
    }

    // The SSO with the logon-data message: its wrap token unwrapped, then the confirmation.
    Bytes logonData(int index, std::span<const uint8_t> token) {
        std::lock_guard lock(mutex);
        auto found = connections.find(index);
        // An unknown connection gives an empty answer, which the relay turns into a refusal.
        if (found == connections.end()) return {};
        return found->second.acceptor->logonData(token, seen[found->second.seenIndex]);
    }

    std::optional<Bytes> clearRequest(const ReceivedMessage& request) {
        std::lock_guard lock(mutex);
        auto found = connections.find(request.connectionIndex);
        if (found == connections.end()) return std::nullopt;
        Krb5Seen::Request entry{request.header.kind, request.header.isProtected(), false, 0, false};
        auto record = [&] { seen[found->second.seenIndex].requests.push_back(entry); };
        // An unprotected request is recorded and passed through unchanged.
        if (!entry.wasProtected) {
            record();
            return request.message;
        }
        // A protected message shorter than the clear prefix is recorded and refused without trying
        // to unwrap it.
        if (request.message.size() < kClearPrefix) {
            record();
            return std::nullopt;
        }
        const std::optional<Bytes> clearPart =
            found->second.acceptor->unwrap(std::span<const uint8_t>(request.message).subspan(kClearPrefix),
                                           &entry.confidentiality, &entry.zeroPadding);
        entry.unwrapped = clearPart.has_value();
        record();
        if (!clearPart) return std::nullopt;
        // The clear prefix is joined to the unwrapped body, and the protected bit in byte 1 is
        // cleared.
        Bytes clear(request.message.begin(), request.message.begin() + kClearPrefix);
        append(clear, *clearPart);
        clear[1] &= static_cast<uint8_t>(~kClassProtectedBit);
        return clear;
    }

    Bytes protect(int index, const Bytes& clearMessage) {
        std::lock_guard lock(mutex);
        auto found = connections.find(index);
        // A reply for an unknown connection goes out clear.
        if (found == connections.end()) return clearMessage;
        const Bytes token =
            found->second.acceptor->wrap(Bytes(clearMessage.begin() + kClearPrefix, clearMessage.end()));
        if (token.empty()) return {};
        Bytes message(clearMessage.begin(), clearMessage.begin() + kClearPrefix);
        append(message, token);
        // The protected bit is set, and the body length is rewritten because the wrapped body is
        // longer than the clear one.
        message[1] |= kClassProtectedBit;
        setBodyLength(message);
        return message;
    }

    Bytes answer(const ReceivedMessage& request, const Bytes& parcels) {
        ReceivedMessage clear = request;
        // The reply is built from a copy with the protected bit cleared, so replyTo writes a clear
        // reply. It is wrapped afterwards only if the request was protected.
        clear.header.messageClass &= static_cast<uint8_t>(~kClassProtectedBit);
        const Bytes reply = replyTo(clear, parcels);
        return request.header.isProtected() ? protect(request.connectionIndex, reply) : reply;
    }
};

// Each script captures its own copy of the shared pointer, so the State lives as long as any
// installed script.
Krb5Gateway::Krb5Gateway(TestGateway& gateway, Krb5GatewayOptions options) : m_state(std::make_shared<State>()) {
    m_state->options = std::move(options);
    std::shared_ptr<State> state = m_state;

    gateway.setScript(kConfig, Script{[state](const ReceivedMessage& request) {
        const Krb5GatewayOptions& o = state->options;
        // The Config reply carries three parcels: the session's config response, the gateway
        // config naming negoMech, and an auth-mech parcel that lists the Kerberos OID.
        Bytes parcels = buildParcel(kFlavorConfigResp, configResponseBody(o.session));
        Bytes gtw;
        put32(gtw, 1);
        put16(gtw, 12);
        put16(gtw, 5);
        gtw.push_back(o.session.negoMech);
        append(parcels, buildParcel(kFlavorGtwConfig, gtw));
        Bytes mech;
        put32(mech, 1);
        put32(mech, static_cast<uint32_t>(kKrb5Oid.size()));
        append(mech, kKrb5Oid);
        put16(mech, 16);  // gateway default mechanism
        put16(mech, 12);
        put32(mech, 1);
        put32(mech, 1);
        append(parcels, buildParcel(kFlavorAuthMech, mech));
        return replyTo(request, parcels);
    }});

    // The Assign's token is the first of the context, later SSO tokens carry the logon data;
    // either refusal is 8018.
    SsoRelay relay = sessionRelay(state->options.session);
    // Both relay steps turn an empty acceptor answer into the same refusal text, which is sent
    // with code 8018.
    relay.assignStep = [state](int connection, const Bytes& token) {
        Bytes answer = state->accept(connection, token);
        return answer.empty() ? SsoStepAnswer{{}, "Single sign-on refused."} : SsoStepAnswer{std::move(answer), ""};
    };
    relay.ssoStep = [state](int connection, const Bytes& token) {
        Bytes answer = state->logonData(connection, token);
        return answer.empty() ? SsoStepAnswer{{}, "Single sign-on refused."} : SsoStepAnswer{std::move(answer), ""};
    };
    relay.ssoRefusalCode = 8018;
    installSsoRelay(gateway, std::move(relay));

    gateway.setScript(kConnect, Script{[state](const ReceivedMessage& request) {
        // A protected request that cannot be unwrapped gets failure 8019 in a clear reply.
        if (!state->clearRequest(request)) {
            return replyTo(request, failureParcel(8019, "The message could not be unprotected."));
        }
        Bytes reply = successParcel();
        if (const auto& policy = state->options.securityPolicy) {
            // When configured, a security-policy parcel follows the success parcel: the two policy
            // bytes, two zero bytes, then a zero 32-bit word.
            Bytes body = {policy->first, policy->second, 0, 0};
            put32(body, 0);
            append(reply, buildParcel(kFlavorSecurityPolicy, body));
        }
        return state->answer(request, reply);
    }});

    // Start and Logoff share this handler: they are unprotected, answered with plain success, and
    // protected again when the request was protected.
    auto plainSuccess = [state](const ReceivedMessage& request) {
        if (!state->clearRequest(request)) {
            return replyTo(request, failureParcel(8019, "The message could not be unprotected."));
        }
        return state->answer(request, successParcel());
    };
    gateway.setScript(kStart, Script{plainSuccess});
    gateway.setScript(kLogoff, Script{plainSuccess});
}

Krb5Gateway::~Krb5Gateway() = default;

// Returns a copy made under the lock, so a caller can read it while connections keep adding
// entries.
std::vector<Krb5Seen> Krb5Gateway::seen() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->seen;
}

}  // namespace zbpeer
