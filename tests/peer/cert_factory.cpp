/*
 * Builds X.509 certificates and keys in memory with OpenSSL for the peer tests, and handles the
 * files and environment the tests hand to the driver. CertFactory::make turns a CertSpec into a
 * signed certificate paired with its key. TestPki::instance runs one factory through a fixed
 * sequence, so each certificate gets its own serial and each child is signed by a parent made
 * before it. TempDir keeps written files under a directory it deletes. SystemRootsOverride swaps
 * SSL_CERT_FILE and SSL_CERT_DIR and puts them back. Every OpenSSL result goes through require, so
 * any failure throws instead of leaving a half-built certificate.
 */
#include "peer/cert_factory.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace zbpeer {
namespace {

// Throws std::runtime_error naming the step, for example "certificate factory: signing failed", so
// a test stops at the first OpenSSL call that reports failure.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate factory: ") + what + " failed");
}

// The key is held by a shared_ptr that calls EVP_PKEY_free, so several certificates can hold one
// key and it is freed with the last of them.
std::shared_ptr<EVP_PKEY> newKey(KeyKind kind) {
  EVP_PKEY* key = kind == KeyKind::Rsa2048 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  require(key != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The extension is parsed from OpenSSL's configuration text. The context supplies the issuer and
// subject that "hash" and "keyid:always" read. It is appended at the end (-1), and the local
// object is freed after adding because the certificate stores its own copy.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  require(X509_add_ext(cert, ext, -1) == 1, "adding extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

// The memory BIO's buffer is not NUL-terminated, so exactly length bytes are copied into the
// string before the BIO is freed.
std::string IssuedCert::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  require(bio != nullptr && PEM_write_bio_X509(bio, cert.get()) == 1, "PEM writing");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

CertFactory::CertFactory() : m_sharedKey(newKey(KeyKind::EcP256)) {}

IssuedCert CertFactory::make(const CertSpec& spec) {
  IssuedCert out;
  // A fresh key is made for a CA, for an RSA spec or when newKey is set. Otherwise the factory's
  // EC key is reused, so leaf, expired and cnOnly share one key, while root, intermediate and
  // rsaLeaf each have their own.
  out.key = spec.newKey || spec.isCA || spec.keyKind != KeyKind::EcP256 ? newKey(spec.keyKind)
                                                                         : m_sharedKey;
  out.cert = std::shared_ptr<X509>(X509_new(), X509_free);
  X509* cert = out.cert.get();
  // The version field is zero-based, so 2 means X.509 v3, which the extensions below need.
  require(X509_set_version(cert, 2) == 1, "version");
  // Serials count up per factory: the first certificate gets 0x1001 and the next 0x1002.
  require(ASN1_INTEGER_set(X509_get_serialNumber(cert), m_nextSerial++) == 1, "serial");
  // Offsets are seconds from the current time. The default -3600 starts validity an hour ago, and
  // a negative not-after gives an already expired certificate.
  require(X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBeforeOffsetSeconds) != nullptr, "not-before");
  require(X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfterOffsetSeconds) != nullptr, "not-after");

  X509_NAME* subject = X509_get_subject_name(cert);
  // A length of -1 takes the whole C string, and a location of -1 appends the entry, so O comes
  // before CN when both are set.
  auto addName = [&](const char* field, const std::string& value) {
    require(X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                       0) == 1,
            "subject name");
  };
  if (!spec.organization.empty()) addName("O", spec.organization);
  if (!spec.commonName.empty()) addName("CN", spec.commonName);

  // With no issuer the certificate is its own issuer and is signed with its own key. This is why
  // the subject name must be filled in before the issuer name is copied from it.
  X509* issuerCert = spec.issuer != nullptr ? spec.issuer->get() : cert;
  EVP_PKEY* signingKey = spec.issuer != nullptr ? spec.issuer->key.get() : out.key.get();
  require(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1, "issuer name");
  require(X509_set_pubkey(cert, out.key.get()) == 1, "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);
  addExtension(cert, &ctx, NID_basic_constraints, spec.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(cert, &ctx, NID_key_usage,
               spec.isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
  // The authority key identifier is only added when there is a separate issuer, whose subject key
  // identifier it copies.
  if (spec.issuer != nullptr) addExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!spec.isCA) addExtension(cert, &ctx, NID_ext_key_usage, "serverAuth");
  std::string altNames;
  for (const auto& name : spec.dnsNames) altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : spec.ipAddresses) altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
  if (!altNames.empty()) addExtension(cert, &ctx, NID_subject_alt_name, altNames);

  // Signing comes last because the SHA-256 signature covers every field and extension set above.
  require(X509_sign(cert, signingKey, EVP_sha256()) > 0, "signing");
  return out;
}

const TestPki& TestPki::instance() {
  // The function-local static is built once per process on first use. The issuer pointers point
  // into p only while make runs, which is why each parent is made before its children.
  static const TestPki pki = [] {
    CertFactory factory;
    TestPki p;
    const std::vector<std::string> dns{"db.example.com", "*.pool.example.com"};
    const std::vector<std::string> ips{"127.0.0.1", "127.0.0.2", "::1"};
    p.root = factory.make({.commonName = "Test Root Authority", .isCA = true,
                           .notBeforeOffsetSeconds = -86400, .notAfterOffsetSeconds = 86400 * 3650});
    p.intermediate = factory.make({.commonName = "Test Intermediate Authority", .issuer = &p.root,
                                   .isCA = true, .notBeforeOffsetSeconds = -86400,
                                   .notAfterOffsetSeconds = 86400 * 365});
    p.leaf = factory.make({.commonName = "db.example.com", .dnsNames = dns, .ipAddresses = ips,
                           .issuer = &p.intermediate});
    p.leafByRoot = factory.make({.commonName = "db.example.com", .dnsNames = dns, .ipAddresses = ips,
                                 .issuer = &p.root});
    p.cnOnly = factory.make({.commonName = "db.example.com", .issuer = &p.root});
    p.wildcard = factory.make({.commonName = "*.example.com", .dnsNames = {"*.example.com"},
                               .issuer = &p.root});
    // Valid from ten days ago until one day ago.
    p.expired = factory.make({.commonName = "db.example.com", .dnsNames = dns, .ipAddresses = ips,
                              .issuer = &p.root, .notBeforeOffsetSeconds = -86400 * 10,
                              .notAfterOffsetSeconds = -86400});
    // Valid from tomorrow for ten days.
    p.notYetValid = factory.make({.commonName = "db.example.com", .dnsNames = dns, .ipAddresses = ips,
                                  .issuer = &p.root, .notBeforeOffsetSeconds = 86400,
                                  .notAfterOffsetSeconds = 86400 * 10});
    p.selfSigned = factory.make({.commonName = "db.example.com", .dnsNames = {"db.example.com"},
                                 .ipAddresses = {"127.0.0.1"}});
    p.rsaLeaf = factory.make({.commonName = "db.example.com", .dnsNames = dns, .ipAddresses = ips,
                              .issuer = &p.root, .keyKind = KeyKind::Rsa2048});
    return p;
  }();
  return pki;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zbpeer-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so pattern holds the
  // created path afterwards.
  require(mkdtemp(pattern.data()) != nullptr, "temporary directory");
  m_path = pattern;
}

TempDir::~TempDir() {
  // A destructor cannot fail the test; a folder left behind is at least named.
  std::error_code error;
  // The error_code overload reports failure instead of throwing, which a destructor must not do.
  std::filesystem::remove_all(m_path, error);
  if (error) std::fprintf(stderr, "cannot remove the temporary folder %s: %s\n", m_path.c_str(), error.message().c_str());
}

// The name may contain subdirectories, which are created first. An existing file is truncated, and
// the stream state is checked after writing so a failed write throws.
std::string TempDir::write(const std::string& name, const std::string& text) const {
  std::filesystem::path file = m_path / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  require(static_cast<bool>(out), "writing a file");
  return file.string();
}

SystemRootsOverride::SystemRootsOverride(const std::string& file, const std::string& dir) {
  // The comma expression records both that the variable existed and its old text, so the
  // destructor can tell an unset variable from an empty one.
  if (const char* old = std::getenv("SSL_CERT_FILE")) m_hadFile = true, m_oldFile = old;
  if (const char* old = std::getenv("SSL_CERT_DIR")) m_hadDir = true, m_oldDir = old;
  const char* nowhere = "/nonexistent/zbpeer-no-system-roots";
  setenv("SSL_CERT_FILE", file.empty() ? nowhere : file.c_str(), 1);
  setenv("SSL_CERT_DIR", dir.empty() ? nowhere : dir.c_str(), 1);
}

// Restores each variable exactly as found, either its old value or unset.
SystemRootsOverride::~SystemRootsOverride() {
  if (m_hadFile) setenv("SSL_CERT_FILE", m_oldFile.c_str(), 1); else unsetenv("SSL_CERT_FILE");
  if (m_hadDir) setenv("SSL_CERT_DIR", m_oldDir.c_str(), 1); else unsetenv("SSL_CERT_DIR");
}

}  // namespace zbpeer
