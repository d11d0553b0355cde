// KRB5's names and credentials: the transforms from the security library's names (logon
// texts and host-based service names) to principal names of the system library, the extra
// logon data taken from a logon text, credential acquisition, and the operations that only
// hand names, credentials, buffers and identifier sets to the system library.
#include <cstring>
#include <string>
#include <string_view>

#include "mech/krb5/krb5.h"
#include "zbgss/gssp_helpers.h"

namespace {

// Returns the major status unchanged after setting the minor status to the internal number mapped
// by GSSP2GSS_minor, so each exit can set both codes in one statement.
OM_uint32 done(OM_uint32* minor, OM_uint32 major, OM_uint32 number) {
    zbgss_set_minor(minor, GSSP2GSS_minor(number));
    return major;
}

// The answer any operation gives when the system library does not supply the function it needs:
// UNAVAILABLE, with the minor status for "not available for mech".
OM_uint32 unavailable(OM_uint32* minor) {
    zbgss_set_minor(minor, ZBGSS_MINOR_NOT_AVAILABLE_FOR_MECH);
    return ZBGSS_S_UNAVAILABLE;
}

// Two identifiers match only when both are present, have equal lengths and hold the same bytes.
// Zero lengths match without calling memcmp. A null on either side never matches, so two nulls are
// unequal.
bool sameOid(const zbgss_OID_desc* a, const zbgss_OID_desc* b) {
    return a != nullptr && b != nullptr && a->length == b->length &&
           (a->length == 0 || std::memcmp(a->elements, b->elements, a->length) == 0);
}

// A zero-terminated copy of a buffer that is wiped when it goes.
class SecretCopy {
public:
    // A null buffer value counts as length zero, so the copy then holds no bytes of the input. The
    // allocation may fail, leaving text() null, and every caller checks for that before using the
    // copy.
    explicit SecretCopy(const zbgss_buffer_desc& buffer)
        : m_length(buffer.value != nullptr ? buffer.length : 0),
          m_text(static_cast<char*>(zbgss_alloc(m_length + 1))) {
        // Only the input bytes are copied. The extra allocated byte is not written here.
        if (m_text != nullptr && m_length != 0) std::memcpy(m_text, buffer.value, m_length);
    }
    // Copying is forbidden so that exactly one object wipes and frees a given allocation.
    SecretCopy(const SecretCopy&) = delete;
    SecretCopy& operator=(const SecretCopy&) = delete;
    // Wipes and frees the same length+1 bytes that the constructor allocated.
    ~SecretCopy() { zbgss_secure_free(m_text, m_length + 1); }
    char* text() const { return m_text; }
    size_t length() const { return m_length; }

private:
    // Declared before m_text so that it is initialized first, because the allocation in the
    // constructor's initializer list reads it.
    size_t m_length;
    char* m_text;
};

// Texts the zbat parser hands out, wiped and freed together.
struct ParsedLogon {
    // Each field is owned by this object once parse has set it, and the destructor wipes and frees
    // it.
    char* upn = nullptr;
    char* authcid = nullptr;
    char* password = nullptr;
    char* realm = nullptr;
    char* authzid = nullptr;
    char* mech = nullptr;
    char* user = nullptr;
    char* profile = nullptr;
    char* encuserprops = nullptr;
    char* token = nullptr;
    ParsedLogon() = default;
    ParsedLogon(const ParsedLogon&) = delete;
    ParsedLogon& operator=(const ParsedLogon&) = delete;
    // Each text is measured with strlen, so the wipe covers up to the first zero byte plus the
    // terminator.
    ~ParsedLogon() {
        // This list must name every field; a field left out would never be wiped or freed.
        for (char* text : {upn, authcid, password, realm, authzid, mech, user, profile, encuserprops, token}) {
            if (text != nullptr) zbgss_secure_free(text, std::strlen(text) + 1);
        }
    }
    // Hands the address of every field to the parser, which fills them. The unescape-all flag asks
    // the parser to remove escapes from every value. Each ParsedLogon in this file is parsed only
    // once.
    OM_uint32 parse(OM_uint32* minor, const char* input) {
        return zbat_parse_logon_f(GSSP2GSS_INT_mapper, minor, input, &upn, &authcid, &password, &realm, &authzid,
                                  &mech, &user, &profile, &encuserprops, &token, ZBAT_FLAG_UNESCAPE_ALL);
    }
};

// The logon text of a credential name as UTF-8 (the local type as it is). An unknown type
// gives an empty text when `unknownIsEmpty`, else FAILURE with minor 754.
OM_uint32 gssp2gss_INT_ConvertExtraLogdata(OM_uint32* minor, const zbgss_name_desc* name, bool unknownIsEmpty,
                                           zbgss_buffer_desc* text) {
    *text = {};
    // Matches against the four supported credential name types. The index found also selects the
    // conversion below: index 0 is copied byte for byte, and any other index is passed as the
    // first member of the conversion flags, with UTF-8 as the target.
    const int type = gssp2gss_INT_CheckNameType(name, pGssSupportedCredNameTypes, 4);
    // A negative index means the name is null, or no element carries a supported type together
    // with a non-empty text.
    if (type < 0) {
        if (unknownIsEmpty) return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
        return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_CRED_NAME_TYPE);
    }
    // The element that matched: the first with a supported type and a text.
    const zbgss_buffer_desc* matched = nullptr;
    // Finds the element that CheckNameType chose. That function returns at the first element
    // matching any type, so no earlier element can match this type, and the same tests guarantee
    // matched is not null after the loop.
    for (size_t i = 0; i < name->Count && matched == nullptr; ++i) {
        const zbgss_name_elem_desc& element = name->pElements[i];
        if (element.Name.length != 0 && element.Name.value != nullptr &&
            sameOid(element.pNameType, pGssSupportedCredNameTypes[type])) {
            matched = &element.Name;
        }
    }
    // Index 0 texts are duplicated as they are, with no conversion.
    if (type == 0) return gssp_duplicate_buffer(minor, matched, text);
    // Strict conversion makes a text that cannot be converted fail instead of being altered.
    const gssp_utf_convert_flags_t flags{type, GSSP_UTF8, GSSP_UTF_STRICT_CONVERSION};
    return gssp_convert_utf(minor, matched, text, &flags);
}

// Picks the quote character that does not appear in the value. A value containing ' is wrapped in
// ", and a value containing " (but no ') is wrapped in '. Otherwise the value is quoted with "
// only when it has a space. Examples: O'Neil gives "O'Neil", a"b gives 'a"b', "my prof" gives "my
// prof" in double quotes, and bob stays unquoted.
bool needsQuotes(std::string_view value, char* quote) {
    if (value.find('\'') != std::string_view::npos) {
        *quote = '"';
        return true;
    }
    if (value.find('"') != std::string_view::npos) {
        *quote = '\'';
        return true;
    }
    *quote = '"';
    return value.find(' ') != std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Name transforms.

int gssp2gss_INT_CheckNameType(const zbgss_name_desc* name, const zbgss_OID* types, int count) {
    // Returns the index in `types` of the first element, in element order, whose type matches any
    // entry. Element order wins over table order: elements [X with type 2, Y with type 0] give 2.
    // A null name or element array gives -1.
    if (name == nullptr || name->pElements == nullptr) return -1;
    for (size_t i = 0; i < name->Count; ++i) {
        const zbgss_name_elem_desc& element = name->pElements[i];
        // Elements with no type or an empty text are skipped, so they can never select a type.
        if (element.pNameType == nullptr || element.Name.length == 0 || element.Name.value == nullptr) continue;
        for (int t = 0; t < count; ++t) {
            if (sameOid(element.pNameType, types[t])) return t;
        }
    }
    return -1;
}

void gssp2gss_INT_LowerHostPart(char* text, size_t length) {
    const std::string_view view(text, length);
    const size_t slash = view.find('/');
    size_t at = view.find('@');
    // An '@' found before the slash is not treated as a realm separator, so the range then runs to
    // the end. Example: "svc@x/Host" gives "svc@x/host".
    if (at != std::string_view::npos && slash != std::string_view::npos && at < slash) at = std::string_view::npos;
    size_t from = 0;
    size_t to = length;
    if (slash == std::string_view::npos) {
        if (at != std::string_view::npos) to = at;
    } else {
        // The range starts at the slash itself; the slash has no case, so including it changes
        // nothing.
        from = slash;
        if (at != std::string_view::npos) to = at;
    }
    // ASCII only: the locale's case mapping may change bytes of a multi-byte character.
    for (size_t i = from; i < to; ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
    }
}

// Builds the system name lazily and caches it in pGssName, so later calls return at once. A null
// name also counts as success, and callers then pass a null system name on. Only element 0 is
// imported, with its own type.
OM_uint32 gssp2gss_INT_ImportGssName(OM_uint32* minor, zbgss_name_desc* name) {
    if (name == nullptr || name->pGssName != nullptr) return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
    const auto import = gssp2gss_sys<sys_import_name_fn>(SYS_IMPORT_NAME);
    // The library check comes before the element check, so a missing function reports UNAVAILABLE
    // even for an empty name.
    if (import == nullptr) return unavailable(minor);
    if (name->Count == 0 || name->pElements == nullptr) return done(minor, ZBGSS_S_BAD_NAME, GSSP2GSS_E_BAD_PARAMETER);
    zbgss_name_elem_desc& element = name->pElements[0];
    return import(minor, &element.Name, element.pNameType, &name->pGssName);
}

// Wraps a system name as a framework name by displaying it as text, importing that text, and
// attaching the system name to the result. On success the wrapper holds system_name; on failure
// the caller still holds it, so the callers below release it themselves.
OM_uint32 gssp2gss_INT_MakeZbgssName(OM_uint32* minor, sys_name_t system_name, zbgss_name_t* name) {
    *name = nullptr;
    const auto display = gssp2gss_sys<sys_display_name_fn>(SYS_DISPLAY_NAME);
    const auto releaseBuffer = gssp2gss_sys<sys_release_buffer_fn>(SYS_RELEASE_BUFFER);
    if (display == nullptr || releaseBuffer == nullptr) return unavailable(minor);
    zbgss_buffer_desc text{};
    zbgss_OID type = nullptr;
    OM_uint32 major = display(minor, system_name, &text, &type);
    if (ZBGSS_ERROR(major)) return major;
    zbgss_name_desc* wrapped = nullptr;
    // When display reports no name type, the text is imported as a Kerberos principal name.
    major = gssp_import_name(minor, &text, type != nullptr ? type : GSS_KRB5_NT_PRINCIPAL_NAME, &wrapped);
    OM_uint32 ignored = 0;
    // The display text is released on both paths before the import status is checked; the release
    // status is ignored.
    releaseBuffer(&ignored, &text);
    if (ZBGSS_ERROR(major)) return major;
    // The framework name points at the same system name that display was called on; nothing is
    // duplicated here.
    wrapped->pGssName = system_name;
    *name = wrapped;
    return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

namespace {

// Imports a principal text as a framework name, gives it its system name and moves that
// system name into `into`.
OM_uint32 importPrincipal(OM_uint32* minor, const char* text, size_t length, zbgss_name_desc* into) {
    // The descriptor points at the caller's text, and `length` is taken as given, so the text need
    // not end at a zero byte.
    zbgss_buffer_desc buffer{length, const_cast<char*>(text)};
    zbgss_name_desc* temporary = nullptr;
    OM_uint32 major = gssp_import_name(minor, &buffer, GSS_KRB5_NT_PRINCIPAL_NAME, &temporary);
    if (ZBGSS_ERROR(major)) return major;
    major = gssp2gss_INT_ImportGssName(minor, temporary);
    // Moving the pointer and clearing it in the temporary leaves `into` as the only holder of the
    // system name before the temporary is released.
    if (!ZBGSS_ERROR(major)) {
        into->pGssName = temporary->pGssName;
        temporary->pGssName = nullptr;
    }
    // The temporary is released on both paths, with a null minor because its status is not
    // reported.
    gssp_release_name(nullptr, &temporary);
    return major;
}

}  // namespace

// Accepts only the single supported service-name type. Copies element 0's text into a buffer that
// is wiped when it goes, lowercases the host part, and imports the result as a Kerberos principal
// whose system name is stored in target.
OM_uint32 gssp2gss_INT_ServicePrincipalNameTransform(OM_uint32* minor, zbgss_name_desc* target) {
    const int type = gssp2gss_INT_CheckNameType(target, pGssSupportedSpnNameTypes, 1);
    if (type < 0) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_SPN_NAME_TYPE);
    SecretCopy copy(target->pElements[0].Name);
    // An allocation failure in the copy is reported here as ALLOCATE.
    if (copy.text() == nullptr) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_ALLOCATE);
    gssp2gss_INT_LowerHostPart(copy.text(), copy.length());
    return importPrincipal(minor, copy.text(), copy.length(), target);
}

namespace {

// Turns a credential name's logon text into the principal whose credentials are acquired. The text
// is converted to UTF-8, its leading field is checked, it is validated and parsed, and the part of
// the UPN before "@@" is imported. A missing or empty UPN succeeds without setting a system name.
OM_uint32 gssp2gss_INT_CredPrincipalNameTransform(OM_uint32* minor, zbgss_name_desc* name) {
    zbgss_buffer_desc text{};
    OM_uint32 major = gssp2gss_INT_ConvertExtraLogdata(minor, name, false, &text);
    if (ZBGSS_ERROR(major)) return major;
    SecretCopy copy(text);
    // The converted text is released as soon as the copy exists, so only the copy remains in
    // memory.
    gssp_release_secure_buffer(nullptr, &text);
    if (copy.text() == nullptr) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_NO_MEMORY);
    const int type = gssp2gss_INT_CheckNameType(name, pGssSupportedCredNameTypes, 4);
    if (type > 0) {
        for (size_t i = 0; i < copy.length(); ++i) {
            const char c = copy.text()[i];
            if (c == ' ' || c == '=') break;
            if ((static_cast<unsigned char>(c) & 0x80) != 0) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_NON_ASCII);
        }
    }
    // Any validator failure is reported as an unknown property, replacing the validator's own
    // minor status.
    major = zbat_validate_kerberos_logdata_f(GSSP2GSS_INT_mapper, minor, copy.text());
    if (ZBGSS_ERROR(major)) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_UNKNOWN_PROPERTY);
    ParsedLogon parsed;
    major = parsed.parse(minor, copy.text());
    if (ZBGSS_ERROR(major)) return major;
    // With no UPN, the name keeps no system name, and acquire_cred then passes a null name to the
    // system library.
    if (parsed.upn == nullptr || parsed.upn[0] == '\0') return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
    // The password part after "@@" never reaches Kerberos.
    const char* cut = std::strstr(parsed.upn, "@@");
    const size_t length = cut != nullptr ? static_cast<size_t>(cut - parsed.upn) : std::strlen(parsed.upn);
    return importPrincipal(minor, parsed.upn, length, name);
}

// Extracts only the user and profile values from a name's logon text. Unlike the principal
// transform, an unknown name type yields an empty text here, and the result is empty success.
OM_uint32 gssp2gss_INT_GetExtraLogdata(OM_uint32* minor, const zbgss_name_desc* name, zbgss_buffer_desc* logdata) {
    *logdata = {};
    zbgss_buffer_desc text{};
    OM_uint32 major = gssp2gss_INT_ConvertExtraLogdata(minor, name, true, &text);
    if (ZBGSS_ERROR(major)) return major;
    // An empty text still has its buffer released before returning.
    if (text.length == 0) {
        gssp_release_secure_buffer(nullptr, &text);
        return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
    }
    SecretCopy copy(text);
    gssp_release_secure_buffer(nullptr, &text);
    if (copy.text() == nullptr) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_NO_MEMORY);
    major = zbat_validate_kerberos_logdata_f(GSSP2GSS_INT_mapper, minor, copy.text());
    if (ZBGSS_ERROR(major)) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_UNKNOWN_PROPERTY);
    ParsedLogon parsed;
    major = parsed.parse(minor, copy.text());
    if (ZBGSS_ERROR(major)) return major;
    // Values other than user and profile are parsed but not passed on, and all of them are wiped
    // when `parsed` goes.
    return gssp2gss_INT_ComposeExtraLogdata(minor, parsed.user, parsed.profile, logdata);
}

}  // namespace

// Builds "key=value " for user and then profile, skipping null values, with each item followed by
// a space. Example: user "bob" and profile "my prof" give `user=bob profile="my prof" `. When both
// are null the text stays empty, and logdata stays empty with success.
OM_uint32 gssp2gss_INT_ComposeExtraLogdata(OM_uint32* minor, const char* user, const char* profile,
                                           zbgss_buffer_desc* logdata) {
    *logdata = {};
    std::string text;
    // std::string growth can throw bad_alloc, which is turned into a FAILURE status here.
    try {
        const std::pair<const char*, const char*> items[] = {{"user=", user}, {"profile=", profile}};
        for (const auto& [key, value] : items) {
            if (value == nullptr) continue;
            const std::string_view v(value);
            char quote = '"';
            text += key;
            if (needsQuotes(v, &quote)) {
                text += quote;
                text += v;
                text += quote;
            } else {
                text += v;
            }
            text += ' ';
        }
    } catch (const std::bad_alloc&) {
        // Zeroes whatever was built before returning the error.
        zbgss_secure_zero(text.data(), text.size());
        return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_THIRD_PARTY);
    }
    if (!text.empty()) {
        zbgss_buffer_desc view{text.size(), text.data()};
        const OM_uint32 major = gssp_duplicate_buffer(nullptr, &view, logdata);
        // The local text is zeroed after the copy, whether or not duplication succeeded.
        zbgss_secure_zero(text.data(), text.size());
        if (ZBGSS_ERROR(major)) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_NO_MEMORY);
    }
    return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

// ---------------------------------------------------------------------------------------
// Credentials.

OM_uint32 gssp2gss_acquire_cred(OM_uint32* minor, zbgss_name_t desired_name, OM_uint32 time_req,
                                zbgss_OID_set desired_mechs, int cred_usage, zbgss_cred_id_t* cred,
                                zbgss_OID_set* actual_mechs, OM_uint32* time_rec) {
    // The steps run in order. If the name has no system name yet, it is transformed from its logon
    // text. The extra logon data is extracted and stored encrypted in a new record. The system
    // library then acquires into that record. Each failure undoes what came before it.
    if (cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_BAD_HANDLE);
    *cred = nullptr;
    const auto acquire = gssp2gss_sys<sys_acquire_cred_fn>(SYS_ACQUIRE_CRED);
    if (acquire == nullptr) return unavailable(minor);
    auto* name = static_cast<zbgss_name_desc*>(desired_name);
    zbgss_buffer_desc logdata{};
    if (name != nullptr) {
        OM_uint32 major = ZBGSS_S_COMPLETE;
        // A name that already has a system name skips the transform; the transform sets one only
        // when a UPN is present.
        if (name->pGssName == nullptr) {
            major = gssp2gss_INT_CredPrincipalNameTransform(minor, name);
            if (ZBGSS_ERROR(major)) return major;
        }
        major = gssp2gss_INT_GetExtraLogdata(minor, name, &logdata);
        if (ZBGSS_ERROR(major)) return major;
    }
    auto* record =
        static_cast<gssp2gss_cred_id_int_desc_struct*>(zbgss_alloc(sizeof(gssp2gss_cred_id_int_desc_struct)));
    if (record == nullptr) {
        gssp_release_secure_buffer(nullptr, &logdata);
        return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_NO_MEMORY);
    }
    // The logon data is kept in the record only in encrypted form, and the plaintext is released
    // right after encryption.
    if (logdata.length != 0) {
        const OM_uint32 major = gssp_encrypt_buffer(minor, &logdata, &record->CredAddOn.ExtLogdata);
        gssp_release_secure_buffer(nullptr, &logdata);
        // An encryption failure returns FAILURE with the minor status as the encrypt call left it.
        if (ZBGSS_ERROR(major)) {
            zbgss_free(record);
            return ZBGSS_S_FAILURE;
        }
    }
    // A null name, or a name with no system name, is passed to the system library as null.
    const OM_uint32 major = acquire(minor, name != nullptr ? name->pGssName : nullptr, time_req, desired_mechs,
                                    cred_usage, &record->phGssCredential, actual_mechs, time_rec);
    if (ZBGSS_ERROR(major)) {
        // release_cred frees the encrypted logon data and any system credential, then wipes the
        // record.
        zbgss_cred_id_t partial = record;
        OM_uint32 ignored = 0;
        gssp2gss_release_cred(&ignored, &partial);
        return major;
    }
    *cred = record;
    return major;
}

// A null pointer is an error. A null handle is success, and because *cred is cleared at the end,
// releasing twice through the same pointer is harmless.
OM_uint32 gssp2gss_release_cred(OM_uint32* minor, zbgss_cred_id_t* cred) {
    if (cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_BAD_HANDLE);
    if (*cred == nullptr) return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
    auto* record = static_cast<gssp2gss_cred_id_int_desc_struct*>(*cred);
    gssp_release_secure_buffer(nullptr, &record->CredAddOn.ExtLogdata);
    OM_uint32 major = ZBGSS_S_COMPLETE;
    // The minor status is preset so that a record with no system credential, or a missing release
    // function, reports success.
    zbgss_set_minor(minor, GSSP2GSS_minor(GSSP2GSS_S_SUCCESS));
    if (record->phGssCredential != nullptr) {
        // If the system release function is missing, the system credential is left unreleased, but
        // the record is still wiped and freed.
        if (const auto release = gssp2gss_sys<sys_release_cred_fn>(SYS_RELEASE_CRED)) {
            major = release(minor, &record->phGssCredential);
        }
    }
    zbgss_secure_free(record, sizeof *record);
    *cred = nullptr;
    return major;
}

// A null cred is passed to the system library as a null credential. A system name is requested
// only when the caller asks for a name, and it is then wrapped as a framework name.
OM_uint32 gssp2gss_inquire_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_name_t* name, OM_uint32* lifetime,
                                int* cred_usage, zbgss_OID_set* mechanisms) {
    const auto inquire = gssp2gss_sys<sys_inquire_cred_fn>(SYS_INQUIRE_CRED);
    if (inquire == nullptr) return unavailable(minor);
    if (name != nullptr) *name = nullptr;
    const auto* record = static_cast<const gssp2gss_cred_id_int_desc_struct*>(cred);
    sys_name_t systemName = nullptr;
    OM_uint32 major = inquire(minor, record != nullptr ? record->phGssCredential : nullptr,
                              name != nullptr ? &systemName : nullptr, lifetime, cred_usage, mechanisms);
    // No wrapping happens when the call failed, the name was not requested, or the system library
    // returned none.
    if (ZBGSS_ERROR(major) || systemName == nullptr) return major;
    const OM_uint32 wrapped = gssp2gss_INT_MakeZbgssName(minor, systemName, name);
    // The wrapper did not take the system name, so it is released here with its status ignored.
    if (ZBGSS_ERROR(wrapped)) {
        OM_uint32 ignored = 0;
        if (const auto release = gssp2gss_sys<sys_release_name_fn>(SYS_RELEASE_NAME)) release(&ignored, &systemName);
        return wrapped;
    }
    return major;
}

// Exports the system credential only; the record's encrypted logon data is not part of the token.
OM_uint32 gssp2gss_export_cred(OM_uint32* minor, zbgss_cred_id_t cred, zbgss_buffer_t token) {
    const auto exportCred = gssp2gss_sys<sys_export_cred_fn>(SYS_EXPORT_CRED);
    if (exportCred == nullptr) return unavailable(minor);
    if (token == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_MEMORY_ACCESS);
    const auto* record = static_cast<const gssp2gss_cred_id_int_desc_struct*>(cred);
    const OM_uint32 major = exportCred(minor, record != nullptr ? record->phGssCredential : nullptr, token);
    // On failure, any partial token is freed through the system release function, so the caller
    // gets none.
    if (ZBGSS_ERROR(major) && token->value != nullptr) {
        OM_uint32 ignored = 0;
        gssp2gss_release_buffer(&ignored, token);
    }
    return major;
}

// The mech argument is ignored. An empty or null token is rejected before any allocation. Nothing
// is written into the new record's logon-data field here.
OM_uint32 gssp2gss_import_cred_by_mech(OM_uint32* minor, zbgss_OID /*mech*/, zbgss_buffer_t token,
                                       zbgss_cred_id_t* cred) {
    const auto importCred = gssp2gss_sys<sys_import_cred_fn>(SYS_IMPORT_CRED);
    if (importCred == nullptr) return unavailable(minor);
    if (cred == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_BAD_HANDLE);
    *cred = nullptr;
    // A null value is rejected even when a length is given.
    if (token == nullptr || token->length == 0 || token->value == nullptr) {
        return done(minor, ZBGSS_S_DEFECTIVE_TOKEN, GSSP2GSS_E_BAD_TOKEN);
    }
    auto* record =
        static_cast<gssp2gss_cred_id_int_desc_struct*>(zbgss_alloc(sizeof(gssp2gss_cred_id_int_desc_struct)));
    if (record == nullptr) return done(minor, ZBGSS_S_FAILURE, GSSP2GSS_E_NO_MEMORY);
    const OM_uint32 major = importCred(minor, token, &record->phGssCredential);
    if (ZBGSS_ERROR(major)) {
        zbgss_free(record);
        return major;
    }
    *cred = record;
    return major;
}

// Stores the system credential of the record. On failure, an identifier set the system library
// returned is released, so the caller never receives one.
OM_uint32 gssp2gss_store_cred(OM_uint32* minor, zbgss_cred_id_t cred, int cred_usage, zbgss_OID desired_mech,
                              OM_uint32 overwrite_cred, OM_uint32 default_cred, zbgss_OID_set* elements_stored,
                              int* cred_usage_stored) {
    const auto store = gssp2gss_sys<sys_store_cred_fn>(SYS_STORE_CRED);
    if (store == nullptr) return unavailable(minor);
    const auto* record = static_cast<const gssp2gss_cred_id_int_desc_struct*>(cred);
    const OM_uint32 major = store(minor, record != nullptr ? record->phGssCredential : nullptr, cred_usage,
                                  desired_mech, overwrite_cred, default_cred, elements_stored, cred_usage_stored);
    if (ZBGSS_ERROR(major) && elements_stored != nullptr && *elements_stored != nullptr) {
        OM_uint32 ignored = 0;
        gssp2gss_release_oid_set(&ignored, elements_stored);
    }
    return major;
}

// The same as store_cred, with cred_store passed through unchanged.
OM_uint32 gssp2gss_store_cred_into(OM_uint32* minor, zbgss_cred_id_t cred, int cred_usage, zbgss_OID desired_mech,
                                   OM_uint32 overwrite_cred, OM_uint32 default_cred, const void* cred_store,
                                   zbgss_OID_set* elements_stored, int* cred_usage_stored) {
    const auto store = gssp2gss_sys<sys_store_cred_into_fn>(SYS_STORE_CRED_INTO);
    if (store == nullptr) return unavailable(minor);
    const auto* record = static_cast<const gssp2gss_cred_id_int_desc_struct*>(cred);
    const OM_uint32 major =
        store(minor, record != nullptr ? record->phGssCredential : nullptr, cred_usage, desired_mech, overwrite_cred,
              default_cred, cred_store, elements_stored, cred_usage_stored);
    if (ZBGSS_ERROR(major) && elements_stored != nullptr && *elements_stored != nullptr) {
        OM_uint32 ignored = 0;
        gssp2gss_release_oid_set(&ignored, elements_stored);
    }
    return major;
}

// Calls the pointer held in ftn_gss_krb5_ccache_name directly instead of looking it up through
// gssp2gss_sys. The mech and out_name arguments are ignored, and the system call gets null for its
// output. A null or empty name is rejected.
OM_uint32 gssp2gss_ccache_name_by_mech(OM_uint32* minor, zbgss_OID /*mech*/, const char* name,
                                       const char** /*out_name*/) {
    const auto ccacheName = reinterpret_cast<sys_krb5_ccache_name_fn>(ftn_gss_krb5_ccache_name);
    if (ccacheName == nullptr) return unavailable(minor);
    if (name == nullptr || name[0] == '\0') return done(minor, ZBGSS_S_CALL_INACCESSIBLE_READ, GSSP2GSS_E_BAD_PARAMETER);
    return ccacheName(minor, name, nullptr);
}

// ---------------------------------------------------------------------------------------
// Names.

OM_uint32 gssp2gss_compare_name(OM_uint32* minor, zbgss_name_t name1, zbgss_name_t name2, int* equal) {
    const auto compare = gssp2gss_sys<sys_compare_name_fn>(SYS_COMPARE_NAME);
    if (compare == nullptr) return unavailable(minor);
    auto* first = static_cast<zbgss_name_desc*>(name1);
    auto* second = static_cast<zbgss_name_desc*>(name2);
    // Both names get system names before comparing. The second is imported only if the first
    // succeeded, and a null name stays null.
    OM_uint32 major = gssp2gss_INT_ImportGssName(minor, first);
    if (!ZBGSS_ERROR(major)) major = gssp2gss_INT_ImportGssName(minor, second);
    if (ZBGSS_ERROR(major)) return major;
    return compare(minor, first != nullptr ? first->pGssName : nullptr, second != nullptr ? second->pGssName : nullptr,
                   equal);
}

// Releases the system name first, ignoring its status, and then the framework name. A null pointer
// or handle is success.
OM_uint32 gssp2gss_release_name(OM_uint32* minor, zbgss_name_t* name) {
    if (name == nullptr || *name == nullptr) return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
    auto* framework = static_cast<zbgss_name_desc*>(*name);
    if (framework->pGssName != nullptr) {
        if (const auto release = gssp2gss_sys<sys_release_name_fn>(SYS_RELEASE_NAME)) {
            OM_uint32 ignored = 0;
            release(&ignored, &framework->pGssName);
        }
        // Cleared even when the release function is missing, so the framework release below never
        // sees the old pointer.
        framework->pGssName = nullptr;
    }
    // The caller's handle is cleared before the release, so it does not point at freed memory even
    // if the release fails.
    zbgss_name_desc* owned = framework;
    *name = nullptr;
    return gssp_release_name(minor, &owned);
}

// Export, mechs-for-name and display all give the name its system name on first use, through
// ImportGssName, before calling the system library.
OM_uint32 gssp2gss_export_name(OM_uint32* minor, zbgss_name_t name, zbgss_buffer_t exported) {
    const auto exportName = gssp2gss_sys<sys_export_name_fn>(SYS_EXPORT_NAME);
    if (exportName == nullptr) return unavailable(minor);
    auto* framework = static_cast<zbgss_name_desc*>(name);
    const OM_uint32 major = gssp2gss_INT_ImportGssName(minor, framework);
    if (ZBGSS_ERROR(major)) return major;
    return exportName(minor, framework != nullptr ? framework->pGssName : nullptr, exported);
}

// Answers from the fixed list of supported name identifiers. The mech is ignored, and no system
// library function is needed.
OM_uint32 gssp2gss_inquire_names_for_mech(OM_uint32* minor, zbgss_OID /*mech*/, zbgss_OID_set* name_types) {
    if (name_types == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_MEMORY_ACCESS);
    const OM_uint32 major = gssp_duplicate_oid_set(minor, pGssSupportedNameOids, name_types);
    if (ZBGSS_ERROR(major)) return major;
    return done(minor, ZBGSS_S_COMPLETE, GSSP2GSS_S_SUCCESS);
}

OM_uint32 gssp2gss_inquire_mechs_for_name(OM_uint32* minor, zbgss_name_t name, zbgss_OID_set* mech_types) {
    const auto inquire = gssp2gss_sys<sys_inquire_mechs_for_name_fn>(SYS_INQUIRE_MECHS_FOR_NAME);
    if (inquire == nullptr) return unavailable(minor);
    auto* framework = static_cast<zbgss_name_desc*>(name);
    const OM_uint32 major = gssp2gss_INT_ImportGssName(minor, framework);
    if (ZBGSS_ERROR(major)) return major;
    return inquire(minor, framework != nullptr ? framework->pGssName : nullptr, mech_types);
}

OM_uint32 gssp2gss_display_name(OM_uint32* minor, zbgss_name_t name, zbgss_buffer_t text, zbgss_OID* name_type) {
    const auto display = gssp2gss_sys<sys_display_name_fn>(SYS_DISPLAY_NAME);
    if (display == nullptr) return unavailable(minor);
    auto* framework = static_cast<zbgss_name_desc*>(name);
    const OM_uint32 major = gssp2gss_INT_ImportGssName(minor, framework);
    if (ZBGSS_ERROR(major)) return major;
    return display(minor, framework != nullptr ? framework->pGssName : nullptr, text, name_type);
}

// Canonicalizes through the system library and wraps the result as a new framework name in
// *output. If the wrap fails, the system result is released.
OM_uint32 gssp2gss_canonicalize_name(OM_uint32* minor, zbgss_name_t name, zbgss_OID mech, zbgss_name_t* output) {
    const auto canonicalize = gssp2gss_sys<sys_canonicalize_name_fn>(SYS_CANONICALIZE_NAME);
    if (canonicalize == nullptr) return unavailable(minor);
    if (output == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_MEMORY_ACCESS);
    *output = nullptr;
    auto* framework = static_cast<zbgss_name_desc*>(name);
    OM_uint32 major = gssp2gss_INT_ImportGssName(minor, framework);
    if (ZBGSS_ERROR(major)) return major;
    sys_name_t result = nullptr;
    major = canonicalize(minor, framework != nullptr ? framework->pGssName : nullptr, mech, &result);
    if (ZBGSS_ERROR(major)) return major;
    const OM_uint32 wrapped = gssp2gss_INT_MakeZbgssName(minor, result, output);
    if (ZBGSS_ERROR(wrapped)) {
        OM_uint32 ignored = 0;
        if (const auto release = gssp2gss_sys<sys_release_name_fn>(SYS_RELEASE_NAME)) release(&ignored, &result);
        return wrapped;
    }
    return major;
}

// Duplicates at the system level and wraps the copy as a new framework name, so the copy has its
// own system name.
OM_uint32 gssp2gss_duplicate_name(OM_uint32* minor, zbgss_name_t name, zbgss_name_t* copy) {
    const auto duplicate = gssp2gss_sys<sys_duplicate_name_fn>(SYS_DUPLICATE_NAME);
    if (duplicate == nullptr) return unavailable(minor);
    if (copy == nullptr) return done(minor, ZBGSS_S_CALL_INACCESSIBLE_WRITE, GSSP2GSS_E_MEMORY_ACCESS);
    *copy = nullptr;
    auto* framework = static_cast<zbgss_name_desc*>(name);
    OM_uint32 major = gssp2gss_INT_ImportGssName(minor, framework);
    if (ZBGSS_ERROR(major)) return major;
    sys_name_t result = nullptr;
    major = duplicate(minor, framework != nullptr ? framework->pGssName : nullptr, &result);
    if (ZBGSS_ERROR(major)) return major;
    const OM_uint32 wrapped = gssp2gss_INT_MakeZbgssName(minor, result, copy);
    if (ZBGSS_ERROR(wrapped)) {
        OM_uint32 ignored = 0;
        if (const auto release = gssp2gss_sys<sys_release_name_fn>(SYS_RELEASE_NAME)) release(&ignored, &result);
        return wrapped;
    }
    return major;
}

// ---------------------------------------------------------------------------------------
// Buffers and identifier sets that the system library made.

OM_uint32 gssp2gss_release_buffer(OM_uint32* minor, zbgss_buffer_t buffer) {
    // These pass-throughs are meant only for buffers and sets that the system library created.
    // When its function is missing, they report UNAVAILABLE.
    const auto release = gssp2gss_sys<sys_release_buffer_fn>(SYS_RELEASE_BUFFER);
    return release == nullptr ? unavailable(minor) : release(minor, buffer);
}

OM_uint32 gssp2gss_indicate_mechs(OM_uint32* minor, zbgss_OID_set* mechs) {
    const auto indicate = gssp2gss_sys<sys_indicate_mechs_fn>(SYS_INDICATE_MECHS);
    return indicate == nullptr ? unavailable(minor) : indicate(minor, mechs);
}

OM_uint32 gssp2gss_add_oid_set_member(OM_uint32* minor, zbgss_OID member, zbgss_OID_set* set) {
    const auto add = gssp2gss_sys<sys_add_oid_set_member_fn>(SYS_ADD_OID_SET_MEMBER);
    return add == nullptr ? unavailable(minor) : add(minor, member, set);
}

OM_uint32 gssp2gss_release_oid_set(OM_uint32* minor, zbgss_OID_set* set) {
    const auto release = gssp2gss_sys<sys_release_oid_set_fn>(SYS_RELEASE_OID_SET);
    return release == nullptr ? unavailable(minor) : release(minor, set);
}

OM_uint32 gssp2gss_create_empty_oid_set(OM_uint32* minor, zbgss_OID_set* set) {
    const auto create = gssp2gss_sys<sys_create_empty_oid_set_fn>(SYS_CREATE_EMPTY_OID_SET);
    return create == nullptr ? unavailable(minor) : create(minor, set);
}

OM_uint32 gssp2gss_test_oid_set_member(OM_uint32* minor, zbgss_OID member, zbgss_OID_set set, int* present) {
    const auto test = gssp2gss_sys<sys_test_oid_set_member_fn>(SYS_TEST_OID_SET_MEMBER);
    return test == nullptr ? unavailable(minor) : test(minor, member, set, present);
}

// Delegates to the QOP helper. On success the minor status is reset to success; on error the
// helper's minor status is kept.
OM_uint32 gssp2gss_qop_string_to_int(OM_uint32* minor, zbgss_OID mech, zbgss_buffer_t text, OM_uint32* qop) {
    const OM_uint32 major = gssp_qop_string_to_int_None(minor, mech, text, qop);
    return ZBGSS_ERROR(major) ? major : done(minor, major, GSSP2GSS_S_SUCCESS);
}

OM_uint32 gssp2gss_qop_int_to_string(OM_uint32* minor, zbgss_OID mech, OM_uint32 qop, zbgss_buffer_t text) {
    const OM_uint32 major = gssp_qop_int_to_string_None(minor, mech, qop, text);
    return ZBGSS_ERROR(major) ? major : done(minor, major, GSSP2GSS_S_SUCCESS);
}
