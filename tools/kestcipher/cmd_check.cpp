// kestcipher check: what the library will do with an installation. It reads crypto.cfg as the
// library does to say where the dynamic key comes from (and why it falls back to the default
// key), confirms that against the library itself, loads the RSA key with the library, and
// reports an interrupted rekey and installation files open to group or others.
//
// Single-threaded. Prints no secret; the passphrase it reads is wiped (KeyReading).
#include <KestCipher.h>
#include <KestIniReader.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "commands.h"
#include "installation.h"
#include "support.h"

namespace kestcipher {

namespace {

void line(const std::string& label, const std::string& text) {
  std::cout << label << std::string(label.size() < 14 ? 14 - label.size() : 1, ' ') << text << '\n';
}

// Why rsakey.cfg or rsakey.pem is not usable, as far as the files show it.
std::string fileProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + ": " + lastError();
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  return "";
}

// True when s is UTF-8 text without control characters. A cipher text decrypted under the
// wrong default key gives random bytes, which almost never are.
bool looksLikeText(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
      ++i;
      continue;
    }
    // The number of continuation bytes a lead byte announces; 0 for a byte that cannot lead.
    const std::size_t n = c >= 0xf5 ? 0 : c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 ? 1 : 0;
    if (n == 0 || i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

std::string rsaDetail(int rc, const Layout& layout, const KeyReading& key) {
  if (rc == 1) {
    std::string problem = fileProblem(layout.rsaCfg());
    if (!problem.empty()) return problem;
    KestIniReader reader(layout.rsaCfg());
    if (reader.initialize(false) != 0) return layout.rsaCfg() + ": cannot be read or parsed";
    return layout.rsaCfg() + ": [rsakey] has no value for privateKeyPassword";
  }
  if (rc == 2) return fileProblem(layout.rsaPem());
  if (rc == 3) {
    struct stat st {};
    if (::stat(layout.rsaPem().c_str(), &st) == 0 && st.st_size > 4096) {
      return layout.rsaPem() + " is " + std::to_string(st.st_size) +
             " bytes: the library reads only its first 4096";
    }
  }
  if (rc == 3 && key.source != KeySource::kDerived) {
    return "privateKeyPassword may be encrypted under a dynamic key that crypto.cfg no longer "
           "gives";
  }
  return "";
}

int runCheck(const std::string& rootArg) {
  const std::string root = rootArg.empty() ? rootFromEnvironment() : rootArg;
  const Layout layout(root);
  line("installation", root.empty() ? "(none: no ROOT and KEST_ROOT is empty or unset)" : root);

  bool sound = true;
  bool interrupted = false;
  if (!root.empty() && (pathExists(layout.rekeyJournal()) || pathExists(layout.rekeyStaging()))) {
    interrupted = true;
    const std::string where =
        pathExists(layout.rekeyJournal()) ? layout.rekeyJournal() : layout.rekeyStaging();
    line("rekey", "INTERRUPTED: " + where + " holds an unfinished rekey; run `kestcipher rekey " +
                      root + "` to complete or roll it back");
  }

  useRoot(root);
  const KeyReading key = readInstallationKey(root);
  const std::string probe = "kestcipher check probe";
  const bool libraryAgrees = KestAESCipher::encryptEx(probe) == encryptUnder(key, probe);
  if (key.source == KeySource::kDerived) {
    line("dynamic key", key.detail);
    if (key.fromEncrypted && !looksLikeText(key.passphrase.str())) {
      line("",
           "WARNING: cryptopassphrase_encrypted decrypts to bytes that are not text: it was "
           "probably written by a build with another KEST_DEFAULT_KEY");
    }
  } else {
    line("dynamic key", "WARNING: falls back to the default key: " + key.detail);
  }
  if (!libraryAgrees) {
    sound = false;
    line("", "ERROR: the library's dynamic key differs from what crypto.cfg gives");
  }

  char* der = nullptr;
  int derLen = 0;
  const int rc = KestRSACipher::getRSAPublicKey(&der, derLen);
  line("RSA key", "code " + std::to_string(rc) + ": " + rsaCodeMeaning(rc));
  if (rc == 0) {
    const std::vector<unsigned char> spki(der, der + derLen);
    KestRSACipher::freeRSAPublicKey(der);
    const KeyFacts facts = describePublicKey(spki);
    line("key size", std::to_string(facts.bits) + " bits");
    line("fingerprint", facts.fingerprint);
    char* wrapped = nullptr;
    char* unwrapped = nullptr;
    int wrappedLen = 0, unwrappedLen = 0;
    int code = KestRSACipher::encryptWithRSAPubKey(probe.data(), static_cast<int>(probe.size()),
                                                   &wrapped, wrappedLen);
    if (code == 0) {
      code = KestRSACipher::decryptWithRSAPrivateKey(wrapped, wrappedLen, &unwrapped, unwrappedLen);
    }
    const bool roundTrip =
        code == 0 && std::string(unwrapped, static_cast<std::size_t>(unwrappedLen)) == probe;
    KestRSACipher::freeRSACipherText(wrapped);
    KestRSACipher::freeRSAPlainText(unwrapped);
    if (!roundTrip) {
      sound = false;
      line("", "ERROR: an RSA-OAEP round trip fails (code " + std::to_string(code) + ")");
    }
  } else {
    sound = false;
    const std::string detail = rsaDetail(rc, layout, key);
    if (!detail.empty()) line("", detail);
  }

  if (!root.empty()) {
    for (const std::string& path : {layout.cryptoCfg(), layout.rsaCfg(), layout.rsaPem()}) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        line("permissions", "WARNING: " + path + " is open to group or others (mode " + mode +
                                "; kestcipher writes 0600)");
      }
    }
  }

  if (interrupted) {
    line("result", "interrupted rekey");
    return kExitInterrupted;
  }
  if (!sound) {
    line("result", "NOT sound");
    return kExitFailure;
  }
  if (key.source != KeySource::kDerived) {
    line("result", "loads, but the dynamic key is the default key");
    return kExitDefaultKey;
  }
  line("result", "sound");
  return kExitOk;
}

}  // namespace

void setupCheckCommand(CLI::App& app, int& status) {
  auto root = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand(
      "check", "say what the library will do with an installation; exit 0 only when sound");
  cmd->add_option("ROOT", *root, "installation root (default: KEST_ROOT)");
  cmd->footer(kExitCodesHelp);
  cmd->callback([root, &status] { status = runCheck(*root); });
}

}  // namespace kestcipher
