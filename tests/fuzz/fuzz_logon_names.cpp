// Quoted logon names: the adapter composes a logon name from a user, a password and logon
// data (quotes, escapes, the "@@" separator; 8-bit, UTF-16 and domain forms), and the
// library's logon-name parser reads it back. The input is three parts separated by NUL bytes;
// the first byte chooses the form. A user and password free of the characters the forms
// treat specially must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zbgss/zbat_parse.h"
#include "zembsso/logon_name.h"

namespace {

std::string_view nextPart(std::string_view& rest) {
    const size_t end = rest.find('\0');
    const std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return part;
}

bool plain(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '@' || c == '\\' || c == '/' || c == ',') {
            return false;
        }
    }
    return true;
}

std::string_view partText(const zbat_buffer_t* part) {
    return part == nullptr ? std::string_view{} : std::string_view(part->kb_value, part->kb_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t choice = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view user = nextPart(rest);
    const std::string_view password = nextPart(rest);
    const std::string_view logonData = nextPart(rest);
    zembsso::LogonName name;
    switch (choice % 3) {
        case 0:
            name = zembsso::composeDirectSignOn(user, password, logonData);
            break;
        case 1:
            name = zembsso::composeDirectSignOnUtf16(user, password, logonData);
            return 0;  // UTF-16 text is not for the 8-bit parser
        default:
            name = zembsso::composeDomainSignOn(user, logonData, password);
            break;
    }
    const std::string text(name.bytes.text().substr(0, name.bytes.text().find('\0')));
    zbat_logon_t* logon = zbat_parse(text.c_str(), ZBAT_FLAG_UNESCAPE_ALL);
    if (logon == nullptr) {
        return 0;
    }
    if (choice % 3 == 0 && logonData.empty() && plain(user) && plain(password)) {
        // The first component that has a user part.
        uint32_t first = 0;
        while (first <= zbat_get_count(logon) && zbat_get_user(logon, first) == nullptr) ++first;
        if (partText(zbat_get_user(logon, first)) != user || partText(zbat_get_password(logon, first)) != password) {
            __builtin_trap();
        }
    }
    zbat_free(logon);
    return 0;
}
