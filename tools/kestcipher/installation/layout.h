// Layout: the files of an installation below its root, joined exactly as the library joins
// them, and the names of the journal directories init and rekey use in ROOT/etc.
//
// Thread-safe (values only). Wipes nothing.
#ifndef KESTCIPHER_LAYOUT_H
#define KESTCIPHER_LAYOUT_H

#include <string>
#include <utility>

namespace kestcipher {

// The files below a root, joined exactly as the library joins them.
struct Layout {
  explicit Layout(std::string r) : root(std::move(r)) {}
  std::string root;
  std::string confDir() const { return root + "/etc/conf"; }
  std::string rsaDir() const { return root + "/etc/ssl/rsakey"; }
  std::string cryptoCfg() const { return confDir() + "/crypto.cfg"; }
  std::string rsaCfg() const { return rsaDir() + "/rsakey.cfg"; }
  std::string rsaPem() const { return rsaDir() + "/rsakey.pem"; }
  // An init or rekey in progress: staged (not yet committed), committed, and retired (done,
  // being removed) journals, all in ROOT/etc.
  std::string rekeyStaging() const { return root + "/etc/" + kStagingName; }
  std::string rekeyJournal() const { return root + "/etc/" + kJournalName; }
  std::string retiredJournal() const { return root + "/etc/" + kRetiredName; }
  static constexpr const char* kStagingName = ".kestcipher-rekey.tmp";
  static constexpr const char* kJournalName = ".kestcipher-rekey";
  static constexpr const char* kRetiredName = ".kestcipher-rekey.done";
  static constexpr const char* kCryptoName = "crypto.cfg";
  static constexpr const char* kRsaCfgName = "rsakey.cfg";
  static constexpr const char* kRsaPemName = "rsakey.pem";
};

}  // namespace kestcipher

#endif  // KESTCIPHER_LAYOUT_H
