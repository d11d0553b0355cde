/*
 * Tests the tag-length-value coder through its C functions: creating nodes, appending them to
 * trees, encoding them with gssp_get_encoding, loading bytes back with gssp_load_encoding, and
 * reading values from nodes. The expected bytes follow the ASN.1 identifier layout. The private
 * class sets the top two bits and the constructed flag sets bit 5, so a private primitive node
 * with tag 16 starts with 0xD0. The tests cover minimal integer contents, short and long length
 * forms, high tag numbers, ownership after appending, and the loader's limits on malformed input
 * and nesting depth.
 */
#include "zbgss/der.h"

#include <gtest/gtest.h>

#include <vector>

#include "core_fixture.h"

namespace {

using zbgss_test::bytesOf;
using Bytes = std::vector<uint8_t>;

// Encodes the node into a fresh buffer, copies the bytes out and releases the buffer. The node
// itself is left for the caller to delete.
Bytes encode(gssp_encoding_t node) {
    zbgss_buffer_desc out{};
    EXPECT_EQ(gssp_get_encoding(nullptr, node, &out), 0u);
    Bytes bytes = bytesOf(out);
    gssp_release_buffer(nullptr, &out);
    return bytes;
}

Bytes encodeAndDelete(gssp_encoding_t node) {
    Bytes bytes = encode(node);
    gssp_delete_encoding(nullptr, node);
    return bytes;
}

// Integer encodings are minimal two's complement (values from the coder's documented examples).
TEST(DerCoder, IntegerContents) {
    // Worked examples: 128 alone would be 0x80, which reads as negative, so a 0x00 sign byte goes
    // in front. -129 needs the two bytes 0xFF 0x7F. INT64_MIN and INT64_MAX each take all eight
    // bytes.
    const struct {
        const char* name;
        int64_t value;
        Bytes expected;
    } cases[] = {
        {"zero", 0, {0xD0, 0x01, 0x00}},
        {"largest_one_byte", 127, {0xD0, 0x01, 0x7F}},
        {"needs_sign_byte", 128, {0xD0, 0x02, 0x00, 0x80}},
        {"minus_one", -1, {0xD0, 0x01, 0xFF}},
        {"minus_129", -129, {0xD0, 0x02, 0xFF, 0x7F}},
        {"key_size_2048", 2048, {0xD0, 0x02, 0x08, 0x00}},
        {"int64_min", INT64_MIN, {0xD0, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"int64_max", INT64_MAX, {0xD0, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gssp_encoding_t node = nullptr;
        // Each value is also read back with gssp_get_encoding_data_as_int before its encoding is
        // compared.
        ASSERT_EQ(gssp_create_integer_encoding(nullptr, GSSP_ENC_PRIVATE, 16, c.value, &node), 0u);
        int64_t back = 0;
        ASSERT_EQ(gssp_get_encoding_data_as_int(nullptr, node, &back), 0u);
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(encodeAndDelete(node), c.expected);
    }
}

TEST(DerCoder, LengthAndTagForms) {
    // Lengths up to 127 fit in one byte. 200 needs the long form: 0x81 says one length byte
    // follows, then 0xC8. 300 is 0x012C, so 0x82 is followed by two bytes. Tags up to 30 fit in
    // the identifier's low five bits. From 31 on, the low bits are all ones (0xDF) and the tag
    // follows in base-128 groups: 200 is 1·128 + 72, giving 0x81 0x48.
    const struct {
        const char* name;
        uint32_t tag;
        size_t contents;
        Bytes header;
    } cases[] = {
        {"short_length", 1, 5, {0xC1, 0x05}},
        {"length_127", 1, 127, {0xC1, 0x7F}},
        {"length_200", 1, 200, {0xC1, 0x81, 0xC8}},
        {"length_300", 1, 300, {0xC1, 0x82, 0x01, 0x2C}},
        {"tag_30_fits_identifier", 30, 0, {0xDE, 0x00}},
        {"tag_31_high_form", 31, 0, {0xDF, 0x1F, 0x00}},
        {"tag_200_two_groups", 200, 0, {0xDF, 0x81, 0x48, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> contents(c.contents, 0xAB);
        const zbgss_buffer_desc buffer = {contents.size(), contents.data()};
        gssp_encoding_t node = nullptr;
        ASSERT_EQ(gssp_create_primitive_encoding(nullptr, GSSP_ENC_PRIVATE, c.tag, &buffer, &node), 0u);
        const Bytes bytes = encodeAndDelete(node);
        // Only the header bytes are compared. The contents are 0xAB filler, checked only through
        // the total size.
        ASSERT_EQ(bytes.size(), c.header.size() + c.contents);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(c.header.size())), c.header);
    }
}

// A tree of nested constructed and primitive nodes survives writing and reading.
TEST(DerCoder, TreeRoundTrip) {
    gssp_encoding_t root = nullptr;
    ASSERT_EQ(gssp_create_constructed_encoding(nullptr, GSSP_ENC_PRIVATE, 1, &root), 0u);
    gssp_encoding_t inner = nullptr;
    ASSERT_EQ(gssp_create_constructed_encoding(nullptr, GSSP_ENC_APPLICATION, 40, &inner), 0u);
    ASSERT_EQ(gssp_append_boolean_encoding(nullptr, GSSP_ENC_UNIVERSAL, 1, 7, inner), 0u);
    std::vector<uint8_t> big(300, 0x5A);
    const zbgss_buffer_desc big_buffer = {big.size(), big.data()};
    ASSERT_EQ(gssp_append_primitive_encoding(nullptr, GSSP_ENC_CONTEXT_SPECIFIC, 3, &big_buffer, inner), 0u);
    ASSERT_EQ(gssp_append_encoding(nullptr, inner, root), 0u);
    gssp_encoding_t number = nullptr;
    ASSERT_EQ(gssp_create_integer_encoding(nullptr, GSSP_ENC_PRIVATE, 17, -300, &number), 0u);
    ASSERT_EQ(gssp_append_encoding(nullptr, number, root), 0u);
    // An appended node belongs to its parent and cannot be deleted on its own.
    EXPECT_EQ(gssp_delete_encoding(nullptr, number), ZBGSS_S_FAILURE);

    const Bytes written = encode(root);
    // Once written, nothing more can be appended.
    gssp_encoding_t late = nullptr;
    ASSERT_EQ(gssp_create_boolean_encoding(nullptr, GSSP_ENC_PRIVATE, 2, 0, &late), 0u);
    // Appending to root after it has been encoded is refused, so late is still owned by the test
    // and must be deleted separately.
    EXPECT_EQ(gssp_append_encoding(nullptr, late, root), ZBGSS_S_FAILURE);
    gssp_delete_encoding(nullptr, late);
    ASSERT_EQ(gssp_delete_encoding(nullptr, root), 0u);

    const zbgss_buffer_desc input = {written.size(), const_cast<uint8_t*>(written.data())};
    gssp_encoding_t loaded = nullptr;
    ASSERT_EQ(gssp_load_encoding(nullptr, &input, &loaded), 0u);
    size_t count = 0;
    ASSERT_EQ(gssp_get_encoding_child_count(nullptr, loaded, &count), 0u);
    ASSERT_EQ(count, 2u);
    gssp_encoding_t child = nullptr;
    ASSERT_EQ(gssp_get_encoding_child(nullptr, loaded, 0, &child), 0u);
    int tag_class = -1;
    uint32_t tag = 0;
    int constructed = -1;
    ASSERT_EQ(gssp_get_encoding_identifier(nullptr, child, &tag_class, &tag, &constructed), 0u);
    EXPECT_EQ(tag_class, GSSP_ENC_APPLICATION);
    EXPECT_EQ(tag, 40u);
    EXPECT_EQ(constructed, 1);
    gssp_encoding_t boolean = nullptr;
    ASSERT_EQ(gssp_get_encoding_child(nullptr, child, 0, &boolean), 0u);
    int flag = 0;
    ASSERT_EQ(gssp_get_encoding_data_as_boolean(nullptr, boolean, &flag), 0u);
    EXPECT_EQ(flag, 1);
    // loaded has two children, so index 2 is out of range and the call fails.
    EXPECT_EQ(gssp_get_encoding_child(nullptr, loaded, 2, &child), ZBGSS_S_FAILURE);
    // Encoding the loaded tree must give back exactly the bytes that were loaded.
    EXPECT_EQ(encode(loaded), written);
    gssp_delete_encoding(nullptr, loaded);
}

TEST(DerCoder, EmptyConstructedNode) {
    gssp_encoding_t node = nullptr;
    ASSERT_EQ(gssp_create_constructed_encoding(nullptr, GSSP_ENC_PRIVATE, 0, &node), 0u);
    // 0xE0 is a private constructed node with tag 0, and its length is 0.
    EXPECT_EQ(encodeAndDelete(node), (Bytes{0xE0, 0x00}));
}

TEST(DerCoder, LoadAcceptsAndRefuses) {
    const struct {
        const char* name;
        Bytes input;
        bool loads;
    } cases[] = {
        {"trailing_byte_ignored", {0xE1, 0x03, 0xD0, 0x01, 0x02, 0xFF}, true},
        {"child_one_byte_past_parent", {0xE1, 0x02, 0xD0, 0x01, 0x02}, false},
        {"children_short_of_parent", {0xE1, 0x04, 0xD0, 0x01, 0x02, 0x00}, false},
        {"length_past_input", {0xC1, 0x05, 0x01}, false},
        {"empty_primitive", {0xC1, 0x00}, true},
        {"single_byte", {0xC1}, false},
        {"long_length_form", {0xC1, 0x81, 0x01, 0x7A}, true},
        {"bare_0x80_announces_one_byte", {0xC1, 0x80, 0x01, 0x7A}, true},
        {"length_of_length_capped", {0xC1, 0x85, 0, 0, 0, 0, 1, 0x7A}, false},
        {"huge_length", {0xC1, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, false},
        {"high_tag_runs_off_end", {0xDF, 0x81, 0x81}, false},
        {"high_tag_too_large", {0xDF, 0x81, 0x81, 0x81, 0x81, 0x81, 0x01, 0x00}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zbgss_buffer_desc input = {c.input.size(), const_cast<uint8_t*>(c.input.data())};
        gssp_encoding_t node = nullptr;
        OM_uint32 minor = 0;
        const OM_uint32 major = gssp_load_encoding(&minor, &input, &node);
        EXPECT_EQ(!ZBGSS_ERROR(major), c.loads);
        if (c.loads) {
            gssp_delete_encoding(nullptr, node);
        } else {
            EXPECT_EQ(minor, ZBGSS_MINOR_BAD_ARGUMENT);
            EXPECT_EQ(node, nullptr);
        }
    }
}

TEST(DerCoder, NestingDepthIsCapped) {
    // Wraps an empty primitive node in depth constructed layers, each adding two header bytes.
    // Exactly GSSP_MAX_DECODE_DEPTH layers must load, and one more must be refused.
    auto nested = [](int depth) {
        Bytes bytes = {0xC1, 0x00};
        for (int i = 0; i < depth; ++i) {
            Bytes outer = {0xE1, static_cast<uint8_t>(bytes.size())};
            outer.insert(outer.end(), bytes.begin(), bytes.end());
            bytes = outer;
        }
        return bytes;
    };
    for (const auto& [depth, loads] : {std::pair{GSSP_MAX_DECODE_DEPTH, true}, std::pair{GSSP_MAX_DECODE_DEPTH + 1, false}}) {
        const Bytes input = nested(depth);
        const zbgss_buffer_desc buffer = {input.size(), const_cast<uint8_t*>(input.data())};
        gssp_encoding_t node = nullptr;
        EXPECT_EQ(!ZBGSS_ERROR(gssp_load_encoding(nullptr, &buffer, &node)), loads) << depth;
        if (node != nullptr) {
            gssp_delete_encoding(nullptr, node);
        }
    }
}

TEST(DerCoder, IntegerReadingLimits) {
    // When reading, the coder accepts leading sign bytes a minimal encoding would drop: 00 00 00
    // 80 reads as 128 and FF FF 80 as -128. It refuses empty contents and contents with more than
    // eight significant bytes.
    const struct {
        const char* name;
        Bytes contents;
        bool ok;
        int64_t value;
    } cases[] = {
        {"redundant_sign_bytes", {0x00, 0x00, 0x00, 0x80}, true, 128},
        {"redundant_ones", {0xFF, 0xFF, 0x80}, true, -128},
        {"nine_significant_bytes", {0x01, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
        {"empty", {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zbgss_buffer_desc buffer = {c.contents.size(), const_cast<uint8_t*>(c.contents.data())};
        gssp_encoding_t node = nullptr;
        ASSERT_EQ(gssp_create_primitive_encoding(nullptr, GSSP_ENC_PRIVATE, 1, &buffer, &node), 0u);
        int64_t value = 0;
        EXPECT_EQ(!ZBGSS_ERROR(gssp_get_encoding_data_as_int(nullptr, node, &value)), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
        gssp_delete_encoding(nullptr, node);
    }
}

}  // namespace
