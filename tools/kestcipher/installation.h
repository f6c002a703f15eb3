// SPDX-License-Identifier: Apache-2.0
// What the kestcipher tool knows about an installation: its paths, the reading of crypto.cfg
// that decides the dynamic key (the same steps the library takes, with the reason it falls
// back to the default key), the meaning of the RSA result codes, RSA key generation, and the
// check, in a forked child, that a tree loads with the library (as the installation's owner when
// the tool runs as root), who owns an installation, and its directories opened without
// following links.
//
// Single-threaded use. Wipes: the passphrases and passwords it decrypts (held in Secret).
#ifndef KESTCIPHER_INSTALLATION_H
#define KESTCIPHER_INSTALLATION_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "safe_files.h"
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
  // An init or rekey in progress: staged (not yet committed), committed, and retired (done,
  // being removed) journals, all in ROOT/etc.
  std::string rekeyStaging() const { return root + "/etc/" + kStagingName; }
  std::string rekeyJournal() const { return root + "/etc/" + kJournalName; }
  std::string retiredJournal() const { return root + "/etc/" + kRetiredName; }
  static constexpr const char* kStagingName = ".kestcipher-rekey.tmp";
  static constexpr const char* kJournalName = ".kestcipher-rekey";
  static constexpr const char* kRetiredName = ".kestcipher-rekey.done";
  static constexpr const char* kCryptoName = "crypto.cfg";
  static constexpr const char* kRsaCfgName = "rsakey.cfg";
  static constexpr const char* kRsaPemName = "rsakey.pem";
};

// The installation's own directories, opened from a descriptor of the root with
// O_NOFOLLOW|O_DIRECTORY; a missing one is an invalid DirFd. A symbolic link or non-directory
// in their place is refused (ToolError naming it).
struct InstallDirs {
  DirFd root, etc, conf, ssl, rsa;
};
// Opens them. With create, missing directories are made with dirAttrs (and, with
// setExisting, existing ones below the root are given dirAttrs too).
InstallDirs openInstallDirs(const std::string& root, bool create = false,
                            const FileAttrs* dirAttrs = nullptr, bool setExisting = false);

// A user the load check runs as: ids and supplementary groups.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;  // "" when the uid has no passwd entry
};
// The identity of uid (its passwd primary group and groups); gid is used when uid has no
// passwd entry.
Identity identityOf(uid_t uid, gid_t gid);
// True when id may read a file (or, for a directory, list and enter it) with the given stat.
bool mayRead(const Identity& id, const struct stat& st);
// True when gid is id's primary group or one it belongs to.
bool inGroup(const Identity& id, gid_t gid);

// --owner USER[:GROUP]: the user, and the group when one is given. Throws ToolError naming
// --owner for an unknown user or group.
struct ServiceOwner {
  Identity user;
  bool withGroup = false;
  gid_t group = 0;
  FileAttrs fileAttrs() const;  // 0640 with a group, 0600 without
  FileAttrs dirAttrs() const;   // 0750 with a group, 0700 without
};
ServiceOwner parseOwner(const std::string& ownerArg);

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

// Reads a crypto.cfg as the library does. root may be empty (kNoRoot). shownAs, when given,
// names the file in details instead of openPath (for a /proc/self/fd path).
KeyReading readKeySource(const std::string& openPath, bool haveRoot = true,
                         const std::string& shownAs = "");
// Reads crypto.cfg from an open descriptor of it (read as the library reads it); path names it.
KeyReading readKeySourceFd(int fd, const std::string& path);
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
// equal expectedSpki (when given) and an RSA-OAEP round trip must succeed. When `as` is given
// and the tool runs as root, the child first takes on that identity (setgroups, setgid,
// setuid), so the check reads the files as the service does. Returns "" when it loads, or one
// line saying what does not.
std::string verifyLoads(const std::string& root,
                        const std::vector<unsigned char>& expectedSpki = {},
                        const Identity* as = nullptr);
// "user NAME (uid N)" or "uid N", for messages.
std::string describeIdentity(const Identity& id);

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
