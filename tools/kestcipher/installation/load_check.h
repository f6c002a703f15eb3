// SPDX-License-Identifier: Apache-2.0
// The check, in a forked child, that a tree loads with the library (as the installation's
// service user when the tool runs as root), pointing the library at a root, and the meaning of
// the RSA result codes in messages.
//
// Single-threaded use; the check forks so that the library's once-per-process state starts
// fresh. Wipes nothing of its own: the child's secrets end with the child.
#ifndef KESTCIPHER_LOAD_CHECK_H
#define KESTCIPHER_LOAD_CHECK_H

#include <string>
#include <vector>

#include "installation/identity.h"

namespace kestcipher {

// The meaning of a KestRSACipher result code.
std::string rsaCodeMeaning(int code);

// Loads the tree at root with the library in a forked child (a fresh process state): the
// dynamic key must be the one crypto.cfg gives, the RSA key must load, its public key must
// equal expectedSpki (when given) and an RSA-OAEP round trip must succeed. When `as` is given
// and the tool runs as root, the child first takes on that identity (setgroups, setgid,
// setuid), so the check reads the files as the service does. Returns "" when it loads, or one
// line saying what does not.
std::string verifyLoads(const std::string& root,
                        const std::vector<unsigned char>& expectedSpki = {},
                        const Identity* as = nullptr);
// The DER public key the library loads for root, loaded in a forked child as verifyLoads() loads
// (as `as` when given and the tool runs as root, under the same deadline, dying with the tool).
// Returns "" with der set, or one line saying why it does not load (der empty).
std::string loadPublicKey(const std::string& root, const Identity* as, std::string& der);

// What the library makes of a tree, as check reports it: the probe encrypted under its dynamic
// key, the code of its RSA key's load, the DER public key when that loads, and the code of an
// RSA-OAEP round trip of the probe (0, the code of the call that failed, or -1 when the probe
// does not come back).
struct LibraryView {
  std::string problem;  // "" when the child reported; else why not (its deadline passed...)
  std::string probeCipher;
  int rsaCode = -1;
  std::string der;
  int roundTrip = -1;
};
// Loads the tree at loadRoot with the library in a forked child, as verifyLoads() does (as `as`
// when given and the tool runs as root, under the same deadline, dying with the tool), and
// reports what it found. installation names the tree to the test build's hooks.
LibraryView viewLibrary(const std::string& loadRoot, const std::string& probe, const Identity* as,
                        const std::string& installation);
// Points the library at root (KEST_ROOT) and makes its next dynamic-key use reload.
void useRoot(const std::string& root);

}  // namespace kestcipher

#endif  // KESTCIPHER_LOAD_CHECK_H
