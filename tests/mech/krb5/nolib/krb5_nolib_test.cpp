// A process without any Kerberos library: the configuration names only paths that do not
// exist, the override names a library by a relative path (which is not taken), and nothing
// linked in carries the system functions. KRB5 must disable itself with its line in the
// configuration text, and ZB2 must go on working.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "mech/krb5/krb5.h"
#include "mech/zb2/zb2.h"
#include "zbgss/api.h"
#include "zbgss/gssp_helpers.h"
#include "zbgss/init.h"

namespace {

TEST(Krb5WithoutLibrary, DisablesItselfAndZb2StillWorks) {
    // A relative override would load whatever the working directory holds: it is ignored,
    // even where it would open.
    ASSERT_EQ(chdir(KRB5_FAKE_LIBRARY_DIR), 0);
    setenv("ZBGSS_KRB5_KRB5LIB", "./" KRB5_FAKE_LIBRARY_NAME, 1);
    ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("ZB2_vector", &ZB2_vector));
    ASSERT_TRUE(zbgss_INT_RegisterLinkedVector("gssp2gss_vector", &gssp2gss_vector));

    const std::string install = KRB5_NOLIB_INSTALL;
    zbgss_buffer_desc path{install.size(), const_cast<char*>(install.data())};
    zbgss_buffer_desc information{};
    OM_uint32 minor = 0;
    ASSERT_EQ(zbgss_configure(&minor, ZBGSS_CONFIGURE_PATH, &path, &information), ZBGSS_S_COMPLETE) << std::hex
                                                                                                     << minor;
    const std::string text(static_cast<const char*>(information.value), information.length);
    gssp_release_buffer(nullptr, &information);
    EXPECT_NE(text.find("ConfigureWarning: gssp2gss: All function pointers are NULL: KRB5 mechanism disabled\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Loaded Kerberos provider library"), std::string::npos) << text;
    EXPECT_EQ(text.find("nonexistent"), std::string::npos) << "a named file that does not open is not reported";
    EXPECT_FALSE(zbgss_INT_IsUsableMech(zbgss_INT_OidToMechIndex(GSSP2GSS_OID)));

    // ZB2, initiator and acceptor, through the public calls.
    zbgss_ctx_id_t initiator = nullptr;
    zbgss_ctx_id_t acceptor = nullptr;
    zbgss_buffer_desc tokens[4] = {};
    ASSERT_EQ(zbgss_init_sec_context(&minor, nullptr, &initiator, nullptr, ZB2_OID, 0, 0, nullptr, nullptr, nullptr,
                                     &tokens[0], nullptr, nullptr),
              ZBGSS_S_CONTINUE_NEEDED);
    ASSERT_EQ(zbgss_accept_sec_context(&minor, &acceptor, nullptr, &tokens[0], nullptr, nullptr, nullptr, &tokens[1],
                                       nullptr, nullptr, nullptr),
              ZBGSS_S_CONTINUE_NEEDED);
    ASSERT_EQ(zbgss_init_sec_context(&minor, nullptr, &initiator, nullptr, ZB2_OID, 0, 0, nullptr, &tokens[1],
                                     nullptr, &tokens[2], nullptr, nullptr),
              ZBGSS_S_COMPLETE);
    ASSERT_EQ(zbgss_accept_sec_context(&minor, &acceptor, nullptr, &tokens[2], nullptr, nullptr, nullptr, &tokens[3],
                                       nullptr, nullptr, nullptr),
              ZBGSS_S_COMPLETE);
    for (zbgss_buffer_desc& token : tokens) gssp_release_buffer(nullptr, &token);
    zbgss_delete_sec_context(&minor, &initiator, nullptr);
    zbgss_delete_sec_context(&minor, &acceptor, nullptr);
    zbgss_INT_LibTerminate();
}

}  // namespace
