// Feeds arbitrary bytes to the DER tree reader and the ASN.1 item reader. Whatever loads
// must re-encode without trouble, and walking it as a token must stay inside the tree.
#include <cstddef>
#include <cstdint>

#include "zbgss/asn1.h"
#include "zbgss/gssp_helpers.h"

namespace {

// Bounds the recursion: depth starts at 0 and the check runs before any read, so at most
// GSSP_MAX_DECODE_DEPTH + 1 levels of nested sequences are walked.
void walk(gsspasn_decoding_t sequence, int depth) {
    if (depth > GSSP_MAX_DECODE_DEPTH) {
        return;
    }
    // Each of tags 0 to 7 is read as an integer, a buffer and a string; the results are ignored,
    // and a buffer or string is released only when its read succeeded.
    for (uint32_t tag = 0; tag < 8; ++tag) {
        int64_t number = 0;
        gsspasn_get_decode_item(sequence, tag, GSSPASN_ZBGSS_TYPE_INT64, &number);
        zbgss_buffer_desc bytes{};
        if (gsspasn_get_decode_item(sequence, tag, GSSPASN_ZBGSS_TYPE_BUFFER, &bytes) == ZBGSS_MINOR_SUCCESS) {
            gssp_release_buffer(nullptr, &bytes);
        }
        char* text = nullptr;
        if (gsspasn_get_decode_item(sequence, tag, GSSPASN_ZBGSS_TYPE_STR, &text) == ZBGSS_MINOR_SUCCESS) {
            zbgss_free(text);
        }
        gsspasn_decoding_t nested = nullptr;
        // Repeats for as long as the call succeeds, walking each nested sequence it hands back one
        // level deeper.
        while (gsspasn_get_decode_sequence(sequence, tag, &nested, nullptr) == ZBGSS_MINOR_SUCCESS) {
            walk(nested, depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One descriptor over the raw input feeds both readers.
    const zbgss_buffer_desc input = {size, const_cast<uint8_t*>(data)};

    gssp_encoding_t tree = nullptr;
    // Only a tree that loaded is re-encoded and deleted; the re-encoded buffer is released
    // whatever the encode returned.
    if (!ZBGSS_ERROR(gssp_load_encoding(nullptr, &input, &tree))) {
        zbgss_buffer_desc again{};
        gssp_get_encoding(nullptr, tree, &again);
        gssp_release_buffer(nullptr, &again);
        gssp_delete_encoding(nullptr, tree);
    }

    gsspasn_decoding_t root = nullptr;
    if (gsspasn_open_decode_handle(&root, &input) == ZBGSS_MINOR_SUCCESS) {
        // Only top-level tags 0 to 3 are tried on the decode handle.
        for (uint32_t tag = 0; tag < 4; ++tag) {
            gsspasn_decoding_t top = nullptr;
            if (gsspasn_get_top_decode_sequence(root, tag, &top, nullptr) == ZBGSS_MINOR_SUCCESS) {
                walk(top, 0);
            }
        }
        // Closed only after every top-level tag has been walked.
        gsspasn_close_decode_handle(&root);
    }
    return 0;
}
