// SPDX-License-Identifier: Apache-2.0
// One value of an INI text replaced, every other byte kept (see ini_edit.h). Thread-safe.
#include "ini/ini_edit.h"

#include <algorithm>
#include <string_view>

#include "ini/ini_scan.h"

namespace kestcipher {

// Both functions splice the text at byte offsets scanIni reports instead of parsing it and writing
// it out anew, which is how untouched bytes survive. withIniValue prepares what to insert, then
// copies the text in one forward pass that skips the dropped lines. withValueSet replaces just the
// value's bytes when the section has the key, and otherwise falls back on withIniValue and scans
// the result for the line number. Offsets fit only the exact text that was scanned.
std::string withIniValue(const std::string& text, const std::string& section,
                         const std::string& key, const std::string& value,
                         const std::vector<std::string>& dropKeys) {
  const IniScan scan = scanIni(text);
  const auto header = std::find_if(scan.headers.begin(), scan.headers.end(),
                                   [&](const IniHeader& h) { return h.section == section; });
  const std::string_view newline = header != scan.headers.end() && !header->newline.empty()
                                       ? header->newline
                                   : !scan.newline.empty() ? scan.newline
                                                           : std::string_view("\n");
  std::string entry = key + " = " + value;
  entry.append(newline);
  // Where the entry goes, and what comes before it there when the line above has no break.
  std::size_t insertAt = scan.end;
  std::string before;
  if (header != scan.headers.end()) {
    insertAt = header->lineEnd;
    if (header->newline.empty()) before.append(newline);
  } else {
    // Empty text counts as ending in a break, which avoids reading before its start and adds no
    // blank line.
    const char last = scan.end == 0 ? '\n' : text[scan.end - 1];
    // A '[' left open at the end would take the new header for its name: it is closed first.
    if (scan.endsInOpenHeader) before += "]";
    if (scan.endsInOpenHeader || (last != '\n' && last != '\r')) before.append(newline);
    before += "[" + section + "]";
    before.append(newline);
  }

  std::string out;
  out.reserve(text.size() + before.size() + entry.size());
  std::size_t pos = 0;
  auto insert = [&] {
    out.append(text, pos, insertAt - pos);
    out += before;
    out += entry;
    pos = insertAt;
  };
  bool inserted = false;
  for (const IniEntry& e : scan.entries) {
    const bool drop =
        e.section == section &&
        (e.key == key || std::find(dropKeys.begin(), dropKeys.end(), e.key) != dropKeys.end());
    if (!drop) continue;
    // An unclosed header can put entries of the section above its first closed header, so
    // insertion waits for a dropped line at or past insertAt. With "[a]\nk=1\nk=2\n" and value 9,
    // insertAt is 4: the new line goes in there, both old ones are skipped, giving "[a]\nk = 9\n".
    if (!inserted && insertAt <= e.lineBegin) {
      insert();
      inserted = true;
    }
    out.append(text, pos, e.lineBegin - pos);
    pos = e.lineEnd;
  }
  if (!inserted) insert();
  // Also carries over whatever follows a zero byte, which the scan does not cover.
  out.append(text, pos, std::string::npos);
  return out;
}

std::string withValueSet(const std::string& text, const std::string& section,
                         const std::string& key, const std::string& value, std::size_t* line,
                         bool* added) {
  const IniScan scan = scanIni(text);
  // At most one entry matches: of k=1 and k=2 in a section, the second.
  const auto read = std::find_if(scan.entries.begin(), scan.entries.end(), [&](const IniEntry& e) {
    return e.section == section && e.key == key && e.overriddenBy == 0;
  });
  std::string out;
  if (read != scan.entries.end()) {
    out.reserve(text.size() + value.size());
    out.append(text, 0, read->valueOffset);
    out += value;
    out.append(text, read->valueOffset + read->valueLength, std::string::npos);
    *added = false;
    *line = read->line;
    return out;
  }
  out = withIniValue(text, section, key, value);
  *added = true;
  *line = 0;
  // Scanned again because an added header or line break shifts the entry's line.
  for (const IniEntry& e : scanIni(out).entries) {
    if (e.section == section && e.key == key) *line = e.line;
  }
  return out;
}

}  // namespace kestcipher
