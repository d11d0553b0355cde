#include "peer/test_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zbpeer {

struct TestGateway::Listener {
  int fd = -1;
  bool tls = false;
  std::string address;
};

struct TestGateway::Session {
  int fd = -1;
  SSL* ssl = nullptr;
  bool tls = false;
  std::string localAddress;
  int index = 0;
  bool finished = false;  // set under the gateway's mutex when the session has hung up
  // The message being served, reused from one message to the next so that its buffer is
  // allocated (and its pages touched) once per size reached, not once per message. A resize
  // zero-fills only the bytes it adds: the chunks of an upload after its first cost no fill.
  ReceivedMessage inbox;

  ~Session() { close(); }

  void close() {
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool readFull(uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
      size_t chunk = std::min<size_t>(length - done, 1u << 30);
      long n;
      if (ssl != nullptr) {
        n = SSL_read(ssl, out + done, static_cast<int>(chunk));
      } else {
        n = ::recv(fd, out + done, chunk, 0);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool writeAll(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      size_t chunk = std::min<size_t>(bytes.size() - done, 1u << 30);
      long n;
      if (ssl != nullptr) {
        n = SSL_write(ssl, bytes.data() + done, static_cast<int>(chunk));
      } else {
        n = ::send(fd, bytes.data() + done, chunk, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

namespace {

// Gateway threads never take SIGPIPE: a driver that hangs up while the gateway writes is a
// normal event here, and the signal would otherwise end the test process. Writes on these
// threads see EPIPE instead. Threads of the driver under test are not affected.
void blockSigpipeOnThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int bindListener(const std::string& address, uint16_t port, uint16_t& boundPort) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) return -1;
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) return -1;
    length = sizeof(sockaddr_in6);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  boundPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return fd;
}

// Binds every address to one port chosen by the system for the first address, retrying with
// a fresh port when another address already has it in use.
std::vector<int> bindAll(const std::vector<std::string>& addresses, uint16_t& port) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::vector<int> fds;
    uint16_t chosen = 0;
    for (const auto& address : addresses) {
      uint16_t bound = 0;
      int fd = bindListener(address, chosen, bound);
      if (fd < 0) break;
      chosen = bound;
      fds.push_back(fd);
    }
    if (fds.size() == addresses.size()) {
      port = chosen;
      return fds;
    }
    for (int fd : fds) ::close(fd);
  }
  throw std::runtime_error("test gateway: cannot bind the listen addresses");
}

std::shared_ptr<SSL_CTX> makeServerContext(const std::vector<IssuedCert>& chain) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || chain.empty() || SSL_CTX_use_certificate(ctx.get(), chain.front().get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), chain.front().key.get()) != 1) {
    throw std::runtime_error("test gateway: cannot set up the TLS server context");
  }
  for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get());
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

Bytes echoReply(const ReceivedMessage& request) {
  // The request's own bytes with the response class (keeping the protected bit) and byte 5
  // cleared; a protected request's token comes back untouched.
  Bytes reply = request.message;
  reply[1] = static_cast<uint8_t>(kClassResponse | (request.header.messageClass & kClassProtectedBit));
  reply[5] = 0;
  return reply;
}

}  // namespace

TestGateway::TestGateway(GatewayOptions options) : m_options(std::move(options)) {
  const TestPki& pki = TestPki::instance();
  m_sslContext = makeServerContext({pki.leaf, pki.intermediate});
  auto addListeners = [&](bool tls, uint16_t& port) {
    for (size_t i = 0; int fd : bindAll(m_options.addresses, port)) {
      auto listener = std::make_unique<Listener>();
      listener->fd = fd;
      listener->tls = tls;
      listener->address = m_options.addresses[i++];
      m_listeners.push_back(std::move(listener));
    }
  };
  if (m_options.plain) addListeners(false, m_plainPort);
  if (m_options.tls) addListeners(true, m_tlsPort);
  for (auto& listener : m_listeners) {
    m_acceptThreads.emplace_back([this, l = listener.get()] { acceptLoop(l); });
  }
}

TestGateway::~TestGateway() { stop(); }

void TestGateway::stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_stopping = true;
    for (auto& listener : m_listeners) ::shutdown(listener->fd, SHUT_RDWR);
    for (auto& session : m_sessions) {
      if (session->fd >= 0) ::shutdown(session->fd, SHUT_RDWR);
    }
  }
  m_changed.notify_all();
  m_workAvailable.notify_all();
  // Once the accept threads have ended no session is added, so the workers can be joined
  // without the lock (a worker takes it to hang up and to wait). Sessions no worker took are
  // closed with the list.
  for (auto& thread : m_acceptThreads) thread.join();
  m_acceptThreads.clear();
  for (auto& worker : m_workers) worker.join();
  m_workers.clear();
  m_waitingSessions.clear();
  m_sessions.clear();
  for (auto& listener : m_listeners) ::close(listener->fd);
  m_listeners.clear();
}

void TestGateway::setServerChain(std::vector<IssuedCert> chain) {
  auto ctx = makeServerContext(chain);
  std::lock_guard lock(m_mutex);
  m_sslContext = ctx;
}

void TestGateway::setScript(uint8_t kind, Script script) {
  std::lock_guard lock(m_mutex);
  m_scripts[kind] = std::move(script);
}

void TestGateway::setDefaultScript(Script script) {
  std::lock_guard lock(m_mutex);
  m_defaultScript = std::move(script);
}

void TestGateway::setStallTlsHandshake(bool stall) {
  std::lock_guard lock(m_mutex);
  m_stallTls = stall;
}

void TestGateway::setUpgradeResponse(std::string response) {
  std::lock_guard lock(m_mutex);
  m_upgradeResponse = std::move(response);
}

void TestGateway::setUpgradeDrip(std::chrono::milliseconds interval) {
  std::lock_guard lock(m_mutex);
  m_upgradeDrip = interval;
}

bool TestGateway::drip(Session& session, std::span<const uint8_t> bytes, std::chrono::milliseconds interval) {
  for (uint8_t byte : bytes) {
    {
      std::unique_lock lock(m_mutex);
      if (m_changed.wait_for(lock, interval, [&] { return m_stopping; })) return false;
    }
    if (!session.writeAll({&byte, 1})) return false;
  }
  return true;
}

std::vector<ReceivedMessage> TestGateway::messages() const {
  std::lock_guard lock(m_mutex);
  return m_messages;
}

std::vector<std::string> TestGateway::upgradeRequests() const {
  std::lock_guard lock(m_mutex);
  return m_upgradeRequests;
}

int TestGateway::acceptedConnections() const {
  std::lock_guard lock(m_mutex);
  return m_acceptedConnections;
}

bool TestGateway::waitForMessages(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_messages.size() >= count; });
}

Script TestGateway::scriptFor(uint8_t kind) const {
  std::lock_guard lock(m_mutex);
  auto found = m_scripts.find(kind);
  return found != m_scripts.end() ? found->second : m_defaultScript;
}

void TestGateway::acceptLoop(Listener* listener) {
  blockSigpipeOnThisThread();
  for (;;) {
    int fd = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down by stop()
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto session = std::make_unique<Session>();
    session->fd = fd;
    session->tls = listener->tls;
    session->localAddress = listener->address;
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;  // the session's destructor closes fd
    // Sessions that have hung up are dropped here, so a long-running gateway keeps only its
    // open connections.
    std::erase_if(m_sessions, [](const std::unique_ptr<Session>& old) { return old->finished; });
    session->index = ++m_acceptedConnections;
    m_waitingSessions.push_back(session.get());
    m_sessions.push_back(std::move(session));
    // An idle worker takes it; a new worker is started only when every worker is busy.
    if (m_idleWorkers >= m_waitingSessions.size()) {
      m_workAvailable.notify_one();
    } else {
      m_workers.emplace_back([this] { workerLoop(); });
    }
  }
}

void TestGateway::workerLoop() {
  blockSigpipeOnThisThread();
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idleWorkers;
    m_workAvailable.wait(lock, [&] { return m_stopping || !m_waitingSessions.empty(); });
    --m_idleWorkers;
    if (m_stopping) return;
    Session* session = m_waitingSessions.front();
    m_waitingSessions.erase(m_waitingSessions.begin());
    lock.unlock();
    // Nothing an earlier connection left in this thread's TLS error queue reaches this one.
    ERR_clear_error();
    serveConnection(*session);
    lock.lock();
    // Hang up: the driver sees the end of the stream.
    session->close();
    session->finished = true;
  }
}

void TestGateway::serveConnection(Session& sessionRef) {
  Session* session = &sessionRef;
  if (session->tls) {
    std::shared_ptr<SSL_CTX> ctx;
    {
      std::unique_lock lock(m_mutex);
      if (m_stallTls) {
        m_changed.wait(lock, [&] { return m_stopping; });
        return;
      }
      ctx = std::static_pointer_cast<SSL_CTX>(m_sslContext);
    }
    session->ssl = SSL_new(ctx.get());
    SSL_set_fd(session->ssl, session->fd);
    if (SSL_accept(session->ssl) != 1) {
      ERR_clear_error();
      return;
    }
    // The HTTP upgrade: read the request head up to its empty line, answer 101.
    std::string head;
    char c = 0;
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
      if (!session->readFull(reinterpret_cast<uint8_t*>(&c), 1)) return;
      head.push_back(c);
    }
    std::string response;
    std::chrono::milliseconds upgradeDrip{0};
    {
      std::lock_guard lock(m_mutex);
      m_upgradeRequests.push_back(head);
      response = m_upgradeResponse;
      upgradeDrip = m_upgradeDrip;
    }
    if (response.empty()) {
      std::string key;
      auto at = head.find("Sec-WebSocket-Key: ");
      if (at != std::string::npos) {
        at += std::strlen("Sec-WebSocket-Key: ");
        key = head.substr(at, head.find("\r\n", at) - at);
      }
      response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + webSocketAccept(key) + "\r\n\r\n";
    }
    const std::span<const uint8_t> responseBytes(reinterpret_cast<const uint8_t*>(response.data()), response.size());
    if (upgradeDrip.count() > 0 ? !drip(*session, responseBytes, upgradeDrip) : !session->writeAll(responseBytes)) {
      return;
    }
  }
  while (serveMessages(*session)) {
  }
}

// Reads one message, records it and answers it by its script. False ends the session.
bool TestGateway::serveMessages(Session& session) {
  ReceivedMessage& received = session.inbox;
  received.overTls = session.tls;
  received.localAddress = session.localAddress;
  received.connectionIndex = session.index;
  if (session.tls) {
    received.frameHeader.resize(2);
    if (!session.readFull(received.frameHeader.data(), 2)) return false;
    received.frame = FrameHeader{};
    FrameDecode state;
    while ((state = decodeFrameHeader(received.frameHeader, received.frame)) == FrameDecode::Incomplete) {
      size_t have = received.frameHeader.size();
      received.frameHeader.resize(received.frame.headerSize);
      if (!session.readFull(received.frameHeader.data() + have, received.frame.headerSize - have)) return false;
    }
    if (state != FrameDecode::Ok || received.frame.payloadLength > m_options.maxMessageSize ||
        received.frame.payloadLength < kMessageHeaderSize) {
      return false;
    }
    received.message.resize(received.frame.payloadLength);
    if (!session.readFull(received.message.data(), received.message.size())) return false;
    if (received.frame.masked) {
      for (size_t i = 0; i < received.message.size(); ++i) received.message[i] ^= received.frame.maskKey[i % 4];
    }
  } else {
    // The header is read on its own first, so that the buffer is sized once, for the whole
    // message, from the size it had for the last one.
    std::array<uint8_t, kMessageHeaderSize> header;
    if (!session.readFull(header.data(), header.size())) return false;
    uint32_t bodyLength = decodeMessageHeader(header)->bodyLength;
    if (bodyLength > m_options.maxMessageSize) return false;
    received.message.resize(kMessageHeaderSize + bodyLength);
    std::copy(header.begin(), header.end(), received.message.begin());
    if (!session.readFull(received.message.data() + kMessageHeaderSize, bodyLength)) return false;
  }
  received.header = *decodeMessageHeader(received.message);

  Script script = scriptFor(received.header.kind);
  if (m_options.record) {
    {
      std::lock_guard lock(m_mutex);
      m_messages.push_back(received);
    }
    m_changed.notify_all();
  }

  const Fault fault = script.faultOf ? script.faultOf(received) : script.fault;
  switch (fault) {
    case Fault::NeverAnswer: return true;
    case Fault::CloseBeforeReply: return false;
    default: break;
  }
  Bytes reply = script.reply ? script.reply(received) : echoReply(received);
  Bytes wire;
  if (session.tls && !script.raw) wire = encodeFrameHeader(reply.size());
  size_t frameSize = wire.size();
  wire.insert(wire.end(), reply.begin(), reply.end());
  switch (fault) {
    case Fault::CloseMidFrame: wire.resize(std::min<size_t>(wire.size(), 1)); break;
    case Fault::CloseMidHeader: wire.resize(std::min(wire.size(), frameSize + 20)); break;
    case Fault::CloseMidBody:
    case Fault::StallMidBody: {
      size_t body = reply.size() > kMessageHeaderSize ? reply.size() - kMessageHeaderSize : 0;
      wire.resize(std::min(wire.size(), frameSize + kMessageHeaderSize + body / 2));
      break;
    }
    default: break;
  }
  if (fault == Fault::Drip) return drip(session, wire, script.dripInterval);
  if (!session.writeAll(wire)) return false;
  return fault == Fault::None || fault == Fault::StallMidBody;
}

}  // namespace zbpeer
