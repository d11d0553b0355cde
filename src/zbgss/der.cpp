// DER tree coder: nodes, their encoding (identifier, definite length, contents) and the
// bounded reader that turns bytes from a peer back into a tree.
#include "zbgss/der.h"

#include <cstring>

#include "platform/byte_reader.h"
#include "zbgss/gssp_helpers.h"

namespace {

// appendChild grows a node's child array by this many slots at a time, so the first append to an
// empty node allocates room for 10 and the eleventh grows it to 20.
constexpr size_t kChildGrowth = 10;
// Tags up to 2^32 - 1 take at most five base-128 bytes; lengths at most four bytes.
constexpr size_t kMaxTagBytes = 5;
// Four length bytes cover contents up to 2^32 - 1 bytes; loadElement refuses a length-of-length
// above this before reading any of its bytes.
constexpr size_t kMaxLengthBytes = 4;

using zbgss_minor::fail;
using zbgss_minor::succeed;

// Shared exit for every refused node, pointer or input: major ZBGSS_S_FAILURE with minor
// ZBGSS_MINOR_BAD_ARGUMENT.
OM_uint32 badArgument(OM_uint32* minor) { return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_BAD_ARGUMENT); }

// A node passes when either end marker still holds GSSP_ENCODING_MARKER; deleteTree overwrites
// both with GSSP_ENCODING_DELETED, so a record still carrying those values fails this test.
bool valid(const gssp_encoding* node) {
    return node != nullptr && (node->leader == GSSP_ENCODING_MARKER || node->trailer == GSSP_ENCODING_MARKER);
}

// Classes 0 to 3 are the only values that fit the two top bits of the identifier byte that
// writeHeader builds as class * 64.
bool validClass(int tag_class) { return tag_class >= GSSP_ENC_UNIVERSAL && tag_class <= GSSP_ENC_PRIVATE; }

// Only the markers, the identifier and the tagging are set here; a primitive node receives its
// contents later from createPrimitive or loadElement.
gssp_encoding* newNode(int tag_class, uint32_t tag, bool constructed) {
    auto* node = static_cast<gssp_encoding*>(zbgss_alloc(sizeof(gssp_encoding)));
    if (node == nullptr) {
        return nullptr;
    }
    node->leader = GSSP_ENCODING_MARKER;
    node->trailer = GSSP_ENCODING_MARKER;
    node->isConstructed = constructed;
    node->tagClass = tag_class;
    node->tag = tag;
    node->tagging = GSSP_TAGGING_IMPLICIT;
    return node;
}

// Frees depth first: every child subtree, then the child array, then this node's contents and
// cached header, then the node itself.
void deleteTree(gssp_encoding* node) {
    if (node == nullptr) {
        return;
    }
    for (size_t i = 0; i < node->nChildren; ++i) {
        deleteTree(node->childEncodings[i]);
    }
    zbgss_free(node->childEncodings);
    // Contents may be token bytes that carried secrets.
    gssp_release_secure_buffer(nullptr, &node->dataBuffer);
    gssp_release_buffer(nullptr, &node->headerBuffer);
    // Marking before freeing lets valid() refuse a node whose record still shows the deleted
    // value.
    node->leader = GSSP_ENCODING_DELETED;
    node->trailer = GSSP_ENCODING_DELETED;
    zbgss_free(node);
}

// On allocation failure the parent keeps its old array and the child is neither stored nor marked
// parented, so the caller still owns the child and must delete it.
bool appendChild(gssp_encoding* parent, gssp_encoding* child) {
    if (parent->nChildren == parent->maxChildren) {
        const size_t capacity = parent->maxChildren + kChildGrowth;
        auto* grown = static_cast<gssp_encoding**>(zbgss_alloc(capacity * sizeof(gssp_encoding*)));
        if (grown == nullptr) {
            return false;
        }
        if (parent->nChildren != 0) {
            std::memcpy(grown, parent->childEncodings, parent->nChildren * sizeof(gssp_encoding*));
        }
        zbgss_free(parent->childEncodings);
        parent->childEncodings = grown;
        parent->maxChildren = capacity;
    }
    parent->childEncodings[parent->nChildren++] = child;
    // Once set, gssp_append_encoding refuses to attach the node again and gssp_delete_encoding
    // refuses to delete it on its own; only its parent's deletion frees it.
    child->isParented = true;
    return true;
}

// Minimal big-endian two's complement of a value: 1 to 8 bytes.
size_t integerContents(int64_t value, unsigned char out[8]) {
    // The cast keeps the two's-complement bit pattern, so negative values come out as bytes led by
    // 0xFF.
    const auto bits = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    }
    size_t start = 0;
    // Drops a leading byte while it only repeats the sign of the next byte; at most seven are
    // dropped, so one byte always remains. Example: 128 keeps 00 80, -1 becomes FF, 0 becomes 00.
    while (start < 7) {
        const bool redundant_zero = out[start] == 0x00 && (out[start + 1] & 0x80) == 0;
        const bool redundant_ones = out[start] == 0xFF && (out[start + 1] & 0x80) != 0;
        if (!redundant_zero && !redundant_ones) {
            break;
        }
        ++start;
    }
    // Source and destination overlap, so memmove rather than memcpy.
    std::memmove(out, out + start, 8 - start);
    return 8 - start;
}

// Tags 0 to 30 fit in the identifier byte's low five bits; larger tags take that byte plus one
// base-128 group per 7 bits. Example: tag 31 gives 2 bytes, tag 200 gives 3 (1F 81 48).
size_t identifierLength(uint32_t tag) {
    if (tag <= 30) {
        return 1;
    }
    size_t n = 1;
    for (uint32_t rest = tag >> 7; rest != 0; rest >>= 7) {
        ++n;
    }
    return 1 + n;
}

// Below 128 the length is one short-form byte; otherwise one byte 0x80 | n followed by n
// big-endian bytes. Example: 300 gives 3 bytes, 82 01 2C.
size_t lengthLength(size_t length) {
    if (length < 128) {
        return 1;
    }
    size_t n = 0;
    for (size_t rest = length; rest != 0; rest >>= 8) {
        ++n;
    }
    return 1 + n;
}

// out must hold exactly identifierLength(tag) + lengthLength(contents_length) bytes;
// computeEncoding sizes the header from those same functions so the two always agree.
void writeHeader(const gssp_encoding& node, size_t contents_length, unsigned char* out) {
    const unsigned char first = static_cast<unsigned char>(node.tagClass * 64 + (node.isConstructed ? 0x20 : 0));
    size_t position = 0;
    if (node.tag <= 30) {
        out[position++] = static_cast<unsigned char>(first | node.tag);
    } else {
        // High-tag form: 0x1F in the first byte, then groups of 7 bits, most significant first,
        // with 0x80 on every group but the last.
        out[position++] = static_cast<unsigned char>(first | 0x1F);
        const size_t n = identifierLength(node.tag) - 1;
        for (size_t i = 0; i < n; ++i) {
            const auto group = static_cast<unsigned char>((node.tag >> (7 * (n - 1 - i))) & 0x7F);
            out[position++] = static_cast<unsigned char>(group | (i + 1 < n ? 0x80 : 0));
        }
    }
    if (contents_length < 128) {
        out[position] = static_cast<unsigned char>(contents_length);
        return;
    }
    const size_t n = lengthLength(contents_length) - 1;
    out[position++] = static_cast<unsigned char>(0x80 | n);
    for (size_t i = 0; i < n; ++i) {
        out[position++] = static_cast<unsigned char>(contents_length >> (8 * (n - 1 - i)));
    }
}

// Computes and keeps a node's header and (for a constructed node) its contents.
bool computeEncoding(gssp_encoding* node) {
    // A header already present means this node and its subtree were encoded before; the kept
    // result is reused, which is why gssp_append_encoding refuses a parent that already has one.
    if (node->headerBuffer.length != 0) {
        return true;
    }
    // A constructed node's contents are its children's header and contents bytes laid end to end,
    // each child encoded first by recursion.
    if (node->isConstructed) {
        size_t total = 0;
        for (size_t i = 0; i < node->nChildren; ++i) {
            gssp_encoding* child = node->childEncodings[i];
            if (!computeEncoding(child)) {
                return false;
            }
            total += child->headerBuffer.length + child->dataBuffer.length;
        }
        unsigned char* contents = nullptr;
        // Every child header is at least two bytes, so total is zero only for a node without
        // children, which then keeps null contents of length 0.
        if (total != 0) {
            contents = static_cast<unsigned char*>(zbgss_alloc(total));
            if (contents == nullptr) {
                return false;
            }
        }
        size_t position = 0;
        for (size_t i = 0; i < node->nChildren; ++i) {
            const gssp_encoding* child = node->childEncodings[i];
            std::memcpy(contents + position, child->headerBuffer.value, child->headerBuffer.length);
            position += child->headerBuffer.length;
            if (child->dataBuffer.length != 0) {
                std::memcpy(contents + position, child->dataBuffer.value, child->dataBuffer.length);
                position += child->dataBuffer.length;
            }
        }
        // Any earlier contents are released securely before the newly built contents take their
        // place.
        gssp_release_secure_buffer(nullptr, &node->dataBuffer);
        node->dataBuffer.value = contents;
        node->dataBuffer.length = total;
    }
    const size_t header_length = identifierLength(node->tag) + lengthLength(node->dataBuffer.length);
    auto* header = static_cast<unsigned char*>(zbgss_alloc(header_length));
    if (header == nullptr) {
        return false;
    }
    writeHeader(*node, node->dataBuffer.length, header);
    node->headerBuffer.value = header;
    node->headerBuffer.length = header_length;
    return true;
}

// Reads one element from the reader into a new node; false (with nothing left allocated)
// on any malformed or oversized input.
bool loadElement(zembrica::ByteReader& reader, int depth, gssp_encoding** out) {
    *out = nullptr;
    // Two bytes are the least an element can take, one identifier byte and one length byte; deeper
    // nesting than GSSP_MAX_DECODE_DEPTH is refused.
    if (depth > GSSP_MAX_DECODE_DEPTH || reader.remaining() < 2) {
        return false;
    }
    const uint8_t identifier = reader.readU8();
    const int tag_class = identifier >> 6;
    const bool constructed = (identifier & 0x20) != 0;
    uint32_t tag = identifier & 0x1F;
    if (tag == 0x1F) {
        tag = 0;
        size_t n = 0;
        uint8_t byte = 0;
        do {
            // More than five tag bytes, or a tag whose top seven bits are already used (so the
            // next shift by 7 would lose bits), makes the element malformed.
            if (++n > kMaxTagBytes || (tag >> 25) != 0) {
                return false;
            }
            byte = reader.readU8();
            tag = (tag << 7) | (byte & 0x7F);
        } while ((byte & 0x80) != 0 && reader.ok());
    }
    size_t length = reader.readU8();
    if (length >= 0x80) {
        // 0x80 itself announces one length byte.
        const size_t n = length == 0x80 ? 1 : length - 0x80;
        if (n > kMaxLengthBytes) {
            return false;
        }
        length = 0;
        for (size_t i = 0; i < n; ++i) {
            length = (length << 8) | reader.readU8();
        }
    }
    // Contents must lie entirely within the bytes still unread, so a forged length cannot make the
    // copies below run past the input.
    if (!reader.ok() || length > reader.remaining()) {
        return false;
    }
    // The children of a constructed element are read only from this sub-reader of exactly `length`
    // bytes.
    zembrica::ByteReader contents = reader.readReader(length);

    gssp_encoding* node = newNode(tag_class, tag, constructed);
    if (node == nullptr) {
        return false;
    }
    if (!constructed) {
        if (length != 0) {
            node->dataBuffer.value = zbgss_alloc(length);
            if (node->dataBuffer.value == nullptr) {
                deleteTree(node);
                return false;
            }
            std::memcpy(node->dataBuffer.value, contents.rest().data(), length);
            node->dataBuffer.length = length;
        }
        *out = node;
        return true;
    }
    // The children must fill the contents exactly.
    while (!contents.atEnd()) {
        gssp_encoding* child = nullptr;
        // When the append fails the child is still unparented and is freed here; when the load
        // fails child is null, which deleteTree ignores. The node goes with every child already
        // attached.
        if (!loadElement(contents, depth + 1, &child) || !appendChild(node, child)) {
            deleteTree(child);
            deleteTree(node);
            return false;
        }
    }
    *out = node;
    return true;
}

// Contents are copied, so the caller keeps its bytes; a zero length or null bytes gives a
// primitive with empty contents.
OM_uint32 createPrimitive(OM_uint32* minor, int tag_class, uint32_t tag, const void* bytes, size_t length,
                          gssp_encoding_t* node) {
    if (node == nullptr || !validClass(tag_class)) {
        return badArgument(minor);
    }
    *node = nullptr;
    gssp_encoding* created = newNode(tag_class, tag, false);
    if (created == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    if (length != 0 && bytes != nullptr) {
        created->dataBuffer.value = zbgss_alloc(length);
        if (created->dataBuffer.value == nullptr) {
            deleteTree(created);
            return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
        }
        std::memcpy(created->dataBuffer.value, bytes, length);
        created->dataBuffer.length = length;
    }
    *node = created;
    return succeed(minor);
}

}  // namespace

// The new node has no children; add them with gssp_append_encoding before the first
// gssp_get_encoding or gssp_get_encoding_data, which freeze its contents.
OM_uint32 gssp_create_constructed_encoding(OM_uint32* minor, int tag_class, uint32_t tag, gssp_encoding_t* node) {
    if (node == nullptr || !validClass(tag_class)) {
        return badArgument(minor);
    }
    *node = newNode(tag_class, tag, true);
    if (*node == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    return succeed(minor);
}

OM_uint32 gssp_create_primitive_encoding(OM_uint32* minor, int tag_class, uint32_t tag,
                                         const zbgss_buffer_desc* contents, gssp_encoding_t* node) {
    // A null contents descriptor is treated as empty contents.
    if (contents == nullptr) {
        return createPrimitive(minor, tag_class, tag, nullptr, 0, node);
    }
    return createPrimitive(minor, tag_class, tag, contents->value, contents->length, node);
}

OM_uint32 gssp_create_integer_encoding(OM_uint32* minor, int tag_class, uint32_t tag, int64_t value,
                                       gssp_encoding_t* node) {
    // Example: 128 becomes the two contents bytes 00 80, since a single 80 would read back as
    // -128.
    unsigned char contents[8];
    const size_t length = integerContents(value, contents);
    return createPrimitive(minor, tag_class, tag, contents, length, node);
}

OM_uint32 gssp_create_boolean_encoding(OM_uint32* minor, int tag_class, uint32_t tag, int value,
                                       gssp_encoding_t* node) {
    // Any nonzero value becomes 0xFF, the only true byte gssp_get_encoding_data_as_boolean
    // accepts.
    const unsigned char contents = value != 0 ? 0xFF : 0x00;
    return createPrimitive(minor, tag_class, tag, &contents, 1, node);
}

OM_uint32 gssp_append_encoding(OM_uint32* minor, gssp_encoding_t child, gssp_encoding_t parent) {
    // Refused: invalid nodes, appending a node to itself, a child that already has a parent, a
    // primitive parent, and a parent whose encoding has already been computed and kept.
    if (!valid(child) || !valid(parent) || child == parent || child->isParented || !parent->isConstructed ||
        parent->headerBuffer.length != 0) {
        return badArgument(minor);
    }
    if (!appendChild(parent, child)) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    return succeed(minor);
}

OM_uint32 gssp_append_primitive_encoding(OM_uint32* minor, int tag_class, uint32_t tag,
                                         const zbgss_buffer_desc* contents, gssp_encoding_t parent) {
    gssp_encoding_t child = nullptr;
    OM_uint32 major = gssp_create_primitive_encoding(minor, tag_class, tag, contents, &child);
    if (!ZBGSS_ERROR(major)) {
        major = gssp_append_encoding(minor, child, parent);
        // On failure the new child is deleted here, so the caller has nothing to release.
        if (ZBGSS_ERROR(major)) {
            deleteTree(child);
        }
    }
    return major;
}

OM_uint32 gssp_append_boolean_encoding(OM_uint32* minor, int tag_class, uint32_t tag, int value,
                                       gssp_encoding_t parent) {
    gssp_encoding_t child = nullptr;
    OM_uint32 major = gssp_create_boolean_encoding(minor, tag_class, tag, value, &child);
    if (!ZBGSS_ERROR(major)) {
        major = gssp_append_encoding(minor, child, parent);
        if (ZBGSS_ERROR(major)) {
            deleteTree(child);
        }
    }
    return major;
}

// The result is a new buffer of header followed by contents for the caller to release; the node
// keeps its computed header and contents.
OM_uint32 gssp_get_encoding(OM_uint32* minor, gssp_encoding_t node, zbgss_buffer_desc* bytes) {
    if (!valid(node) || bytes == nullptr) {
        return badArgument(minor);
    }
    // Outputs are cleared first so every failure below leaves an empty buffer.
    bytes->length = 0;
    bytes->value = nullptr;
    if (!computeEncoding(node)) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    const size_t total = node->headerBuffer.length + node->dataBuffer.length;
    auto* out = static_cast<unsigned char*>(zbgss_alloc(total));
    if (out == nullptr) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    std::memcpy(out, node->headerBuffer.value, node->headerBuffer.length);
    if (node->dataBuffer.length != 0) {
        std::memcpy(out + node->headerBuffer.length, node->dataBuffer.value, node->dataBuffer.length);
    }
    bytes->value = out;
    bytes->length = total;
    return succeed(minor);
}

OM_uint32 gssp_load_encoding(OM_uint32* minor, const zbgss_buffer_desc* bytes, gssp_encoding_t* node) {
    if (node == nullptr) {
        return badArgument(minor);
    }
    *node = nullptr;
    if (bytes == nullptr || bytes->value == nullptr || bytes->length < 2) {
        return badArgument(minor);
    }
    zembrica::ByteReader reader({static_cast<const uint8_t*>(bytes->value), bytes->length});
    // Any failure of loadElement, out of memory included, is reported as a bad argument and leaves
    // *node null.
    if (!loadElement(reader, 0, node)) {
        return badArgument(minor);
    }
    return succeed(minor);
}

OM_uint32 gssp_delete_encoding(OM_uint32* minor, gssp_encoding_t node) {
    // An appended node belongs to its parent and is freed only with it.
    if (!valid(node) || node->isParented) {
        return badArgument(minor);
    }
    deleteTree(node);
    return succeed(minor);
}

OM_uint32 gssp_get_encoding_identifier(OM_uint32* minor, gssp_encoding_t node, int* tag_class, uint32_t* tag,
                                       int* constructed) {
    if (!valid(node)) {
        return badArgument(minor);
    }
    // Each output pointer is optional; a null one is skipped.
    if (tag_class != nullptr) {
        *tag_class = node->tagClass;
    }
    if (tag != nullptr) {
        *tag = node->tag;
    }
    if (constructed != nullptr) {
        *constructed = node->isConstructed ? 1 : 0;
    }
    return succeed(minor);
}

OM_uint32 gssp_get_encoding_child_count(OM_uint32* minor, gssp_encoding_t node, size_t* count) {
    if (!valid(node) || count == nullptr) {
        return badArgument(minor);
    }
    *count = node->nChildren;
    return succeed(minor);
}

OM_uint32 gssp_get_encoding_child(OM_uint32* minor, gssp_encoding_t node, size_t index, gssp_encoding_t* child) {
    if (!valid(node) || child == nullptr || index >= node->nChildren) {
        return badArgument(minor);
    }
    *child = node->childEncodings[index];
    return succeed(minor);
}

OM_uint32 gssp_get_encoding_data(OM_uint32* minor, gssp_encoding_t node, zbgss_buffer_desc* data) {
    if (!valid(node) || data == nullptr) {
        return badArgument(minor);
    }
    // For a constructed node this computes and keeps the encoded children, after which nothing can
    // be appended to it.
    if (node->isConstructed && !computeEncoding(node)) {
        return fail(minor, ZBGSS_S_FAILURE, ZBGSS_MINOR_NO_MEMORY);
    }
    return gssp_duplicate_buffer(minor, &node->dataBuffer, data);
}

OM_uint32 gssp_get_encoding_data_as_int(OM_uint32* minor, gssp_encoding_t node, int64_t* value) {
    if (!valid(node) || value == nullptr || node->isConstructed || node->dataBuffer.length == 0) {
        return badArgument(minor);
    }
    const auto* bytes = static_cast<const unsigned char*>(node->dataBuffer.value);
    size_t length = node->dataBuffer.length;
    // Leading bytes that only repeat the sign do not count.
    while (length > 1 && ((bytes[0] == 0x00 && (bytes[1] & 0x80) == 0) || (bytes[0] == 0xFF && (bytes[1] & 0x80) != 0))) {
        ++bytes;
        --length;
    }
    // More than eight significant bytes cannot fit an int64_t.
    if (length > 8) {
        return badArgument(minor);
    }
    // Starting from all ones when the top bit is set makes the shifts sign-extend. Example: FF 7F
    // gives -129.
    uint64_t result = (bytes[0] & 0x80) != 0 ? ~uint64_t{0} : 0;
    for (size_t i = 0; i < length; ++i) {
        result = (result << 8) | bytes[i];
    }
    *value = static_cast<int64_t>(result);
    return succeed(minor);
}

OM_uint32 gssp_get_encoding_data_as_boolean(OM_uint32* minor, gssp_encoding_t node, int* value) {
    if (!valid(node) || value == nullptr || node->dataBuffer.length != 1) {
        return badArgument(minor);
    }
    const unsigned char byte = *static_cast<const unsigned char*>(node->dataBuffer.value);
    // Only 0x00 and 0xFF are accepted as false and true; any other single byte is refused.
    if (byte != 0x00 && byte != 0xFF) {
        return badArgument(minor);
    }
    *value = byte == 0xFF ? 1 : 0;
    return succeed(minor);
}

OM_uint32 gssp_set_tagging(OM_uint32* minor, gssp_encoding_t node, int tagging) {
    if (!valid(node) || (tagging != GSSP_TAGGING_IMPLICIT && tagging != GSSP_TAGGING_EXPLICIT)) {
        return badArgument(minor);
    }
    // Only stored; computeEncoding and writeHeader do not read the tagging.
    node->tagging = tagging;
    return succeed(minor);
}

OM_uint32 gssp_get_tagging(OM_uint32* minor, gssp_encoding_t node, int* tagging) {
    if (!valid(node) || tagging == nullptr) {
        return badArgument(minor);
    }
    *tagging = node->tagging;
    return succeed(minor);
}

OM_uint32 gssp_get_class(OM_uint32* minor, gssp_encoding_t node, int* tag_class) {
    if (!valid(node) || tag_class == nullptr) {
        return badArgument(minor);
    }
    *tag_class = node->tagClass;
    return succeed(minor);
}

OM_uint32 gssp_set_flags(OM_uint32* minor, gssp_encoding_t node, uint32_t flags) {
    if (!valid(node)) {
        return badArgument(minor);
    }
    // Stored as given, with no check of the bits.
    node->flags = flags;
    return succeed(minor);
}

OM_uint32 gssp_get_flags(OM_uint32* minor, gssp_encoding_t node, uint32_t* flags) {
    if (!valid(node) || flags == nullptr) {
        return badArgument(minor);
    }
    *flags = node->flags;
    return succeed(minor);
}
