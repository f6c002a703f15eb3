// SPDX-License-Identifier: Apache-2.0
// The crypto.cfg files that a rekey or `init --force` replaced, kept so that values stored under
// an older passphrase stay readable: ROOT/etc/conf/crypto.cfg.previous.N for N = 1, 2, ... in the
// order they were replaced, so the highest number is the latest and a number never changes
// meaning. A crypto.cfg.previous without a number is generation 0, older than every numbered
// one.
//
// An RSA key that init --force replaces is kept beside them as rsakey.pem.previous.N and
// rsakey.cfg.previous.N in ROOT/etc/ssl/rsakey. Every kept file takes its number from one
// counter: a new number is one past the highest of any kept file, so no two replacements share
// one.
//
// Single-threaded use. Reads directory entries only; wipes nothing.
#ifndef KESTCIPHER_GENERATIONS_H
#define KESTCIPHER_GENERATIONS_H

#include <string>
#include <vector>

#include "io/safe_files.h"

namespace kestcipher {

struct KeptGeneration {
  int number = 0;
  std::string path;
};

// The kept generations of root, oldest first; empty when there are none.
std::vector<KeptGeneration> keptGenerations(const std::string& root);

// The number the next replaced files are kept under: one past the highest number of any kept
// crypto.cfg, rsakey.pem or rsakey.cfg, listed through the descriptors of etc/conf and
// etc/ssl/rsakey (an invalid one holds none). Throws ToolError naming a kept file that is a
// symbolic link or not a regular file, or a directory that cannot be listed.
int nextKeptNumber(const DirFd& conf, const DirFd& rsa);

// The name generation n of the file `name` (crypto.cfg, rsakey.pem, rsakey.cfg) is kept under.
std::string keptName(const std::string& name, int n);

}  // namespace kestcipher

#endif  // KESTCIPHER_GENERATIONS_H
