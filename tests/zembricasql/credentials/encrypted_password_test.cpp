// Encrypted password files: every algorithm and mode against fixtures made with the openssl
// command line, the reference syntax, the property-file rules, each check's error, and the
// key file's owner and mode.
#include "zembricasql/credentials/encrypted_password.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "zembricasql/wire/connection.h"

namespace zembrica {
namespace {

// One encrypted password: the clear text is "Pa55 w0rd! and more" padded with zero bytes to
// whole blocks. Rows printed by make_password_fixtures.sh (beside this file), which uses only
// `openssl enc -nopad -K -iv` and `openssl dgst -mac HMAC`.
struct Fixture {
    const char* name;
    const char* algorithm;
    const char* transformation;
    const char* key;
    // The hex fields (key, macKey, password, params, hash) go into the files exactly as written;
    // turning them into bytes is the job of the code under test.
    const char* macKey;
    // Name of the MAC; hash is that MAC, so changing an input it covers without a new hash ends in
    // a hash mismatch, as the check cases show for the MAC key and the transformation.
    const char* mac;
    const char* password;
    const char* params;
    const char* hash;
};

// Fifteen rows: AES-128, AES-192, AES-256, DES and DESede in each of CBC, CFB and OFB, with
// HmacSHA1 for AES-192 and DES and HmacSHA256 for the rest.
const Fixture kFixtures[] = {
    {"AES128_CBC", "AES", "AES/CBC/NoPadding", "009e604a6e419cd6a010ed980eea3d8a", "6d61632d6b65792d666f722d7465737473", "HmacSHA256", "12c11c0b42aafaed469ff78383a9d51d2c75f9e162749bdd460b845f3cb968d2", "0410f0e0d0c0b0a090807060504030201000", "15b24ac007697b4dad8ad1865ca6622108b5f3b1985b8e5906d7dae08b3cd84d"},
    {"AES192_CBC", "AES", "AES/CBC/NoPadding", "009e604a6e419cd6a010ed980eea3d8a1011121314151617", "6d61632d6b65792d666f722d7465737473", "HmacSHA1", "ff1f1e684ad488d742d2c75900a56112d7615f0ef8d4776c89db7f9b4bd001ad", "0410f0e0d0c0b0a090807060504030201000", "2ab205f7ac11461a0490455ff11285d434cf33d4"},
    {"AES256_CBC", "AES", "AES/CBC/NoPadding", "009e604a6e419cd6a010ed980eea3d8a101112131415161718191a1b1c1d1e1f", "6d61632d6b65792d666f722d7465737473", "HmacSHA256", "cf2bcc54f971a2148823be2aabf92f85e4a84d98614ebd959d49876ba7ef2e4a", "0410f0e0d0c0b0a090807060504030201000", "2e98dabb914a88e50495cab4f431acdd4bebe0ba82bcbb23a8bb4004b39adb28"},
    {"DES_CBC", "DES", "DES/CBC/NoPadding", "0123456789abcdef", "6d61632d6b65792d666f722d7465737473", "HmacSHA1", "ead4680a18096969d79dd732e9a1fe5803837e083f96171a", "04081122334455667788", "8918d241067f6da30d90414d0ef547ca9f71e6a2"},
    {"DESede_CBC", "DESede", "DESede/CBC/NoPadding", "009e604a6e419cd6a010ed980eea3d8a1011121314151617", "6d61632d6b65792d666f722d7465737473", "HmacSHA256", "5691a9d4d9504d99ebea8257324ab847c803acabedcf69b2", "04081122334455667788", "d872505f28b654df960ea1beedd404b420de02f4ede025717b48ed4f6a30ecb0"},
    {"AES128_CFB", "AES", "AES/CFB/NoPadding", "009e604a6e419cd6a010ed980eea3d8a", "6d61632d6b65792d666f722d7465737473", "HmacSHA256", "2763c9ae51b10d54c6d1bd94aa2130471391f9765248c1b28c0481e98a496ffc", "0410f0e0d0c0b0a090807060504030201000", "cc9845e0ad5ea911f12d7ba1d96dc1900b1a6ba71a1ae72c5ecd191dccf97704"},
    {"AES192_CFB", "AES", "AES/CFB/NoPadding", "009e604a6e419cd6a010ed980eea3d8a1011121314151617", "6d61632d6b65792d666f722d7465737473", "HmacSHA1", "b3531dba85055b5bb1c999dbabdae7ee7289b0654990aeb2d28db65a2d2635b8", "0410f0e0d0c0b0a090807060504030201000", "0283e2c9e386eac45d1f0cd70e55e24cbb064ad3"},
    {"AES256_CFB", "AES", "AES/CFB/NoPadding", "009e604a6e419cd6a010ed980eea3d8a101112131415161718191a1b1c1d1e1f", "6d61632d6b65792d666f722d7465737473", "HmacSHA256", "a1e12b57c66d3bfb53f34643acc134727505cbe000e842a762839ed94cd85ca2", "0410f0e0d0c0b0a090807060504030201000", "359bc76507304777c13addd40507f88a07c0de1c9c25e51f37f17941a45d1e74"},
    {"DES_CFB", "DES", "DES/CFB/NoPadding", "0123456789abcdef", "6d61632d6b65792d666f722d7465737473", "HmacSHA1", "e4ad0aecf8ae6266155909f84149f4f9c3d627d77023b633", "04081122334455667788", "1b53ef17b1282cc76f5ee5093dd62f7fa603896a"},
    {"DESede_CFB", "DESede", "DESede/CFB/NoPadding", "009e604a6e419cd6a010ed980eea3d8a1011121314151617", "6d61632d6b65792d666f722d7465737473", "HmacSHA256", "65dbc7c2138b02317ddbf1b46d576baa7a7d8149a5935739", "04081122334455667788", "e97eace83f978355e0c6cedb63ef86ea70fecbaaed9c7a78aa002e623d0f4dff"},
    {"AES128_OFB", "AES", "AES/OFB/NoPadding", "009e604a6e419cd6a010ed980eea3d8a", "6d61632d6b65792d666f722d7465737473", "HmacSHA256", "2763c9ae51b10d54c6d1bd94aa213047c35b4df6a1b0eb682220858fe3a8b508", "0410f0e0d0c0b0a090807060504030201000", "bb263f87bd0d35e8736227835eb5586045d5736dfbe3f11db9abf456142d0f17"},
    {"AES192_OFB", "AES", "AES/OFB/NoPadding", "009e604a6e419cd6a010ed980eea3d8a1011121314151617", "6d61632d6b65792d666f722d7465737473", "HmacSHA1", "b3531dba85055b5bb1c999dbabdae7eef93a2290b500255b4d1d3912713f5607", "0410f0e0d0c0b0a090807060504030201000", "5be9755793532efd54f2c2ecddd7f30959eb7588"},
    {"AES256_OFB", "AES", "AES/OFB/NoPadding", "009e604a6e419cd6a010ed980eea3d8a101112131415161718191a1b1c1d1e1f", "6d61632d6b65792d666f722d7465737473", "HmacSHA256", "a1e12b57c66d3bfb53f34643acc1347256a931194ddb43f3c6572d14967208f7", "0410f0e0d0c0b0a090807060504030201000", "f64e3a586b13c41d1af39f962236ff18af110d756d6527dda61a360e78d76daf"},
    {"DES_OFB", "DES", "DES/OFB/NoPadding", "0123456789abcdef", "6d61632d6b65792d666f722d7465737473", "HmacSHA1", "e4ad0aecf8ae6266953570a6d0d04a198ccafb967cecf2a6", "04081122334455667788", "a559a6d2b7ff18055d94e29d200bdffd744a19da"},
    {"DESede_OFB", "DESede", "DESede/OFB/NoPadding", "009e604a6e419cd6a010ed980eea3d8a1011121314151617", "6d61632d6b65792d666f722d7465737473", "HmacSHA256", "65dbc7c2138b023184039ad8e8a1ac3c84717a25f6acd0cc", "04081122334455667788", "03542674cc48bf3d6ad50e01d50e9b8e3de1abc01ed6dee2db09d90af10dfc00"},
};

constexpr const char* kClear = "Pa55 w0rd! and more";

// Key file as the password tool writes it: one comment line and seven properties, eight lines in
// all, which fixes the line numbers expected in the property-rule errors.
std::string keyFileText(const Fixture& f) {
    return fmt::format(
        "# written by the password tool\nversion=1\nalgorithm={}\nmatch=Prod\nkey={}\nmackey={}\nmac={}\n"
        "transformation={}\n",
        f.algorithm, f.key, f.macKey, f.mac, f.transformation);
}

// match here is PROD while the key file says Prod, and every fixture still decrypts, so the two
// match values are compared without regard to case.
std::string valueFileText(const Fixture& f) {
    return fmt::format("version=1\nmatch=PROD\npassword={}\nparams={}\nhash={}\n", f.password, f.params, f.hash);
}

// Replaces the first line that starts with the name.
std::string replaceLine(std::string text, std::string_view name, std::string_view line) {
    // The name is searched for just after a newline, so "mac=" cannot hit "mackey=". Example: the
    // value file's first line is "version=1", so this find fails, at stays 0, the text starts with
    // the name and that first line is replaced; a name found nowhere is appended as a new last
    // line.
    size_t at = text.find(std::string("\n") + std::string(name));
    at = at == std::string::npos ? 0 : at + 1;
    if (!text.starts_with(name) && at == 0) return text + std::string(line) + "\n";
    // With no newline after the line, end is npos and replace runs to the end of the text.
    const size_t end = text.find('\n', at);
    return text.replace(at, end - at, line);
}

// Each test gets its own temporary directory holding key.properties and value.properties, which
// reference() points at.
class EncryptedPasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so pattern then holds the name of the directory it
        // created.
        char pattern[] = "/tmp/zb-password-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        keyFile = dir + "/key.properties";
        valueFile = dir + "/value.properties";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Mode 0600 by default because a key file that group or others may read or write is refused;
    // tests that need another mode chmod afterwards.
    void write(const std::string& path, const std::string& text, mode_t mode = 0600) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    void writeFiles(const std::string& keys, const std::string& value) {
        write(keyFile, keys);
        write(valueFile, value);
    }
    std::string reference() const { return "ENCRYPTED_PASSWORD(file:" + keyFile + ",file:" + valueFile + ")"; }

    // Converts the SecretString to a plain string so gtest can compare and print it. With entire
    // true the text must be the reference alone; with false it is logon data whose first reference
    // is replaced by the clear password.
    Result<std::string> decrypt(std::string_view text, bool entire) {
        Result<SecretString> clear = DecryptPass(con, text, entire);
        if (!clear.ok()) return clear.error();
        return std::string(view(clear.value()));
    }
    // The error text of a decryption that must fail.
    std::string failure(std::string_view text, bool entire = true) {
        // On an unexpected success this returns an empty string, so the caller's find check fails
        // along with this expectation.
        Result<std::string> clear = decrypt(text, entire);
        EXPECT_FALSE(clear.ok()) << "decrypted to " << (clear.ok() ? clear.value() : "");
        return clear.ok() ? std::string() : clear.error().text();
    }

    // Default connection passed to every DecryptPass call.
    zembricaConnection con{ConParams{}};
    std::string dir, keyFile, valueFile;
};

// Each row rewrites both files at the same paths; the truncating write in write() keeps a shorter
// row from leaving bytes of the previous one behind.
TEST_F(EncryptedPasswordTest, EveryAlgorithmAndModeDecryptsTheOpensslFixtures) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        writeFiles(keyFileText(f), valueFileText(f));
        Result<std::string> clear = decrypt(reference(), true);
        ASSERT_TRUE(clear.ok()) << clear.error().text();
        EXPECT_EQ(clear.value(), kClear);
    }
}

TEST_F(EncryptedPasswordTest, TextsWithoutAReferenceComeBackUnchanged) {
    // A lower-case name and the bare name with no parenthesis are not references and pass through
    // untouched, while the malformed cases below, which do have the parenthesis, fail.
    for (std::string_view text : {"", "plain password", "encrypted_password(file:a,file:b)", "ENCRYPTED_PASSWORD"}) {
        Result<std::string> same = decrypt(text, true);
        ASSERT_TRUE(same.ok()) << same.error().text();
        EXPECT_EQ(same.value(), text);
    }
}

TEST_F(EncryptedPasswordTest, LogonDataKeepsTheTextAroundTheFirstReference) {
    writeFiles(keyFileText(kFixtures[0]), valueFileText(kFixtures[0]));
    const std::string second = "ENCRYPTED_PASSWORD(file:x,file:y)";
    // Only the first reference is decrypted; the second names files that do not exist and still
    // comes back as plain text.
    Result<std::string> clear = decrypt("authcid=al password=" + reference() + " " + second, false);
    ASSERT_TRUE(clear.ok()) << clear.error().text();
    EXPECT_EQ(clear.value(), std::string("authcid=al password=") + kClear + " " + second);

    // One character before the reference: the password must be the reference alone, the
    // logon data takes the character in front of the clear password.
    EXPECT_NE(failure("X" + reference()).find("it contains 1 leading character(s) and 0 trailing character(s)"),
              std::string::npos);
    // "é" is two bytes in UTF-8 yet counts as one leading character, so the counts are in
    // characters, not bytes.
    EXPECT_NE(failure("é" + reference() + "ab").find("contains 1 leading character(s) and 2 trailing"), std::string::npos);
    // The same text taken as logon data succeeds and keeps the X in front of the clear password.
    clear = decrypt("X" + reference(), false);
    ASSERT_TRUE(clear.ok()) << clear.error().text();
    EXPECT_EQ(clear.value(), std::string("X") + kClear);
}

TEST_F(EncryptedPasswordTest, MalformedReferences) {
    writeFiles(keyFileText(kFixtures[0]), valueFileText(kFixtures[0]));
    const std::string cases[] = {
        "ENCRYPTED_PASSWORD(file:" + keyFile,                                     // no ")"
        "ENCRYPTED_PASSWORD(file:" + keyFile + ")",                               // one argument
        "ENCRYPTED_PASSWORD(file:a,file:b,file:c)",                               // three
        "ENCRYPTED_PASSWORD(" + keyFile + ",file:" + valueFile + ")",             // no "file:"
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_NE(failure(text).find("Encrypted Password is not valid: ENCRYPTED_PASSWORD("), std::string::npos);
    }
    // In the logon data the error shows the reference, not the secrets around it.
    const std::string error = failure("password=hunter2 ENCRYPTED_PASSWORD(file:a)", false);
    EXPECT_NE(error.find("Encrypted Password is not valid: ENCRYPTED_PASSWORD(file:a)"), std::string::npos);
    EXPECT_EQ(error.find("hunter2"), std::string::npos);

    // Whatever precedes "file:" is ignored; the name keeps its blanks.
    const std::string spaced = dir + "/key file";
    write(spaced, keyFileText(kFixtures[0]));
    // The "k=" and " v " before each file: are skipped, and the blank in "key file" stays part of
    // the path.
    Result<std::string> clear = decrypt("ENCRYPTED_PASSWORD(k=file:" + spaced + ", v file:" + valueFile + ")", true);
    ASSERT_TRUE(clear.ok()) << clear.error().text();
    EXPECT_EQ(clear.value(), kClear);
}

TEST_F(EncryptedPasswordTest, PropertyFileRules) {
    const Fixture& f = kFixtures[0];
    struct Case {
        const char* name;
        std::string keys;
        bool ok;
        std::string expected;
    };
    const std::string good = keyFileText(f);
    // 70000 characters, enough for the over-long case: reading stops at that line and the
    // properties before it are already complete.
    const std::string longLine(70000, 'x');
    const Case cases[] = {
        {"CR LF line ends", [&] {
             std::string crlf;
             for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return crlf;
         }(), true, ""},
        {"blanks around names and values, a later line wins", "key = 00\n" + replaceLine(good, "mac=", std::string(" mac =\t") + f.mac + " "), true, ""},
        {"no line end on the last line", good.substr(0, good.size() - 1), true, ""},
        {"unknown names are ignored", "colour=blue\n" + good, true, ""},
        {"an over-long line ends the file", good + "=" + longLine + "=\n", true, ""},
        {"a line of blanks", good + "   \n", false, "Invalid data in Key file:" + keyFile + " value:line 9"},
        {"a comment after a blank", " # note\n" + good, false, "value:line 1"},
        {"a value holding '='", replaceLine(good, "mackey=", "mackey=ab=cd"), false, "value:line 6"},
        {"no '='", "version 1\n" + good, false, "value:line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFiles(c.keys, valueFileText(f));
        Result<std::string> clear = decrypt(reference(), true);
        if (c.ok) {
            ASSERT_TRUE(clear.ok()) << clear.error().text();
            EXPECT_EQ(clear.value(), kClear);
        } else {
            ASSERT_FALSE(clear.ok());
            EXPECT_NE(clear.error().text().find(c.expected), std::string::npos) << clear.error().text();
        }
    }
    // The value file names itself, and no error quotes the line (it may hold a key).
    writeFiles(good, "password=" + std::string(f.password) + "=secret\n");
    const std::string error = failure(reference());
    EXPECT_NE(error.find("Invalid data in Password file:" + valueFile + " value:line 1"), std::string::npos) << error;
    EXPECT_EQ(error.find(f.password), std::string::npos);
}

TEST_F(EncryptedPasswordTest, EachCheckFailsWithItsError) {
    const Fixture& f = kFixtures[0];   // AES-128 CBC, HmacSHA256
    struct Case {
        const char* name;
        std::function<std::string(std::string)> keys;
        std::function<std::string(std::string)> value;
        std::string expected;
    };
    auto same = [](std::string text) { return text; };
    // keyLine("name=value") builds a transform that replaces that name's line in either file;
    // keyLine("match=") leaves the match value empty.
    auto keyLine = [](std::string line) {
        return [line](std::string text) { return replaceLine(text, line.substr(0, line.find('=') + 1), line); };
    };
    // KEY and VALUE in the expected texts stand for the two file paths and are replaced below. The
    // version and match cases fail on their own checks rather than with a hash mismatch, and the
    // 17-byte key is reported by cipher creation.
    const Case cases[] = {
        {"two-part transformation", keyLine("transformation=AES/CBC"), same, "Illegal Transformation value: AES/CBC"},
        {"odd password digits", same, keyLine("password=abc"), "DecryptPass: could not decode password"},
        {"bad key digit", keyLine("key=zz"), same, "DecryptPass: could not decode key"},
        {"bad MAC key digit", keyLine("mackey=0g"), same, "DecryptPass: could not decode MAC key"},
        {"bad params digit", same, keyLine("params=04x"), "DecryptPass: could not decode params"},
        {"params not an octet string", same, keyLine("params=0201ff"), "DecryptPass: ASN1 decoding failed for params"},
        {"key file version 1.0", keyLine("version=1.0"), same,
         "Properties file KEY has unexpected or nonexistent version 1.0"},
        {"value file without version", same, [](const std::string& t) { return t.substr(t.find('\n') + 1); },
         "Properties file VALUE has unexpected or nonexistent version \n"},
        {"key file without match", keyLine("match="), same, "Properties file KEY is missing a match value"},
        {"value file without match", same, keyLine("match="), "Properties file VALUE is missing a match value"},
        {"different matches", same, keyLine("match=Test"),
         "Properties file KEY match value Prod differs from properties file VALUE match value Test"},
        {"MAC name in lower case", keyLine("mac=hmacsha256"), same,
         "Mac name must be HmacSHA1 or HmacSHA256 value: hmacsha256 is illegal"},
        {"one changed character of the transformation", keyLine("transformation=AES/CBC/NoPaddinG"), same,
         "Hash mismatch indicates possible tampering with file KEY and/or VALUE"},
        {"wrong MAC key", keyLine("mackey=00"), same, "Hash mismatch"},
        {"hash not hexadecimal", same, keyLine("hash=xyz"), "Hash mismatch"},
        {"algorithm in lower case", keyLine("algorithm=aes"), same,
         "Invalid algorithm value:aes valid values are: AES, DES and DESede"},
        // The mode enters the MAC, so changing it alone fails the MAC check first (a mode
        // error with a matching MAC is tested below).
        {"mode in lower case", keyLine("transformation=AES/cbc/NoPadding"), same, "Hash mismatch"},
        {"key of 17 bytes", keyLine("key=009e604a6e419cd6a010ed980eea3d8a10"), same, "error creating a NewCiper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from fresh texts of the first fixture and changes a single line in one
        // of the two files.
        writeFiles(c.keys(keyFileText(f)), c.value(valueFileText(f)));
        std::string expected = c.expected;
        // Every occurrence of the placeholder becomes the path; find restarts from the beginning
        // after each replacement, so the loop ends only while the inserted path does not itself
        // contain the placeholder.
        for (auto [name, path] : {std::pair<std::string, std::string>{"KEY", keyFile}, {"VALUE", valueFile}}) {
            for (size_t at = expected.find(name); at != std::string::npos; at = expected.find(name)) {
                expected.replace(at, name.size(), path);
            }
        }
        const std::string error = failure(reference());
        EXPECT_NE(error.find(expected), std::string::npos) << error;
        // No error text may carry any part of the clear password.
        EXPECT_EQ(error.find("Pa55"), std::string::npos);
    }
}

// The hashes are recomputed over each changed transformation, so the MAC check passes and the mode
// rule itself is reached: blanks around CBC are trimmed and accepted, lower-case cbc is refused.
TEST_F(EncryptedPasswordTest, TheModeIsTheTrimmedMiddlePartAndIsCaseSensitive) {
    // MACs over the changed transformation texts, computed as the fixture script does.
    const Fixture& f = kFixtures[0];
    struct Case {
        const char* transformation;
        const char* hash;
        bool ok;
    };
    const Case cases[] = {
        {"AES/ CBC /NoPadding", "a75442a7f3e70f5085643619e5b9439e2672dfe9ac31cd9922110c509836ab96", true},
        {"AES/cbc/NoPadding", "040c4f1096af50fd7557d0888297276e77326b98bff58a01f09e30400d641da3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transformation);
        writeFiles(replaceLine(keyFileText(f), "transformation=", std::string("transformation=") + c.transformation),
                   replaceLine(valueFileText(f), "hash=", std::string("hash=") + c.hash));
        Result<std::string> clear = decrypt(reference(), true);
        if (c.ok) {
            ASSERT_TRUE(clear.ok()) << clear.error().text();
            EXPECT_EQ(clear.value(), kClear);
        } else {
            ASSERT_FALSE(clear.ok());
            EXPECT_NE(clear.error().text().find("Invalid mode value:cbc valid values are: CBS, CFB and OFB"),
                      std::string::npos)
                << clear.error().text();
        }
    }
}

// kFixtures[4] is DESede in CBC with HmacSHA256; only its hash text is upper-cased before the
// files are written.
TEST_F(EncryptedPasswordTest, AHashInUpperCaseIsAccepted) {
    Fixture f = kFixtures[4];
    std::string upper = f.hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // upper stays alive until the end of the test, so this c_str pointer remains valid for
    // keyFileText and valueFileText.
    f.hash = upper.c_str();
    writeFiles(keyFileText(f), valueFileText(f));
    Result<std::string> clear = decrypt(reference(), true);
    ASSERT_TRUE(clear.ok()) << clear.error().text();
    EXPECT_EQ(clear.value(), kClear);
}

TEST_F(EncryptedPasswordTest, TheKeyFileMustBePrivateToItsOwner) {
    writeFiles(keyFileText(kFixtures[0]), valueFileText(kFixtures[0]));
    // Each mode gives group or others a single read or write bit; the error prints the mode as
    // four octal digits, e.g. 0640 as "0640".
    for (mode_t mode : {0640, 0604, 0620, 0602}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(keyFile.c_str(), mode), 0);
        EXPECT_NE(failure(reference()).find(fmt::format("Key file {} has mode {:04o}", keyFile, mode)), std::string::npos);
    }
    // Owner read only, 0400, is accepted.
    ASSERT_EQ(::chmod(keyFile.c_str(), 0400), 0);
    EXPECT_TRUE(decrypt(reference(), true).ok());
    // The value file may be read by others.
    ASSERT_EQ(::chmod(valueFile.c_str(), 0644), 0);
    EXPECT_TRUE(decrypt(reference(), true).ok());

    if (::geteuid() == 0) {  // only root can give the file away
        // A group of -1 leaves the group unchanged, so only the owner moves to user id 4321.
        ASSERT_EQ(::chown(keyFile.c_str(), 4321, static_cast<gid_t>(-1)), 0);
        EXPECT_NE(failure(reference()).find("Key file " + keyFile + " is owned by user id 4321"), std::string::npos);
    }
    // With the key file gone, the error gives both the path and the system's reason.
    std::filesystem::remove(keyFile);
    const std::string error = failure(reference());
    EXPECT_NE(error.find("Could not open file " + keyFile), std::string::npos);
    EXPECT_NE(error.find("Caused by No such file or directory"), std::string::npos) << error;
}

TEST_F(EncryptedPasswordTest, MalformedCipherInputs) {
    // Each case keeps a valid MAC: the values are the script's, with these changes made before
    // the MAC was computed (see make_password_fixtures.sh for the commands).
    struct Case {
        const char* name;
        Fixture fixture;
        const char* expected;
    };
    // Each row keeps its MAC valid, so these fail in the cipher step. The half-block password has
    // 16 hex digits, 8 bytes against AES's 16-byte block; the OFB row decrypts, but its clear
    // bytes hold no zero byte ending the password.
    const Case cases[] = {
        {"IV of 8 bytes for AES", {"", "AES", "AES/CBC/NoPadding", "009e604a6e419cd6a010ed980eea3d8a", "00", "HmacSHA1",
                                   "009e604a6e419cd6a010ed980eea3d8a", "04081122334455667788", "71c0f7457036d141c048f97fcfbc8163336f9d0b"},
         "the initialisation vector is 8 bytes long, not one cipher block of 16"},
        {"CBC with half a block", {"", "AES", "AES/CBC/NoPadding", "009e604a6e419cd6a010ed980eea3d8a", "00", "HmacSHA1",
                                   "0011223344556677", "0410f0e0d0c0b0a090807060504030201000", "077705ce75e0d5c71bf8098ec60394265e5f7407"},
         "the encrypted password is not a whole number of cipher blocks"},
        {"no zero byte after the password", {"", "AES", "AES/OFB/NoPadding", "009e604a6e419cd6a010ed980eea3d8a", "00",
                                             "HmacSHA1", "196ddce114b45206c089e990e4742219", "0410f0e0d0c0b0a090807060504030201000",
                                             "c94328bdabcabd59e603d7474fca55659e03d4f9"},
         "the decrypted password has no terminating zero byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFiles(keyFileText(c.fixture), valueFileText(c.fixture));
        EXPECT_NE(failure(reference()).find(c.expected), std::string::npos);
    }
}

TEST(PropertyParser, ReportsTheFirstInvalidLine) {
    std::vector<std::pair<std::string, std::string>> seen;
    const std::string text = "a=1\r\n\n#c\nb = 2 \nbad\nc=3";
    // Returns the 1-based number of the first invalid line and passes each name and value before
    // it to the callback.
    const size_t invalid = parseProperties({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                           [&](std::string_view n, std::string_view v) { seen.emplace_back(n, v); });
    EXPECT_EQ(invalid, 5u);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
}

TEST(DecodeHex, PairsOfDigitsInEitherCase) {
    // Digits in either case: "aF" becomes 0xAF and "Ff" becomes 0xFF.
    Result<SecretBytes> bytes = decodeHex("00aFFf");
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.value(), (SecretBytes{0x00, 0xAF, 0xFF}));
    // An odd count is refused and the message gives the number of digits.
    EXPECT_EQ(decodeHex("abc").error().text(), "odd number of hexadecimal digits: 3");
    EXPECT_EQ(decodeHex("a g0").error().text(), "invalid hexadecimal digit at position 2");
}

}  // namespace
}  // namespace zembrica
