/*
 * Installs scripts on a TestGateway that run the security library's ZB2 acceptor against the
 * driver. The Config reply lists the mechanisms, and the SSO relay passes each Assign and SSO
 * token to zbgss_accept_sec_context. Connect, Logoff, Start and Continue requests are unwrapped
 * before they are answered, and the replies to protected requests are wrapped. A shared State
 * holds one acceptor context per connection index, the log of what was seen and the last protected
 * request, and its mutex guards all of them. Every script lambda holds a shared_ptr to that State,
 * so it lives as long as any script does. A connection needs a token accepted before clearRequest
 * or protect can use its context; without one, protected requests are refused and replies go out
 * unprotected.
 */
#include "peer/zb2_gateway.h"

#include <cstring>

#include "peer/sso_relay.h"
#include "zbgss/api.h"

namespace zbpeer {

const Bytes kZb2Oid = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x81, 0xfd, 0x59, 0x01, 0x01, 0x01, 0x09};

namespace {

constexpr uint16_t kFlavorLogon = 36;
constexpr uint16_t kFlavorSecurityPolicy = 206;
// The rest of the 52-byte header and the whole body are what wrap and unwrap carry as the
// protected part.
constexpr size_t kClearPrefix = 24;  // header bytes that travel in the clear

// Big-endian, high byte first, as put32 below.
void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Copies out the library's buffer, then releases it on every path, the error path included; a null
// value gives empty bytes.
Bytes takeBuffer(zbgss_buffer_desc& buffer) {
    Bytes bytes;
    if (buffer.value != nullptr) {
        const auto* start = static_cast<const uint8_t*>(buffer.value);
        bytes.assign(start, start + buffer.length);
    }
    OM_uint32 minor = 0;
    zbgss_release_buffer(&minor, &buffer);
    return bytes;
}

// The body length of a message whose bytes were put together by hand.
void setBodyLength(Bytes& message) {
    // The 32-bit length is split: the high half goes in bytes 3 and 4, the low half in bytes 8 and
    // 9. For example, a 300-byte body (0x0000012C) gives bytes 3 and 4 as 0, byte 8 as 0x01 and
    // byte 9 as 0x2C. The message must already hold a full header.
    const uint32_t length = static_cast<uint32_t>(message.size() - kMessageHeaderSize);
    message[3] = static_cast<uint8_t>(length >> 24);
    message[4] = static_cast<uint8_t>(length >> 16);
    message[8] = static_cast<uint8_t>(length >> 8);
    message[9] = static_cast<uint8_t>(length);
}

}  // namespace

struct Zb2Gateway::State {
    Zb2GatewayOptions options;
    mutable std::mutex mutex;
    // Entries are created by accept and are never removed before the destructor deletes every
    // context.
    std::map<int, zbgss_ctx_id_t> contexts;  // by connection
    // The connection that last sent a token; protectReply wraps with its context.
    int newestConnection = 0;
    std::vector<Zb2Seen> seen;
    std::optional<ReceivedMessage> lastProtected;

    ~State() {
        OM_uint32 minor = 0;
        for (auto& [connection, context] : contexts) zbgss_delete_sec_context(&minor, &context, nullptr);
    }

    // The acceptor's answer to an initiator token (a fresh context on a connection's first).
    Bytes accept(int connection, std::span<const uint8_t> token) {
        std::lock_guard lock(mutex);
        // operator[] inserts a value-initialized handle on a connection's first token; later
        // tokens continue the same context.
        zbgss_ctx_id_t& context = contexts[connection];
        newestConnection = connection;
        Bytes input(token.begin(), token.end());
        zbgss_buffer_desc in{input.size(), input.data()};
        zbgss_buffer_desc out{0, nullptr};
        OM_uint32 minor = 0;
        const OM_uint32 major = zbgss_accept_sec_context(&minor, &context, nullptr, &in, nullptr, nullptr, nullptr,
                                                         &out, nullptr, nullptr, nullptr);
        Bytes answer = takeBuffer(out);
        // An empty answer tells the relay that the token was refused, but the context entry stays
        // in the map.
        if (ZBGSS_ERROR(major)) return {};
        return answer;
    }

    // The clear form of a request (unchanged when it was not protected), recording what was
    // seen; nullopt when the protection token is refused.
    std::optional<Bytes> clearRequest(const ReceivedMessage& request) {
        std::lock_guard lock(mutex);
        Zb2Seen entry{request.header.kind, request.header.isProtected(), false, 0};
        if (!entry.wasProtected) {
            seen.push_back(entry);
            return request.message;
        }
        // Kept before any check, so a request that then fails to unwrap can still be replayed or
        // tampered with.
        lastProtected = request;
        auto found = contexts.find(request.connectionIndex);
        // No context means no token was ever accepted on this connection. A message shorter than
        // the clear prefix has no protected part. Either way the request is logged as not
        // unwrapped.
        if (found == contexts.end() || request.message.size() < kClearPrefix) {
            seen.push_back(entry);
            return std::nullopt;
        }
        Bytes token(request.message.begin() + kClearPrefix, request.message.end());
        zbgss_buffer_desc in{token.size(), token.data()};
        zbgss_buffer_desc out{0, nullptr};
        OM_uint32 minor = 0;
        OM_uint32 qop = 0;
        // The library writes the confidentiality flag straight into the log entry.
        const OM_uint32 major = zbgss_unwrap(&minor, found->second, &in, &out, &entry.confidentiality, &qop);
        Bytes clearPart = takeBuffer(out);
        if (ZBGSS_ERROR(major)) {
            seen.push_back(entry);
            return std::nullopt;
        }
        entry.unwrapped = true;
        seen.push_back(entry);
        Bytes clear(request.message.begin(), request.message.begin() + kClearPrefix);
        append(clear, clearPart);
        // Clears the protected bit in the class byte so the clear copy parses as an unprotected
        // request.
        clear[1] &= static_cast<uint8_t>(~kClassProtectedBit);
        return clear;
    }

    Bytes protect(int connection, const Bytes& clearMessage) {
        std::lock_guard lock(mutex);
        auto found = contexts.find(connection);
        // With no context, the reply leaves unprotected.
        if (found == contexts.end()) return clearMessage;
        Bytes part(clearMessage.begin() + kClearPrefix, clearMessage.end());
        zbgss_buffer_desc in{part.size(), part.data()};
        zbgss_buffer_desc out{0, nullptr};
        OM_uint32 minor = 0;
        int conf = 0;
        // Asks for confidentiality (1) with the default quality of protection (0).
        const OM_uint32 major = zbgss_wrap(&minor, found->second, 1, 0, &in, &conf, &out);
        Bytes token = takeBuffer(out);
        if (ZBGSS_ERROR(major)) return {};
        Bytes message(clearMessage.begin(), clearMessage.begin() + kClearPrefix);
        append(message, token);
        // Pads a short result to a full header so setBodyLength can write its bytes. For example,
        // the 24-byte prefix plus a 20-byte token makes 44 bytes; zero padding brings it to 52,
        // and the body length becomes 0.
        if (message.size() < kMessageHeaderSize) message.resize(kMessageHeaderSize);
        message[1] |= kClassProtectedBit;
        setBodyLength(message);
        return message;
    }

    // The reply to a request, protected when the request was.
    Bytes answer(const ReceivedMessage& request, const Bytes& parcels) {
        // replyTo is given a copy without the protected bit, so the reply is built clear and then
        // wrapped by protect, which sets the bit again.
        ReceivedMessage clear = request;
        clear.header.messageClass &= static_cast<uint8_t>(~kClassProtectedBit);
        const Bytes reply = replyTo(clear, parcels);
        return request.header.isProtected() ? protect(request.connectionIndex, reply) : reply;
    }
};

Zb2Gateway::Zb2Gateway(TestGateway& gateway, Zb2GatewayOptions options)
    : m_state(std::make_shared<State>()) {
    m_state->options = std::move(options);
    std::shared_ptr<State> state = m_state;

    gateway.setScript(kConfig, Script{[state](const ReceivedMessage& request) {
        // The reply is the configuration parcel, then a gateway-config parcel carrying the
        // session's negoMech, then one auth-mech parcel per OID in mechOids order. With an empty
        // mechOids only the first two are sent.
        const Zb2GatewayOptions& o = state->options;
        Bytes parcels = buildParcel(kFlavorConfigResp, configResponseBody(o.session));
        Bytes gtw;
        put32(gtw, 1);
        put16(gtw, 12);  // negotiating-mechanism level
        put16(gtw, 5);
        gtw.push_back(o.session.negoMech);
        append(parcels, buildParcel(kFlavorGtwConfig, gtw));
        for (size_t i = 0; i < o.mechOids.size(); ++i) {
            Bytes mech;
            put32(mech, 1);  // property records follow
            // Each OID goes in with a 32-bit length before it. The last field is 1 only for index
            // 0, and only when markFirstAsDefault is set.
            put32(mech, static_cast<uint32_t>(o.mechOids[i].size()));
            append(mech, o.mechOids[i]);
            put16(mech, 16);  // gateway default mechanism
            put16(mech, 12);
            put32(mech, 1);
            put32(mech, i == 0 && o.markFirstAsDefault ? 1 : 0);
            append(parcels, buildParcel(kFlavorAuthMech, mech));
        }
        return replyTo(request, parcels);
    }});

    // The acceptor answers each token; an SSO request is answered even when it refuses one.
    SsoRelay relay = sessionRelay(state->options.session);
    // An Assign whose token the acceptor refuses gets a refusal text instead of a token.
    relay.assignStep = [state](int connection, const Bytes& token) {
        Bytes answer = state->accept(connection, token);
        return answer.empty() ? SsoStepAnswer{{}, "Single sign-on refused."} : SsoStepAnswer{std::move(answer), ""};
    };
    relay.ssoStep = [state](int connection, const Bytes& token) {
        return SsoStepAnswer{state->accept(connection, token), ""};
    };
    installSsoRelay(gateway, std::move(relay));

    // The Connect: unwrap it, check the credential, answer with the security policy.
    gateway.setScript(kConnect, Script{[state](const ReceivedMessage& request) {
        const std::optional<Bytes> clear = state->clearRequest(request);
        // Unwrap failed, so there is no usable context and the failure is answered clear.
        if (!clear) return replyTo(request, failureParcel(8019, "The message could not be unprotected."));
        const Zb2GatewayOptions& o = state->options;
        // For user u and password p, the logon parcel must be exactly "u","p", with the quotes.
        const std::string expected = "\"" + o.user + "\",\"" + o.password + "\"";
        bool accepted = false;
        auto parcels = splitParcels(std::span<const uint8_t>(*clear).subspan(kMessageHeaderSize));
        if (parcels) {
            for (const Parcel& parcel : *parcels) {
                if (parcel.flavor == kFlavorLogon) {
                    // Each logon parcel overwrites the verdict, so the last one decides. Parcels
                    // that do not split leave the credential refused.
                    accepted = std::string(parcel.data.begin(), parcel.data.end()) == expected;
                }
            }
        }
        if (!accepted) {
            return state->answer(request, failureParcel(8017, "The UserId, Password or Account is invalid."));
        }
        Bytes reply = successParcel();
        if (o.securityPolicy) {
            // Two policy flag bytes and two zero bytes, followed by four more zero bytes from
            // put32.
            Bytes policy = {o.securityPolicy->first, o.securityPolicy->second, 0, 0};
            put32(policy, 0);
            append(reply, buildParcel(kFlavorSecurityPolicy, policy));
        }
        return state->answer(request, reply);
    }});

    auto plainSuccess = [state](const ReceivedMessage& request) {
        if (!state->clearRequest(request)) {
            return replyTo(request, failureParcel(8019, "The message could not be unprotected."));
        }
        return state->answer(request, successParcel());
    };
    gateway.setScript(kLogoff, Script{plainSuccess});
    // Without a requests callback, Start gets a plain Success and Continue keeps whatever script
    // the gateway already had.
    if (!state->options.requests) {
        gateway.setScript(kStart, Script{plainSuccess});
        return;
    }
    auto scripted = [state](const ReceivedMessage& request) {
        const std::optional<Bytes> clear = state->clearRequest(request);
        if (!clear) return replyTo(request, failureParcel(8019, "The message could not be unprotected."));
        ReceivedMessage clearRequest = request;
        clearRequest.message = *clear;
        clearRequest.header.messageClass &= static_cast<uint8_t>(~kClassProtectedBit);
        const Bytes reply = state->options.requests(clearRequest);
        // Only the parcels of the callback's reply are kept; its header is dropped because answer
        // rebuilds one with replyTo. A reply shorter than a header leaves no parcels.
        const Bytes parcels(reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), kMessageHeaderSize)),
                            reply.end());
        return state->answer(request, parcels);
    };
    gateway.setScript(kStart, Script{scripted});
    gateway.setScript(kContinue, Script{scripted});
}

Zb2Gateway::~Zb2Gateway() = default;

std::vector<Zb2Seen> Zb2Gateway::seen() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->seen;
}

std::optional<ReceivedMessage> Zb2Gateway::lastProtected() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->lastProtected;
}

// The lock is released before protect is called, because protect takes the same non-recursive
// mutex itself.
Bytes Zb2Gateway::protectReply(const Bytes& clearMessage) {
    int connection = 0;
    {
        std::lock_guard lock(m_state->mutex);
        connection = m_state->newestConnection;
    }
    return m_state->protect(connection, clearMessage);
}

}  // namespace zbpeer
