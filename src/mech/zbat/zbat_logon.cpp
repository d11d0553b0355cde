// The logon-data parser (items such as authcid=, password=, token= separated by blanks, or a
// bare principal name first), the Kerberos logon-data check, and the mechanism-information
// records appended to a user-properties buffer.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "mech/zbat/zbat.h"
#include "zbgss/gssp_helpers.h"

namespace {

// Sets the minor status to the internal code, translated through the mapper when one is given, and
// returns the major status unchanged, so a caller can return the result of fail directly.
OM_uint32 fail(zbat_status_mapper_f mapper, OM_uint32* minor, OM_uint32 major, OM_uint32 internal) {
    zbgss_set_minor(minor, mapper != nullptr ? mapper(internal) : internal);
    return major;
}

// Frees a string made by copyText with a secure free over its strlen plus the terminator, then
// nulls the caller's pointer so a second call does nothing. A null pointer, or a pointer to null,
// is ignored.
void releaseText(char** text) {
    if (text != nullptr && *text != nullptr) {
        zbgss_secure_free(*text, std::strlen(*text) + 1);
        *text = nullptr;
    }
}

// Allocates one byte more than the value and copies its bytes into it. Returns null when
// allocation fails, which store reports as out of memory.
char* copyText(std::string_view value) {
    auto* text = static_cast<char*>(zbgss_alloc(value.size() + 1));
    if (text != nullptr) {
        std::memcpy(text, value.data(), value.size());
    }
    return text;
}

// A std::string that is wiped when it goes: values may be passwords.
struct SecretText {
    std::string text;
    SecretText() = default;
    // Copying is deleted so the type itself never makes a second, unwiped copy of a secret.
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(); }
    // Zeroes the current characters before clearing them. readValue calls this first, so each
    // value starts empty and the previous secret is gone.
    void wipe() {
        zbgss_secure_zero(text.data(), text.size());
        text.clear();
    }
};

// Only the six C whitespace characters. They are skipped before a value starts.
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// Any byte from 0x01 through 0x20, that is control bytes and space. After a value these are
// skipped, so a comma or any printable byte ends the skip.
bool isLow(char c) { return c >= 0x01 && static_cast<unsigned char>(c) <= 0x20; }

// Reads one value starting at `at` into `value` and returns the position after it and the
// separators that follow it.
size_t readValue(std::string_view input, size_t at, SecretText& value) {
    value.wipe();
    while (at < input.size() && isWhite(input[at])) {
        ++at;
    }
    // A value that opens with ' or " runs to the matching quote. A doubled quote inside stands for
    // one quote character, and a missing closing quote takes the rest of the input. Example:
    // 'it''s' yields it's.
    if (at < input.size() && (input[at] == '\'' || input[at] == '"')) {
        const char quote = input[at++];
        while (at < input.size()) {
            if (input[at] == quote) {
                if (at + 1 < input.size() && input[at + 1] == quote) {
                    value.text.push_back(quote);
                    at += 2;
                    continue;
                }
                ++at;
                break;
            }
            value.text.push_back(input[at++]);
        }
    } else {
        // An unquoted value ends at the first byte at or below 0x20 or at a comma. For "abc,def"
        // the value is abc and the returned position is on the comma.
        while (at < input.size() && static_cast<unsigned char>(input[at]) > 0x20 && input[at] != ',') {
            value.text.push_back(input[at++]);
        }
    }
    while (at < input.size() && isLow(input[at])) {
        ++at;
    }
    return at;
}

// A key name with its trailing '=', and the status returned when that item appears a second time.
struct Key {
    std::string_view name;
    OM_uint32 duplicate;
};
// In the order they are tried; the index selects the output.
constexpr Key kKeys[] = {
    {"authcid=", ZBAT_INT_DUP_AUTHCID}, {"password=", ZBAT_INT_DUP_PASSWORD},
    {"realm=", ZBAT_INT_DUP_REALM},     {"authzid=", ZBAT_INT_DUP_AUTHZID},
    {"mech=", ZBAT_INT_DUP_MECH},       {"user=", ZBAT_INT_DUP_USER},
    {"profile=", ZBAT_INT_DUP_PROFILE}, {"userproperties=", ZBAT_INT_DUP_USERPROPERTIES},
    {"token=", ZBAT_INT_DUP_TOKEN},
};

// Case-insensitive prefix test that also needs at least one byte after the key. An item such as
// "token=" at the very end of the input is therefore not taken as that key and falls to the
// bare-value branch.
bool startsWithKey(std::string_view rest, std::string_view key) {
    return rest.size() > key.size() && zbat_strnicmp(rest.data(), key.data(), key.size()) == 0;
}

// Stores a derived value into an output that is still empty; false when memory runs out.
bool store(char** output, std::string_view value) {
    // A null output means the caller does not want this value. The value is dropped and the step
    // counts as done.
    if (output == nullptr) {
        return true;
    }
    *output = copyText(value);
    return *output != nullptr;
}

// The bare principal name with all unescaping: one logon-name component with a user part.
OM_uint32 deriveFromLogonName(const std::string& value, char** authcid, char** password) {
    // Parses the name with every unescaping flag. The result must hold exactly one component with
    // a user part, else the item is an unknown property. The authcid becomes user, or user@realm
    // when a realm is present, and a password part, if any, fills the password output. The parsed
    // logon is freed on every path after a successful parse.
    zbat_logon_t* logon = zbat_parse(value.c_str(), ZBAT_FLAG_UNESCAPE_ALL);
    if (logon == nullptr) {
        return ZBAT_INT_UNKNOWN_PROPERTY;
    }
    OM_uint32 result = ZBAT_INT_SUCCESS;
    const zbat_buffer_t* user = zbat_get_user(logon, 0);
    if (zbat_get_count(logon) != 1 || user == nullptr) {
        result = ZBAT_INT_UNKNOWN_PROPERTY;
    } else {
        SecretText name;
        name.text.assign(user->kb_value, user->kb_length);
        if (const zbat_buffer_t* realm = zbat_get_realm(logon, 0); realm != nullptr) {
            name.text.push_back('@');
            name.text.append(realm->kb_value, realm->kb_length);
        }
        const zbat_buffer_t* secret = zbat_get_password(logon, 0);
        // An authcid already set is a duplicate. A null authcid pointer skips the name but still
        // lets the password be stored.
        if (authcid != nullptr && *authcid != nullptr) {
            result = ZBAT_INT_DUP_AUTHCID;
        } else if (!store(authcid, name.text)) {
            result = ZBAT_INT_NO_MEMORY;
        } else if (secret != nullptr && password != nullptr) {
            if (*password != nullptr) {
                result = ZBAT_INT_DUP_PASSWORD;
            } else if (!store(password, std::string_view(secret->kb_value, secret->kb_length))) {
                result = ZBAT_INT_NO_MEMORY;
            }
        }
    }
    zbat_free(logon);
    return result;
}

// The bare principal name split at its last "@@" into authcid and an unescaped password.
OM_uint32 deriveFromUserPassword(const std::string& value, char** authcid, char** password) {
    // Both outputs are required here, unlike in deriveFromLogonName.
    if (authcid == nullptr || password == nullptr) {
        return ZBAT_INT_UNKNOWN_PROPERTY;
    }
    // The last "@@" is used, so earlier ones stay in the authcid: "alice@@pa@@ss" gives authcid
    // "alice@@pa" and password "ss". An empty authcid or an empty password is refused.
    const size_t split = value.rfind("@@");
    if (split == std::string::npos || split == 0 || split + 2 == value.size()) {
        return ZBAT_INT_UNKNOWN_PROPERTY;
    }
    if (*authcid != nullptr) {
        return ZBAT_INT_DUP_AUTHCID;
    }
    if (*password != nullptr) {
        return ZBAT_INT_DUP_PASSWORD;
    }
    // Only the password part is unescaped, and only in a wiped copy. zbat_unescape works in place,
    // and buffer.kb_length gives the length afterwards.
    SecretText secret;
    secret.text.assign(value, split + 2);
    zbat_buffer_t buffer{secret.text.data(), secret.text.size(), 0};
    zbat_unescape(&buffer);
    // If the password store fails after the authcid was stored, the authcid stays set.
    // zbat_parse_logon_f releases every output on any failure.
    if (!store(authcid, std::string_view(value).substr(0, split)) ||
        !store(password, std::string_view(buffer.kb_value, buffer.kb_length))) {
        return ZBAT_INT_NO_MEMORY;
    }
    return ZBAT_INT_SUCCESS;
}

// outputs follows the order of kKeys, so the index of a matched key selects its output.
OM_uint32 parseItems(std::string_view input, char** outputs[9], char** upn, zbat_flags_t flags) {
    size_t at = 0;
    SecretText value;
    // A leading ",," introduces a value that must be followed by a comma. That value is read and
    // discarded, and parsing resumes after the comma: ",,x,authcid=a" continues at "authcid=a".
    if (input.starts_with(",,")) {
        at = readValue(input, 2, value);
        if (at >= input.size() || input[at] != ',') {
            return ZBAT_INT_LOGON_SYNTAX;
        }
        ++at;
    }
    // Only spaces are skipped between items. readValue has already skipped the trailing bytes
    // 0x01–0x20.
    const auto skipBlanks = [&] {
        while (at < input.size() && input[at] == ' ') {
            ++at;
        }
    };
    skipBlanks();
    bool first = true;
    while (at < input.size()) {
        const std::string_view rest = input.substr(at);
        int matched = -1;
        // Keys are tried in table order and the first match wins.
        for (int i = 0; i < 9; ++i) {
            if (startsWithKey(rest, kKeys[i].name)) {
                matched = i;
                break;
            }
        }
        if (matched >= 0) {
            at = readValue(input, at + kKeys[matched].name.size(), value);
            char** output = outputs[matched];
            // A repeated key whose output was requested returns that key's duplicate status. With
            // a null output the value is read and ignored, so repeats pass.
            if (output != nullptr) {
                if (*output != nullptr) {
                    return kKeys[matched].duplicate;
                }
                if (!store(output, value.text)) {
                    return ZBAT_INT_NO_MEMORY;
                }
            }
        } else if (rest.front() == ',') {
            // A comma at the start of an item ends parsing with success. Anything after it is
            // ignored.
            return ZBAT_INT_SUCCESS;
        } else {
            // Only the very first item may be a bare value. `first` is cleared after any item, so
            // a bare value that follows a key is an unknown property.
            if (!first) {
                return ZBAT_INT_UNKNOWN_PROPERTY;
            }
            at = readValue(input, at, value);
            // upn takes the raw value as read. An upn that is already set keeps its value.
            if (upn != nullptr && *upn == nullptr && !store(upn, value.text)) {
                return ZBAT_INT_NO_MEMORY;
            }
            OM_uint32 derived = ZBAT_INT_SUCCESS;
            // The logon-name form needs every bit of UNESCAPE_ALL. Otherwise any UNESCAPE_PASSWORD
            // bit selects the "@@" split, and with neither flag no authcid or password is derived
            // from the bare value.
            if ((flags & ZBAT_FLAG_UNESCAPE_ALL) == ZBAT_FLAG_UNESCAPE_ALL) {
                derived = deriveFromLogonName(value.text, outputs[0], outputs[1]);
            } else if ((flags & ZBAT_FLAG_UNESCAPE_PASSWORD) != 0) {
                derived = deriveFromUserPassword(value.text, outputs[0], outputs[1]);
            }
            if (derived != ZBAT_INT_SUCCESS) {
                return derived;
            }
        }
        first = false;
        skipBlanks();
    }
    return ZBAT_INT_SUCCESS;
}

// Values are kept in native byte order, and memcpy allows unaligned positions.
void putU16(uint8_t* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }
uint16_t getU16(const uint8_t* at) {
    uint16_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Full size of an attributes record, header included.
constexpr size_t kAttributesLength = 16;
// Record header: id, record length and value length, each a 16-bit field.
constexpr size_t kRecordHeader = 6;

// Record length for an n-byte value: header, value and at least one more byte, rounded up to a
// multiple of 4. For n=5 it is (5+10)&~3 = 12, and for n=1 it is 8.
size_t textRecordLength(size_t n) { return (n + 7 + 3) & ~size_t{3}; }

// Writes the header and value of one record. The bytes between the end of the value and the end of
// the record are not written here.
void putRecord(uint8_t* at, uint16_t id, const void* value, size_t n) {
    putU16(at, id);
    putU16(at + 2, static_cast<uint16_t>(textRecordLength(n)));
    putU16(at + 4, static_cast<uint16_t>(n));
    std::memcpy(at + kRecordHeader, value, n);
}

}  // namespace

// Compares at most n bytes case-insensitively. It stops early at the first difference or where
// both strings end, and returns the difference of the lowered bytes.
int zbat_strnicmp(const char* text1, const char* text2, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const int a = std::tolower(static_cast<unsigned char>(text1[i]));
        const int b = std::tolower(static_cast<unsigned char>(text2[i]));
        if (a != b || a == 0) {
            return a - b;
        }
    }
    return 0;
}

// With SIZE_MAX as the limit, the comparison ends only at a difference or a shared terminator.
int zbat_stricmp(const char* text1, const char* text2) { return zbat_strnicmp(text1, text2, SIZE_MAX); }

OM_uint32 zbat_parse_logon_f(zbat_status_mapper_f mapper, OM_uint32* minor, const char* input, char** upn,
                             char** authcid, char** password, char** realm, char** authzid, char** mech,
                             char** user, char** profile, char** encuserprops, char** token, zbat_flags_t flags) {
    // This order must match kKeys.
    char** outputs[9] = {authcid, password, realm, authzid, mech, user, profile, encuserprops, token};
    // Every requested output is cleared first, so on failure only what this call stored is
    // released.
    for (char** output : outputs) {
        if (output != nullptr) {
            *output = nullptr;
        }
    }
    if (upn != nullptr) {
        *upn = nullptr;
    }
    if (input == nullptr) {
        return fail(mapper, minor, ZBGSS_S_FAILURE, ZBAT_INT_INVALID_INPUT);
    }
    const OM_uint32 result = parseItems(input, outputs, upn, flags);
    if (result != ZBAT_INT_SUCCESS) {
        for (char** output : outputs) {
            releaseText(output);
        }
        releaseText(upn);
        return fail(mapper, minor, ZBGSS_S_FAILURE, result);
    }
    zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    return ZBGSS_S_COMPLETE;
}

OM_uint32 zbat_validate_kerberos_logdata_f(zbat_status_mapper_f mapper, OM_uint32* minor, const char* logdata) {
    // Kerberos logon data may not contain authcid= or password= anywhere. The search is
    // case-sensitive and matches substrings inside other text. A null string passes.
    if (logdata != nullptr && (std::strstr(logdata, "authcid=") != nullptr || std::strstr(logdata, "password=") != nullptr)) {
        return fail(mapper, minor, ZBGSS_S_FAILURE, ZBAT_INT_UNKNOWN_PROPERTY);
    }
    zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    return ZBGSS_S_COMPLETE;
}

OM_uint32 zbat_fill_mechinfo_f(zbat_status_mapper_f mapper, OM_uint32* minor, const zbgss_buffer_desc* props,
                               zbgss_buffer_desc* newprops, const uint8_t* authenticated, const zbgss_OID_desc* mech) {
    // props may be null and is then treated as empty. The three other pointers are required.
    if (newprops == nullptr || authenticated == nullptr || mech == nullptr) {
        return fail(mapper, minor, ZBGSS_S_FAILURE, ZBAT_INT_INVALID_INPUT);
    }
    newprops->length = 0;
    newprops->value = nullptr;
    const char* name = nullptr;
    const char* oidText = nullptr;
    // The mechanism name comes from the OID, then the OID text from the name. On failure the minor
    // status is left as those calls set it, without the mapper.
    OM_uint32 major = gssp_oid_to_mechstr(minor, mech, &name);
    if (!ZBGSS_ERROR(major)) {
        major = gssp_mechstr_to_oidstr(minor, name, &oidText);
    }
    if (ZBGSS_ERROR(major) || name == nullptr || oidText == nullptr) {
        return ZBGSS_S_FAILURE;
    }
    // A props buffer with a null value counts as empty, whatever its length.
    const size_t oldLength = (props != nullptr && props->value != nullptr) ? props->length : 0;
    // Walk the existing records by their lengths; a record that does not fit ends the walk.
    bool hasAttributes = false;
    size_t walked = 0;
    const auto* old = static_cast<const uint8_t*>(oldLength != 0 ? props->value : nullptr);
    while (walked + kRecordHeader <= oldLength) {
        const uint16_t length = getU16(old + walked + 2);
        // A record shorter than its own header, or one running past the end, stops the walk.
        // `walked` then counts only the bytes of the well-formed records.
        if (length < kRecordHeader || walked + length > oldLength) {
            break;
        }
        // Any attributes record of at least 16 bytes within the walked part means no new one is
        // appended.
        if (getU16(old + walked) == ZBAT_PROP_ATTRIBUTES && length >= kAttributesLength) {
            hasAttributes = true;
        }
        walked += length;
    }
    const size_t nameLength = std::strlen(name);
    const size_t oidTextLength = std::strlen(oidText);
    // Example: with no earlier records, a 4-byte name, an 8-byte OID text and a 9-byte DER OID
    // give 16 + 12 + 16 + 16 = 60 bytes.
    const size_t total = oldLength + (hasAttributes ? 0 : kAttributesLength) + textRecordLength(nameLength) +
                         textRecordLength(oidTextLength) + textRecordLength(mech->length);
    if (total > UINT16_MAX * size_t{4} + oldLength) {
        return fail(mapper, minor, ZBGSS_S_FAILURE, ZBAT_INT_INVALID_INPUT);
    }
    auto* out = static_cast<uint8_t*>(zbgss_alloc(total));
    if (out == nullptr) {
        return fail(mapper, minor, ZBGSS_S_FAILURE, ZBAT_INT_NO_MEMORY);
    }
    if (oldLength != 0) {
        std::memcpy(out, old, oldLength);
    }
    // In the copy, every attributes record in the walked part gets value length 2 and the
    // authenticated byte at offset 7. Records past the walk are copied unchanged.
    for (size_t at = 0; at < walked;) {
        const uint16_t length = getU16(out + at + 2);
        if (getU16(out + at) == ZBAT_PROP_ATTRIBUTES && length >= kAttributesLength) {
            putU16(out + at + 4, 2);
            out[at + kRecordHeader + 1] = *authenticated;
        }
        at += length;
    }
    size_t at = oldLength;
    if (!hasAttributes) {
        putU16(out + at, ZBAT_PROP_ATTRIBUTES);
        putU16(out + at + 2, kAttributesLength);
        putU16(out + at + 4, 2);
        out[at + kRecordHeader + 1] = *authenticated;
        at += kAttributesLength;
    }
    // The three records follow in this order: mechanism name, OID text, DER OID.
    putRecord(out + at, ZBAT_PROP_MECH_NAME, name, nameLength);
    at += textRecordLength(nameLength);
    putRecord(out + at, ZBAT_PROP_MECH_OID_TEXT, oidText, oidTextLength);
    at += textRecordLength(oidTextLength);
    putRecord(out + at, ZBAT_PROP_MECH_OID_DER, mech->elements, mech->length);
    // The caller owns the new buffer. props is left as it was.
    newprops->value = out;
    newprops->length = total;
    zbgss_set_minor(minor, ZBGSS_MINOR_SUCCESS);
    return ZBGSS_S_COMPLETE;
}
