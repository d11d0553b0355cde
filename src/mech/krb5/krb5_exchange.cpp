// KRB5's client exchange: the Kerberos-form token header, the init_sec_context steps around
// the system library's own (first token, continuation, the server's first reply with its
// capabilities, the logon-data message and the server's confirmation), and the context's
// deletion, export and user properties.
#include <cstring>
#include <string_view>

#include "mech/krb5/krb5.h"
#include "zbgss/gssp_helpers.h"

using namespace gssp2gss;

namespace {

// Standard request and answer flags of the system library.
constexpr OM_uint32 kFlagDelegate = 1;
// Added to every request in gssp2gss_init_sec_context, and a completed system context whose answer
// flags lack this bit is rejected there.
constexpr OM_uint32 kFlagMutual = 2;
// When the caller asks for delegation, this bit takes the place of kFlagDelegate in the request.
constexpr OM_uint32 kFlagDelegatePolicy = 0x8000;

// Sets the minor status to the mechanism's form of number and hands back major unchanged, so that
// one return statement sets both statuses.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, GSSP2GSS_minor(number));
    return major;
}

// Reads four bytes as a big-endian value whatever the host order: 00 00 01 02 gives 258.
uint32_t readBig32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Writes the most significant byte first, the inverse of readBig32: 258 becomes 00 00 01 02.
void writeBig32(uint32_t value, uint8_t* bytes) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
}

// Buffers filled by the system library go back through its own release function. A buffer whose
// value is null is left as it is.
void releaseSystemBuffer(zbgss_buffer_desc* buffer) {
    if (buffer->value == nullptr) return;
    OM_uint32 ignored = 0;
    // If the release slot was not bound at configuration, nothing is released, and the descriptor
    // is still emptied below.
    if (const auto release = gssp2gss_sys<sys_release_buffer_fn>(SYS_RELEASE_BUFFER)) release(&ignored, buffer);
    *buffer = {};
}

// The confirmation a server sends once it has accepted the context: only "Authentication
// succeeds!" with its zero byte completes, and only when the system library has itself
// completed (so that a confirmation cannot stand in for the server's Kerberos reply).
OM_uint32 takeConfirmation(OM_uint32* minor, gssp2gss_ctx_id_desc_int_struct* ctx, const uint8_t* body,
                           size_t length) {
    // The body is compared by its exact length. No terminating zero is assumed in the token.
    const std::string_view text(reinterpret_cast<const char*>(body), length);
    // sizeof on the character array counts its zero byte, so a body without the zero byte, or with
    // trailing bytes, does not match.
    const std::string_view success(GSSP2GSS_CONFIRM_SUCCESS, sizeof GSSP2GSS_CONFIRM_SUCCESS);
    const std::string_view failure(GSSP2GSS_CONFIRM_FAILURE, sizeof GSSP2GSS_CONFIRM_FAILURE);
    // Failure is tested first, so a server's failure text ends the exchange even when the system
    // library has completed.
    if (text == failure) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_FAILURE);
    // Any other text, or success arriving before the system context completed, is a defective
    // token and leaves the completion flag unchanged.
    if (text != success || ctx->ContextAddOn.fSystemComplete == 0) {
        return done(minor, ZBGSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_BAD_TOKEN);
    }
    ctx->ContextAddOn.CompletionStatusFlag = CTX_SETUP_COMPLETE;
    return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

// The logon-data message: the header (LOGDATAMSG) and a Kerberos-form wrap token of the
// credential's extra logon data, made with confidentiality.
OM_uint32 GSSP2GSS_INT_EncLogData(OM_uint32* minor, gssp2gss_ctx_id_desc_int_struct* ctx,
                                  const gssp2gss_cred_id_int_desc_struct* cred, zbgss_buffer_t output_token) {
    // This stays empty when there is no logon data, so an empty message is wrapped.
    zbgss_buffer_desc clear{};
    // All three conditions must hold for the encrypted logon data to be decrypted.
    if (ctx->ContextAddOn.fHaveLogdata != 0 && cred != nullptr && cred->CredAddOn.ExtLogdata.length != 0) {
        // On a decryption failure, the minor status set by gssp_decrypt_buffer is returned with
        // ZBGSS_S_FAILURE.
        const OM_uint32 major = gssp_decrypt_buffer(minor, &cred->CredAddOn.ExtLogdata, &clear);
        if (ZBGSS_ERROR(major)) return ZBGSS_S_FAILURE;
    }
    zbgss_buffer_desc wrapped{};
    int conf = 0;
    OM_uint32 wrapMinor = 0;
    // Wraps with confidentiality requested and the default protection, through the mechanism's own
    // wrap, which uses the established context.
    const OM_uint32 wrapMajor = gssp2gss_wrap(&wrapMinor, ctx, 1, 0, &clear, &conf, &wrapped);
    // The decrypted clear text is released through the secure release whether or not the wrap
    // succeeded.
    gssp_release_secure_buffer(nullptr, &clear);
    if (ZBGSS_ERROR(wrapMajor)) {
        gssp_release_buffer(nullptr, &wrapped);
        return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_ENCRYPT_LOGDATA);
    }
    tokenHdr_s header{};
    // The header's length is the wrapped token's length, and no capabilities are sent with the
    // logon data.
    GSSP2GSS_INT_BuildTokenHdr(INITCTXMSG, LOGDATAMSG, 0, static_cast<uint32_t>(wrapped.length), &header);
    const OM_uint32 major = GSSP2GSS_INT_SetupOutputToken(minor, header, wrapped, 0, output_token);
    // SetupOutputToken copies the body into the new token, so the wrapped buffer is released here
    // on both outcomes.
    gssp_release_buffer(nullptr, &wrapped);
    return major;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Header.

int GSSP2GSS_INT_GetMyEndien() {
    // Stores 1 in two bytes and inspects the byte at the lowest address. It is 0 only on a
    // big-endian host, which then answers 1.
    const uint16_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 0 ? 1 : 0;
}

// Zeroes the whole header first, so fields not set here are zero. Length and capabilities are
// always big-endian on the wire, and Flag tells the peer that the header was written and which
// byte order this host has.
void GSSP2GSS_INT_BuildTokenHdr(uint8_t msgType, uint8_t byteVar, uint32_t capabilities, uint32_t length,
                                tokenHdr_s* header) {
    *header = {};
    header->Version = GSSP2GSS_HDR_VERSION;
    header->MsgType = msgType;
    header->ByteVar = byteVar;
    // 0 marks the header as coming from the client side.
    header->ClientOrServer = 0;
    writeBig32(length, header->ulMsgLength);
    header->Flag = static_cast<uint8_t>(GSSP2GSS_FLAG_WRITTEN | (GSSP2GSS_INT_GetMyEndien() ? GSSP2GSS_FLAG_BIG_ENDIAN : 0));
    writeBig32(capabilities, header->Capabilities);
}

// Copies exactly GSSP2GSS_HDR_SIZE bytes, so the caller must have checked that the token holds at
// least that many; gssp2gss_init_sec_context does.
void GSSP2GSS_INT_ExtractHeader(const uint8_t* token, tokenHdr_s* header) {
    std::memcpy(header, token, GSSP2GSS_HDR_SIZE);
}

// Both multi-byte fields are stored big-endian by BuildTokenHdr, so they decode the same on any
// host.
uint32_t GSSP2GSS_INT_GetMsgLength(const tokenHdr_s* header) { return readBig32(header->ulMsgLength); }
uint32_t GSSP2GSS_INT_GetCapabilities(const tokenHdr_s* header) { return readBig32(header->Capabilities); }

// Allocates header plus body plus padding, and the caller keeps ownership of body. Nothing is
// written into the padding bytes here.
OM_uint32 GSSP2GSS_INT_SetupOutputToken(OM_uint32* minor, const tokenHdr_s& header, const zbgss_buffer_desc& body,
                                        size_t padding, zbgss_buffer_desc* token) {
    if (token == nullptr) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_BUFFER_POINTER);
    // A body whose value is null counts as empty, whatever its length says.
    const size_t bodyLength = body.value != nullptr ? body.length : 0;
    const size_t total = GSSP2GSS_HDR_SIZE + bodyLength + padding;
    auto* bytes = static_cast<uint8_t*>(zbgss_alloc(total));
    if (bytes == nullptr) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_ALLOCATE);
    std::memcpy(bytes, &header, GSSP2GSS_HDR_SIZE);
    if (bodyLength != 0) std::memcpy(bytes + GSSP2GSS_HDR_SIZE, body.value, bodyLength);
    token->value = bytes;
    token->length = total;
    return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// The client exchange.

OM_uint32 gssp2gss_init_sec_context(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_ctx_id_t* context,
                                    zbgss_name_t target_name, zbgss_OID mech, OM_uint32 req_flags,
                                    OM_uint32 time_req, zbgss_channel_bindings_t bindings,
                                    zbgss_buffer_t input_token, zbgss_OID* actual_mech, zbgss_buffer_t output_token,
                                    OM_uint32* ret_flags, OM_uint32* time_rec) {
    // The system entry point must have been bound at configuration. Without it the call is
    // unavailable before any argument is looked at.
    const auto init = gssp2gss_sys<sys_init_sec_context_fn>(SYS_INIT_SEC_CONTEXT);
    if (init == nullptr) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH);
        return ZBGSS_S_UNAVAILABLE;
    }
    if (context == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_BAD_HANDLE);
    // Emptied early, so the returns that follow leave no stale pointer in the caller's buffer.
    if (output_token != nullptr) *output_token = {};

    // A target without a system-library name is run through the service principal name transform
    // before it is used.
    auto* target = static_cast<zbgss_name_desc*>(target_name);
    if (target != nullptr && target->pGssName == nullptr) {
        const OM_uint32 major = gssp2gss_INT_ServicePrincipalNameTransform(minor, target);
        if (ZBGSS_ERROR(major)) return major;
    }
    const auto* credential = static_cast<const gssp2gss_cred_id_int_desc_struct*>(cred);

    // A null handle means the first call, which creates the context. Otherwise the handle is the
    // context from an earlier call.
    const bool first = *context == nullptr;
    gssp2gss_ctx_id_desc_int_struct* ctx = nullptr;
    tokenHdr_s received{};
    zbgss_buffer_desc systemInput{};
    if (first) {
        // The first call sends the first token, so any input token there is defective.
        if (input_token != nullptr && input_token->length != 0) {
            return done(minor, ZBGSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_BAD_TOKEN);
        }
        // The first call is refused while the MechanismIgnoresQop property read at configuration
        // is zero.
        if (fKrb5MechanismIgnoresQop == 0) {
            zbgss_set_minor(minor, ZBGSS_MINOR_IGNORES_QOP_PROPERTY);
            return ZBGSS_S_FAILURE;
        }
        ctx = static_cast<gssp2gss_ctx_id_desc_int_struct*>(zbgss_alloc(sizeof(gssp2gss_ctx_id_desc_int_struct)));
        if (ctx == nullptr) return done(minor, ZBGSS_S_FAILURE | ZBGSS_S_NO_CONTEXT, GSSP2GSS_E_ALLOCATE);
        ctx->ContextAddOn.CompletionStatusFlag = CTX_NEW;
        // Recorded once, at creation: if the credential carries logon data, the server's first
        // reply must later offer the logon-data capability.
        ctx->ContextAddOn.fHaveLogdata =
            credential != nullptr && credential->CredAddOn.ExtLogdata.length != 0 ? 1 : 0;
    } else {
        ctx = static_cast<gssp2gss_ctx_id_desc_int_struct*>(*context);
        // A continuation needs at least a whole header before it is examined.
        if (input_token == nullptr || input_token->value == nullptr || input_token->length < GSSP2GSS_HDR_SIZE) {
            return done(minor, ZBGSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_BAD_TOKEN);
        }
        const auto* bytes = static_cast<const uint8_t*>(input_token->value);
        GSSP2GSS_INT_ExtractHeader(bytes, &received);
        // A confirmation is handled entirely here, without the system library.
        if (received.ByteVar == CONFMSG) {
            return takeConfirmation(minor, ctx, bytes + GSSP2GSS_HDR_SIZE, input_token->length - GSSP2GSS_HDR_SIZE);
        }
        ctx->ContextAddOn.CompletionStatusFlag = CTX_SETUP_PARTIAL;
        // The system library sees only the body after the header. The bytes point into the
        // caller's token and are not copied.
        systemInput = {input_token->length - GSSP2GSS_HDR_SIZE, const_cast<uint8_t*>(bytes) + GSSP2GSS_HDR_SIZE};
    }

    // Credentials are forwarded only to a service the realm marks as trusted for delegation,
    // and the server must always prove itself.
    OM_uint32 flags = req_flags | kFlagMutual;
    // For example, req_flags 1 becomes 2 | 0x8000 = 0x8002: mutual authentication is added, and
    // the delegate bit is swapped for the policy bit.
    if ((flags & kFlagDelegate) != 0) flags = (flags & ~kFlagDelegate) | kFlagDelegatePolicy;
    OM_uint32 answered = 0;
    zbgss_buffer_desc systemOutput{};
    OM_uint32 major = init(minor, credential != nullptr ? credential->phGssCredential : nullptr, &ctx->phGssContext,
                           target != nullptr ? target->pGssName : nullptr, mech, flags, time_req, bindings,
                           &systemInput, actual_mech, &systemOutput, &answered, time_rec);
    // The caller receives the system library's answer flags as they came back.
    if (ret_flags != nullptr) *ret_flags = answered;
    // A context the system library reports complete is still refused when it does not confirm
    // mutual authentication.
    if (!ZBGSS_ERROR(major) && major == ZBGSS_S_COMPLETE && (answered & kFlagMutual) == 0) {
        releaseSystemBuffer(&systemOutput);
        major = done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_FAILURE);
    }
    // A context created by this call is deleted on error and the handle nulled. On a later call
    // the context stays for the caller to delete.
    if (ZBGSS_ERROR(major)) {
        releaseSystemBuffer(&systemOutput);
        if (first) {
            zbgss_ctx_id_t doomed = ctx;
            OM_uint32 ignored = 0;
            gssp2gss_delete_sec_context(&ignored, &doomed, nullptr);
            *context = nullptr;
        }
        return major;
    }
    // takeConfirmation accepts the server's success text only after this is set.
    if (major == ZBGSS_S_COMPLETE) ctx->ContextAddOn.fSystemComplete = 1;

    gssp2gss_ctx_id_add_on_desc_struct& addOn = ctx->ContextAddOn;
    if (first) {
        *context = ctx;
        // Client defaults. The peer fields stay 255 until the server's first reply fills them from
        // its header flags.
        addOn.Version = 2;
        addOn.HostType = 2;
        addOn.ClientOrServer = 0;
        addOn.pAlgCtx = nullptr;
        // 2 marks a big-endian host and 1 a little-endian one, the same coding used for
        // PeerMachineType below.
        addOn.HostMachineType = GSSP2GSS_INT_GetMyEndien() ? 2 : 1;
        addOn.PeerType = 255;
        addOn.PeerMachineType = 255;
        addOn.ServerEncStyle = UNKNOWNENCSTYLE;
    } else if (received.ByteVar == INITMSG) {
        addOn.PeerType = (received.Flag & GSSP2GSS_FLAG_WRITTEN) != 0 ? 2 : 1;
        addOn.PeerMachineType = (received.Flag & GSSP2GSS_FLAG_BIG_ENDIAN) != 0 ? 2 : 1;
        // The session-key flag in the server's header chooses ZB2STYLE; its absence chooses
        // KERBEROSSTYLE.
        addOn.ServerEncStyle = (received.Flag & GSSP2GSS_FLAG_SESSION_KEY) != 0 ? ZB2STYLE : KERBEROSSTYLE;
    }
    // Partial even when the system library completed. Only the logon data, the confirmation or the
    // final branch below mark completion.
    addOn.CompletionStatusFlag = CTX_SETUP_PARTIAL;

    if (systemOutput.length != 0 && systemOutput.value != nullptr) {
        tokenHdr_s header{};
        // The first token is INITMSG and advertises the logon-data capability. Later tokens are
        // CONTMSG with no capabilities.
        GSSP2GSS_INT_BuildTokenHdr(INITCTXMSG, first ? INITMSG : CONTMSG, first ? GSSP2GSS_CAP_LOGDATA : 0,
                                   static_cast<uint32_t>(systemOutput.length), &header);
        const OM_uint32 built = GSSP2GSS_INT_SetupOutputToken(minor, header, systemOutput, 0, output_token);
        releaseSystemBuffer(&systemOutput);
        if (ZBGSS_ERROR(built)) {
            if (first) {
                zbgss_ctx_id_t doomed = ctx;
                OM_uint32 ignored = 0;
                gssp2gss_delete_sec_context(&ignored, &doomed, nullptr);
                *context = nullptr;
            }
            return built;
        }
    }
    // Only the server's first reply, which arrives as an INITMSG on a later call, goes on to the
    // capability check.
    if (first || received.ByteVar != INITMSG) return major;

    // The server's first reply: its capabilities decide whether the logon data follows.
    addOn.PeerCapabilities = GSSP2GSS_INT_GetCapabilities(&received);
    // The test is exact equality, so a reply with the logon-data bit plus any other bit takes the
    // branches below instead.
    if (addOn.PeerCapabilities == GSSP2GSS_CAP_LOGDATA) {
        // A token built from the system output just above is discarded, because the logon-data
        // message takes its place.
        if (output_token != nullptr) gssp_release_buffer(nullptr, output_token);
        // The logon-data message ends the exchange, so the server's reply must have completed
        // the Kerberos context (the server proved itself); a reply that leaves it unfinished
        // would otherwise complete a context that never authenticated the server.
        if (major != ZBGSS_S_COMPLETE) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_FAILURE);
        const OM_uint32 built = GSSP2GSS_INT_EncLogData(minor, ctx, credential, output_token);
        if (ZBGSS_ERROR(built)) return built;
        addOn.CompletionStatusFlag = CTX_SETUP_COMPLETE;
        return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
    }
    // A client holding logon data fails when the server does not offer to receive it.
    if (addOn.fHaveLogdata != 0) {
        if (output_token != nullptr) gssp_release_buffer(nullptr, output_token);
        return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_NO_LOGDATA_CAPABILITY);
    }
    if (major == ZBGSS_S_COMPLETE) addOn.CompletionStatusFlag = CTX_SETUP_COMPLETE;
    return major;
}

// ---------------------------------------------------------------------------------------
// Deletion and export.

OM_uint32 gssp2gss_INT_DeleteContext(OM_uint32* minor, gssp2gss_ctx_id_desc_int_struct** context,
                                     zbgss_buffer_t output_token) {
    // Frees the algorithm context, both secure buffers, the system context and then the structure
    // itself. The first failure's statuses are the ones reported.
    gssp2gss_ctx_id_desc_int_struct* ctx = *context;
    OM_uint32 major = ZBGSS_S_COMPLETE;
    zbgss_set_minor(minor, GSSP2GSS_minor(GSSP2GSS_S_SUCCESS));
    gssp2gss_ctx_id_add_on_desc_struct& addOn = ctx->ContextAddOn;
    if (addOn.pAlgCtx != nullptr) {
        uint32_t algStatus = 0;
        // A zero return is treated as failure, and the algorithm's status becomes the minor
        // status.
        if (AlgINIT_FreeContext(addOn.pAlgCtx, &algStatus) == 0) {
            zbgss_set_minor(minor, algStatus);
            major = ZBGSS_S_FAILURE;
        }
        // Cleared even when freeing failed, so it is never freed twice.
        addOn.pAlgCtx = nullptr;
    }
    gssp_release_secure_buffer(nullptr, &addOn.WrappedSecretKey);
    gssp_release_secure_buffer(nullptr, &addOn.UserProperties);
    if (ctx->phGssContext != nullptr) {
        if (const auto remove = gssp2gss_sys<sys_delete_sec_context_fn>(SYS_DELETE_SEC_CONTEXT)) {
            OM_uint32 systemMinor = 0;
            const OM_uint32 systemMajor = remove(&systemMinor, &ctx->phGssContext, output_token);
            // A system failure is reported only if nothing before it failed.
            if (ZBGSS_ERROR(systemMajor) && major == ZBGSS_S_COMPLETE) {
                zbgss_set_minor(minor, systemMinor);
                major = systemMajor;
            }
        }
    }
    zbgss_secure_free(ctx, sizeof *ctx);
    *context = nullptr;
    return major;
}

// The caller's handle is nulled before the internal deletion, so it is null afterwards even when
// deletion reports a failure.
OM_uint32 gssp2gss_delete_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t output_token) {
    if (context == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_BAD_HANDLE);
    if (*context == nullptr) {
        return done(minor, ZBGSS_S_NO_CONTEXT | ZBGSS_S_CALL_INACCESSIBLE_READ, GSSP2GSS_E_DELETE_CONTEXT);
    }
    auto* ctx = static_cast<gssp2gss_ctx_id_desc_int_struct*>(*context);
    *context = nullptr;
    return gssp2gss_INT_DeleteContext(minor, &ctx, output_token);
}

OM_uint32 gssp2gss_export_sec_context(OM_uint32* minor, zbgss_ctx_id_t* context, zbgss_buffer_t token) {
    if (context == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_BAD_HANDLE);
    if (*context == nullptr) return done(minor, ZBGSS_S_NO_CONTEXT, GSSP2GSS_E_NULL_CONTEXT);
    if (token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_MEMORY_ACCESS);
    auto* ctx = static_cast<gssp2gss_ctx_id_desc_int_struct*>(*context);
    // After this, the context no longer counts as complete, so
    // gssp2gss_inquire_properties_for_user returns empty properties for it.
    ctx->ContextAddOn.CompletionStatusFlag = CTX_SETUP_PARTIAL;
    // Only an acceptor holds a wrapped session key; a client context has none to export.
    return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_DECRYPT_KEY);
}

// ---------------------------------------------------------------------------------------
// User properties.

namespace {

// One user-property record: DataId, record length, value length, value, zero padding.
bool appendRecord(zbgss_buffer_desc* buffer, uint16_t id, std::string_view value) {
    // The value plus a six-byte header of three 16-bit fields, plus at least one more byte,
    // rounded up to a multiple of four. "alice" (5) gives (5 + 10) & ~3 = 12, and an empty value
    // gives 8.
    const size_t recordLength = value.empty() ? 8 : (value.size() + 7 + 3) & ~size_t{3};
    // The length must fit the 16-bit record-length field.
    if (recordLength > 0xffff) return false;
    // A new buffer holds the old records plus this one. The old buffer is released securely only
    // after the copy.
    auto* grown = static_cast<uint8_t*>(zbgss_alloc(buffer->length + recordLength));
    if (grown == nullptr) return false;
    if (buffer->length != 0) std::memcpy(grown, buffer->value, buffer->length);
    uint8_t* record = grown + buffer->length;
    // The three fields are copied in host byte order.
    const uint16_t fields[3] = {id, static_cast<uint16_t>(recordLength), static_cast<uint16_t>(value.size())};
    std::memcpy(record, fields, sizeof fields);
    if (!value.empty()) std::memcpy(record + 6, value.data(), value.size());
    gssp_release_secure_buffer(nullptr, buffer);
    buffer->value = grown;
    buffer->length += recordLength;
    return true;
}

// The initiator's name split at its first '@' into user name and domain.
OM_uint32 gssp2gss_get_client_domain_username(OM_uint32* minor, gssp2gss_ctx_id_desc_int_struct* ctx,
                                              zbgss_buffer_desc* records) {
    const auto inquire = gssp2gss_sys<sys_inquire_context_fn>(SYS_INQUIRE_CONTEXT);
    const auto display = gssp2gss_sys<sys_display_name_fn>(SYS_DISPLAY_NAME);
    const auto releaseName = gssp2gss_sys<sys_release_name_fn>(SYS_RELEASE_NAME);
    const auto releaseBuffer = gssp2gss_sys<sys_release_buffer_fn>(SYS_RELEASE_BUFFER);
    // All four system functions are needed. Without any one of them, the properties are
    // unavailable.
    if (inquire == nullptr || display == nullptr || releaseName == nullptr || releaseBuffer == nullptr) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH);
        return ZBGSS_S_UNAVAILABLE;
    }
    sys_name_t source = nullptr;
    // Only the initiator's name is requested from the system context.
    OM_uint32 major = inquire(minor, ctx->phGssContext, &source, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (ZBGSS_ERROR(major)) return major;
    if (source == nullptr) return done(minor, ZBGSS_S_BAD_NAME, GSSP2GSS_E_USER_PROPERTIES);
    zbgss_buffer_desc text{};
    major = display(minor, source, &text, nullptr);
    OM_uint32 ignored = 0;
    // The name is released before the display result is checked, so it is not kept on either path.
    releaseName(&ignored, &source);
    if (ZBGSS_ERROR(major)) return major;
    if (text.length == 0 || text.value == nullptr) {
        releaseBuffer(&ignored, &text);
        return done(minor, ZBGSS_S_BAD_NAME, GSSP2GSS_E_USER_PROPERTIES);
    }
    const std::string_view whole(static_cast<const char*>(text.value), text.length);
    // "user@REALM" gives user "user" and domain "REALM". Without an '@', the whole text is the
    // user and the domain record is empty (8 bytes).
    const size_t at = whole.find('@');
    const std::string_view user = whole.substr(0, at);
    const std::string_view domain = at == std::string_view::npos ? std::string_view() : whole.substr(at + 1);
    // Record 9 holds the user and record 10 the domain. If record 9 cannot be added, record 10 is
    // not attempted, and the caller releases whatever was appended.
    const bool written = appendRecord(records, 9, user) && appendRecord(records, 10, domain);
    // The displayed name is zeroed before the system library releases it.
    zbgss_secure_zero(text.value, text.length);
    releaseBuffer(&ignored, &text);
    if (!written) {
        zbgss_set_minor(minor, ZBGSS_MINOR_NO_MEMORY);
        return ZBGSS_S_FAILURE;
    }
    return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

}  // namespace

OM_uint32 gssp2gss_inquire_properties_for_user(OM_uint32* minor, zbgss_ctx_id_t context, zbgss_buffer_t properties) {
    if (context == nullptr) {
        return done(minor, ZBGSS_S_NO_CONTEXT | ZBGSS_S_CALL_INACCESSIBLE_READ, GSSP2GSS_E_USER_PROPERTIES);
    }
    if (properties == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_PROPERTY_BUFFER);
    *properties = {};
    auto* ctx = static_cast<gssp2gss_ctx_id_desc_int_struct*>(context);
    // An incomplete context is not an error: it returns success with empty properties.
    if (ctx->ContextAddOn.CompletionStatusFlag != CTX_SETUP_COMPLETE) {
        return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
    }
    zbgss_OID mechOid = nullptr;
    OM_uint32 major = gssp_mechstr_to_oid(minor, "KRB5", &mechOid);
    if (ZBGSS_ERROR(major)) return major;
    zbgss_buffer_desc records{};
    // Properties stored in the context take precedence. Without them, records are built from the
    // initiator's name.
    if (ctx->ContextAddOn.UserProperties.length != 0) {
        major = gssp_duplicate_buffer(minor, &ctx->ContextAddOn.UserProperties, &records);
        if (ZBGSS_ERROR(major)) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_NO_MEMORY);
    } else {
        major = gssp2gss_get_client_domain_username(minor, ctx, &records);
        if (ZBGSS_ERROR(major)) {
            gssp_release_secure_buffer(nullptr, &records);
            return major;
        }
    }
    // Every context that reaches here has completed setup, so the properties are marked
    // authenticated.
    const uint8_t authenticated = 1;
    major = zbat_fill_mechinfo_f(GSSP2GSS_INT_mapper, minor, &records, properties, &authenticated, mechOid);
    gssp_release_secure_buffer(nullptr, &records);
    // Any failure while filling the properties is reported as a lack of memory.
    if (ZBGSS_ERROR(major)) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_NO_MEMORY);
    return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}
