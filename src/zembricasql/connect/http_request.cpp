#include "zembricasql/connect/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"

namespace zembrica {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

long tlsFloor(uint16_t version) {
    switch (version) {
        case 0x0301: return CURL_SSLVERSION_TLSv1_0;
        case 0x0302: return CURL_SSLVERSION_TLSv1_1;
        case 0x0304: return CURL_SSLVERSION_TLSv1_3;
        default: return CURL_SSLVERSION_TLSv1_2;
    }
}

}  // namespace

size_t onHttpBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<HttpTransfer*>(user);
    const size_t n = size * count;
    if (transfer->body.size() + n > transfer->limits->maxBodyBytes) {
        transfer->overLimit = fmt::format("HTTP response body exceeds {} bytes", transfer->limits->maxBodyBytes);
        return 0;  // aborts the transfer
    }
    transfer->body.insert(transfer->body.end(), data, data + n);
    return n;
}

namespace {

// The value of a "Content-Length:" header line (name in any case), or nothing for another
// line or a value that is not a plain decimal number.
std::optional<uint64_t> contentLength(std::string_view line) {
    constexpr std::string_view kName = "content-length:";
    if (line.size() < kName.size()) return std::nullopt;
    for (size_t i = 0; i < kName.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return std::nullopt;
    }
    std::string_view value = line.substr(kName.size());
    const size_t first = value.find_first_not_of(" \t");
    const size_t last = value.find_last_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    value = value.substr(first, last - first + 1);
    uint64_t length = 0;
    const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (failure != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return length;
}

}  // namespace

size_t onHttpHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<HttpTransfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    // Every response of a redirect chain starts with its status line; the counts are per
    // response.
    if (line.starts_with("HTTP/")) {
        transfer->headerLines = 0;
        transfer->headerBytes = 0;
        const size_t end = line.find_last_not_of("\r\n");
        transfer->statusLine = std::string(line.substr(0, end == std::string_view::npos ? 0 : end + 1));
    }
    transfer->headerBytes += n;
    if (++transfer->headerLines > transfer->limits->maxHeaderLines ||
        transfer->headerBytes > transfer->limits->maxHeaderBytes) {
        transfer->overLimit = "HTTP response head exceeds its limits";
        return 0;
    }
    // One buffer of the announced size, never more than the body may hold: the body then does
    // not move (leaving copies behind) while it arrives, and a false length costs no more
    // memory than a true one.
    if (const std::optional<uint64_t> length = contentLength(line)) {
        transfer->body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, transfer->limits->maxBodyBytes)));
    }
    return n;
}

std::string httpStatusText(const std::string& statusLine, long code) {
    const size_t space = statusLine.find(' ');
    if (space == std::string::npos) return std::to_string(code);
    return statusLine.substr(space + 1);
}

HttpResponse doHttpRequest(const zembricaConnection& con, std::string_view method, std::string_view url,
                           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                           const std::vector<long>& acceptedCodes, const HttpLimits& limits) {
    TraceScope trace(con.m_params.M_uLog, "doHttpRequest {} sMethod={} sURL={}", con, method, url);
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    HttpResponse response;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        response.err = con.makeDriverError(Error(), "Failed to create HTTP request for {}", url);
        return response;
    }
    const std::string urlText(url);
    const std::string methodText(method);
    HttpTransfer transfer{&limits, {}, {}, 0, 0, {}};
    char errorBuffer[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, CurlDeleter> headerList(curl_slist_append(nullptr, "Accept: */*"));
    for (const auto& [name, value] : headers) {
        curl_slist* grown = curl_slist_append(headerList.get(), (name + ": " + value).c_str());
        if (grown != nullptr) {
            (void)headerList.release();
            headerList.reset(grown);
        }
    }

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, urlText.c_str());
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    if (methodText == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    // The body is sent from the caller's buffer, which outlives the transfer: it may hold a
    // secret (a code, a verifier) that this function then never copies.
    if (!body.empty()) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects lead only to https: a plain http URL is allowed as the first target for a
    // provider on the loopback interface, but a redirect may name any host, and what follows it
    // (a query, cookies) must not cross the network in clear. A request with a body follows no
    // redirect at all, so that the body (a form with a code and a verifier) reaches the URL the
    // caller chose and no other; the redirect is then the response.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, body.empty() ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTime.count()));
    if (con.m_params.M_uConnectTimeoutMs > 0) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(con.m_params.M_uConnectTimeoutMs));
    }
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, tlsFloor(con.m_params.m_uTLSVersion));
    if (!con.m_params.M_sSSLCAFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, con.m_params.M_sSSLCAFile.c_str());
    if (!con.m_params.M_sSSLCAPath.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, con.m_params.M_sSSLCAPath.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onHttpBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHttpHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);

    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        const std::string reason = !transfer.overLimit.empty() ? transfer.overLimit
                                   : errorBuffer[0] != '\0'    ? std::string(errorBuffer)
                                                               : std::string(curl_easy_strerror(code));
        response.err = con.makeDriverError(Error::fromText(reason), "HTTP {} request to {} failed", method, url);
        return response;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.statusCode);
    response.statusText = httpStatusText(transfer.statusLine, response.statusCode);
    response.body = std::move(transfer.body);
    if (!acceptedCodes.empty() &&
        std::find(acceptedCodes.begin(), acceptedCodes.end(), response.statusCode) == acceptedCodes.end()) {
        response.err =
            con.makeDriverErrorCode(Error(), 558, "Received error response code {} from URL {}", response.statusCode, url);
    }
    return response;
}

}  // namespace zembrica
