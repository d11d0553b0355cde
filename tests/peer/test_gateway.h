// A fake database gateway on loopback for end-to-end tests and benchmarks.
// It listens on a plain port and a TLS port (the TLS side expects the HTTP upgrade to
// WebSocket and then one binary frame per message), records every message it receives, and
// answers each one by a script chosen per message kind: by default it echoes the message back
// as a response. Faults on demand: close or stall mid-reply, never answer, stall the TLS handshake.
// Everything runs in threads of the calling process: one per listener, and workers that each
// serve one connection at a time and then wait for the next (as a server's pool would, so a
// connection does not pay for a new thread and its cold per-thread state). stop() (or the
// destructor) closes every socket and joins every thread.
#pragma once

#include "peer/cert_factory.h"
#include "peer/gateway_codec.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zbpeer {

enum class Fault {
  None,
  NeverAnswer,       // read the request and send nothing; the connection stays open
  CloseBeforeReply,  // close the connection right after reading the request
  CloseMidFrame,     // TLS: send the first byte of the frame header, then close
  CloseMidHeader,    // send (the frame header and) 20 of the 52 header bytes, then close
  CloseMidBody,      // send the header and half of the body, then close
  StallMidBody,      // send the header and half of the body, then never the rest; the connection stays open
  Drip,              // send the reply one byte at a time, one every dripInterval
};

struct ReceivedMessage {
  bool overTls = false;
  std::string localAddress;   // the gateway address the driver connected to
  int connectionIndex = 0;    // counts accepted connections from 1
  Bytes frameHeader;          // raw frame header bytes as received (TLS), else empty
  FrameHeader frame;          // decoded frame header (TLS)
  MessageHeader header;
  Bytes message;              // the whole message: 52-byte header and body
  std::span<const uint8_t> body() const {
    return std::span<const uint8_t>(message).subspan(kMessageHeaderSize);
  }
};

struct Script {
  // The bytes of the reply message. Unset: echo the request's bytes as a response (class 2,
  // or 0x82 when the request was protected, and byte 5 cleared).
  std::function<Bytes(const ReceivedMessage&)> reply = {};
  Fault fault = Fault::None;
  // Write the reply bytes exactly as returned, without a WebSocket frame around them.
  bool raw = false;
  // Fault::Drip: the pause before each byte.
  std::chrono::milliseconds dripInterval{100};
  // When set, the fault of each message in place of `fault`, for a fault that hits one
  // message among many of the same kind.
  std::function<Fault(const ReceivedMessage&)> faultOf = {};
};

struct GatewayOptions {
  std::vector<std::string> addresses{"127.0.0.1"};  // all listen on the same two ports
  bool plain = true;
  bool tls = true;
  // Largest message or frame payload the gateway accepts before closing the connection.
  uint64_t maxMessageSize = 64u << 20;
  // Keep every received message for messages(); benchmarks turn this off to keep memory flat.
  bool record = true;
};

class TestGateway {
 public:
  // Starts listening at once. The TLS side serves TestPki's leaf and intermediate until
  // setServerChain changes them.
  explicit TestGateway(GatewayOptions options = {});
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  uint16_t plainPort() const { return m_plainPort; }
  uint16_t tlsPort() const { return m_tlsPort; }

  // The certificates the TLS side presents, the server's own first; its key signs.
  void setServerChain(std::vector<IssuedCert> chain);
  void setScript(uint8_t kind, Script script);
  void setDefaultScript(Script script);
  // Accept TCP on the TLS port but never start the TLS handshake.
  void setStallTlsHandshake(bool stall);
  // Replace the whole HTTP response to the WebSocket upgrade request (empty: the normal 101).
  void setUpgradeResponse(std::string response);
  // Send the upgrade response one byte at a time with this pause before each (0: at once).
  void setUpgradeDrip(std::chrono::milliseconds interval);

  std::vector<ReceivedMessage> messages() const;
  std::vector<std::string> upgradeRequests() const;
  int acceptedConnections() const;
  // Waits until at least count messages were received or the time-out passed.
  bool waitForMessages(size_t count, std::chrono::milliseconds timeout) const;

  void stop();

 private:
  struct Listener;
  struct Session;
  void acceptLoop(Listener* listener);
  void workerLoop();
  void serveConnection(Session& session);
  bool serveMessages(Session& session);
  Script scriptFor(uint8_t kind) const;
  // Writes the bytes one at a time with the pause before each; false once stopping or when a
  // write fails.
  bool drip(Session& session, std::span<const uint8_t> bytes, std::chrono::milliseconds interval);

  GatewayOptions m_options;
  uint16_t m_plainPort = 0;
  uint16_t m_tlsPort = 0;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_stopping = false;
  std::shared_ptr<void> m_sslContext;  // SSL_CTX, replaced by setServerChain
  std::map<uint8_t, Script> m_scripts;
  Script m_defaultScript;
  bool m_stallTls = false;
  std::string m_upgradeResponse;
  std::chrono::milliseconds m_upgradeDrip{0};
  std::vector<ReceivedMessage> m_messages;
  std::vector<std::string> m_upgradeRequests;
  int m_acceptedConnections = 0;
  std::vector<std::unique_ptr<Listener>> m_listeners;
  std::vector<std::unique_ptr<Session>> m_sessions;
  std::vector<Session*> m_waitingSessions;  // accepted, not yet taken by a worker (oldest first)
  size_t m_idleWorkers = 0;
  std::condition_variable m_workAvailable;
  std::vector<std::thread> m_workers;
  std::vector<std::thread> m_acceptThreads;
};

}  // namespace zbpeer
