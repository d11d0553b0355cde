// What resolving an encrypted password costs. DecryptPass reads the key and value files, checks
// the MAC and decrypts; the floor does the same cryptography with raw OpenSSL on the same bytes
// (HMAC-SHA256 over the same three parts, AES-128-CBC over the same 32 bytes), and a second floor
// adds reading the two files with plain read(2). Rounds alternate between DecryptPass and the
// floors; the counters are the ratios of DecryptPass's fastest and median round to the floor's. The first call in the process (which loads the cipher providers) is reported apart.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zembricasql/credentials/encrypted_password.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {
namespace {

using Clock = std::chrono::steady_clock;

// The AES128_CBC row of tests/zembricasql/credentials/make_password_fixtures.sh.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kMacKeyHex = "6d61632d6b65792d666f722d7465737473";
constexpr const char* kPasswordHex = "12c11c0b42aafaed469ff78383a9d51d2c75f9e162749bdd460b845f3cb968d2";
constexpr const char* kParamsHex = "0410f0e0d0c0b0a090807060504030201000";
constexpr const char* kHashHex = "15b24ac007697b4dad8ad1865ca6622108b5f3b1985b8e5906d7dae08b3cd84d";

std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

struct Files {
    Files() {
        char pattern[] = "/tmp/zb-bench-password-XXXXXX";
        dir = ::mkdtemp(pattern);
        std::ofstream(dir + "/k") << "version=1\nalgorithm=AES\nmatch=m\nkey=" << kKeyHex << "\nmackey=" << kMacKeyHex
                                  << "\nmac=HmacSHA256\ntransformation=AES/CBC/NoPadding\n";
        ::chmod((dir + "/k").c_str(), 0600);
        std::ofstream(dir + "/v") << "version=1\nmatch=m\npassword=" << kPasswordHex << "\nparams=" << kParamsHex
                                  << "\nhash=" << kHashHex << "\n";
        reference = "ENCRYPTED_PASSWORD(file:" + dir + "/k,file:" + dir + "/v)";
    }
    ~Files() { std::filesystem::remove_all(dir); }
    std::string dir;
    std::string reference;
};

// HMAC-SHA256 and AES-128-CBC of the same bytes with raw OpenSSL.
void rawCrypto() {
    static const std::vector<uint8_t> key = hex(kKeyHex), macKey = hex(kMacKeyHex), enc = hex(kPasswordHex),
                                      params = hex(kParamsHex);
    static const std::string transformation = "AES/CBC/NoPadding";
    uint8_t mac[32];
    unsigned macLength = 0;
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA256";
    OSSL_PARAM settings[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(context, macKey.data(), macKey.size(), settings);
    EVP_MAC_update(context, enc.data(), enc.size());
    EVP_MAC_update(context, reinterpret_cast<const uint8_t*>(transformation.data()), transformation.size());
    EVP_MAC_update(context, params.data(), params.size());
    size_t written = 0;
    EVP_MAC_final(context, mac, &written, sizeof mac);
    macLength = static_cast<unsigned>(written);
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(hmac);
    benchmark::DoNotOptimize(macLength);
    uint8_t clear[48];
    int length = 0, finalLength = 0;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER_CTX* cipherContext = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex2(cipherContext, cipher, key.data(), params.data() + 2, nullptr);
    EVP_CIPHER_CTX_set_padding(cipherContext, 0);
    EVP_DecryptUpdate(cipherContext, clear, &length, enc.data(), static_cast<int>(enc.size()));
    EVP_DecryptFinal_ex(cipherContext, clear + length, &finalLength);
    EVP_CIPHER_CTX_free(cipherContext);
    EVP_CIPHER_free(cipher);
    benchmark::DoNotOptimize(clear);
}

void readWhole(const std::string& path) {
    char buffer[4096];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buffer, sizeof buffer) > 0) benchmark::DoNotOptimize(buffer);
    ::close(fd);
}

template <class Fn>
double nanos(Fn&& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times.empty() ? 0 : times[times.size() / 2];
}

double minimum(const std::vector<double>& times) { return times.empty() ? 0 : *std::min_element(times.begin(), times.end()); }

// The ratio of the fastest rounds and of the median rounds.
void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& floor, const char* name) {
    if (ours.empty() || minimum(floor) <= 0 || median(floor) <= 0) return;
    state.counters[std::string(name) + "_min"] = minimum(ours) / minimum(floor);
    state.counters[std::string(name) + "_median"] = median(ours) / median(floor);
}

void BM_DecryptPassAgainstRawOpenSSL(benchmark::State& state) {
    static Files files;
    const zembricaConnection con{ConParams{}};
    static const double firstCall = nanos([&] { benchmark::DoNotOptimize(DecryptPass(con, files.reference, true)); });
    std::vector<double> ours, crypto, withFiles;
    for (auto _ : state) {
        ours.push_back(nanos([&] { benchmark::DoNotOptimize(DecryptPass(con, files.reference, true)); }));
        crypto.push_back(nanos(rawCrypto));
        withFiles.push_back(nanos([&] {
            readWhole(files.dir + "/k");
            readWhole(files.dir + "/v");
            rawCrypto();
        }));
    }
    report(state, ours, crypto, "x_raw_crypto");
    report(state, ours, withFiles, "x_raw_crypto_and_reads");
    state.counters["first_call_us"] = firstCall / 1000;
}
BENCHMARK(BM_DecryptPassAgainstRawOpenSSL);

}  // namespace
}  // namespace zembrica
