// SPDX-License-Identifier: Apache-2.0
// The installation as the library sees it, for the kestcipher tool. Single-threaded; the load
// check forks a child so that the library's once-per-process state starts fresh. Wipes the
// passphrases it decrypts and the PEM buffer of a new key.
#include "installation.h"

#include <KestCipher.h>
#include <KestIniReader.h>
#include <grp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rsa_result_codes.h"

namespace kestcipher {

namespace {

// Reads the key source of an installation, creates keys and directories for it, and proves that
// the library can load it. readKeySource turns crypto.cfg into a KeyReading, which encryptUnder
// and decryptUnder use to pick the passphrase or the default key. verifyLoads forks a child that
// may take on another user's identity, runs checkLoadsHere there and sends any problem back
// through a pipe. The library finds its root through the process environment, so useRoot has to
// run before library calls that depend on the root's key.
constexpr char kDefaultWord[] = "default";
constexpr std::size_t kPemLimit = 4096;  // the library reads no more of rsakey.pem

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Releases an array the RSA class handed out.
struct RsaArray {
  // Filled by the library through its address; it stays null if a call fails before handing out an
  // array, and then nothing is freed.
  char* p = nullptr;
  ~RsaArray() {
    if (p != nullptr) KestRSACipher::freeRSAPlainText(p);
  }
};

// Compares the library's own view of the root with one worked out separately by
// readInstallationKey. useRoot comes first so that the library loads its key from this root.
// Changes process-wide state, which is why verifyLoads calls it in a child.
std::string checkLoadsHere(const std::string& root, const std::vector<unsigned char>& spki) {
  useRoot(root);
  const KeyReading key = readInstallationKey(root);
  const std::string probe = "kestcipher load check";
  // The same probe is encrypted under the library's dynamic key and under the key read here;
  // differing cipher texts mean differing keys. This relies on equal keys giving equal output for
  // equal input.
  if (KestAESCipher::encryptEx(probe) != encryptUnder(key, probe)) {
    return "the library's dynamic key is not the one " + Layout(root).cryptoCfg() + " gives";
  }
  RsaArray der;
  int derLen = 0;
  const int rc = KestRSACipher::getRSAPublicKey(&der.p, derLen);
  if (rc != 0) {
    return "the RSA key does not load: code " + std::to_string(rc) + " (" + rsaCodeMeaning(rc) +
           ")";
  }
  // An empty spki skips the comparison. The lengths are compared first, so memcmp does not run
  // past the shorter array.
  if (!spki.empty() && (static_cast<std::size_t>(derLen) != spki.size() ||
                        std::memcmp(der.p, spki.data(), spki.size()) != 0)) {
    return "the RSA public key the library loads is not the new key";
  }
  RsaArray wrapped;
  RsaArray unwrapped;
  int wrappedLen = 0;
  int unwrappedLen = 0;
  int code = KestRSACipher::encryptWithRSAPubKey(probe.data(), static_cast<int>(probe.size()),
                                                 &wrapped.p, wrappedLen);
  if (code == 0) {
    code =
        KestRSACipher::decryptWithRSAPrivateKey(wrapped.p, wrappedLen, &unwrapped.p, unwrappedLen);
  }
  // The code is tested first, so the string is built only from a completed decryption. A wrong
  // plaintext with code 0 is reported too.
  if (code != 0 || std::string(unwrapped.p, static_cast<std::size_t>(unwrappedLen)) != probe) {
    return "the RSA key pair fails an encryption round trip (code " + std::to_string(code) + ")";
  }
  return "";
}

}  // namespace

// Takes the checks in order and returns at the first that settles the source, with passphrase left
// empty unless the result is kDerived. Callers can go on with any result, since encryptUnder falls
// back to the default key for the others.
KeyReading readKeySource(const std::string& openPath, bool haveRoot, const std::string& shownAs) {
  const std::string& path = shownAs.empty() ? openPath : shownAs;
  KeyReading r;
  if (!haveRoot) {
    r.source = KeySource::kNoRoot;
    r.detail = "no installation root (KEST_ROOT is empty or unset)";
    return r;
  }
  struct stat st {};
  if (::stat(openPath.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist there
    // and counts as missing, not unreadable.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    r.source = missing ? KeySource::kMissing : KeySource::kUnreadable;
    r.detail = path + (missing ? ": missing" : ": unreadable: " + lastError());
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.source = KeySource::kUnreadable;
    r.detail = path + ": unreadable: not a regular file";
    return r;
  }
  KestIniReader reader(openPath);
  const int status = reader.initialize(false);
  if (status != 0) {
    r.source = status == 2 ? KeySource::kUnparsable : KeySource::kUnreadable;
    r.detail = path + (status == 2 ? ": cannot be parsed as an INI file"
                                   : ": unreadable: cannot be opened or read");
    return r;
  }
  std::string encrypted = reader.getParamValue("[Crypto]", "cryptopassphrase_encrypted");
  // The encrypted entry wins whenever it has a value. If that value does not decrypt, the result
  // is kInvalidCipherText and the clear entry is not tried.
  if (encrypted.empty()) {
    r.passphrase.assign(reader.getParamValue("[Crypto]", "cryptopassphrase"));
    if (r.passphrase.empty()) {
      r.source = KeySource::kEmpty;
      r.detail =
          path + ": [Crypto] has no value for cryptopassphrase_encrypted or cryptopassphrase";
      return r;
    }
  } else {
    r.fromEncrypted = true;
    r.passphrase.assign(KestAESCipher::decrypt(encrypted));
    if (r.passphrase.empty()) {
      r.source = KeySource::kInvalidCipherText;
      r.detail =
          path + ": cryptopassphrase_encrypted is not a cipher text under this build's default key";
      return r;
    }
  }
  // The match is exact, so "Default" would still be used as a passphrase. The word is wiped to
  // keep passphrase empty for a source that is not kDerived.
  if (r.passphrase.str() == kDefaultWord) {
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

// Descriptor 7 is read as "/proc/self/fd/7" while messages show path. fd must stay open during the
// call, and /proc must be mounted.
KeyReading readKeySourceFd(int fd, const std::string& path) {
  // The descriptor's magic link reopens the very file that was opened without following links.
  return readKeySource("/proc/self/fd/" + std::to_string(fd), true, path);
}

KeyReading readInstallationKey(const std::string& root) {
  return readKeySource(Layout(root).cryptoCfg(), !root.empty());
}

std::string rsaCodeMeaning(int code) {
  const char* meaning = kest::rsaResultMeaning(code);
  return meaning != nullptr ? meaning : "unknown code";
}

// Must choose the key by the same test as decryptUnder, or text written under a reading could not
// be read back under it.
std::string encryptUnder(const KeyReading& key, const std::string& plaintext) {
  if (key.source == KeySource::kDerived) {
    return KestAESCipher::encryptEx(plaintext, key.passphrase.str(), 0);
  }
  return KestAESCipher::encrypt(plaintext);
}

std::string decryptUnder(const KeyReading& key, const std::string& cipherText) {
  if (key.source == KeySource::kDerived) {
    return KestAESCipher::decryptEx(cipherText, key.passphrase.str(), 0);
  }
  return KestAESCipher::decrypt(cipherText);
}

NewRsaKey generateRsaKey(int bits, const std::string& password) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) throw ToolError("--bits " + std::to_string(bits) + ": RSA key generation failed");
  // The PEM text is gathered in OpenSSL's secure-memory BIO, not an ordinary memory BIO.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(
                  bio.get(), key.get(), EVP_aes_256_cbc(), const_cast<char*>(password.data()),
                  static_cast<int>(password.size()), nullptr, nullptr) != 1) {
    throw ToolError("--bits " + std::to_string(bits) + ": cannot write the encrypted key");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied out before bio is released.
  const long n = BIO_get_mem_data(bio.get(), &data);
  NewRsaKey out;
  out.pem.assign(std::string(data, static_cast<std::size_t>(n)));
  // Refused here because the library would see a cut-off PEM; exactly 4096 bytes still passes.
  if (out.pem.str().size() > kPemLimit) {
    throw ToolError("--bits " + std::to_string(bits) + ": the encrypted key is longer than the " +
                    std::to_string(kPemLimit) + " bytes the library reads");
  }
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  const int derLen = i2d_PUBKEY(key.get(), &der);
  if (derLen <= 0) throw ToolError("cannot encode the new public key");
  out.spkiDer.assign(der, der + derLen);
  OPENSSL_free(der);
  return out;
}

InstallDirs openInstallDirs(const std::string& root, bool create, const FileAttrs* dirAttrs,
                            bool setExisting) {
  InstallDirs d;
  const FileAttrs attrs = dirAttrs != nullptr ? *dirAttrs : processAttrs(0700);
  d.root = create ? DirFd::openOrCreate(root, &attrs) : DirFd::open(root);
  // Without a root the other members stay invalid as well.
  if (!d.root.valid()) return d;
  // An invalid parent gives an invalid child, so a missing etc leaves conf, ssl and rsa invalid
  // without further checks. Parents must therefore be opened before their children.
  auto sub = [&](const DirFd& parent, const char* name) {
    if (!parent.valid()) return DirFd();
    // Asked before makeDir, since afterwards a new directory cannot be told from an old one.
    const bool existed = parent.statEntry(name).has_value();
    DirFd child = create ? parent.makeDir(name, attrs, false) : parent.openDir(name);
    if (create && existed && setExisting) child.setAttrs(attrs);
    return child;
  };
  d.etc = sub(d.root, "etc");
  d.conf = sub(d.etc, "conf");
  d.ssl = sub(d.etc, "ssl");
  d.rsa = sub(d.ssl, "rsakey");
  return d;
}

Identity identityOf(uid_t uid, gid_t gid) {
  Identity id;
  id.uid = uid;
  id.gid = gid;
  // The strings in pw point into buf, so buf has to live as long as pw is used.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    id.gid = pw.pw_gid;
    id.name = pw.pw_name;
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // A negative result means the array was too small, and n then holds the number needed: a user
    // in 70 groups gets 70 from the first call, and the second fills the enlarged array.
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<std::size_t>(n));
      (void)::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n);
    }
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    id.groups = groups;
  }
  // becomeIdentity replaces the whole supplementary list with this one, so the primary group is
  // made part of it.
  if (std::find(id.groups.begin(), id.groups.end(), id.gid) == id.groups.end()) {
    id.groups.push_back(id.gid);
  }
  return id;
}

bool inGroup(const Identity& id, gid_t gid) {
  return id.gid == gid || std::find(id.groups.begin(), id.groups.end(), gid) != id.groups.end();
}

// As in the kernel's mode check, the first class that fits decides alone: an owner facing mode
// 0040 is refused even when also in the group. For 0640 a group member gets (0640 >> 3) & 04 = 04,
// so reading is allowed. Directories need read and search, 05.
bool mayRead(const Identity& id, const struct stat& st) {
  if (id.uid == 0) return true;
  const mode_t need = S_ISDIR(st.st_mode) ? 05 : 04;
  if (st.st_uid == id.uid) return ((st.st_mode >> 6) & need) == need;
  if (inGroup(id, st.st_gid)) return ((st.st_mode >> 3) & need) == need;
  return (st.st_mode & need) == need;
}

// Without a named group the files go to the user's primary group, and the mode gives that group
// nothing.
FileAttrs ServiceOwner::fileAttrs() const {
  return FileAttrs{user.uid, withGroup ? group : user.gid,
                   static_cast<mode_t>(withGroup ? 0640 : 0600)};
}

FileAttrs ServiceOwner::dirAttrs() const {
  return FileAttrs{user.uid, withGroup ? group : user.gid,
                   static_cast<mode_t>(withGroup ? 0750 : 0700)};
}

ServiceOwner parseOwner(const std::string& ownerArg) {
  ServiceOwner o;
  const auto colon = ownerArg.find(':');
  // "svc:web" gives "svc" here and "web" below. Without a colon, find returns npos and substr
  // takes the whole argument.
  const std::string userName = ownerArg.substr(0, colon);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (userName.empty() ||
      ::getpwnam_r(userName.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    throw ToolError("--owner " + ownerArg + ": no such user");
  }
  o.user = identityOf(pw.pw_uid, pw.pw_gid);
  // A colon promises a group, so "svc:" is refused instead of being read as "svc".
  if (colon != std::string::npos) {
    const std::string groupName = ownerArg.substr(colon + 1);
    group gr{};
    group* g = nullptr;
    if (groupName.empty() ||
        ::getgrnam_r(groupName.c_str(), &gr, buf.data(), buf.size(), &g) != 0 || g == nullptr) {
      throw ToolError("--owner " + ownerArg + ": no such group");
    }
    o.withGroup = true;
    o.group = gr.gr_gid;
  }
  return o;
}

std::string describeIdentity(const Identity& id) {
  const std::string uid = "uid " + std::to_string(id.uid);
  return id.name.empty() ? uid : "user " + id.name + " (" + uid + ")";
}

namespace {

// Takes on id in a forked child; "" on success.
std::string becomeIdentity(const Identity& id) {
  // Nothing to change: a process that is not root cannot switch, and root is already the wanted
  // user.
  if (::geteuid() != 0 || id.uid == 0) return "";
  // The user id goes last, because after setuid the process no longer has the privilege to change
  // its groups.
  if (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setgid(id.gid) != 0 ||
      ::setuid(id.uid) != 0) {
    return "cannot take on " + describeIdentity(id) + " for the load check: " + lastError();
  }
  // Regaining root has to fail; if it succeeds, the check would not show what the service can
  // read.
  if (::setuid(0) == 0) return "the load check could not drop root";
  return "";
}

}  // namespace

// A problem found in the tree comes back as text, while failing to create the pipe or the child
// throws ToolError.
std::string verifyLoads(const std::string& root, const std::vector<unsigned char>& expectedSpki,
                        const Identity* as) {
  int fds[2];
  if (::pipe(fds) != 0) throw ToolError("cannot check the installation: " + lastError());
  (void)std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw ToolError("cannot check the installation: " + lastError());
  if (pid == 0) {
    ::close(fds[0]);
    std::string problem = as != nullptr ? becomeIdentity(*as) : "";
    // An exception must not leave the child's branch, or the child would go on running the
    // parent's code.
    try {
      if (problem.empty()) problem = checkLoadsHere(root, expectedSpki);
    } catch (const std::exception& e) {
      problem = e.what();
    }
    (void)(::write(fds[1], problem.data(), problem.size()) < 0);
    ::_exit(problem.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string problem;
  char buf[512];
  ssize_t n = 0;
  // Reads to end of file before waitpid, so a child with a long message cannot block on a full
  // pipe while the parent waits for it. The end is seen because the parent has closed its own
  // write end.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) problem.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal, for instance by a crash in the library, is reported here whatever
  // it had written.
  if (!WIFEXITED(status)) return "the load check ended abnormally";
  if (WEXITSTATUS(status) != 0 && problem.empty()) return "the load check failed";
  // The same conditions under which becomeIdentity switches, so the user is named only when a
  // switch was due.
  if (!problem.empty() && as != nullptr && ::geteuid() == 0 && as->uid != 0) {
    problem += " (loaded as " + describeIdentity(*as) + ", the installation's owner)";
  }
  return problem;
}

// The variable is set before the cached state is dropped, so the reload finds the new root. Both
// changes affect the whole process.
void useRoot(const std::string& root) {
  ::setenv("KEST_ROOT", root.c_str(), 1);
  KestAESCipher::setCryptoBoolean(false);
}

KeyFacts describePublicKey(const std::vector<unsigned char>& spkiDer) {
  KeyFacts facts;
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy, and the digest below still starts
  // at the first byte.
  const unsigned char* p = spkiDer.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())));
  if (!key) return facts;
  facts.bits = EVP_PKEY_get_bits(key.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest covers the DER as passed in, not a re-encoding of the parsed key. If it fails, bits
  // is still set and the fingerprint stays empty.
  if (EVP_Digest(spkiDer.data(), spkiDer.size(), digest, &len, EVP_sha256(), nullptr) == 1) {
    facts.fingerprint = "SHA256";
    for (unsigned int i = 0; i < len; ++i) {
      facts.fingerprint += ':';
      facts.fingerprint += toHex(&digest[i], 1);
    }
  }
  return facts;
}

}  // namespace kestcipher
