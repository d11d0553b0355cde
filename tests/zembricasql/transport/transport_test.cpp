// End-to-end tests of the socket transport against the test gateway, which reads and writes
// messages and WebSocket frames with its own codec.

#include "zembricasql/transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/test_gateway.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/wire/message.h"
#include "zembricasql/params/params.h"
#include "zembricasql/wire/parcel.h"
#include "zembricasql/security/security_hooks.h"

namespace zembrica {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Parses the JSON connection parameters. On a parse failure it records a non-fatal test failure
// and returns default parameters, so the test still runs. GoogleTest streams the error text only
// when the expectation fails, so error() is read only on a failed result.
ConParams paramsFrom(const std::string& json) {
    Result<ConParams> params = ParseConParams(json);
    EXPECT_TRUE(params.ok()) << params.error().text();
    return params.ok() ? params.value() : ConParams();
}

// Reads an HTTP response head byte by byte up to its empty line.
std::string readHead(Socket& socket) {
    // Reads one byte per call so that nothing past the blank line is taken from the socket. The
    // WebSocket frames that follow the 101 head stay unread for the transport.
    std::string head;
    uint8_t c = 0;
    // The 8192-byte cap stops the loop if a peer never sends the blank line.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        // On a read failure the partial head is returned, and the caller's StartsWith check
        // reports it.
        if (!socket.read({&c, 1}).ok()) break;
        head.push_back(static_cast<char>(c));
    }
    return head;
}

// A connected socket to the gateway: plain, or TLS upgraded to WebSocket.
std::shared_ptr<Socket> connectTo(const zbpeer::TestGateway& gateway, bool tls,
                                  const std::string& address = "127.0.0.1") {
    // Plain sockets carry messages with no framing or handshake. A failed dial returns nullptr
    // after recording the failure, so the caller sees a null socket.
    if (!tls) {
        auto socket = Socket::dial(fmt::format("{}:{}", address, gateway.plainPort()), 2s, std::nullopt);
        EXPECT_TRUE(socket.ok()) << socket.error().text();
        return socket.ok() ? socket.value() : nullptr;
    }
    // TLS sockets must first be upgraded to WebSocket over HTTP/1.1 before any message is sent.
    auto socket = Socket::dial(fmt::format("{}:{}", address, gateway.tlsPort()), 2s, TlsClientSettings{});
    EXPECT_TRUE(socket.ok()) << socket.error().text();
    if (!socket.ok()) return nullptr;
    // The Host header names the address actually dialled; the multi-address test reads it back
    // from the gateway's recorded upgrade requests.
    const std::string request = fmt::format(
        "GET /gateway HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        address, gateway.tlsPort());
    EXPECT_TRUE(socket.value()->write({reinterpret_cast<const uint8_t*>(request.data()), request.size()}).ok());
    // readHead consumes exactly the response head, so the socket is left positioned at the first
    // frame.
    EXPECT_THAT(readHead(*socket.value()), ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    return socket.value();
}

// A request of the given kind whose whole length (header and body) is totalLength.
std::vector<uint8_t> requestOfLength(uint8_t kind, size_t totalLength, uint32_t requestNumber = 7) {
    // Fixed, non-zero header fields make any change to them visible when a reply is compared with
    // echoOf(request) or with what the gateway recorded.
    zbpeer::MessageHeader header;
    header.messageClass = zbpeer::kClassRequest;
    header.kind = kind;
    header.flags = 7;
    header.requestNumber = requestNumber;
    header.charset = 191;
    // totalLength must be at least kMessageHeaderSize, which is 52 in every case here. For
    // example, totalLength 60 gives an 8-byte body.
    std::vector<uint8_t> body(totalLength - zbpeer::kMessageHeaderSize);
    // Each body byte differs from its neighbours, so a dropped, repeated or shifted byte fails the
    // comparison. For example, i=0 gives 5, i=1 gives 36, and i=9 gives 284 mod 256 = 28.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + 5);
    return zbpeer::buildMessage(header, body);
}

// The reply the gateway's echo script gives to a clear request.
std::vector<uint8_t> echoOf(std::vector<uint8_t> request) {
    // The request is taken by value, so the caller's copy is untouched. Only the class byte and
    // the byte at offset 5 differ from the request.
    request[1] = zbpeer::kClassResponse;
    request[5] = 0;
    return request;
}

// A stand-in for the security adapter: the token is one byte telling whether confidentiality
// was asked for (0 or 1), then the input with every byte inverted. Unwrap undoes it and refuses
// a token that does not begin with 0 or 1.
class InvertingProtection final : public MessageProtection {
public:
    // The security context and quality-of-protection arguments are ignored. The token is always
    // one byte longer than the input. For example, input {0x00, 0xF0} with confidentiality 1 gives
    // {0x01, 0xFF, 0x0F}.
    uint32_t wrap(security_struct**, uint32_t& minorStatus, int confidentiality, uint32_t,
                  std::span<const uint8_t> input, int& applied, ProtectionBuffer& output) override {
        minorStatus = 0;
        // The confidentiality that was asked for is reported as applied. This lets the protection
        // tests read the request's confidentiality from the first token byte on the wire.
        applied = confidentiality;
        std::vector<uint8_t> token{static_cast<uint8_t>(confidentiality)};
        for (uint8_t b : input) token.push_back(static_cast<uint8_t>(~b));
        output = allocate(token);
        return 0;
    }
    uint32_t unwrap(security_struct**, uint32_t& minorStatus, std::span<const uint8_t> input, ProtectionBuffer& output,
                    int& applied, uint32_t& qop) override {
        minorStatus = 0;
        // A first byte above 1 is refused with status 1. The unwrap-failure test relies on this by
        // writing 0xEE into that position.
        if (input.empty() || input[0] > 1) return 1;
        applied = input[0];
        qop = 0;
        std::vector<uint8_t> clear;
        for (uint8_t b : input.subspan(1)) clear.push_back(static_cast<uint8_t>(~b));
        output = allocate(clear);
        return 0;
    }
    // The buffer must come from allocate, because it is freed with delete[] to match allocate's
    // new[].
    uint32_t releaseBuffer(uint32_t& minorStatus, ProtectionBuffer& buffer) override {
        minorStatus = 0;
        delete[] static_cast<uint8_t*>(buffer.value);
        buffer = {};
        return 0;
    }

private:
    // Copies the bytes into a new[] array that the transport later hands back through
    // releaseBuffer.
    static ProtectionBuffer allocate(const std::vector<uint8_t>& bytes) {
        auto* copy = new uint8_t[bytes.size()];
        std::copy(bytes.begin(), bytes.end(), copy);
        return {bytes.size(), copy};
    }
};

// Installs the adapter for one scope. The destructor installs nullptr, so later tests start with
// no adapter; the wrap-failure test depends on that empty state.
class ProtectionInstalled {
public:
    explicit ProtectionInstalled(std::shared_ptr<MessageProtection> p) { installMessageProtection(std::move(p)); }
    ~ProtectionInstalled() { installMessageProtection(nullptr); }
};

// --- Frames and round trips ---------------------------------------------------------------------

struct FrameCase {
    // Used as the test-name suffix through the instantiation's name generator.
    const char* name;
    // The whole message length in bytes, including the 52-byte header.
    size_t messageLength;
    // The frame header bytes the gateway should record on TLS. On plain sockets the recorded frame
    // header must be empty.
    std::vector<uint8_t> expectedFrameHeader;
};

class FrameBoundaryTest : public ::testing::TestWithParam<FrameCase> {};

// One gateway serves both iterations. Each iteration uses a new connection, and received.back() is
// the message just sent.
TEST_P(FrameBoundaryTest, RoundTripsOverPlainAndTlsWithTheShortestFrameHeader) {
    const FrameCase& c = GetParam();
    zbpeer::TestGateway gateway;
    // Plain runs first and TLS second, so every length is checked both with and without WebSocket
    // framing.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        zembricaConnection con(ConParams{});
        con.m_socket = connectTo(gateway, tls);
        const std::vector<uint8_t> request = requestOfLength(zbpeer::kStart, c.messageLength);

        Result<std::vector<uint8_t>> reply = sendAndReceive(con, request);

        ASSERT_TRUE(reply.ok()) << reply.error().text();
        EXPECT_EQ(reply.value(), echoOf(request));
        const auto received = gateway.messages();
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back().message, request);
        if (tls) {
            EXPECT_EQ(received.back().frameHeader, c.expectedFrameHeader);
        } else {
            EXPECT_TRUE(received.back().frameHeader.empty());
        }
    }
}

// Expected headers written out from the frame layout: 0x82, then the length or 126/127 and the
// 16- or 64-bit big-endian length.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FrameBoundaryTest,
    ::testing::Values(FrameCase{"HeaderOnly", 52, {0x82, 52}},
                      FrameCase{"Longest7Bit", 125, {0x82, 125}},
                      FrameCase{"Shortest16Bit", 126, {0x82, 126, 0x00, 0x7E}},
                      FrameCase{"Longest16Bit", 65535, {0x82, 126, 0xFF, 0xFF}},
                      FrameCase{"Shortest64Bit", 65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
                      FrameCase{"TwoMiB", 2u << 20, {0x82, 127, 0, 0, 0, 0, 0, 0x20, 0, 0}}),
    [](const auto& info) { return info.param.name; });

// The gateway listens on two loopback addresses with one port. Dialling the second address must
// reach it and be recorded as such.
TEST(TestGatewayPeer, ServesSeveralAddressesOnOnePortAndRecordsTheUpgrade) {
    zbpeer::TestGateway gateway({.addresses = {"127.0.0.1", "127.0.0.2"}});
    zembricaConnection con(ConParams{});
    con.m_socket = connectTo(gateway, true, "127.0.0.2");
    ASSERT_NE(con.m_socket, nullptr);
    // remoteAddress reports the dialled host and the gateway's TLS port as "host:port".
    EXPECT_EQ(con.m_socket->remoteAddress(), fmt::format("127.0.0.2:{}", gateway.tlsPort()));

    ASSERT_TRUE(sendAndReceive(con, requestOfLength(zbpeer::kConfig, 60)).ok());

    // localAddress is the gateway side of the accepted connection, so it shows which listening
    // address took the connection.
    EXPECT_EQ(gateway.messages().at(0).localAddress, "127.0.0.2");
    EXPECT_TRUE(gateway.messages().at(0).overTls);
    // Exactly one upgrade is recorded: the one made by connectTo. Sending the message does not
    // start another handshake.
    ASSERT_EQ(gateway.upgradeRequests().size(), 1u);
    EXPECT_THAT(gateway.upgradeRequests()[0],
                ::testing::StartsWith(fmt::format("GET /gateway HTTP/1.1\r\nHost: 127.0.0.2:{}\r\n", gateway.tlsPort())));
}

// Checks the header parser on its own, without a socket. It must return the payload length or
// refuse the header.
TEST(WebSocketFrameHeader, ChecksWhatTheGatewaySends) {
    struct Case {
        const char* name;
        std::vector<uint8_t> header;
        uint64_t maxPayload;
        // The maxPayload bound is inclusive: 0x03E8 (1000) with a limit of 1000 is accepted, and
        // 0x03E9 (1001) is refused.
        std::optional<uint64_t> length;  // none: refused
    };
    const Case cases[] = {
        {"short", {0x82, 60}, 1000, 60},
        {"16-bit", {0x82, 126, 0x01, 0x00}, 1000, 256},
        {"64-bit", {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}, 1u << 20, 65536},
        {"at limit", {0x82, 126, 0x03, 0xE8}, 1000, 1000},
        {"above limit", {0x82, 126, 0x03, 0xE9}, 1000, std::nullopt},
        {"huge 64-bit", {0x82, 127, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1u << 20, std::nullopt},
        {"masked", {0x82, 0x80 | 60}, 1000, std::nullopt},
        {"text frame", {0x81, 60}, 1000, std::nullopt},
        {"not final", {0x02, 60}, 1000, std::nullopt},
        {"close frame", {0x88, 0}, 1000, std::nullopt},
        {"cut short", {0x82, 126, 0x01}, 1000, std::nullopt},
    };
    // The refused cases are a mask bit in the second byte, opcode 1 instead of 2, the final bit
    // cleared, a close frame, a 64-bit length above the bound, and a 16-bit length with its second
    // byte missing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<uint64_t> length = checkWebSocketFrameHeader(c.header, c.maxPayload);
        ASSERT_EQ(length.ok(), c.length.has_value()) << length.error().text();
        if (c.length) {
            EXPECT_EQ(length.value(), *c.length);
        }
    }
}

// --- Protection ---------------------------------------------------------------------------

struct ProtectionCase {
    // Used as the test-name suffix.
    const char* name;
    // The message kind placed in the request header. Protection is decided partly by this kind.
    uint8_t kind;
    // Whether the socket is TLS. On TLS no case in the table is protected.
    bool tls;
    // Sets the encryptdata connection parameter.
    bool encryptData;
    // Written straight into m_uSecurityRequired after the connection is built.
    uint8_t securityRequired;
    // Written straight into m_uConfidentialityRequired after the connection is built.
    uint8_t confidentialityRequired;
    // Whether the gateway should see the protected bit in the class byte.
    bool expectProtected;
    // The confidentiality flag expected as the first token byte, which sits at offset 24 on the
    // wire.
    uint8_t expectConfidentiality;
};

class ProtectionRuleTest : public ::testing::TestWithParam<ProtectionCase> {};

// Each case sends one 300-byte request of the given kind and checks both what the gateway received
// and the clear reply.
TEST_P(ProtectionRuleTest, ProtectsByKindSocketAndPolicy) {
    const ProtectionCase& c = GetParam();
    ProtectionInstalled installed(std::make_shared<InvertingProtection>());
    zbpeer::TestGateway gateway;
    zembricaConnection con(paramsFrom(c.encryptData ? R"({"encryptdata":"true"})" : "{}"));
    // These policy fields are set directly on the connection rather than through parameters, so
    // the test controls them exactly.
    con.m_uSecurityRequired = c.securityRequired;
    con.m_uConfidentialityRequired = c.confidentialityRequired;
    con.m_socket = connectTo(gateway, c.tls);
    const std::vector<uint8_t> request = requestOfLength(c.kind, 300);

    Result<std::vector<uint8_t>> reply = sendAndReceive(con, request);

    ASSERT_TRUE(reply.ok()) << reply.error().text();
    // The gateway echoes the protected form; the reply comes back clear either way.
    EXPECT_EQ(reply.value(), echoOf(request));
    const auto received = gateway.messages();
    ASSERT_EQ(received.size(), 1u);
    const auto& wire = received[0].message;
    EXPECT_EQ(received[0].header.isProtected(), c.expectProtected);
    if (c.expectProtected) {
        // Bytes 0-23 stay as they were except the class bit and the body length.
        EXPECT_EQ(wire[1], 0x81);
        // The body length is recomputed from the protected wire size, not copied from the clear
        // request.
        EXPECT_EQ(received[0].header.bodyLength, wire.size() - 52);
        // Bytes 10 to 23 of the header are compared with the clear request unchanged.
        EXPECT_TRUE(std::equal(wire.begin() + 10, wire.begin() + 24, request.begin() + 10));
        // Offset 24 is where the token begins, and its first byte is the confidentiality the
        // adapter applied.
        EXPECT_EQ(wire[24], c.expectConfidentiality);
        // Everything from offset 24 is wrapped, so the token has one more byte than the clear
        // tail. For example, a 300-byte request becomes 24 + 277 = 301 bytes.
        EXPECT_EQ(wire.size(), request.size() + 1);
    } else {
        EXPECT_EQ(wire, request);
    }
}

// According to the table, Config, Assign and Sso stay clear even under encryptdata or policy.
// Connect and Reconnect on plain sockets are always protected with confidentiality. Start is
// protected under encryptdata, or when security is required, in which case confidentiality follows
// the confidentiality field. Confidentiality alone, or any TLS socket, leaves the request clear.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProtectionRuleTest,
    ::testing::Values(ProtectionCase{"ConfigPlainEncryptData", zbpeer::kConfig, false, true, 1, 1, false, 0},
                      ProtectionCase{"AssignPlainEncryptData", zbpeer::kAssign, false, true, 0, 0, false, 0},
                      ProtectionCase{"SsoPlainPolicy", zbpeer::kSso, false, false, 1, 1, false, 0},
                      ProtectionCase{"ConnectPlainAlways", zbpeer::kConnect, false, false, 0, 0, true, 1},
                      ProtectionCase{"ReconnectPlainAlways", zbpeer::kReconnect, false, false, 0, 0, true, 1},
                      ProtectionCase{"StartPlainEncryptData", zbpeer::kStart, false, true, 0, 0, true, 1},
                      ProtectionCase{"StartPlainIntegrityOnly", zbpeer::kStart, false, false, 1, 0, true, 0},
                      ProtectionCase{"StartPlainConfidential", zbpeer::kStart, false, false, 1, 1, true, 1},
                      ProtectionCase{"StartPlainConfidentialityAlone", zbpeer::kStart, false, false, 0, 1, false, 0},
                      ProtectionCase{"StartPlainNoDemand", zbpeer::kStart, false, false, 0, 0, false, 0},
                      ProtectionCase{"ConnectTlsClear", zbpeer::kConnect, true, true, 1, 1, false, 0},
                      ProtectionCase{"StartTlsClear", zbpeer::kStart, true, true, 1, 1, false, 0}),
    [](const auto& info) { return info.param.name; });

// The reply is built by requestOfLength, so it is a clear message with no protected bit. The
// transport must hand it back unchanged even though the request it answers was protected.
TEST(Protection, ClearResponseToAProtectedRequestIsReturnedAsReceived) {
    ProtectionInstalled installed(std::make_shared<InvertingProtection>());
    zbpeer::TestGateway gateway;
    const std::vector<uint8_t> clearReply = requestOfLength(zbpeer::kStart, 80);
    gateway.setDefaultScript({.reply = [&](const zbpeer::ReceivedMessage&) { return clearReply; }});
    zembricaConnection con(paramsFrom(R"({"encryptdata":"true"})"));
    con.m_socket = connectTo(gateway, false);

    Result<std::vector<uint8_t>> reply = sendAndReceive(con, requestOfLength(zbpeer::kStart, 100));

    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply.value(), clearReply);
    // Confirms the request really went out protected, so the clear reply is the case under test.
    EXPECT_TRUE(gateway.messages().at(0).header.isProtected());
}

// A Connect request on a plain socket must be protected. With no adapter installed, wrapping fails
// before any byte is written.
TEST(Protection, WrapFailureIsASecurityErrorAndNothingIsSent) {
    // No adapter installed: every protection call is refused with the invalid-parameter status.
    zbpeer::TestGateway gateway;
    zembricaConnection con(ConParams{});
    con.m_socket = connectTo(gateway, false);

    // socketSendMessage is called directly so the send-side error is seen without a receive step.
    Result<SendTime> sent = socketSendMessage(con, con.m_socket, requestOfLength(zbpeer::kConnect, 100));

    ASSERT_FALSE(sent.ok());
    EXPECT_THAT(sent.error().text(), HasSubstr("[Zembrica Security] [Error 1201] Invalid parameter value from "
                                               "zembsso_gss_wrap maj_stat=1201"));
    // A Test message afterwards is the first thing the gateway sees.
    ASSERT_TRUE(sendAndReceive(con, requestOfLength(zbpeer::kTest, 60)).ok());
    EXPECT_EQ(gateway.messages().at(0).header.kind, zbpeer::kTest);
}

// The reply carries the protected bit, so the transport unwraps it. The first token byte 0xEE is
// above 1, so the adapter returns status 1, which appears as maj_stat=1.
TEST(Protection, UnwrapFailureIsASecurityError) {
    ProtectionInstalled installed(std::make_shared<InvertingProtection>());
    zbpeer::TestGateway gateway;
    // A protected response whose token the stand-in refuses with status 1.
    gateway.setDefaultScript({.reply = [](const zbpeer::ReceivedMessage& request) {
        zbpeer::MessageHeader header = request.header;
        header.messageClass = zbpeer::kClassResponse | zbpeer::kClassProtectedBit;
        auto reply = zbpeer::buildMessage(header, zbpeer::Bytes(20, 0x11));
        // Offset 24 is the first token byte, just after the 24 clear header bytes kept in the
        // protected layout.
        reply[24] = 0xEE;
        return reply;
    }});
    zembricaConnection con(ConParams{});
    con.m_socket = connectTo(gateway, false);

    Result<std::vector<uint8_t>> reply = sendAndReceive(con, requestOfLength(zbpeer::kStart, 60));

    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error().text(), HasSubstr("from zembsso_gss_unwrap maj_stat=1 (0x1)"));
}

// --- The gateway going away -----------------------------------------------------------------

struct FaultCase {
    // Used as the test-name suffix.
    const char* name;
    // How the gateway breaks off the exchange after reading the request.
    zbpeer::Fault fault;
    bool tls;
    // The first-level message expected. The 503 lost-connection error appears as its cause.
    const char* expectedMessage;
};

class PeerFaultTest : public ::testing::TestWithParam<FaultCase> {};

// On TLS, a close before any reply fails while reading the frame, while a close inside the header
// or body fails at the message layer. Plain sockets have no frame step.
TEST_P(PeerFaultTest, LostConnectionIsError503AndTheSocketIsForgotten) {
    const FaultCase& c = GetParam();
    zbpeer::TestGateway gateway;
    gateway.setDefaultScript({.fault = c.fault});
    zembricaConnection con(ConParams{});
    con.m_socket = connectTo(gateway, c.tls);

    Result<std::vector<uint8_t>> reply = sendAndReceive(con, requestOfLength(zbpeer::kStart, 400));

    ASSERT_FALSE(reply.ok());
    // The trailing newline requires the message to end exactly at the end of its line, not merely
    // begin with it.
    EXPECT_THAT(reply.error().text(), HasSubstr(std::string("[Zembrica SQL Driver] ") + c.expectedMessage + "\n"));
    EXPECT_THAT(reply.error().text(),
                HasSubstr("Caused by [Version 17.10.14] [Session 0] [Zembrica SQL Driver] [Error 503] Lost connection "
                          "to the Zembrica Database"));
    EXPECT_EQ(con.getErrorCode(reply.error()), 503);
    // The transport drops the socket after a lost connection, so later calls cannot reuse a stream
    // in an unknown state.
    EXPECT_EQ(con.m_socket, nullptr);

    // With the socket gone, the next send fails at once and reports both the operation and
    // "Connection is closed".
    Result<std::vector<uint8_t>> next = sendAndReceive(con, requestOfLength(zbpeer::kStart, 60));
    ASSERT_FALSE(next.ok());
    EXPECT_THAT(next.error().text(), HasSubstr("Failure sending Start Request message"));
    EXPECT_THAT(next.error().text(), HasSubstr("Connection is closed"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PeerFaultTest,
    ::testing::Values(
        FaultCase{"PlainCloseBeforeReply", zbpeer::Fault::CloseBeforeReply, false, "Failure receiving message header"},
        FaultCase{"PlainCloseMidHeader", zbpeer::Fault::CloseMidHeader, false, "Failure receiving message header"},
        FaultCase{"PlainCloseMidBody", zbpeer::Fault::CloseMidBody, false,
                  "Failure receiving Start Response message body"},
        FaultCase{"TlsCloseBeforeReply", zbpeer::Fault::CloseBeforeReply, true, "Failure receiving WebSocket frame"},
        FaultCase{"TlsCloseMidFrame", zbpeer::Fault::CloseMidFrame, true, "Failure receiving WebSocket frame"},
        FaultCase{"TlsCloseMidHeader", zbpeer::Fault::CloseMidHeader, true, "Failure receiving message header"},
        FaultCase{"TlsCloseMidBody", zbpeer::Fault::CloseMidBody, true,
                  "Failure receiving Start Response message body"}),
    [](const auto& info) { return info.param.name; });

// Runs once plain and once over TLS, each time with a new gateway that closes as soon as it has
// the first message.
TEST(PeerFault, WritingAfterTheGatewayHungUpFailsWithoutASignal) {
    // SIGPIPE keeps its default action here: a write that raised it would end the test run.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        zbpeer::TestGateway gateway;
        gateway.setDefaultScript({.fault = zbpeer::Fault::CloseBeforeReply});
        zembricaConnection con(ConParams{});
        con.m_socket = connectTo(gateway, tls);
        ASSERT_TRUE(socketSendMessage(con, con.m_socket, requestOfLength(zbpeer::kStart, 60)).ok());
        // Waits until the gateway has recorded the message, so its hang-up is under way before the
        // writes below begin.
        ASSERT_TRUE(gateway.waitForMessages(1, 2s));

        // The first writes after the hang-up may still be accepted by the local stack; keep
        // writing until the loss shows.
        Error failure;
        // Writes of 64 KiB fill the local buffers quickly. The loop allows at most 200 attempts
        // with 5 ms pauses before the test gives up.
        for (int attempt = 0; attempt < 200 && !failure; ++attempt) {
            Result<SendTime> sent = socketSendMessage(con, con.m_socket, requestOfLength(zbpeer::kStart, 64 * 1024));
            if (!sent.ok()) failure = sent.error();
            if (!failure) std::this_thread::sleep_for(5ms);
        }
        // A default Error converts to false, so this holds only if some write failed.
        ASSERT_TRUE(static_cast<bool>(failure));
        EXPECT_THAT(failure.text(), HasSubstr("Failure sending Start Request message"));
    }
}

// With a null socket, reads and writes return the closed-connection error. The receive wraps that
// error under the header failure.
TEST(PeerFault, ClosedConnectionFailsEveryOperation) {
    zembricaConnection con(ConParams{});
    std::vector<uint8_t> buffer(4);
    EXPECT_THAT(readFromSocket(con, nullptr, buffer).text(), HasSubstr("[Zembrica SQL Driver] Connection is closed"));
    EXPECT_THAT(writeToSocket(con, nullptr, buffer).text(), HasSubstr("[Zembrica SQL Driver] Connection is closed"));
    Result<std::vector<uint8_t>> received = socketReceiveMessage(con, nullptr, std::nullopt);
    ASSERT_FALSE(received.ok());
    EXPECT_THAT(received.error().text(), HasSubstr("Failure receiving message header"));
}

// The gateway accepts the connection but never completes the TLS handshake. The dial must end
// either through its timeout or through the canceller.
TEST(PeerFault, StalledTlsHandshakeTimesOutOrIsCancelled) {
    zbpeer::TestGateway gateway;
    gateway.setStallTlsHandshake(true);
    const std::string target = fmt::format("127.0.0.1:{}", gateway.tlsPort());

    // The 100 ms timeout must end the stalled handshake with a timeout error.
    auto timedOut = Socket::dial(target, 100ms, TlsClientSettings{});
    ASSERT_FALSE(timedOut.ok());
    EXPECT_THAT(timedOut.error().text(), HasSubstr("timed out"));

    // The second dial is given 0 ms and is expected to end with the cancel error, which the helper
    // thread triggers after 50 ms.
    DialCanceller canceller;
    std::thread cancelSoon([&] {
        std::this_thread::sleep_for(50ms);
        canceller.cancel();
    });
    auto cancelled = Socket::dial(target, 0ms, TlsClientSettings{}, &canceller);
    // The thread is joined before any ASSERT can return. Destroying a joinable std::thread would
    // call std::terminate.
    cancelSoon.join();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_THAT(cancelled.error().text(), HasSubstr("operation was canceled"));
}

TEST(PeerFault, RefusedDialNamesTheTarget) {
    // A port that was just free: nothing listens on it.
    uint16_t port = 0;
    {
        // The gateway is destroyed at the end of this block, so the port it held has no listener
        // when it is dialled.
        zbpeer::TestGateway gateway({.tls = false});
        port = gateway.plainPort();
    }
    auto socket = Socket::dial(fmt::format("127.0.0.1:{}", port), 1s, std::nullopt);
    ASSERT_FALSE(socket.ok());
    // The whole error text is compared, so its layout of target, step and reason is fixed.
    EXPECT_EQ(socket.error().text(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
}

// Each suite is parsed from the sslcipher parameter into exactly one suite identifier. The dial
// must then settle on that suite and on the expected protocol version: 0x0303 is TLS 1.2 and
// 0x0304 is TLS 1.3.
TEST(Dial, EverySuiteNameTheParameterAcceptsConnects) {
    struct Case {
        const char* sslcipher;
        bool rsaServer;      // the suite needs an RSA certificate
        uint16_t version;    // the protocol version it settles on
    };
    const Case cases[] = {
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", true, 0x0303},
        {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", false, 0x0303},
        {"TLS_AES_256_GCM_SHA384", false, 0x0304},
        {"TLS_CHACHA20_POLY1305_SHA256", true, 0x0304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sslcipher);
        // The gateway is TLS-only here, and its chain is switched to the RSA leaf for suites that
        // need one.
        zbpeer::TestGateway gateway({.plain = false});
        const zbpeer::TestPki& pki = zbpeer::TestPki::instance();
        if (c.rsaServer) gateway.setServerChain({pki.rsaLeaf});
        const ConParams params = paramsFrom(fmt::format(R"({{"sslcipher":"{}"}})", c.sslcipher));
        ASSERT_EQ(params.m_auTLSCiphers.size(), 1u);
        // Both the parsed suite list and the parsed version are handed to the dial.
        TlsClientSettings tls{params.m_auTLSCiphers, params.m_uTLSVersion};

        auto socket = Socket::dial(fmt::format("127.0.0.1:{}", gateway.tlsPort()), 5s, tls);

        ASSERT_TRUE(socket.ok()) << socket.error().text();
        ASSERT_NE(socket.value()->tlsState(), nullptr);
        EXPECT_EQ(socket.value()->tlsState()->cipherSuiteName, c.sslcipher);
        // The negotiated suite identifier must equal the one parsed from the name, not just match
        // by name.
        EXPECT_EQ(socket.value()->tlsState()->cipherSuite, params.m_auTLSCiphers[0]);
        EXPECT_EQ(socket.value()->tlsState()->version, c.version);
    }
}

TEST(Dial, HostNameIsLookedUpWhenItIsNoNumericAddress) {
    // Numeric hosts are read without the name service; a name must still go through it.
    zbpeer::TestGateway gateway({.tls = false});
    // The host is a name rather than a numeric address, so the dial must resolve it. The remote
    // address then shows the resolved 127.0.0.1.
    auto socket = Socket::dial(fmt::format("localhost:{}", gateway.plainPort()), 2s, std::nullopt);
    ASSERT_TRUE(socket.ok()) << socket.error().text();
    EXPECT_EQ(socket.value()->remoteAddress(), fmt::format("127.0.0.1:{}", gateway.plainPort()));
}

// --- Lengths the session cannot allow -------------------------------------------------------

struct OversizeCase {
    // Used as the test-name suffix.
    const char* name;
    // Whether the connection is upgraded to WebSocket. The raw bytes then include the frame
    // header.
    bool tls;
    zbpeer::Bytes raw;  // written as they are, frame included
    // The first-level message expected in the error.
    const char* expectedMessage;
    // A fragment of the underlying reason expected in the error.
    const char* expectedReason;
};

// Builds only a 52-byte header of kind Start announcing the given body length, with no body. The
// other fields keep their defaults.
zbpeer::Bytes headerAnnouncing(uint32_t bodyLength) {
    zbpeer::MessageHeader header;
    header.kind = zbpeer::kStart;
    header.bodyLength = bodyLength;
    auto head = zbpeer::encodeMessageHeader(header);
    return zbpeer::Bytes(head.begin(), head.end());
}

// Takes the first part by value and appends the second, leaving the caller's bytes alone.
zbpeer::Bytes concat(zbpeer::Bytes a, const zbpeer::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class OversizeTest : public ::testing::TestWithParam<OversizeCase> {};

// With raw set, the gateway writes the case's bytes unchanged in place of a reply. Each case must
// fail and leave the connection without a socket.
TEST_P(OversizeTest, IsRefusedBeforeAllocationAndClosesTheSocket) {
    const OversizeCase& c = GetParam();
    zbpeer::TestGateway gateway;
    // The lambda captures c by reference. The parameter outlives the gateway declared in this
    // test, so the reference stays valid.
    gateway.setDefaultScript({.reply = [&](const zbpeer::ReceivedMessage&) { return c.raw; }, .raw = true});
    zembricaConnection con(ConParams{});
    con.m_socket = connectTo(gateway, c.tls);

    Result<std::vector<uint8_t>> reply = sendAndReceive(con, requestOfLength(zbpeer::kStart, 60));

    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error().text(), HasSubstr(c.expectedMessage));
    EXPECT_THAT(reply.error().text(), HasSubstr(c.expectedReason));
    EXPECT_EQ(con.m_socket, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, OversizeTest,
    ::testing::Values(
        OversizeCase{"PlainBodyLength4GiB", false, headerAnnouncing(0xFFFFFFFF),
                     "Failure receiving Start Response message body",
                     "The message body length 4294967295 exceeds the limit of 67108864 bytes"},
        OversizeCase{"TlsFrameLength2Pow40", true, {0x82, 127, 0, 0, 1, 0, 0, 0, 0, 0},
                     "Failure receiving WebSocket frame", "exceeds the limit"},
        OversizeCase{"TlsMaskedFrame", true, concat({0x82, 0x80 | 56, 1, 2, 3, 4}, headerAnnouncing(4)),
                     "Failure receiving WebSocket frame", "masked"},
        OversizeCase{"TlsFrameShorterThanMessage", true, concat({0x82, 60}, headerAnnouncing(100)),
                     "Failure receiving Start Response message body", "does not hold the 152-byte message"}),
    [](const auto& info) { return info.param.name; });

TEST(Receive, ResponseSizeLimitOfTheDatabaseCannotRaiseTheDriversOwn) {
    // A hostile gateway raises the limit in its configuration, then announces a 4 GiB body.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const zbpeer::Bytes header = headerAnnouncing(0xFFFFFFFF);
        // The frame length is computed in 64 bits. In 32 bits, 52 + 0xFFFFFFFF would wrap to 51.
        const zbpeer::Bytes raw = tls ? concat(zbpeer::encodeFrameHeader(52 + uint64_t{0xFFFFFFFF}), header) : header;
        zbpeer::TestGateway gateway;
        gateway.setDefaultScript({.reply = [&](const zbpeer::ReceivedMessage&) { return raw; }, .raw = true});
        zembricaConnection con(ConParams{});
        // This raises the database's response size to the 32-bit maximum. The transport must still
        // refuse the body at its own kMaxIncomingBody.
        con.m_config.M_uMaxResponseSizeInBytes = 0xFFFFFFFF;
        con.m_socket = connectTo(gateway, tls);

        Result<std::vector<uint8_t>> reply = sendAndReceive(con, requestOfLength(zbpeer::kStart, 60));

        ASSERT_FALSE(reply.ok());
        // The frame around the message holds its header too.
        const uint64_t limit = tls ? kMaxIncomingBody + 52 : kMaxIncomingBody;
        EXPECT_THAT(reply.error().text(), HasSubstr(fmt::format("exceeds the limit of {} bytes", limit)));
        EXPECT_EQ(con.m_socket, nullptr);
    }
}

// The resident memory of this process in bytes.
size_t residentBytes() {
    // The second field of /proc/self/statm is the resident size in pages. It is turned into bytes
    // with the system page size. This works only where /proc is available.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Receive, AnnouncedBodyCostsMemoryOnlyAsItsBytesArrive) {
    // The gateway announces 48 MiB, sends 1000 bytes of it and falls silent.
    constexpr uint32_t kAnnounced = 48u << 20;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        zbpeer::Bytes raw = concat(headerAnnouncing(kAnnounced), zbpeer::Bytes(1000, 0x5A));
        if (tls) raw = concat(zbpeer::encodeFrameHeader(52 + uint64_t{kAnnounced}), raw);
        zbpeer::TestGateway gateway;
        gateway.setDefaultScript({.reply = [&](const zbpeer::ReceivedMessage&) { return raw; }, .raw = true});
        zembricaConnection con(ConParams{});
        con.m_socket = connectTo(gateway, tls);
        // The 1500 ms deadline is what ends the read once the gateway falls silent after its 1000
        // bytes.
        con.m_socket->setDeadline(std::chrono::steady_clock::now() + 1500ms);

        const size_t before = residentBytes();
        std::atomic<bool> done{false};
        // peak is written only by the sampler thread and read only after join, which orders the
        // two.
        size_t peak = before;
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, residentBytes());
                std::this_thread::sleep_for(5ms);
            }
        });
        Result<std::vector<uint8_t>> reply = sendAndReceive(con, requestOfLength(zbpeer::kStart, 60));
        // The atomic done flag stops the sampler once the receive has returned.
        done = true;
        sampler.join();

        ASSERT_FALSE(reply.ok());
        EXPECT_THAT(reply.error().text(), HasSubstr("Failure receiving Start Response message body"));
        // Reserving the announced 48 MiB up front would show; the first buffer, the TLS state
        // and the allocator's arenas stay well below the bound.
        EXPECT_LT(peak - before, size_t{32} << 20);
    }
}

TEST(Receive, ReadPastTheDeadlineSaysWhatWasAwaitedAndClosesTheSocket) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        zbpeer::TestGateway gateway;
        // The gateway reads the request but never replies, so the 200 ms deadline is what ends the
        // wait.
        gateway.setDefaultScript({.fault = zbpeer::Fault::NeverAnswer});
        zembricaConnection con(ConParams{});
        con.m_socket = connectTo(gateway, tls);
        con.m_socket->setDeadline(std::chrono::steady_clock::now() + 200ms);

        Result<std::vector<uint8_t>> reply = sendAndReceive(con, requestOfLength(zbpeer::kStart, 60));

        ASSERT_FALSE(reply.ok());
        const std::string& text = reply.error().text();
        // On TLS the first read is the frame header; on a plain socket it is the message header.
        EXPECT_THAT(text, HasSubstr(tls ? "Failure receiving WebSocket frame" : "Failure receiving message header"));
        EXPECT_THAT(text, HasSubstr("Timed out waiting for the reply to the Start Request message"));
        // The cause names both ends of the connection as address:port pairs, followed by "i/o
        // timeout".
        EXPECT_THAT(text, ::testing::ContainsRegex("Caused by read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: i/o timeout"));
        EXPECT_THAT(text, Not(HasSubstr("unknown error")));
        EXPECT_THAT(text, Not(HasSubstr("temporarily unavailable")));
        // Part of a reply may have been read: the stream cannot be used again.
        EXPECT_EQ(con.m_socket, nullptr);
    }
}

// The body limit is the database response size plus 65536 bytes kept for protection: 1000 + 65536
// = 66536.
TEST(Receive, BodyLimitFollowsTheDatabaseResponseSize) {
    zbpeer::TestGateway gateway;
    zembricaConnection con(ConParams{});
    con.m_config.M_uMaxResponseSizeInBytes = 1000;
    con.m_socket = connectTo(gateway, false);

    // Within the limit and the room kept for protection: accepted.
    ASSERT_TRUE(sendAndReceive(con, requestOfLength(zbpeer::kStart, 52 + 1000 + 65536)).ok());
    // One byte more: refused.
    Result<std::vector<uint8_t>> reply = sendAndReceive(con, requestOfLength(zbpeer::kStart, 52 + 1000 + 65537));
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error().text(), HasSubstr("The message body length 66537 exceeds the limit of 66536 bytes"));
}

// --- Connection state and log lines ---------------------------------------------------------

TEST(Receive, TransactionFlagIsReadOnlyOnceLoggedOn) {
    zbpeer::TestGateway gateway;
    // Every reply has flag 1 set. Whether it is read as the in-transaction flag depends only on
    // the logged-on state.
    gateway.setDefaultScript({.reply = [](const zbpeer::ReceivedMessage& request) {
        zbpeer::MessageHeader header = request.header;
        header.messageClass = zbpeer::kClassResponse;
        header.flags = 1;
        return zbpeer::buildMessage(header, request.body());
    }});
    zembricaConnection con(ConParams{});
    con.m_socket = connectTo(gateway, false);

    ASSERT_TRUE(sendAndReceive(con, requestOfLength(zbpeer::kStart, 60)).ok());
    // Before logon the flag in the reply is ignored.
    EXPECT_FALSE(con.m_bInTransaction);

    // Setting logged-on directly makes the same reply now set the transaction flag.
    con.m_bLoggedOn = true;
    ASSERT_TRUE(sendAndReceive(con, requestOfLength(zbpeer::kStart, 60)).ok());
    EXPECT_TRUE(con.m_bInTransaction);
}

TEST(Dump, ConnectCredentialsAreMaskedAndLinesComeInWireOrder) {
    zbpeer::TestGateway gateway;
    std::vector<std::string> lines;
    // The sink collects every log line written while it is in scope, and log level 4 in the
    // parameters turns the dumps on.
    ScopedLogSink sink([&](std::string_view line) { lines.emplace_back(line); });
    zembricaConnection con(paramsFrom(R"({"log":"4"})"));
    con.m_socket = connectTo(gateway, true);
    const std::string credentials = "\"scott\",\"Tiger!Secret\"";
    const std::vector<uint8_t> logon =
        makeParcel(36, {ByteView(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size())});
    const std::vector<uint8_t> other = makeParcel(114, {});
    // Parcel 36 carries the credentials, and the message has class 1 and kind 3, a Connect
    // request. It is sent over TLS so that frame dump lines are written too.
    const std::vector<uint8_t> connect = makeMessage(con, 1, 3, kNextRequestNumber, {logon, other});

    ASSERT_TRUE(sendAndReceive(con, connect).ok());

    std::string all;
    for (const auto& line : lines) all += line;
    EXPECT_THAT(all, Not(HasSubstr("Tiger")));
    EXPECT_THAT(all, Not(HasSubstr("54 69 67 65 72")));  // "Tiger" in the hex columns
    EXPECT_THAT(all, HasSubstr("|****"));
    // The gateway still received the credentials: only the dump is masked.
    EXPECT_EQ(gateway.messages().at(0).message, connect);

    std::vector<std::string> titles;
    for (const auto& line : lines) {
        // Keeps the text after the first space found at least 12 characters past where the
        // LIBSQL-DUMP tag begins.
        if (line.find("LIBSQL-DUMP") != std::string::npos) titles.push_back(line.substr(line.find(' ', line.find("LIBSQL-DUMP") + 12) + 1));
    }
    const std::string size = std::to_string(connect.size());
    // The order checked is frame then message on transmit, and the same on receive. The echoed
    // response has the request's size.
    EXPECT_THAT(titles, ::testing::ElementsAre("Transmit WebSocket frame\n",
                                               "Connect Request message dump = " + size + " bytes\n",
                                               "Received WebSocket frame\n",
                                               "Connect Response message dump = " + size + " bytes\n"));
}

// Masking is applied only to clear Connect messages. A Start message (kind 5), and a Connect whose
// class byte carries 0x80, come back unchanged.
TEST(Dump, MaskingLeavesOtherMessagesAlone) {
    const std::string credentials = "\"u\",\"p\"";
    const std::vector<uint8_t> logon =
        makeParcel(36, {ByteView(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size())});
    const std::vector<uint8_t> start = makeMessage(1, 5, 0, 0, 0, 191, {logon});
    EXPECT_EQ(maskSecretsForDump(start), start);
    std::vector<uint8_t> protectedConnect = makeMessage(1 | 0x80, 3, 0, 0, 0, 191, {logon});
    EXPECT_EQ(maskSecretsForDump(protectedConnect), protectedConnect);
    // A Connect whose parcels do not add up shows nothing after the last sound parcel.
    const std::vector<uint8_t> other = makeParcel(114, {});
    // The empty parcel 114 comes first and the credential parcel second. Dropping the last byte
    // breaks the credential parcel.
    std::vector<uint8_t> cut = makeMessage(1, 3, 0, 0, 0, 191, {other, logon});
    cut.resize(cut.size() - 1);
    std::vector<uint8_t> expected = cut;
    // Offset 56 is where the empty parcel ends, so everything after the last parcel that parses is
    // replaced with '*'.
    std::fill(expected.begin() + 56, expected.end(), uint8_t{'*'});
    EXPECT_EQ(maskSecretsForDump(cut), expected);
}

TEST(ProtectedLayout, RemakeKeepsTheClearHeaderAndSetsLengths) {
    // Starts from a 70-byte clear Start request and a 100-byte token.
    std::vector<uint8_t> clear = requestOfLength(zbpeer::kStart, 70);
    const std::vector<uint8_t> token(100, 0xAB);
    const std::vector<uint8_t> sealed = remakeEncryptedRequestMessage(clear, token);
    // The protected form is the first 24 header bytes followed by the token: 24 + 100 = 124 bytes.
    // Its body length is 124 - 52 = 72.
    ASSERT_EQ(sealed.size(), 124u);
    EXPECT_EQ(sealed[1], 0x81);
    EXPECT_EQ(MessageBodyLength(sealed), 72u);
    EXPECT_TRUE(std::equal(sealed.begin() + 24, sealed.end(), token.begin()));

    // Feeding back the clear tail from offset 24 must restore the original exactly, including the
    // class byte and the body length.
    const std::vector<uint8_t> opened =
        remakeDecryptedResponseMessage(sealed, std::span<const uint8_t>(clear).subspan(24));
    EXPECT_EQ(opened, clear);
}

}  // namespace
}  // namespace zembrica
