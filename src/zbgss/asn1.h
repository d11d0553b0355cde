// The ASN.1 item coder with which mechanisms build and read token bodies as nested tagged
// sequences of typed items, on top of the DER tree coder. Every token of the system uses
// private-class tags with implicit tagging. The calls return a minor status directly
// (ZBGSS_MINOR_SUCCESS on success).
//
// Writing: open a handle, start the outer sequence, put items and nested sequences, stop the
// sequences in reverse order, and close the handle to receive the token.
// Reading: open a decode handle on the token (it is the root node), enter the top sequence,
// then take items and nested sequences from the node of the sequence they sit in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zbgss/der.h"

// ASN.1 universal types.
enum gsspasn_encoding_type_t : int {
    GSSPASN_TYPE_INTEGER = 2,
    GSSPASN_TYPE_OCTET_STRING = 4,
    GSSPASN_TYPE_OID = 6,
    GSSPASN_TYPE_ENUM = 10,
    GSSPASN_TYPE_UTF8String = 12,
    GSSPASN_TYPE_SEQUENCE = 16,
    GSSPASN_TYPE_IA5String = 22,
};

// Item types of the library, with the value a caller passes (put) or receives (get):
//   INT16 int16_t, INT32 int32_t, INT64 int64_t, BYTE and ENUM int8_t;
//   BUFFER zbgss_buffer_desc (get: a new copy); OID zbgss_OID_desc (get: new contents);
//   STR const char* NUL-terminated (put) / char* newly allocated (get, through a char**).
enum gsspasn_zbgss_type_t : int {
    GSSPASN_ZBGSS_TYPE_INT16 = 1,
    GSSPASN_ZBGSS_TYPE_INT32 = 2,
    GSSPASN_ZBGSS_TYPE_INT64 = 3,
    GSSPASN_ZBGSS_TYPE_BUFFER = 4,
    GSSPASN_ZBGSS_TYPE_OID = 5,
    GSSPASN_ZBGSS_TYPE_STR = 6,
    GSSPASN_ZBGSS_TYPE_BYTE = 7,
    GSSPASN_ZBGSS_TYPE_ENUM = 8,
};

inline constexpr int GSSPASN_STACK_LEVELS = 11;
inline constexpr int GSSPASN_MAX_NESTING = 10;

struct gsspasn_internal_handle {
    gssp_encoding_t enc_handle;        // the level's outer node
    gssp_encoding_t inner_enc_handle;  // the inner universal SEQUENCE in explicit tagging
    uint32_t seq_id;                   // the level's tag
    int isOpen;
};

struct gsspasn_encoding {
    gsspasn_internal_handle stack[GSSPASN_STACK_LEVELS];
    int top;  // -1: nothing started
    int tagging;
    int encodingClass;
};
using gsspasn_encoding_t = gsspasn_encoding*;

// A decode handle is the node of a loaded tree (the root, or a sequence handed out).
using gsspasn_decoding_t = gssp_encoding_t;

OM_uint32 gsspasn_open_encode_handle(gsspasn_encoding_t* handle);
OM_uint32 gsspasn_set_encode_tagging(gsspasn_encoding_t handle, int tagging);
OM_uint32 gsspasn_get_encode_tagging(gsspasn_encoding_t handle, int* tagging);
OM_uint32 gsspasn_set_encode_class(gsspasn_encoding_t handle, int encoding_class);
OM_uint32 gsspasn_get_encode_class(gsspasn_encoding_t handle, int* encoding_class);
OM_uint32 gsspasn_start_encode_sequence(gsspasn_encoding_t handle, uint32_t tag);
OM_uint32 gsspasn_put_encode_item(gsspasn_encoding_t handle, uint32_t tag, int type, const void* value);
OM_uint32 gsspasn_stop_encode_sequence(gsspasn_encoding_t handle, uint32_t tag);
// With a token: the root must be started and closed, no nested sequence open. The handle
// and all its nodes are freed in every other case too, and *handle becomes null.
OM_uint32 gsspasn_close_encode_handle(gsspasn_encoding_t* handle, zbgss_buffer_desc* token);

OM_uint32 gsspasn_open_decode_handle(gsspasn_decoding_t* handle, const zbgss_buffer_desc* token);
OM_uint32 gsspasn_set_decode_tagging(gsspasn_decoding_t handle, int tagging);
OM_uint32 gsspasn_get_decode_tagging(gsspasn_decoding_t handle, int* tagging);
OM_uint32 gsspasn_get_decode_class(gsspasn_decoding_t handle, int* encoding_class);
OM_uint32 gsspasn_get_top_decode_sequence(gsspasn_decoding_t handle, uint32_t tag, gsspasn_decoding_t* child,
                                          size_t* count);
// The first nested sequence with the tag not handed out before; repeated calls give the
// following ones.
OM_uint32 gsspasn_get_decode_sequence(gsspasn_decoding_t handle, uint32_t tag, gsspasn_decoding_t* child,
                                      size_t* count);
OM_uint32 gsspasn_get_decode_item(gsspasn_decoding_t handle, uint32_t tag, int type, void* value);
OM_uint32 gsspasn_close_decode_handle(gsspasn_decoding_t* handle);

OM_uint32 gsspasn_set_flags(gsspasn_decoding_t handle, uint32_t flags);
OM_uint32 gsspasn_get_flags(gsspasn_decoding_t handle, uint32_t* flags);

// The universal type an item type is written as, and back (0 when there is none).
int gsspasn_convert_to_asn_type(int zbgss_type);
int gsspasn_convert_to_zbgss_type(int asn_type);
