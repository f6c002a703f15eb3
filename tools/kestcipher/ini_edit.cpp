// SPDX-License-Identifier: Apache-2.0
// One value of an INI text replaced, every other line kept (see ini_edit.h). Thread-safe.
#include "ini_edit.h"

#include <algorithm>

namespace kestcipher {

namespace {

// Copies an INI text line by line into a new string, tracking the current section and leaving out
// the entries that the new value replaces or the caller wants dropped. The new entry is written
// right after the first matching header, so older ones can go wherever they stand. If no header
// matched, the section and its entry are appended at the end.
constexpr char kBom[] = "\xEF\xBB\xBF";

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

std::string withIniValue(const std::string& text, const std::string& section,
                         const std::string& key, const std::string& value,
                         const std::vector<std::string>& dropKeys) {
  const std::string entry = key + " = " + value;
  std::string out;
  out.reserve(text.size() + entry.size() + section.size() + 4);
  std::string current;
  bool written = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    const bool complete = end != std::string::npos;
    if (!complete) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    // Lines are split at '\n', so a '\r' stays in line and is copied with it; the new entry takes
    // the ending of its header.
    const bool crlf = !line.empty() && line.back() == '\r';
    // The byte order mark is removed only for parsing, as it would hide a '[' on the first line;
    // the output copies line, which still has it.
    const std::string body = pos == 0 && line.rfind(kBom, 0) == 0 ? line.substr(3) : line;
    pos = complete ? end + 1 : end;

    const std::string t = trimmed(body);
    if (!t.empty() && t.front() == '[') {
      const auto close = t.find(']');
      current = close == std::string::npos ? "" : trimmed(t.substr(1, close - 1));
      out += line + (complete ? "\n" : "");
      if (current == section && !written) {
        // A header on an unterminated last line needs a break first: "[a]" becomes "[a]\nk = v\n".
        if (!complete) out += crlf ? "\r\n" : "\n";
        out += entry + (crlf ? "\r\n" : "\n");
        written = true;
      }
      continue;
    }
    if (current == section && !t.empty() && t.front() != ';' && t.front() != '#') {
      const auto eq = t.find('=');
      const std::string name = eq == std::string::npos ? "" : trimmed(t.substr(0, eq));
      if (name == key ||
          (!name.empty() && std::find(dropKeys.begin(), dropKeys.end(), name) != dropKeys.end())) {
        continue;
      }
    }
    out += line + (complete ? "\n" : "");
  }
  if (!written) {
    // Keeps the new header from joining an unterminated last line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "[" + section + "]\n" + entry + "\n";
  }
  return out;
}

}  // namespace kestcipher
