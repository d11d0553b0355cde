// Browser sign-on: turns logmech BROWSER into a JWT logon. It asks the gateway (over a side
// session with logmech NONE) for the identity provider and the driver's client identifier,
// runs the OpenID Connect authorization-code flow with PKCE and a state value (a one-request
// HTTP listener on loopback receives the browser's redirect), exchanges the code for a token
// and sets logmech JWT and logdata "token=..." on the connection.
//
// The side session is opened and closed through functions the logon sequence supplies, as
// opening a session is the logon sequence's own work (it sits above this folder). Every
// failure is a driver error; the connection's parameters change only on success. Codes,
// verifiers and tokens never reach a log line. The texts this code holds them in (the code,
// the verifier, the token form, the token response, its parsed document and the token) are
// overwritten before release; the HTTP client library keeps copies of the form while sending
// it, and the JSON parser a scratch copy of the raw text it read, in buffers of their own that
// they free without overwriting them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "zembricasql/errors/errors.h"
#include "zembricasql/params/params.h"

namespace zembrica {

class zembricaConnection;

// How browser sign-on reaches a session of its own: open one with the given parameters
// (logmech NONE: connected and configured, not logged on), and close it again.
struct SideSessions {
    std::function<Result<std::unique_ptr<zembricaConnection>>(ConParams params)> open;
    std::function<Error(zembricaConnection& con)> close;
};

// Runs the sign-on for the connection; on success its logmech and logdata are replaced and
// m_bBrowserAuth is set.
Error browserAuth(zembricaConnection& con, const SideSessions& sessions);

// Opens the side session: the connection's delegated parameters with logmech NONE.
Result<std::unique_ptr<zembricaConnection>> makeLogMechNoneConnection(const zembricaConnection& con,
                                                                      const SideSessions& sessions);

// The callback listener: listens on 127.0.0.1 and ::1 (one port chosen by the system), accepts
// one connection before the deadline, reads its request head (at most kCallbackHeadLimit bytes
// within kCallbackReadTime), answers it and ends. A request is accepted when it is a GET of the
// expected prefix whose query carries the expected state.
class httpServer {
public:
    static constexpr size_t kCallbackHeadLimit = 16 * 1024;
    static constexpr std::chrono::milliseconds kCallbackReadTime{10000};

    using Params = std::map<std::string, std::string>;

    // Starts listening and the listener task; error 563 when no socket can listen.
    static Result<std::unique_ptr<httpServer>> newHttpServer(const zembricaConnection& con, std::string expectedPrefix,
                                                             int64_t timeoutMs, std::string expectedState);
    ~httpServer();
    httpServer(const httpServer&) = delete;
    httpServer& operator=(const httpServer&) = delete;

    // The listening port as decimal text.
    std::string getLocalPort() const;

    // Waits for the listener task to end; its parameter map (values percent-decoded) or error.
    Result<Params> waitForRequestParams();

    // Closes the listener and joins its task (the browser could not be started).
    void stop();

private:
    httpServer(const zembricaConnection& con, std::string expectedPrefix, int64_t timeoutMs, std::string expectedState);
    void run();
    Error serveOne(int client);

    const zembricaConnection& m_con;
    std::string m_sExpectedPrefix;
    std::string m_sExpectedState;
    int64_t m_nBrowserTimeoutInMs;
    int m_listeners[2] = {-1, -1};   // 127.0.0.1, ::1 (absent when the host has no IPv6)
    int m_wake[2] = {-1, -1};        // a pipe that ends the wait for a connection early
    uint16_t m_port = 0;
    Params m_mapRequestParams;
    Error m_err;
    std::thread m_task;
    std::atomic<bool> m_done{false};
};

// --- Pieces, for the tests and the fuzz target ----------------------------------------------

struct CallbackRequest {
    bool accepted = false;          // GET, the prefix, HTTP/, and the expected state
    httpServer::Params params;      // the query's values, percent-decoded once
};

// Reads the first line of a request head: "GET PREFIX?QUERY HTTP/...". Every query piece with
// an "=" is a name and value (a later one wins); a request whose state differs from the
// expected one (compared in constant time) is not accepted and keeps no parameters. Names and
// values are percent-decoded once: the provider escaped them for the redirect, and the token
// request escapes the code again, so the provider gets back the very code it issued (an
// undecoded "%2F" would reach it as "%252F").
CallbackRequest parseCallbackRequest(std::string_view head, std::string_view expectedPrefix,
                                     std::string_view expectedState);

// Escapes a URL query component: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte "%XX" (upper-case hexadecimal).
std::string queryEscape(std::string_view text);

// Undoes queryEscape: "+" is a blank, "%XX" a byte; a "%" without two hexadecimal digits stays.
std::string queryUnescape(std::string_view text);

// True for an absolute https URL, or an http URL whose host is a loopback address (IPv4 in
// 127.0.0.0/8, or ::1) or the name localhost (in any case), that holds no blank, quote or
// control character.
bool isUsableProviderURL(std::string_view url);

// The completion page sent to the browser.
extern const std::string_view kBrowserAuthCompletedPage;

}  // namespace zembrica
