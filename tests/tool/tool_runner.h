// SPDX-License-Identifier: Apache-2.0
// Runs the kestcipher tool as a user would: a child process with the given arguments, standard
// input from a string, KEST_ROOT set or unset, standard output and error captured.
#ifndef KEST_TESTS_TOOL_RUNNER_H
#define KEST_TESTS_TOOL_RUNNER_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kest_test {

struct ToolResult {
  int status = -1;  // exit status, or -1 when ended by a signal
  std::string out;
  std::string err;
  std::string all() const { return out + err; }
};

struct ToolCall {
  std::vector<std::string> args;
  std::string input;
  std::optional<std::string> root;  // KEST_ROOT; nullopt unsets it
  std::vector<std::pair<std::string, std::string>> env;
  std::string binary = KESTCIPHER_PATH;
};

inline ToolCall makeCall(std::vector<std::string> args, std::string input,
                         std::optional<std::string> root) {
  ToolCall c;
  c.args = std::move(args);
  c.input = std::move(input);
  c.root = std::move(root);
  return c;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A new directory /tmp/PREFIX-XXXXXX. A failure (a full /tmp) throws, naming the cause, instead
// of building a string from a null pointer.
inline std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  return tmpl;
}

inline ToolResult runTool(const ToolCall& call) {
  const std::string dir = makeTempDir("kest-tool-io");
  const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  std::ofstream(in, std::ios::binary) << call.input;

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fdIn = open(in.c_str(), O_RDONLY);
    const int fdOut = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fdIn, 0);
    dup2(fdOut, 1);
    dup2(fdErr, 2);
    setsid();  // no controlling terminal: passphrases must come from files
    if (call.root) {
      setenv("KEST_ROOT", call.root->c_str(), 1);
    } else {
      unsetenv("KEST_ROOT");
    }
    for (const auto& [name, value] : call.env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(call.binary.c_str()));
    for (const auto& a : call.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(call.binary.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ToolResult r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

}  // namespace kest_test

#endif  // KEST_TESTS_TOOL_RUNNER_H
