// SPDX-License-Identifier: Apache-2.0
// The program a command name runs: the name looked up in PATH as execvp looks it up, then every
// symbolic link on the way followed (realpath), so that a caller can tell what program an
// alternatives link such as vi or editor leads to.
//
// Thread-safe (reads the environment and the file system). Wipes nothing.
#ifndef KESTCIPHER_PROGRAM_PATH_H
#define KESTCIPHER_PROGRAM_PATH_H

#include <string>

namespace kestcipher {

// The absolute path, links resolved, of the program `command` names: command itself when it
// holds a '/', else the first directory of $PATH (an empty entry is the working directory; no
// PATH is "/bin:/usr/bin") that holds an executable regular file of that name. "" when there is
// none or its path cannot be resolved.
std::string programPath(const std::string& command);

}  // namespace kestcipher

#endif  // KESTCIPHER_PROGRAM_PATH_H
