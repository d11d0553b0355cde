// Certificates made at test time: a private authority with an intermediate, server leaves of
// every shape the certificate checks must judge, and PEM files to hand to the driver.
// Everything lives in memory or under a temporary directory that the factory removes again;
// nothing here reads or changes the machine's own trust store.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zbpeer {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A certificate with the private key that belongs to it (the key is shared between
// certificates made from the same key).
struct IssuedCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;

  std::string pem() const;
  X509* get() const { return cert.get(); }
};

enum class KeyKind { EcP256, Rsa2048 };

struct CertSpec {
  std::string commonName = {};           // empty: the subject has no common name
  std::string organization = "Test Gateway Authority";
  std::vector<std::string> dnsNames = {};     // subject alternative names, in this order
  std::vector<std::string> ipAddresses = {};  // then these, as IP alternative names
  const IssuedCert* issuer = nullptr;    // nullptr: self-signed
  bool isCA = false;
  long notBeforeOffsetSeconds = -3600;   // relative to now
  long notAfterOffsetSeconds = 86400 * 30;
  KeyKind keyKind = KeyKind::EcP256;
  bool newKey = false;                   // false: reuse the factory's shared leaf key
};

class CertFactory {
 public:
  CertFactory();
  IssuedCert make(const CertSpec& spec);

 private:
  std::shared_ptr<EVP_PKEY> m_sharedKey;
  long m_nextSerial = 0x1001;
};

// The set of certificates the tests use, made once per process on first use.
//   root          self-signed authority (trusted where a test says so)
//   intermediate  authority signed by root
//   leaf          signed by intermediate: CN db.example.com, SANs db.example.com,
//                 *.pool.example.com, 127.0.0.1, 127.0.0.2, ::1
//   leafByRoot    signed directly by root, same names as leaf
//   cnOnly        signed by root: CN db.example.com, no alternative names
//   wildcard      signed by root: CN *.example.com, SAN *.example.com
//   expired       signed by root, same names as leaf, not valid after yesterday
//   notYetValid   signed by root, same names as leaf, valid only from tomorrow
//   selfSigned    self-signed: CN db.example.com, SANs db.example.com and 127.0.0.1
//   rsaLeaf       signed by root with its own RSA key, same names as leaf
struct TestPki {
  IssuedCert root, intermediate, leaf, leafByRoot, cnOnly, wildcard, expired, notYetValid,
      selfSigned, rsaLeaf;
  static const TestPki& instance();
};

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  // Writes the text to a file in the directory and returns the file's full path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path m_path;
};

// Points OpenSSL's default verify paths (the "system roots") at the given file and directory
// through SSL_CERT_FILE and SSL_CERT_DIR. An empty file or directory points at a path that
// does not exist, so nothing is trusted from it. Restores the previous values when destroyed.
class SystemRootsOverride {
 public:
  SystemRootsOverride(const std::string& file, const std::string& dir);
  ~SystemRootsOverride();
  SystemRootsOverride(const SystemRootsOverride&) = delete;
  SystemRootsOverride& operator=(const SystemRootsOverride&) = delete;

 private:
  std::string m_oldFile, m_oldDir;
  bool m_hadFile = false, m_hadDir = false;
};

}  // namespace zbpeer
