// SPDX-License-Identifier: Apache-2.0
// The one pty driver of the tests: TerminalTool starts a Launch (tool_launcher.h) with a new
// pseudo-terminal as its controlling terminal and standard error, and as its standard input
// when asked (else the launch's input, from a file); standard output goes to a file. The test
// reads what the tool writes to the terminal, types at it, reads its termios, signals it, and
// finish() collects the end. Not thread-safe; the child is killed, if still running, when the
// object goes.
#ifndef KEST_TESTS_TOOL_PTY_H
#define KEST_TESTS_TOOL_PTY_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/files.h"
#include "support/tool_launcher.h"

namespace kest_test {

// Where the tool's standard input comes from.
enum class TerminalInput { kTerminal, kLaunchInput };

class TerminalTool {
 public:
  TerminalTool(const Launch& l, TerminalInput input) : dir_(makeTempDir("kest-pty")) {
    const std::string in = dir_ + "/in", out = dir_ + "/out";
    writeFile(in, l.input);
    const std::vector<std::string> command = l.command();
    std::fflush(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (input == TerminalInput::kLaunchInput) {
        launcher_detail::moveTo(open(in.c_str(), O_RDONLY), 0);
      }
      launcher_detail::moveTo(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      // The launcher's preparation, but the pty stays the controlling terminal.
      signal(SIGPIPE, SIG_DFL);
      signal(SIGINT, SIG_DFL);  // as in an interactive shell, whatever ran the test
      if (l.root) {
        setenv("KEST_ROOT", l.root->c_str(), 1);
      } else {
        unsetenv("KEST_ROOT");
      }
      for (const auto& [name, value] : l.env) setenv(name.c_str(), value.c_str(), 1);
      launcher_detail::exec(command);
    }
  }
  ~TerminalTool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    removeTree(dir_);
  }
  TerminalTool(const TerminalTool&) = delete;
  TerminalTool& operator=(const TerminalTool&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Everything the tool has written to the terminal so far.
  const std::string& terminal() const { return terminal_; }

  // Reads the terminal until text has appeared on it after what the last waitFor found (true),
  // or the tool closed it or `seconds` passed (false).
  bool waitFor(const std::string& text, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (terminal_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !readSome()) return false;
    }
    seen_ = terminal_.find(text, seen_) + text.size();
    return true;
  }
  // Types keys at the terminal.
  bool type(const std::string& keys) {
    return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }
  // The terminal's attributes now (echo on or off).
  bool attributes(termios& t) const { return tcgetattr(master_, &t) == 0; }

  // Reads the terminal until the tool closes it (up to 60 s), then waits for its end: its exit
  // status or signal, and its standard output; the terminal stays readable by terminal() and
  // attributes().
  ToolResult finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && readSome()) {
    }
    return wait();
  }
  // Waits for the end without reading the terminal further (after a signal the test sent).
  ToolResult wait() {
    ToolResult r;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) launcher_detail::record(status, r);
    pid_ = -1;
    r.out = slurp(dir_ + "/out");
    r.err = terminal_;
    return r;
  }

 private:
  // One read of the terminal, waiting up to 100 ms: false once the tool has closed it (EIO).
  bool readSome() {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    terminal_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::string dir_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string terminal_;
  std::size_t seen_ = 0;  // where the next waitFor looks from
};

}  // namespace kest_test

#endif  // KEST_TESTS_TOOL_PTY_H
