/*
 * Decides whether the certificates a gateway presented over TLS are acceptable for the
 * connection's sslmode, and renders certificates as text for debug logs. checkCert takes the
 * socket's TLS state (or an empty one) and passes it to checkPresentedCert. That function loads
 * the sslca file and the PEM files of the sslcapath directory into pools and checks every
 * presented certificate's dates. It verifies each certificate against each pool and the system
 * trust store, and matches the host name, the resolved name and the peer address against the first
 * certificate's CN and SANs. It then builds a one-line status and returns an error only when
 * VERIFY-CA or VERIFY-FULL rejects. The pools, the system store and the compiled name patterns sit
 * in mutex-guarded process-wide caches that are never destroyed; pools and the store are rebuilt
 * when the stamp of their source changes.
 */
#include "zembricasql/transport/certificates.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/helpers.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/errors/package_tables.h"
#include "zembricasql/params/params.h"
#include "zembricasql/transport/transport.h"

namespace zembrica {
namespace {

// Prefix of every nested line in the multi-line texts below (formatCert, formatIndentedList,
// formatPublicKey), which keeps them indented under their heading.
constexpr std::string_view kMargin = "  |  ";
constexpr std::string_view kNotAvailable = "not available";
constexpr std::string_view kNotPresent = "not present";

// Adapts an OpenSSL free function to unique_ptr, so the object is freed on every return path.
template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;

// GENERAL_NAMES_free releases the stack together with every name in it.
struct GeneralNamesDeleter {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter>;

// The platform's message with its first letter lowered, so "open PATH: No such file or directory"
// reads as "open PATH: no such file or directory".
std::string systemErrorText(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// --- Time -------------------------------------------------------------------------------

std::optional<std::tm> certTime(const ASN1_TIME* time) {
    std::tm tm{};
    // nullopt for a missing time or one OpenSSL cannot parse; every caller then prints "not
    // available".
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
    return tm;
}

// "YYYY-MM-DD.HH:MM:SS.mmm" of a certificate time as it is held (UTC; certificates carry
// whole seconds).
std::string formatCertStamp(const ASN1_TIME* time) {
    auto tm = certTime(time);
    if (!tm) return std::string(kNotAvailable);
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted back; the milliseconds are
    // always ".000".
    return fmt::format("{:04}-{:02}-{:02}.{:02}:{:02}:{:02}.000", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                       tm->tm_hour, tm->tm_min, tm->tm_sec);
}

// "Mon Jan 02 15:04:05 UTC 2006".
std::string formatCertDate(const ASN1_TIME* time) {
    auto tm = certTime(time);
    if (!tm) return std::string(kNotAvailable);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Converting to seconds and back recomputes the weekday and normalises the fields from the
    // date itself, whatever ASN1_TIME_to_tm left in tm_wday.
    std::time_t seconds = timegm(&*tm);
    std::tm normal{};
    gmtime_r(&seconds, &normal);
    return fmt::format("{} {} {:02} {:02}:{:02}:{:02} UTC {:04}", kDays[normal.tm_wday], kMonths[normal.tm_mon],
                       normal.tm_mday, normal.tm_hour, normal.tm_min, normal.tm_sec, normal.tm_year + 1900);
}

// --- Names ------------------------------------------------------------------------------

std::string formatDN(const X509_NAME* name) {
    if (name == nullptr) return std::string(kNotAvailable);
    BioPtr bio(BIO_new(BIO_s_mem()));
    // RFC 2253 order and escaping, except that ASN1_STRFLGS_ESC_MSB is removed, so bytes above
    // 0x7F are written as they are instead of as escapes, and UTF-8 names stay readable.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // A negative length from the memory BIO is clamped to 0, which gives an empty name.
    return std::string(data, static_cast<size_t>(std::max(length, 0L)));
}

std::string asn1Utf8(const ASN1_STRING* text) {
    unsigned char* utf8 = nullptr;
    // Converts any ASN.1 string type into a UTF-8 buffer that OpenSSL allocates and this function
    // frees; a negative length (failure) yields an empty string.
    int length = ASN1_STRING_to_UTF8(&utf8, text);
    if (length < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return out;
}

// The subject's common name; with several, the last one, as it stands in the certificate.
std::string commonName(X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    int found = -1;
    // Each call returns the next matching index after i, or -1 when there is none, so found ends
    // at the last CN entry.
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) found = i;
    if (found < 0) return {};
    return asn1Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, found)));
}

std::string ipText(const unsigned char* bytes, int length) {
    // INET6_ADDRSTRLEN is long enough for either address family, and the zero fill leaves an empty
    // string if inet_ntop fails.
    char text[INET6_ADDRSTRLEN] = {};
    if (length == 4) {
        inet_ntop(AF_INET, bytes, text, sizeof text);
    } else if (length == 16) {
        inet_ntop(AF_INET6, bytes, text, sizeof text);
    } else {
        // Any length other than 4 (IPv4) or 16 (IPv6) bytes cannot be an address.
        return "?";
    }
    return text;
}

// An IP range of a name constraint (address followed by mask) as "address/prefix".
std::string ipRangeText(const ASN1_OCTET_STRING* range) {
    const unsigned char* bytes = ASN1_STRING_get0_data(range);
    int length = ASN1_STRING_length(range);
    // An IPv4 constraint holds 4 address bytes and 4 mask bytes (8 in all); an IPv6 one holds 16
    // and 16 (32 in all).
    if (length != 8 && length != 32) return "?";
    int half = length / 2;
    int prefix = 0;
    // The prefix is the number of set bits in the mask half: mask bytes ff ff ff 00 give 8+8+8+0 =
    // 24.
    for (int i = half; i < length; ++i) prefix += __builtin_popcount(bytes[i]);
    return ipText(bytes, half) + "/" + std::to_string(prefix);
}

struct AltNames {
    std::vector<std::string> dns, email, ip, uri;
};

// Only DNS, email, URI and IP names are collected; directory names and other kinds are dropped.
void collectNames(const GENERAL_NAMES* names, AltNames& out) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        switch (name->type) {
            case GEN_DNS: out.dns.push_back(asn1Utf8(name->d.dNSName)); break;
            case GEN_EMAIL: out.email.push_back(asn1Utf8(name->d.rfc822Name)); break;
            case GEN_URI: out.uri.push_back(asn1Utf8(name->d.uniformResourceIdentifier)); break;
            case GEN_IPADD:
                // The raw address octets become text; an entry with an odd length shows as "?".
                out.ip.push_back(ipText(ASN1_STRING_get0_data(name->d.iPAddress), ASN1_STRING_length(name->d.iPAddress)));
                break;
            default: break;
        }
    }
}

AltNames subjectAltNames(X509* cert) {
    AltNames out;
    // X509_get_ext_d2i returns null when the certificate has no SAN extension, which leaves every
    // list empty; the decoded stack is freed when names goes out of scope.
    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (names) collectNames(names.get(), out);
    return out;
}

std::string hexText(const unsigned char* bytes, size_t length) {
    std::string out;
    out.reserve(length * 2);
    // Two lowercase hex digits per byte, with no separators.
    for (size_t i = 0; i < length; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
    return out;
}

std::string joinTexts(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += separator;
        out += texts[i];
    }
    return out;
}

// "not present", or "[", one line per element, and a closing "]", each line after the margin.
std::string formatIndentedList(const std::vector<std::string>& elements) {
    // With elements {a, b}, the result is "[", then a line made of the margin, two spaces and a
    // for each element, then the margin and "]".
    if (elements.empty()) return std::string(kNotPresent);
    std::string out = "[\n";
    for (const auto& element : elements) fmt::format_to(std::back_inserter(out), "{}  {}\n", kMargin, element);
    return out + std::string(kMargin) + "]";
}

std::string formatCertPurpose(X509* cert) {
    uint32_t usage = X509_get_key_usage(cert);
    // X509_get_key_usage reports an absent extension as all bits set; it is treated as no bits, so
    // the purpose reads "not present".
    if (usage == UINT32_MAX) usage = 0;  // no key-usage extension
    static constexpr std::pair<uint32_t, const char*> kBits[] = {
        {KU_DIGITAL_SIGNATURE, "DigitalSignature"}, {KU_NON_REPUDIATION, "ContentCommitment"},
        {KU_KEY_ENCIPHERMENT, "KeyEncipherment"},   {KU_DATA_ENCIPHERMENT, "DataEncipherment"},
        {KU_KEY_AGREEMENT, "KeyAgreement"},         {KU_KEY_CERT_SIGN, "CertSign"},
        {KU_CRL_SIGN, "CRLSign"},                   {KU_ENCIPHER_ONLY, "EncipherOnly"},
        {KU_DECIPHER_ONLY, "DecipherOnly"}};
    std::vector<std::string> names;
    for (const auto& [bit, name] : kBits) {
        // Names come out in table order, whatever the order of the bits.
        if ((usage & bit) != 0) names.emplace_back(name);
    }
    return names.empty() ? std::string(kNotPresent) : joinTexts(names, ", ");
}

std::string formatOutcome(bool available, const std::vector<Error>& problems) {
    // "not available" means the trust source was not configured, as opposed to one that was
    // configured and found problems.
    if (!available) return "is not available";
    if (problems.empty()) return "accepted certificate";
    std::vector<std::string> texts;
    for (const auto& problem : problems) texts.push_back(problem.text());
    return fmt::format("found {} certificate problem(s): {}", problems.size(), goSlice(texts));
}

// --- Certificate sources -----------------------------------------------------------------

// Every PEM block labelled CERTIFICATE without PEM headers that holds a parsable certificate.
void addPemCertificates(std::string_view text, CertPool& pool) {
    // The BIO reads the caller's text in place; text outlives the BIO, which is freed at the end
    // of this function.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // The bytes left before the read let a failed read be told apart from one that consumed a
        // damaged block.
        size_t before = BIO_ctrl_pending(bio.get());
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            unsigned long error = ERR_peek_last_error();
            ERR_clear_error();
            // No further block, or no progress: done. A damaged block is skipped.
            if (ERR_GET_REASON(error) == PEM_R_NO_START_LINE || BIO_ctrl_pending(bio.get()) >= before) break;
            continue;
        }
        // Only the exact label CERTIFICATE counts. Other labels and any block with PEM headers are
        // read past and freed.
        if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
            const unsigned char* at = data;
            X509* cert = d2i_X509(nullptr, &at, length);
            // The DER must fill the block exactly; a certificate followed by trailing bytes is
            // rejected.
            if (cert != nullptr && at == data + length) {
                // The pool entry takes ownership and frees the certificate with X509_free.
                pool.emplace_back(cert, X509_free);
            } else {
                X509_free(cert);
            }
        }
        // Freed for every block that was read, whether it was kept or skipped.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    // Parse errors left on this thread's OpenSSL error queue would otherwise show up in later
    // calls.
    ERR_clear_error();
}

// The whole file, or the platform's reason it cannot be read.
Result<std::string> readWholeFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from leaking into child processes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::fromText(fmt::format("open {}: {}", path, systemErrorText(errno)));
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            int error = errno;
            ::close(fd);
            return Error::fromText(fmt::format("read {}: {}", path, systemErrorText(error)));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string joinPath(const std::string& directory, const std::string& name) {
    // No separator is added when the directory is empty or already ends in "/", so "dir/" and "x"
    // give "dir/x", not "dir//x".
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// --- Trust sources read once per process ------------------------------------------------------
// Parsing a bundle of roots costs milliseconds per connect, so each source (an sslca file, an
// sslcapath directory, the system's roots) is read once and shared read-only by every check;
// verification only reads a store. A source is read again when what it was read from changes:
// its identity, size or modification time, or, for a directory, the list of its files.

// The state of a file or directory that tells whether it changed; empty when it cannot be
// examined.
std::string fileStamp(const std::string& path) {
    struct stat status {};
    // Device, inode, size and modification time to the nanosecond: replacing a file changes the
    // inode, and editing it changes the size or time. An empty stamp means no caching.
    if (path.empty() || ::stat(path.c_str(), &status) != 0) return {};
    return fmt::format("{}:{}:{}:{}.{}", status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                       status.st_mtim.tv_nsec);
}

// make runs outside the lock, so slow file reads do not hold up other lookups; two threads may
// then build the same value, and the later store wins.
template <class Value>
class StampedCache {
public:
    // The value kept for the key when its stamp is unchanged, else the one make builds (kept
    // for the next call when it succeeds).
    template <class Make>
    std::optional<Value> get(const std::string& key, const std::string& stamp, Make&& make) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto found = m_entries.find(key);
            // An empty stamp never hits, so a source that cannot be examined is read on every
            // call.
            if (!stamp.empty() && found != m_entries.end() && found->second.first == stamp) return found->second.second;
        }
        std::optional<Value> made = make();
        // Failed builds are not stored, so the next call tries again and reports the failure
        // again.
        if (made && !stamp.empty()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A new stamp replaces the entry for the key, which keeps at most one entry per key.
            // Copying a CertPool copies only shared_ptrs, so the certificates are shared.
            m_entries[key] = {stamp, *made};
        }
        return made;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::pair<std::string, Value>> m_entries;
};

StampedCache<CertPool>& poolCache() {
    static StampedCache<CertPool>* const cache = new StampedCache<CertPool>();  // lives as long as the process
    return *cache;
}

// The system's roots: the TLS library's default file and directory (or the environment
// variables that replace them).
std::string defaultPath(const char* variable, const char* fallback) {
    // An environment variable that is set replaces the compiled-in default path.
    const char* set = std::getenv(variable);
    return set != nullptr ? set : fallback;
}


}  // namespace

// --- Public operations ---------------------------------------------------------------------

std::optional<CertPool> createCertPoolFromPEMFiles(const zembricaConnection& con, const std::vector<std::string>& files,
                                                   Error& err) {
    // No files means the sslca source is not configured: nullopt is returned and err is left
    // unset.
    if (files.empty()) return std::nullopt;
    // The key lists every path in order, so each distinct list of files has its own entry.
    std::string key = "files";
    std::string stamp;
    for (const auto& file : files) {
        key += "\n" + file;
        const std::string fileState = fileStamp(file);
        // A file that cannot be examined is read below, which reports why.
        if (fileState.empty()) {
            // One file that cannot be examined blanks the whole stamp, so the pool is not cached
            // and the read below reports the file.
            stamp.clear();
            break;
        }
        stamp += fileState + ";";
    }
    // The lambda writes err only when a read fails, and only on a cache miss.
    return poolCache().get(key, stamp, [&]() -> std::optional<CertPool> {
        CertPool pool;
        for (const auto& file : files) {
            Result<std::string> text = readWholeFile(file);
            if (!text.ok()) {
                // The first unreadable file fails the whole pool; certificates already parsed are
                // dropped.
                err = con.makeDriverError(text.error(), "Unable to read PEM file {}", file);
                return std::nullopt;
            }
            // A readable file with no usable certificate adds nothing and raises no error.
            addPemCertificates(text.value(), pool);
        }
        return pool;
    });
}

// Every caller shares the same store, which is rebuilt only when the stamp changes. The cache is
// never destroyed.
std::shared_ptr<X509_STORE> systemTrustStore() {
    static StampedCache<std::shared_ptr<X509_STORE>>* const cache = new StampedCache<std::shared_ptr<X509_STORE>>();
    const std::string file = defaultPath(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    const std::string directory = defaultPath(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    // Without a default file there is nothing that could change: the stamp says so.
    const std::string stamp = file + ";" + fileStamp(file) + ";" + directory + ";" + fileStamp(directory);
    // make always returns a store, so get always yields a value to dereference.
    return *cache->get("system", stamp, []() -> std::optional<std::shared_ptr<X509_STORE>> {
        std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
        // The default file, read once, and the default directory through its hash links: a
        // lookup of an issuer opens only the files named after that issuer's hash, and a
        // certificate found there is kept in the store. The TLS library's own default paths add
        // a third reader of the same directory, a generic store that accepts the same
        // hash-named files but lists the whole directory to find them, at every lookup (several
        // per certificate checked, on every connect); it is left out.
        if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file())) {
            // A null path with X509_FILETYPE_DEFAULT loads the default file, or the file its
            // environment variable names.
            X509_LOOKUP_load_file(lookup, nullptr, X509_FILETYPE_DEFAULT);
        }
        if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())) {
            X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
        }
        // Every trusted certificate is an anchor of its own, whether or not it is self-signed.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
        // A missing default file or directory leaves errors on the queue; they are cleared, and
        // the store is kept with whatever did load.
        ERR_clear_error();
        return store;
    });
}

std::optional<CertPool> createCertPoolFromPEMDirectory(const zembricaConnection& con, const std::string& directory,
                                                       Error& err) {
    // An empty sslcapath means the source is not configured, which is not an error.
    if (directory.empty()) return std::nullopt;
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) {
        err = con.makeDriverError(Error::fromText(fmt::format("stat {}: {}", directory, systemErrorText(errno))),
                                  "Unable to access directory {}", directory);
        return std::nullopt;
    }
    if (!S_ISDIR(status.st_mode)) {
        // An empty Error: the path exists, so there is no platform cause to attach.
        err = con.makeDriverError(Error(), "{} is not a directory", directory);
        return std::nullopt;
    }
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        err = con.makeDriverError(Error::fromText(fmt::format("open {}: {}", directory, systemErrorText(errno))),
                                  "Unable to read directory {}", directory);
        return std::nullopt;
    }
    std::vector<std::string> files;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // Only names ending in ".pem" are read; every other entry, including hash links, is
        // ignored.
        if (name.size() >= 4 && name.substr(name.size() - 4) == ".pem") files.push_back(joinPath(directory, entry->d_name));
    }
    ::closedir(dir);
    if (files.empty()) {
        err = con.makeDriverError(Error(), "No .pem files found in directory {}", directory);
        return std::nullopt;
    }
    // Sorting makes the cache key and the reading order independent of the order readdir returns.
    std::sort(files.begin(), files.end());
    return createCertPoolFromPEMFiles(con, files, err);
}

std::vector<Error> getServerCertProblems(const CertPool* pool, TrustSource source,
                                         const std::vector<std::shared_ptr<X509>>& presented) {
    std::vector<Error> problems;
    // A pool source that was not configured reports nothing; the caller tells it apart from an
    // accepting source through the pool's presence.
    if (source == TrustSource::Pool && pool == nullptr) return problems;
    // A server that presented nothing has proved nothing: without this the check over an
    // empty list would accept.
    if (presented.empty()) {
        problems.push_back(Error::fromText("x509: the server presented no certificate"));
        return problems;
    }
    std::shared_ptr<X509_STORE> store;
    if (source == TrustSource::System) {
        store = systemTrustStore();
    } else {
        // A fresh store for each check, holding the pool's certificates; X509_STORE_add_cert takes
        // its own reference to each.
        store.reset(X509_STORE_new(), X509_STORE_free);
        for (const auto& cert : *pool) X509_STORE_add_cert(store.get(), cert.get());
        // Every trusted certificate is an anchor of its own, whether or not it is self-signed.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    }
    ERR_clear_error();
    // Each presented certificate is verified as a leaf on its own, with no untrusted chain. An
    // intermediate therefore passes only if the store reaches it directly, which the partial-chain
    // flag allows. Each certificate adds at most one problem.
    for (const auto& cert : presented) {
        StoreCtxPtr ctx(X509_STORE_CTX_new());
        if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
            problems.push_back(Error::fromText("x509: unable to set up certificate verification"));
            continue;
        }
        if (X509_verify_cert(ctx.get()) != 1) {
            // The store's error code is turned into OpenSSL's text and tagged with the failing
            // certificate's subject.
            int code = X509_STORE_CTX_get_error(ctx.get());
            problems.push_back(Error::fromText(fmt::format("x509: {} (certificate {})",
                                                           X509_verify_cert_error_string(code),
                                                           formatDN(X509_get_subject_name(cert.get())))));
        }
    }
    ERR_clear_error();
    return problems;
}

Error checkValidity(X509* cert) {
    const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
    const char* detail = nullptr;
    // A notBefore later than now means the certificate is not valid yet. Only otherwise is
    // notAfter compared: earlier than now means it has expired.
    if (X509_cmp_current_time(notBefore) > 0) {
        detail = "Certificate is not valid yet because the current time {} is before the certificate date range {}";
    } else if (X509_cmp_current_time(notAfter) < 0) {
        detail = "Certificate is expired because the current time {} is after the certificate date range {}";
    } else {
        return Error();
    }
    // The message carries the current time and the certificate's range as formatDateRange writes
    // it.
    return Error::fromText("x509: certificate has expired or is not yet valid: " +
                           fmt::format(fmt::runtime(detail), formatTime(std::chrono::system_clock::now()),
                                       formatDateRange(cert)));
}

std::string convertHostNamePatternToRegexPattern(std::string_view name) {
    // Escape every character other than an ASCII letter, digit or underscore (a character
    // outside ASCII becomes an escape the expression engine refuses, so it never matches),
    // then let each escaped asterisk stand for any run of characters within one label.
    const PackageTables& tables = packageTables();
    std::string pattern(name);
    // In the rewrite, the doubled backslash gives a literal backslash and \0 gives the whole
    // match, so every matched character gets a backslash in front.
    RE2::GlobalReplace(&pattern, tables.regexNonAlphaNumeric, R"(\\\0)");
    // "*.example.com" becomes "\*\.example\.com" and then "[^.]*\.example\.com".
    RE2::GlobalReplace(&pattern, tables.regexBackslashAsterisk, "[^.]*");
    return pattern;
}

bool matchesHostNamePattern(std::string_view value, std::string_view name) {
    // Every check of a connect matches its names against the same few certificate names (the
    // gateway certificate's CN and SANs), so each name is converted and compiled once and kept
    // under the name itself; a process that meets many certificates starts the collection
    // afresh past a bound.
    constexpr size_t kMaxKept = 256;
    // Allocated and never deleted, like the caches above. The mutex guards only the map; compiling
    // happens outside it.
    static std::mutex* const mutex = new std::mutex();
    static auto* const compiled = new std::map<std::string, std::shared_ptr<const RE2>, std::less<>>();
    std::shared_ptr<const RE2> expression;
    {
        std::lock_guard<std::mutex> lock(*mutex);
        // The transparent comparator finds the entry by string_view without building a string.
        if (auto found = compiled->find(name); found != compiled->end()) expression = found->second;
    }
    if (!expression) {
        RE2::Options options;
        options.set_log_errors(false);
        // With error logging off, a pattern RE2 refuses, such as one with a non-ASCII escape,
        // compiles silently to an expression whose ok() is false.
        expression = std::make_shared<const RE2>(convertHostNamePatternToRegexPattern(name), options);
        std::lock_guard<std::mutex> lock(*mutex);
        // Past 256 patterns the whole map is dropped at once. Expressions that callers already
        // hold stay alive through their shared_ptrs.
        if (compiled->size() >= kMaxKept) compiled->clear();
        // emplace keeps an entry that another thread added for the same name in the meantime; this
        // call still uses its own expression.
        compiled->emplace(std::string(name), expression);
    }
    // FullMatch anchors both ends, and [^.]* cannot cross a dot, so "a.b.example.com" does not
    // match the pattern of "*.example.com".
    return expression->ok() && RE2::FullMatch(re2::StringPiece(value.data(), value.size()), *expression);
}

std::vector<std::string> extractSANsFromCert(X509* cert) {
    if (cert == nullptr) return {};
    AltNames names = subjectAltNames(cert);
    // DNS names first, then IP addresses as text; email and URI names are left out of host
    // matching.
    std::vector<std::string> out = names.dns;
    out.insert(out.end(), names.ip.begin(), names.ip.end());
    return out;
}

std::vector<Error> getCertHostNameProblems(const zembricaConnection& con, X509* cert, std::string_view label,
                                           std::string_view value) {
    if (cert == nullptr) return {Error::fromText("Peer certificate is not available to match Subject CN or SANs")};
    // With no certificate or no value to match, a single problem is returned and no name is
    // matched.
    if (value.empty()) return {Error::fromText(fmt::format("{} is not available to match Subject CN or SANs", label))};

    const std::string cn = commonName(cert);
    // An empty CN is never matched.
    const bool cnMatches = !cn.empty() && matchesHostNamePattern(value, cn);
    if (con.hasDebugLog()) {
        debugLog("{} {} {} Subject CN{}{}", label, value, cnMatches ? "matches" : "does not match", cn.empty() ? "" : " ",
                 cn);
    }
    const std::vector<std::string> sans = extractSANsFromCert(cert);
    std::vector<std::string> matching;
    for (const auto& san : sans) {
        // The converted pattern, not the raw SAN, is kept for the debug line.
        if (matchesHostNamePattern(value, san)) matching.push_back(convertHostNamePatternToRegexPattern(san));
    }
    if (con.hasDebugLog()) {
        if (matching.empty()) {
            debugLog("{} {} does not match any SANs", label, value);
        } else {
            debugLog("{} {} matches SANs {}", label, value, goSlice(matching));
        }
    }
    // One match on the CN or on any SAN accepts the value.
    if (cnMatches || !matching.empty()) return {};
    // A failure always gives two problems, one about the CN and one listing every SAN.
    std::vector<Error> problems;
    if (cn.empty()) {
        problems.push_back(Error::fromText(fmt::format("{} {} cannnot match missing Subject CN", label, value)));
    } else {
        problems.push_back(Error::fromText(fmt::format("{} {} does not match Subject CN {}", label, value, cn)));
    }
    problems.push_back(
        Error::fromText(fmt::format("{} {} does not match any SANs from certificate: {}", label, value, goSlice(sans))));
    return problems;
}

std::string formatDateRange(X509* cert) {
    if (cert == nullptr) return std::string(kNotAvailable);
    return formatCertStamp(X509_get0_notBefore(cert)) + " to " + formatCertStamp(X509_get0_notAfter(cert));
}

std::string formatValidity(X509* cert) {
    if (cert == nullptr) return "validity is not available";
    Error problem = checkValidity(cert);
    // A set Error converts to true, so its text becomes the reason.
    return problem ? "is invalid due to " + problem.text() : "is valid";
}

std::string formatSANs(X509* cert) {
    if (cert == nullptr) return std::string(kNotAvailable);
    std::vector<std::string> sans = extractSANsFromCert(cert);
    return sans.empty() ? std::string(kNotPresent) : joinTexts(sans, ", ");
}

namespace {

std::string formatPublicKey(EVP_PKEY* key, std::string& algorithm) {
    // Known key types get a readable name; any other gets its numeric OpenSSL id.
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA: algorithm = "RSA"; break;
        case EVP_PKEY_EC: algorithm = "ECDSA"; break;
        case EVP_PKEY_ED25519: algorithm = "Ed25519"; break;
        case EVP_PKEY_DSA: algorithm = "DSA"; break;
        default: algorithm = std::to_string(EVP_PKEY_get_base_id(key)); break;
    }
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        // Both parameters come back as BIGNUMs that the caller must free, which modulus and
        // exponent then own.
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        BignumPtr modulus(n), exponent(e);
        if (modulus && exponent) {
            char* modulusText = BN_bn2dec(modulus.get());
            char* exponentText = BN_bn2dec(exponent.get());
            // The size is whole bytes times 8, so a 2047-bit modulus shows as 2048 bits.
            std::string out = fmt::format("[\n{0}  size: {1} bits\n{0}  modulus: {2}\n{0}  public exponent: {3}\n{0}]",
                                          kMargin, BN_num_bytes(modulus.get()) * 8, modulusText, exponentText);
            OPENSSL_free(modulusText);
            OPENSSL_free(exponentText);
            return out;
        }
    }
    // Other key types: the key type's name, its group when it has one, and the encoded key.
    std::string out = EVP_PKEY_get0_type_name(key) != nullptr ? EVP_PKEY_get0_type_name(key) : algorithm;
    char group[80] = {};
    // Added only when the key has a group name, as EC keys do.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1) {
        out += std::string(" ") + group;
    }
    unsigned char encoded[1024];
    size_t length = 0;
    // The encoded key must fit in 1024 bytes; a larger one makes the call fail and is left out.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded, sizeof encoded, &length) == 1) {
        out += " " + hexText(encoded, length);
    }
    return out;
}

std::string formatKeyId(const ASN1_OCTET_STRING* id) {
    if (id == nullptr) return std::string(kNotPresent);
    return hexText(ASN1_STRING_get0_data(id), static_cast<size_t>(ASN1_STRING_length(id)));
}

std::string formatExtensions(X509* cert) {
    int count = X509_get_ext_count(cert);
    if (count <= 0) return std::string(kNotPresent);
    std::string out = "[\n";
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(cert, i);
        char dotted[128] = {};
        // The last argument 1 forces the dotted numeric form, so every OID prints the same way
        // whether or not OpenSSL knows its name.
        OBJ_obj2txt(dotted, sizeof dotted, X509_EXTENSION_get_object(ext), 1);
        bool critical = X509_EXTENSION_get_critical(ext) != 0;
        // Unhandled marks a critical extension that OpenSSL's verifier does not support.
        bool unhandled = critical && X509_supported_extension(ext) == 0;
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
        std::span<const uint8_t> value(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)));
        std::string prefix = std::string(kMargin) + "    ";
        fmt::format_to(std::back_inserter(out), "{}  {}{}{} [\n{}{}\n{}  ]\n", kMargin, formatOID(dotted),
                       critical ? " Critical" : "", unhandled ? " Unhandled" : "", prefix,
                       formatByteSliceAsHexDump(value, prefix, kNotPresent), kMargin);
    }
    return out + std::string(kMargin) + "]";
}

}  // namespace

std::string formatCert(X509* cert) {
    if (cert == nullptr) return std::string(kNotAvailable);
    // Two spaces and 46 dashes open and close the dump.
    const std::string rule = "  " + std::string(46, '-');
    std::string out = rule + "\n";
    auto line = [&](std::string_view name, const std::string& value) {
        fmt::format_to(std::back_inserter(out), "{}{}: {}\n", kMargin, name, value);
    };

    // X509_get_version counts from 0, so a stored 2 prints as V3.
    line("Version", fmt::format("V{}", X509_get_version(cert) + 1));
    line("Subject", formatDN(X509_get_subject_name(cert)));
    std::string algorithm;
    std::string publicKey = kNotAvailable.data();
    if (EVP_PKEY* key = X509_get0_pubkey(cert)) publicKey = formatPublicKey(key, algorithm);
    // The algorithm stays empty when the certificate yields no public key.
    line("PublicKeyAlgorithm", algorithm);
    line("PublicKey", publicKey);
    line("Validity", fmt::format("[\n{0}  From: {1}\n{0}  To:   {2}\n{0}]", kMargin,
                                 formatCertDate(X509_get0_notBefore(cert)), formatCertDate(X509_get0_notAfter(cert))));
    line("Issuer", formatDN(X509_get_issuer_name(cert)));
    std::string serial = "0";
    if (BignumPtr bn{ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)}) {
        // The sign is dropped and the hex is lowered, with leading zeros stripped: 00A1 prints as
        // a1, and zero prints as 0.
        BN_set_negative(bn.get(), 0);
        char* hex = BN_bn2hex(bn.get());
        serial = hex;
        OPENSSL_free(hex);
        std::transform(serial.begin(), serial.end(), serial.begin(), [](unsigned char c) { return std::tolower(c); });
        size_t firstDigit = serial.find_first_not_of('0');
        serial = firstDigit == std::string::npos ? "0" : serial.substr(firstDigit);
    }
    line("SerialNumber", serial);
    out += std::string(kMargin) + "SubjectKeyId:   " + formatKeyId(X509_get0_subject_key_id(cert)) + "\n";
    out += std::string(kMargin) + "AuthorityKeyId: " + formatKeyId(X509_get0_authority_key_id(cert)) + "\n";

    std::string basic(kNotPresent);
    if (BASIC_CONSTRAINTS* bc =
            static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr))) {
        // -1 stands for an absent path length, so MaxPathLenZero is true only for an explicit 0.
        long pathLength = bc->pathlen != nullptr ? ASN1_INTEGER_get(bc->pathlen) : -1;
        basic = fmt::format("[\n{0}  IsCA: {1}\n{0}  MaxPathLen: {2}\n{0}  MaxPathLenZero: {3}\n{0}]", kMargin,
                            bc->ca != 0, pathLength, pathLength == 0);
        BASIC_CONSTRAINTS_free(bc);
    }
    line("BasicConstraints", basic);

    AltNames alt = subjectAltNames(cert);
    line("DNSNames", formatIndentedList(alt.dns));
    line("EmailAddresses", formatIndentedList(alt.email));
    line("IPAddresses", formatIndentedList(alt.ip));
    line("URIs", formatIndentedList(alt.uri));

    std::vector<std::string> crlPoints;
    if (auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr))) {
        for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
            const DIST_POINT* point = sk_DIST_POINT_value(points, i);
            // Type 0 is a full name; relative names are skipped, and only the URIs of full names
            // are kept.
            if (point->distpoint != nullptr && point->distpoint->type == 0) {
                AltNames names;
                collectNames(point->distpoint->name.fullname, names);
                crlPoints.insert(crlPoints.end(), names.uri.begin(), names.uri.end());
            }
        }
        CRL_DIST_POINTS_free(points);
    }
    line("CRLDistributionPoints", formatIndentedList(crlPoints));

    std::vector<std::string> policies;
    if (auto* info = static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr))) {
        for (int i = 0; i < sk_POLICYINFO_num(info); ++i) {
            char dotted[128] = {};
            // Policy identifiers print as dotted numbers, like the extension OIDs.
            OBJ_obj2txt(dotted, sizeof dotted, sk_POLICYINFO_value(info, i)->policyid, 1);
            policies.emplace_back(dotted);
        }
        CERTIFICATEPOLICIES_free(info);
    }
    line("PolicyIdentifiers", formatIndentedList(policies));

    AltNames permitted, excluded;
    std::vector<std::string> permittedIp, excludedIp;
    int constraintsCritical = 0;
    if (auto* constraints =
            static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &constraintsCritical, nullptr))) {
        auto collect = [](STACK_OF(GENERAL_SUBTREE) * trees, AltNames& names, std::vector<std::string>& ranges) {
            for (int i = 0; i < sk_GENERAL_SUBTREE_num(trees); ++i) {
                const GENERAL_NAME* base = sk_GENERAL_SUBTREE_value(trees, i)->base;
                // IP bases are address-and-mask ranges, so they take ipRangeText instead of the
                // plain address form.
                if (base->type == GEN_IPADD) {
                    ranges.push_back(ipRangeText(base->d.iPAddress));
                } else {
                    // Wraps one base name in a temporary stack so that collectNames can be reused.
                    // sk_GENERAL_NAME_free frees only the stack, not the borrowed name, which
                    // constraints still owns.
                    GENERAL_NAMES* one = sk_GENERAL_NAME_new_null();
                    sk_GENERAL_NAME_push(one, const_cast<GENERAL_NAME*>(base));
                    collectNames(one, names);
                    sk_GENERAL_NAME_free(one);
                }
            }
        };
        collect(constraints->permittedSubtrees, permitted, permittedIp);
        collect(constraints->excludedSubtrees, excluded, excludedIp);
        NAME_CONSTRAINTS_free(constraints);
    }
    line("PermittedDNSDomainsCritical", constraintsCritical == 1 ? "true" : "false");
    line("PermittedDNSDomains", formatIndentedList(permitted.dns));
    line("ExcludedDNSDomains", formatIndentedList(excluded.dns));
    line("PermittedIPRanges", formatIndentedList(permittedIp));
    line("ExcludedIPRanges", formatIndentedList(excludedIp));
    line("PermittedEmailAddresses", formatIndentedList(permitted.email));
    line("ExcludedEmailAddresses", formatIndentedList(excluded.email));
    line("PermittedURIDomains", formatIndentedList(permitted.uri));
    line("ExcludedURIDomains", formatIndentedList(excluded.uri));
    line("Extensions", formatExtensions(cert));

    int signatureNid = X509_get_signature_nid(cert);
    // The long name of the signature algorithm, or "unknown" when OpenSSL has no NID for it.
    line("SignatureAlgorithm", signatureNid != NID_undef ? OBJ_nid2ln(signatureNid) : "unknown");
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    std::string signatureDump(kNotPresent);
    if (signature != nullptr) {
        std::span<const uint8_t> bytes(ASN1_STRING_get0_data(signature), static_cast<size_t>(ASN1_STRING_length(signature)));
        // A hex dump indented under the Signature heading.
        signatureDump = formatByteSliceAsHexDump(bytes, std::string(kMargin) + "  ", kNotPresent);
    }
    line("Signature", fmt::format("[\n{0}  {1}\n{0}]", kMargin, signatureDump));
    return out + rule;
}

namespace {

// Positions count from 1, and the first is the peer's own certificate; each formatter copes with a
// null certificate.
void debugDescribeCertificate(X509* cert, size_t position, size_t count) {
    debugLog("state.PeerCertificates {} of {}{}\n  Certificate date range is {}\n  Certificate {}\n"
             "  Certificate purpose is {}\n  Subject Distinguished Name (DN) is {}\n  Subject Common Name (CN) is {}\n"
             "  Subject Alternative Names (SANs) are {}\n{}",
             position, count, position == 1 ? " which is the peer certificate" : "", formatDateRange(cert),
             formatValidity(cert), cert ? formatCertPurpose(cert) : std::string(kNotAvailable),
             cert ? formatDN(X509_get_subject_name(cert)) : std::string(kNotAvailable),
             cert ? commonName(cert) : std::string(kNotAvailable), formatSANs(cert), formatCert(cert));
}

// Accept or reject letters, and yes or no letters, for the status fields.
char acceptLetter(bool accepted) { return accepted ? 'A' : 'R'; }
char yesNo(bool yes) { return yes ? 'Y' : 'N'; }

}  // namespace

CertCheckResult checkPresentedCert(const zembricaConnection& con, const TlsState& tls, std::string_view peerAddress,
                                   std::string_view resolvedHostName, std::string_view attemptText) {
    TraceScope trace(con.m_params.M_uLog, "checkCert {} thread={}", con, attemptText);
    const ConParams& params = con.m_params;
    CertCheckResult result;

    if (con.hasDebugLog()) {
        const auto& versions = packageTables().g_mapTLSVersionIDToName;
        // The negotiated TLS version number is looked up in the package table for its name.
        auto version = versions.find(tls.version);
        debugLog("ConnectionState.Version=0x{:04x} {} CipherSuite=0x{:04x} {}", tls.version,
                 version != versions.end() ? version->second : std::string("unknown"), tls.cipherSuite,
                 tls.cipherSuiteName);
        for (size_t i = 0; i < tls.peerCertificates.size(); ++i) {
            debugDescribeCertificate(tls.peerCertificates[i].get(), i + 1, tls.peerCertificates.size());
        }
    }

    std::vector<std::string> caFiles;
    if (!params.M_sSSLCAFile.empty()) caFiles.push_back(params.M_sSSLCAFile);
    // The sslca setting as a list of at most one file; no setting gives no pool.
    std::optional<CertPool> caPool = createCertPoolFromPEMFiles(con, caFiles, result.m_err);
    // A configured sslca or sslcapath that cannot be read fails the check at once, whatever the
    // sslmode.
    if (result.m_err) return result;
    std::optional<CertPool> caPathPool = createCertPoolFromPEMDirectory(con, params.M_sSSLCAPath, result.m_err);
    if (result.m_err) return result;

    const auto& presented = tls.peerCertificates;
    std::vector<Error> validityProblems;
    for (const auto& cert : presented) {
        if (Error problem = checkValidity(cert.get())) validityProblems.push_back(problem);
    }
    // All three sources are always checked, even when the sslmode does not need them, because the
    // status and the log report each one.
    const std::vector<Error> caProblems = getServerCertProblems(caPool ? &*caPool : nullptr, TrustSource::Pool, presented);
    const std::vector<Error> caPathProblems =
        getServerCertProblems(caPathPool ? &*caPathPool : nullptr, TrustSource::Pool, presented);
    const std::vector<Error> systemProblems = getServerCertProblems(nullptr, TrustSource::System, presented);
    if (con.hasDebugLog()) {
        debugLog("getValidityProblems {}", formatOutcome(true, validityProblems));
        debugLog("createCertPoolFromPEMFiles({}) {}", goSlice(caFiles), formatOutcome(caPool.has_value(), caProblems));
        debugLog("createCertPoolFromPEMDirectory({}) {}", params.M_sSSLCAPath,
                 formatOutcome(caPathPool.has_value(), caPathProblems));
        debugLog("System verifier {}", formatOutcome(true, systemProblems));
    }

    const bool caAccepts = caPool.has_value() && caProblems.empty();
    const bool caPathAccepts = caPathPool.has_value() && caPathProblems.empty();
    const bool systemAccepts = systemProblems.empty();
    // Any one source that accepts every presented certificate is enough for the chain.
    const bool chainAccepted = caAccepts || caPathAccepts || systemAccepts;
    // VERIFY-CA also needs every presented certificate to be within its dates.
    const bool verifyCA = validityProblems.empty() && chainAccepted;
    if (con.hasDebugLog()) debugLog("sslmode=VERIFY-CA would {} this connection", verifyCA ? "accept" : "reject");

    X509* peer = presented.empty() ? nullptr : presented.front().get();
    // The host name is matched only when a resolved name exists; otherwise the empty value yields
    // a "not available" problem.
    const std::string_view hostIdentity = resolvedHostName.empty() ? std::string_view() : params.M_sHostName;
    const std::vector<Error> hostProblems = getCertHostNameProblems(con, peer, "Hostname", hostIdentity);
    const std::vector<Error> resolvedProblems = getCertHostNameProblems(con, peer, "Resolved", resolvedHostName);
    const std::vector<Error> addressProblems = getCertHostNameProblems(con, peer, "IP Address", peerAddress);
    // VERIFY-FULL accepts a match on either the host name or the peer address; the resolved name
    // is only reported.
    const bool verifyFull = verifyCA && (hostProblems.empty() || addressProblems.empty());
    if (con.hasDebugLog()) debugLog("sslmode=VERIFY_FULL would {} this connection", verifyFull ? "accept" : "reject");

    const bool resolved = !resolvedHostName.empty();
    // If dates are valid, the sslca file accepts, sslcapath is unset, the system rejects, and a
    // resolved connection matches only the host name, the status is "V,PA,DU,SR,CY,HY,RN,IN,FY".
    result.m_sCertStatus = fmt::format(
        "{},P{},D{},S{},C{},H{},R{},I{},F{}", validityProblems.empty() ? 'V' : 'I',
        caPool ? acceptLetter(caAccepts) : 'U', caPathPool ? acceptLetter(caPathAccepts) : 'U', acceptLetter(systemAccepts),
        yesNo(verifyCA), resolved ? yesNo(hostProblems.empty()) : 'U', resolved ? yesNo(resolvedProblems.empty()) : 'U',
        yesNo(addressProblems.empty()), yesNo(verifyFull));
    if (con.hasDebugLog()) debugLog("thread.m_sCertStatus={}", result.m_sCertStatus);

    // Other sslmodes are never rejected here, although the status is still built for them.
    const bool rejectCA = params.m_nSSLModeLevel == SSLMODE_VERIFY_CA && !verifyCA;
    const bool rejectFull = params.m_nSSLModeLevel == SSLMODE_VERIFY_FULL && !verifyFull;
    if (rejectCA || rejectFull) {
        std::vector<Error> problems;
        // Chain problems from all three sources are listed only when none of them accepted.
        if (!chainAccepted) {
            for (const auto* list : {&caProblems, &caPathProblems, &systemProblems}) {
                problems.insert(problems.end(), list->begin(), list->end());
            }
        }
        if (rejectFull) {
            problems.insert(problems.end(), hostProblems.begin(), hostProblems.end());
            problems.insert(problems.end(), addressProblems.begin(), addressProblems.end());
        }
        // The collected problems become the cause of one driver error that names the sslmode.
        result.m_err = con.makeDriverError(enumerateErrors(problems), "TLS certificate verification failed for sslmode={}",
                                           params.M_sSSLMode);
    }
    return result;
}

CertCheckResult checkCert(const zembricaConnection& con, const Socket& socket, std::string_view resolvedHostName,
                          std::string_view attemptText) {
    // A socket with no TLS state is checked as one that presented no certificate, which gives the
    // "presented no certificate" problems.
    static const TlsState kNoHandshake;
    const TlsState* tls = socket.tlsState();
    return checkPresentedCert(con, tls != nullptr ? *tls : kNoHandshake, socket.remoteHost(), resolvedHostName,
                              attemptText);
}

}  // namespace zembrica
