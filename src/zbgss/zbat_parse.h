// The logon-name parser. A logon name is a list of "/"-separated components, each
//   user[@realm][@@password]
// where a backslash makes the next character ordinary. The parser keeps a private copy of
// the text; every part points into it, and zbat_free() zeroes the copy before freeing it
// because it holds the password.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned ZBAT_FLAG_NONE = 0;
inline constexpr unsigned ZBAT_FLAG_UNESCAPE_USER = 1;
inline constexpr unsigned ZBAT_FLAG_UNESCAPE_PASSWORD = 2;
inline constexpr unsigned ZBAT_FLAG_UNESCAPE_REALM = 4;
inline constexpr unsigned ZBAT_FLAG_UNESCAPE_ALL = 7;

// Component slots are added this many at a time.
inline constexpr uint32_t ZBAT_COMPONENT_GROWTH = 10;

struct zbat_buffer_t {
    char* kb_value;        // into kl_buf; null when the part is absent
    size_t kb_length;      // bytes
    size_t kb_characters;  // characters; filled only for UTF-16 text
};

struct kb_info_t {
    zbat_buffer_t ki_user;
    zbat_buffer_t ki_password;
    zbat_buffer_t ki_realm;
};

struct zbat_logon_s {
    uint32_t kl_max;  // component slots
    uint32_t kl_cur;  // parsed components
    uint32_t kl_utf;  // 1 when parsed as UTF-16
    size_t kl_buflen;
    char* kl_buf;     // the private copy of the text, with its terminating zero byte
    kb_info_t* kl_component;
};
using zbat_logon_t = zbat_logon_s;

// Parses a logon name; null on a syntax error or when memory runs out. `flags` names the
// parts whose escape sequences are resolved (ZBAT_FLAG_UNESCAPE_ALL in every caller).
zbat_logon_t* zbat_parse(const char* text, unsigned flags);

uint32_t zbat_get_count(const zbat_logon_t* logon);

// A component's part, or null when the index is out of range or the part is empty.
const zbat_buffer_t* zbat_get_user(const zbat_logon_t* logon, uint32_t index);
const zbat_buffer_t* zbat_get_password(const zbat_logon_t* logon, uint32_t index);
const zbat_buffer_t* zbat_get_realm(const zbat_logon_t* logon, uint32_t index);

// Resolves \n, \b, \t, \0 and \<any other character> in place and shortens the length.
void zbat_unescape(zbat_buffer_t* buffer);

// Zeroes the private copy, then frees it and the record.
void zbat_free(zbat_logon_t* logon);
