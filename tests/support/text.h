// SPDX-License-Identifier: Apache-2.0
// Small text helpers of the tests: whether a text holds a part, its line count, an argument
// vector as one line for a failure message, bytes in lower-case hex.
#ifndef KEST_TESTS_TEXT_H
#define KEST_TESTS_TEXT_H

#include <algorithm>
#include <string>
#include <vector>

namespace kest_test {

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline int lineCount(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

inline std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += a + " ";
  return s;
}

inline std::string hexOf(const std::vector<char>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (const char c : bytes) {
    s += kDigits[static_cast<unsigned char>(c) >> 4];
    s += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return s;
}

}  // namespace kest_test

#endif  // KEST_TESTS_TEXT_H
