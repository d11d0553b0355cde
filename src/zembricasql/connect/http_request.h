// The connection's HTTP request operation, used by browser sign-on to talk to the identity
// provider. Only http and https URLs; redirects are followed only to https URLs, and a request
// with a body follows none (its body goes to the URL given and nowhere else). The server's
// certificate is always verified, against the sslca file and sslcapath directory when they are
// set, else the system's trusted roots, with the TLS version floor of sslprotocol; no proxy.
// Time, the response head and the body are bounded, so a slow or hostile server cannot hold the
// caller or its memory. The response body may carry a secret (a token): it lives in a buffer
// that is wiped before release; the request body is the caller's and is not copied here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zembricasql/errors/errors.h"
#include "zembricasql/errors/wiping.h"

namespace zembrica {

class zembricaConnection;

struct HttpResponse {
    long statusCode = 0;
    std::string statusText;        // "200 OK"
    SecretBytes body;
    Error err;
};

struct HttpLimits {
    std::chrono::milliseconds totalTime{60000};
    size_t maxHeaderLines = 100;
    size_t maxHeaderBytes = 64 * 1024;
    size_t maxBodyBytes = 4 * 1024 * 1024;
};

// What the transfer's callbacks gather from a response, within the limits.
struct HttpTransfer {
    const HttpLimits* limits;
    SecretBytes body;
    std::string statusLine;
    size_t headerLines = 0;
    size_t headerBytes = 0;
    std::string overLimit;  // set when a callback stopped the transfer
};

// The transfer's callbacks, as the HTTP client calls them: one header line (the status line
// of each response included) or one piece of the body; user is the HttpTransfer. They answer
// the count taken, 0 to stop the transfer at a limit. A Content-Length line sizes the body's
// buffer up front (at most maxBodyBytes), so that the body is not copied as it grows.
size_t onHttpHeader(char* data, size_t size, size_t count, void* user);
size_t onHttpBody(char* data, size_t size, size_t count, void* user);

// "HTTP/1.1 200 OK" -> "200 OK"; for a status line without a reason phrase, the code alone.
std::string httpStatusText(const std::string& statusLine, long code);

// Sends the request (an "Accept: */*" header, then the given headers in order, then the body
// when not empty) and reads the response. A request without a body follows redirects to https
// URLs only (one to another scheme fails the request); a request with a body follows none and
// returns the redirect as its response. With a non-empty list of accepted codes, a status not
// in it comes back with the status and body and driver error 558 "Received error response code
// CODE from URL URL".
HttpResponse doHttpRequest(const zembricaConnection& con, std::string_view method, std::string_view url,
                           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                           const std::vector<long>& acceptedCodes, const HttpLimits& limits = {});

}  // namespace zembrica
