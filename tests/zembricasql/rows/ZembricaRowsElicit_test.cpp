// The readers of the ELICITFILE and ELICITDATA parcels, and the rule that decides which files
// the database may have.
#include <gtest/gtest.h>

#include "zembricasql/rows/ZembricaRowsElicit.h"
#include "zembricasql/wire/connection.h"

namespace zembrica {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds a parcel from a 2-byte big-endian flavor, a zero byte, and a length byte that also counts
// the 4-byte header, so an 11-byte body gets the header 0, 151, 0, 15; the length fits the one
// byte only for bodies of at most 251 bytes.
Bytes parcel(uint16_t flavor, Bytes body) {
    Bytes out;
    out.reserve(4 + body.size());
    out = {static_cast<uint8_t>(flavor >> 8), static_cast<uint8_t>(flavor), 0, static_cast<uint8_t>(body.size() + 4)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(ElicitParcels, FileParcelFields) {
    // A connection with default parameters is all these readers need.
    zembricaConnection con{ConParams{}};
    // The first three body bytes come back as the language, file type and supplied fields, and the
    // name is the five bytes that follow its length.
    Result<elicitFileRequest> read =
        readElicitFileParcel(con, parcel(151, {1, 2, 3, 0, 0, 5, 'a', '.', 'c', 's', 'v'}));
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read.value().uLanguage, 1);
    EXPECT_EQ(read.value().uFileType, 2);
    EXPECT_EQ(read.value().uFileSupplied, 3);
    EXPECT_EQ(read.value().sFileName, "a.csv");
}

TEST(ElicitParcels, ShortParcelsAreMalformed) {
    zembricaConnection con{ConParams{}};
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Each case is short somewhere: a name length that claims one byte more than remains, or a
    // header whose length of 40 runs past a 10-byte buffer.
    const Case files[] = {
        {"no body", parcel(151, {})},
        {"cut in the name length", parcel(151, {1, 2, 3, 0, 0})},
        {"name longer than the body", parcel(151, {1, 2, 3, 0, 0, 6, 'a', '.', 'c', 's', 'v'})},
        {"header cut short", Bytes{0, 151, 0}},
        {"length past the bytes", Bytes{0, 151, 0, 40, 1, 2, 3, 0, 0, 0}},
    };
    for (const Case& c : files) {
        SCOPED_TRACE(c.name);
        Result<elicitFileRequest> read = readElicitFileParcel(con, c.bytes);
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.error().text().find("Malformed parcel"), std::string::npos) << read.error().text();
    }
    // A data parcel's token needs four body bytes, so a body of three is refused.
    EXPECT_FALSE(readElicitDataParcel(con, parcel(150, {0, 0, 1})).ok());
}

// The four body bytes are read big-endian and kept as the same 32 bits in an int32_t, so
// 0x80000000 becomes INT32_MIN and 0xFFFFFFFB becomes -5.
TEST(ElicitParcels, DataTokenKeepsItsBits) {
    zembricaConnection con{ConParams{}};
    const std::pair<Bytes, int32_t> cases[] = {
        {{0, 0, 0, 1}, 1},
        {{0x7F, 0xFF, 0xFF, 0xFF}, INT32_MAX},
        {{0x80, 0, 0, 0}, INT32_MIN},
        {{0xFF, 0xFF, 0xFF, 0xFB}, -5},
    };
    for (const auto& [body, token] : cases) {
        Result<int32_t> read = readElicitDataParcel(con, parcel(150, body));
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value(), token);
    }
}

TEST(ElicitParcels, OnlyFilesTheRequestNames) {
    struct Case {
        const char* name;
        // Both fields are string_view so that the NUL case can carry an embedded zero byte with an
        // explicit length.
        std::string_view request;
        std::string_view file;
        bool named;
    };
    // A file counts as named only when it matches, byte for byte and in letter case, either a
    // whole string literal or a word of one bounded by blanks or commas, after doubled quotes are
    // undone; comments, quoted identifiers, unterminated literals and text spanning two literals
    // name nothing.
    const Case cases[] = {
        {"named", "CREATE PROCEDURE p EXTERNAL NAME 'CS!p!/tmp/src/p.c'", "/tmp/src/p.c", true},
        {"relative name", "INSERT INTO t VALUES ('data.bin')", "data.bin", true},
        {"not in the text", "SELECT * FROM t", "/etc/passwd", false},
        {"empty name", "SELECT * FROM t", "", false},
        {"other letter case", "... 'DATA.BIN'", "data.bin", false},
        {"NUL in the name", std::string_view("... 'a\0b'", 10), std::string_view("a\0b", 3), false},
        // Whole tokens of string literals only.
        {"a word of the request's SQL", "SELECT * FROM t WHERE c = 1", "t", false},
        {"a letter inside a word", "SELECT * FROM x", "S", false},
        {"the start of a longer name", "LOAD FROM '/etc/passwd.bak'", "/etc/passwd", false},
        {"a prefix of a longer literal", "LOAD FROM 'data.bin2'", "data.bin", false},
        {"the end of a longer literal", "LOAD FROM 'olddata.bin'", "data.bin", false},
        {"in a line comment", "SELECT 1 -- LOAD '/etc/passwd'\nFROM t", "/etc/passwd", false},
        {"in a line comment ended by CR", "SELECT 1 -- '/etc/passwd'\rFROM t", "/etc/passwd", false},
        {"in a block comment", "SELECT /* '/etc/passwd' */ 1", "/etc/passwd", false},
        {"a literal after a block comment", "SELECT /* x */ 'data.bin'", "data.bin", true},
        {"a literal after a line comment", "SELECT 1 -- x\n, 'data.bin'", "data.bin", true},
        {"in a quoted identifier", "SELECT \"data.bin\" FROM t", "data.bin", false},
        {"a quote inside a quoted identifier", "SELECT \"a'b\" FROM t WHERE c = 'x'", "b\" FROM t WHERE c = ", false},
        {"comment marks inside a literal", "LOAD '--a' , 'data.bin'", "data.bin", true},
        {"comment marks are the literal", "LOAD '/*x*/'", "/*x*/", true},
        {"doubled quotes undone", "LOAD 'it''s.csv'", "it's.csv", true},
        {"doubled quotes as written", "LOAD 'it''s.csv'", "it''s.csv", false},
        {"a literal that never ends", "LOAD 'data.bin", "data.bin", false},
        {"words of a literal bounded by blanks", "LOAD 'a.csv b.csv'", "b.csv", true},
        {"words of a literal bounded by commas", "LOAD 'a.csv,b.csv'", "a.csv", true},
        {"a literal spanning the name and more", "LOAD '/tmp/a b'", "/tmp/a b", true},
        {"a name that crosses two literals", "LOAD 'a' 'b'", "a' 'b", false},
        {"a directory of the named path", "LOAD '/tmp/src/p.c'", "/tmp/src", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileNamedByRequest(c.request, c.file), c.named);
    }
}

}  // namespace
}  // namespace zembrica
