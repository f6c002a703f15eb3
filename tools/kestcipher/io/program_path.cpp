// SPDX-License-Identifier: Apache-2.0
// A command name's program through PATH and its links (see program_path.h).
#include "io/program_path.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kestcipher {

namespace {

// The resolved path of candidate when it is an executable regular file, else "".
std::string resolvedProgram(const std::string& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(candidate.c_str(), X_OK) != 0) {
    return "";
  }
  char resolved[PATH_MAX];
  if (::realpath(candidate.c_str(), resolved) == nullptr) return "";
  return resolved;
}

}  // namespace

std::string programPath(const std::string& command) {
  if (command.empty()) return "";
  if (command.find('/') != std::string::npos) return resolvedProgram(command);
  const char* env = std::getenv("PATH");
  // execvp's search when PATH is unset.
  const std::string path = env != nullptr ? env : "/bin:/usr/bin";
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = path.find(':', begin);
    const std::string dir =
        path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string found = resolvedProgram((dir.empty() ? "." : dir) + "/" + command);
    if (!found.empty()) return found;
    if (end == std::string::npos) return "";
    begin = end + 1;
  }
}

}  // namespace kestcipher
