// ASN.1 item coder over the DER tree coder. In implicit tagging a sequence is a constructed
// element of the handle's class and the item's tag, and an item a primitive element holding
// the value's contents. In explicit tagging a sequence wraps one universal SEQUENCE and an
// item wraps one universal element of its ASN.1 type.
#include "zbgss/asn1.h"

#include <cstring>

#include "zbgss/gssp_helpers.h"

namespace {

// Accepts 1 through 8, which covers every item type of the enum.
bool validItemType(int type) { return type >= GSSPASN_ZBGSS_TYPE_INT16 && type <= GSSPASN_ZBGSS_TYPE_ENUM; }

// BYTE and ENUM are written as integers too; only BUFFER, OID and STR copy raw contents.
bool isIntegerType(int type) {
    return type == GSSPASN_ZBGSS_TYPE_INT16 || type == GSSPASN_ZBGSS_TYPE_INT32 || type == GSSPASN_ZBGSS_TYPE_INT64 ||
           type == GSSPASN_ZBGSS_TYPE_BYTE || type == GSSPASN_ZBGSS_TYPE_ENUM;
}

// Widens to int64_t with the sign kept; BYTE and ENUM both fall to the default and are read as
// int8_t, so -3 stays -3.
int64_t integerValue(int type, const void* value) {
    switch (type) {
        case GSSPASN_ZBGSS_TYPE_INT16: return *static_cast<const int16_t*>(value);
        case GSSPASN_ZBGSS_TYPE_INT32: return *static_cast<const int32_t*>(value);
        case GSSPASN_ZBGSS_TYPE_INT64: return *static_cast<const int64_t*>(value);
        default: return *static_cast<const int8_t*>(value);
    }
}

// A primitive node of class and tag holding the value in the form of its type.
OM_uint32 createValueNode(int tag_class, uint32_t tag, int type, const void* value, gssp_encoding_t* node) {
    OM_uint32 minor = ZBGSS_MINOR_SUCCESS;
    if (isIntegerType(type)) {
        gssp_create_integer_encoding(&minor, tag_class, tag, integerValue(type, value), node);
        return minor;
    }
    zbgss_buffer_desc contents{};
    // BUFFER contents are the caller's buffer as given; nothing is copied until the node is
    // created.
    if (type == GSSPASN_ZBGSS_TYPE_BUFFER) {
        contents = *static_cast<const zbgss_buffer_desc*>(value);
    } else if (type == GSSPASN_ZBGSS_TYPE_OID) {
        const auto* oid = static_cast<const zbgss_OID_desc*>(value);
        // The OID's element bytes become the contents as they stand.
        contents = {oid->length, oid->elements};
    } else {
        // For STR the value is the char pointer itself, not a char**, and its length comes from
        // strlen, so "abc" gives three content bytes and the terminating NUL is not written.
        const char* text = static_cast<const char*>(value);
        contents = {std::strlen(text), const_cast<char*>(text)};
    }
    gssp_create_primitive_encoding(&minor, tag_class, tag, &contents, node);
    return minor;
}

// Appends child to parent, deleting the child when that fails.
OM_uint32 appendOrDelete(gssp_encoding_t child, gssp_encoding_t parent) {
    // When this returns anything but success the child no longer exists, so the caller must
    // neither use nor delete it.
    OM_uint32 minor = ZBGSS_MINOR_SUCCESS;
    if (ZBGSS_ERROR(gssp_append_encoding(&minor, child, parent))) {
        gssp_delete_encoding(nullptr, child);
    }
    return minor;
}

// The node into which a level's items and nested sequences go.
gssp_encoding_t levelTarget(const gsspasn_internal_handle& level) {
    // Only explicit levels have an inner node; in implicit tagging inner_enc_handle stays null and
    // the outer node takes the children.
    return level.inner_enc_handle != nullptr ? level.inner_enc_handle : level.enc_handle;
}

// A null node fails; otherwise a node passes when either its leader or its trailer holds the
// marker.
bool valid(const gssp_encoding* node) {
    return node != nullptr && (node->leader == GSSP_ENCODING_MARKER || node->trailer == GSSP_ENCODING_MARKER);
}

// What an element of a loaded tree is, under the tagging the reader assumes.
struct Examined {
    int asnType = 0;
    gssp_encoding_t content = nullptr;  // items sit in it (sequence), or it holds the value
};

OM_uint32 examine(gssp_encoding_t node, int tagging, Examined& out) {
    // Implicit tagging carries no universal type, so constructed means sequence and a primitive is
    // reported as OCTET STRING; the node itself holds the value.
    if (tagging == GSSP_TAGGING_IMPLICIT) {
        out.asnType = node->isConstructed ? GSSPASN_TYPE_SEQUENCE : GSSPASN_TYPE_OCTET_STRING;
        out.content = node;
        return ZBGSS_MINOR_SUCCESS;
    }
    // An explicit element must be a private-class constructed node with exactly one universal
    // child; its asnType is that child's tag, so a wrapped INTEGER gives 2.
    if (node->tagClass != GSSP_ENC_PRIVATE || !node->isConstructed || node->nChildren != 1 ||
        node->childEncodings[0]->tagClass != GSSP_ENC_UNIVERSAL) {
        return ZBGSS_MINOR_ASN_BAD_CLASS;
    }
    out.content = node->childEncodings[0];
    out.asnType = static_cast<int>(out.content->tag);
    return ZBGSS_MINOR_SUCCESS;
}

// Examines a node that must be a sequence; its items are out.content's children.
OM_uint32 examineSequence(gssp_encoding_t node, Examined& out) {
    // The node's own tagging field is used: it is set for the root when the handle is opened and
    // copied to each nested sequence when it is handed out.
    const OM_uint32 minor = examine(node, node->tagging, out);
    if (minor != ZBGSS_MINOR_SUCCESS) {
        return minor;
    }
    // In explicit tagging the inner tag must be 16 and the inner node constructed too; a primitive
    // universal node tagged 16 is rejected.
    if (out.asnType != GSSPASN_TYPE_SEQUENCE || !out.content->isConstructed) {
        return ZBGSS_MINOR_ASN_NOT_SEQUENCE;
    }
    return ZBGSS_MINOR_SUCCESS;
}

// Used only when reading explicit tokens. BUFFER accepts any universal type and receives its raw
// contents; ENUM takes INTEGER or ENUMERATED; the other integer types take only INTEGER; STR takes
// UTF8String but not IA5String.
bool typeFits(int type, int asn_type) {
    switch (type) {
        case GSSPASN_ZBGSS_TYPE_BUFFER: return true;
        case GSSPASN_ZBGSS_TYPE_OID: return asn_type == GSSPASN_TYPE_OID;
        case GSSPASN_ZBGSS_TYPE_STR: return asn_type == GSSPASN_TYPE_UTF8String;
        case GSSPASN_ZBGSS_TYPE_ENUM: return asn_type == GSSPASN_TYPE_ENUM || asn_type == GSSPASN_TYPE_INTEGER;
        default: return asn_type == GSSPASN_TYPE_INTEGER;
    }
}

// A constructed node can never be an item, whatever the requested type.
OM_uint32 convertItem(gssp_encoding_t value_node, int type, void* value) {
    if (value_node->isConstructed) {
        return ZBGSS_MINOR_ASN_TYPE_MISMATCH;
    }
    if (isIntegerType(type)) {
        int64_t number = 0;
        if (ZBGSS_ERROR(gssp_get_encoding_data_as_int(nullptr, value_node, &number))) {
            return ZBGSS_MINOR_ASN_TYPE_MISMATCH;
        }
        switch (type) {
            // The decoded int64_t is narrowed to the item's width by a plain cast.
            case GSSPASN_ZBGSS_TYPE_INT16: *static_cast<int16_t*>(value) = static_cast<int16_t>(number); break;
            case GSSPASN_ZBGSS_TYPE_INT32: *static_cast<int32_t*>(value) = static_cast<int32_t>(number); break;
            case GSSPASN_ZBGSS_TYPE_INT64: *static_cast<int64_t*>(value) = number; break;
            default: *static_cast<int8_t*>(value) = static_cast<int8_t>(number); break;
        }
        return ZBGSS_MINOR_SUCCESS;
    }
    const zbgss_buffer_desc& data = value_node->dataBuffer;
    if (type == GSSPASN_ZBGSS_TYPE_BUFFER) {
        OM_uint32 minor = ZBGSS_MINOR_SUCCESS;
        // The caller receives a new copy and owns it.
        gssp_duplicate_buffer(&minor, &data, static_cast<zbgss_buffer_desc*>(value));
        return minor;
    }
    if (type == GSSPASN_ZBGSS_TYPE_OID) {
        auto* oid = static_cast<zbgss_OID_desc*>(value);
        oid->length = 0;
        oid->elements = nullptr;
        // The OID is emptied first, so each failing path below leaves length 0 and null elements;
        // contents whose length does not fit OM_uint32 are refused.
        if (data.length > UINT32_MAX) {
            return ZBGSS_MINOR_ASN_TYPE_MISMATCH;
        }
        if (data.length != 0) {
            oid->elements = zbgss_alloc(data.length);
            if (oid->elements == nullptr) {
                return ZBGSS_MINOR_NO_MEMORY;
            }
            std::memcpy(oid->elements, data.value, data.length);
        }
        oid->length = static_cast<OM_uint32>(data.length);
        return ZBGSS_MINOR_SUCCESS;
    }
    // For STR the value is a char** and the allocation is one byte longer than the contents.
    auto** text = static_cast<char**>(value);
    *text = static_cast<char*>(zbgss_alloc(data.length + 1));
    if (*text == nullptr) {
        return ZBGSS_MINOR_NO_MEMORY;
    }
    // The copy is skipped for empty contents, where the loaded buffer may have no data pointer.
    if (data.length != 0) {
        std::memcpy(*text, data.value, data.length);
    }
    return ZBGSS_MINOR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing.

OM_uint32 gsspasn_open_encode_handle(gsspasn_encoding_t* handle) {
    // Defaults are implicit tagging and private class; top -1 means no sequence is started. The
    // stack levels are left as allocated, and start writes each level whole before it is used.
    if (handle == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    *handle = static_cast<gsspasn_encoding_t>(zbgss_alloc(sizeof(gsspasn_encoding)));
    if (*handle == nullptr) {
        return ZBGSS_MINOR_NO_MEMORY;
    }
    (*handle)->top = -1;
    (*handle)->tagging = GSSP_TAGGING_IMPLICIT;
    (*handle)->encodingClass = GSSP_ENC_PRIVATE;
    return ZBGSS_MINOR_SUCCESS;
}

OM_uint32 gsspasn_set_encode_tagging(gsspasn_encoding_t handle, int tagging) {
    // The setting applies only to sequences and items created after this call.
    if (handle == nullptr || (tagging != GSSP_TAGGING_IMPLICIT && tagging != GSSP_TAGGING_EXPLICIT)) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    handle->tagging = tagging;
    return ZBGSS_MINOR_SUCCESS;
}

OM_uint32 gsspasn_get_encode_tagging(gsspasn_encoding_t handle, int* tagging) {
    if (handle == nullptr || tagging == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    *tagging = handle->tagging;
    return ZBGSS_MINOR_SUCCESS;
}

OM_uint32 gsspasn_set_encode_class(gsspasn_encoding_t handle, int encoding_class) {
    // Any class from UNIVERSAL to PRIVATE is accepted; it applies to sequences started and items
    // put afterwards.
    if (handle == nullptr || encoding_class < GSSP_ENC_UNIVERSAL || encoding_class > GSSP_ENC_PRIVATE) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    handle->encodingClass = encoding_class;
    return ZBGSS_MINOR_SUCCESS;
}

OM_uint32 gsspasn_get_encode_class(gsspasn_encoding_t handle, int* encoding_class) {
    if (handle == nullptr || encoding_class == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    *encoding_class = handle->encodingClass;
    return ZBGSS_MINOR_SUCCESS;
}

OM_uint32 gsspasn_start_encode_sequence(gsspasn_encoding_t handle, uint32_t tag) {
    if (handle == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    // At most GSSPASN_MAX_NESTING levels: with top at 9, 9 + 1 >= 10 refuses an eleventh, though
    // the stack has one slot more.
    if (handle->top + 1 >= GSSPASN_MAX_NESTING) {
        return ZBGSS_MINOR_ASN_STACK_FULL;
    }
    // Nothing can start inside a level already stopped, which after the root is stopped means
    // nothing at all.
    if (handle->top >= 0 && !handle->stack[handle->top].isOpen) {
        return ZBGSS_MINOR_ASN_NO_SEQUENCE;
    }
    gsspasn_internal_handle level{};
    level.seq_id = tag;
    OM_uint32 minor = ZBGSS_MINOR_SUCCESS;
    // The new level is not linked to its parent here; stop appends it, so until then it is a
    // separate tree.
    if (ZBGSS_ERROR(gssp_create_constructed_encoding(&minor, handle->encodingClass, tag, &level.enc_handle))) {
        return minor;
    }
    // Explicit tagging adds a universal SEQUENCE inside the outer node, and the level's items go
    // into it.
    if (handle->tagging == GSSP_TAGGING_EXPLICIT) {
        if (ZBGSS_ERROR(gssp_create_constructed_encoding(&minor, GSSP_ENC_UNIVERSAL, GSSPASN_TYPE_SEQUENCE,
                                                         &level.inner_enc_handle))) {
            gssp_delete_encoding(nullptr, level.enc_handle);
            return minor;
        }
        minor = appendOrDelete(level.inner_enc_handle, level.enc_handle);
        if (minor != ZBGSS_MINOR_SUCCESS) {
            // appendOrDelete has already deleted the inner node, so only the outer one is left to
            // delete.
            gssp_delete_encoding(nullptr, level.enc_handle);
            return minor;
        }
    }
    level.isOpen = 1;
    // The level is pushed only once all its nodes exist, so a failure above leaves the stack as it
    // was.
    handle->stack[++handle->top] = level;
    return ZBGSS_MINOR_SUCCESS;
}

OM_uint32 gsspasn_put_encode_item(gsspasn_encoding_t handle, uint32_t tag, int type, const void* value) {
    // The value is read according to type, so it must point at the C type the header lists for it.
    if (handle == nullptr || !validItemType(type) || value == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    if (handle->top < 0 || !handle->stack[handle->top].isOpen) {
        return ZBGSS_MINOR_ASN_NO_SEQUENCE;
    }
    gssp_encoding_t target = levelTarget(handle->stack[handle->top]);
    gssp_encoding_t item = nullptr;
    OM_uint32 minor = ZBGSS_MINOR_SUCCESS;
    // Implicit: one primitive node of the handle's class and the item's tag holds the value.
    if (handle->tagging == GSSP_TAGGING_IMPLICIT) {
        minor = createValueNode(handle->encodingClass, tag, type, value, &item);
        if (minor != ZBGSS_MINOR_SUCCESS) {
            return minor;
        }
        return appendOrDelete(item, target);
    }
    // Explicit: a constructed node of the handle's class and the item's tag wraps one universal
    // node whose tag comes from the item type, so INT32 is wrapped as INTEGER 2.
    if (ZBGSS_ERROR(gssp_create_constructed_encoding(&minor, handle->encodingClass, tag, &item))) {
        return minor;
    }
    gssp_encoding_t inner = nullptr;
    minor = createValueNode(GSSP_ENC_UNIVERSAL, static_cast<uint32_t>(gsspasn_convert_to_asn_type(type)), type, value,
                            &inner);
    if (minor == ZBGSS_MINOR_SUCCESS) {
        minor = appendOrDelete(inner, item);
    }
    // If the inner append failed, appendOrDelete already deleted the inner node, so only the
    // wrapper is deleted here.
    if (minor != ZBGSS_MINOR_SUCCESS) {
        gssp_delete_encoding(nullptr, item);
        return minor;
    }
    return appendOrDelete(item, target);
}

OM_uint32 gsspasn_stop_encode_sequence(gsspasn_encoding_t handle, uint32_t tag) {
    if (handle == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    if (handle->top < 0 || !handle->stack[handle->top].isOpen) {
        return ZBGSS_MINOR_ASN_NO_SEQUENCE;
    }
    gsspasn_internal_handle& level = handle->stack[handle->top];
    // The tag must be the one the level was started with, which catches stops out of order.
    if (level.seq_id != tag) {
        return ZBGSS_MINOR_ASN_TAG_MISMATCH;
    }
    // Only the root stays on the stack, marked stopped, so close can still serialise it.
    if (handle->top == 0) {
        level.isOpen = 0;  // the root stays until the handle is closed
        return ZBGSS_MINOR_SUCCESS;
    }
    OM_uint32 minor = ZBGSS_MINOR_SUCCESS;
    // The level joins its parent's target only now; a failed append leaves it on the stack, to be
    // deleted at close.
    if (ZBGSS_ERROR(gssp_append_encoding(&minor, level.enc_handle, levelTarget(handle->stack[handle->top - 1])))) {
        return minor;
    }
    // The popped slot is reset so it no longer points at a node that now belongs to the parent.
    level = gsspasn_internal_handle{};
    --handle->top;
    return ZBGSS_MINOR_SUCCESS;
}

OM_uint32 gsspasn_close_encode_handle(gsspasn_encoding_t* handle, zbgss_buffer_desc* token) {
    if (handle == nullptr || *handle == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    gsspasn_encoding& encoder = **handle;
    OM_uint32 result = ZBGSS_MINOR_SUCCESS;
    // Without a token, the handle and all its levels are freed and success is returned.
    if (token != nullptr) {
        token->length = 0;
        token->value = nullptr;
        if (encoder.top != 0 || encoder.stack[0].isOpen) {
            return ZBGSS_MINOR_ASN_TAG_MISMATCH;
        }
        // Serialises the root tree into the token; its status becomes the result, and the nodes
        // are freed below either way.
        gssp_get_encoding(&result, encoder.stack[0].enc_handle, token);
    }
    // Sequences never stopped are not part of the tree yet: delete them one by one.
    for (int level = encoder.top; level >= 0; --level) {
        gssp_delete_encoding(nullptr, encoder.stack[level].enc_handle);
    }
    zbgss_free(*handle);
    *handle = nullptr;
    return result;
}

// ---------------------------------------------------------------------------------------
// Reading.

OM_uint32 gsspasn_open_decode_handle(gsspasn_decoding_t* handle, const zbgss_buffer_desc* token) {
    // The decode handle is the loaded root node itself, and *handle stays null on every failure.
    if (handle == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    *handle = nullptr;
    gssp_encoding_t root = nullptr;
    OM_uint32 minor = ZBGSS_MINOR_SUCCESS;
    if (ZBGSS_ERROR(gssp_load_encoding(&minor, token, &root))) {
        return minor;
    }
    if (!root->isConstructed) {
        gssp_delete_encoding(nullptr, root);
        return ZBGSS_MINOR_ASN_NOT_SEQUENCE;
    }
    // A root with tag 0 must be private class; roots with other tags are accepted in any class.
    if (root->tag == 0 && root->tagClass != GSSP_ENC_PRIVATE) {
        gssp_delete_encoding(nullptr, root);
        return ZBGSS_MINOR_ASN_BAD_CLASS;
    }
    // The tagging is guessed from the shape: a single constructed child of universal or
    // context-specific class means explicit. An implicit root whose only item is such a nested
    // sequence would be read as explicit; set_decode_tagging overrides the guess.
    const bool explicit_tagging =
        root->nChildren == 1 && root->childEncodings[0]->isConstructed &&
        (root->childEncodings[0]->tagClass == GSSP_ENC_UNIVERSAL ||
         root->childEncodings[0]->tagClass == GSSP_ENC_CONTEXT_SPECIFIC);
    root->tagging = explicit_tagging ? GSSP_TAGGING_EXPLICIT : GSSP_TAGGING_IMPLICIT;
    *handle = root;
    return ZBGSS_MINOR_SUCCESS;
}

OM_uint32 gsspasn_set_decode_tagging(gsspasn_decoding_t handle, int tagging) {
    if (!valid(handle) || (tagging != GSSP_TAGGING_IMPLICIT && tagging != GSSP_TAGGING_EXPLICIT)) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    // This changes only this node; sequences handed out later copy the tagging of the sequence
    // they are taken from.
    handle->tagging = tagging;
    return ZBGSS_MINOR_SUCCESS;
}

OM_uint32 gsspasn_get_decode_tagging(gsspasn_decoding_t handle, int* tagging) {
    if (!valid(handle) || tagging == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    *tagging = handle->tagging;
    return ZBGSS_MINOR_SUCCESS;
}

// The class is the node's own tag class, not the handle's encoding setting.
OM_uint32 gsspasn_get_decode_class(gsspasn_decoding_t handle, int* encoding_class) {
    if (!valid(handle) || encoding_class == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    *encoding_class = handle->tagClass;
    return ZBGSS_MINOR_SUCCESS;
}

// The root is handed back as the child; count is its number of items, which in explicit tagging
// are the children of the inner SEQUENCE.
OM_uint32 gsspasn_get_top_decode_sequence(gsspasn_decoding_t handle, uint32_t tag, gsspasn_decoding_t* child,
                                          size_t* count) {
    if (!valid(handle) || child == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    Examined root;
    const OM_uint32 minor = examineSequence(handle, root);
    if (minor != ZBGSS_MINOR_SUCCESS) {
        return minor;
    }
    // The shape is checked before the tag, so a root that is not a sequence reports that error
    // even when the tag also differs.
    if (handle->tag != tag) {
        return ZBGSS_MINOR_ASN_TAG_NOT_FOUND;
    }
    *child = handle;
    if (count != nullptr) {
        *count = root.content->nChildren;
    }
    return ZBGSS_MINOR_SUCCESS;
}

// Searches only the direct items of this sequence, in token order.
OM_uint32 gsspasn_get_decode_sequence(gsspasn_decoding_t handle, uint32_t tag, gsspasn_decoding_t* child,
                                      size_t* count) {
    if (!valid(handle) || child == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    Examined current;
    OM_uint32 minor = examineSequence(handle, current);
    if (minor != ZBGSS_MINOR_SUCCESS) {
        return minor;
    }
    for (size_t i = 0; i < current.content->nChildren; ++i) {
        gssp_encoding_t element = current.content->childEncodings[i];
        if (element->tag != tag) {
            continue;
        }
        // The child inherits the parent's tagging before it is examined; an element with the tag
        // that is not a sequence ends the search with an error instead of being skipped.
        element->tagging = handle->tagging;
        Examined nested;
        minor = examineSequence(element, nested);
        if (minor != ZBGSS_MINOR_SUCCESS) {
            return minor;
        }
        // The mark is never cleared, so with two sequences tagged 5 the first call gives the
        // first, the second the second, and a third reports the tag not found.
        if ((element->flags & GSSP_ENCODING_FLAG_HANDED_OUT) != 0) {
            continue;
        }
        element->flags |= GSSP_ENCODING_FLAG_HANDED_OUT;
        *child = element;
        if (count != nullptr) {
            *count = nested.content->nChildren;
        }
        return ZBGSS_MINOR_SUCCESS;
    }
    return ZBGSS_MINOR_ASN_TAG_NOT_FOUND;
}

// Unlike sequences, items carry no handed-out mark, so repeated calls with the same tag return the
// same first item.
OM_uint32 gsspasn_get_decode_item(gsspasn_decoding_t handle, uint32_t tag, int type, void* value) {
    if (!valid(handle) || value == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    Examined current;
    OM_uint32 minor = examineSequence(handle, current);
    if (minor != ZBGSS_MINOR_SUCCESS) {
        return minor;
    }
    // The item type is checked only after the handle is known to be a sequence, so a bad handle
    // reports its shape error first.
    if (!validItemType(type)) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    for (size_t i = 0; i < current.content->nChildren; ++i) {
        gssp_encoding_t element = current.content->childEncodings[i];
        if (element->tag != tag) {
            continue;
        }
        Examined item;
        minor = examine(element, handle->tagging, item);
        if (minor != ZBGSS_MINOR_SUCCESS) {
            return minor;
        }
        // A nested sequence carrying the tag stops the search rather than being skipped.
        if (item.asnType == GSSPASN_TYPE_SEQUENCE) {
            return ZBGSS_MINOR_ASN_NOT_ITEM;
        }
        // In implicit tagging no type is recorded, so any primitive element is converted as the
        // requested type.
        if (handle->tagging == GSSP_TAGGING_EXPLICIT && !typeFits(type, item.asnType)) {
            return ZBGSS_MINOR_ASN_TYPE_MISMATCH;
        }
        return convertItem(item.content, type, value);
    }
    return ZBGSS_MINOR_ASN_TAG_NOT_FOUND;
}

// Returns the status of deleting the node; *handle is cleared whatever that status is.
OM_uint32 gsspasn_close_decode_handle(gsspasn_decoding_t* handle) {
    if (handle == nullptr || *handle == nullptr) {
        return ZBGSS_MINOR_BAD_ARGUMENT;
    }
    OM_uint32 minor = ZBGSS_MINOR_SUCCESS;
    gssp_delete_encoding(&minor, *handle);
    *handle = nullptr;
    return minor;
}

// Passes the flags to the tree coder and returns its minor status.
OM_uint32 gsspasn_set_flags(gsspasn_decoding_t handle, uint32_t flags) {
    OM_uint32 minor = ZBGSS_MINOR_SUCCESS;
    gssp_set_flags(&minor, handle, flags);
    return minor;
}

// Reads the flags through the tree coder and returns its minor status.
OM_uint32 gsspasn_get_flags(gsspasn_decoding_t handle, uint32_t* flags) {
    OM_uint32 minor = ZBGSS_MINOR_SUCCESS;
    gssp_get_flags(&minor, handle, flags);
    return minor;
}

// Gives the universal tag of the inner node an explicit item is written with; unknown item types
// give 0.
int gsspasn_convert_to_asn_type(int zbgss_type) {
    switch (zbgss_type) {
        case GSSPASN_ZBGSS_TYPE_INT16:
        case GSSPASN_ZBGSS_TYPE_INT32:
        case GSSPASN_ZBGSS_TYPE_INT64:
        case GSSPASN_ZBGSS_TYPE_BYTE: return GSSPASN_TYPE_INTEGER;
        case GSSPASN_ZBGSS_TYPE_ENUM: return GSSPASN_TYPE_ENUM;
        case GSSPASN_ZBGSS_TYPE_BUFFER: return GSSPASN_TYPE_OCTET_STRING;
        case GSSPASN_ZBGSS_TYPE_OID: return GSSPASN_TYPE_OID;
        case GSSPASN_ZBGSS_TYPE_STR: return GSSPASN_TYPE_UTF8String;
        default: return 0;
    }
}

// INTEGER maps to the widest integer type, and both string types map to STR, so IA5String comes
// back from convert_to_asn_type as UTF8String.
int gsspasn_convert_to_zbgss_type(int asn_type) {
    switch (asn_type) {
        case GSSPASN_TYPE_INTEGER: return GSSPASN_ZBGSS_TYPE_INT64;
        case GSSPASN_TYPE_ENUM: return GSSPASN_ZBGSS_TYPE_ENUM;
        case GSSPASN_TYPE_OCTET_STRING: return GSSPASN_ZBGSS_TYPE_BUFFER;
        case GSSPASN_TYPE_OID: return GSSPASN_ZBGSS_TYPE_OID;
        case GSSPASN_TYPE_UTF8String:
        case GSSPASN_TYPE_IA5String: return GSSPASN_ZBGSS_TYPE_STR;
        default: return 0;
    }
}
