/*
 * Plays the acceptor side of a JWT logon, with its own small DER reader and writer in jwtder.
 * answer must be called first: it checks the client's header, keeps its flags, and gets a
 * Diffie-Hellman group and public key from the embedded reference acceptor by sending it a ZB2
 * offer. It returns these as the server token. takeEncryptedJwt then checks the next client token
 * against the same flags and hands the client's key to the reference acceptor. It unwraps the
 * payload through that acceptor and keeps the bearer token and the optional extra logon data.
 */
#include "peer/jwt_acceptor.h"

namespace zbpeer {

namespace jwtder {

// Lengths below 0x80 take one byte. Longer ones use 0x80 or'd with the count of minimal big-endian
// length bytes that follow; for example, 300 bytes gives 0x82 0x01 0x2C. The tag is always a
// single byte.
Bytes tlv(uint8_t tag, const Bytes& value) {
    Bytes out{tag};
    const size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        Bytes len;
        for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Writes all eight bytes, then strips a leading 0x00 or 0xFF as long as the next byte's top bit
// still carries the sign. For example, 5 becomes 05, 128 stays 00 80, and -1 becomes FF.
Bytes integer(int64_t value) {
    Bytes out;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
    while (out.size() > 1 && ((out[0] == 0 && (out[1] & 0x80) == 0) || (out[0] == 0xFF && (out[1] & 0x80) != 0))) {
        out.erase(out.begin());
    }
    return out;
}

// Reads one-byte tags and definite lengths, with at most 4 long-form length bytes. A zero
// long-form count is refused, as is any item that runs past the end. Each item's contents are
// copied out.
std::optional<std::vector<std::pair<uint8_t, Bytes>>> items(const Bytes& contents) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    size_t at = 0;
    while (at < contents.size()) {
        if (contents.size() - at < 2) return std::nullopt;
        const uint8_t tag = contents[at];
        size_t n = contents[at + 1];
        at += 2;
        if (n & 0x80) {
            const size_t k = n & 0x7F;
            if (k == 0 || k > 4 || contents.size() - at < k) return std::nullopt;
            n = 0;
            for (size_t i = 0; i < k; ++i) n = (n << 8) | contents[at + i];
            at += k;
        }
        if (contents.size() - at < n) return std::nullopt;
        out.emplace_back(tag, Bytes(contents.begin() + static_cast<long>(at), contents.begin() + static_cast<long>(at + n)));
        at += n;
    }
    return out;
}

}  // namespace jwtder

namespace {

using Bytes = std::vector<uint8_t>;
using jwtder::integer;
using jwtder::tlv;

// The token must hold exactly one item, with the given tag and nothing after it.
std::optional<Bytes> only(const Bytes& token, uint8_t tag) {
    auto all = jwtder::items(token);
    if (!all || all->size() != 1 || (*all)[0].first != tag) return std::nullopt;
    return (*all)[0].second;
}

// Sign-extends from the first byte's top bit, so {0xFF, 0x7F} gives -129 and an empty value gives
// 0.
int64_t valueOf(const Bytes& contents) {
    int64_t v = (!contents.empty() && (contents[0] & 0x80)) ? -1 : 0;
    for (uint8_t b : contents) v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | b);
    return v;
}

// Swaps the byte order, so the default capabilities 0x15 go out as 0x15000000, the same form
// answer requires in the client's header.
uint32_t reversed(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

// A header's five INTEGER items; nullopt when they are not exactly [0]..[4].
std::optional<std::vector<int64_t>> headerItems(const Bytes& contents) {
    auto all = jwtder::items(contents);
    if (!all || all->size() != 5) return std::nullopt;
    std::vector<int64_t> values;
    for (size_t i = 0; i < 5; ++i) {
        if ((*all)[i].first != 0xC0 + i || (*all)[i].second.empty()) return std::nullopt;
        values.push_back(valueOf((*all)[i].second));
    }
    return values;
}

uint32_t be32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// The reference acceptor gets its fixed capabilities and the same QOP list as the JWT side, so the
// parcel from qopParcel and the acceptor's wrap tokens agree.
refpeer::Options referenceOptions(const JwtAcceptorOptions& options) {
    refpeer::Options o;
    o.capabilities = 0x15;  // JWT protection: V3 headers, four QOPs, ASN.1 wrap token
    o.qops = options.qops;
    return o;
}

}  // namespace

// m_options is declared before m_peer, so it is built first and referenceOptions can read it.
JwtAcceptor::JwtAcceptor(JwtAcceptorOptions options)
    : m_options(std::move(options)), m_peer(referenceOptions(m_options)) {}

bool JwtAcceptor::answer(const Bytes& clientInfo, Bytes& serverInfo) {
    // [0] { [0] header {1, 1, 0, 0x15000000, flags}, [1] offer }
    const auto outer = only(clientInfo, 0xE0);
    if (!outer) return false;
    auto parts = jwtder::items(*outer);
    // The offer must hold exactly a [0] header and then a [1] item, nothing more.
    if (!parts || parts->size() != 2 || (*parts)[0].first != 0xE0 || (*parts)[1].first != 0xC1) return false;
    const auto h = headerItems((*parts)[0].second);
    if (!h || (*h)[0] != 1 || (*h)[1] != 1 || (*h)[2] != 0 || (*h)[3] != 0x15000000) return false;
    // The client's flags are kept, because takeEncryptedJwt refuses a second token whose flags
    // differ and the reply echoes them.
    m_requestFlags = static_cast<uint8_t>((*h)[4]);

    // The group and public key of the reference acceptor, from its ZB2 answer to an offer
    // without a parcel.
    Bytes zb2Offer = {1, 1, 1, 0, 0, 0, 0, 64, 0, 0, 0, 0x15, 0, 0, 0, 0};
    // The offer is padded with zeros to 80 bytes.
    zb2Offer.resize(80, 0);
    Bytes zb2Answer;
    if (!m_peer.answer(zb2Offer, zb2Answer)) return false;
    // The answer's lengths sit at offsets 20 and 24. P starts at 80, G follows it, and Y follows G
    // with the same length as P.
    const size_t p = be32(&zb2Answer[16 + 4]);
    const size_t g = be32(&zb2Answer[16 + 8]);
    const Bytes P(zb2Answer.begin() + 80, zb2Answer.begin() + static_cast<long>(80 + p));
    Bytes G(zb2Answer.begin() + static_cast<long>(80 + p), zb2Answer.begin() + static_cast<long>(80 + p + g));
    while (G.size() > 1 && G[0] == 0) G.erase(G.begin());
    const Bytes Y(zb2Answer.begin() + static_cast<long>(80 + p + g),
                  zb2Answer.begin() + static_cast<long>(80 + 2 * p + g));

    Bytes header;
    // The reply's header carries the capabilities byte-swapped in item 3 and the client's own
    // flags in item 4.
    const int64_t values[5] = {1, 2, 1, static_cast<int64_t>(reversed(m_options.capabilities)), m_requestFlags};
    header.clear();
    for (uint8_t i = 0; i < 5; ++i) {
        const Bytes item = tlv(static_cast<uint8_t>(0xC0 + i), integer(values[i]));
        header.insert(header.end(), item.begin(), item.end());
    }
    Bytes dh = tlv(0xC0, P);
    for (const Bytes& item : {tlv(0xC1, G), tlv(0xC2, Y)}) dh.insert(dh.end(), item.begin(), item.end());
    // The exchange is [0] INTEGER 0, followed by [1] holding P, G and Y as [0], [1] and [2].
    Bytes exchange = tlv(0xC0, integer(0));
    const Bytes dhSeq = tlv(0xE1, dh);
    exchange.insert(exchange.end(), dhSeq.begin(), dhSeq.end());
    Bytes parcel = refpeer::qopParcel(m_options.qops);
    // alter sees the finished header, exchange and parcel before they are framed, so a test can
    // corrupt any one of them alone.
    if (m_options.alter) m_options.alter(header, exchange, parcel);

    Bytes body = tlv(0xE0, header);
    // An empty QOP parcel drops the [2] item entirely rather than sending it empty.
    for (const Bytes& item : {tlv(0xE1, exchange), parcel.empty() ? Bytes{} : tlv(0xC2, parcel)}) {
        body.insert(body.end(), item.begin(), item.end());
    }
    serverInfo = tlv(0xE1, body);
    return true;
}

bool JwtAcceptor::takeEncryptedJwt(const Bytes& token) {
    // [2] { [0] header {3, 1, 0, 0x01000000, flags}, [1] { [0] 0, [1] { [2] key } }, [2] payload }
    const auto outer = only(token, 0xE2);
    if (!outer) return false;
    auto parts = jwtder::items(*outer);
    if (!parts || parts->size() != 3 || (*parts)[0].first != 0xE0 || (*parts)[1].first != 0xE1 ||
        (*parts)[2].first != 0xC2) {
        return false;
    }
    const auto h = headerItems((*parts)[0].second);
    if (!h || (*h)[0] != 3 || (*h)[1] != 1 || (*h)[2] != 0 || (*h)[3] != 0x01000000 ||
        static_cast<uint8_t>((*h)[4]) != m_requestFlags) {
        return false;
    }
    auto exchange = jwtder::items((*parts)[1].second);
    // The first exchange item must be exactly [0] with the single byte 0, mirroring the exchange
    // that answer sends.
    if (!exchange || exchange->size() != 2 || (*exchange)[0] != std::make_pair(uint8_t{0xC0}, Bytes{0}) ||
        (*exchange)[1].first != 0xE1) {
        return false;
    }
    const auto key = only((*exchange)[1].second, 0xC2);
    // The client's key must be exactly 256 bytes; it goes after a 16-byte ZB2 key-message prefix.
    if (!key || key->size() != 256) return false;
    Bytes zb2Keys = {3, 1, 2, 0, 0, 0, 1, 0};
    zb2Keys.resize(16, 0);
    zb2Keys.insert(zb2Keys.end(), key->begin(), key->end());
    if (!m_peer.takeKeys(zb2Keys)) return false;
    // takeKeys must succeed before unwrap, because the payload is protected with the keys just
    // agreed.
    const std::optional<Bytes> payload = m_peer.unwrap((*parts)[2].second);
    if (!payload) return false;
    const auto inner = only(*payload, 0xE0);
    if (!inner) return false;
    auto fields = jwtder::items(*inner);
    // The payload holds one or two fields: a required [0] bearer token and an optional [1] extra
    // logon data.
    if (!fields || fields->empty() || fields->size() > 2 || (*fields)[0].first != 0xC0) return false;
    m_token.assign((*fields)[0].second.begin(), (*fields)[0].second.end());
    if (fields->size() == 2) {
        if ((*fields)[1].first != 0xC1) return false;
        // m_extra is set only when the second field is present; otherwise it keeps whatever value
        // it had.
        m_extra = std::string((*fields)[1].second.begin(), (*fields)[1].second.end());
    }
    return true;
}

}  // namespace zbpeer
