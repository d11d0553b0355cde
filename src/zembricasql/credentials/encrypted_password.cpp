/*
 * Replaces an ENCRYPTED_PASSWORD(file:KEYFILE,file:VALUEFILE) reference in a text with the
 * password it stands for. DecryptPass splits the reference into two file names and reads both
 * properties files through readPropertiesFile and takeLines, which overwrite the bytes they have
 * consumed. It then checks versions and match values, and verifies the stored HMAC over the
 * encrypted bytes, the transformation and the parameters. Only after that does it decrypt with
 * AES, DES or triple DES in CBC, CFB or OFB mode without padding, and splice the bytes up to the
 * first zero into the text. Every OpenSSL fetch goes through the one library context made by
 * passwordCipherContext.
 */
#include "zembricasql/credentials/encrypted_password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "zembricasql/wire/connection.h"

namespace zembrica {

namespace {

// Only the first occurrence in the text is decoded; anything after its closing parenthesis is
// copied as it stands.
constexpr std::string_view kKeyword = "ENCRYPTED_PASSWORD(";
// A line longer than this ends the input at that point without being parsed; properties before it
// are kept.
constexpr size_t kMaxLineBytes = 65536;  // with its line end

// The library context of the password ciphers: the default provider, and the legacy one for
// single DES. Its own context, so that loading the legacy provider changes nothing for the
// rest of the process.
OSSL_LIB_CTX* passwordCipherContext() {
    // A function-local static, so the context and its providers are made once, on first use, even
    // with several threads; it is never freed.
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made != nullptr) {
            OSSL_PROVIDER_load(made, "default");
            OSSL_PROVIDER_load(made, "legacy");
        }
        return made;
    }();
    return context;
}

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so a later failure does
// not report an older one.
std::string openSslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown failure";
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// One deleter type for every OpenSSL object held in a unique_ptr here, chosen by overload on the
// pointer type.
struct CipherDeleter {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
    void operator()(ASN1_OCTET_STRING* octets) const { ASN1_OCTET_STRING_free(octets); }
};

// Closes the descriptor on every return path of readPropertiesFile; a negative value means the
// open failed and there is nothing to close.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The same set as isspace in the C locale, without depending on the current locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

enum class LineKind { Property, Skipped, Invalid };

// A line that is empty or starts with '#' is skipped; otherwise it needs exactly one '='. For
// example "key = 0A1B" gives name "key" and value "0A1B", while "a=b=c", a line of blanks and "  #
// note" are all invalid.
LineKind parsePropertyLine(std::string_view line, std::string_view& name, std::string_view& value) {
    if (line.empty() || line.front() == '#') return LineKind::Skipped;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || line.find('=', equals + 1) != std::string_view::npos) {
        return LineKind::Invalid;
    }
    name = trimBlanks(line.substr(0, equals));
    value = trimBlanks(line.substr(equals + 1));
    return LineKind::Property;
}

// Splits complete lines off the front of the buffer. Returns false when the input ends here:
// an invalid line (its number in invalidLine) or an over-long one.
bool takeLines(SecretBytes& buffer, bool atEnd, size_t& lineNumber, size_t& invalidLine,
               const std::function<void(std::string_view, std::string_view)>& onProperty) {
    // Example: with "a=1\nb=2" and atEnd false, the first line (4 bytes with its end) is handed
    // on, the unterminated "b=2" stays, and the buffer keeps only "b=2" for the next call.
    size_t start = 0;
    while (start < buffer.size()) {
        const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(start);
        const auto newline = std::find(begin, buffer.end(), uint8_t('\n'));
        const bool complete = newline != buffer.end();
        const size_t withEnd = static_cast<size_t>(newline - begin) + (complete ? 1 : 0);
        // The limit is checked before waiting for a line end, so a partial line can never grow
        // past it.
        if (withEnd > kMaxLineBytes) return false;
        // Without atEnd, an unterminated rest waits for more bytes; at the end it is parsed as the
        // last line.
        if (!complete && !atEnd) break;
        std::string_view line(reinterpret_cast<const char*>(buffer.data()) + start, static_cast<size_t>(newline - begin));
        // Accepts CRLF line ends.
        if (complete && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNumber;
        std::string_view name;
        std::string_view value;
        const LineKind kind = parsePropertyLine(line, name, value);
        if (kind == LineKind::Invalid) {
            invalidLine = lineNumber;
            return false;
        }
        // The name and value point into the buffer and are valid only during the call, so
        // onProperty must copy them.
        if (kind == LineKind::Property) onProperty(name, value);
        start += withEnd;
    }
    // The consumed lines are overwritten before the erase, which only moves the unconsumed rest
    // forward. On a false return nothing is erased here.
    OPENSSL_cleanse(buffer.data(), start);
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    return true;
}

// Copies the characters into the secret string, replacing an earlier value, so a repeated name
// keeps its last value.
void assign(SecretString& field, std::string_view value) { field.assign(value.begin(), value.end()); }

// Opens the file and feeds its properties to onProperty. The kind names the file in the error
// of an invalid line ("Key" or "Password"). With mustBePrivate the file must belong to the
// effective user and be closed to group and others.
Error readPropertiesFile(const zembricaConnection& con, const std::string& fileName, std::string_view kind,
                         bool mustBePrivate, const std::function<void(std::string_view, std::string_view)>& onProperty) {
    // O_CLOEXEC keeps the descriptor out of programs started later; O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    FileDescriptor file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        return con.makeDriverError(Error::fromText(std::strerror(errno)), "Could not open file {}", fileName);
    }
    // Only the key file is read with mustBePrivate; the password file may be readable by others.
    if (mustBePrivate) {
        struct stat status{};
        if (::fstat(file.get(), &status) != 0) {
            return con.makeDriverError(Error::fromText(std::strerror(errno)), "Could not open file {}", fileName);
        }
        const unsigned mode = status.st_mode & 07777;
        if (status.st_uid != ::geteuid()) {
            return con.makeDriverError(Error(), "Key file {} is owned by user id {}, not by the user running the driver ({})",
                                       fileName, status.st_uid, ::geteuid());
        }
        // Any read or write bit for group or others refuses the file; execute bits are not
        // checked.
        if ((mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
            return con.makeDriverError(Error(), "Key file {} has mode {:04o}: group and others must not read or write it",
                                       fileName, mode);
        }
    }
    SecretBytes buffer;
    // A leftover partial line is at most kMaxLineBytes and each read adds at most 4096 bytes, so
    // this capacity holds every state of the buffer and it never reallocates while reading.
    buffer.reserve(2 * kMaxLineBytes + 8192);
    size_t lineNumber = 0;
    size_t invalidLine = 0;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // A read error counts as the end of the file, and the lines read so far are still parsed.
        const bool atEnd = got <= 0;  // an unreadable rest ends the file
        if (!atEnd) buffer.insert(buffer.end(), chunk, chunk + got);
        // The stack chunk is overwritten after every read, so the last chunk leaves no copy
        // behind.
        OPENSSL_cleanse(chunk, sizeof chunk);
        // At the end takeLines runs once more to parse the unterminated last line before the loop
        // stops.
        if (!takeLines(buffer, atEnd, lineNumber, invalidLine, onProperty) || atEnd) break;
    }
    // invalidLine is set only by an invalid line; an over-long line leaves it at zero, so no error
    // is returned for it.
    if (invalidLine != 0) {
        return con.makeDriverError(Error(), "Invalid data in {} file:{} value:line {}", kind, fileName, invalidLine);
    }
    return Error();
}

// The number of characters (UTF-8 lead bytes) of the text.
size_t characterCount(std::string_view text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }));
}

bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The caller has already checked the algorithm and mode: any mode other than CBC or CFB selects
// OFB, and any algorithm other than AES or DES selects three-key triple DES, whose 24-byte key
// length then decides the key check.
const char* cipherName(std::string_view algorithm, std::string_view mode, size_t keyLength) {
    if (algorithm == "AES") {
        static const char* const names[3][3] = {{"AES-128-CBC", "AES-128-CFB", "AES-128-OFB"},
                                                {"AES-192-CBC", "AES-192-CFB", "AES-192-OFB"},
                                                {"AES-256-CBC", "AES-256-CFB", "AES-256-OFB"}};
        const int m = mode == "CBC" ? 0 : mode == "CFB" ? 1 : 2;
        // A key of another length is refused by the cipher's key-length check below.
        const int k = keyLength == 24 ? 1 : keyLength == 32 ? 2 : 0;
        return names[k][m];
    }
    // CFB feeds back one whole block: 64 bits for DES and triple DES.
    if (algorithm == "DES") return mode == "CBC" ? "DES-CBC" : mode == "CFB" ? "DES-CFB" : "DES-OFB";
    return mode == "CBC" ? "DES-EDE3-CBC" : mode == "CFB" ? "DES-EDE3-CFB" : "DES-EDE3-OFB";
}

// The keyed MAC over the parts, in order.
Result<SecretBytes> computeMac(const zembricaConnection& con, std::string_view digest, std::span<const uint8_t> key,
                               std::initializer_list<std::span<const uint8_t>> parts) {
    // A failed fetch leaves the context null, and that is reported as the same MAC error as a
    // failed init.
    std::unique_ptr<EVP_MAC, CipherDeleter> mac(EVP_MAC_fetch(passwordCipherContext(), "HMAC", nullptr));
    std::unique_ptr<EVP_MAC_CTX, CipherDeleter> context(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    // OSSL_PARAM needs a NUL-terminated char buffer, so the digest name is copied into a string.
    std::string digestName(digest);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName.data(), 0),
                           OSSL_PARAM_construct_end()};
    // HMAC takes an empty key; OpenSSL wants a non-null pointer for it.
    static const uint8_t kNoKey[1] = {0};
    if (!context || EVP_MAC_init(context.get(), key.empty() ? kNoKey : key.data(), key.size(), params) != 1) {
        return con.makeDriverError(Error::fromText(openSslReason()), "DecryptPass: could not compute the MAC");
    }
    // The parts are fed in order as one message; the caller lists the encrypted bytes, the
    // transformation and the parameters.
    for (std::span<const uint8_t> part : parts) {
        if (EVP_MAC_update(context.get(), part.data(), part.size()) != 1) {
            return con.makeDriverError(Error::fromText(openSslReason()), "DecryptPass: could not compute the MAC");
        }
    }
    // Sized for the largest digest, then cut to the real length: 20 bytes for SHA1, 32 for SHA256.
    SecretBytes out(EVP_MAX_MD_SIZE);
    size_t length = 0;
    if (EVP_MAC_final(context.get(), out.data(), &length, out.size()) != 1) {
        return con.makeDriverError(Error::fromText(openSslReason()), "DecryptPass: could not compute the MAC");
    }
    out.resize(length);
    return out;
}

// A byte view of the same memory, with nothing copied.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Parses a whole byte block as a file that ends there. It returns the number of the first invalid
// line, or 0 when there is none or the input stopped at an over-long line; for example
// "a=1\nbad\n" returns 2.
size_t parseProperties(std::span<const uint8_t> bytes,
                       const std::function<void(std::string_view name, std::string_view value)>& onProperty) {
    SecretBytes buffer(bytes.begin(), bytes.end());
    size_t lineNumber = 0;
    size_t invalidLine = 0;
    takeLines(buffer, true, lineNumber, invalidLine, onProperty);
    return invalidLine;
}

// Both cases of hexadecimal digits are accepted, and empty text gives no bytes. The reported
// position is the 1-based index of the bad digit: "0G" reports 2 and "zz" reports 1.
Result<SecretBytes> decodeHex(std::string_view text) {
    if (text.size() % 2 != 0) return Error::fromText(fmt::format("odd number of hexadecimal digits: {}", text.size()));
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    SecretBytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return Error::fromText(fmt::format("invalid hexadecimal digit at position {}", high < 0 ? i + 1 : i + 2));
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

Result<passwordKeys> readKeyFile(const zembricaConnection& con, const std::string& fileName) {
    passwordKeys keys;
    // Names are matched exactly and case-sensitively; unknown names are ignored, and a field left
    // unset stays empty.
    Error err = readPropertiesFile(con, fileName, "Key", true, [&keys](std::string_view name, std::string_view value) {
        if (name == "version") assign(keys.Version, value);
        else if (name == "algorithm") assign(keys.Algorithm, value);
        else if (name == "match") assign(keys.Match, value);
        else if (name == "key") assign(keys.Key, value);
        else if (name == "mackey") assign(keys.MacKey, value);
        else if (name == "mac") assign(keys.Mac, value);
        else if (name == "transformation") assign(keys.Transformation, value);
    });
    if (err) return err;
    return keys;
}

Result<passwordValue> readValueFile(const zembricaConnection& con, const std::string& fileName) {
    passwordValue value;
    Error err = readPropertiesFile(con, fileName, "Password", false, [&value](std::string_view name, std::string_view text) {
        if (name == "version") assign(value.Version, text);
        else if (name == "match") assign(value.Match, text);
        else if (name == "password") assign(value.Password, text);
        else if (name == "params") assign(value.Params, text);
        else if (name == "hash") assign(value.Hash, text);
    });
    if (err) return err;
    return value;
}

Result<SecretString> DecryptPass(const zembricaConnection& con, std::string_view text, bool bMatchEntireString) {
    const size_t keyword = text.find(kKeyword);
    // A text without the keyword is returned as a copy, not treated as an error.
    if (text.empty() || keyword == std::string_view::npos) return SecretString(text.begin(), text.end());
    const size_t open = keyword + kKeyword.size();
    // The first ')' after the keyword closes the reference, so neither file name can contain one.
    const size_t close = text.find(')', open);
    // The error shows the reference (two file names), never the text around it: in the logon
    // data that may hold other secrets.
    const std::string_view reference =
        text.substr(keyword, close == std::string_view::npos ? std::string_view::npos : close + 1 - keyword);
    if (close == std::string_view::npos) return con.makeDriverError(Error(), "Encrypted Password is not valid: {}", reference);
    // With bMatchEntireString the reference must be the whole text; the error gives only the
    // counts of characters before and after it.
    if (bMatchEntireString && (keyword != 0 || close + 1 != text.size())) {
        return con.makeDriverError(Error(),
                                   "The password must consist solely of an encrypted password string,but it contains {} "
                                   "leading character(s) and {} trailing character(s) outside  the encrypted password "
                                   "string",
                                   characterCount(text.substr(0, keyword)), characterCount(text.substr(close + 1)));
    }

    const std::string_view arguments = text.substr(open, close - open);
    const size_t comma = arguments.find(',');
    std::string fileNames[2];
    {
        const std::string_view pieces[2] = {arguments.substr(0, comma),
                                            comma == std::string_view::npos ? std::string_view() : arguments.substr(comma + 1)};
        // Exactly one comma is required. Each piece's file name is everything after its first
        // "file:", so " file:/p.prop" gives "/p.prop"; text before "file:" is dropped and blanks
        // after it are kept.
        const bool twoPieces = comma != std::string_view::npos && pieces[1].find(',') == std::string_view::npos;
        for (int i = 0; i < 2 && twoPieces; ++i) {
            const size_t file = pieces[i].find("file:");
            if (file != std::string_view::npos) fileNames[i] = pieces[i].substr(file + 5);
        }
        if (!twoPieces || pieces[0].find("file:") == std::string_view::npos ||
            pieces[1].find("file:") == std::string_view::npos) {
            return con.makeDriverError(Error(), "Encrypted Password is not valid: {}", reference);
        }
    }

    // The key file is read first; an error there stops before the password file is opened.
    Result<passwordKeys> keysRead = readKeyFile(con, fileNames[0]);
    if (!keysRead.ok()) return keysRead.error();
    const passwordKeys& keys = keysRead.value();
    Result<passwordValue> valueRead = readValueFile(con, fileNames[1]);
    if (!valueRead.ok()) return valueRead.error();
    const passwordValue& value = valueRead.value();

    // The transformation must hold exactly two slashes, as in "AES/CBC/NoPadding", and only the
    // trimmed middle piece ("CBC") is used. The whole text is still part of the MAC input.
    const std::string_view transformation = view(keys.Transformation);
    std::string_view mode;
    {
        const size_t first = transformation.find('/');
        const size_t second = first == std::string_view::npos ? first : transformation.find('/', first + 1);
        if (second == std::string_view::npos || transformation.find('/', second + 1) != std::string_view::npos) {
            return con.makeDriverError(Error(), "Illegal Transformation value: {}", transformation);
        }
        mode = trimBlanks(transformation.substr(first + 1, second - first - 1));
    }

    // A field that is missing is empty and decodes to no bytes; the checks below then reject it.
    Result<SecretBytes> encrypted = decodeHex(view(value.Password));
    if (!encrypted.ok()) return con.makeDriverError(encrypted.error(), "DecryptPass: could not decode password");
    Result<SecretBytes> key = decodeHex(view(keys.Key));
    if (!key.ok()) return con.makeDriverError(key.error(), "DecryptPass: could not decode key");
    Result<SecretBytes> macKey = decodeHex(view(keys.MacKey));
    if (!macKey.ok()) return con.makeDriverError(macKey.error(), "DecryptPass: could not decode MAC key");
    Result<SecretBytes> params = decodeHex(view(value.Params));
    if (!params.ok()) return con.makeDriverError(params.error(), "DecryptPass: could not decode params");

    // The params field is a DER OCTET STRING whose contents are the initialisation vector.
    std::vector<uint8_t> iv;
    {
        const unsigned char* cursor = params.value().data();
        std::unique_ptr<ASN1_OCTET_STRING, CipherDeleter> octets(
            d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(params.value().size())));
        if (!octets) {
            return con.makeDriverError(Error::fromText(openSslReason()), "DecryptPass: ASN1 decoding failed for params");
        }
        const uint8_t* contents = ASN1_STRING_get0_data(octets.get());
        iv.assign(contents, contents + ASN1_STRING_length(octets.get()));
    }

    if (view(keys.Version) != "1") {
        return con.makeDriverError(Error(), "Properties file {} has unexpected or nonexistent version {}", fileNames[0],
                                   view(keys.Version));
    }
    if (view(value.Version) != "1") {
        return con.makeDriverError(Error(), "Properties file {} has unexpected or nonexistent version {}", fileNames[1],
                                   view(value.Version));
    }
    if (keys.Match.empty()) return con.makeDriverError(Error(), "Properties file {} is missing a match value", fileNames[0]);
    if (value.Match.empty()) return con.makeDriverError(Error(), "Properties file {} is missing a match value", fileNames[1]);
    // The match values tie the key file to the password file; case is ignored.
    if (!equalsIgnoreCaseASCII(view(keys.Match), view(value.Match))) {
        return con.makeDriverError(Error(), "Properties file {} match value {} differs from properties file {} match value {}",
                                   fileNames[0], view(keys.Match), fileNames[1], view(value.Match));
    }

    // The MAC names are mapped to OpenSSL digest names: HmacSHA1 to SHA1 and HmacSHA256 to SHA256.
    const std::string_view macName = view(keys.Mac);
    if (macName != "HmacSHA1" && macName != "HmacSHA256") {
        return con.makeDriverError(Error(), "Mac name must be HmacSHA1 or HmacSHA256 value: {} is illegal", macName);
    }
    Result<SecretBytes> mac = computeMac(con, macName == "HmacSHA1" ? "SHA1" : "SHA256", macKey.value(),
                                         {encrypted.value(), bytesOf(transformation), params.value()});
    if (!mac.ok()) return mac.error();
    // The stored MAC is compared as bytes, in constant time, before anything is decrypted.
    Result<SecretBytes> stored = decodeHex(view(value.Hash));
    // A Hash value that does not decode, or that has the wrong length, is reported as the same
    // mismatch.
    if (!stored.ok() || stored.value().size() != mac.value().size() ||
        CRYPTO_memcmp(stored.value().data(), mac.value().data(), mac.value().size()) != 0) {
        return con.makeDriverError(Error(), "Hash mismatch indicates possible tampering with file {} and/or {}", fileNames[0],
                                   fileNames[1]);
    }

    // The algorithm and mode are checked only after the MAC has been verified.
    const std::string_view algorithm = view(keys.Algorithm);
    if (algorithm != "AES" && algorithm != "DES" && algorithm != "DESede") {
        return con.makeDriverError(Error(), "Invalid algorithm value:{} valid values are: AES, DES and DESede", algorithm);
    }
    if (mode != "CBC" && mode != "CFB" && mode != "OFB") {
        return con.makeDriverError(Error(), "Invalid mode value:{} valid values are: CBS, CFB and OFB", mode);
    }
    std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(
        EVP_CIPHER_fetch(passwordCipherContext(), cipherName(algorithm, mode, key.value().size()), nullptr));
    if (!cipher) {
        return con.makeDriverError(Error::fromText(openSslReason()), "error creating a NewCiper");
    }
    if (static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())) != key.value().size()) {
        return con.makeDriverError(Error::fromText(fmt::format("invalid key size {}", key.value().size())),
                                   "error creating a NewCiper");
    }
    // Block size is 16 bytes for AES and 8 for DES and triple DES; the vector must be exactly one
    // block.
    const size_t blockSize = algorithm == "AES" ? 16 : 8;
    if (iv.size() != blockSize) {
        return con.makeDriverError(Error(), "DecryptPass: the initialisation vector is {} bytes long, not one cipher block of {}",
                                   iv.size(), blockSize);
    }
    // CBC without padding needs whole blocks; CFB and OFB may have any length.
    if (mode == "CBC" && encrypted.value().size() % blockSize != 0) {
        return con.makeDriverError(Error(), "DecryptPass: the encrypted password is not a whole number of cipher blocks");
    }

    // The extra block leaves room for what EVP_DecryptUpdate may write past the input length.
    SecretBytes clear(encrypted.value().size() + blockSize);
    int written = 0;
    int finalWritten = 0;
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
    // Padding is turned off because the password ends at a zero byte rather than at a padding
    // scheme; with whole blocks the final call adds no bytes.
    if (!context || EVP_DecryptInit_ex2(context.get(), cipher.get(), key.value().data(), iv.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_DecryptUpdate(context.get(), clear.data(), &written, encrypted.value().data(),
                          static_cast<int>(encrypted.value().size())) != 1 ||
        EVP_DecryptFinal_ex(context.get(), clear.data() + written, &finalWritten) != 1) {
        return con.makeDriverError(Error::fromText(openSslReason()), "DecryptPass: decryption failed");
    }
    clear.resize(static_cast<size_t>(written + finalWritten));

    // The password ends at the first zero byte, and any bytes after it are dropped, so a password
    // cannot contain a zero byte.
    const auto zero = std::find(clear.begin(), clear.end(), uint8_t(0));
    if (zero == clear.end()) {
        return con.makeDriverError(Error(), "DecryptPass: the decrypted password has no terminating zero byte");
    }
    SecretString result;
    const size_t passwordLength = static_cast<size_t>(zero - clear.begin());
    // Example: "x ENCRYPTED_PASSWORD(...) y" without bMatchEntireString becomes "x ", then the
    // password, then " y". The exact reservation keeps the secret string from reallocating while
    // it is built.
    result.reserve(bMatchEntireString ? passwordLength : text.size() - reference.size() + passwordLength);
    if (!bMatchEntireString) result.insert(result.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(keyword));
    result.insert(result.end(), clear.begin(), zero);
    if (!bMatchEntireString) result.insert(result.end(), text.begin() + static_cast<std::ptrdiff_t>(close + 1), text.end());
    return result;
}

}  // namespace zembrica
