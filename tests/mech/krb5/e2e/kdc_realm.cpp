#include "kdc_realm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace krb5e2e {

namespace {

constexpr char kKdc[] = "/usr/sbin/krb5kdc";
constexpr char kKdbUtil[] = "/usr/sbin/kdb5_util";
constexpr char kKadmin[] = "/usr/sbin/kadmin.local";

std::string randomPassword() {
    unsigned char bytes[18];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string text;
    for (unsigned char b : bytes) text += kAlphabet[b % (sizeof kAlphabet - 1)];
    return text;
}

// A port free on 127.0.0.1 for both TCP and UDP at the moment of asking.
int freePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(tcp);
            continue;
        }
        const int udp = socket(AF_INET, SOCK_DGRAM, 0);
        const bool udpFree = bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(udp);
        close(tcp);
        if (udpFree) return ntohs(address.sin_port);
    }
    return -1;
}

// The name the driver's reverse lookup gives for 127.0.0.1, as the driver uses it.
std::string reverseName() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        return "127.0.0.1";
    }
    std::string name = host;
    while (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool accepting(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool KdcRealm::run(const std::vector<std::string>& argv, const std::string& input) const {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        dup2(pipeFds[0], 0);
        close(pipeFds[0]);
        close(pipeFds[1]);
        const int log = open((m_folder + "/commands.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[0]);
    if (!input.empty()) {
        const ssize_t written = write(pipeFds[1], input.data(), input.size());
        (void)written;
    }
    close(pipeFds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string KdcRealm::start() {
    const char* config = std::getenv("KRB5_CONFIG");
    const char* profile = std::getenv("KRB5_KDC_PROFILE");
    const char* cache = std::getenv("KRB5CCNAME");
    if (config == nullptr || profile == nullptr || cache == nullptr) {
        return "KRB5_CONFIG, KRB5_KDC_PROFILE and KRB5CCNAME are not set: run this program through ctest";
    }
    for (const char* program : {kKdc, kKdbUtil, kKadmin, "/usr/bin/kinit"}) {
        if (access(program, X_OK) != 0) {
            return std::string(program) +
                   " is missing: install krb5-kdc, krb5-admin-server and krb5-user (scripts/install-deps.sh)";
        }
    }
    m_folder = std::filesystem::path(config).parent_path().string();
    std::error_code error;
    std::filesystem::remove_all(m_folder, error);
    std::filesystem::create_directories(m_folder, error);
    if (error) return "cannot create " + m_folder;
    m_host = reverseName();
    m_password = randomPassword();
    const std::string master = randomPassword();
    const int port = freePort();
    if (m_password.empty() || master.empty() || port < 0) return "no random password or no free port";

    const std::string realm = kRealm;
    const std::string kdcAddress = "127.0.0.1:" + std::to_string(port);
    if (!writeFile(config, "[libdefaults]\n"
                           "  default_realm = " + realm + "\n"
                           "  dns_lookup_kdc = false\n"
                           "  dns_lookup_realm = false\n"
                           "  rdns = false\n"
                           "  dns_canonicalize_hostname = false\n"
                           "  forwardable = true\n"
                           "  udp_preference_limit = 1\n"
                           "[realms]\n"
                           "  " + realm + " = {\n    kdc = " + kdcAddress + "\n  }\n") ||
        !writeFile(profile, "[kdcdefaults]\n"
                            "  kdc_listen = " + kdcAddress + "\n"
                            "  kdc_tcp_listen = " + kdcAddress + "\n"
                            "[realms]\n"
                            "  " + realm + " = {\n"
                            "    database_name = " + m_folder + "/principal\n"
                            "    key_stash_file = " + m_folder + "/stash\n"
                            "    acl_file = " + m_folder + "/kadm5.acl\n"
                            "    kdc_listen = " + kdcAddress + "\n"
                            "    kdc_tcp_listen = " + kdcAddress + "\n"
                            "  }\n"
                            "[logging]\n"
                            "  kdc = FILE:" + m_folder + "/kdc.log\n")) {
        return "cannot write the realm's configuration";
    }
    if (!run({kKdbUtil, "-r", realm, "create", "-s", "-P", master})) return "kdb5_util create failed (commands.log)";
    if (!kadmin("addprinc -pw " + m_password + " " + kUser) ||
        !kadmin("addprinc -randkey " + servicePrincipal()) ||
        !kadmin("ktadd -k " + gatewayKeytab() + " " + servicePrincipal()) ||
        !kadmin("ktadd -k " + userKeytab() + " -norandkey " + kUser)) {
        return "kadmin.local failed (commands.log)";
    }

    m_kdc = fork();
    if (m_kdc < 0) return "fork failed";
    if (m_kdc == 0) {
        const int log = open((m_folder + "/krb5kdc.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execl(kKdc, kKdc, "-n", "-r", kRealm, static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepting(port)) {
        int status = 0;
        if (waitpid(m_kdc, &status, WNOHANG) == m_kdc) {
            m_kdc = -1;
            return "krb5kdc ended at start (see " + m_folder + "/kdc.log)";
        }
        if (std::chrono::steady_clock::now() > deadline) return "krb5kdc did not start listening";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

void KdcRealm::stop() {
    if (m_kdc > 0) {
        kill(m_kdc, SIGTERM);
        int status = 0;
        waitpid(m_kdc, &status, 0);
        m_kdc = -1;
    }
}

bool KdcRealm::kadmin(const std::string& query) const { return run({kKadmin, "-r", kRealm, "-q", query}); }

bool KdcRealm::kinitFromKeytab() const { return run({"/usr/bin/kinit", "-k", "-t", userKeytab(), userPrincipal()}); }

bool KdcRealm::kinitWithPassword() const { return run({"/usr/bin/kinit", userPrincipal()}, m_password + "\n"); }

bool KdcRealm::kdestroy() const { return run({"/usr/bin/kdestroy"}); }

KdcRealm& realm() {
    static KdcRealm instance;
    return instance;
}

}  // namespace krb5e2e
