/*
 * Runs a small loopback HTTP server that plays an OpenID identity provider for tests. The
 * constructor binds a port that the system picks and starts an accept thread. Each connection is
 * served on its own worker thread, which reads one request, records it, finds the handler
 * registered with route for the method and path, and writes one reply before closing. installFlow
 * registers discovery, an authorize endpoint that redirects with a code, and a token endpoint that
 * checks that code and the PKCE S256 verifier stored per redirect URI.
 */
#include "peer/script_idp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace zbpeer {

namespace {

// Splits on '&', then at the first '='. Pieces without '=' are dropped and a repeated key keeps
// its last value, so "a=1&b" gives only a=1.
std::map<std::string, std::string> parsePairs(const std::string& text) {
  std::map<std::string, std::string> pairs;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string::npos) amp = text.size();
    const std::string piece = text.substr(start, amp - start);
    const size_t equals = piece.find('=');
    if (equals != std::string::npos) pairs[ScriptIdp::decode(piece.substr(0, equals))] = ScriptIdp::decode(piece.substr(equals + 1));
    start = amp + 1;
  }
  return pairs;
}

// Any status not listed here gets the phrase "Status".
std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// SHA-256 gives 32 bytes, which EVP_EncodeBlock turns into 44 characters with one '='. Dropping
// the padding leaves 43 characters in the URL-safe alphabet, the length that /authorize checks.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char text[64] = {};
  const int length = EVP_EncodeBlock(text, digest, sizeof digest);
  std::string out(reinterpret_cast<char*>(text), static_cast<size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

}  // namespace

// Turns '+' into a space and %XY into the byte given by those two hex characters, parsed with
// std::stoi in base 16. A '%' without enough characters after it is kept as it is.
std::string ScriptIdp::decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Unreserved characters stay as they are and every other byte becomes %XX in uppercase hex, so a
// space becomes %20; decode reads both that and '+'.
std::string ScriptIdp::encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The zeroed port lets the system choose one, which getsockname reads back, so base() is ready
// once the constructor returns. The accept thread starts last, after the listener and port are
// set.
ScriptIdp::ScriptIdp() {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(m_listener, 16);
  ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  m_acceptThread = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined before the workers, so no new worker can be added while m_workers is
// being joined without the lock.
ScriptIdp::~ScriptIdp() {
  m_stopping = true;
  m_acceptThread.join();
  ::close(m_listener);
  for (std::thread& worker : m_workers) worker.join();
}

std::string ScriptIdp::base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void ScriptIdp::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_routes[method + " " + path] = std::move(handler);
}

std::vector<IdpRequest> ScriptIdp::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

void ScriptIdp::acceptLoop() {
  while (!m_stopping) {
    pollfd wait{m_listener, POLLIN, 0};
    // The 50 ms poll makes the loop check m_stopping again at least that often, which bounds how
    // long shutdown waits.
    if (::poll(&wait, 1, 50) <= 0) continue;
    const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workers.emplace_back([this, client] { serve(client); });
  }
}

// Reads until the head plus Content-Length body bytes have arrived, the peer closes, or 10 seconds
// pass. Only the two spellings of Content-Length shown are recognised, and without either one the
// body length is 0.
void ScriptIdp::serve(int client) {
  std::string data;
  char chunk[4096];
  size_t headEnd = std::string::npos;
  size_t contentLength = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + contentLength) break;
    pollfd wait{client, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    data.append(chunk, static_cast<size_t>(got));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = data.substr(0, headEnd);
      for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
        const size_t at = head.find(name);
        if (at != std::string::npos) contentLength = std::stoul(head.substr(at + std::strlen(name)));
      }
    }
  }
  IdpRequest request;
  // The request line is split at its blanks into method and target, and the target is split at '?'
  // into path and query.
  const std::string line = data.substr(0, data.find("\r\n"));
  const size_t firstBlank = line.find(' ');
  const size_t secondBlank = line.find(' ', firstBlank + 1);
  request.method = line.substr(0, firstBlank);
  const std::string target = line.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  request.path = target.substr(0, target.find('?'));
  if (target.find('?') != std::string::npos) request.query = parsePairs(target.substr(target.find('?') + 1));
  if (headEnd != std::string::npos) request.body = data.substr(headEnd + 4);
  // The body is parsed as form pairs whatever its content type.
  request.form = parsePairs(request.body);
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
    auto found = m_routes.find(request.method + " " + request.path);
    if (found != m_routes.end()) handler = found->second;
  }
  IdpReply reply = handler ? handler(request) : IdpReply{404, "{}"};
  // The delay comes after the handler and before the reply is written, which makes the reply slow.
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
  answer += "Content-Type: " + reply.contentType + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
            "\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) answer += name + ": " + value + "\r\n";
  answer += "\r\n" + reply.body;
  for (size_t sent = 0; sent < answer.size();) {
    // MSG_NOSIGNAL stops a peer that has closed from raising SIGPIPE; the loop resends until every
    // byte is out.
    const ssize_t wrote = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<size_t>(wrote);
  }
  ::close(client);
}

void ScriptIdp::installFlow(const Flow& flow) {
  const std::string root = base();
  route("GET", "/.well-known/openid-configuration", [root](const IdpRequest&) {
    return IdpReply{200, R"({"issuer":")" + root + R"(","authorization_endpoint":")" + root +
                             R"(/authorize","token_endpoint":")" + root + R"(/token"})"};
  });
  // Shared by the authorize and token handlers, which run on separate worker threads, so it has
  // its own mutex.
  auto challenges = std::make_shared<std::map<std::string, std::string>>();  // redirect_uri -> challenge
  auto mutex = std::make_shared<std::mutex>();
  route("GET", "/authorize", [flow, challenges, mutex](const IdpRequest& request) {
    auto get = [&request](const char* name) {
      auto found = request.query.find(name);
      return found == request.query.end() ? std::string() : found->second;
    };
    if (get("response_type") != "code" || get("client_id") != flow.clientId ||
        get("code_challenge_method") != "S256" || get("code_challenge").size() != 43) {
      return IdpReply{400, R"({"error":"invalid_request"})"};
    }
    {
      std::lock_guard<std::mutex> lock(*mutex);
      (*challenges)[get("redirect_uri")] = get("code_challenge");
    }
    std::string location = get("redirect_uri") + "?code=" + encode(flow.code);
    // keepState echoes the client's state. Otherwise stateOverride is sent when it is non-empty,
    // and no state is sent when it is empty.
    const std::string state = flow.keepState ? get("state") : flow.stateOverride;
    if (flow.keepState || !flow.stateOverride.empty()) location += "&state=" + encode(state);
    // extraQuery is appended to the location exactly as given.
    location += flow.extraQuery;
    return IdpReply{302, "", "text/plain", {{"Location", location}}};
  });
  route("POST", "/token", [flow, challenges, mutex](const IdpRequest& request) {
    auto get = [&request](const char* name) {
      auto found = request.form.find(name);
      return found == request.form.end() ? std::string() : found->second;
    };
    std::string challenge;
    {
      std::lock_guard<std::mutex> lock(*mutex);
      // An unknown redirect_uri makes operator[] insert an empty challenge, which the check below
      // rejects.
      challenge = (*challenges)[get("redirect_uri")];
    }
    // The challenge stays stored, so the same code and verifier succeed again on each call.
    if (get("grant_type") != "authorization_code" || get("client_id") != flow.clientId || get("code") != flow.code ||
        challenge.empty() || s256(get("code_verifier")) != challenge) {
      return IdpReply{400, R"({"error":"invalid_grant"})"};
    }
    return IdpReply{200, flow.tokenBody};
  });
}

}  // namespace zbpeer
