// SPDX-License-Identifier: Apache-2.0
// The one way the tests start the kestcipher tool (or a program that runs it): a Launch names
// the arguments, standard input, KEST_ROOT, the environment, the binary (the tool, its test build
// that stops at a named point, or another program), a command to run it under (strace), the user
// to run it as, where standard output goes and the limits it runs with; run() waits for it and
// returns its exit status and what it wrote. RunningTool keeps one running, its standard input
// and output held by the test, for tests of a tool that waits for its next line. The child has no
// controlling terminal (passphrases come from files), and SIGPIPE and SIGINT act as a shell
// leaves them.
//
// Needs KESTCIPHER_PATH and KESTCIPHER_INTERRUPTIBLE_PATH (kest_add_tool_test defines them). Not
// thread-safe: one launch at a time per thread of the test, which forks.
#ifndef KEST_TESTS_TOOL_LAUNCHER_H
#define KEST_TESTS_TOOL_LAUNCHER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/service_user.h"

namespace kest_test {

// Where the child's standard output goes.
enum class Sink {
  kFile,        // a file the launcher reads back into ToolResult::out
  kDevFull,     // /dev/full: every write fails with ENOSPC
  kClosed,      // descriptor 1 closed
  kBrokenPipe,  // a pipe whose read end is closed
};

struct ToolResult {
  int status = -1;  // exit status, -1 when a signal ended the child (or it did not start)
  int signal = 0;   // the signal that ended it, else 0
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};

struct Launch {
  std::vector<std::string> args;
  std::string input;                                     // standard input
  std::optional<std::string> root;                       // KEST_ROOT; nullopt unsets it
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the test's own
  std::string binary = KESTCIPHER_PATH;
  std::vector<std::string> prefix;    // the binary runs under this command (strace ...)
  const ServiceUser* user = nullptr;  // runs as this user (its staged copy of the binary)
  Sink sink = Sink::kFile;
  rlim_t fileSizeLimit = 0;  // RLIMIT_FSIZE in bytes when non-zero (a full disk)
  rlim_t openFileLimit = 0;  // RLIMIT_NOFILE when non-zero
  std::string cwd;           // the working directory, the test's when empty

  Launch& withInput(std::string text) {
    input = std::move(text);
    return *this;
  }
  Launch& withRoot(std::optional<std::string> r) {
    root = std::move(r);
    return *this;
  }
  Launch& withEnv(const std::string& name, const std::string& value) {
    env.emplace_back(name, value);
    return *this;
  }
  // The test build of the tool, stopped at `point` as a crash would stop it (exit 75).
  Launch& interruptedAt(const std::string& point) {
    binary = KESTCIPHER_INTERRUPTIBLE_PATH;
    return withEnv("KESTCIPHER_INTERRUPT_AT", point);
  }
  // Under command (strace ...): LeakSanitizer cannot run under ptrace, so it is off.
  Launch& under(std::vector<std::string> command) {
    prefix = std::move(command);
    return withEnv("ASAN_OPTIONS", "detect_leaks=0");
  }
  Launch& as(const ServiceUser& u) {
    user = &u;
    return *this;
  }
  Launch& to(Sink s) {
    sink = s;
    return *this;
  }

  // The argument vector the child executes.
  std::vector<std::string> command() const {
    std::vector<std::string> c = prefix;
    if (user != nullptr) {
      const std::vector<std::string> as = user->command(binary, args);
      c.insert(c.end(), as.begin(), as.end());
    } else {
      c.push_back(binary);
      c.insert(c.end(), args.begin(), args.end());
    }
    return c;
  }
};

// The tool with args, KEST_ROOT unset.
inline Launch kestcipher(std::vector<std::string> args) {
  Launch l;
  l.args = std::move(args);
  return l;
}

// Another program (python3, sh) with args, KEST_ROOT unset.
inline Launch program(std::string binary, std::vector<std::string> args) {
  Launch l = kestcipher(std::move(args));
  l.binary = std::move(binary);
  return l;
}

namespace launcher_detail {

// In the child, before exec: the environment, the limits and the signals of a shell's command.
inline void prepareChild(const Launch& l) {
  setsid();  // no controlling terminal: passphrases must come from files
  signal(SIGPIPE, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  if (l.fileSizeLimit != 0) {
    const rlimit limit{l.fileSizeLimit, l.fileSizeLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (l.openFileLimit != 0) {
    const rlimit limit{l.openFileLimit, l.openFileLimit};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (l.root) {
    setenv("KEST_ROOT", l.root->c_str(), 1);
  } else {
    unsetenv("KEST_ROOT");
  }
  for (const auto& [name, value] : l.env) setenv(name.c_str(), value.c_str(), 1);
  if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0) _exit(126);
}

// Makes fd the child's descriptor `to`, leaving no other copy open.
inline void moveTo(int fd, int to) {
  if (fd < 0 || fd == to) return;
  dup2(fd, to);
  close(fd);
}

[[noreturn]] inline void exec(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

inline void record(int status, ToolResult& r) {
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace launcher_detail

// Runs l to its end.
inline ToolResult run(const Launch& l) {
  const std::string dir = makeTempDir("kest-tool-io");
  const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  writeFile(in, l.input);
  int pipeFds[2] = {-1, -1};
  if (l.sink == Sink::kBrokenPipe) {
    if (pipe(pipeFds) != 0) return {};
    close(pipeFds[0]);  // nobody will ever read
  }
  const std::vector<std::string> command = l.command();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    using launcher_detail::moveTo;
    moveTo(open(in.c_str(), O_RDONLY), 0);
    moveTo(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    switch (l.sink) {
      case Sink::kFile: moveTo(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1); break;
      case Sink::kDevFull: moveTo(open("/dev/full", O_WRONLY), 1); break;
      case Sink::kClosed: close(1); break;
      case Sink::kBrokenPipe: moveTo(pipeFds[1], 1); break;
    }
    launcher_detail::prepareChild(l);
    launcher_detail::exec(command);
  }
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  int status = 0;
  ToolResult r;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) launcher_detail::record(status, r);
  r.out = slurp(out);
  r.err = slurp(err);
  removeTree(dir);
  return r;
}

// A tool started with its standard input and output pipes held by the test (the launch's input
// and sink are not used; standard error goes to a file, errors()). Killed, if still running,
// when the object goes.
class RunningTool {
 public:
  explicit RunningTool(const Launch& l) : dir_(makeTempDir("kest-running-tool")) {
    const std::vector<std::string> command = l.command();
    const std::string err = dir_ + "/err";
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(in[1]);
      close(out[0]);
      launcher_detail::moveTo(in[0], 0);
      launcher_detail::moveTo(out[1], 1);
      launcher_detail::moveTo(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      launcher_detail::prepareChild(l);
      launcher_detail::exec(command);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~RunningTool() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    removeTree(dir_);
  }
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  pid_t pid() const { return pid_; }
  // What the tool has written to standard error so far.
  std::string errors() const { return slurp(dir_ + "/err"); }

  // Waits (up to 10 s) until the tool sleeps in `syscall` on descriptor fd: for read(2) on 0,
  // everything it was given is done; for write(2) on 1, it is blocked writing its report.
  bool waitUntilBlockedIn(long syscall, int fd) const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    char head[64];
    std::snprintf(head, sizeof head, "%ld 0x%x ", syscall, fd);
    for (int i = 0; i < 1000; ++i) {
      if (slurp(path).rfind(head, 0) == 0) return true;
      usleep(10000);
    }
    return false;
  }
  bool waitUntilReading() const { return waitUntilBlockedIn(SYS_read, 0); }

  // Writes a line and waits (up to 10 s) for the tool's answer line.
  std::string ask(const std::string& line) {
    const std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return answer;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return answer;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
  }

  // Closes standard input and waits for the end: the exit status (-1 after a signal).
  int finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    int status = 0;
    ToolResult r;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) launcher_detail::record(status, r);
    pid_ = -1;
    return r.status;
  }

  // Waits up to `seconds` for the end with standard input left open (after a signal the test
  // sent): true, with the exit status or signal in r, once the tool has ended; false while it
  // still runs.
  bool endsWithin(int seconds, ToolResult& r) {
    for (int i = 0; i < seconds * 100 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        launcher_detail::record(status, r);
        pid_ = -1;
        return true;
      }
      usleep(10000);
    }
    return false;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Why a mount namespace of the test's own cannot be made here ("" when it can): needs root and
// unshare(1).
inline std::string noMountNamespace() {
  if (geteuid() != 0) return "a mount namespace and a bind mount need root";
  if (access("/usr/bin/unshare", X_OK) != 0) return "unshare is not installed";
  const ToolResult probe =
      run(program("/usr/bin/unshare", {"-m", "--propagation", "private", "true"}));
  return probe.status == 0 ? "" : "no mount namespace here: " + probe.err;
}

// The prefix that runs a command where /dev/shm is no memory file system: in a mount namespace
// of its own, with disk (a directory on a disk file system) bound over /dev/shm.
inline std::vector<std::string> withoutMemoryFileSystem(const std::string& disk) {
  return {"/usr/bin/unshare",
          "-m",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          "mount --bind \"$0\" /dev/shm && exec \"$@\"",
          disk};
}

}  // namespace kest_test

#endif  // KEST_TESTS_TOOL_LAUNCHER_H
