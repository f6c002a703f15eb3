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
// The tool's one INI parser: audit, recrypt --ini, the editor (ini_edit) and the reading of the
// installation's own values (the passphrase, the RSA key password: iniValue, on bytes read
// through a descriptor) all work on what scanIni finds, so none of them can disagree with
// another about where a line, an entry or a section is.
//
// Pure functions, thread-safe. Copies no value out of the text (entries hold its offset and
// length; only section and key names are copied). The name of a section opened by a header
// without ']' may hold the comment lines after it, so entries wipe their section name when
// they go.
#ifndef KESTCIPHER_INI_SCAN_H
#define KESTCIPHER_INI_SCAN_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestcipher {

struct IniEntry {
  IniEntry() = default;
  IniEntry(const IniEntry&) = default;
  IniEntry& operator=(const IniEntry&) = default;
  IniEntry(IniEntry&&) = default;
  IniEntry& operator=(IniEntry&&) = default;
  ~IniEntry();

  std::size_t line = 0;          // 1-based line number
  std::string section;           // the library's name, without brackets; "" before any header
  bool unclosedHeader = false;   // section opened by a header without ']'
  std::string key;               // trimmed
  std::size_t valueOffset = 0;   // where the trimmed value starts in the text
  std::size_t valueLength = 0;   // its length (0 for an empty value)
  std::size_t overriddenBy = 0;  // line of the last entry of this section and key, 0 if this one
  std::size_t lineBegin = 0;     // where the entry's line starts (after a byte order mark)
  std::size_t lineEnd = 0;       // just past its line break (the text's end on a last line)
};

// A "[name]" header closed by ']'.
struct IniHeader {
  std::string section;       // trimmed, as entries below it name it
  std::size_t lineEnd = 0;   // just past the header's line break (the text's end on a last line)
  std::string_view newline;  // the header line's break: "\r\n", "\n", "\r" or "" at the end
};

struct IniScan {
  std::vector<IniEntry> entries;   // every key entry, in file order
  std::vector<IniHeader> headers;  // every closed header, in file order
  std::size_t end = 0;       // where the library stops reading: the first zero byte, or the size
  std::string_view newline;  // the text's first line break, "" when it has none
  // The text ends in a '[' followed by blanks only: the library would take whatever is appended
  // next, up to a ']' or a line break, as that header's name.
  bool endsInOpenHeader = false;
};

// The key entries and headers of text (views point into text). Never fails: what the library
// ignores is skipped.
IniScan scanIni(std::string_view text);

// The value the library reads for key in section (the last entry of it there), or "" when there
// is none; a view into text.
std::string_view iniValue(std::string_view text, const IniScan& scan, std::string_view section,
                          std::string_view key);

// Why text is not an INI file the library reads as one (a phrase: "opens as JSON ('{')"), or ""
// when it is: a zero byte (the
// library stops reading there), a first non-blank character that opens JSON ('{', or '[' that
// starts an array rather than a section header), YAML's document marker ("---" or "%YAML" on
// the first line), or lines that are neither blank, comments, headers nor entries with no header
// or entry among them. Empty text and text of comments alone are INI.
std::string notIniReason(std::string_view text);

// The section of an entry as it may be shown: the library's name, or for a header without ']'
// only the header's own line, so that comment lines the library runs into the name (a
// commented-out secret among them) are never printed.
std::string shownSection(const IniEntry& e);

// The value of an entry in the text it was scanned from.
inline std::string_view entryValue(std::string_view text, const IniEntry& e) {
  return text.substr(e.valueOffset, e.valueLength);
}

}  // namespace kestcipher

#endif  // KESTCIPHER_INI_SCAN_H
