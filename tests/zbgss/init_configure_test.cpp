// zbgss_configure: once per process, a concurrent caller answered at once, arguments,
// mechanisms' own configure operations, and a failed configuration that a later call can
// repeat. Each test runs in its own child process.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gss_test_support.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

using gss_test::fake;
using gss_test::inChild;

void registerFakes() {
    ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ZB2_vector", gss_test::fakeTableA()));
    ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("JWT_vector", gss_test::fakeTableB()));
}

TEST(InitConfigure, FirstCallConfiguresLaterCallsAnswerAlreadyDone) {
    inChild([] {
        registerFakes();
        fake().reportA = "A configured\n";
        OM_uint32 minor = 1;
        zbgss_buffer_desc information{7, nullptr};
        ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, &information), ZBGSS_S_COMPLETE);
        EXPECT_EQ(minor, 0u);
        EXPECT_EQ(LibraryStatus.load(), ZBGSS_LIBRARY_READY);
        const std::string text = gss_test::textOf(information);
        EXPECT_EQ(text.rfind("Embedded configuration used.\n", 0), 0u) << text;
        // Each usable mechanism's report is appended as it is, in table order.
        EXPECT_NE(text.find("A configured\nB configured\n"), std::string::npos) << text;
        EXPECT_EQ(fake().configureCalls, 2);
        EXPECT_EQ(fake().lastConfigureMode, ZBGSS_CONFIGURE_CLIENT);
        zbgss_release_buffer(nullptr, &information);

        ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, &information), ZBGSS_S_COMPLETE);
        EXPECT_EQ(minor, ZBGSS_MINOR_ALREADY_INITIALIZED);
        EXPECT_EQ(information.length, 0u);
        EXPECT_EQ(fake().configureCalls, 2) << "mechanisms are configured once";

        zbgss_version_desc version{};
        ASSERT_EQ(zbgss_inquire_version(&minor, &version), ZBGSS_S_COMPLETE);
        EXPECT_EQ(version.MajorRelease, 16);
        EXPECT_EQ(version.MinorRelease, 20);
        EXPECT_EQ(version.MaintenanceRelease, 26);
        EXPECT_EQ(version.EmergencyRelease, 1);
    });
}

// A host that configures the library and ends without releasing anything leaves nothing
// behind: the child ends through exit(), so the clean-up at exit runs, and in the sanitized
// build the leak check that follows turns anything left over into a failing exit status.
TEST(InitConfigure, ConfigurationIsReleasedWhenTheProgramEnds) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        registerFakes();
        OM_uint32 minor = 0;
        const bool configured = zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr) == ZBGSS_S_COMPLETE;
        std::exit(configured ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: configuration failed; other: leak check failed";
}

// After the clean-up at exit a call that still arrives answers "not ready" instead of
// reading the released tables, and a second clean-up does nothing.
TEST(InitConfigure, CallsAfterTheReleaseAtExitAnswerNotReady) {
    inChild([] {
        registerFakes();
        OM_uint32 minor = 0;
        ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr), ZBGSS_S_COMPLETE);
        zbgss_INT_ReleaseAtExit();
        zbgss_INT_ReleaseAtExit();
        EXPECT_EQ(LibraryStatus.load(), ZBGSS_LIBRARY_NOT_CONFIGURED);
        EXPECT_EQ(pMechInfo, nullptr);
        EXPECT_EQ(pIndicateMechsOidSet, nullptr);
        zbgss_OID_set mechs = nullptr;
        EXPECT_EQ(zbgss_indicate_mechs(&minor, &mechs), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_NOT_READY);
        EXPECT_EQ(mechs, nullptr);
    });
}

TEST(InitConfigure, BadArguments) {
    inChild([] {
        registerFakes();
        OM_uint32 minor = 0;
        for (int mode : {0, 4, -1}) {
            EXPECT_EQ(zbgss_configure(&minor, mode, nullptr, nullptr), ZBGSS_S_FAILURE) << mode;
            EXPECT_EQ(minor, ZBGSS_MINOR_CONFIGURE_MODE) << mode;
        }
        zbgss_buffer_desc empty{0, const_cast<char*>("/x")};
        zbgss_buffer_desc noText{2, nullptr};
        for (zbgss_buffer_t path : {static_cast<zbgss_buffer_t>(nullptr), &empty, &noText}) {
            EXPECT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_PATH, path, nullptr), ZBGSS_S_CALL_INACCESSIBLE_READ);
            EXPECT_EQ(minor, ZBGSS_MINOR_CONFIGURE_PATH);
        }
        // None of them moved the state.
        EXPECT_EQ(LibraryStatus.load(), ZBGSS_LIBRARY_NOT_CONFIGURED);
        EXPECT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr), ZBGSS_S_COMPLETE);
    });
}

TEST(InitConfigure, CallsBeforeConfigurationAnswerNotReady) {
    inChild([] {
        OM_uint32 minor = 0;
        zbgss_version_desc version{};
        EXPECT_EQ(zbgss_inquire_version(&minor, &version), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_NOT_READY);
        zbgss_OID_set set = nullptr;
        EXPECT_EQ(zbgss_indicate_mechs(&minor, &set), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_NOT_READY);
        zbgss_ctx_id_t context = nullptr;
        EXPECT_EQ(zbgss_init_sec_context(&minor, nullptr, &context, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr),
                  ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_NOT_READY);
        // The operations the library never offers answer so in any state.
        EXPECT_EQ(zbgss_import_sec_context(&minor, nullptr, &context), ZBGSS_S_UNAVAILABLE);
        EXPECT_EQ(minor, ZBGSS_MINOR_NOT_AVAILABLE);
    });
}

// While one caller configures, another is answered at once with "in progress".
TEST(InitConfigure, ConcurrentCallerIsAnsweredAtOnce) {
    inChild([] {
        registerFakes();
        static std::atomic<bool> inside{false};
        static std::atomic<bool> release{false};
        fake().duringConfigureA = [] {
            inside = true;
            while (!release) {
                std::this_thread::yield();
            }
        };
        OM_uint32 firstMinor = 0;
        OM_uint32 firstMajor = 0;
        std::thread first([&] { firstMajor = zbgss_configure(&firstMinor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr); });
        while (!inside) {
            std::this_thread::yield();
        }
        OM_uint32 minor = 0;
        EXPECT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_INIT_IN_PROGRESS);
        zbgss_version_desc version{};
        EXPECT_EQ(zbgss_inquire_version(&minor, &version), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_NOT_READY);
        release = true;
        first.join();
        EXPECT_EQ(firstMajor, ZBGSS_S_COMPLETE);
        EXPECT_EQ(firstMinor, 0u);
        EXPECT_EQ(zbgss_inquire_version(&minor, &version), ZBGSS_S_COMPLETE);
    });
}

// A failed configuration leaves the library able to try again (for instance once the
// condition that failed it is gone), not stuck "in progress" for the rest of the process.
TEST(InitConfigure, FailedConfigurationCanBeRepeated) {
    inChild([] {
        OM_uint32 minor = 0;
        zbgss_buffer_desc information{};
        EXPECT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, &information), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, ZBGSS_MINOR_NO_VALID_MECHS);
        EXPECT_NE(gss_test::textOf(information).find("Embedded configuration used."), std::string::npos);
        zbgss_release_buffer(nullptr, &information);
        EXPECT_EQ(LibraryStatus.load(), ZBGSS_LIBRARY_NOT_CONFIGURED);
        EXPECT_EQ(pMechInfo, nullptr) << "the failed attempt's table is released";

        registerFakes();
        ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr), ZBGSS_S_COMPLETE);
        EXPECT_EQ(LibraryStatus.load(), ZBGSS_LIBRARY_READY);
        EXPECT_EQ(DefaultMech, 0);
    });
}

// A mechanism whose configure operation answers the "disable me" warning is dropped;
// any other failure ends the configuration with that mechanism's status.
TEST(InitConfigure, MechanismConfigureOutcomes) {
    inChild([] {
        registerFakes();
        fake().configureMajorB = ZBGSS_S_FAILURE;
        fake().configureMinorB = ZBGSS_MINOR_MECH_INIT_DISABLED;
        OM_uint32 minor = 0;
        ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr), ZBGSS_S_COMPLETE);
        EXPECT_EQ(pMechInfo[0].fUseMech, 1);
        EXPECT_EQ(pMechInfo[7].fUseMech, 0) << "JWT is dropped";
    });
    inChild([] {
        registerFakes();
        fake().configureMajorB = ZBGSS_S_FAILURE;
        fake().configureMinorB = 0xe30001f4;
        OM_uint32 minor = 0;
        EXPECT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_CLIENT, nullptr, nullptr), ZBGSS_S_FAILURE);
        EXPECT_EQ(minor, 0xe30001f4u);
        EXPECT_EQ(LibraryStatus.load(), ZBGSS_LIBRARY_NOT_CONFIGURED);
    });
}

// An installation path whose configuration file does not exist falls back to the embedded
// document without an error line.
TEST(InitConfigure, MissingConfigurationFileFallsBackToTheEmbeddedDocument) {
    inChild([] {
        registerFakes();
        const std::string path = ::testing::TempDir() + "gssapi_no_such_installation";
        zbgss_buffer_desc installation{path.size(), const_cast<char*>(path.data())};
        zbgss_buffer_desc information{};
        OM_uint32 minor = 0;
        ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_PATH, &installation, &information), ZBGSS_S_COMPLETE);
        const std::string text = gss_test::textOf(information);
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Embedded configuration used.\n");
        EXPECT_EQ(text.find("error"), std::string::npos) << text;
        EXPECT_EQ(MechCount, 8);
        zbgss_release_buffer(nullptr, &information);
    });
}

}  // namespace
