// The ASN.1 wrap token of the new protection form:
//   [0] SEQUENCE { [0] OCTET STRING data,
//                  [1] SEQUENCE { [0] version, [1] msgType, [2] flags, [3] fQOP,
//                                 [4] length, [5] seqNum }   (INTEGERs)
//                  [2] OCTET STRING MAC,
//                  [3] OCTET STRING authentication tag (only when there is one) }
// in definite-length DER with private-class, implicit tags: the bytes the core's ASN.1 coder
// writes for these items. It is written and read here directly so that a message is copied
// once into its token and read back as views, however large it is.
#include <bit>
#include <cstring>

#include "mech/zbat/zbat_internal.h"

namespace {

// Tag bytes are built by OR-ing an item number into these: 0xC0 is the private-class primitive
// form and 0xE0 the private-class constructed form, so the six header integers are 0xC0..0xC5 and
// the header sequence is 0xE1.
constexpr uint8_t kPrivatePrimitive = 0xC0;
constexpr uint8_t kPrivateConstructed = 0xE0;

// Returns how many bytes a DER length field takes. Values below 0x80 take one byte (the short
// form); otherwise it is one 0x8k byte plus k big-endian bytes. For example 200 gives 2 (0x81
// 0xC8), 300 gives 3 (0x82 0x01 0x2C), and anything above 0xFFFFFF gives 5.
size_t lengthOfLength(size_t n) {
    if (n < 0x80) return 1;
    if (n <= 0xFF) return 2;
    if (n <= 0xFFFF) return 3;
    if (n <= 0xFFFFFF) return 4;
    return 5;
}

// Writes one tag byte and the length of an item, then returns the position just after them, where
// the contents go. The caller must already have sized the buffer with lengthOfLength for the same
// n.
uint8_t* putTagLength(uint8_t* at, uint8_t tag, size_t n) {
    *at++ = tag;
    const size_t extra = lengthOfLength(n) - 1;
    if (extra == 0) {
        *at++ = static_cast<uint8_t>(n);
        return at;
    }
    *at++ = static_cast<uint8_t>(0x80 | extra);
    // Writes the k length bytes most significant first. For n = 300 with extra = 2, the loop
    // writes 0x01 and then 0x2C.
    for (size_t i = extra; i > 0; --i) {
        *at++ = static_cast<uint8_t>(n >> (8 * (i - 1)));
    }
    return at;
}

// One INTEGER item holding a non-negative value: tag, length and the shortest two's-complement
// contents (a leading zero byte when the top bit of the first byte would be set).
uint8_t* putUnsigned(uint8_t* at, uint8_t tag, uint64_t value) {
    // The contents take bit_width/8 + 1 bytes, and the extra byte supplies the zero that keeps the
    // value non-negative. Tracing it: 0 gives 1 byte (00), 0x7F gives 1 byte (7F), 0x80 gives 2
    // bytes (00 80) and 0xFFFF gives 3 bytes (00 FF FF).
    size_t n = static_cast<size_t>(std::bit_width(value)) / 8 + 1;
    *at++ = tag;
    *at++ = static_cast<uint8_t>(n);
    // A value using all 64 bits needs nine bytes. Its leading zero is written here, because the
    // loop below cannot shift a 64-bit value by 64. The largest item is therefore 11 bytes.
    if (n == 9) {
        *at++ = 0;
        n = 8;
    }
    for (size_t i = n; i > 0; --i) {
        *at++ = static_cast<uint8_t>(value >> (8 * (i - 1)));
    }
    return at;
}

// A bounds-checked reader of one tag-length-value after another.
struct DerReader {
    // Current read position; each successful next() moves it past the item just read.
    const uint8_t* at;
    // One past the last byte this reader may touch; reads never go beyond it.
    const uint8_t* end;

    // Reads one item that must carry exactly the given tag and returns a view of its contents
    // through value and length. On any failure it returns false and leaves `at` unchanged.
    bool next(uint8_t tag, const uint8_t** value, size_t* length) {
        // Needs at least a tag byte and a first length byte before it reads either.
        if (end - at < 2 || at[0] != tag) return false;
        size_t n = at[1];
        const uint8_t* v = at + 2;
        // Long form: the low seven bits count the length bytes that follow.
        if ((n & 0x80) != 0) {
            const size_t count = n & 0x7F;
            // A count of 0 (the indefinite form) is rejected, as is a length wider than four bytes
            // or length bytes that run past the end.
            if (count == 0 || count > 4 || static_cast<size_t>(end - v) < count) return false;
            n = 0;
            for (size_t i = 0; i < count; ++i) n = (n << 8) | v[i];
            // DER: the shortest form only.
            if (n < 0x80 || lengthOfLength(n) != count + 1) return false;
            v += count;
        }
        // The contents themselves must fit before end; only then are the outputs written and the
        // position moved.
        if (static_cast<size_t>(end - v) < n) return false;
        *value = v;
        *length = n;
        at = v + n;
        return true;
    }
    // Checks the next tag without consuming anything. An optional item can be tested this way
    // before next() is asked to read it.
    bool peek(uint8_t tag) const { return end - at >= 1 && at[0] == tag; }
};

// An INTEGER item's contents read as an unsigned big-endian number, so that the field a
// signed writer stores with its top bit set reads back as the same bits. Contents of at most
// nine bytes leave DER only the short form of the length.
bool readInteger(DerReader& reader, uint8_t tag, uint64_t* value) {
    // Parses by hand instead of through next(): a long-form length byte (0x81 and up) exceeds 9,
    // so only the short form is accepted.
    const uint8_t* at = reader.at;
    if (reader.end - at < 2 || at[0] != tag) return false;
    const size_t n = at[1];
    // Rejects empty contents, more than nine bytes, contents past the reader's end, and a
    // nine-byte value whose first byte is not the sign zero, since the remaining 8 bytes are all
    // that fit in 64 bits.
    if (n == 0 || n > 9 || static_cast<size_t>(reader.end - at) - 2 < n || (n == 9 && at[2] != 0)) return false;
    uint64_t v = 0;
    // Big-endian accumulation, so contents 00 84 give 132 and a single byte FF gives 255.
    for (size_t i = 0; i < n; ++i) v = (v << 8) | at[2 + i];
    *value = v;
    reader.at = at + 2 + n;
    return true;
}

}  // namespace

// Writes the six header fields as INTEGER items tagged [0]..[5], in the order the decoder reads
// them. The getters pick the bytes according to the header's layout. The result is at most
// kZbatHeaderItemsMax bytes; a version of 3, for example, becomes C0 01 03.
size_t zbat_INT_WrapHeaderItems(const Zb2TokenHdr* header, uint8_t out[kZbatHeaderItemsMax]) {
    uint8_t* at = out;
    at = putUnsigned(at, kPrivatePrimitive | 0, ZB2_INT_GetVersion(header));
    at = putUnsigned(at, kPrivatePrimitive | 1, ZB2_INT_GetMsgType(header));
    at = putUnsigned(at, kPrivatePrimitive | 2, ZB2_INT_GetFlags(header));
    at = putUnsigned(at, kPrivatePrimitive | 3, ZB2_INT_GetQOP(header));
    at = putUnsigned(at, kPrivatePrimitive | 4, ZB2_INT_GetMsgLength(header));
    at = putUnsigned(at, kPrivatePrimitive | 5, ZB2_INT_GetSequenceNumber(header));
    return static_cast<size_t>(at - out);
}

// Computes every size and offset before anything is written, so the token can be allocated once
// and the message copied straight to its final place. Example: data 200, items 18, MAC 32, no tag
// gives dataTL 3, header 20, MAC 34, content 257, outer tag and length 4, total 261, dataOffset 7
// and afterData 207.
ZbatWrapTokenLayout zbat_INT_WrapTokenLayout(size_t dataLength, size_t headerItemsLength, size_t macLength,
                                             size_t tagLength) {
    ZbatWrapTokenLayout layout{};
    // Only the data item's tag and length are counted here; its contents are added separately in
    // `content` and copied in by the caller.
    const size_t dataTL = 1 + lengthOfLength(dataLength);
    const size_t headerTLV = 1 + lengthOfLength(headerItemsLength) + headerItemsLength;
    const size_t macTLV = 1 + lengthOfLength(macLength) + macLength;
    // With no authentication tag the [3] item is left out altogether, not written empty.
    const size_t tagTLV = tagLength != 0 ? 1 + lengthOfLength(tagLength) + tagLength : 0;
    const size_t content = dataTL + dataLength + headerTLV + macTLV + tagTLV;
    const size_t outerTL = 1 + lengthOfLength(content);
    layout.total = outerTL + content;
    layout.dataOffset = outerTL + dataTL;
    layout.afterData = layout.dataOffset + dataLength;
    layout.contentLength = content;
    return layout;
}

void zbat_INT_WriteWrapTokenFrame(uint8_t* token, const ZbatWrapTokenLayout& layout, size_t dataLength) {
    uint8_t* at = putTagLength(token, kPrivateConstructed, layout.contentLength);
    putTagLength(at, kPrivatePrimitive, dataLength);
}

// Writes the part of the token that follows the data: the header sequence [1], the MAC header [2]
// and, when there is one, the tag item [3]. The MAC's contents are only reserved, and *macSlot
// points at them so the caller can fill them later.
uint8_t* zbat_INT_WriteWrapTokenTail(uint8_t* at, const uint8_t* headerItems, size_t headerItemsLength,
                                     size_t macLength, uint8_t** macSlot, const uint8_t* tag, size_t tagLength) {
    at = putTagLength(at, static_cast<uint8_t>(kPrivateConstructed | 1), headerItemsLength);
    std::memcpy(at, headerItems, headerItemsLength);
    at += headerItemsLength;
    at = putTagLength(at, static_cast<uint8_t>(kPrivatePrimitive | 2), macLength);
    *macSlot = at;
    at += macLength;
    if (tagLength != 0) {
        at = putTagLength(at, static_cast<uint8_t>(kPrivatePrimitive | 3), tagLength);
        std::memcpy(at, tag, tagLength);
        at += tagLength;
    }
    return at;
}

// Builds a complete token in one allocation of layout.total bytes. On success token->value belongs
// to the caller. A null authTag, or one with a null value, produces a token without the [3] item.
OM_uint32 Zbat_ASN1_EncodeWrapToken(OM_uint32* minor, const zbgss_buffer_desc* data, const Zb2TokenHdr* header,
                                    const zbgss_buffer_desc* mac, const zbgss_buffer_desc* authTag,
                                    zbgss_buffer_desc* token) {
    // Data and MAC may be empty, but only a non-empty buffer must carry a value pointer.
    if (data == nullptr || header == nullptr || mac == nullptr || token == nullptr ||
        (data->length != 0 && data->value == nullptr) || (mac->length != 0 && mac->value == nullptr)) {
        zbgss_set_minor(minor, ZBGSS_MINOR_ASN_ENCODE);
        return ZBGSS_S_FAILURE;
    }
    // The output is cleared first, so a later allocation failure leaves an empty token rather than
    // stale values.
    token->length = 0;
    token->value = nullptr;
    // The tag length counts only when the value pointer is set, so a tag with a length but a null
    // value is treated as absent.
    const size_t tagLength = (authTag != nullptr && authTag->value != nullptr) ? authTag->length : 0;
    uint8_t items[kZbatHeaderItemsMax];
    const size_t itemsLength = zbat_INT_WrapHeaderItems(header, items);
    const ZbatWrapTokenLayout layout = zbat_INT_WrapTokenLayout(data->length, itemsLength, mac->length, tagLength);
    auto* out = static_cast<uint8_t*>(zbgss_alloc(layout.total));
    if (out == nullptr) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NO_MEMORY);
        return ZBGSS_S_FAILURE;
    }
    // Frame, data, tail and MAC contents are written in this order, each at the offset the layout
    // fixed, so together they cover all layout.total bytes.
    zbat_INT_WriteWrapTokenFrame(out, layout, data->length);
    if (data->length != 0) {
        std::memcpy(out + layout.dataOffset, data->value, data->length);
    }
    uint8_t* macSlot = nullptr;
    zbat_INT_WriteWrapTokenTail(out + layout.afterData, items, itemsLength, mac->length, &macSlot,
                                static_cast<const uint8_t*>(tagLength != 0 ? authTag->value : nullptr), tagLength);
    // The MAC contents are copied after the tail because the tail only reserves their place.
    if (mac->length != 0) {
        std::memcpy(macSlot, mac->value, mac->length);
    }
    token->value = out;
    token->length = layout.total;
    zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    return ZBGSS_S_COMPLETE;
}

// Parses without copying. Every pointer in the view points into token->value and is valid only
// while that buffer lives. On failure the view may hold some parts already set.
OM_uint32 Zbat_ASN1_DecodeWrapTokenView(OM_uint32* minor, const zbgss_buffer_desc* token, ZbatWrapTokenView* view) {
    if (token == nullptr || token->value == nullptr || view == nullptr) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NULL_BUFFER);
        return ZBGSS_S_FAILURE;
    }
    *view = {};
    const auto* bytes = static_cast<const uint8_t*>(token->value);
    DerReader whole{bytes, bytes + token->length};
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    // The token is the one outer sequence and nothing after it.
    if (!whole.next(kPrivateConstructed, &content, &contentLength) || whole.at != whole.end) {
        zbgss_set_minor(minor, ZBGSS_MINOR_ASN_NO_SEQUENCE);
        return ZBGSS_S_FAILURE;
    }
    DerReader reader{content, content + contentLength};
    const uint8_t* items = nullptr;
    size_t itemsLength = 0;
    // The data item must come first and the header sequence second; either one missing or
    // mistagged is reported as tag not found.
    if (!reader.next(kPrivatePrimitive, &view->data, &view->dataLength) ||
        !reader.next(static_cast<uint8_t>(kPrivateConstructed | 1), &items, &itemsLength)) {
        zbgss_set_minor(minor, ZBGSS_MINOR_ASN_TAG_NOT_FOUND);
        return ZBGSS_S_FAILURE;
    }
    DerReader headerReader{items, items + itemsLength};
    uint64_t values[6] = {};
    // The integers must appear as [0]..[5] in that order, each exactly once before the next.
    for (uint8_t i = 0; i < 6; ++i) {
        if (!readInteger(headerReader, static_cast<uint8_t>(kPrivatePrimitive | i), &values[i])) {
            zbgss_set_minor(minor, ZBGSS_MINOR_ASN_TAG_NOT_FOUND);
            return ZBGSS_S_FAILURE;
        }
    }
    // A byte field written as a signed byte reads as the same byte here (0x84 -> 132).
    if (values[0] > 0xFF || values[1] > 0xFF || values[2] > 0xFF || values[3] > 0xFF || values[4] > 0xFFFFFFFFull) {
        zbgss_set_minor(minor, ZBGSS_MINOR_ASN_TYPE_MISMATCH);
        return ZBGSS_S_FAILURE;
    }
    if (!reader.next(static_cast<uint8_t>(kPrivatePrimitive | 2), &view->mac, &view->macLength)) {
        zbgss_set_minor(minor, ZBGSS_MINOR_ASN_TAG_NOT_FOUND);
        return ZBGSS_S_FAILURE;
    }
    // The tag item is optional: it is read only when the next byte is its tag, and it is rejected
    // only if that item is malformed.
    if (reader.peek(static_cast<uint8_t>(kPrivatePrimitive | 3)) &&
        !reader.next(static_cast<uint8_t>(kPrivatePrimitive | 3), &view->authTag, &view->authTagLength)) {
        zbgss_set_minor(minor, ZBGSS_MINOR_ASN_TAG_NOT_FOUND);
        return ZBGSS_S_FAILURE;
    }
    // Rebuilds the 16-byte header in the V3 protection layout: bytes 0-3 hold version, type, flags
    // and QOP, bytes 4-7 the big-endian length and bytes 8-15 the big-endian sequence number.
    Zb2TokenHdr& h = view->header;
    std::memset(h.bytes, 0, sizeof h.bytes);
    h.bytes[0] = static_cast<uint8_t>(values[0]);
    h.bytes[1] = static_cast<uint8_t>(values[1]);
    h.bytes[2] = static_cast<uint8_t>(values[2]);
    h.bytes[3] = static_cast<uint8_t>(values[3]);
    ZB2_INT_SetMsgLength(static_cast<uint32_t>(values[4]), &h);
    for (int i = 0; i < 8; ++i) {
        h.bytes[8 + i] = static_cast<uint8_t>(values[5] >> (8 * (7 - i)));
    }
    zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    return ZBGSS_S_COMPLETE;
}

// Decodes through the view and then copies each non-empty part into its own buffer, so the outputs
// outlive the token.
OM_uint32 Zbat_ASN1_DecodeWrapToken(OM_uint32* minor, zbgss_buffer_desc* data, Zb2TokenHdr* header,
                                    zbgss_buffer_desc* mac, zbgss_buffer_desc* authTag,
                                    const zbgss_buffer_desc* token) {
    ZbatWrapTokenView view{};
    if (data == nullptr || header == nullptr || mac == nullptr || authTag == nullptr) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NULL_BUFFER);
        return ZBGSS_S_FAILURE;
    }
    *data = {};
    *mac = {};
    *authTag = {};
    const OM_uint32 major = Zbat_ASN1_DecodeWrapTokenView(minor, token, &view);
    if (ZBGSS_ERROR(major)) {
        return major;
    }
    // const_cast only fits the view's pointers into buffer descriptors; duplicating reads them and
    // never writes through them.
    const zbgss_buffer_desc parts[3] = {{view.dataLength, const_cast<uint8_t*>(view.data)},
                                        {view.macLength, const_cast<uint8_t*>(view.mac)},
                                        {view.authTagLength, const_cast<uint8_t*>(view.authTag)}};
    zbgss_buffer_desc* outputs[3] = {data, mac, authTag};
    for (int i = 0; i < 3; ++i) {
        if (parts[i].length == 0) {
            continue;
        }
        // If one copy fails, every output is released, including the empty ones. Minor keeps the
        // duplicate's status.
        if (ZBGSS_ERROR(gssp_duplicate_buffer(minor, &parts[i], outputs[i]))) {
            for (zbgss_buffer_desc* output : outputs) {
                gssp_release_secure_buffer(nullptr, output);
            }
            return ZBGSS_S_FAILURE;
        }
    }
    *header = view.header;
    zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    return ZBGSS_S_COMPLETE;
}
