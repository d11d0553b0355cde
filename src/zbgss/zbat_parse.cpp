// Logon-name parser: splits the private copy of the text at unescaped "/" and parses each
// component with a small state machine, overwriting separators with zero bytes so that each
// part is a run inside the copy.
#include "zbgss/zbat_parse.h"

#include <cstring>

#include "zbgss/zbgss_types.h"

namespace {

enum class State { User, Realm, Password };

// The length is the pointer distance; kb_characters is left 0.
zbat_buffer_t part(char* start, const char* end) {
    return {start, static_cast<size_t>(end - start), 0};
}

// Enlarges the slot array by ZBAT_COMPONENT_GROWTH and copies the used slots over; on allocation
// failure the old array and counts stay as they were.
bool growComponents(zbat_logon_t& logon) {
    const uint32_t capacity = logon.kl_max + ZBAT_COMPONENT_GROWTH;
    auto* grown = static_cast<kb_info_t*>(zbgss_alloc(capacity * sizeof(kb_info_t)));
    if (grown == nullptr) {
        return false;
    }
    if (logon.kl_cur != 0) {
        std::memcpy(grown, logon.kl_component, logon.kl_cur * sizeof(kb_info_t));
    }
    zbgss_free(logon.kl_component);
    logon.kl_component = grown;
    logon.kl_max = capacity;
    return true;
}

// Parses the zero-terminated component at `p`; false on a syntax error.
bool parseComponent(zbat_logon_t& logon, char* p, unsigned flags) {
    // Starts zeroed so an absent part keeps a null value and zero length.
    kb_info_t info{};
    State state = State::User;
    char* start = p;
    for (;;) {
        const char c = *p;
        // An escape pair is skipped whole, so an escaped "@" never splits a part; only later
        // unescaping removes the backslash.
        if (c == '\\') {
            const char escaped = p[1];
            if (escaped == '\0') {
                return false;
            }
            // Inside a realm an escaped "/", "0" or ":" is refused.
            if (state == State::Realm && (escaped == '/' || escaped == '0' || escaped == ':')) {
                return false;
            }
            p += 2;
            continue;
        }
        if (c != '@' && c != '\0') {
            ++p;
            continue;
        }
        *p = '\0';
        // Example "alice@EXAMPLE@@pw": "alice" ends at the first "@", the realm "EXAMPLE" at "@@",
        // and the password "pw" at the end; "alice@@pw" skips the realm.
        if (state == State::User) {
            info.ki_user = part(start, p);
            if (c == '\0') {
                break;
            }
            if (p[1] == '@') {
                state = State::Password;
                p += 2;
            } else {
                state = State::Realm;
                p += 1;
            }
        } else if (state == State::Realm) {
            // An empty realm, as in "bob@", is refused.
            if (p == start) {
                return false;
            }
            info.ki_realm = part(start, p);
            if (c == '\0') {
                break;
            }
            // After a realm only "@@" may follow, so "a@R@x" is refused.
            if (p[1] != '@') {
                return false;
            }
            state = State::Password;
            p += 2;
        } else {
            // An unescaped "@" inside a password is an error; the end finishes it.
            if (c == '@' || p == start) {
                // An empty password, as in "bob@@", is refused too.
                return false;
            }
            info.ki_password = part(start, p);
            break;
        }
        // start moves past the separator, which is now the zero byte ending the previous part.
        start = p;
    }
    if (logon.kl_cur == logon.kl_max && !growComponents(logon)) {
        return false;
    }
    // Unescaping runs only after the part boundaries are fixed, so escaped separators have already
    // been passed over.
    if ((flags & ZBAT_FLAG_UNESCAPE_USER) != 0) {
        zbat_unescape(&info.ki_user);
    }
    if ((flags & ZBAT_FLAG_UNESCAPE_PASSWORD) != 0) {
        zbat_unescape(&info.ki_password);
    }
    if ((flags & ZBAT_FLAG_UNESCAPE_REALM) != 0) {
        zbat_unescape(&info.ki_realm);
    }
    logon.kl_component[logon.kl_cur++] = info;
    return true;
}

const zbat_buffer_t* nonEmpty(const zbat_buffer_t& buffer) {
    return (buffer.kb_value != nullptr && buffer.kb_length != 0) ? &buffer : nullptr;
}

}  // namespace

// Copies the text, cuts it at each unescaped "/" and parses each piece into a new slot; any
// failure frees the whole record and returns null.
zbat_logon_t* zbat_parse(const char* text, unsigned flags) {
    if (text == nullptr) {
        return nullptr;
    }
    auto* logon = static_cast<zbat_logon_t*>(zbgss_alloc(sizeof(zbat_logon_t)));
    if (logon == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(text);
    logon->kl_buflen = length + 1;
    logon->kl_buf = static_cast<char*>(zbgss_alloc(logon->kl_buflen));
    if (logon->kl_buf == nullptr || !growComponents(*logon)) {
        zbat_free(logon);
        return nullptr;
    }
    // The copy keeps the terminator so the last component ends in a zero byte like the others.
    std::memcpy(logon->kl_buf, text, length + 1);

    char* buffer = logon->kl_buf;
    char* component = buffer;
    size_t i = 0;
    while (i < length) {
        if (buffer[i] == '\\') {
            // The escaped character is skipped; a backslash at the end is left for the
            // component parser to refuse.
            i += (i + 1 < length) ? 2 : 1;
            continue;
        }
        // The slash becomes the zero byte that ends the component handed to parseComponent.
        if (buffer[i] == '/') {
            buffer[i] = '\0';
            if (!parseComponent(*logon, component, flags)) {
                zbat_free(logon);
                return nullptr;
            }
            component = buffer + i + 1;
        }
        ++i;
    }
    // An empty last component, from empty text or a trailing "/", adds no slot, while "a//b"
    // stores an empty middle component whose getters all return null.
    if (*component != '\0' && !parseComponent(*logon, component, flags)) {
        zbat_free(logon);
        return nullptr;
    }
    return logon;
}

uint32_t zbat_get_count(const zbat_logon_t* logon) { return logon == nullptr ? 0 : logon->kl_cur; }

const zbat_buffer_t* zbat_get_user(const zbat_logon_t* logon, uint32_t index) {
    return (logon == nullptr || index >= logon->kl_cur) ? nullptr : nonEmpty(logon->kl_component[index].ki_user);
}

const zbat_buffer_t* zbat_get_password(const zbat_logon_t* logon, uint32_t index) {
    return (logon == nullptr || index >= logon->kl_cur) ? nullptr : nonEmpty(logon->kl_component[index].ki_password);
}

const zbat_buffer_t* zbat_get_realm(const zbat_logon_t* logon, uint32_t index) {
    return (logon == nullptr || index >= logon->kl_cur) ? nullptr : nonEmpty(logon->kl_component[index].ki_realm);
}

// Example: the 4 bytes a, backslash, t, b become a, tab, b with length 3, and the freed fourth
// byte is zeroed; a lone backslash at the end is kept.
void zbat_unescape(zbat_buffer_t* buffer) {
    if (buffer == nullptr || buffer->kb_value == nullptr) {
        return;
    }
    char* text = buffer->kb_value;
    size_t write = 0;
    for (size_t read = 0; read < buffer->kb_length; ++read) {
        char c = text[read];
        if (c == '\\' && read + 1 < buffer->kb_length) {
            c = text[++read];
            switch (c) {
                case 'n': c = '\n'; break;
                case 'b': c = '\b'; break;
                case 't': c = '\t'; break;
                // "\0" yields a zero byte inside the part that kb_length still counts.
                case '0': c = '\0'; break;
                default: break;
            }
        }
        text[write++] = c;
    }
    // Clear the bytes the shortened part no longer uses.
    if (write < buffer->kb_length) {
        std::memset(text + write, 0, buffer->kb_length - write);
    }
    buffer->kb_length = write;
}

// The copy and the whole slot array, unused slots included, are wiped by zbgss_secure_free with
// their full sizes; the record itself is freed plainly.
void zbat_free(zbat_logon_t* logon) {
    if (logon == nullptr) {
        return;
    }
    zbgss_secure_free(logon->kl_buf, logon->kl_buflen);
    zbgss_secure_free(logon->kl_component, logon->kl_max * sizeof(kb_info_t));
    zbgss_free(logon);
}
