// The 16-byte token header in its V1 and V3 layouts, the received-header check, the
// sequence check of protection tokens and the 64-byte initial-message block.
#include <cstring>

#include "mech/zbat/zbat.h"

namespace {

// Big-endian store of 32 bits, matching getU32 below.
void putU32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint32_t getU32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | uint32_t{at[3]};
}

// Wrap and MIC tokens are the types given the V3 layout; every other type keeps V1.
bool isProtectionV3(uint8_t msgType) { return msgType == ZB2_MSG_WRAP || msgType == ZB2_MSG_MIC; }

}  // namespace

// Fills the 16-byte header in one of two layouts. Bytes 0-1 (version and type) and 4-7 (length)
// are common to both; the rest depends on whether V3 headers apply.
void ZB2_INT_BuildTokenHdr(uint8_t Version, uint8_t bMsgType, uint8_t bByteVar, uint8_t ClientOrServer,
                           uint32_t fCapabilities, uint8_t req_flags, uint32_t fQop, uint32_t ulTokenLength,
                           uint64_t seqNum, Zb2TokenHdr* header) {
    uint8_t* h = header->bytes;
    // Zeroed first, so every byte a layout leaves unused reads as 0.
    std::memset(h, 0, ZB2_TOKEN_HDR_SIZE);
    h[0] = Version;
    h[1] = bMsgType;
    putU32(h + 4, ulTokenLength);
    // V3 protection layout: flags with the acceptor bit added, QOP truncated to one byte, and the
    // 64-bit sequence number big-endian in bytes 8-15.
    if ((fCapabilities & ZBAT_CAP_V3_HEADERS) != 0 && isProtectionV3(bMsgType)) {
        h[2] = static_cast<uint8_t>(req_flags | (ClientOrServer != 0 ? ZBAT_FLAG_FROM_ACCEPTOR : 0));
        h[3] = static_cast<uint8_t>(fQop);
        putU32(h + 8, static_cast<uint32_t>(seqNum >> 32));
        putU32(h + 12, static_cast<uint32_t>(seqNum));
        return;
    }
    // V1 layout: the sequence number is dropped, and capabilities go to bytes 8-11 only for an
    // initiator or acceptor message with bByteVar 1.
    h[2] = bByteVar;
    h[3] = ClientOrServer;
    if ((bMsgType == ZB2_MSG_INITIATOR || bMsgType == ZB2_MSG_ACCEPTOR) && bByteVar == 1) {
        putU32(h + 8, fCapabilities);
    }
    h[12] = req_flags;
}

// Copies a received header only after it passes the checks for its layout; otherwise it returns
// BAD_HEADER and leaves *header untouched.
OM_uint32 ZB2_INT_ExtractHeader_f(const uint8_t* token, size_t length, Zb2TokenHdr* header) {
    if (token == nullptr || header == nullptr || length < ZB2_TOKEN_HDR_SIZE) {
        return ZBAT_INT_BAD_HEADER;
    }
    const uint8_t version = token[0];
    const uint8_t msgType = token[1];
    if (version != 1 && version != 3) {
        return ZBAT_INT_BAD_HEADER;
    }
    // Wrap and MIC headers are accepted only as version 3.
    if (isProtectionV3(msgType)) {
        if (version != 3) {
            return ZBAT_INT_BAD_HEADER;
        }
    } else {
        // A V1 header needs type 1 to 5, byte 2 of 1 or 2, and byte 3 of 0 or 1.
        if (msgType < 1 || msgType > 5 || (token[2] != 1 && token[2] != 2) || token[3] > 1) {
            return ZBAT_INT_BAD_HEADER;
        }
        // From the legacy wrap type up, bytes 8-11 must be zero.
        if (msgType >= ZB2_MSG_LEGACY_WRAP && getU32(token + 8) != 0) {
            return ZBAT_INT_BAD_HEADER;
        }
    }
    std::memcpy(header->bytes, token, ZB2_TOKEN_HDR_SIZE);
    return ZBAT_INT_SUCCESS;
}

uint8_t ZB2_INT_GetVersion(const Zb2TokenHdr* header) { return header->bytes[0]; }
uint8_t ZB2_INT_GetMsgType(const Zb2TokenHdr* header) { return header->bytes[1]; }
uint8_t ZB2_INT_GetByteVar(const Zb2TokenHdr* header) { return header->bytes[2]; }
uint8_t ZB2_INT_GetClientOrServer(const Zb2TokenHdr* header) { return header->bytes[3]; }

// Flags sit in byte 2 in the V3 protection layout and in byte 12 in V1.
uint8_t ZB2_INT_GetFlags(const Zb2TokenHdr* header) {
    return isProtectionV3(header->bytes[1]) ? header->bytes[2] : header->bytes[12];
}

// The QOP is byte 3 in V3 and bytes 8-11 (shared with capabilities) in V1.
uint32_t ZB2_INT_GetQOP(const Zb2TokenHdr* header) {
    return isProtectionV3(header->bytes[1]) ? header->bytes[3] : getU32(header->bytes + 8);
}

uint32_t ZB2_INT_GetCapabilities(const Zb2TokenHdr* header) { return getU32(header->bytes + 8); }

uint32_t ZB2_INT_GetMsgLength(const Zb2TokenHdr* header) { return getU32(header->bytes + 4); }

void ZB2_INT_SetMsgLength(uint32_t length, Zb2TokenHdr* header) { putU32(header->bytes + 4, length); }

// Bytes 8-15 read big-endian as written by the V3 builder.
uint64_t ZB2_INT_GetSequenceNumber(const Zb2TokenHdr* header) {
    return (uint64_t{getU32(header->bytes + 8)} << 32) | getU32(header->bytes + 12);
}

// V3 carries the sender's role as a flag bit; V1 uses the ClientOrServer byte.
bool ZB2_INT_FromAcceptor(const Zb2TokenHdr* header) {
    if (isProtectionV3(header->bytes[1])) {
        return (header->bytes[2] & ZBAT_FLAG_FROM_ACCEPTOR) != 0;
    }
    return header->bytes[3] != 0;
}

// Compares a received sequence number with the local one. With local 5: remote 5 gives 0, remote 7
// a gap if ordering is checked, remote 4 a duplicate if replays are checked, and remote 2 an old
// token, marked unsequenced too when ordering is checked.
OM_uint32 ZB2_INT_CheckTokenSequence(uint64_t localSeqNum, uint64_t remoteSeqNum, uint32_t fReplayDetection,
                                     uint32_t fOutOfSequenceDetection) {
    const bool replay = fReplayDetection != 0;
    const bool order = fOutOfSequenceDetection != 0;
    if ((!replay && !order) || remoteSeqNum == localSeqNum) {
        return 0;
    }
    if (remoteSeqNum > localSeqNum) {
        return order ? ZBGSS_S_GAP_TOKEN : 0;
    }
    if (remoteSeqNum + 1 == localSeqNum) {
        return replay ? ZBGSS_S_DUPLICATE_TOKEN : 0;
    }
    return order ? ZBGSS_S_OLD_TOKEN | ZBGSS_S_UNSEQ_TOKEN : ZBGSS_S_OLD_TOKEN;
}

// Writes the version bytes and six big-endian counts into the first 28 bytes; the rest of the
// 64-byte block stays zero.
void zbat_write_initmsg(const ZbatInitMsg& fields, uint8_t* block) {
    std::memset(block, 0, ZBAT_INITMSG_SIZE);
    block[0] = fields.MethodVersion.MajorRelease;
    block[1] = fields.MethodVersion.MinorRelease;
    block[2] = fields.MethodVersion.MaintenanceRelease;
    block[3] = fields.MethodVersion.EmergencyRelease;
    putU32(block + 4, fields.cbPKeyLength);
    putU32(block + 8, fields.cbGKeyLength);
    putU32(block + 12, fields.cbPublicKey);
    putU32(block + 16, fields.fVerifyDHKey);
    putU32(block + 20, fields.cbParcelLength);
    putU32(block + 24, fields.cbEncryptedLogdata);
}

// Reads the same offsets that zbat_write_initmsg writes; bytes 28-63 are ignored.
void zbat_read_initmsg(const uint8_t* block, ZbatInitMsg* fields) {
    fields->MethodVersion = {block[0], block[1], block[2], block[3]};
    fields->cbPKeyLength = getU32(block + 4);
    fields->cbGKeyLength = getU32(block + 8);
    fields->cbPublicKey = getU32(block + 12);
    fields->fVerifyDHKey = getU32(block + 16);
    fields->cbParcelLength = getU32(block + 20);
    fields->cbEncryptedLogdata = getU32(block + 24);
}
