/*
 * Opens and logs on a database session. openSession checks the security library's version under
 * g_mutexGssInit, discovers addresses and connects, runs the configuration handshake, then calls
 * logOn for any mechanism other than NONE. logOn sets up the security adapter with the mechanism,
 * logon data, charset, host name and credentials, then runs a token exchange: an Assign message
 * carrying the first token, SSO rounds until doGssCall returns an empty token, and finally a
 * Connect message with the credential, session options, connect parameters and client description.
 * Secrets are held in SecretText, which overwrites them before release. Once the connect has
 * succeeded, any failure goes through abandonSession, which closes the socket and calls
 * freeGssMemory.
 */
#include "zembricasql/logon/logon.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <mutex>
#include <string>

#include "platform/byte_reader.h"
#include "zembricasql/connect/config.h"
#include "zembricasql/connect/connect.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/connect/handshake.h"
#include "zembricasql/credentials/browser_auth.h"
#include "zembricasql/credentials/encrypted_password.h"
#include "zembricasql/errors/helpers.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/errors/names.h"
#include "zembricasql/errors/package_tables.h"
#include "zembricasql/wire/parcel.h"
#include "zembricasql/wire/responses.h"
#include "zembricasql/security/security_adapter.h"
#include "zembricasql/errors/stacktrace.h"
#include "zembricasql/transport/transport.h"

namespace zembrica {

// Serialises the security library's version inquiry, whose first call configures the library.
std::mutex g_mutexGssInit;

namespace {

// A text that holds a secret, overwritten before its memory is released.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text) : m_text(std::move(text)) {}
    // The text is overwritten before the std::string member releases its buffer.
    ~SecretText() { wipe(); }
    // Copying is deleted, so each secret lives in one object, and that object wipes it.
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // The old secret is wiped before the new text replaces it.
    SecretText& operator=(std::string text) {
        wipe();
        m_text = std::move(text);
        return *this;
    }
    const std::string& text() const { return m_text; }

private:
    void wipe() {
        // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store.
        if (!m_text.empty()) OPENSSL_cleanse(m_text.data(), m_text.size());
    }
    std::string m_text;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The sizes are compared first, so strncasecmp reads exactly a.size() bytes from each side and
    // needs no terminating NUL. "krb5" matches "KRB5"; "KRB" fails on size against "KRB5".
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A view over the text's own bytes, not a copy, so the text must outlive it.
ByteView textBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// Copies an adapter buffer and hands it back.
Result<std::vector<uint8_t>> takeSecurityBuffer(const zembricaConnection& con, SecurityAdapter& adapter,
                                                SecurityBuffer& buffer) {
    // The bytes are copied before the release hands the buffer back to the adapter. A null value
    // gives an empty vector, and the buffer is still released.
    std::vector<uint8_t> copy;
    if (buffer.value != nullptr) copy.assign(buffer.bytes().begin(), buffer.bytes().end());
    uint32_t minor = 0;
    const uint32_t status = adapter.do_gss_release_buffer(minor, buffer);
    // If the release fails, the copy is dropped and only the security error is returned.
    if (status != 0) return con.makeSecurityError("do_gss_release_buffer", status, minor);
    if (con.hasDebugLog()) debugLog("do_gss_release_buffer SUCCESS");
    return copy;
}

std::string textItemValue(std::string_view text) {
    // At most 500 characters (not bytes): count UTF-8 lead bytes.
    size_t characters = 0;
    size_t end = 0;
    while (end < text.size()) {
        if ((static_cast<uint8_t>(text[end]) & 0xC0) != 0x80) {
            // Only lead bytes are counted, so the check fires at the 501st character and its
            // continuation bytes stay out. For 501 two-byte characters (1002 bytes), the break
            // happens at index 1000 and 1000 bytes are kept.
            if (characters == 500) break;
            ++characters;
        }
        ++end;
    }
    return std::string(text.substr(0, end));
}

// Item layout: u16 id, u16 length, one charset byte, then the text. The length counts the charset
// byte, so "abc" gives 4.
void addTextItem(ByteWriter& out, uint16_t id, std::string_view text) {
    const std::string value = textItemValue(text);
    out.writeU16(id);
    out.writeU16(static_cast<uint16_t>(value.size() + 1));
    out.writeU8(kCharsetCodeUTF8);
    out.writeText(value);
}

// A numeric item: id, length 2, then the value, with no charset byte.
void addU16Item(ByteWriter& out, uint16_t id, uint16_t value) {
    out.writeU16(id);
    out.writeU16(2);
    out.writeU16(value);
}

uint16_t portNumber(const std::string& addressAndPort) {
    Result<uint16_t> port = parse10Uint16(portFromAddr(addressAndPort));
    // A port that does not parse as a decimal uint16 becomes 0.
    return port.ok() ? port.value() : 0;
}

}  // namespace

// Any PCLFAILURE parcel ends the walk with a chained database error. PCLERROR does so only when
// failOnError is set, as it is for the Assign reply. When several SSO response parcels come, the
// last one is used; when there is none, a driver error results.
Result<std::vector<uint8_t>> ssoReplyToken(zembricaConnection& con, ByteView reply, bool failOnError) {
    Result<ParcelList> walked = getParcelHeadersFromMessage(con, reply);
    if (!walked.ok()) return walked.error();
    const ParcelList& parcels = walked.value();
    std::optional<ByteView> kept;
    for (size_t i = 0; i < parcels.size(); ++i) {
        const uint16_t cooked = cookedParcelFlavor(parcels[i]);
        if (con.hasDebugLog()) debugLog("Parcel {} of {} {} {}", i + 1, parcels.size(), flavorName(cooked), cooked);
        if (cooked == flavor::PCLFAILURE || (failOnError && cooked == flavor::PCLERROR)) {
            return con.makeChainedDatabaseError(Error(), parcels[i]);
        }
        if (cooked == flavor::PCLSSORESP) kept = parcels[i];
    }
    if (!kept) return con.makeDriverError(Error(), "The Zembrica Database did not provide the expected SSO Response parcel");
    return ssoResponseToken(con, *kept);
}

namespace {

// The body is a zero byte, the trip number, the token length as u16, then the token. Trip is 0 in
// the Assign message and 2, 4, … in the later SSO rounds.
std::vector<uint8_t> ssoRequestParcel(uint8_t trip, std::span<const uint8_t> token) {
    std::vector<uint8_t> body;
    body.reserve(4 + token.size());
    ByteWriter out(body);
    out.writeU8(0);
    out.writeU8(trip);
    out.writeU16(static_cast<uint16_t>(token.size()));
    out.writeBytes(token);
    return makeParcel(flavor::PCLSSOREQ, {ByteView(body)});
}

// The logon steps after the configuration exchange, for a mechanism other than NONE.
Error logOn(zembricaConnection& con) {
    const ConParams& params = con.m_params;
    // The shared_ptr keeps the same adapter alive for the whole logon.
    std::shared_ptr<SecurityAdapter> adapter = securityAdapter();
    const uint32_t logMask = static_cast<uint32_t>(params.M_uLog);
    uint32_t minor = 0;

    std::vector<uint8_t> mechs;
    // The mechanism records written into mechs are only logged here.
    uint32_t status = adapter->gss_get_available_mechs(&con.m_pSecurity, logMask, minor, mechs, kAvailableMechRecordWidth);
    if (status != 0) return con.makeSecurityError("gss_get_available_mechs", status, minor);
    if (con.hasDebugLog()) {
        debugLog("gss_get_available_mechs SUCCESS uMechDataLength={}", mechs.size());
        debugLogHexDump("abyMechData:", mechs);
    }

    // The mechanism name is made 8 bytes wide with ' ' as filler by fixedWidthBytes.
    const std::vector<uint8_t> mechNameBytes = fixedWidthBytes(params.M_sLogMech, 8, ' ');
    const std::string mechName(mechNameBytes.begin(), mechNameBytes.end());
    if (con.hasDebugLog()) debugLog("sLogMech = [{}] len = {}", mechName, mechName.size());

    // An encrypted-password reference inside the logon data is replaced by the clear password.
    Result<SecretString> resolvedLogonData = DecryptPass(con, params.M_sLogData, false);
    if (!resolvedLogonData.ok()) return resolvedLogonData.error();
    // The clear logon data is moved into a SecretText, so it is wiped on every return path out of
    // logOn.
    SecretText logonData(std::string(view(resolvedLogonData.value())));
    status = adapter->gss_set_user_mech_info(&con.m_pSecurity, logMask, minor, mechName, logonData.text());
    if (status != 0) return con.makeSecurityError("gss_set_user_mech_info", status, minor);
    if (con.hasDebugLog()) debugLog("gss_set_user_mech_info SUCCESS");

    status = adapter->gss_set_mech_char_set(&con.m_pSecurity, minor, kLogonNameCharsetUTF8);
    if (status != 0) return con.makeSecurityError("gss_set_mech_char_set", status, minor);
    if (con.hasDebugLog()) debugLog("gss_set_mech_char_set SUCCESS");

    status = adapter->gss_set_gtw_negomech_level(&con.m_pSecurity, con.m_gtwConfig.m_uNegoMech);
    // This call reports no minor status, so 0 is passed into the error.
    if (status != 0) return con.makeSecurityError("gss_set_gtw_negomech_level", status, 0);
    if (con.hasDebugLog()) debugLog("gss_set_gtw_negomech_level SUCCESS");

    std::string hostName = params.M_sHostName;
    // For KRB5 and ZBNEGO, the name given to gss_init is the first name from a reverse lookup of
    // the peer address, with all trailing dots removed. If the lookup fails or returns no name,
    // M_sHostName is used as it is.
    if (equalsIgnoreCase(params.M_sLogMech, "KRB5") || equalsIgnoreCase(params.M_sLogMech, "ZBNEGO")) {
        const std::string address = con.m_socket->remoteHost();
        // The start time feeds only the timing log.
        const auto start = std::chrono::steady_clock::now();
        Result<std::vector<std::string>> names = resolver()->lookupAddr(address);
        if (con.hasTimingLog()) {
            const std::string outcome = names.ok() ? fmt::format("{} address(es) [{}]", names.value().size(),
                                                                 fmt::join(names.value(), " "))
                                                   : fmt::format("error {}", names.error());
            timingLog("Reverse lookup for {} took {} and returned {}", address, formatElapsed(start), outcome);
        }
        if (names.ok() && !names.value().empty()) {
            hostName = names.value().front();
            while (!hostName.empty() && hostName.back() == '.') hostName.pop_back();
        }
    }
    if (con.hasDebugLog()) debugLog("Using hostname {}", hostName);

    // The user name and password reach gss_init in the form quoteForAdapter gives them; an empty
    // value stays empty.
    const SecretText quotedUser(quoteForAdapter(params.M_sUserName));
    // The password may be a reference to encrypted password files, and nothing else.
    Result<SecretString> resolvedPassword = DecryptPass(con, params.M_sPassword, true);
    if (!resolvedPassword.ok()) return resolvedPassword.error();
    const SecretText password(std::string(view(resolvedPassword.value())));
    const SecretText quotedPassword(quoteForAdapter(password.text()));

    // ZB2 needs both user and password. LDAP accepts non-empty logon data in their place. Other
    // mechanisms are not checked here.
    const bool missing = params.M_sUserName.empty() || password.text().empty();
    if (equalsIgnoreCase(params.M_sLogMech, "ZB2") && missing) {
        return con.makeDriverErrorCode(Error(), 544, "ZB2 logon mechanism requires username and password");
    }
    if (equalsIgnoreCase(params.M_sLogMech, "LDAP") && missing && logonData.text().empty()) {
        return con.makeDriverErrorCode(Error(), 545, "LDAP logon mechanism requires username and password, or logdata");
    }

    status = adapter->gss_init(&con.m_pSecurity, logMask, minor, hostName, quotedUser.text(), quotedPassword.text());
    if (status != 0) return con.makeSecurityError("gss_init", status, minor);
    if (con.hasDebugLog()) debugLog("gss_init SUCCESS");
    // This first result is only logged; the call is made again after the exchange to choose the
    // credential form.
    const int32_t generated = adapter->gss_gen_cred_from_logon(&con.m_pSecurity);
    if (con.hasDebugLog()) debugLog("gss_gen_cred_from_logon returned {}", generated);

    // Assign: the first token; the reply assigns the session number.
    Result<std::vector<uint8_t>> token = doGssCall(con, std::nullopt);
    if (!token.ok()) return token.error();
    {
        // A 32-byte zero Assign parcel and an SSO parcel with trip 0 travel together in one Assign
        // message with request number 0.
        const std::vector<uint8_t> assign = makeParcel(flavor::PCLASSIGN, {ByteView(std::vector<uint8_t>(32, 0))});
        const std::vector<uint8_t> sso = ssoRequestParcel(0, token.value());
        const std::vector<uint8_t> request =
            makeMessage(con, message_class::Request, message_kind::Assign, 0, {ByteView(assign), ByteView(sso)});
        Result<std::vector<uint8_t>> reply = sendAndReceive(con, request);
        if (!reply.ok()) return reply.error();
        // The session number and host ID are taken from the reply before its parcels are checked;
        // parseAssignResponse reports no failure.
        parseAssignResponse(con, reply.value());
        Result<std::vector<uint8_t>> answer = ssoReplyToken(con, reply.value(), true);
        if (!answer.ok()) return answer.error();
        token = doGssCall(con, std::span<const uint8_t>(answer.value()));
        if (!token.ok()) return token.error();
    }

    // SSO rounds while this side has something to say.
    for (unsigned trip = 2; !token.value().empty(); trip += 2) {
        const std::vector<uint8_t> sso = ssoRequestParcel(static_cast<uint8_t>(trip), token.value());
        const std::vector<uint8_t> request = makeMessage(con, message_class::Request, message_kind::SSO, 0, {ByteView(sso)});
        Result<std::vector<uint8_t>> reply = sendAndReceive(con, request);
        if (!reply.ok()) return reply.error();
        Result<std::vector<uint8_t>> answer = ssoReplyToken(con, reply.value(), false);
        if (!answer.ok()) return answer.error();
        token = doGssCall(con, std::span<const uint8_t>(answer.value()));
        if (!token.ok()) return token.error();
    }

    SecurityBuffer nameBuffer;
    status = adapter->gss_get_actual_mech_name(&con.m_pSecurity, logMask, minor, nameBuffer);
    if (status != 0) return con.makeSecurityError("gss_get_actual_mech_name", status, minor);
    if (con.hasDebugLog()) debugLog("gss_get_actual_mech_name SUCCESS");
    // The actual mechanism name is copied and released, and is used only for the log.
    Result<std::vector<uint8_t>> actualName = takeSecurityBuffer(con, *adapter, nameBuffer);
    if (!actualName.ok()) return actualName.error();
    if (con.hasDebugLog()) debugLogHexDump("abyMechName:", actualName.value());

    const bool generatedCredentials = adapter->gss_gen_cred_from_logon(&con.m_pSecurity) > 0;
    // composeCredString is given the outcome of the second gss_gen_cred_from_logon call along with
    // user, password and account.
    const SecretText credentials(composeCredString(generatedCredentials, params.M_sUserName, password.text(),
                                                   params.M_sAccount));
    if (con.hasDebugLog()) {
        // The credential is printed as asterisks, never as its text.
        debugLog("gss_gen_cred_from_logon returned {}, bGeneratedCredentials={}, sCredentials={}",
                 generatedCredentials ? 1 : 0, generatedCredentials, "********");
    }

    // Connect: the credential, session options, connect parameters and the client description.
    std::vector<std::vector<uint8_t>> parcels;
    // The logon parcel is pushed first, so parcels.front() is the one cleansed once the message
    // has been built. The whole request, which holds a copy of it, is cleansed after the send.
    parcels.push_back(makeParcel(flavor::PCLLOGON, {textBytes(credentials.text())}));
    parcels.push_back(composeSessionOptionsParcel(con));
    parcels.push_back(composeConnectParcel(con));
    const uint8_t attributesSupport = con.m_config.M_uClientAttributesParcelSupport;
    // M_uClientAttributesParcelSupport 0 sends only client data, 1 sends both parcels, and 2 or
    // more sends only client attributes.
    if (attributesSupport < 2) parcels.push_back(composeClientDataParcel(con));
    if (attributesSupport >= 1) parcels.push_back(composeClientAttributesParcel(con));
    std::vector<ByteView> views(parcels.begin(), parcels.end());
    std::vector<uint8_t> request = makeMessage(con, message_class::Request, message_kind::Connect, kNextRequestNumber, views);
    OPENSSL_cleanse(parcels.front().data(), parcels.front().size());
    Result<std::vector<uint8_t>> reply = sendAndReceive(con, request);
    OPENSSL_cleanse(request.data(), request.size());
    if (!reply.ok()) return reply.error();
    // With true, an error reply becomes the returned error before any parcel is looked at.
    if (Error refused = processMessageSuccessOrError(con, reply.value(), true)) return refused;
    // The logon sequence number is recorded only after the server has accepted the Connect.
    con.m_uLogonSequenceNumber = params.M_uLogonSequenceNumber;
    Result<ParcelList> replyParcels = getParcelHeadersFromMessage(con, reply.value());
    if (!replyParcels.ok()) return replyParcels.error();
    // Only LSN and security-policy parcels are processed, and the first failure among them ends
    // the logon.
    for (ByteView parcel : replyParcels.value()) {
        const uint16_t cooked = cookedParcelFlavor(parcel);
        Error failed;
        if (cooked == flavor::PCLLSN) failed = processLSNParcel(con, parcel);
        if (cooked == flavor::PCLSECURITYPOLICY) failed = processSecurityPolicyParcel(con, parcel);
        if (failed) return failed;
    }
    // Set only after every reply parcel has been handled.
    con.m_bLoggedOn = true;
    return Error();
}

// Browser sign-on's side session is a session of this sequence with logmech NONE: connected
// and configured, never logged on, so closing it sends nothing.
SideSessions browserSideSessions() {
    SideSessions sessions;
    // The side connection is returned only when openSession succeeds on it.
    sessions.open = [](ConParams params) -> Result<std::unique_ptr<zembricaConnection>> {
        auto side = std::make_unique<zembricaConnection>(std::move(params));
        TraceScope trace(side->m_params.M_uLog, "newZembricaConnection {}", *side);
        if (Error failed = openSession(*side)) return failed;
        return side;
    };
    // The security record is freed when present, then the socket is closed; both steps report into
    // one Error.
    sessions.close = [](zembricaConnection& side) {
        Error err;
        if (side.m_pSecurity != nullptr) freeGssMemory(side, err);
        alwaysCloseSocket(side, err);
        return err;
    };
    return sessions;
}

}  // namespace

// An empty value stays empty instead of becoming a pair of quotes.
std::string quoteForAdapter(std::string_view text) { return text.empty() ? std::string() : doubleQuote(text); }

bool isAnsiMode(const zembricaConnection& con) {
    const std::string& tmode = con.m_params.M_sTMode;
    // Exact, case-sensitive comparisons. "DEFAULT" follows the server's default semantics "A"; any
    // other value, including empty, is not ANSI.
    return tmode == "ANSI" || (tmode == "DEFAULT" && con.m_config.M_sDefaultTransactionSemantics == "A");
}

char securityLetter(const zembricaConnection& con) {
    // The order matters: the two verify levels win even over a TLS socket, and a TLS socket gives
    // 'R' before the encryption flag is looked at. A non-TLS socket gives E or U at DISABLE or
    // ALLOW, and F or H at any other level.
    const int level = con.m_params.m_nSSLModeLevel;
    if (level == SSLMODE_VERIFY_FULL) return 'V';
    if (level == SSLMODE_VERIFY_CA) return 'C';
    if (isTLSSocket(con.m_socket.get())) return 'R';
    const bool encrypt = con.m_params.M_bEncryptData;
    if (level == SSLMODE_DISABLE || level == SSLMODE_ALLOW) return encrypt ? 'E' : 'U';
    return encrypt ? 'F' : 'H';
}

std::vector<uint8_t> composeSessionOptionsParcel(const zembricaConnection& con) {
    const std::string& tmode = con.m_params.M_sTMode;
    // The first byte is the first letter of M_sTMode, or 'D' when it is empty; the other nine
    // bytes are fixed.
    const uint8_t body[10] = {static_cast<uint8_t>(tmode.empty() ? 'D' : tmode.front()), 'N', 'N', 'D', 'E', 0, 0, 0, 1, 0};
    return makeParcel(flavor::PCLSESSOPT, {ByteView(body)});
}

std::vector<uint8_t> composeConnectParcel(const zembricaConnection& con) {
    // The partition is made 16 bytes wide with ' ' as filler. Then come the u32 sequence number,
    // the u16 connect function and a u16 zero, 24 bytes in all.
    std::vector<uint8_t> body = fixedWidthBytes(con.m_params.M_sPartition, 16, ' ');
    ByteWriter out(body);
    out.writeU32(con.m_params.M_uLogonSequenceNumber);
    out.writeU16(con.m_params.M_uConnectFunction);
    out.writeU16(0);
    return makeParcel(flavor::PCLCONNECT, {ByteView(body)});
}

std::vector<uint8_t> composeClientDataParcel(const zembricaConnection& con) {
    // Space-separated fields: host limited to width 30, process ID, user limited to 20, program
    // limited to 32, then "01 LSS".
    const std::string text = fmt::format("{} {} {} {} 01 LSS", limitWidthUTF8(con.m_params.M_sHostName, 30),
                                         getOSProcessID(), limitWidthUTF8(getOSUserName(), 20),
                                         limitWidthUTF8(getOSProgramBaseName(), 32));
    return makeParcel(flavor::PCLDATA, {textBytes(text)});
}

std::vector<uint8_t> composeClientAttributesParcel(const zembricaConnection& con) {
    const ConParams& params = con.m_params;
    std::vector<uint8_t> body;
    ByteWriter out(body);
    addTextItem(out, 7, params.M_sHostName);
    addTextItem(out, 8, fmt::format("{}", getOSProcessID()));
    addTextItem(out, 9, getOSUserName());
    std::string program = getOSProgramName();
    // The client stack and the call stack are each appended with a single space, and only when
    // they are non-empty.
    if (!params.M_sClientStack.empty()) program += " " + params.M_sClientStack;
    if (const std::string callers = simpleCallStack(" "); !callers.empty()) program += " " + callers;
    addTextItem(out, 10, program);
    // coalesce chooses between the configured name and the host default.
    addTextItem(out, 11, coalesce(params.M_sClientOsName, G_sHostPlatform));
    addTextItem(out, 22, coalesce(params.M_sClientVmName, G_sHostRuntime));
    addTextItem(out, 28, coalesce(params.M_sClientKind, "G"));
    addTextItem(out, 29, *G_sVersionNumber.get());
    // LOB and SIP are "Y" only when the connection asks for them and the server configuration
    // reports support.
    const bool lob = params.M_bLOBSupport && con.m_config.M_uMultipartParcelAndLOBSupport > 0;
    const bool sip = params.M_bSIPSupport && con.m_config.M_uSIPResponseSupport > 0;
    auto yesNo = [](bool value) { return value ? "Y" : "N"; };
    const std::string attributes = fmt::format(
        "RT={};SCS=UTF8;CCS=UTF8;LOB={};SIP={};TM={};ENC={};DP={};HP={};SSL={};SSLM={};CERT={};BA={};", G_sHostRuntime,
        yesNo(lob), yesNo(sip), isAnsiMode(con) ? "A" : "Z", yesNo(params.M_bEncryptData), params.M_uDbsPort,
        params.M_uHTTPSPort, params.m_nSSLModeLevel, params.M_sSSLMode, con.m_sCertStatus, yesNo(con.m_bBrowserAuth));
    // M_sClientExtra comes before the generated key=value list, and each pair ends with ';'.
    addTextItem(out, 30, params.M_sClientExtra + attributes);
    // Without a socket, both addresses are empty and both ports come out as 0.
    const std::string local = con.m_socket ? con.m_socket->localAddress() : std::string();
    const std::string remote = con.m_socket ? con.m_socket->remoteAddress() : std::string();
    addTextItem(out, 31, hostFromAddr(local));
    addU16Item(out, 32, portNumber(local));
    addTextItem(out, 33, hostFromAddr(remote));
    addU16Item(out, 34, portNumber(remote));
    // Item 45 is sent only when the host actually connected to differs from the configured name.
    if (!con.m_sConnectedHostName.empty() && con.m_sConnectedHostName != params.M_sHostName) {
        addTextItem(out, 45, con.m_sConnectedHostName);
    }
    // Item 58 is written by hand: one byte holding the security letter, with no charset byte.
    out.writeU16(58);
    out.writeU16(1);
    out.writeU8(static_cast<uint8_t>(securityLetter(con)));
    // Last comes id 32767 with a length of 0 and no value.
    out.writeU16(32767);
    out.writeU16(0);
    return makeParcel(flavor::PCLCLIENTATTRIBUTES, {ByteView(body)});
}

Result<std::vector<uint8_t>> ssoResponseToken(const zembricaConnection& con, std::span<const uint8_t> parcel) {
    // Layout: 4 skipped bytes, a u16 length, then that many token bytes. ok() is checked once
    // after all reads, and a short parcel gives a malformed-parcel error.
    ByteReader body = parcelBodyReader(parcel);
    body.skip(4);
    const uint16_t length = body.readU16();
    std::span<const uint8_t> token = body.readBytes(length);
    if (!body.ok()) return makeMalformedParcelError(con, parcel);
    return std::vector<uint8_t>(token.begin(), token.end());
}

// Reads the session number at offset 20 of the message, and the host ID at offset 92 of the first
// parcel's body when that parcel is PCLASSIGNRSP. Each value is stored only when its read
// succeeded; otherwise the old value stays and nothing is reported.
void parseAssignResponse(zembricaConnection& con, std::span<const uint8_t> message) {
    TraceScope trace(con.m_params.M_uLog, "parseAssignResponse {}", con);
    ByteReader header(message);
    header.skip(20);
    const uint32_t session = header.readU32();
    if (header.ok()) con.m_uSessionNumber = session;
    if (con.hasDebugLog()) debugLog("Session Number = {}", con.m_uSessionNumber);
    Result<ParcelList> parcels = getParcelHeadersFromMessage(con, message);
    if (!parcels.ok() || parcels.value().empty()) return;
    const ByteView first = parcels.value().front();
    if (cookedParcelFlavor(first) != flavor::PCLASSIGNRSP) return;
    ByteReader body = parcelBodyReader(first);
    body.skip(92);
    const uint16_t hostID = body.readU16();
    if (body.ok()) con.m_uHostID = hostID;
}

Result<std::vector<uint8_t>> doGssCall(zembricaConnection& con, std::optional<std::span<const uint8_t>> input) {
    if (con.hasDebugLog()) {
        if (!input) {
            debugLog("doGssCall input token is nil");
        } else {
            debugLogHexDump("doGssCall input token:", *input);
        }
    }
    std::shared_ptr<SecurityAdapter> adapter = securityAdapter();
    uint32_t reason = 0;
    SecurityBuffer output;
    // An absent input becomes an empty span; only the log tells the two apart.
    const uint32_t status = adapter->gss_call(&con.m_pSecurity, static_cast<uint32_t>(con.m_params.M_uLog), reason,
                                              input.value_or(std::span<const uint8_t>()), output);
    // Both complete and continue-needed count as success; any other status becomes a security
    // error.
    if (status == kGssComplete) {
        if (con.hasDebugLog()) debugLog("gss_call SUCCESS - Complete");
    } else if (status == kGssContinueNeeded) {
        if (con.hasDebugLog()) debugLog("gss_call SUCCESS - Continue needed");
    } else {
        return con.makeSecurityError("gss_call", status, reason);
    }
    if (con.hasDebugLog()) debugLog("doGssCall outputBuffer.length={}", output.length);
    Result<std::vector<uint8_t>> token = takeSecurityBuffer(con, *adapter, output);
    if (!token.ok()) return token.error();
    if (con.hasDebugLog()) {
        if (token.value().empty()) {
            debugLog("doGssCall output token is zero bytes");
        } else {
            debugLogHexDump("doGssCall output token:", token.value());
        }
    }
    // A step that asks to go on must give the gateway something to answer; without a token the
    // exchange would end unfinished and the Connect would run on a context that is not ready.
    if (status == kGssContinueNeeded && token.value().empty()) {
        return con.makeDriverError(Error(), "The security mechanism asked to continue the logon but produced no token");
    }
    return token;
}

Error openSession(zembricaConnection& connection) {
    zembricaConnection* con = &connection;
    const ConParams& p = con->m_params;

    // BROWSER first runs browser sign-on, which opens its own side session through
    // browserSideSessions, before this session connects.
    if (equalsIgnoreCase(p.M_sLogMech, "BROWSER")) {
        if (Error failed = browserAuth(*con, browserSideSessions())) return failed;
    }
    std::shared_ptr<SecurityAdapter> adapter = securityAdapter();
    {
        uint32_t minor = 0;
        SecurityLibraryVersion version;
        SecurityBuffer message;
        uint32_t status = 0;
        {
            // The lock covers only the version call, not the release or the logging.
            std::lock_guard<std::mutex> lock(g_mutexGssInit);
            status = adapter->do_gss_inquire_version_v2(static_cast<uint32_t>(p.M_uLog), minor, version, message);
        }
        if (status != 0) {
            // The note the library hands back says why its configuration failed: it goes into
            // the error, and goes back to the library like any other note (the library stays
            // unconfigured, so every later attempt makes a new one).
            const std::string note(static_cast<const char*>(message.value),
                                   message.value != nullptr ? message.length : 0);
            uint32_t releaseMinor = 0;
            adapter->do_gss_release_buffer(releaseMinor, message);
            // Trailing CR and LF are cut, so "bad config\r\n" becomes "bad config". A note that is
            // empty or holds only line breaks adds no cause.
            const size_t end = note.find_last_not_of("\r\n");
            const Error cause = end == std::string::npos ? Error() : Error::fromText(note.substr(0, end + 1));
            return con->makeSecurityError("do_gss_inquire_version_v2", status, minor, cause);
        }
        if (con->hasDebugLog()) {
            debugLog("do_gss_inquire_version_v2 SUCCESS {} {} {} {}", version.MajorRelease, version.MinorRelease,
                     version.MaintenanceRelease, version.EmergencyRelease);
        }
        // On success the message buffer is released too, and a failed release fails the open.
        status = adapter->do_gss_release_buffer(minor, message);
        if (status != 0) return con->makeSecurityError("do_gss_release_buffer", status, minor);
        if (con->hasDebugLog()) debugLog("do_gss_release_buffer SUCCESS");
    }
    if (con->hasDebugLog()) debugLog("con.m_params={}", p);

    Result<std::vector<nameAddress>> addresses = discoverCops(*con);
    if (!addresses.ok()) return addresses.error();
    // The socket is not closed on this path; only a security record made during the attempt is
    // freed.
    if (Error failed = connectToHost(*con, addresses.value())) {
        // An ALLOW or PREFER probe may have made the security record before the attempt failed.
        if (con->m_pSecurity != nullptr) freeGssMemory(*con, failed);
        return failed;
    }

    // From here on a failure closes the socket and releases the security record. The
    // configuration exchange still runs under the connect attempt's deadline; the logon gets
    // the connect time-out of its own; the session's requests are not bounded here.
    Error err = configMessageHandshake(*con, con->m_socket);
    // The handshake runs for every mechanism; only NONE skips logOn.
    if (!err && !equalsIgnoreCase(p.M_sLogMech, "NONE")) {
        if (con->m_socket) con->m_socket->setDeadline(std::chrono::steady_clock::now() + handshakeTimeout(*con));
        err = logOn(*con);
    }
    // The deadline is cleared only on success, which leaves later requests unbounded.
    if (!err && con->m_socket) con->m_socket->setDeadline(std::nullopt);
    // On failure the socket is closed, the logged-on flag is cleared and the security record is
    // released.
    if (err) abandonSession(*con, err);
    return err;
}

// The socket is closed before the security record is terminated; m_bLoggedOn is cleared in
// between.
void abandonSession(zembricaConnection& con, Error& error) {
    closeSocketOnError(con, error);
    con.m_bLoggedOn = false;
    freeGssMemory(con, error);
}

// Calls gss_term on the connection's security record. A failure is logged and stored in error only
// when error is still empty, so an earlier cause is kept.
void freeGssMemory(zembricaConnection& con, Error& error) {
    TraceScope trace(con.m_params.M_uLog, "freeGssMemory {}", con);
    uint32_t reason = 0;
    const uint32_t status =
        securityAdapter()->gss_term(&con.m_pSecurity, static_cast<uint32_t>(con.m_params.M_uLog), reason);
    if (status == 0) {
        if (con.hasDebugLog()) debugLog("gss_term SUCCESS");
        return;
    }
    Error failed = con.makeSecurityError("gss_term", status, reason);
    if (con.hasDebugLog()) debugLog("Failure freeing GSS memory: {}", failed);
    if (!error) error = failed;
}

}  // namespace zembrica
