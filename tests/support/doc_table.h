// SPDX-License-Identifier: Apache-2.0
// The one reader of the Markdown tables that tests hold a document to (docs/LIBRARY.md,
// docs/OPERATIONS.md): the rows of the table whose header line is given, each split into as
// many cells as the header has columns (a bar inside the last cell stays in it), with the
// |---| line skipped; the table ends at the first line that does not start with a bar.
#ifndef KEST_TESTS_DOC_TABLE_H
#define KEST_TESTS_DOC_TABLE_H

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace kest_test {

using DocRow = std::vector<std::string>;

// The rows of the table headed by `header` ("| A | B |") in text; none when it is not there. A
// row that has fewer cells than the header is returned as it splits, for the test to report.
inline std::vector<DocRow> docTable(const std::string& text, const std::string& header) {
  const std::size_t columns =
      static_cast<std::size_t>(std::count(header.begin(), header.end(), '|')) - 1;
  std::vector<DocRow> rows;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line == header;
      continue;
    }
    if (line.rfind("|---", 0) == 0) continue;
    if (line.size() < 4 || line.rfind("| ", 0) != 0 ||
        line.compare(line.size() - 2, 2, " |") != 0) {
      break;
    }
    const std::string body = line.substr(2, line.size() - 4);
    DocRow row;
    std::size_t from = 0;
    while (row.size() + 1 < columns) {
      const std::size_t bar = body.find(" | ", from);
      if (bar == std::string::npos) break;
      row.push_back(body.substr(from, bar - from));
      from = bar + 3;
    }
    row.push_back(body.substr(from));
    rows.push_back(row);
  }
  return rows;
}

// cell with Markdown's code-span backticks taken out (the text a reader sees).
inline std::string plainText(std::string cell) {
  cell.erase(std::remove(cell.begin(), cell.end(), '`'), cell.end());
  return cell;
}

}  // namespace kest_test

#endif  // KEST_TESTS_DOC_TABLE_H
