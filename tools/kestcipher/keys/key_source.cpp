// SPDX-License-Identifier: Apache-2.0
// crypto.cfg read as the library reads it, through descriptors (see key_source.h). Wipes the
// file's bytes and the passphrase it decrypts (Secret).
#include "keys/key_source.h"

#include <KestCipher.h>
#include <installation_facts.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "common/scoped_fd.h"
#include "common/tool_error.h"
#include "ini/ini_scan.h"
#include "io/fd_io.h"
#include "io/named_path.h"
#include "io/safe_files.h"
#include "layout/layout.h"

namespace kestcipher {

namespace {

// Larger than any crypto.cfg; the library reads a file of any size, so a larger one is said to
// be unreadable rather than read in part.
constexpr std::size_t kMaxConfigBytes = 16 << 20;

KeyReading unreadable(const std::string& detail) {
  KeyReading r;
  r.source = KeySource::kUnreadable;
  r.detail = detail;
  return r;
}

}  // namespace

KeyReading missingKey(const std::string& path) {
  KeyReading r;
  r.source = KeySource::kMissing;
  r.detail = path + ": missing";
  return r;
}

KeyReading readKeySourceFd(int fd, const std::string& path) {
  std::string error;
  const Secret text(readOpenFile(fd, kMaxConfigBytes, error));
  if (!error.empty()) return unreadable(path + ": unreadable: " + error);
  return readKeyText(text.view(), path);
}

KeyReading readKeyText(std::string_view view, const std::string& path) {
  const IniScan scan = scanIni(view);
  KeyReading r;
  const std::string_view encrypted =
      iniValue(view, scan, kest::kCryptoSectionName, kest::kEncryptedPassphraseKey);
  if (encrypted.empty()) {
    r.passphrase.assign(iniValue(view, scan, kest::kCryptoSectionName, kest::kPlainPassphraseKey));
    if (r.passphrase.empty()) {
      r.source = KeySource::kEmpty;
      r.detail =
          path + ": [Crypto] has no value for cryptopassphrase_encrypted or cryptopassphrase";
      return r;
    }
  } else {
    r.fromEncrypted = true;
    r.passphrase = Secret(KestAESCipher::decrypt(std::string(encrypted)));
    if (r.passphrase.empty()) {
      r.source = KeySource::kInvalidCipherText;
      r.detail =
          path + ": cryptopassphrase_encrypted is not a cipher text under this build's default key";
      return r;
    }
  }
  if (r.passphrase.str() == kest::kDefaultPassphrase) {
    r.passphrase.wipe();
    r.source = KeySource::kDefaultWord;
    r.detail = path + ": the passphrase is \"default\", which selects the default key";
    return r;
  }
  r.source = KeySource::kDerived;
  r.detail =
      std::string("derived from ") +
      (r.fromEncrypted ? "cryptopassphrase_encrypted" : "cryptopassphrase (stored in clear)") +
      " in " + path;
  return r;
}

KeyReading readKeyFile(const DirFd& dir, const std::string& name) {
  const std::string path = dir.pathOf(name);
  if (!dir.valid()) return missingKey(path);
  try {
    const auto st = dir.statEntry(name);
    if (!st) return missingKey(path);
    if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode)) {
      return unreadable(path + ": unreadable: not a regular file");
    }
    // A link is refused here (LinkRefused), and so is one put in its place after the lstat.
    const ScopedFd fd(dir.openRegularFile(name));
    if (fd.get() < 0) return missingKey(path);
    return readKeySourceFd(fd.get(), path);
  } catch (const LinkRefused&) {
    throw;
  } catch (const ToolError& e) {
    return unreadable(std::string(e.what()));
  }
}

KeyReading readNamedKeyFile(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  try {
    const DirFd d = DirFd::open(dir);
    if (!d.valid()) return missingKey(path);
    // In a directory someone else can write, only a file of root's, the caller's or the
    // directory owner's, with one name (the rule for named paths).
    if (const std::optional<struct stat> st = d.statEntry(name)) checkNamedEntry(d, path, *st);
    return readKeyFile(d, name);
  } catch (const LinkRefused&) {
    throw;
  } catch (const ToolError& e) {
    return unreadable(std::string(e.what()));
  }
}

KeyReading readInstallationKey(const std::string& root) {
  if (root.empty()) {
    KeyReading r;
    r.source = KeySource::kNoRoot;
    r.detail = "no installation root (KEST_ROOT is empty or unset)";
    return r;
  }
  // The walk of install_dirs.h, to etc/conf only: ROOT, etc and conf each opened with
  // O_NOFOLLOW from the descriptor of the one above.
  DirFd conf;
  try {
    const DirFd top = DirFd::openRoot(root);
    const DirFd etc = top.valid() ? top.openDir(kest::kEtcDirName) : DirFd();
    conf = etc.valid() ? etc.openDir(kest::kConfDirName) : DirFd();
  } catch (const LinkRefused&) {
    throw;
  } catch (const ToolError& e) {
    return unreadable(std::string(e.what()));
  }
  if (!conf.valid()) return missingKey(Layout(root).cryptoCfg());
  return readKeyFile(conf, Layout::kCryptoName);
}

// Every source but kDerived means the default key here, even kMissing, so a caller that must not
// fall back has to check the source first.
std::string encryptUnder(const KeyReading& key, const std::string& plaintext) {
  if (key.source == KeySource::kDerived) {
    return KestAESCipher::encryptEx(plaintext, key.passphrase.str(), 0);
  }
  return KestAESCipher::encrypt(plaintext);
}

// Must branch exactly as encryptUnder does, or values would not decrypt under the same reading.
std::string decryptUnder(const KeyReading& key, const std::string& cipherText) {
  if (key.source == KeySource::kDerived) {
    return KestAESCipher::decryptEx(cipherText, key.passphrase.str(), 0);
  }
  return KestAESCipher::decrypt(cipherText);
}

}  // namespace kestcipher
