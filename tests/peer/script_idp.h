// A scripted identity provider for browser sign-on tests: a small HTTP/1.1 server on
// 127.0.0.1 whose answers are set per method and path, so that a test can serve a normal
// authorization-code flow or a hostile one (bad endpoints, non-JSON or oversized bodies, a
// null token, a wrong or missing state, slow answers). It records every request. Its HTTP and
// form reading are its own, not the driver's. One connection per request (Connection: close).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zbpeer {

struct IdpRequest {
  std::string method;
  std::string path;                         // without the query
  std::map<std::string, std::string> query;  // decoded
  std::map<std::string, std::string> form;   // decoded body of a form POST
  std::string body;
};

struct IdpReply {
  IdpReply() = default;
  IdpReply(int status_, std::string body_, std::string contentType_ = "application/json",
           std::vector<std::pair<std::string, std::string>> headers_ = {})
      : status(status_), body(std::move(body_)), contentType(std::move(contentType_)), headers(std::move(headers_)) {}

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before anything is written
};

class ScriptIdp {
 public:
  using Handler = std::function<IdpReply(const IdpRequest&)>;

  ScriptIdp();
  ~ScriptIdp();
  ScriptIdp(const ScriptIdp&) = delete;
  ScriptIdp& operator=(const ScriptIdp&) = delete;

  std::string base() const;  // "http://127.0.0.1:PORT"
  void route(const std::string& method, const std::string& path, Handler handler);
  std::vector<IdpRequest> requests() const;

  // The normal flow: metadata, an authorization endpoint that redirects to the redirect_uri
  // with the code and the request's state, and a token endpoint that checks client_id, code,
  // redirect_uri and the PKCE verifier against the challenge before it answers with the token.
  // Changes of the redirect's query: stateOverride replaces the state ("" leaves it out).
  struct Flow {
    std::string clientId = "driver-client";
    std::string code = "c0de/with+plus";
    std::string tokenBody = R"({"access_token":"header.payload.signature","token_type":"Bearer"})";
    bool keepState = true;
    std::string stateOverride;
    std::string extraQuery;  // appended to the redirect's query as it stands
  };
  void installFlow(const Flow& flow);

  // Percent-decoding of a query or form value ("+" is a blank).
  static std::string decode(const std::string& text);
  static std::string encode(const std::string& text);

 private:
  void acceptLoop();
  void serve(int client);

  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  mutable std::mutex m_mutex;
  std::map<std::string, Handler> m_routes;  // "METHOD PATH"
  std::vector<IdpRequest> m_requests;
  std::thread m_acceptThread;
  std::vector<std::thread> m_workers;
};

}  // namespace zbpeer
