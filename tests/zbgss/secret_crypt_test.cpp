/*
 * Checks sealing of in-memory secrets with gssp_encrypt_buffer and gssp_decrypt_buffer. Both need
 * the algorithm library and gssp_crypt_init set up first, once for the whole suite. Sealed and
 * opened buffers go back through gssp_release_secure_buffer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.h"

namespace {

using zbgss_test::bytesOf;
using zbgss_test::textOf;

class SecretCrypt : public ::testing::Test {
protected:
    // Runs once, before the suite's first test. The library call reports success as 1; on failure
    // the status is printed in hex.
    static void SetUpTestSuite() {
        uint32_t status = 0;
        ASSERT_EQ(AlgINIT_InitializeLibrary(&status), 1) << std::hex << status;
        OM_uint32 minor = 0;
        ASSERT_EQ(gssp_crypt_init(&minor), 0u) << std::hex << minor;
    }
};

TEST_F(SecretCrypt, RoundTripsAndPadsToWholeBlocks) {
    for (size_t length : {0u, 1u, 10u, 15u, 16u, 17u, 100u}) {
        SCOPED_TRACE(length);
        std::string secret(length, 'x');
        for (size_t i = 0; i < length; ++i) {
            secret[i] = static_cast<char>('a' + i % 26);
        }
        const zbgss_buffer_desc source = {secret.size(), secret.data()};
        zbgss_buffer_desc sealed{};
        ASSERT_EQ(gssp_encrypt_buffer(nullptr, &source, &sealed), 0u);
        // Output is padded to whole 16-byte blocks and always gains at least one byte. So 0 gives
        // 16, 15 gives 16, 16 gives 32, 17 gives 32 and 100 gives 112.
        EXPECT_EQ(sealed.length, length / 16 * 16 + 16);
        // Only a four-byte prefix is searched for, since shorter ones may turn up in the output by
        // chance.
        if (length >= 4) {
            EXPECT_EQ(textOf(sealed).find(secret.substr(0, 4)), std::string::npos);
        }
        EXPECT_EQ(secret.size(), length);  // the source is not changed

        zbgss_buffer_desc opened{};
        ASSERT_EQ(gssp_decrypt_buffer(nullptr, &sealed, &opened), 0u);
        EXPECT_EQ(textOf(opened), secret);
        gssp_release_secure_buffer(nullptr, &sealed);
        gssp_release_secure_buffer(nullptr, &opened);
    }
}

TEST_F(SecretCrypt, EqualSecretsSealAlikeWithinTheProcess) {
    char secret[] = "pa55word";
    const zbgss_buffer_desc source = {8, secret};
    zbgss_buffer_desc first{};
    zbgss_buffer_desc second{};
    ASSERT_EQ(gssp_encrypt_buffer(nullptr, &source, &first), 0u);
    ASSERT_EQ(gssp_encrypt_buffer(nullptr, &source, &second), 0u);
    EXPECT_EQ(bytesOf(first), bytesOf(second));
    gssp_release_secure_buffer(nullptr, &first);
    gssp_release_secure_buffer(nullptr, &second);
}

TEST_F(SecretCrypt, ArgumentsAndDamagedInput) {
    OM_uint32 minor = 0;
    zbgss_buffer_desc out{};
    // With neither source nor output the call succeeds and does nothing. With an output but no
    // source it fails as an unreadable argument.
    EXPECT_EQ(gssp_encrypt_buffer(&minor, nullptr, nullptr), 0u);
    EXPECT_EQ(gssp_encrypt_buffer(&minor, nullptr, &out), ZBGSS_S_CALL_INACCESSIBLE_READ);
    EXPECT_EQ(minor, ZBGSS_MINOR_ENCRYPT_BUFFER);
    EXPECT_EQ(gssp_decrypt_buffer(&minor, &out, nullptr), ZBGSS_S_CALL_INACCESSIBLE_WRITE);
    EXPECT_EQ(minor, ZBGSS_MINOR_DECRYPT_BUFFER);

    // A length that is not whole blocks cannot be a sealed secret; the layer's minor comes back.
    char odd[] = "0123456789";
    const zbgss_buffer_desc damaged = {10, odd};
    // Ten bytes is not a multiple of 16, so decryption fails, the minor comes from the algorithm
    // layer, and no output is allocated.
    EXPECT_EQ(gssp_decrypt_buffer(&minor, &damaged, &out), ZBGSS_S_FAILURE);
    EXPECT_EQ(zbgss_minor_component(minor), ZBGSS_COMPONENT_ALGORITHM);
    EXPECT_EQ(out.value, nullptr);
}

}  // namespace
