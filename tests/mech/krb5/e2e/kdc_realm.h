// A throwaway Kerberos realm for the end-to-end tests: krb5.conf and kdc.conf in the folder
// that KRB5_CONFIG names (set by CTest for this program only), a database with a random
// master password, the user principal and the gateway's service principal for the name the
// driver finds by reverse lookup of 127.0.0.1, key tables for both, and krb5kdc running in
// the foreground as a child process until the program ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace krb5e2e {

inline constexpr char kRealm[] = "ZEMBRICA.TEST";
inline constexpr char kUser[] = "alice";

class KdcRealm {
public:
    // Builds the realm and starts the KDC; a failure is a message, empty on success.
    std::string start();
    void stop();

    const std::string& folder() const { return m_folder; }
    const std::string& serviceHost() const { return m_host; }
    std::string servicePrincipal() const { return "ZEMBRICA/" + m_host; }
    std::string userPrincipal() const { return std::string(kUser) + "@" + kRealm; }
    std::string gatewayKeytab() const { return m_folder + "/gateway.keytab"; }
    std::string userKeytab() const { return m_folder + "/user.keytab"; }
    const std::string& userPassword() const { return m_password; }

    // Runs kadmin.local with one query; false (and the output in the log) on failure.
    bool kadmin(const std::string& query) const;
    // A ticket from the user's key table, or from the password given on standard input.
    bool kinitFromKeytab() const;
    bool kinitWithPassword() const;
    bool kdestroy() const;

private:
    bool run(const std::vector<std::string>& argv, const std::string& input = {}) const;

    std::string m_folder;
    std::string m_host;
    std::string m_password;
    pid_t m_kdc = -1;
};

// The process's realm, started by the test environment.
KdcRealm& realm();

}  // namespace krb5e2e
