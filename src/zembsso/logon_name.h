// Composition of the logon name that the adapter imports for the chosen mechanism: the user
// and the password joined by "@@" (8-bit or UTF-16 text), optionally followed by the logon
// data, or the older user@domain@@password form. The bytes are a secret and are wiped when
// released; `shown` is what the log may print, with the password and the logon data masked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zembsso {

// Bytes that are overwritten with zeros before their memory is released. The size is fixed
// when they are made, so no copy is ever left behind by a reallocation.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : m_bytes(size, 0) {}
    ~SecretBytes() { wipe(); }
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    uint8_t* data() { return m_bytes.data(); }
    const uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    std::string_view text() const { return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()}; }

private:
    void wipe();
    std::vector<uint8_t> m_bytes;
};

struct LogonName {
    SecretBytes bytes;  // what is imported, with its length
    std::string shown;  // for the log: the user part, masks for the secret parts
};

// Direct sign-on in 8-bit text: ["] user @@ password ["] [blank logon-data]. A user or
// password that begins with a double quote loses its first and last character; the password's
// backspace, tab, newline, "/", "@" and backslash are escaped with a backslash. The length is
// that of the user, the password, the escapes and "@@" as given (plus the blank and the logon
// data), so removed quotes leave zero bytes at the end; it grows when a closing quote would
// not fit.
LogonName composeDirectSignOn(std::string_view user, std::string_view password, std::string_view logonData);

// The same in UTF-16 units (low byte first): only units whose second byte is 0 are escaped,
// quotes, "@" and the blank are single units, and the logon data is copied unchanged.
LogonName composeDirectSignOnUtf16(std::string_view user, std::string_view password, std::string_view logonData);

// Sign-on with a domain: ["] user @ domain @@ password ["], without escapes; the opening
// quote comes from a part beginning with one, the closing quote from a part ending with one,
// and those quotes are left out of the parts.
LogonName composeDomainSignOn(std::string_view user, std::string_view domain, std::string_view password);

}  // namespace zembsso
