// SPDX-License-Identifier: Apache-2.0
// The texts of the two files that carry an installation's secrets, as init and rekey write
// them: crypto.cfg (the passphrase under the default key) and rsakey.cfg (the RSA key password
// under the dynamic key), the form in which a replaced crypto.cfg is kept, and the choice of a
// new passphrase.
//
// Single-threaded. Wipes: the texts it builds are returned in Secret; the passphrase read in
// clear from a kept crypto.cfg is wiped.
#ifndef KESTCIPHER_KEY_FILES_H
#define KESTCIPHER_KEY_FILES_H

#include <string>
#include <string_view>

#include "common/secret.h"
#include "installation/journal.h"
#include "io/secret_input.h"
#include "keys/key_source.h"

namespace kestcipher {

// The passphrase from --passphrase-file or --passphrase-stdin, or a random one when neither is
// given. Refuses "default" (it selects the default key) and an empty one.
Secret choosePassphrase(const SecretInput& in);

// A crypto.cfg holding only the passphrase, encrypted under the default key.
Secret cryptoCfgText(const std::string& passphrase);
// A rsakey.cfg holding only the password, encrypted under the passphrase's dynamic key.
Secret rsaCfgText(const std::string& password, const std::string& passphrase);
// The value of cryptopassphrase_encrypted and of privateKeyPassword.
std::string passphraseValue(const std::string& passphrase);
std::string passwordValue(const std::string& password, const std::string& passphrase);

// The files a rekey to passphrase puts in place: old's crypto.cfg and rsakey.cfg with their two
// values replaced (password, the RSA key password, stored under the new passphrase), so that
// whatever else they hold survives and a passphrase in clear goes with the value it stood for,
// each with the attributes of the file it replaces (a new crypto.cfg takes rsakey.cfg's);
// rsakey.pem as it is.
InstallTree rekeyedTree(const InstallTree& old, const std::string& password,
                        const std::string& passphrase);

// The replaced crypto.cfg (text, read as `reading`) as it is kept: a passphrase it held in
// clear is stored encrypted instead (the key it gives is the same), so that the tool writes no
// passphrase in clear to a file of its own.
Secret keptForm(const std::string& text, const KeyReading& reading);

// privateKeyPassword of a rsakey.cfg's bytes (text, read through its descriptor; path names
// it), as the library reads it; refused when missing.
std::string rsaPasswordCipherText(std::string_view text, const std::string& path);

}  // namespace kestcipher

#endif  // KESTCIPHER_KEY_FILES_H
