// What the kestcipher tool knows about an installation: its paths, the reading of crypto.cfg
// that decides the dynamic key (the same steps the library takes, with the reason it falls
// back to the default key), the meaning of the RSA result codes, RSA key generation, and the
// check, in a forked child, that a tree loads with the library.
//
// Single-threaded use. Wipes: the passphrases and passwords it decrypts (held in Secret).
#ifndef KESTCIPHER_INSTALLATION_H
#define KESTCIPHER_INSTALLATION_H

#include <string>
#include <vector>

#include "support.h"

namespace kestcipher {

// The files below a root, joined exactly as the library joins them.
struct Layout {
  explicit Layout(std::string r) : root(std::move(r)) {}
  std::string root;
  std::string confDir() const { return root + "/etc/conf"; }
  std::string rsaDir() const { return root + "/etc/ssl/rsakey"; }
  std::string cryptoCfg() const { return confDir() + "/crypto.cfg"; }
  std::string rsaCfg() const { return rsaDir() + "/rsakey.cfg"; }
  std::string rsaPem() const { return rsaDir() + "/rsakey.pem"; }
  // The crypto.cfg a rekey replaced, kept for re-encrypting values stored under the old key.
  std::string previousCryptoCfg() const { return confDir() + "/crypto.cfg.previous"; }
  // A rekey in progress: staged (not yet committed) and committed journals.
  std::string rekeyStaging() const { return root + "/etc/.kestcipher-rekey.tmp"; }
  std::string rekeyJournal() const { return root + "/etc/.kestcipher-rekey"; }
};

// Where the dynamic key comes from.
enum class KeySource {
  kDerived,            // derived from the passphrase
  kNoRoot,             // no installation root
  kMissing,            // crypto.cfg does not exist
  kUnreadable,         // crypto.cfg cannot be opened, is not a regular file or cannot be read
  kUnparsable,         // crypto.cfg cannot be parsed
  kEmpty,              // no passphrase value
  kInvalidCipherText,  // cryptopassphrase_encrypted does not decrypt
  kDefaultWord,        // the passphrase is "default"
};

struct KeyReading {
  KeySource source = KeySource::kNoRoot;
  bool fromEncrypted = false;  // the passphrase came from cryptopassphrase_encrypted
  std::string detail;          // one line for an administrator, no secret
  Secret passphrase;           // set for kDerived
};

// Reads a crypto.cfg as the library does. root may be empty (kNoRoot).
KeyReading readKeySource(const std::string& cryptoCfgPath, bool haveRoot = true);
KeyReading readInstallationKey(const std::string& root);

// The meaning of a KestRSACipher result code.
std::string rsaCodeMeaning(int code);

// Encrypts and decrypts under the key a reading gives: the passphrase-derived key, or the
// default key when the reading falls back. Results as the library's.
std::string encryptUnder(const KeyReading& key, const std::string& plaintext);
std::string decryptUnder(const KeyReading& key, const std::string& cipherText);

// A new RSA key: the encrypted PKCS #8 PEM (AES-256-CBC, PBKDF2) and the DER public key.
struct NewRsaKey {
  Secret pem;  // encrypted, but treated with care all the same
  std::vector<unsigned char> spkiDer;
};
NewRsaKey generateRsaKey(int bits, const std::string& password);

// Loads the tree at root with the library in a forked child (a fresh process state): the
// dynamic key must be the one crypto.cfg gives, the RSA key must load, its public key must
// equal expectedSpki (when given) and an RSA-OAEP round trip must succeed. Returns "" when it
// loads, or one line saying what does not.
std::string verifyLoads(const std::string& root,
                        const std::vector<unsigned char>& expectedSpki = {});

// Points the library at root (KEST_ROOT) and makes its next dynamic-key use reload.
void useRoot(const std::string& root);

// The SPKI DER's key size in bits and its SHA-256 fingerprint ("SHA256:xx:xx:..."); bits is 0
// when the DER does not parse.
struct KeyFacts {
  int bits = 0;
  std::string fingerprint;
};
KeyFacts describePublicKey(const std::vector<unsigned char>& spkiDer);

}  // namespace kestcipher

#endif  // KESTCIPHER_INSTALLATION_H
