// SPDX-License-Identifier: Apache-2.0
// kestcipher check: what the library will do with an installation. It reads crypto.cfg as the
// library does to say where the dynamic key comes from (and why it falls back to the default
// key), confirms that against the library itself, loads the RSA key with the library, and
// reports an interrupted init or rekey (and what one left behind), links and non-regular files
// where the installation's own directories and files belong, and the installation as its
// service user sees it: the service user (the owner of etc/conf, or --as) must be able to read
// every file, files must not be open beyond it and its group, no one else may write the
// directories, and, when run as root, the installation must load as that user.
//
// Single-threaded. Prints no secret; the passphrase it reads is wiped (KeyReading).
#include <KestCipher.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "cli/cli_options.h"
#include "cli/version.h"
#include "commands/check_fixes.h"
#include "commands/commands.h"
#include "common/json_text.h"
#include "common/text_check.h"
#include "common/tool_error.h"
#include "ini/ini_scan.h"
#include "installation/identity.h"
#include "installation/journal.h"
#include "installation/load_check.h"
#include "installation/rsa_key.h"
#include "io/safe_files.h"
#include "keys/key_source.h"
#include "layout/layout.h"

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
  // The warnings about the tree's entries carry their problem by their label.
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
  Identity service;                         // the service user
  std::string serviceLoad = "not-checked";  // "loads", "fails" or "not-checked"
  std::string serviceProblem;               // why it fails
};

void printJson(const CheckFacts& f) {
  auto orNull = [](const std::string& v) {
    return v.empty() ? std::string("null") : jsonString(v);
  };
  std::string o = "{\"schema_version\": " + std::to_string(kJsonSchemaVersion);
  o += ", \"root\": " + orNull(f.root);
  o += ", \"dynamic_key\": " + jsonString(f.derived ? "derived" : "default");
  o += ", \"dynamic_key_reason\": " + jsonString(f.keyReason);
  o += ", \"rsa_code\": " + std::to_string(f.rsaCode);
  o += ", \"rsa_meaning\": " + jsonString(rsaCodeMeaning(f.rsaCode));
  o += ", \"key_bits\": " + (f.bits > 0 ? std::to_string(f.bits) : std::string("null"));
  o += ", \"fingerprint\": " + orNull(f.fingerprint);
  o += ", \"interrupted_rekey\": " + std::string(f.interrupted.empty() ? "false" : "true");
  o += ", \"interrupted_path\": " + orNull(f.interrupted);
  o += ", \"service_user\": {\"name\": " + orNull(f.service.name) +
       ", \"uid\": " + std::to_string(f.service.uid) + ", \"load\": " + jsonString(f.serviceLoad) +
       ", \"problem\": " + orNull(f.serviceProblem) + "}";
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

// The installation's directories and files as the descriptor walk finds them: the root opened
// with O_NOFOLLOW, every entry below examined by lstat through its directory's descriptor, so
// that check follows no link (a link planted at rsakey.pem is reported, never examined through).
// An entry that is missing, or below a directory that cannot be entered, is not there.
class WalkedTree {
 public:
  explicit WalkedTree(const Layout& layout) {
    if (layout.root.empty()) return;
    try {
      root_ = DirFd::openRoot(layout.root);
    } catch (const LinkRefused&) {
      struct stat st {};
      st.st_mode = S_IFLNK;
      stats_[layout.root] = st;
      return;
    } catch (const ToolError&) {
      return;
    }
    struct stat st {};
    if (!root_.valid() || ::fstat(root_.get(), &st) != 0) return;
    stats_[layout.root] = st;
    etc_ = enter(root_, kest::kEtcDirName);
    conf_ = enter(etc_, kest::kConfDirName);
    const DirFd ssl = enter(etc_, kest::kSslDirName);
    rsa_ = enter(ssl, kest::kRsaKeyDirName);
    note(conf_, Layout::kCryptoName);
    note(rsa_, Layout::kRsaCfgName);
    note(rsa_, Layout::kRsaPemName);
    for (const char* leftover :
         {Layout::kStagingName, Layout::kJournalName, Layout::kRetiredName}) {
      note(etc_, leftover);
    }
  }
  // The lstat of one of the paths the layout names, or nullopt.
  std::optional<struct stat> at(const std::string& path) const {
    const auto it = stats_.find(path);
    if (it == stats_.end()) return std::nullopt;
    return it->second;
  }
  // The stat of path when it is a directory (regular file), else nullopt.
  std::optional<struct stat> dirAt(const std::string& path) const { return kindAt(path, S_IFDIR); }
  std::optional<struct stat> fileAt(const std::string& path) const { return kindAt(path, S_IFREG); }
  // True when a symbolic link stands where an entry of the installation belongs.
  bool linked() const {
    return std::any_of(stats_.begin(), stats_.end(),
                       [](const auto& entry) { return S_ISLNK(entry.second.st_mode); });
  }
  const DirFd& conf() const { return conf_; }
  const DirFd& rsa() const { return rsa_; }

 private:
  std::optional<struct stat> kindAt(const std::string& path, mode_t kind) const {
    auto st = at(path);
    if (st && (st->st_mode & S_IFMT) != kind) st.reset();
    return st;
  }
  // Records name in dir; returns it opened when it is a directory.
  DirFd enter(const DirFd& dir, const char* name) {
    if (!note(dir, name)) return DirFd();
    try {
      return dir.openDir(name);
    } catch (const ToolError&) {
      return DirFd();
    }
  }
  // Records name's lstat; true when it is a directory.
  bool note(const DirFd& dir, const char* name) {
    if (!dir.valid()) return false;
    try {
      const auto st = dir.statEntry(name);
      if (!st) return false;
      stats_[dir.pathOf(name)] = *st;
      return S_ISDIR(st->st_mode);
    } catch (const ToolError&) {
      return false;
    }
  }

  DirFd root_, etc_, conf_, rsa_;
  std::map<std::string, struct stat> stats_;
};

// Why rsakey.cfg or rsakey.pem is not usable, as far as the files show it.
std::string fileProblem(const WalkedTree& tree, const std::string& path) {
  const auto st = tree.at(path);
  if (!st && tree.rsa().valid()) return path + ": " + errorText(ENOENT);
  if (!st) return path + ": cannot be reached (a directory above it is missing or closed)";
  if (!S_ISREG(st->st_mode)) return path + ": not a regular file";
  return "";
}

std::string rsaDetail(int rc, const Layout& layout, const WalkedTree& tree, const KeyReading& key) {
  if (rc == 1) {
    std::string problem = fileProblem(tree, layout.rsaCfg());
    if (!problem.empty()) return problem;
    try {
      const Secret text(tree.rsa().readFile(Layout::kRsaCfgName));
      if (iniValue(text.view(), scanIni(text.view()), kest::kRsaSectionName,
                   kest::kPrivateKeyPasswordKey)
              .empty()) {
        return layout.rsaCfg() + ": [rsakey] has no value for privateKeyPassword";
      }
    } catch (const ToolError& e) {
      return layout.rsaCfg() + ": cannot be read (" + e.what() + ")";
    }
    return "";
  }
  if (rc == 2) return fileProblem(tree, layout.rsaPem());
  if (rc == 3) {
    const auto st = tree.fileAt(layout.rsaPem());
    if (st && static_cast<std::size_t>(st->st_size) > kest::kKeyFileLimit) {
      return layout.rsaPem() + " is " + std::to_string(st->st_size) +
             " bytes: the library reads only its first " + std::to_string(kest::kKeyFileLimit);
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
void checkEntries(const Layout& layout, const WalkedTree& tree) {
  const std::string dirs[] = {layout.root, layout.root + "/etc", layout.confDir(),
                              layout.root + "/etc/ssl", layout.rsaDir()};
  for (const std::string& dir : dirs) {
    const auto st = tree.at(dir);
    if (st && !S_ISDIR(st->st_mode)) {
      line("files", "WARNING: " + dir +
                        (S_ISLNK(st->st_mode) ? " is a symbolic link" : " is not a directory") +
                        " (init and rekey refuse it)");
    }
  }
  for (const std::string& file : {layout.cryptoCfg(), layout.rsaCfg(), layout.rsaPem()}) {
    const auto st = tree.at(file);
    if (!st || S_ISREG(st->st_mode)) continue;
    line("files", "WARNING: " + file +
                      (S_ISLNK(st->st_mode) ? " is a symbolic link" : " is not a regular file") +
                      " (init and rekey refuse it)");
  }
  for (const DirFd* d : {&tree.conf(), &tree.rsa()}) {
    if (d->valid() && d->hasStaleTemporaries()) {
      line("files", "WARNING: " + d->path() + " holds temporary files (" + kTemporaryPrefix +
                        "*) of an interrupted write; the next init or rekey removes them");
    }
  }
}

// The user the installation's service runs as, and how check came to it.
struct ServiceUser {
  Identity id;
  std::string source;  // "the owner of DIR" or "--as"
};

// The owner of etc/conf (which init --owner and rekey keep), else of the root; --as names another.
ServiceUser serviceUserOf(const Layout& layout, const WalkedTree& tree, const std::string& asUser) {
  if (!asUser.empty()) {
    if (asUser.find(':') != std::string::npos) {
      throw ToolError("--as " + asUser + ": a user, not USER:GROUP");
    }
    ServiceUser named;
    try {
      named = {parseOwner(asUser).user, "--as"};
    } catch (const ToolError&) {
      throw ToolError("--as " + asUser + ": no such user");
    }
    if (::geteuid() != 0 && named.id.uid != ::geteuid()) {
      throw ToolError("--as " + asUser + ": only root can load the installation as another user");
    }
    return named;
  }
  for (const std::string& dir : {layout.confDir(), layout.root}) {
    if (const auto st = tree.dirAt(dir)) {
      return {ownerOf(FileAttrs{st->st_uid, st->st_gid, 0}), "the owner of " + dir};
    }
  }
  return {identityOf(::geteuid(), ::getegid()), "the user running check"};
}

// True when id may enter every directory of the installation and read its three files (those
// that exist).
bool readsAll(const Layout& layout, const WalkedTree& tree, const Identity& id) {
  const std::string paths[] = {
      layout.root,     layout.root + "/etc", layout.confDir(), layout.root + "/etc/ssl",
      layout.rsaDir(), layout.cryptoCfg(),   layout.rsaCfg(),  layout.rsaPem()};
  return std::all_of(std::begin(paths), std::end(paths), [&](const std::string& path) {
    const auto st = tree.at(path);
    return !st || S_ISLNK(st->st_mode) || mayRead(id, *st);
  });
}

// The parts, one after the other.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

std::string attrsText(const struct stat& st) {
  return "owner " + ownerGroupText(st.st_uid, st.st_gid) + ", mode " + modeText(st.st_mode);
}

// What the service user cannot read, what the user running check cannot read when it is neither
// root nor the service user, files open beyond the service user and its group, and directories
// that others may write. Returns false when the service user cannot read all of it.
bool checkPermissions(const Layout& layout, const WalkedTree& tree, const Identity& service) {
  const Identity me = identityOf(::geteuid(), ::getegid());
  const bool otherUser = me.uid != 0 && me.uid != service.uid;
  const std::string svc = describeIdentity(service) + ", the installation's service user";
  const std::string chownTo = ownerGroupText(service.uid, service.gid);
  bool readable = true;
  // Warns when the service user, or the user running the check, cannot reach path.
  auto reachable = [&](const std::string& path, const struct stat& st, const char* cannot) {
    if (!mayRead(service, st)) {
      readable = false;
      line("permissions", joined({"WARNING: ", path, cannot, svc, " (", attrsText(st), "): chown ",
                                  chownTo, " ", path}));
      problem(Problem::kServiceCannotRead);
    } else if (otherUser && !mayRead(me, st)) {
      line("permissions",
           joined({"WARNING: ", path, cannot, describeIdentity(me), ", who runs this check (",
                   attrsText(st), "): run it as the service user, ", describeIdentity(service),
                   ", or as root"}));
      problem(Problem::kCheckedAsOther);
    }
  };
  const std::string dirs[] = {layout.root, layout.root + "/etc", layout.confDir(),
                              layout.root + "/etc/ssl", layout.rsaDir()};
  for (const std::string& dir : dirs) {
    const auto found = tree.dirAt(dir);
    if (!found) continue;
    const struct stat& st = *found;
    reachable(dir, st, " cannot be entered by ");
    // Whoever may write a directory may replace the files in it (crypto.cfg among them).
    std::string writer;
    if ((st.st_mode & 02) != 0) {
      writer = joined({"others: chmod o-w ", dir});
    } else if ((st.st_mode & 020) != 0 && st.st_gid != service.gid) {
      const std::string ids = ownerGroupText(st.st_uid, st.st_gid);
      writer = joined({"the group ", ids.substr(ids.find(':') + 1), ": chmod g-w ", dir});
    } else if (st.st_uid != 0 && st.st_uid != service.uid) {
      writer = joined({"its owner, ", describeIdentity(identityOf(st.st_uid, st.st_gid)),
                       ": chown ", chownTo, " ", dir});
    }
    if (!writer.empty()) {
      line("permissions",
           joined({"WARNING: ", dir, " may be written by ", writer, " (", attrsText(st),
                   "; anyone who may write it may replace its files)"}));
      problem(Problem::kWritableDirectory);
    }
  }
  for (const std::string& path : {layout.cryptoCfg(), layout.rsaCfg(), layout.rsaPem()}) {
    const auto found = tree.fileAt(path);
    if (!found) continue;
    const struct stat& st = *found;
    reachable(path, st, " cannot be read by ");
    const bool others = (st.st_mode & 07) != 0;
    // Read by the service user's own group is how a service group is given access; more is not.
    const bool group =
        (st.st_mode & 070) != 0 && ((st.st_mode & 030) != 0 || !inGroup(service, st.st_gid));
    if (others || group) {
      line("permissions", "WARNING: " + path + " is open to " + (others ? "others" : "a group") +
                              " (mode " + modeText(st.st_mode) +
                              "; kestcipher writes 0600, or 0640 for the service user's group)");
      problem(Problem::kPermissions);
    }
  }
  return readable;
}

int runCheck(const std::string& root, const std::string& asUser, CheckFacts& facts) {
  facts.root = root;
  const Layout layout(root);
  const WalkedTree tree(layout);
  const ServiceUser service = serviceUserOf(layout, tree, asUser);  // refuses a wrong --as first
  line("installation", root);
  if (buildUsesPublicDefaultKey()) {
    line("build", "WARNING: " + publicDefaultKeyWarning());
    problem(Problem::kPublicDefaultKey);
  }

  bool sound = true;
  bool interrupted = false;
  const std::string foreign = root.empty() ? "" : foreignLeftover(root);
  if (!foreign.empty()) {
    // Not an interrupted rekey: rekey refuses it, and nothing of it may be put in place.
    sound = false;
    line("rekey", "ERROR: " + foreign);
    problem(Problem::kForeignJournal);
  } else if (!root.empty() && (tree.at(layout.rekeyJournal()) || tree.at(layout.rekeyStaging()))) {
    interrupted = true;
    const std::string where =
        tree.at(layout.rekeyJournal()) ? layout.rekeyJournal() : layout.rekeyStaging();
    line("rekey", "INTERRUPTED: " + where +
                      " holds an unfinished init or rekey (secrets included); run `kestcipher "
                      "rekey " +
                      root + "` to complete or roll it back");
    facts.interrupted = where;
    problem(Problem::kInterrupted);
  }
  if (tree.at(layout.retiredJournal())) {
    line("rekey", "WARNING: " + layout.retiredJournal() +
                      " is the journal of a finished rekey whose removal was cut short (it holds "
                      "secrets); the next init or rekey removes it");
    problem(Problem::kRetiredJournal);
  }
  checkEntries(layout, tree);

  // Root reads every file: the service does not, so root's check also loads the installation
  // as the service user. It runs before this process uses the library: a forked child keeps an
  // RSA key loaded here.
  if (::geteuid() != 0 && service.id.uid != ::geteuid()) {
    line("service user", describeIdentity(service.id) + ", " + service.source +
                             " (this check runs as " +
                             describeIdentity(identityOf(::geteuid(), ::getegid())) +
                             " and sees what it may read)");
  } else {
    line("service user", describeIdentity(service.id) + ", " + service.source);
  }
  facts.service = service.id;
  // A file this process cannot read makes the library fall back or fail: the fix is to read it
  // as the service does, not to restore it.
  const Identity me = identityOf(::geteuid(), ::getegid());
  const bool blind = !readsAll(layout, tree, me);
  const Problem unreadable =
      me.uid == service.id.uid ? Problem::kServiceCannotRead : Problem::kCheckedAsOther;
  const bool loadAsService = ::geteuid() == 0 && service.id.uid != 0;
  const std::string serviceProblem = loadAsService ? verifyLoads(root, {}, &service.id) : "";

  // Root's own load would follow a link in the tree into a file the service user may not read
  // (and print what it found there): with a link in the tree, root loads only in the child
  // that has taken on the service user. Any other user loads only what it may read anyway.
  const bool loadHere = ::geteuid() != 0 || !tree.linked();
  bool libraryAgrees = false;
  int rc = -1;
  bool defaultKey = true;
  if (loadHere) {
    useRoot(root);
    KeyReading key;
    try {
      key = readInstallationKey(root);
    } catch (const LinkRefused& e) {
      key.source = KeySource::kUnreadable;
      key.detail = e.what();
    }
    const std::string probe = "kestcipher check probe";
    libraryAgrees = KestAESCipher::encryptEx(probe) == encryptUnder(key, probe);
    if (key.source == KeySource::kDerived) {
      line("dynamic key", key.detail);
      if (key.fromEncrypted && !looksLikeText(key.passphrase.view())) {
        line("",
             "WARNING: cryptopassphrase_encrypted decrypts to bytes that are not text: it was "
             "probably written by a build with another KEST_DEFAULT_KEY");
      }
    } else {
      line("dynamic key", "WARNING: falls back to the default key: " + key.detail);
      problem(blind && key.source == KeySource::kUnreadable ? unreadable : keyProblem(key.source));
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
    rc = KestRSACipher::getRSAPublicKey(&der, derLen);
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
        code =
            KestRSACipher::decryptWithRSAPrivateKey(wrapped, wrappedLen, &unwrapped, unwrappedLen);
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
      const std::string detail = rsaDetail(rc, layout, tree, key);
      if (!detail.empty()) line("", detail);
      problem(blind ? unreadable : rsaProblem(rc));
    }
    defaultKey = key.source != KeySource::kDerived;
  } else {
    sound = false;
    line("RSA key",
         "ERROR: not loaded by root: a symbolic link stands in the installation (see above); "
         "root reads nothing through a link, which the service user may have planted");
    problem(Problem::kEntries);
  }

  if (!checkPermissions(layout, tree, service.id)) sound = false;
  const bool loadsHere = rc == 0 && libraryAgrees && sound;
  if (loadAsService) {
    facts.serviceLoad = serviceProblem.empty() ? "loads" : "fails";
    facts.serviceProblem = serviceProblem;
    if (!serviceProblem.empty()) {
      sound = false;
      line("service load", "ERROR: " + serviceProblem);
      problem(Problem::kOwnerCannotLoad);
    } else {
      line("service load", "loads as " + describeIdentity(service.id));
    }
  } else if (service.id.uid == ::geteuid()) {
    // This process is the service user: its own load above is the service's.
    facts.serviceLoad = loadsHere ? "loads" : "fails";
  }

  auto result = [&](const char* text, int status) {
    line("result", text);
    facts.result = text;
    facts.status = status;
    return status;
  };
  if (interrupted) return result("interrupted rekey", kExitInterrupted);
  if (!sound) return result("NOT sound", kExitFailure);
  if (defaultKey) {
    return result("loads, but the dynamic key is the default key", kExitDefaultKey);
  }
  return result("sound", kExitOk);
}

struct CheckOptions {
  RootChoice root;
  bool json = false;
  std::string as;  // --as USER
};

int runCheckCommand(const CheckOptions& o) {
  g_report.json = o.json;
  CheckFacts facts;
  const int status = runCheck(requiredRoot(o.root), o.as, facts);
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
  cmd->add_option("--as", o->as,
                  "the service user to load the installation as when run by root (default: the "
                  "owner of ROOT/etc/conf, else of ROOT)");
  cmd->footer(exitStatusHelp());
  cmd->callback([o, &status] { status = finishReport(runCheckCommand(*o)); });
}

}  // namespace kestcipher
