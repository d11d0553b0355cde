// Certificate verification against certificates made at test time, presented by the test
// gateway over real TLS handshakes. The system roots are pointed at test files only.

#include "zembricasql/transport/certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "peer/cert_factory.h"
#include "peer/test_gateway.h"
#include "zembricasql/wire/connection.h"
#include "zembricasql/errors/log.h"
#include "zembricasql/params/params.h"
#include "zembricasql/transport/transport.h"

namespace zembrica {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zbpeer::IssuedCert;
using zbpeer::TestPki;
using namespace std::chrono_literals;

using CertField = IssuedCert TestPki::*;

// Concatenates the PEM text of each named certificate of the shared TestPki, in the order given.
// An empty list gives an empty string.
std::string pemOf(const std::vector<CertField>& certs) {
    std::string text;
    for (CertField field : certs) text += (TestPki::instance().*field).pem();
    return text;
}


// None leaves sslca empty. Certs writes every trusted certificate into one file. Missing names a
// file that is never written. NoCertificates writes a file with text but no PEM block.
enum class CaFile { None, Certs, Missing, NoCertificates };
// Certs writes each trusted certificate to its own .pem file, plus a .crt decoy. NoPemFiles holds
// only a .crt file. IsAFile points sslcapath at a plain file.
enum class CaPath { None, Certs, NoPemFiles, IsAFile };

// One row of the table: the chain the gateway serves, the trust sources, the host names, and the
// verdicts expected under each sslmode.
struct CertCase {
    const char* name;
    std::vector<CertField> chain;  // presented by the gateway, its own certificate first
    CaFile caFile;
    CaPath caPath;
    std::vector<CertField> trusted;  // what the sslca file or the sslcapath directory holds
    std::vector<CertField> system;   // the system roots
    const char* host;
    // Passed to checkCert as the resolved name. It is empty when the host is given as an address.
    const char* resolved;
    // The status text, the same under every sslmode; "" when a certificate source cannot be
    // read, which fails every sslmode with sourceError.
    const char* status;
    std::vector<std::string> caCause;    // fragments of the cause when VERIFY-CA rejects (C is N)
    std::vector<std::string> fullCause;  // fragments of the cause when VERIFY-FULL rejects (F is N)
    // When this is non-empty it is expected under every sslmode and replaces caCause and
    // fullCause, because the test uses those two only while the expectation is still empty.
    std::vector<std::string> sourceError = {};
};

// Every sslmode as a user may write it: the error repeats it exactly as given.
const char* const kModes[] = {"DISABLE", "ALLOW",       "PREFER",    "REQUIRE",
                              "VERIFY-CA", "VERIFY-FULL", "verify-ca", "Verify-Full"};

// One gateway serves the whole suite. SetUpTestSuite creates it and each case only swaps the chain
// it presents, so the cases do not each start a listener.
class CertCheckTest : public ::testing::TestWithParam<CertCase> {
protected:
    static void SetUpTestSuite() { gateway = std::make_unique<zbpeer::TestGateway>(); }
    static void TearDownTestSuite() { gateway.reset(); }
    static std::unique_ptr<zbpeer::TestGateway> gateway;
};
std::unique_ptr<zbpeer::TestGateway> CertCheckTest::gateway;

TEST_P(CertCheckTest, EachSslModeGetsTheStatusAndItsVerdict) {
    const CertCase& c = GetParam();
    const TestPki& pki = TestPki::instance();
    std::vector<IssuedCert> chain;
    for (CertField field : c.chain) chain.push_back(pki.*field);
    // Set before any dial, so every handshake in the mode loop below sees this chain.
    gateway->setServerChain(chain);

    // The trust files live until the end of the test, which covers all the modes.
    zbpeer::TempDir dir;
    std::string caFile, caPath;
    switch (c.caFile) {
        case CaFile::None: break;
        case CaFile::Certs: caFile = dir.write("ca.pem", pemOf(c.trusted)); break;
        case CaFile::Missing: caFile = (dir.path() / "missing.pem").string(); break;
        case CaFile::NoCertificates: caFile = dir.write("ca.pem", "no certificates here\n"); break;
    }
    switch (c.caPath) {
        case CaPath::None: break;
        case CaPath::Certs:
            caPath = (dir.path() / "cadir").string();
            // One file per trusted certificate, named by its index, so a directory source has to
            // gather several files.
            for (size_t i = 0; i < c.trusted.size(); ++i) {
                dir.write("cadir/" + std::to_string(i) + ".pem", pemOf({c.trusted[i]}));
            }
            // A .crt file, which the CaPathWithoutPemFiles row shows is not taken as a certificate
            // source.
            dir.write("cadir/ignored.crt", "not read");
            break;
        case CaPath::NoPemFiles:
            caPath = (dir.path() / "cadir").string();
            // The root is written only under a .crt name, so the directory holds no .pem file and
            // reading it fails with "No .pem files found".
            dir.write("cadir/root.crt", pemOf({&TestPki::root}));
            break;
        case CaPath::IsAFile: caPath = dir.write("plain-file", "x"); break;
    }
    // An empty system list passes an empty path, so the override leaves no system roots file.
    const std::string systemFile = c.system.empty() ? "" : dir.write("system.pem", pemOf(c.system));
    zbpeer::SystemRootsOverride systemRoots(systemFile, "");

    const std::string status = c.status;
    // Each mode gets its own parse, connection and TLS handshake, so no state carries over from
    // one mode to the next.
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        Result<ConParams> parsed = ParseConParams(fmt::format(
            R"({{"sslmode":"{}","host":"{}","sslca":"{}","sslcapath":"{}"}})", mode, c.host, caFile, caPath));
        ASSERT_TRUE(parsed.ok()) << parsed.error().text();
        zembricaConnection con(parsed.value());
        auto socket = Socket::dial(fmt::format("127.0.0.1:{}", gateway->tlsPort()), 2s, TlsClientSettings{});
        ASSERT_TRUE(socket.ok()) << socket.error().text();

        CertCheckResult result = checkCert(con, *socket.value(), c.resolved, "attempt");

        EXPECT_EQ(result.m_sCertStatus, status);
        std::vector<std::string> expected = c.sourceError;
        // The branch is chosen by the parsed level, not by the spelling, so "verify-ca" and
        // "VERIFY-CA" take the same path.
        const int level = parsed.value().m_nSSLModeLevel;
        // VERIFY-CA rejects when the status holds ",CN,". For example, "V,PU,DU,SR,CN,HY,..."
        // expects caCause plus the closing line, while "V,PA,DU,SR,CY,..." expects no error.
        if (expected.empty() && level == SSLMODE_VERIFY_CA && status.find(",CN,") != std::string::npos) {
            expected = c.caCause;
            // The closing line repeats the mode exactly as written, so "Verify-Full" keeps its
            // case.
            expected.push_back(fmt::format("TLS certificate verification failed for sslmode={}\n", mode));
        }
        // VERIFY-FULL rejects only when the status ends with ",FN". VERIFY-CA does not look at
        // that field.
        if (expected.empty() && level == SSLMODE_VERIFY_FULL && status.ends_with(",FN")) {
            expected = c.fullCause;
            expected.push_back(fmt::format("TLS certificate verification failed for sslmode={}\n", mode));
        }
        // The looser modes, and strict modes whose check passed, expect no error unless a source
        // could not be read.
        if (expected.empty()) {
            EXPECT_FALSE(result.m_err) << result.m_err.text();
        } else {
            ASSERT_TRUE(static_cast<bool>(result.m_err));
            // Every error starts with the driver's fixed prefix, with session 0.
            EXPECT_THAT(result.m_err.text(), StartsWith("[Version 17.10.14] [Session 0] [Zembrica SQL Driver] "));
            // Each fragment only has to appear somewhere in the text, so the wording between
            // fragments is left open.
            for (const auto& fragment : expected) EXPECT_THAT(result.m_err.text(), HasSubstr(fragment));
        }
    }
}

// Every row connects to 127.0.0.1. The leaf's names: CN db.example.com; SANs db.example.com,
// *.pool.example.com, 127.0.0.1, 127.0.0.2, ::1.
const CertCase kCertCases[] = {
    {"PrivateAuthorityUntrusted", {&TestPki::leaf, &TestPki::intermediate}, CaFile::None, CaPath::None, {}, {},
     "db.example.com", "db.example.com", "V,PU,DU,SR,CN,HY,RY,IY,FN",
     {"Caused by Error 1 of 2: x509: ", "\nError 2 of 2: x509: "},
     {"Caused by Error 1 of 2: x509: ", "\nError 2 of 2: x509: "}},
    {"SelfSignedUntrusted", {&TestPki::selfSigned}, CaFile::None, CaPath::None, {}, {}, "db.example.com",
     "db.example.com", "V,PU,DU,SR,CN,HY,RY,IY,FN", {"Caused by Error 1 of 1: x509: self-signed"},
     {"Caused by Error 1 of 1: x509: self-signed"}},
    // The server's certificate is checked without the intermediate it sent.
    {"RootOnlyInCaFileRejectsLeafOfIntermediate", {&TestPki::leaf, &TestPki::intermediate}, CaFile::Certs,
     CaPath::None, {&TestPki::root}, {}, "db.example.com", "db.example.com", "V,PR,DU,SR,CN,HY,RY,IY,FN",
     {"Error 1 of 3: x509: unable to get local issuer certificate (certificate CN=db.example.com,", "Error 3 of 3: "},
     {"Error 1 of 3: x509: unable to get local issuer certificate"}},
    {"RootAndIntermediateInCaFile", {&TestPki::leaf, &TestPki::intermediate}, CaFile::Certs, CaPath::None,
     {&TestPki::root, &TestPki::intermediate}, {}, "db.example.com", "db.example.com", "V,PA,DU,SR,CY,HY,RY,IY,FY",
     {}, {}},
    {"CaPathDirectory", {&TestPki::leafByRoot}, CaFile::None, CaPath::Certs, {&TestPki::root}, {}, "db.example.com",
     "db.example.com", "V,PU,DA,SR,CY,HY,RY,IY,FY", {}, {}},
    {"SystemRoots", {&TestPki::leafByRoot}, CaFile::None, CaPath::None, {}, {&TestPki::root}, "db.example.com",
     "db.example.com", "V,PU,DU,SA,CY,HY,RY,IY,FY", {}, {}},
    {"SelfSignedTrustedAsSystemRoot", {&TestPki::selfSigned}, CaFile::None, CaPath::None, {}, {&TestPki::selfSigned},
     "db.example.com", "db.example.com", "V,PU,DU,SA,CY,HY,RY,IY,FY", {}, {}},
    // Host names compare case-sensitively; the address does not match a name-only certificate.
    // With the chain accepted, the cause holds only the host and address problems.
    {"HostCaseDiffersOnNameOnlyCertificate", {&TestPki::cnOnly}, CaFile::Certs, CaPath::None, {&TestPki::root}, {},
     "DB.example.com", "DB.example.com", "V,PA,DU,SR,CY,HN,RN,IN,FN", {},
     {"Caused by Error 1 of 4: Hostname DB.example.com does not match Subject CN db.example.com\n"
      "Error 2 of 4: Hostname DB.example.com does not match any SANs from certificate: []\n"
      "Error 3 of 4: IP Address 127.0.0.1 does not match Subject CN db.example.com\n"
      "Error 4 of 4: IP Address 127.0.0.1 does not match any SANs from certificate: []"}},
    {"HostMatchesCommonName", {&TestPki::cnOnly}, CaFile::Certs, CaPath::None, {&TestPki::root}, {}, "db.example.com",
     "db.example.com", "V,PA,DU,SR,CY,HY,RY,IN,FY", {}, {}},
    {"ResolvedNameCountsOnlyForTheStatus", {&TestPki::leafByRoot}, CaFile::Certs, CaPath::None, {&TestPki::root}, {},
     "db.example.com", "other.example.com", "V,PA,DU,SR,CY,HY,RN,IY,FY", {}, {}},
    {"HostGivenAsAddress", {&TestPki::leafByRoot}, CaFile::Certs, CaPath::None, {&TestPki::root}, {}, "127.0.0.1", "",
     "V,PA,DU,SR,CY,HU,RU,IY,FY", {}, {}},
    {"HostGivenAsAddressNameOnlyCertificate", {&TestPki::cnOnly}, CaFile::Certs, CaPath::None, {&TestPki::root}, {},
     "127.0.0.1", "", "V,PA,DU,SR,CY,HU,RU,IN,FN", {},
     {"Caused by Error 1 of 3: Hostname is not available to match Subject CN or SANs\nError 2 of 3: IP Address "
      "127.0.0.1 does not match Subject CN db.example.com"}},
    {"WildcardOneLabel", {&TestPki::wildcard}, CaFile::Certs, CaPath::None, {&TestPki::root}, {}, "x.example.com",
     "x.example.com", "V,PA,DU,SR,CY,HY,RY,IN,FY", {}, {}},
    {"WildcardDoesNotSpanLabels", {&TestPki::wildcard}, CaFile::Certs, CaPath::None, {&TestPki::root}, {},
     "x.y.example.com", "x.y.example.com", "V,PA,DU,SR,CY,HN,RN,IN,FN", {},
     {"Hostname x.y.example.com does not match any SANs from certificate: [*.example.com]"}},
    // Validity problems never enter the cause; the chain check fails on the date as well.
    {"Expired", {&TestPki::expired}, CaFile::Certs, CaPath::None, {&TestPki::root}, {}, "db.example.com",
     "db.example.com", "I,PR,DU,SR,CN,HY,RY,IY,FN", {"Error 1 of 2: x509: certificate has expired"},
     {"Error 1 of 2: x509: certificate has expired"}},
    {"NotYetValid", {&TestPki::notYetValid}, CaFile::Certs, CaPath::None, {&TestPki::root}, {}, "db.example.com",
     "db.example.com", "I,PR,DU,SR,CN,HY,RY,IY,FN", {"Error 1 of 2: x509: certificate is not yet valid"},
     {"Error 1 of 2: x509: certificate is not yet valid"}},
    {"CaFileWithoutCertificates", {&TestPki::leafByRoot}, CaFile::NoCertificates, CaPath::None, {}, {},
     "db.example.com", "db.example.com", "V,PR,DU,SR,CN,HY,RY,IY,FN", {"Error 1 of 2: x509: "},
     {"Error 1 of 2: x509: "}},
    {"CaFileMissing", {&TestPki::leafByRoot}, CaFile::Missing, CaPath::None, {}, {}, "db.example.com",
     "db.example.com", "", {}, {},
     {"[Zembrica SQL Driver] Unable to read PEM file /", "missing.pem\n", "Caused by open /",
      "no such file or directory"}},
    {"CaPathWithoutPemFiles", {&TestPki::leafByRoot}, CaFile::None, CaPath::NoPemFiles, {}, {}, "db.example.com",
     "db.example.com", "", {}, {}, {"[Zembrica SQL Driver] No .pem files found in directory /"}},
    {"CaPathIsAFile", {&TestPki::leafByRoot}, CaFile::None, CaPath::IsAFile, {}, {}, "db.example.com",
     "db.example.com", "", {}, {}, {"plain-file is not a directory\n"}},
};

// Makes one test per row, named by the row's name field, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, CertCheckTest, ::testing::ValuesIn(kCertCases),
                         [](const auto& info) { return info.param.name; });

// Uses log level 2, no sslca or sslcapath, and empty system roots, against a gateway that listens
// for TLS only. Its default chain has two certificates. The resulting status matches the
// PrivateAuthorityUntrusted row.
TEST(CertCheck, DebugLinesDescribeTheHandshakeAndTheVerdicts) {
    zbpeer::TestGateway gateway({.plain = false});
    zbpeer::SystemRootsOverride systemRoots("", "");
    Result<ConParams> parsed = ParseConParams(R"({"log":"2","host":"db.example.com"})");
    ASSERT_TRUE(parsed.ok());
    zembricaConnection con(parsed.value());
    auto socket = Socket::dial(fmt::format("127.0.0.1:{}", gateway.tlsPort()), 2s, TlsClientSettings{});
    ASSERT_TRUE(socket.ok()) << socket.error().text();
    std::string all;
    // The sink is installed after the dial, so the gathered text holds only lines written during
    // checkCert.
    ScopedLogSink sink([&](std::string_view line) { all += line; });

    CertCheckResult result = checkCert(con, *socket.value(), "db.example.com", "attempt");

    EXPECT_EQ(result.m_sCertStatus, "V,PU,DU,SR,CN,HY,RY,IY,FN");
    EXPECT_THAT(all, HasSubstr("ConnectionState.Version=0x0304 TLSv1.3 CipherSuite=0x13"));
    EXPECT_THAT(all, HasSubstr("state.PeerCertificates 1 of 2 which is the peer certificate\n"
                               "  Certificate date range is "));
    EXPECT_THAT(all, HasSubstr("  Certificate purpose is DigitalSignature, KeyEncipherment\n"
                               "  Subject Distinguished Name (DN) is CN=db.example.com,O=Test Gateway Authority\n"
                               "  Subject Common Name (CN) is db.example.com\n"
                               "  Subject Alternative Names (SANs) are db.example.com, *.pool.example.com, 127.0.0.1, "
                               "127.0.0.2, ::1\n  ----"));
    EXPECT_THAT(all, HasSubstr("state.PeerCertificates 2 of 2\n"));
    // With no sslca or sslcapath given, each pool builder logs that it is not available instead of
    // failing.
    EXPECT_THAT(all, HasSubstr("createCertPoolFromPEMFiles([]) is not available\n"));
    EXPECT_THAT(all, HasSubstr("createCertPoolFromPEMDirectory() is not available\n"));
    EXPECT_THAT(all, HasSubstr("System verifier found 2 certificate problem(s): [x509: "));
    EXPECT_THAT(all, HasSubstr("sslmode=VERIFY-CA would reject this connection\n"));
    EXPECT_THAT(all, HasSubstr("Hostname db.example.com matches Subject CN db.example.com\n"));
    // The SAN pattern is logged in its regular-expression form, with escaped dots, as
    // convertHostNamePatternToRegexPattern produces.
    EXPECT_THAT(all, HasSubstr("IP Address 127.0.0.1 matches SANs [127\\.0\\.0\\.1]\n"));
    EXPECT_THAT(all, HasSubstr("sslmode=VERIFY_FULL would reject this connection\n"));
    EXPECT_THAT(all, HasSubstr("thread.m_sCertStatus=V,PU,DU,SR,CN,HY,RY,IY,FN\n"));
}

// The host is given as "::1" with no resolved name. The leaf served is signed by the root and
// carries a ::1 SAN, so VERIFY-FULL passes on the address alone.
TEST(CertCheck, IPv6AddressIsMatchedWithoutBrackets) {
    std::unique_ptr<zbpeer::TestGateway> listening;
    // The gateway's constructor throws when it cannot listen on the address, and the test is then
    // skipped.
    try {
        listening = std::make_unique<zbpeer::TestGateway>(zbpeer::GatewayOptions{.addresses = {"::1"}, .plain = false});
    } catch (const std::exception&) {
        GTEST_SKIP() << "this machine has no IPv6 loopback address";
    }
    zbpeer::TestGateway& gateway = *listening;
    gateway.setServerChain({TestPki::instance().leafByRoot});
    zbpeer::TempDir dir;
    const std::string caFile = dir.write("ca.pem", TestPki::instance().root.pem());
    zbpeer::SystemRootsOverride systemRoots("", "");
    Result<ConParams> parsed =
        ParseConParams(fmt::format(R"({{"sslmode":"VERIFY-FULL","host":"::1","sslca":"{}"}})", caFile));
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    zembricaConnection con(parsed.value());
    auto socket = Socket::dial(fmt::format("[::1]:{}", gateway.tlsPort()), 2s, TlsClientSettings{});
    ASSERT_TRUE(socket.ok()) << socket.error().text();
    // The remote address carries brackets, yet the address check still passes against the bare ::1
    // SAN.
    EXPECT_EQ(socket.value()->remoteAddress(), fmt::format("[::1]:{}", gateway.tlsPort()));

    CertCheckResult result = checkCert(con, *socket.value(), "", "attempt");

    EXPECT_EQ(result.m_sCertStatus, "V,PA,DU,SR,CY,HU,RU,IY,FY");
    EXPECT_FALSE(result.m_err) << result.m_err.text();
}

// An empty TlsState presents no certificate at all. Even with the root trusted by both sslca and
// the system roots, both strict verdicts fail and the cause holds two errors.
TEST(CertCheck, NoPresentedCertificateNeverPassesVerification) {
    zbpeer::TempDir dir;
    const std::string caFile = dir.write("ca.pem", TestPki::instance().root.pem());
    // The system roots point at the same file as sslca, so both sources would trust the root.
    zbpeer::SystemRootsOverride systemRoots(caFile, "");
    Result<ConParams> parsed = ParseConParams(
        fmt::format(R"({{"sslmode":"VERIFY-CA","host":"db.example.com","sslca":"{}"}})", caFile));
    ASSERT_TRUE(parsed.ok());
    zembricaConnection con(parsed.value());

    CertCheckResult result = checkPresentedCert(con, TlsState{}, "127.0.0.1", "db.example.com", "attempt");

    EXPECT_EQ(result.m_sCertStatus, "V,PR,DU,SR,CN,HN,RN,IN,FN");
    EXPECT_THAT(result.m_err.text(), HasSubstr("Caused by Error 1 of 2: x509: the server presented no certificate\n"
                                               "Error 2 of 2: x509: the server presented no certificate"));
}

TEST(TrustSources, AreReadOncePerProcessAndAgainWhenTheyChange) {
    zbpeer::TempDir dir;
    zembricaConnection con(ConParams{});
    const std::string caFile = dir.write("ca.pem", pemOf({&TestPki::root}));
    const std::string caDir = (dir.path() / "cadir").string();
    dir.write("cadir/a.pem", pemOf({&TestPki::root}));
    Error err;
    // Each builder is called twice with unchanged input. All four calls share err, which stays
    // empty only if none of them fails.
    const std::optional<CertPool> first = createCertPoolFromPEMFiles(con, {caFile}, err);
    const std::optional<CertPool> again = createCertPoolFromPEMFiles(con, {caFile}, err);
    const std::optional<CertPool> fromDir = createCertPoolFromPEMDirectory(con, caDir, err);
    const std::optional<CertPool> fromDirAgain = createCertPoolFromPEMDirectory(con, caDir, err);
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(first && again && fromDir && fromDirAgain);
    ASSERT_EQ(first->size(), 1u);
    // The same parsed certificates, not a second reading.
    EXPECT_EQ(first->front().get(), again->front().get());
    EXPECT_EQ(fromDir->front().get(), fromDirAgain->front().get());

    // A changed file and a new file in the directory are read again.
    dir.write("ca.pem", pemOf({&TestPki::root, &TestPki::intermediate}));
    dir.write("cadir/b.pem", pemOf({&TestPki::intermediate}));
    const std::optional<CertPool> changed = createCertPoolFromPEMFiles(con, {caFile}, err);
    const std::optional<CertPool> grown = createCertPoolFromPEMDirectory(con, caDir, err);
    ASSERT_TRUE(changed && grown);
    EXPECT_EQ(changed->size(), 2u);
    EXPECT_EQ(grown->size(), 2u);

    // A file that went away fails as before, also after it was read once.
    std::filesystem::remove(caFile);
    // The cached result is not used once the file is gone: the call fails with the same message as
    // a file that was never read.
    EXPECT_FALSE(createCertPoolFromPEMFiles(con, {caFile}, err));
    EXPECT_THAT(err.text(), HasSubstr("Unable to read PEM file " + caFile));

    // The system's roots: one store while the default file stays as it is, a new one after.
    const std::string systemFile = dir.write("system.pem", pemOf({&TestPki::root}));
    zbpeer::SystemRootsOverride systemRoots(systemFile, "");
    const std::shared_ptr<X509_STORE> store = systemTrustStore();
    // While the system file is unchanged, the same store object comes back. After the rewrite, a
    // new store is built.
    EXPECT_EQ(systemTrustStore().get(), store.get());
    dir.write("system.pem", pemOf({&TestPki::root, &TestPki::intermediate}));
    EXPECT_NE(systemTrustStore().get(), store.get());
}

TEST(TrustSources, SystemDirectoryIsReadThroughItsHashLinks) {
    // The system's roots in a directory: the root under its subject-hash name is found, the
    // same root under another name alone is not, as with the TLS library's default paths.
    const TestPki& pki = TestPki::instance();
    // The intermediate alone: the root issued it.
    X509_up_ref(pki.intermediate.get());
    const std::vector<std::shared_ptr<X509>> presented{std::shared_ptr<X509>(pki.intermediate.get(), X509_free)};
    // The subject hash as eight lowercase hex digits followed by ".0": the name under which the
    // TLS library's default directory lookup looks for a certificate.
    const std::string hashName = fmt::format("{:08x}.0", X509_subject_name_hash(pki.root.get()));
    for (const std::string& name : {hashName, std::string("root.pem")}) {
        SCOPED_TRACE(name);
        zbpeer::TempDir dir;
        dir.write("roots/" + name, pki.root.pem());
        zbpeer::SystemRootsOverride systemRoots("", (dir.path() / "roots").string());
        // Only the intermediate is presented, and the root issued it, so the list of problems is
        // empty exactly when the root was found in the directory.
        const std::vector<Error> problems = getServerCertProblems(nullptr, TrustSource::System, presented);
        EXPECT_EQ(problems.empty(), name == hashName);
    }
}

TEST(HostNamePattern, MatchesWholeNamesCaseSensitivelyWithSingleLabelWildcards) {
    struct Case {
        const char* name;
        const char* value;
        bool matches;
    };
    const Case cases[] = {
        {"*.example.com", "x.example.com", true},
        {"*.example.com", ".example.com", true},  // the asterisk may match nothing
        {"*.example.com", "x.y.example.com", false},
        {"*.example.com", "X.EXAMPLE.COM", false},
        {"db.example.com", "DB.example.com", false},
        {"db.example.com", "dbxexample.com", false},  // the dot is literal
        {"db.example.com", "db.example.com.evil", false},
        {"a*b.example.com", "ab.example.com", true},
        {"a*b.example.com", "axyzb.example.com", true},
        {"*.*.example.com", "x.y.example.com", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"::1", "::1", true},
        {"bücher.example.com", "bücher.example.com", false},  // a non-ASCII name never matches
        {"(a|b)", "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " vs " + c.value);
        // The value to match comes first and the certificate's pattern second.
        EXPECT_EQ(matchesHostNamePattern(c.value, c.name), c.matches);
    }
    // '*' becomes "[^.]*", one label that may be empty, and '.' and '-' are escaped. For example,
    // "*.db-1.example.com" gives "[^.]*\.db\-1\.example\.com".
    EXPECT_EQ(convertHostNamePatternToRegexPattern("*.db-1.example.com"), "[^.]*\\.db\\-1\\.example\\.com");
}

TEST(CertificateText, AlternativeNamesAndValidity) {
    const TestPki& pki = TestPki::instance();
    // The SANs come back in the certificate's order, DNS names before IP addresses.
    EXPECT_EQ(extractSANsFromCert(pki.leaf.get()),
              (std::vector<std::string>{"db.example.com", "*.pool.example.com", "127.0.0.1", "127.0.0.2", "::1"}));
    EXPECT_TRUE(extractSANsFromCert(pki.cnOnly.get()).empty());
    EXPECT_EQ(formatSANs(pki.cnOnly.get()), "not present");
    EXPECT_EQ(formatSANs(nullptr), "not available");

    // A valid certificate gives an empty Error, which tests as false.
    EXPECT_FALSE(checkValidity(pki.leaf.get()));
    EXPECT_EQ(formatValidity(pki.leaf.get()), "is valid");
    EXPECT_THAT(checkValidity(pki.expired.get()).text(),
                StartsWith("x509: certificate has expired or is not yet valid: Certificate is expired because the "
                           "current time 20"));
    EXPECT_THAT(checkValidity(pki.expired.get()).text(), HasSubstr(" is after the certificate date range 20"));
    EXPECT_THAT(checkValidity(pki.notYetValid.get()).text(),
                HasSubstr("Certificate is not valid yet because the current time "));
    EXPECT_THAT(formatValidity(pki.notYetValid.get()), StartsWith("is invalid due to x509: "));
    EXPECT_EQ(formatValidity(nullptr), "validity is not available");
    EXPECT_THAT(formatDateRange(pki.leaf.get()),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}\\.[0-9]{2}:[0-9]{2}:[0-9]{2}\\.000 to "
                                        "[0-9]{4}-[0-9]{2}-[0-9]{2}\\.[0-9]{2}:[0-9]{2}:[0-9]{2}\\.000"));
}

TEST(CertificateText, FormatCertLaysOutAnRsaCertificate) {
    const TestPki& pki = TestPki::instance();
    // The RSA leaf is signed by the EC root, so its key shows RSA fields while its signature shows
    // an ECDSA algorithm.
    const std::string text = formatCert(pki.rsaLeaf.get());
    const std::string rule = "  ----------------------------------------------";
    EXPECT_THAT(text, StartsWith(rule + "\n  |  Version: V3\n  |  Subject: CN=db.example.com,O=Test Gateway Authority\n"
                                        "  |  PublicKeyAlgorithm: RSA\n  |  PublicKey: [\n  |    size: 2048 bits\n"
                                        "  |    modulus: "));
    EXPECT_THAT(text, HasSubstr("\n  |    public exponent: 65537\n  |  ]\n  |  Validity: [\n  |    From: "));
    EXPECT_THAT(text, HasSubstr("\n  |  Issuer: CN=Test Root Authority,O=Test Gateway Authority\n"));
    EXPECT_THAT(text, HasSubstr("\n  |  BasicConstraints: [\n  |    IsCA: false\n  |    MaxPathLen: -1\n"
                                "  |    MaxPathLenZero: false\n  |  ]\n"));
    EXPECT_THAT(text, HasSubstr("\n  |  DNSNames: [\n  |    db.example.com\n  |    *.pool.example.com\n  |  ]\n"
                                "  |  EmailAddresses: not present\n  |  IPAddresses: [\n  |    127.0.0.1\n"));
    EXPECT_THAT(text, HasSubstr("\n  |  PermittedDNSDomainsCritical: false\n"));
    EXPECT_THAT(text, HasSubstr("\n  |    2.5.29.19 CertificateExtension-BasicConstraints Critical [\n"
                                "  |      00000000  30 00"));
    // Signed by the root, whose key is an EC key.
    EXPECT_THAT(text, HasSubstr("\n  |  SignatureAlgorithm: ecdsa-with-SHA256\n  |  Signature: [\n"
                                "  |    00000000  "));
    EXPECT_THAT(text, ::testing::EndsWith("\n  |  ]\n" + rule));
    // A null certificate gives a fixed text instead of a layout, as formatSANs and formatValidity
    // do above.
    EXPECT_EQ(formatCert(nullptr), "not available");
}

}  // namespace
}  // namespace zembrica
