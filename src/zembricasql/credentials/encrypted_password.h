// Encrypted password files: a password or logon-data value may hold, in place of the clear
// password, the reference ENCRYPTED_PASSWORD(file:KEYFILE,file:VALUEFILE). DecryptPass reads
// the key file (cipher key, MAC key, algorithm, mode) and the value file (encrypted password,
// initialisation vector, MAC), checks the MAC over the encrypted bytes and decrypts.
//
// Nothing here logs, and no error text quotes a line or a value of either file. Keys, file
// lines and the clear password live in buffers that are overwritten before release; the key
// file must be private to the user who runs the driver. Every failure is a driver error
// without a number; the caller's text is not changed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "zembricasql/errors/errors.h"
#include "zembricasql/errors/wiping.h"

namespace zembrica {

class zembricaConnection;

// The fields of a key file, by their names in the file.
struct passwordKeys {
    SecretString Version;
    SecretString Algorithm;
    SecretString Match;
    SecretString Key;
    SecretString MacKey;
    SecretString Mac;
    SecretString Transformation;
};

// The fields of a value file.
struct passwordValue {
    SecretString Version;
    SecretString Match;
    SecretString Password;
    SecretString Params;
    SecretString Hash;
};

// Reads one file into its record. The key file must be owned by the effective user and closed
// to group and others. Errors: "Could not open file NAME" (the reason as cause), "Invalid data
// in Key file:NAME value:line N" (value file: "Password file"), and for the key file's owner
// and mode the texts of readKeyFile's checks.
Result<passwordKeys> readKeyFile(const zembricaConnection& con, const std::string& fileName);
Result<passwordValue> readValueFile(const zembricaConnection& con, const std::string& fileName);

// Resolves an encrypted-password reference. A text that is empty or holds no reference comes
// back unchanged. With bMatchEntireString the text must be the reference alone and the clear
// password is returned; otherwise the first reference is replaced by the clear password and
// the rest of the text kept.
Result<SecretString> DecryptPass(const zembricaConnection& con, std::string_view text, bool bMatchEntireString);

// --- Pieces, for the tests and the fuzz target ----------------------------------------------

// The property-file rules over bytes: lines split at LF (a CR before it dropped), a line
// longer than 65,536 bytes with its line end ends the input, empty lines and lines starting
// with "#" skipped, every other line split at its only "=" into a trimmed name and value.
// onProperty gets each pair in order; the result is the 1-based number of the first line that
// does not split into exactly two parts, or 0.
size_t parseProperties(std::span<const uint8_t> bytes,
                       const std::function<void(std::string_view name, std::string_view value)>& onProperty);

// Hexadecimal digits in pairs, either case; an error for an odd count or another character.
Result<SecretBytes> decodeHex(std::string_view text);

}  // namespace zembrica
