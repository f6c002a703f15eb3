// SPDX-License-Identifier: Apache-2.0
// The forked load check of the kestcipher tool (see load_check.h): the child points the
// library at the root, takes on the service user when asked, and reports one line through a
// pipe.
#include "installation/load_check.h"

#include <KestCipher.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/tool_error.h"
#include "hooks/test_hooks.h"
#include "installation/identity.h"
#include "keys/key_source.h"
#include "layout/layout.h"
#include "rsa_result_codes.h"

namespace kestcipher {

namespace {

// Releases an array the RSA class handed out.
struct RsaArray {
  char* p = nullptr;
  ~RsaArray() {
    if (p != nullptr) KestRSACipher::freeRSAPlainText(p);
  }
};

// An RSA-OAEP round trip with the key the library loaded: 0, the code of the first call that
// fails, or -1 when both succeed but give back other bytes.
int rsaRoundTrip(const std::string& probe) {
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
  const bool same =
      code == 0 && std::string(unwrapped.p, static_cast<std::size_t>(unwrappedLen)) == probe;
  return same ? 0 : (code != 0 ? code : -1);
}

std::string checkLoadsHere(const std::string& root, const std::vector<unsigned char>& spki) {
  useRoot(root);
  const KeyReading key = readInstallationKey(root);
  const std::string probe = "kestcipher load check";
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
  if (!spki.empty() && (static_cast<std::size_t>(derLen) != spki.size() ||
                        std::memcmp(der.p, spki.data(), spki.size()) != 0)) {
    return "the RSA public key the library loads is not the new key";
  }
  if (const int code = rsaRoundTrip(probe); code != 0) {
    // -1: the calls succeeded but gave back other bytes.
    return "the RSA key pair fails an encryption round trip (code " +
           std::to_string(code < 0 ? 0 : code) + ")";
  }
  return "";
}

// The descriptor the load check's child reports through; every one above it is closed.
constexpr int kChildPipeFd = 3;

void closeFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  const long most = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (most > 0 ? most : 1024); ++fd) (void)::close(static_cast<int>(fd));
}

// Takes on id in a forked child; "" on success.
std::string becomeIdentity(const Identity& id) {
  if (::geteuid() != 0 || id.uid == 0) return "";
  if (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setgid(id.gid) != 0 ||
      ::setuid(id.uid) != 0) {
    return "cannot take on " + describeIdentity(id) + " for the load check: " + lastError();
  }
  if (::setuid(0) == 0) return "the load check could not drop root";
  return "";
}

// How long the child may take: far more than a load of the largest key needs, even on a
// loaded machine or under a memory checker.
constexpr std::chrono::milliseconds kLoadCheckDeadline{60000};

// Reads the child's report from fd into out until end of file; false when limit passes first.
bool readReport(int fd, std::chrono::milliseconds limit, std::string& out) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {
      fd, POLLIN, 0
    };
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return true;  // the status tells the rest
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return true;
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string rsaCodeMeaning(int code) {
  const char* meaning = kest::rsaResultMeaning(code);
  return meaning != nullptr ? meaning : "unknown code";
}

namespace {

// What a child that loads the library reported: whether it finished before the deadline, how
// it ended, and what it wrote.
struct ChildReport {
  bool finished = false;
  int status = 0;
  std::string bytes;
};

// Runs work on root in a forked child that first takes on `as` (when given and the tool runs as
// root) and dies with the tool; what work returns goes back through a pipe, exit 0 when ok. Past
// the deadline the child is killed. The child keeps only the standard streams and the pipe: no
// descriptor of the parent's (the installation's lock above all) outlives the parent in it.
ChildReport runLoadChild(const std::string& root, const Identity* as,
                         const std::function<std::string(bool&)>& work) {
  int fds[2];
  if (::pipe(fds) != 0) throw ToolError("cannot check the installation: " + lastError());
  (void)std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw ToolError("cannot check the installation: " + lastError());
  if (pid == 0) {
    int out = fds[1];
    if (out != kChildPipeFd) {
      out = ::dup2(fds[1], kChildPipeFd);
      if (out < 0) ::_exit(1);
    }
    closeFrom(kChildPipeFd + 1);
    std::string problem = as != nullptr ? becomeIdentity(*as) : "";
    // The child dies with the tool: a change of identity clears the parent-death signal, so it
    // is set after the drop and read back, and a parent already gone ends the child at once.
    int deathSignal = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::prctl(PR_GET_PDEATHSIG, &deathSignal) != 0 ||
        deathSignal != SIGKILL) {
      ::_exit(1);
    }
    if (::getppid() != parent) ::_exit(1);
    bool ok = false;
    if (problem.empty()) {
      loadCheckChildStarted(root);
      try {
        problem = work(ok);
      } catch (const std::exception& e) {
        problem = e.what();
        ok = false;
      }
    }
    (void)(::write(out, problem.data(), problem.size()) < 0);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  // The child may run as the service user, who may stop it (SIGSTOP) or make it hang: past the
  // deadline it is killed, so that the caller (holding the installation's lock) goes on.
  ChildReport r;
  const std::chrono::milliseconds limit = loadCheckDeadline(kLoadCheckDeadline);
  r.finished = readReport(fds[0], limit, r.bytes);
  ::close(fds[0]);
  if (!r.finished) (void)::kill(pid, SIGKILL);
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  if (!r.finished) {
    const bool asService = as != nullptr && ::geteuid() == 0 && as->uid != 0;
    r.bytes = "the load check did not finish within " + std::to_string(limit.count()) +
              (asService ? " ms (its process, which runs as the service user, was stopped or hung)"
                         : " ms (its process was stopped or hung)") +
              " and was killed";
  }
  return r;
}

}  // namespace

std::string verifyLoads(const std::string& root, const std::vector<unsigned char>& expectedSpki,
                        const Identity* as) {
  const ChildReport r = runLoadChild(root, as, [&](bool& ok) {
    std::string problem = checkLoadsHere(root, expectedSpki);
    ok = problem.empty();
    return problem;
  });
  std::string problem = r.bytes;
  if (!r.finished) return problem;
  if (!WIFEXITED(r.status)) return "the load check ended abnormally";
  if (WEXITSTATUS(r.status) != 0 && problem.empty()) return "the load check failed";
  if (WEXITSTATUS(r.status) == 0) problem.clear();
  if (!problem.empty() && as != nullptr && ::geteuid() == 0 && as->uid != 0) {
    problem += " (loaded as " + describeIdentity(*as) + ", the installation's service user)";
  }
  return problem;
}

std::string loadPublicKey(const std::string& root, const Identity* as, std::string& der) {
  der.clear();
  const ChildReport r = runLoadChild(root, as, [&](bool& ok) {
    useRoot(root);
    char* key = nullptr;
    int len = 0;
    const int rc = KestRSACipher::getRSAPublicKey(&key, len);
    if (rc != 0) {
      return "the RSA key does not load: code " + std::to_string(rc) + " (" + rsaCodeMeaning(rc) +
             ")";
    }
    std::string bytes(key, static_cast<std::size_t>(len));
    KestRSACipher::freeRSAPublicKey(key);
    ok = true;
    return bytes;
  });
  if (!r.finished) return r.bytes;
  if (!WIFEXITED(r.status)) return "the load ended abnormally";
  if (WEXITSTATUS(r.status) != 0) return r.bytes.empty() ? "the load failed" : r.bytes;
  der = r.bytes;
  return "";
}

namespace {

void putInt(std::string& out, int v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

bool takeInt(const std::string& in, std::size_t& at, int& v) {
  if (in.size() - at < sizeof v) return false;
  std::memcpy(&v, in.data() + at, sizeof v);
  at += sizeof v;
  return true;
}

}  // namespace

LibraryView viewLibrary(const std::string& loadRoot, const std::string& probe, const Identity* as,
                        const std::string& installation) {
  // The report: the probe's cipher text with its length, the RSA code, the round trip's code,
  // then the DER public key. Nothing in it is secret.
  const ChildReport r = runLoadChild(installation, as, [&](bool& ok) {
    useRoot(loadRoot);
    const std::string cipher = KestAESCipher::encryptEx(probe);
    std::string bytes;
    putInt(bytes, static_cast<int>(cipher.size()));
    bytes += cipher;
    RsaArray der;
    int derLen = 0;
    const int rc = KestRSACipher::getRSAPublicKey(&der.p, derLen);
    putInt(bytes, rc);
    putInt(bytes, rc == 0 ? rsaRoundTrip(probe) : -1);
    if (rc == 0) bytes.append(der.p, static_cast<std::size_t>(derLen));
    ok = true;
    return bytes;
  });
  LibraryView v;
  if (!r.finished) {
    v.problem = r.bytes;
    return v;
  }
  if (!WIFEXITED(r.status)) {
    v.problem = "the library's load ended abnormally";
    return v;
  }
  if (WEXITSTATUS(r.status) != 0) {
    v.problem = r.bytes.empty() ? "the library's load failed" : r.bytes;
    return v;
  }
  std::size_t at = 0;
  int cipherLen = 0;
  if (!takeInt(r.bytes, at, cipherLen) || cipherLen < 0 ||
      r.bytes.size() - at < static_cast<std::size_t>(cipherLen)) {
    v.problem = "the library's load gave no report";
    return v;
  }
  v.probeCipher = r.bytes.substr(at, static_cast<std::size_t>(cipherLen));
  at += static_cast<std::size_t>(cipherLen);
  if (!takeInt(r.bytes, at, v.rsaCode) || !takeInt(r.bytes, at, v.roundTrip)) {
    v.problem = "the library's load gave no report";
    return v;
  }
  v.der = r.bytes.substr(at);
  return v;
}

void useRoot(const std::string& root) {
  ::setenv(kest::kRootVariable, root.c_str(), 1);
  KestAESCipher::setCryptoBoolean(false);
}

}  // namespace kestcipher
