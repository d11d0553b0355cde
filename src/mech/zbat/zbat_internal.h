// Helpers shared by the files of the protection code: the layout of an ASN.1 wrap token
// written in place, and the algorithm-layer request set-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mech/zbat/zbat.h"
#include "zbgss/gssp_helpers.h"

// Six INTEGER items of at most 11 bytes each.
inline constexpr size_t kZbatHeaderItemsMax = 66;

struct ZbatWrapTokenLayout {
    size_t total;          // bytes of the whole token
    size_t dataOffset;     // where the data item's contents start
    size_t afterData;      // where the header sequence starts
    size_t contentLength;  // contents of the outer sequence
};

// The DER contents of the header sequence; returns their length.
size_t zbat_INT_WrapHeaderItems(const Zb2TokenHdr* header, uint8_t out[kZbatHeaderItemsMax]);
ZbatWrapTokenLayout zbat_INT_WrapTokenLayout(size_t dataLength, size_t headerItemsLength, size_t macLength,
                                             size_t tagLength);
// Writes the outer sequence's and the data item's tags and lengths.
void zbat_INT_WriteWrapTokenFrame(uint8_t* token, const ZbatWrapTokenLayout& layout, size_t dataLength);
// Writes the header sequence, the MAC item (its contents left for *macSlot) and the tag item
// from `at` on; returns the end.
uint8_t* zbat_INT_WriteWrapTokenTail(uint8_t* at, const uint8_t* headerItems, size_t headerItemsLength,
                                     size_t macLength, uint8_t** macSlot, const uint8_t* tag, size_t tagLength);

// The new wrap form written straight into its ASN.1 token (one copy of the message).
OM_uint32 zbat_INT_NewWrapToken(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* ctx,
                                const zbgss_buffer_desc* message, Zb2TokenHdr* header, zbgss_buffer_desc* token);
// Checks and opens the parts of a decoded wrap token.
OM_uint32 zbat_INT_NewUnwrapView(zbat_status_mapper_f mapper, OM_uint32* minor, ZbatSecCtxDescStruct* ctx,
                                 const ZbatWrapTokenView& view, zbgss_buffer_desc* message);
