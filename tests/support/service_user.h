// SPDX-License-Identifier: Apache-2.0
// ServiceUser: a throwaway system user (and its group) for a test that runs a program as another
// user, with what that user needs to run it. The build tree may stand under a directory other
// users cannot enter (a home directory, /root, a 0700 mktemp -d), so the programs are copied,
// with the shipped libKestCipher.so.1 beside them, into a fresh 0755 directory under the first
// of $TMPDIR, /tmp and /var/tmp that the user can run programs from; they find the library
// there through LD_LIBRARY_PATH. command() gives the argument vector that runs a program as the
// user, its staged copy when it was staged (setpriv, so the process keeps the test's pid and
// environment); tool_launcher.h's Launch::as runs the tool so.
//
// Every step is checked: when the user cannot be made or nothing can be staged where the user
// can run it, ok() is false and error() names the step and its cause, for the test to fail
// with. The user, its group and the staging directory are removed with the object.
//
// Not thread-safe; one object per test. Needs root (useradd, userdel).
#ifndef KEST_TESTS_SERVICE_USER_H
#define KEST_TESTS_SERVICE_USER_H

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kest_test {

class ServiceUser {
 public:
  // A new user; stages each of binaries (absolute paths) and the shared library at
  // KEST_SHARED_LIBRARY_PATH when the test defines it.
  explicit ServiceUser(const std::vector<std::string>& binaries = {}) {
    static std::atomic<int> counter{0};
    name_ = "kestsvc" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    if (geteuid() != 0) {
      error_ = "running as another user needs root";
      return;
    }
    const int made = runAccountTool({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                     "/usr/sbin/nologin", "--user-group", name_});
    if (made != 0) {
      error_ = "useradd " + name_ + " exited with " + std::to_string(made);
      return;
    }
    made_ = true;
    const passwd* pw = getpwnam(name_.c_str());
    if (pw == nullptr) {
      error_ = "useradd made " + name_ + " but getpwnam does not find it";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    binaries_ = binaries;
    if (!binaries.empty() && !stage(binaries)) return;
    ok_ = true;
  }
  ~ServiceUser() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    if (made_) (void)runAccountTool({"/usr/sbin/userdel", name_});
  }
  ServiceUser(const ServiceUser&) = delete;
  ServiceUser& operator=(const ServiceUser&) = delete;

  bool ok() const { return ok_; }
  // Why ok() is false: the step that failed and its cause.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // "name:name", as --owner and chown take it.
  std::string owner() const { return name_ + ":" + name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs work in a forked child that has become this user (its group, no others): 0 when work
  // returned true, 1 when false, 2 when the child could not become the user, -1 after a signal.
  int runAs(const std::function<bool()>& work) const {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(2);
      _exit(work() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The staged copy of binary (as given to the constructor).
  std::string staged(const std::string& binary) const {
    return dir_ + "/" + std::filesystem::path(binary).filename().string();
  }
  // The arguments that run binary (its staged copy when it was staged), then args, as this user.
  std::vector<std::string> command(const std::string& binary,
                                   const std::vector<std::string>& args = {}) const {
    std::vector<std::string> c = {"/usr/bin/setpriv",
                                  "--reuid=" + std::to_string(uid_),
                                  "--regid=" + std::to_string(gid_),
                                  "--init-groups",
                                  "/usr/bin/env",
                                  "LD_LIBRARY_PATH=" + dir_,
                                  wasStaged(binary) ? staged(binary) : binary};
    c.insert(c.end(), args.begin(), args.end());
    return c;
  }

  // Runs argv with standard output and error sent to /dev/null; its exit status, 127 when it
  // could not be run, -1 when a signal ended it.
  static int run(const std::vector<std::string>& argv) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      (void)!std::freopen("/dev/null", "w", stdout);
      (void)!std::freopen("/dev/null", "w", stderr);
      std::vector<char*> a;
      for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // useradd and userdel give up at once when another one holds the lock of /etc/passwd or
  // /etc/group (status 1 or 10, "try again later"), as tests running side by side do: tried
  // again for up to 30 s.
  static int runAccountTool(const std::vector<std::string>& argv) {
    int status = run(argv);
    for (int i = 0; i < 300 && (status == 1 || status == 10); ++i) {
      usleep(100 * 1000);
      status = run(argv);
    }
    return status;
  }

  bool wasStaged(const std::string& binary) const {
    for (const std::string& b : binaries_) {
      if (b == binary) return true;
    }
    return false;
  }

  // Copies binaries and the library into a new 0755 directory the user can run them from.
  bool stage(const std::vector<std::string>& binaries) {
    std::vector<std::string> files = binaries;
#ifdef KEST_SHARED_LIBRARY_PATH
    files.emplace_back(KEST_SHARED_LIBRARY_PATH);
#endif
    std::vector<std::string> bases;
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') bases.emplace_back(t);
    bases.insert(bases.end(), {"/tmp", "/var/tmp"});
    std::string tried;
    for (const std::string& base : bases) {
      std::string tmpl = base + "/kest-staged-XXXXXX";
      if (mkdtemp(tmpl.data()) == nullptr) {
        tried += "\n  " + base + ": mkdtemp: " + std::strerror(errno);
        continue;
      }
      dir_ = tmpl;
      const std::string why = fill(files);
      if (why.empty()) return true;
      tried += "\n  " + base + ": " + why;
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
    error_ = "no directory to stage the programs in where user " + name_ + " can run them:" + tried;
    return false;
  }

  // Fills dir_ with files; "" when the user can then run the first of them, else the cause.
  std::string fill(const std::vector<std::string>& files) {
    if (chmod(dir_.c_str(), 0755) != 0) return std::string("chmod: ") + std::strerror(errno);
    for (const std::string& f : files) {
      std::error_code ec;
      // copy_file follows the library's soname link: the copy holds the library itself.
      const std::string to = dir_ + "/" + std::filesystem::path(f).filename().string();
      std::filesystem::copy_file(f, to, ec);
      if (ec) return "copy " + f + ": " + ec.message();
      if (chmod(to.c_str(), 0755) != 0) return "chmod " + to + ": " + std::strerror(errno);
    }
    // The first program, run as the user with --version, shows that the directory, the copy
    // and the library are all within the user's reach (and that the file system allows exec).
    const int status = files.empty() ? 0 : run(command(files.front(), {"--version"}));
    if (status != 0) {
      return "the staged " + staged(files.front()) + " --version, run as " + name_ +
             ", exited with " + std::to_string(status) + " (a parent closed to others, noexec?)";
    }
    return "";
  }

  std::string name_;
  std::vector<std::string> binaries_;
  std::string dir_;
  std::string error_;
  bool made_ = false;
  bool ok_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace kest_test

#endif  // KEST_TESTS_SERVICE_USER_H
