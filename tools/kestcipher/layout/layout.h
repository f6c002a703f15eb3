// SPDX-License-Identifier: Apache-2.0
// Layout: the files of an installation below its root, joined exactly as the library joins
// them, and the names of the journal directories init and rekey use in ROOT/etc.
//
// Thread-safe (values only). Wipes nothing.
#ifndef KESTCIPHER_LAYOUT_H
#define KESTCIPHER_LAYOUT_H

#include <installation_facts.h>

#include <string>
#include <utility>

namespace kestcipher {

// The files below a root, joined exactly as the library joins them.
struct Layout {
  explicit Layout(std::string r) : root(std::move(r)) {}
  std::string root;
  std::string etcDir() const { return root + "/" + kest::kEtcDirName; }
  std::string confDir() const { return etcDir() + "/" + kest::kConfDirName; }
  std::string rsaDir() const {
    return etcDir() + "/" + kest::kSslDirName + "/" + kest::kRsaKeyDirName;
  }
  std::string cryptoCfg() const { return confDir() + "/" + kCryptoName; }
  std::string rsaCfg() const { return rsaDir() + "/" + kRsaCfgName; }
  std::string rsaPem() const { return rsaDir() + "/" + kRsaPemName; }
  // An init or rekey in progress: staged (not yet committed), committed, and retired (done,
  // being removed) journals, all in ROOT/etc.
  std::string rekeyStaging() const { return etcDir() + "/" + kStagingName; }
  std::string rekeyJournal() const { return etcDir() + "/" + kJournalName; }
  std::string retiredJournal() const { return etcDir() + "/" + kRetiredName; }
  static constexpr const char* kStagingName = ".kestcipher-rekey.tmp";
  static constexpr const char* kJournalName = ".kestcipher-rekey";
  static constexpr const char* kRetiredName = ".kestcipher-rekey.done";
  static constexpr const char* kCryptoName = kest::kCryptoFileName;
  static constexpr const char* kRsaCfgName = kest::kRsaConfigFileName;
  static constexpr const char* kRsaPemName = kest::kRsaKeyFileName;
};

}  // namespace kestcipher

#endif  // KESTCIPHER_LAYOUT_H
