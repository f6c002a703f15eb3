// SPDX-License-Identifier: Apache-2.0
// INI file reader. One object per thread; construct it on a path, call initialize() once, then
// query values.
//
// Syntax: "[section]" headers; "key = value" lines; lines that begin with ';' or '#' are
// comments; white space around names and values is trimmed; names are case-sensitive; CRLF
// reads like LF; a UTF-8 byte order mark is skipped; a duplicate key keeps its last value;
// lines of any length are read whole, in a file of at most kest::kIniFileLimit (16 MiB).
#ifndef KEST_INI_READER_H
#define KEST_INI_READER_H

#include <memory>
#include <string>

class KestIniReader {
 public:
  explicit KestIniReader(const std::string& path);
  virtual ~KestIniReader();
  KestIniReader(const KestIniReader&) = delete;
  KestIniReader& operator=(const KestIniReader&) = delete;

  // Reads the file. Returns 0 when it was read and can be queried; 1 when it cannot be opened,
  // is not a regular file (a FIFO or a device is refused at once, never waited on), is larger
  // than kest::kIniFileLimit (16 MiB, installation_facts.h) or cannot be read; 2 when it cannot
  // be parsed. The flag is unused.
  // Throws std::bad_alloc when memory runs out.
  int initialize(bool unused);

  // The value of key in section ("[name]" with its brackets; a bare name is accepted too), or
  // "" when the section or the key is absent or the file was not read.
  std::string getParamValue(const std::string& section, const std::string& key) const;

 private:
  class Impl;
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

#endif  // KEST_INI_READER_H
