// SPDX-License-Identifier: Apache-2.0
// The entries of an INI text with their places in it, read by the rules of the library's INI
// reader: "[section]" headers (the name trimmed, anything after ']' ignored; a header without
// ']' names a section running on to where the reader ends its next string, as the reader has
// it), "key = value" lines (names and values trimmed of spaces and tabs, the key
// running to the first '='), lines whose first non-blank character is ';' or '#' are comments,
// lines without '=' or with an empty name are ignored, names are case-sensitive, a UTF-8 byte
// order mark at the start is skipped, "\r\n", "\n" and a lone "\r" each end a line, and the
// text ends at its first zero byte. Every occurrence of a key is kept, in file order; the last
// one in a section is the value the library reads.
//
// Pure functions, thread-safe. Copies no value out of the text (entries hold its offset and
// length; only section and key names are copied), so it leaves nothing to wipe.
#ifndef KESTCIPHER_INI_SCAN_H
#define KESTCIPHER_INI_SCAN_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestcipher {

struct IniEntry {
  std::size_t line = 0;          // 1-based line number
  std::string section;           // without brackets; "" before the first header
  std::string key;               // trimmed
  std::size_t valueOffset = 0;   // where the trimmed value starts in the text
  std::size_t valueLength = 0;   // its length (0 for an empty value)
  std::size_t overriddenBy = 0;  // line of the last entry of this section and key, 0 if this one
};

// The key entries of text, in order. Never fails: what the library ignores is skipped.
std::vector<IniEntry> scanIni(std::string_view text);

// The value of an entry in the text it was scanned from.
inline std::string_view entryValue(std::string_view text, const IniEntry& e) {
  return text.substr(e.valueOffset, e.valueLength);
}

// A name read from a file (a path, a section, a key) as it may be shown on a terminal: control
// bytes and a backslash become \xNN, so a name cannot move the cursor or rewrite what was printed.
std::string printableName(std::string_view name);

}  // namespace kestcipher

#endif  // KESTCIPHER_INI_SCAN_H
