// SPDX-License-Identifier: Apache-2.0
// kestcipher check: what the library will do with an installation. It reads crypto.cfg as the
// library does to say where the dynamic key comes from (and why it falls back to the default
// key), confirms that against the library itself, loads the RSA key with the library, and
// reports an interrupted init or rekey (and what one left behind), links and non-regular files
// where the installation's own directories and files belong, files their owner cannot read or
// that are open beyond the owner and its group, and, when run as root, whether the
// installation loads as its owner (the service) reads it.
//
// Single-threaded. Prints no secret; the passphrase it reads is wiped (KeyReading).
#include <KestCipher.h>
#include <KestIniReader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>

#include "check_fixes.h"
#include "cli_options.h"
#include "commands.h"
#include "installation.h"
#include "journal.h"
#include "json_text.h"
#include "support.h"
#include "text_check.h"
#include "version.h"

namespace kestcipher {

namespace {

// What the run found, for --json; in the text form each line is printed as it is found.
struct CheckReport {
  bool json = false;
  std::vector<std::string> warnings;  // every WARNING and ERROR line
  std::vector<Problem> problems;      // each once, in the order found
};
CheckReport g_report;

void problem(Problem p);

void line(const std::string& label, const std::string& text) {
  bool warning = false;
  for (const char* mark : {"WARNING: ", "ERROR: "}) warning = warning || text.rfind(mark, 0) == 0;
  if (warning) g_report.warnings.push_back(text);
  if (!g_report.json) {
    std::cout << label << std::string(label.size() < 14 ? 14 - label.size() : 1, ' ') << text
              << '\n';
  }
  // The warnings about the tree's files carry their problem by their label.
  if (warning && label == "permissions") problem(Problem::kPermissions);
  if (warning && label == "files") {
    problem(text.find("temporary files") != std::string::npos ? Problem::kRetiredJournal
                                                              : Problem::kEntries);
  }
}

// Records a problem and prints its fix (once per problem).
void problem(Problem p) {
  for (const Problem seen : g_report.problems) {
    if (seen == p) return;
  }
  g_report.problems.push_back(p);
  line("", std::string("fix: ") + fixFor(p).fix);
}

Problem keyProblem(KeySource source) {
  switch (source) {
    case KeySource::kNoRoot: return Problem::kNoRoot;
    case KeySource::kMissing: return Problem::kCryptoCfgMissing;
    case KeySource::kUnreadable: return Problem::kCryptoCfgUnreadable;
    case KeySource::kUnparsable: return Problem::kCryptoCfgUnparsable;
    case KeySource::kEmpty: return Problem::kPassphraseEmpty;
    case KeySource::kInvalidCipherText: return Problem::kPassphraseNotCipherText;
    case KeySource::kDefaultWord: return Problem::kPassphraseDefault;
    case KeySource::kDerived: break;
  }
  return Problem::kNoRoot;
}

Problem rsaProblem(int rc) {
  switch (rc) {
    case 1: return Problem::kRsaCfg;
    case 2: return Problem::kRsaPem;
    case 3: return Problem::kRsaKey;
    case 10: return Problem::kNoRoot;
    default: return Problem::kRsaOther;
  }
}

// The facts of the run that --json prints besides the warnings and problems.
struct CheckFacts {
  std::string root;
  bool derived = false;
  std::string keyReason;
  int rsaCode = -1;
  int bits = 0;
  std::string fingerprint;
  std::string interrupted;  // the path of an interrupted init or rekey, or ""
  std::string result;
  int status = kExitOk;
};

void printJson(const CheckFacts& f) {
  auto orNull = [](const std::string& v) {
    return v.empty() ? std::string("null") : jsonString(v);
  };
  std::string o = "{";
  o += "\"root\": " + orNull(f.root);
  o += ", \"dynamic_key\": " + jsonString(f.derived ? "derived" : "default");
  o += ", \"dynamic_key_reason\": " + jsonString(f.keyReason);
  o += ", \"rsa_code\": " + std::to_string(f.rsaCode);
  o += ", \"rsa_meaning\": " + jsonString(rsaCodeMeaning(f.rsaCode));
  o += ", \"key_bits\": " + (f.bits > 0 ? std::to_string(f.bits) : std::string("null"));
  o += ", \"fingerprint\": " + orNull(f.fingerprint);
  o += ", \"interrupted_rekey\": " + std::string(f.interrupted.empty() ? "false" : "true");
  o += ", \"interrupted_path\": " + orNull(f.interrupted);
  o += ", \"public_default_key\": " + std::string(buildUsesPublicDefaultKey() ? "true" : "false");
  o += ", \"warnings\": [";
  for (std::size_t i = 0; i < g_report.warnings.size(); ++i) {
    o += (i > 0 ? ", " : "") + jsonString(g_report.warnings[i]);
  }
  o += "], \"problems\": [";
  for (std::size_t i = 0; i < g_report.problems.size(); ++i) {
    const ProblemFix& pf = fixFor(g_report.problems[i]);
    o += std::string(i > 0 ? ", " : "") + "{\"problem\": " + jsonString(pf.id) +
         ", \"fix\": " + jsonString(pf.fix) + "}";
  }
  o += "], \"result\": " + jsonString(f.result);
  o += ", \"exit_status\": " + std::to_string(f.status) + "}\n";
  std::cout << o;
}

// Why rsakey.cfg or rsakey.pem is not usable, as far as the files show it.
std::string fileProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + ": " + lastError();
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  return "";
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

std::string modeText(mode_t mode) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Links, non-regular files and leftovers where the installation's own entries are: the library
// may load through them, but init and rekey refuse them.
void checkEntries(const Layout& layout) {
  const std::string dirs[] = {layout.root + "/etc", layout.confDir(), layout.root + "/etc/ssl",
                              layout.rsaDir()};
  for (const std::string& dir : dirs) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      line("files", "WARNING: " + dir +
                        (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a directory") +
                        " (init and rekey refuse it)");
    }
  }
  for (const std::string& file : {layout.cryptoCfg(), layout.rsaCfg(), layout.rsaPem()}) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
    line("files", "WARNING: " + file +
                      (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a regular file") +
                      " (init and rekey refuse it)");
  }
  for (const std::string& dir : {layout.confDir(), layout.rsaDir()}) {
    const DirFd d = [&] {
      try {
        return DirFd::open(dir);
      } catch (const ToolError&) {
        return DirFd();
      }
    }();
    if (d.valid() && d.hasStaleTemporaries()) {
      line("files", "WARNING: " + dir + " holds temporary files (" + kTemporaryPrefix +
                        "*) of an interrupted write; the next init or rekey removes them");
    }
  }
}

// Files and directories the owner cannot read, and files open beyond the owner and its group.
void checkPermissions(const Layout& layout, const Identity& owner) {
  const std::string dirs[] = {layout.root, layout.root + "/etc", layout.confDir(),
                              layout.root + "/etc/ssl", layout.rsaDir()};
  for (const std::string& dir : dirs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !mayRead(owner, st)) {
      line("permissions", "WARNING: " + dir + " cannot be entered by the installation's owner, " +
                              describeIdentity(owner) + " (mode " + modeText(st.st_mode) + ")");
    }
  }
  for (const std::string& path : {layout.cryptoCfg(), layout.rsaCfg(), layout.rsaPem()}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const Identity fileOwner = identityOf(st.st_uid, st.st_gid);
    if (!mayRead(fileOwner, st) || !mayRead(owner, st)) {
      line("permissions", "WARNING: " + path + " cannot be read by " +
                              describeIdentity(mayRead(fileOwner, st) ? owner : fileOwner) +
                              " (mode " + modeText(st.st_mode) + ")");
    }
    const bool others = (st.st_mode & 07) != 0;
    // Read by the owner's own group is how a service group is given access; more is not.
    const bool group =
        (st.st_mode & 070) != 0 && ((st.st_mode & 030) != 0 || !inGroup(fileOwner, st.st_gid));
    if (others || group) {
      line("permissions", "WARNING: " + path + " is open to " + (others ? "others" : "a group") +
                              " (mode " + modeText(st.st_mode) +
                              "; kestcipher writes 0600, or 0640 for the owner's group)");
    }
  }
}

int runCheck(const std::string& root, CheckFacts& facts) {
  facts.root = root;
  const Layout layout(root);
  line("installation", root.empty() ? "(none: no ROOT and KEST_ROOT is empty or unset)" : root);
  if (buildUsesPublicDefaultKey()) {
    line("build", "WARNING: " + publicDefaultKeyWarning());
    problem(Problem::kPublicDefaultKey);
  }

  bool sound = true;
  bool interrupted = false;
  if (!root.empty() && (pathExists(layout.rekeyJournal()) || pathExists(layout.rekeyStaging()))) {
    interrupted = true;
    const std::string where =
        pathExists(layout.rekeyJournal()) ? layout.rekeyJournal() : layout.rekeyStaging();
    line("rekey", "INTERRUPTED: " + where +
                      " holds an unfinished init or rekey (secrets included); run `kestcipher "
                      "rekey " +
                      root + "` to complete or roll it back");
    facts.interrupted = where;
    problem(Problem::kInterrupted);
  }
  if (!root.empty() && pathExists(layout.retiredJournal())) {
    line("rekey", "WARNING: " + layout.retiredJournal() +
                      " is the journal of a finished rekey whose removal was cut short (it holds "
                      "secrets); the next init or rekey removes it");
    problem(Problem::kRetiredJournal);
  }
  if (!root.empty()) checkEntries(layout);

  // Root reads every file: the service does not, so the load is also tried as the owner. It
  // runs before this process uses the library: a forked child keeps an RSA key loaded here.
  struct stat rsaCfg {};
  const bool haveOwner = !root.empty() && ::stat(layout.rsaCfg().c_str(), &rsaCfg) == 0;
  const Identity owner = haveOwner ? ownerOf(FileAttrs{rsaCfg.st_uid, rsaCfg.st_gid, 0})
                                   : identityOf(::geteuid(), ::getegid());
  const bool checkAsOwner = haveOwner && ::geteuid() == 0 && owner.uid != 0;
  const std::string ownerProblem = checkAsOwner ? verifyLoads(root, {}, &owner) : "";

  useRoot(root);
  const KeyReading key = readInstallationKey(root);
  const std::string probe = "kestcipher check probe";
  const bool libraryAgrees = KestAESCipher::encryptEx(probe) == encryptUnder(key, probe);
  if (key.source == KeySource::kDerived) {
    line("dynamic key", key.detail);
    if (key.fromEncrypted && !looksLikeText(key.passphrase.view())) {
      line("",
           "WARNING: cryptopassphrase_encrypted decrypts to bytes that are not text: it was "
           "probably written by a build with another KEST_DEFAULT_KEY");
    }
  } else {
    line("dynamic key", "WARNING: falls back to the default key: " + key.detail);
    problem(keyProblem(key.source));
  }
  facts.derived = key.source == KeySource::kDerived;
  facts.keyReason = key.detail;
  if (!libraryAgrees) {
    sound = false;
    line("", "ERROR: the library's dynamic key differs from what crypto.cfg gives");
    problem(Problem::kLibraryDisagrees);
  }

  char* der = nullptr;
  int derLen = 0;
  const int rc = KestRSACipher::getRSAPublicKey(&der, derLen);
  line("RSA key", "code " + std::to_string(rc) + ": " + rsaCodeMeaning(rc));
  facts.rsaCode = rc;
  if (rc == 0) {
    const std::vector<unsigned char> spki(der, der + derLen);
    KestRSACipher::freeRSAPublicKey(der);
    const KeyFacts keyFacts = describePublicKey(spki);
    line("key size", std::to_string(keyFacts.bits) + " bits");
    line("fingerprint", keyFacts.fingerprint);
    facts.bits = keyFacts.bits;
    facts.fingerprint = keyFacts.fingerprint;
    char* wrapped = nullptr;
    char* unwrapped = nullptr;
    int wrappedLen = 0;
    int unwrappedLen = 0;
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
      problem(Problem::kRoundTrip);
    }
  } else {
    sound = false;
    const std::string detail = rsaDetail(rc, layout, key);
    if (!detail.empty()) line("", detail);
    problem(rsaProblem(rc));
  }

  if (!root.empty()) {
    checkPermissions(layout, owner);
    if (rc == 0 && checkAsOwner) {
      if (!ownerProblem.empty()) {
        sound = false;
        line("owner", "ERROR: " + ownerProblem);
        problem(Problem::kOwnerCannotLoad);
      } else {
        line("owner", "loads as " + describeIdentity(owner));
      }
    }
  }

  auto result = [&](const char* text, int status) {
    line("result", text);
    facts.result = text;
    facts.status = status;
    return status;
  };
  if (interrupted) return result("interrupted rekey", kExitInterrupted);
  if (!sound) return result("NOT sound", kExitFailure);
  if (key.source != KeySource::kDerived) {
    return result("loads, but the dynamic key is the default key", kExitDefaultKey);
  }
  return result("sound", kExitOk);
}

struct CheckOptions {
  RootChoice root;
  bool json = false;
};

int runCheckCommand(const CheckOptions& o) {
  g_report.json = o.json;
  CheckFacts facts;
  const int status = runCheck(chosenRoot(o.root), facts);
  if (o.json) printJson(facts);
  return status;
}

}  // namespace

void setupCheckCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<CheckOptions>();
  auto* cmd = app.add_subcommand(
      "check", "say what the library will do with an installation; exit 0 only when sound");
  addRootOptions(cmd, o->root, "installation root (default: KEST_ROOT)");
  cmd->add_flag("--json", o->json,
                "print one JSON object instead of the report (the same exit status)");
  cmd->footer(kExitCodesHelp);
  cmd->callback([o, &status] { status = finishReport(runCheckCommand(*o)); });
}

}  // namespace kestcipher
