// SPDX-License-Identifier: Apache-2.0
// The grammar of key names (see key_name.h).
#include "keys/key_name.h"

#include <algorithm>

namespace kestcipher {

namespace {

// Turns a key's command-line word into a KeyName by exact, case-sensitive comparison: whole words
// first, then the two prefixes that take an argument. Fields a kind does not use keep their
// defaults, and a word that matches nothing gives nullopt.
constexpr char kPreviousPrefix[] = "previous:";
constexpr char kConfigPrefix[] = "config:";
// Six digits allow at most 999999, so std::stoi below cannot overflow.
constexpr std::size_t kMaxGenerationDigits = 6;

bool startsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

std::optional<KeyName> parseKeyName(const std::string& name) {
  KeyName k;
  if (name == "default") return k;
  if (name == "dynamic") {
    k.kind = KeyName::Kind::kDynamic;
    return k;
  }
  if (name == "passphrase") {
    k.kind = KeyName::Kind::kPassphrase;
    return k;
  }
  if (name == "previous") {
    k.kind = KeyName::Kind::kPrevious;
    return k;
  }
  if (startsWith(name, kPreviousPrefix)) {
    // sizeof counts the terminating zero, hence the minus 1: "previous:12" leaves "12".
    const std::string digits = name.substr(sizeof kPreviousPrefix - 1);
    if (digits.empty() || digits.size() > kMaxGenerationDigits ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    k.kind = KeyName::Kind::kPrevious;
    // Leading zeros are accepted: "previous:007" selects generation 7.
    k.generation = std::stoi(digits);
    return k;
  }
  // A bare "config:" fails the size test and ends as nullopt.
  if (startsWith(name, kConfigPrefix) && name.size() > sizeof kConfigPrefix - 1) {
    k.kind = KeyName::Kind::kConfig;
    k.configPath = name.substr(sizeof kConfigPrefix - 1);
    return k;
  }
  return std::nullopt;
}

std::string notAKeyName(const std::string& option) {
  return option +
         ": not a key name (default, dynamic, passphrase, previous, previous:N or config:FILE)";
}

const std::vector<std::string>& keyNameWords() {
  static const std::vector<std::string> kWords = {"default", "dynamic", "passphrase", "previous",
                                                  "config:"};
  return kWords;
}

}  // namespace kestcipher
