// Feeds arbitrary bytes as the key file and the value file of an encrypted password (the input
// split at its first two zero bytes) through the property reader and the whole decryption:
// every malformed line, hex text, DER parameter or cipher input must end in an error.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zembricasql/credentials/encrypted_password.h"
#include "zembricasql/wire/connection.h"

using namespace zembrica;

namespace {

void writeFile(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

// The folder of the two files, made on first use and removed with them when the process
// exits (libFuzzer ends a run with exit()). A plain array, so that it outlives every static
// object whose destructor might run before the removal.
char g_workDirectory[] = "/tmp/zb-fuzz-password-XXXXXX";

void removeWorkDirectory() {
    ::unlink((std::string(g_workDirectory) + "/key").c_str());
    ::unlink((std::string(g_workDirectory) + "/value").c_str());
    ::rmdir(g_workDirectory);
}

const char* workDirectory() {
    static const bool made = [] {
        if (::mkdtemp(g_workDirectory) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit(removeWorkDirectory);
        return true;
    }();
    (void)made;
    return g_workDirectory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 200 * 1024) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find(std::string_view("\0\0", 2));
    const std::string_view keys = input.substr(0, split);
    const std::string_view value = split == std::string_view::npos ? std::string_view() : input.substr(split + 2);

    (void)parseProperties({data, keys.size()}, [](std::string_view, std::string_view) {});

    static const zembricaConnection con{ConParams{}};
    const std::string keyFile = std::string(workDirectory()) + "/key";
    const std::string valueFile = std::string(workDirectory()) + "/value";
    writeFile(keyFile, keys);
    writeFile(valueFile, value);
    Result<SecretString> clear =
        DecryptPass(con, "x ENCRYPTED_PASSWORD(file:" + keyFile + ",file:" + valueFile + ") y", false);
    (void)clear;
    return 0;
}
