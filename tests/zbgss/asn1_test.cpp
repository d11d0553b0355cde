/*
 * Exercises the gsspasn coder, which builds a token through an encode handle and reads it back
 * through a decode handle. Encoding opens a handle, opens sequences by tag with start, adds typed
 * items with put, closes them innermost first with stop, and close hands over the token. Decoding
 * opens a handle on a token, takes the root sequence by tag, then nested sequences and items by
 * tag and type from it. Only the decode handle is closed; the top and nested handles taken from it
 * are never closed on their own. Decoded buffers, OID elements and strings belong to the caller,
 * who frees them with gssp_release_buffer or zbgss_free.
 */
#include "zbgss/asn1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.h"

namespace {

using zbgss_test::bytesOf;
using Bytes = std::vector<uint8_t>;

TEST(Asn1Coder, ImplicitPrivateTokenBytes) {
    // The coder's reference example: sequence 0 holding INT32 1 (tag 0) and bytes "ab" (tag 1).
    gsspasn_encoding_t handle = nullptr;
    // No tagging is set before encoding, yet the expected bytes are those the test name calls
    // implicit.
    ASSERT_EQ(gsspasn_open_encode_handle(&handle), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_start_encode_sequence(handle, 0), ZBGSS_MINOR_SUCCESS);
    const int32_t one = 1;
    ASSERT_EQ(gsspasn_put_encode_item(handle, 0, GSSPASN_ZBGSS_TYPE_INT32, &one), ZBGSS_MINOR_SUCCESS);
    char ab[] = {'a', 'b'};
    const zbgss_buffer_desc buffer = {2, ab};
    ASSERT_EQ(gsspasn_put_encode_item(handle, 1, GSSPASN_ZBGSS_TYPE_BUFFER, &buffer), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_stop_encode_sequence(handle, 0), ZBGSS_MINOR_SUCCESS);
    zbgss_buffer_desc token{};
    ASSERT_EQ(gsspasn_close_encode_handle(&handle, &token), ZBGSS_MINOR_SUCCESS);
    // A successful close also clears the caller's handle variable, so the closed handle cannot be
    // reached again.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(bytesOf(token), (Bytes{0xE0, 0x07, 0xC0, 0x01, 0x01, 0xC1, 0x02, 0x61, 0x62}));
    // The token buffer belongs to the caller from here on.
    gssp_release_buffer(nullptr, &token);
}

// Writes a nested token with every item type, reads it back under the same tagging, and
// compares the values.
void roundTrip(int tagging) {
    // The values reach the edges of their types: a negative int16 that needs more than one byte,
    // and an int64 only 5 above the minimum.
    const int16_t i16 = -300;
    const int32_t i32 = 70000;
    const int64_t i64 = INT64_MIN + 5;
    const int8_t byte = -7;
    const int8_t enumerated = 3;
    // The buffer holds a zero byte and a 0xFF byte, so its length cannot come from a terminator
    // and every byte value must survive.
    uint8_t secret[] = {0x00, 0xFF, 0x10};
    const zbgss_buffer_desc buffer = {sizeof(secret), secret};
    uint8_t oid_bytes[] = {0x2A, 0x86, 0x48};
    const zbgss_OID_desc oid = {sizeof(oid_bytes), oid_bytes};
    // The string holds bytes above 0x7F, which STR items must pass through unchanged.
    const char* text = "h\xC3\xA9llo";

    gsspasn_encoding_t handle = nullptr;
    ASSERT_EQ(gsspasn_open_encode_handle(&handle), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_set_encode_tagging(handle, tagging), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_start_encode_sequence(handle, 10), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_put_encode_item(handle, 1, GSSPASN_ZBGSS_TYPE_INT16, &i16), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_put_encode_item(handle, 2, GSSPASN_ZBGSS_TYPE_INT32, &i32), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_start_encode_sequence(handle, 20), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_put_encode_item(handle, 3, GSSPASN_ZBGSS_TYPE_INT64, &i64), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_put_encode_item(handle, 4, GSSPASN_ZBGSS_TYPE_BUFFER, &buffer), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_stop_encode_sequence(handle, 20), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_put_encode_item(handle, 5, GSSPASN_ZBGSS_TYPE_OID, &oid), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_put_encode_item(handle, 6, GSSPASN_ZBGSS_TYPE_STR, text), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_put_encode_item(handle, 7, GSSPASN_ZBGSS_TYPE_BYTE, &byte), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_put_encode_item(handle, 8, GSSPASN_ZBGSS_TYPE_ENUM, &enumerated), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_stop_encode_sequence(handle, 10), ZBGSS_MINOR_SUCCESS);
    zbgss_buffer_desc token{};
    ASSERT_EQ(gsspasn_close_encode_handle(&handle, &token), ZBGSS_MINOR_SUCCESS);

    gsspasn_decoding_t decoder = nullptr;
    ASSERT_EQ(gsspasn_open_decode_handle(&decoder, &token), ZBGSS_MINOR_SUCCESS);
    int detected = -1;
    // No tagging was set on the decoder; the tagging found in the token alone must equal the one
    // used to encode.
    gsspasn_get_decode_tagging(decoder, &detected);
    EXPECT_EQ(detected, tagging);
    gsspasn_decoding_t top = nullptr;
    size_t count = 0;
    // The top sequence holds items 1, 2, 5, 6, 7 and 8 plus sequence 20, and the nested sequence
    // counts as one child: 6 + 1 = 7.
    ASSERT_EQ(gsspasn_get_top_decode_sequence(decoder, 10, &top, &count), ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(count, 7u);

    int16_t r16 = 0;
    int32_t r32 = 0;
    int64_t r64 = 0;
    int8_t rbyte = 0;
    int8_t renum = 0;
    zbgss_buffer_desc rbuffer{};
    zbgss_OID_desc roid{};
    char* rtext = nullptr;
    EXPECT_EQ(gsspasn_get_decode_item(top, 1, GSSPASN_ZBGSS_TYPE_INT16, &r16), ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(gsspasn_get_decode_item(top, 2, GSSPASN_ZBGSS_TYPE_INT32, &r32), ZBGSS_MINOR_SUCCESS);
    gsspasn_decoding_t nested = nullptr;
    ASSERT_EQ(gsspasn_get_decode_sequence(top, 20, &nested, &count), ZBGSS_MINOR_SUCCESS);
    // Sequence 20 holds only items 3 and 4, so count is now 2.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(gsspasn_get_decode_item(nested, 3, GSSPASN_ZBGSS_TYPE_INT64, &r64), ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(gsspasn_get_decode_item(nested, 4, GSSPASN_ZBGSS_TYPE_BUFFER, &rbuffer), ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(gsspasn_get_decode_item(top, 5, GSSPASN_ZBGSS_TYPE_OID, &roid), ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(gsspasn_get_decode_item(top, 6, GSSPASN_ZBGSS_TYPE_STR, &rtext), ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(gsspasn_get_decode_item(top, 7, GSSPASN_ZBGSS_TYPE_BYTE, &rbyte), ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(gsspasn_get_decode_item(top, 8, GSSPASN_ZBGSS_TYPE_ENUM, &renum), ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(r16, i16);
    EXPECT_EQ(r32, i32);
    EXPECT_EQ(r64, i64);
    EXPECT_EQ(rbyte, byte);
    EXPECT_EQ(renum, enumerated);
    EXPECT_EQ(bytesOf(rbuffer), Bytes(secret, secret + sizeof(secret)));
    ASSERT_EQ(roid.length, sizeof(oid_bytes));
    EXPECT_EQ(std::memcmp(roid.elements, oid_bytes, sizeof(oid_bytes)), 0);
    ASSERT_NE(rtext, nullptr);
    EXPECT_STREQ(rtext, text);

    // Asking for a sequence as an item, or an absent tag, is refused.
    EXPECT_EQ(gsspasn_get_decode_item(top, 20, GSSPASN_ZBGSS_TYPE_BUFFER, &r64), ZBGSS_MINOR_ASN_NOT_ITEM);
    EXPECT_EQ(gsspasn_get_decode_item(top, 99, GSSPASN_ZBGSS_TYPE_INT32, &r32), ZBGSS_MINOR_ASN_TAG_NOT_FOUND);
    // Type 9 is refused as a bad argument, not as a type mismatch.
    EXPECT_EQ(gsspasn_get_decode_item(top, 1, 9, &r32), ZBGSS_MINOR_BAD_ARGUMENT);

    // The decoder allocated the buffer, OID elements and string, so the test frees each one: the
    // buffer with gssp_release_buffer, the others with zbgss_free.
    gssp_release_buffer(nullptr, &rbuffer);
    zbgss_free(roid.elements);
    zbgss_free(rtext);
    // Only the decode handle is closed here; top and nested came from it and are never closed
    // separately.
    ASSERT_EQ(gsspasn_close_decode_handle(&decoder), ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(decoder, nullptr);
    gssp_release_buffer(nullptr, &token);
}

TEST(Asn1Coder, RoundTripImplicit) { roundTrip(GSSP_TAGGING_IMPLICIT); }
TEST(Asn1Coder, RoundTripExplicit) { roundTrip(GSSP_TAGGING_EXPLICIT); }

// A token shape: a run of items inside `depth` nested sequences (tags 100, 101, ...).
struct Shape {
    // Label shown through SCOPED_TRACE.
    const char* name;
    int tagging;
    // Number of nested sequences; all items go into the innermost one.
    int depth;
    std::vector<int64_t> integers;   // items with tags 0, 1, ...
    std::vector<size_t> buffer_sizes;  // items with tags 1000, 1001, ...
};

TEST(Asn1Coder, RoundTripOverShapes) {
    // The integers sit on the values where the minimal two's-complement length changes, e.g. 127
    // and 128, or -128 and -129. The buffer sizes straddle the length forms: 127 fits the short
    // form, 128 and 255 need one length byte, 256 and 65535 need two, and 65536 and 70000 need
    // three.
    const Shape shapes[] = {
        {"empty_root", GSSP_TAGGING_IMPLICIT, 1, {}, {}},
        {"deepest_nesting", GSSP_TAGGING_IMPLICIT, GSSPASN_MAX_NESTING, {1, -1}, {3}},
        {"deepest_nesting_explicit", GSSP_TAGGING_EXPLICIT, GSSPASN_MAX_NESTING, {1}, {0}},
        {"children_past_growth_step", GSSP_TAGGING_IMPLICIT, 2,
         {0, 1, -1, 127, 128, -128, -129, 255, 256, 32767, -32768, 65536, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN,
          1LL << 40, -(1LL << 40), 7, 8, 9, 10, 11, 12, 13},
         {}},
        {"length_forms", GSSP_TAGGING_IMPLICIT, 2, {}, {0, 127, 128, 255, 256, 65535, 65536, 70000}},
        {"length_forms_explicit", GSSP_TAGGING_EXPLICIT, 3, {42}, {200, 300, 70000}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<std::vector<uint8_t>> buffers;
        for (size_t size : shape.buffer_sizes) {
            std::vector<uint8_t> bytes(size);
            for (size_t i = 0; i < size; ++i) {
                // The fill depends on the index and the size, so buffers of different sizes differ
                // and a shifted slice would not match. Size 3 gives 3, 34, 65.
                bytes[i] = static_cast<uint8_t>(i * 31 + size);
            }
            buffers.push_back(std::move(bytes));
        }

        gsspasn_encoding_t handle = nullptr;
        ASSERT_EQ(gsspasn_open_encode_handle(&handle), ZBGSS_MINOR_SUCCESS);
        ASSERT_EQ(gsspasn_set_encode_tagging(handle, shape.tagging), ZBGSS_MINOR_SUCCESS);
        for (int level = 0; level < shape.depth; ++level) {
            // Sequences are opened outermost first, tags 100, 101 and so on.
            ASSERT_EQ(gsspasn_start_encode_sequence(handle, 100 + static_cast<uint32_t>(level)), ZBGSS_MINOR_SUCCESS);
        }
        for (size_t i = 0; i < shape.integers.size(); ++i) {
            ASSERT_EQ(gsspasn_put_encode_item(handle, static_cast<uint32_t>(i), GSSPASN_ZBGSS_TYPE_INT64,
                                              &shape.integers[i]),
                      ZBGSS_MINOR_SUCCESS);
        }
        for (size_t i = 0; i < buffers.size(); ++i) {
            const zbgss_buffer_desc buffer = {buffers[i].size(), buffers[i].data()};
            ASSERT_EQ(gsspasn_put_encode_item(handle, 1000 + static_cast<uint32_t>(i), GSSPASN_ZBGSS_TYPE_BUFFER,
                                              &buffer),
                      ZBGSS_MINOR_SUCCESS);
        }
        // Stop must name the innermost open tag, so sequences are closed in reverse order;
        // SequenceBookkeeping shows a wrong tag is refused.
        for (int level = shape.depth - 1; level >= 0; --level) {
            ASSERT_EQ(gsspasn_stop_encode_sequence(handle, 100 + static_cast<uint32_t>(level)), ZBGSS_MINOR_SUCCESS);
        }
        zbgss_buffer_desc token{};
        ASSERT_EQ(gsspasn_close_encode_handle(&handle, &token), ZBGSS_MINOR_SUCCESS);

        gsspasn_decoding_t decoder = nullptr;
        ASSERT_EQ(gsspasn_open_decode_handle(&decoder, &token), ZBGSS_MINOR_SUCCESS);
        // Unlike roundTrip, the decoder is told the tagging instead of finding it in the token.
        ASSERT_EQ(gsspasn_set_decode_tagging(decoder, shape.tagging), ZBGSS_MINOR_SUCCESS);
        gsspasn_decoding_t sequence = nullptr;
        // A null count pointer is accepted when the child count is not needed.
        ASSERT_EQ(gsspasn_get_top_decode_sequence(decoder, 100, &sequence, nullptr), ZBGSS_MINOR_SUCCESS);
        for (int level = 1; level < shape.depth; ++level) {
            gsspasn_decoding_t nested = nullptr;
            ASSERT_EQ(gsspasn_get_decode_sequence(sequence, 100 + static_cast<uint32_t>(level), &nested, nullptr),
                      ZBGSS_MINOR_SUCCESS);
            // Each step down replaces the handle, so after the loop it points at the innermost
            // sequence that holds the items.
            sequence = nested;
        }
        for (size_t i = 0; i < shape.integers.size(); ++i) {
            int64_t value = 0;
            ASSERT_EQ(gsspasn_get_decode_item(sequence, static_cast<uint32_t>(i), GSSPASN_ZBGSS_TYPE_INT64, &value),
                      ZBGSS_MINOR_SUCCESS);
            EXPECT_EQ(value, shape.integers[i]) << i;
        }
        for (size_t i = 0; i < buffers.size(); ++i) {
            zbgss_buffer_desc value{};
            ASSERT_EQ(gsspasn_get_decode_item(sequence, 1000 + static_cast<uint32_t>(i), GSSPASN_ZBGSS_TYPE_BUFFER,
                                              &value),
                      ZBGSS_MINOR_SUCCESS);
            EXPECT_EQ(bytesOf(value), buffers[i]) << i;
            gssp_release_buffer(nullptr, &value);
        }
        // Failed ASSERTs above return early and skip this cleanup; the close status is not
        // checked.
        gsspasn_close_decode_handle(&decoder);
        gssp_release_buffer(nullptr, &token);
    }
}

TEST(Asn1Coder, ExplicitTaggingChecksTheWrappedType) {
    gsspasn_encoding_t handle = nullptr;
    ASSERT_EQ(gsspasn_open_encode_handle(&handle), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_set_encode_tagging(handle, GSSP_TAGGING_EXPLICIT), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_start_encode_sequence(handle, 1), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_put_encode_item(handle, 2, GSSPASN_ZBGSS_TYPE_STR, "text"), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_stop_encode_sequence(handle, 1), ZBGSS_MINOR_SUCCESS);
    zbgss_buffer_desc token{};
    ASSERT_EQ(gsspasn_close_encode_handle(&handle, &token), ZBGSS_MINOR_SUCCESS);
    // Private constructed tag 1 around a universal SEQUENCE, around private tag 2 wrapping UTF8String.
    EXPECT_EQ(bytesOf(token), (Bytes{0xE1, 0x0A, 0x30, 0x08, 0xE2, 0x06, 0x0C, 0x04, 't', 'e', 'x', 't'}));

    gsspasn_decoding_t decoder = nullptr;
    ASSERT_EQ(gsspasn_open_decode_handle(&decoder, &token), ZBGSS_MINOR_SUCCESS);
    gsspasn_decoding_t top = nullptr;
    ASSERT_EQ(gsspasn_get_top_decode_sequence(decoder, 1, &top, nullptr), ZBGSS_MINOR_SUCCESS);
    int32_t number = 0;
    // Under explicit tagging the wrapped universal type is kept in the token, so asking for INT32
    // on a string item gives a type mismatch.
    EXPECT_EQ(gsspasn_get_decode_item(top, 2, GSSPASN_ZBGSS_TYPE_INT32, &number), ZBGSS_MINOR_ASN_TYPE_MISMATCH);
    zbgss_buffer_desc anything{};
    // A BUFFER request is accepted for this string item and yields its content bytes without the
    // inner type and length.
    EXPECT_EQ(gsspasn_get_decode_item(top, 2, GSSPASN_ZBGSS_TYPE_BUFFER, &anything), ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(zbgss_test::textOf(anything), "text");
    gssp_release_buffer(nullptr, &anything);
    gsspasn_close_decode_handle(&decoder);
    gssp_release_buffer(nullptr, &token);
}

// Two sequences share tag 5 inside sequence 0; each request for tag 5 hands out the next one in
// the order written.
TEST(Asn1Coder, RepeatedSequencesAreHandedOutInTurn) {
    gsspasn_encoding_t handle = nullptr;
    ASSERT_EQ(gsspasn_open_encode_handle(&handle), ZBGSS_MINOR_SUCCESS);
    ASSERT_EQ(gsspasn_start_encode_sequence(handle, 0), ZBGSS_MINOR_SUCCESS);
    for (int32_t value : {11, 22}) {
        ASSERT_EQ(gsspasn_start_encode_sequence(handle, 5), ZBGSS_MINOR_SUCCESS);
        ASSERT_EQ(gsspasn_put_encode_item(handle, 0, GSSPASN_ZBGSS_TYPE_INT32, &value), ZBGSS_MINOR_SUCCESS);
        ASSERT_EQ(gsspasn_stop_encode_sequence(handle, 5), ZBGSS_MINOR_SUCCESS);
    }
    ASSERT_EQ(gsspasn_stop_encode_sequence(handle, 0), ZBGSS_MINOR_SUCCESS);
    zbgss_buffer_desc token{};
    ASSERT_EQ(gsspasn_close_encode_handle(&handle, &token), ZBGSS_MINOR_SUCCESS);

    gsspasn_decoding_t decoder = nullptr;
    ASSERT_EQ(gsspasn_open_decode_handle(&decoder, &token), ZBGSS_MINOR_SUCCESS);
    gsspasn_decoding_t top = nullptr;
    ASSERT_EQ(gsspasn_get_top_decode_sequence(decoder, 0, &top, nullptr), ZBGSS_MINOR_SUCCESS);
    for (int32_t expected : {11, 22}) {
        gsspasn_decoding_t sequence = nullptr;
        ASSERT_EQ(gsspasn_get_decode_sequence(top, 5, &sequence, nullptr), ZBGSS_MINOR_SUCCESS);
        int32_t value = 0;
        EXPECT_EQ(gsspasn_get_decode_item(sequence, 0, GSSPASN_ZBGSS_TYPE_INT32, &value), ZBGSS_MINOR_SUCCESS);
        EXPECT_EQ(value, expected);
    }
    gsspasn_decoding_t none = nullptr;
    // Once both are handed out, a third request for tag 5 finds nothing.
    EXPECT_EQ(gsspasn_get_decode_sequence(top, 5, &none, nullptr), ZBGSS_MINOR_ASN_TAG_NOT_FOUND);
    // The token's root sequence has tag 0, so asking the decoder for a root with tag 1 fails.
    EXPECT_EQ(gsspasn_get_top_decode_sequence(decoder, 1, &none, nullptr), ZBGSS_MINOR_ASN_TAG_NOT_FOUND);
    gsspasn_close_decode_handle(&decoder);
    gssp_release_buffer(nullptr, &token);
}

TEST(Asn1Coder, SequenceBookkeeping) {
    gsspasn_encoding_t handle = nullptr;
    ASSERT_EQ(gsspasn_open_encode_handle(&handle), ZBGSS_MINOR_SUCCESS);
    const int32_t value = 1;
    // With no sequence open, neither an item nor a stop has anywhere to go.
    EXPECT_EQ(gsspasn_put_encode_item(handle, 0, GSSPASN_ZBGSS_TYPE_INT32, &value), ZBGSS_MINOR_ASN_NO_SEQUENCE);
    EXPECT_EQ(gsspasn_stop_encode_sequence(handle, 0), ZBGSS_MINOR_ASN_NO_SEQUENCE);
    // GSSPASN_MAX_NESTING starts fill the stack, so the next start is refused as full.
    for (uint32_t level = 0; level < GSSPASN_MAX_NESTING; ++level) {
        ASSERT_EQ(gsspasn_start_encode_sequence(handle, level), ZBGSS_MINOR_SUCCESS) << level;
    }
    EXPECT_EQ(gsspasn_start_encode_sequence(handle, 99), ZBGSS_MINOR_ASN_STACK_FULL);
    // Tag 3 is not the innermost open tag, which is GSSPASN_MAX_NESTING - 1, so the stop is
    // refused.
    EXPECT_EQ(gsspasn_stop_encode_sequence(handle, 3), ZBGSS_MINOR_ASN_TAG_MISMATCH);
    // Type 0 and a null value pointer are each refused as bad arguments.
    EXPECT_EQ(gsspasn_put_encode_item(handle, 0, 0, &value), ZBGSS_MINOR_BAD_ARGUMENT);
    EXPECT_EQ(gsspasn_put_encode_item(handle, 0, GSSPASN_ZBGSS_TYPE_INT32, nullptr), ZBGSS_MINOR_BAD_ARGUMENT);

    // A token cannot be taken while sequences are open; the handle stays usable.
    zbgss_buffer_desc token{};
    // On this refusal the handle is neither freed nor cleared, so the test can go on using it.
    EXPECT_EQ(gsspasn_close_encode_handle(&handle, &token), ZBGSS_MINOR_ASN_TAG_MISMATCH);
    ASSERT_NE(handle, nullptr);
    // Closing the innermost sequence still leaves GSSPASN_MAX_NESTING - 1 sequences open.
    ASSERT_EQ(gsspasn_stop_encode_sequence(handle, GSSPASN_MAX_NESTING - 1), ZBGSS_MINOR_SUCCESS);
    // Without a token everything is freed, open sequences included.
    EXPECT_EQ(gsspasn_close_encode_handle(&handle, nullptr), ZBGSS_MINOR_SUCCESS);
    EXPECT_EQ(handle, nullptr);
}

// Each bad token must be refused with its own minor, and on every refusal the decoder pointer
// stays null.
TEST(Asn1Coder, DecodeHandleRefusesNonSequenceRoots) {
    const struct {
        const char* name;
        Bytes token;
        OM_uint32 minor;
    } cases[] = {
        {"primitive_root", {0xC0, 0x01, 0x01}, ZBGSS_MINOR_ASN_NOT_SEQUENCE},
        {"universal_tag_0_root", {0x20, 0x00}, ZBGSS_MINOR_ASN_BAD_CLASS},
        {"malformed", {0xE0, 0x05, 0x01}, ZBGSS_MINOR_BAD_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // const_cast only makes the vector data fit the descriptor's non-const pointer type.
        const zbgss_buffer_desc token = {c.token.size(), const_cast<uint8_t*>(c.token.data())};
        gsspasn_decoding_t decoder = nullptr;
        EXPECT_EQ(gsspasn_open_decode_handle(&decoder, &token), c.minor);
        EXPECT_EQ(decoder, nullptr);
    }
}

}  // namespace
