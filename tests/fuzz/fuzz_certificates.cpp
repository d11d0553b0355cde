// Fuzzes the reading and describing of certificates a server presents or a PEM file holds:
// the alternative names, the date checks, the host-name matching and the full DEBUG
// description walk every extension of a certificate that came from the network. The first
// input byte picks DER (a presented certificate) or PEM text (an sslca file).

#include <sys/mman.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zembricasql/transport/certificates.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/params/params.h"

using namespace zembrica;

namespace {

const zembricaConnection& connection() {
    static const zembricaConnection con([] {
        ConParams params;
        params.M_uLog = 0;
        return params;
    }());
    return con;
}

void describe(const uint8_t* data, size_t size) {
    const unsigned char* at = data;
    X509* cert = d2i_X509(nullptr, &at, static_cast<long>(size));
    if (cert == nullptr) return;
    (void)extractSANsFromCert(cert);
    (void)formatCert(cert);
    (void)formatValidity(cert);
    (void)formatDateRange(cert);
    (void)getCertHostNameProblems(connection(), cert, "Hostname", "db.example.com");
    (void)getCertHostNameProblems(connection(), cert, "IP Address", "127.0.0.1");
    X509_free(cert);
}

void readPem(const uint8_t* data, size_t size) {
    // The file source reads a path; an anonymous memory file gives one without touching disk.
    int fd = memfd_create("pem", MFD_CLOEXEC);
    if (fd < 0) return;
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        Error err;
        auto pool = createCertPoolFromPEMFiles(connection(), {"/proc/self/fd/" + std::to_string(fd)}, err);
        if (pool) {
            for (const auto& cert : *pool) (void)formatCert(cert.get());
        }
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        describe(data + 1, size - 1);
    } else {
        readPem(data + 1, size - 1);
    }
    return 0;
}
