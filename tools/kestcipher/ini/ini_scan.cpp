// SPDX-License-Identifier: Apache-2.0
// INI entries with their places (see ini_scan.h). The loop follows the reader's own parse step
// by step, character by character, so that an odd layout (a header whose name starts on the
// next line, a lone CR) lands in the same section and key as it does for the library.
#include "ini/ini_scan.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "string_wipe_guard.h"

namespace kestcipher {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isNewLine(char c) {
  return c == '\r' || c == '\n';
}
bool isComment(char c) {
  return c == ';' || c == '#';
}

// Offsets at which lines begin: "\r\n", "\n" and a lone "\r" each end one.
std::vector<std::size_t> lineStarts(std::string_view t) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
    if (isNewLine(t[i])) starts.push_back(i + 1);
  }
  return starts;
}

std::size_t lineOf(const std::vector<std::size_t>& starts, std::size_t offset) {
  return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) -
                                  starts.begin());
}

// The line break at p (p at a line break or at the end): its length and text.
std::string_view breakAt(std::string_view t, std::size_t p) {
  if (p >= t.size()) return {};
  return t.substr(p, t[p] == '\r' && p + 1 < t.size() && t[p + 1] == '\n' ? 2 : 1);
}

}  // namespace

IniEntry::~IniEntry() {
  kest::wipeString(section);
}

IniScan scanIni(std::string_view text) {
  IniScan scan;
  text = text.substr(0, text.find('\0'));  // the reader sees a zero-terminated copy
  scan.end = text.size();
  const std::size_t firstBreak = text.find_first_of("\r\n");
  if (firstBreak != std::string_view::npos) scan.newline = breakAt(text, firstBreak);
  const std::vector<std::size_t> starts = lineStarts(text);
  std::vector<IniEntry>& entries = scan.entries;
  const std::size_t bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  std::size_t p = bom;
  const std::size_t n = text.size();
  std::string section;
  bool unclosed = false;
  // A header without ']' is not simply ignored by the reader: it starts a section named from
  // the header's first character to the next place where the reader ends a string, line breaks
  // included: the end of the next comment block (compacted as the reader does: its lines joined
  // by one "\n" per line break, blanks between them dropped), else the end of the next key.
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t open = kNone;        // where the unclosed header's name begins
  std::size_t blockStart = kNone;  // the comment block after it, if any
  std::size_t lastCommentEnd = kNone;
  std::string block;
  auto settle = [&](std::size_t end) {  // the name of the unclosed header is now known
    if (open == kNone) return;
    if (blockStart != kNone) {
      section.assign(text.substr(open, blockStart - open));
      section += block;
    } else {
      section.assign(text.substr(open, end - open));
    }
    unclosed = true;
    open = blockStart = lastCommentEnd = kNone;
    block.clear();
  };

  while (p < n) {
    while (p < n && isSpace(text[p])) ++p;
    if (p >= n) break;
    if (isComment(text[p])) {
      const std::size_t begin = p;
      while (p < n && !isNewLine(text[p])) ++p;
      if (open != kNone) {
        if (blockStart == kNone) {
          blockStart = begin;
        } else {
          const std::vector<std::size_t> between =
              lineStarts(text.substr(lastCommentEnd, begin - lastCommentEnd));
          block.append(between.size() - 1, '\n');
        }
        block.append(text.substr(begin, p - begin));
        lastCommentEnd = p;
      }
      continue;
    }
    if (blockStart != kNone) settle(kNone);  // a comment block ended
    if (text[p] == '[') {
      ++p;
      while (p < n && isSpace(text[p])) ++p;  // line breaks too, as the reader does
      const std::size_t begin = p;
      while (p < n && text[p] != ']' && !isNewLine(text[p])) ++p;
      if (p >= n || text[p] != ']') {
        open = begin;
        continue;
      }
      open = kNone;
      std::size_t end = p;
      while (end > begin && isSpace(text[end - 1])) --end;
      section.assign(text.substr(begin, end - begin));
      unclosed = false;
      while (p < n && !isNewLine(text[p])) ++p;
      const std::string_view lineBreak = breakAt(text, p);
      p += lineBreak.size();
      scan.headers.push_back({section, p, lineBreak});
      continue;
    }
    const std::size_t keyBegin = p;
    while (p < n && text[p] != '=' && !isNewLine(text[p])) ++p;
    if (p >= n || text[p] != '=') continue;  // no value: ignored
    if (p == keyBegin) {                     // no name: ignored
      while (p < n && !isNewLine(text[p])) ++p;
      continue;
    }
    std::size_t keyEnd = p;
    while (keyEnd > keyBegin && isSpace(text[keyEnd - 1])) --keyEnd;
    settle(keyEnd);
    ++p;
    while (p < n && !isNewLine(text[p]) && isSpace(text[p])) ++p;
    const std::size_t valueBegin = p;
    while (p < n && !isNewLine(text[p])) ++p;
    std::size_t valueEnd = p;
    while (valueEnd > valueBegin && isSpace(text[valueEnd - 1])) --valueEnd;
    p += breakAt(text, p).size();

    IniEntry e;
    e.line = lineOf(starts, keyBegin);
    e.lineBegin = std::max(starts[e.line - 1], bom);
    e.lineEnd = p;
    e.section = section;
    e.unclosedHeader = unclosed;
    e.key.assign(text.substr(keyBegin, keyEnd - keyBegin));
    e.valueOffset = valueBegin;
    e.valueLength = valueEnd - valueBegin;
    entries.push_back(std::move(e));
  }

  scan.endsInOpenHeader = open == n && blockStart == kNone;
  // The last entry of a section and key wins; every earlier one names the line that replaced it.
  // Keyed by views of the entries' own names, so no name is copied.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> winner;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    winner[{entries[i].section, entries[i].key}] = i;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t w = winner[{entries[i].section, entries[i].key}];
    if (w != i) entries[i].overriddenBy = entries[w].line;
  }
  kest::wipeString(section);
  kest::wipeString(block);
  return scan;
}

std::string notIniReason(std::string_view text) {
  const std::size_t zero = text.find('\0');
  if (zero != std::string_view::npos) {
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + zero, '\n'));
    return "holds a zero byte (line " + std::to_string(line) + "), where the library stops reading";
  }
  std::string_view body = text;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const std::string_view rest = body.substr(first);
  const std::string_view firstLine = rest.substr(0, rest.find_first_of("\r\n"));
  if (rest.front() == '{') return "opens as JSON ('{')";
  if (rest.front() == '[') {
    // A section header names a section; an array opens with a value or nothing on the line.
    const std::size_t next = firstLine.find_first_not_of(" \t", 1);
    if (next == std::string_view::npos ||
        std::string_view("{[\"]-0123456789").find(firstLine[next]) != std::string_view::npos) {
      return "opens as a JSON array";
    }
  }
  // The first line that is not blank or a comment: YAML's marker, else whether anything at all
  // is read as INI.
  bool firstReadLine = true;
  bool unread = false;
  for (std::size_t at = 0; at < body.size();) {
    std::size_t end = body.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = body.substr(at, end - at);
    at = end + 1;
    const std::size_t c = line.find_first_not_of(" \t");
    if (c == std::string_view::npos || line[c] == ';' || line[c] == '#') continue;
    if (firstReadLine && (line.substr(0, 3) == "---" || line.substr(0, 5) == "%YAML")) {
      return "opens with YAML's document marker";
    }
    firstReadLine = false;
    unread = unread || line[c] != '[';
  }
  const IniScan scan = scanIni(text);
  if (unread && scan.entries.empty() && scan.headers.empty() && !scan.endsInOpenHeader) {
    return "has no section header or key = value line the library reads";
  }
  return "";
}

std::string shownSection(const IniEntry& e) {
  if (!e.unclosedHeader) return e.section;
  std::string shown = e.section.substr(0, e.section.find_first_of("\r\n"));
  while (!shown.empty() && isSpace(shown.back())) shown.pop_back();
  return shown;
}

std::string_view iniValue(std::string_view text, const IniScan& scan, std::string_view section,
                          std::string_view key) {
  for (const IniEntry& e : scan.entries) {
    if (e.overriddenBy == 0 && e.section == section && e.key == key) return entryValue(text, e);
  }
  return {};
}

}  // namespace kestcipher
