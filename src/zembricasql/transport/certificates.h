// Judging the certificate a gateway presented on a TLS socket. The TLS client accepts any
// certificate; afterwards checkCert verifies each presented certificate on its own against
// three sources of trust (the sslca file, the sslcapath directory and the system roots), checks
// the host parameter, the resolved host name and the connected address against the peer
// certificate's names, and writes the nine-field certificate status text reported to the
// database. Only sslmode VERIFY-CA and VERIFY-FULL reject a certificate that does not pass; an
// unreadable sslca or sslcapath fails the attempt under every sslmode.
//
// Each certificate source (the sslca file, the sslcapath directory, the system's roots) is read
// once per process and shared read-only between checks and threads; it is read again when the
// file, the directory's list of files or the system's default file or directory changes.
// Concurrent connect attempts may check at the same time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "zembricasql/errors/errors.h"

namespace zembrica {

class zembricaConnection;
class Socket;
struct TlsState;

// The certificate-check fields of a connect attempt: the status text it works out, and the
// attempt's error when the attempt must be abandoned (then the status may be empty).
struct CertCheckResult {
    std::string m_sCertStatus;
    Error m_err;
};

// Checks the TLS socket of one connect attempt. resolvedHostName is the name looked up to
// reach the address (empty when the host was given as an address); attemptText is the
// attempt's text form for the TRACE lines.
CertCheckResult checkCert(const zembricaConnection& con, const Socket& socket, std::string_view resolvedHostName,
                          std::string_view attemptText);

// The same on the handshake's outcome and the connected address (the host part of the
// socket's remote address, without IPv6 brackets).
CertCheckResult checkPresentedCert(const zembricaConnection& con, const TlsState& tls, std::string_view peerAddress,
                                   std::string_view resolvedHostName, std::string_view attemptText);

// A set of trusted certificates.
using CertPool = std::vector<std::shared_ptr<X509>>;

// The certificates of the PEM files; none for an empty list. A file that cannot be read sets
// err to "Unable to read PEM file NAME" and gives none.
std::optional<CertPool> createCertPoolFromPEMFiles(const zembricaConnection& con, const std::vector<std::string>& files,
                                                   Error& err);
// The certificates of the directory's *.pem files; none for an empty name. An inaccessible
// name, one that is not a directory or one without .pem entries sets err and gives none.
std::optional<CertPool> createCertPoolFromPEMDirectory(const zembricaConnection& con, const std::string& directory,
                                                       Error& err);

// The store of the system's trusted roots, built once and shared (rebuilt when the default
// file or directory changes).
std::shared_ptr<X509_STORE> systemTrustStore();

// The pool marker for the system's trusted roots.
enum class TrustSource { Pool, System };

// Each presented certificate verified by itself against the pool (no intermediates): one
// problem per certificate that fails. A missing pool gives no problems; an empty list of
// presented certificates is one problem.
std::vector<Error> getServerCertProblems(const CertPool* pool, TrustSource source,
                                         const std::vector<std::shared_ptr<X509>>& presented);

// "x509: certificate has expired or is not yet valid: ..." when now is outside the
// certificate's date range; none otherwise.
Error checkValidity(X509* cert);

// The problems of matching one identity (label "Hostname", "Resolved" or "IP Address") against
// the certificate's common name and alternative names; empty when one of them matches.
std::vector<Error> getCertHostNameProblems(const zembricaConnection& con, X509* cert, std::string_view label,
                                           std::string_view value);

// A certificate name as a regular expression: every character other than an ASCII letter,
// digit or underscore escaped, and each asterisk standing for any run of non-dot characters.
std::string convertHostNamePatternToRegexPattern(std::string_view name);
// Whether the whole value matches the certificate name's expression (as converted above); an
// expression that does not compile never matches.
bool matchesHostNamePattern(std::string_view value, std::string_view name);

// The DNS alternative names in certificate order, then the IP addresses as text.
std::vector<std::string> extractSANsFromCert(X509* cert);

// Texts of the DEBUG description of a certificate; each tolerates a missing certificate.
std::string formatDateRange(X509* cert);
std::string formatValidity(X509* cert);
std::string formatSANs(X509* cert);
std::string formatCert(X509* cert);

}  // namespace zembrica
