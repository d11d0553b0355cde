/*
 * Scripts a test gateway whose logon runs through an LDAP or a JWT acceptor, chosen by the
 * options' mech. The configuration response announces the chosen mechanism, the SSO relay's Assign
 * and SSO steps feed each client token to that connection's acceptor, and Connect, Start and
 * Logoff requests are unwrapped when protected and answered in the same form. All scripts share
 * one State through a shared_ptr, so it lives as long as any script. Its mutex guards the
 * connection table, the request record and the logon data received. A connection's requests are
 * let through only after its logon succeeded.
 */
#include "peer/ldap_jwt_gateway.h"

#include <map>
#include <mutex>

#include "peer/jwt_acceptor.h"
#include "peer/sso_relay.h"

namespace zbpeer {

// DER contents of the two mechanism identifiers; only the one matching options.mech goes out, in
// the authentication-mechanism parcel.
const Bytes kLdapOid = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x81, 0xfd, 0x59, 0x01, 0x01, 0x14};
const Bytes kJwtOid = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x81, 0xfd, 0x59, 0x02, 0x04, 0x82, 0x2e, 0x01, 0x04};

namespace {

constexpr uint16_t kFlavorSecurityPolicy = 206;
constexpr size_t kClearPrefix = 24;  // header bytes that travel in the clear

void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The body length is split: its high 16 bits go to bytes 3 and 4, its low 16 bits to bytes 8 and
// 9; e.g. a 300-byte body writes 00 00 at bytes 3 and 4 and 01 2C at bytes 8 and 9.
void setBodyLength(Bytes& message) {
    const uint32_t length = static_cast<uint32_t>(message.size() - kMessageHeaderSize);
    message[3] = static_cast<uint8_t>(length >> 24);
    message[4] = static_cast<uint8_t>(length >> 16);
    message[8] = static_cast<uint8_t>(length >> 8);
    message[9] = static_cast<uint8_t>(length);
}

// The first token ends with the security library's trailer: the mechanism's OID, then a
// count byte, the trailer's length (4 bytes, big-endian) and version 1.
std::optional<Bytes> withoutTrailer(const Bytes& token) {
    if (token.size() < 8 || token.back() != 1) return std::nullopt;
    // The length field sits in the four bytes before the version byte, and the trailer it measures
    // must begin with 0x06, the DER tag of an object identifier; e.g. a 100-byte token whose field
    // reads 20 gives its first 80 bytes.
    const size_t at = token.size() - 5;
    const size_t length = (size_t{token[at]} << 24) | (size_t{token[at + 1]} << 16) | (size_t{token[at + 2]} << 8) |
                          token[at + 3];
    if (length < 8 || length > token.size() || token[token.size() - length] != 0x06) return std::nullopt;
    return Bytes(token.begin(), token.end() - static_cast<long>(length));
}

}  // namespace

struct LdapJwtGateway::State {
    struct Connection {
        std::unique_ptr<LdapAcceptor> ldap;
        std::unique_ptr<JwtAcceptor> jwt;
        // 0 before the first token, 1 once it was answered, 2 after LDAP token 3 or the JWT, 3
        // after the LDAP logon data; a first token the acceptor refuses, or a refused LDAP token
        // 3, still moves it on.
        int stage = 0;
        // Set only by a logon that passed; clearRequest lets none of the connection's requests
        // through before that.
        bool authenticated = false;
    };

    LdapJwtGatewayOptions options;
    mutable std::mutex mutex;
    std::map<int, Connection> connections;
    // The connection of the latest logon step, the one protectReply wraps for.
    int newestConnection = 0;
    std::vector<LogonSeen> seen;
    // The logon data or bearer token of the latest logon that got that far, whether or not it was
    // then accepted.
    std::string received;

    Bytes wrap(Connection& c, const Bytes& part) {
        // Confidentiality on and qop 0, through whichever acceptor the connection's first token
        // created.
        return c.ldap ? c.ldap->wrap(part, true, 0) : c.jwt->wrap(part, true, 0);
    }
    std::optional<Bytes> unwrap(Connection& c, const Bytes& token) {
        if (c.ldap) return c.ldap->unwrap(token);
        if (c.jwt) return c.jwt->unwrap(token);
        return std::nullopt;
    }

    // The gateway's answer to one initiator token: the reply token, or a refusal text.
    SsoStepAnswer step(int connection, const Bytes& token) {
        std::lock_guard lock(mutex);
        // operator[] makes a stage-0 entry for a connection seen for the first time.
        Connection& c = connections[connection];
        newestConnection = connection;
        Bytes reply;
        const std::string broken = "The logon token is not as expected.";
        if (c.stage == 0) {
            // Both mechanisms strip the security library's trailer from the first token only; a
            // token without a valid trailer leaves the stage at 0.
            const std::optional<Bytes> first = withoutTrailer(token);
            if (!first) return {{}, broken};
            bool answered = false;
            if (options.mech == LogonMech::Ldap) {
                LdapAcceptorOptions o;
                o.capabilities = options.ldapCapabilities;
                c.ldap = std::make_unique<LdapAcceptor>(o);
                answered = c.ldap->answer(*first, reply);
            } else {
                c.jwt = std::make_unique<JwtAcceptor>(JwtAcceptorOptions{});
                answered = c.jwt->answer(*first, reply);
            }
            c.stage = 1;
            return answered ? SsoStepAnswer{reply, ""} : SsoStepAnswer{{}, broken};
        }
        if (c.jwt) {
            // JWT has one more token, the encrypted bearer token; a valid one ends the logon with
            // no reply token, and otherwise checkJwt's refusal text goes back.
            if (c.stage != 1 || !c.jwt->takeEncryptedJwt(token)) return {{}, broken};
            received = c.jwt->bearerToken();
            const JwtVerdict verdict = checkJwt(received, options.jwtCheck);
            if (!verdict.subject) return {{}, verdict.refusal};
            c.authenticated = true;
            c.stage = 2;
            return {{}, ""};
        }
        bool taken = false;
        if (c.stage == 1) {
            // When takeKeys took no logon data (two-message form), the acknowledgement goes back
            // and token 4 is awaited at stage 2; in the single form the logon data came inside
            // token 3 and the check below runs now.
            taken = c.ldap->takeKeys(token, reply);
            c.stage = 2;
            if (taken && c.ldap->logonData().empty()) return {reply, ""};  // two-message form
        } else if (c.stage == 2) {
            taken = c.ldap->takeLogonData(token, reply);
        }
        // A token after a finished logon (stage 3) is refused here too.
        if (!taken) return {{}, broken};
        received = c.ldap->logonData();
        const std::optional<LdapLogon> logon = parseLdapLogonData(received);
        // Both the parse and the match with the configured user and password must pass; either
        // failure gives the same refusal text.
        if (!logon || logon->user != options.user || logon->password != options.password) {
            return {{}, "The UserId, Password or Account is invalid."};
        }
        c.authenticated = true;
        c.stage = 3;
        return {reply, ""};
    }

    // The clear form of a request; nullopt when it was protected and does not unwrap, or
    // when its connection never logged on.
    std::optional<Bytes> clearRequest(const ReceivedMessage& request) {
        std::lock_guard lock(mutex);
        // Each request that reaches a decision is recorded with its kind and whether it came
        // protected, with unwrapped set only when its wrap token opened; a protected message
        // shorter than the clear prefix is refused unrecorded.
        LogonSeen entry{request.header.kind, request.header.isProtected(), false};
        auto found = connections.find(request.connectionIndex);
        if (found == connections.end() || !found->second.authenticated) {
            seen.push_back(entry);
            return std::nullopt;
        }
        if (!entry.wasProtected) {
            seen.push_back(entry);
            // A logged-on connection may also send in the clear; the message passes on unchanged.
            return request.message;
        }
        if (request.message.size() < kClearPrefix) return std::nullopt;
        const std::optional<Bytes> part =
            unwrap(found->second, Bytes(request.message.begin() + kClearPrefix, request.message.end()));
        if (!part) {
            seen.push_back(entry);
            return std::nullopt;
        }
        entry.unwrapped = true;
        seen.push_back(entry);
        // The clear form keeps the 24 header bytes as sent and drops the protected bit in byte 1,
        // so later handling sees an ordinary request.
        Bytes clear(request.message.begin(), request.message.begin() + kClearPrefix);
        append(clear, *part);
        clear[1] &= static_cast<uint8_t>(~kClassProtectedBit);
        return clear;
    }

    Bytes protect(int connection, const Bytes& clearMessage) {
        std::lock_guard lock(mutex);
        auto found = connections.find(connection);
        // A connection that never stepped gets its reply in the clear.
        if (found == connections.end()) return clearMessage;
        Bytes message(clearMessage.begin(), clearMessage.begin() + kClearPrefix);
        append(message, wrap(found->second, Bytes(clearMessage.begin() + kClearPrefix, clearMessage.end())));
        message[1] |= kClassProtectedBit;
        // The wrap token changes the body's size, so the length fields are rewritten after it.
        setBodyLength(message);
        return message;
    }

    Bytes answer(const ReceivedMessage& request, const Bytes& parcels) {
        ReceivedMessage clear = request;
        // The reply is built from a copy of the request with the protected bit cleared, and it is
        // wrapped only if the request itself came protected.
        clear.header.messageClass &= static_cast<uint8_t>(~kClassProtectedBit);
        const Bytes reply = replyTo(clear, parcels);
        return request.header.isProtected() ? protect(request.connectionIndex, reply) : reply;
    }
};

LdapJwtGateway::LdapJwtGateway(TestGateway& gateway, LdapJwtGatewayOptions options)
    : m_state(std::make_shared<State>()) {
    m_state->options = std::move(options);
    std::shared_ptr<State> state = m_state;

    // Configuration response: the session's own parcel, the gateway configuration with the
    // negotiating-mechanism byte and the identity provider feature, and an
    // authentication-mechanism parcel naming only the chosen identifier.
    gateway.setScript(kConfig, Script{[state](const ReceivedMessage& request) {
        const LdapJwtGatewayOptions& o = state->options;
        Bytes parcels = buildParcel(kFlavorConfigResp, configResponseBody(o.session));
        Bytes gtw;
        put32(gtw, 1);
        put16(gtw, 12);  // negotiating-mechanism level
        put16(gtw, 5);
        gtw.push_back(o.session.negoMech);
        appendIdentityProviderFeature(gtw, o.session);
        append(parcels, buildParcel(kFlavorGtwConfig, gtw));
        const Bytes& oid = o.mech == LogonMech::Ldap ? kLdapOid : kJwtOid;
        Bytes mech;
        put32(mech, 1);
        put32(mech, static_cast<uint32_t>(oid.size()));
        append(mech, oid);
        put16(mech, 16);  // the gateway's default mechanism
        put16(mech, 12);
        put32(mech, 1);
        put32(mech, 1);
        append(parcels, buildParcel(kFlavorAuthMech, mech));
        return replyTo(request, parcels);
    }});

    // The acceptor's refusals: 8018 on the Assign, 8017 on a later SSO (the relay's codes).
    SsoRelay relay = sessionRelay(state->options.session);
    // Assign and SSO share one step function; the connection's stage, not the message kind,
    // decides which token is expected.
    relay.assignStep = relay.ssoStep = [state](int connection, const Bytes& token) {
        return state->step(connection, token);
    };
    installSsoRelay(gateway, std::move(relay));

    gateway.setScript(kConnect, Script{[state](const ReceivedMessage& request) {
        // A request from a connection that has not logged on, or whose wrap token does not open,
        // gets failure 8019.
        if (!state->clearRequest(request)) {
            return replyTo(request, failureParcel(8019, "The message could not be unprotected."));
        }
        Bytes reply = successParcel();
        // With a security policy set, Connect's success also carries it: the two policy bytes, two
        // zero bytes and a four-byte zero.
        if (state->options.securityPolicy) {
            Bytes policy = {state->options.securityPolicy->first, state->options.securityPolicy->second, 0, 0};
            put32(policy, 0);
            append(reply, buildParcel(kFlavorSecurityPolicy, policy));
        }
        return state->answer(request, reply);
    }});

    // Start and Logoff share this handling: the same check as Connect, then a success parcel
    // answered in the request's own form.
    auto plainSuccess = [state](const ReceivedMessage& request) {
        if (!state->clearRequest(request)) {
            return replyTo(request, failureParcel(8019, "The message could not be unprotected."));
        }
        return state->answer(request, successParcel());
    };
    gateway.setScript(kStart, Script{plainSuccess});
    gateway.setScript(kLogoff, Script{plainSuccess});
}

LdapJwtGateway::~LdapJwtGateway() = default;

std::vector<LogonSeen> LdapJwtGateway::seen() const {
    // The copy is taken under the mutex that the scripts hold while they add entries.
    std::lock_guard lock(m_state->mutex);
    return m_state->seen;
}

std::string LdapJwtGateway::received() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->received;
}

Bytes LdapJwtGateway::protectReply(const Bytes& clearMessage) {
    int connection = 0;
    {
        std::lock_guard lock(m_state->mutex);
        connection = m_state->newestConnection;
    }
    return m_state->protect(connection, clearMessage);
}

}  // namespace zbpeer
