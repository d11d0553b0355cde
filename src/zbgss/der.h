// The DER tree coder of the security library: a tree of tagged nodes written as definite-
// length BER/DER bytes and read back. Tokens are built by appending nodes to constructed
// parents; a node that has been appended belongs to its parent and is deleted with it.
// Reading is bounded: nesting depth, tag size and length-of-length are capped, every length
// must fit inside what remains, and any failure deletes what was built.
//
// Every operation returns a major status and writes a minor (ZBGSS_MINOR_BAD_ARGUMENT for a
// bad node or bad input unless noted).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zbgss/zbgss_types.h"

enum gssp_encoding_class : int {
    GSSP_ENC_UNIVERSAL = 0,
    GSSP_ENC_APPLICATION = 1,
    GSSP_ENC_CONTEXT_SPECIFIC = 2,
    GSSP_ENC_PRIVATE = 3,
};

enum gssp_tagging : int {
    GSSP_TAGGING_IMPLICIT = 0,
    GSSP_TAGGING_EXPLICIT = 1,
};

inline constexpr uint32_t GSSP_ENCODING_MARKER = 0x13579bdf;
inline constexpr uint32_t GSSP_ENCODING_DELETED = 0xeca86420;
// flags: a sequence that the ASN.1 reader has handed out.
inline constexpr uint32_t GSSP_ENCODING_FLAG_HANDED_OUT = 1;

// Nesting deeper than this is refused when reading; no token of the system comes close.
inline constexpr int GSSP_MAX_DECODE_DEPTH = 32;

// One node. `tagClass` holds the identifier's class (0-3).
struct gssp_encoding {
    uint32_t leader;
    bool isParented;
    bool isConstructed;
    int tagClass;
    uint32_t tag;
    zbgss_buffer_desc dataBuffer;    // contents octets
    zbgss_buffer_desc headerBuffer;  // identifier and length octets, once computed
    size_t maxChildren;
    size_t nChildren;
    gssp_encoding** childEncodings;  // grown 10 at a time
    uint32_t trailer;
    int tagging;
    uint32_t flags;
};
using gssp_encoding_t = gssp_encoding*;

OM_uint32 gssp_create_constructed_encoding(OM_uint32* minor, int tag_class, uint32_t tag, gssp_encoding_t* node);
OM_uint32 gssp_create_primitive_encoding(OM_uint32* minor, int tag_class, uint32_t tag,
                                         const zbgss_buffer_desc* contents, gssp_encoding_t* node);
// Minimal two's-complement contents, 1 to 8 bytes.
OM_uint32 gssp_create_integer_encoding(OM_uint32* minor, int tag_class, uint32_t tag, int64_t value,
                                       gssp_encoding_t* node);
OM_uint32 gssp_create_boolean_encoding(OM_uint32* minor, int tag_class, uint32_t tag, int value,
                                       gssp_encoding_t* node);

// Appends a child to a constructed parent whose contents have not been computed yet.
OM_uint32 gssp_append_encoding(OM_uint32* minor, gssp_encoding_t child, gssp_encoding_t parent);
OM_uint32 gssp_append_primitive_encoding(OM_uint32* minor, int tag_class, uint32_t tag,
                                         const zbgss_buffer_desc* contents, gssp_encoding_t parent);
OM_uint32 gssp_append_boolean_encoding(OM_uint32* minor, int tag_class, uint32_t tag, int value,
                                       gssp_encoding_t parent);

// The node's identifier, length and contents as a new buffer. A constructed node's contents
// are computed from its children on first use and kept; nothing can be appended afterwards.
OM_uint32 gssp_get_encoding(OM_uint32* minor, gssp_encoding_t node, zbgss_buffer_desc* bytes);
// Parses one element with all nested elements into a new tree; bytes after it are ignored.
OM_uint32 gssp_load_encoding(OM_uint32* minor, const zbgss_buffer_desc* bytes, gssp_encoding_t* node);
// Deletes a node that has no parent, with all its children.
OM_uint32 gssp_delete_encoding(OM_uint32* minor, gssp_encoding_t node);

OM_uint32 gssp_get_encoding_identifier(OM_uint32* minor, gssp_encoding_t node, int* tag_class, uint32_t* tag,
                                       int* constructed);
OM_uint32 gssp_get_encoding_child_count(OM_uint32* minor, gssp_encoding_t node, size_t* count);
OM_uint32 gssp_get_encoding_child(OM_uint32* minor, gssp_encoding_t node, size_t index, gssp_encoding_t* child);
OM_uint32 gssp_get_encoding_data(OM_uint32* minor, gssp_encoding_t node, zbgss_buffer_desc* data);
// Big-endian two's complement of at most 8 significant bytes, sign-extended.
OM_uint32 gssp_get_encoding_data_as_int(OM_uint32* minor, gssp_encoding_t node, int64_t* value);
OM_uint32 gssp_get_encoding_data_as_boolean(OM_uint32* minor, gssp_encoding_t node, int* value);

OM_uint32 gssp_set_tagging(OM_uint32* minor, gssp_encoding_t node, int tagging);
OM_uint32 gssp_get_tagging(OM_uint32* minor, gssp_encoding_t node, int* tagging);
OM_uint32 gssp_get_class(OM_uint32* minor, gssp_encoding_t node, int* tag_class);
OM_uint32 gssp_set_flags(OM_uint32* minor, gssp_encoding_t node, uint32_t flags);
OM_uint32 gssp_get_flags(OM_uint32* minor, gssp_encoding_t node, uint32_t* flags);
