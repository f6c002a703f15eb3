// SPDX-License-Identifier: Apache-2.0
// Rewriting one value of an INI text while keeping every other byte: the settings that other
// components keep in crypto.cfg and rsakey.cfg survive a rekey. Where entries, headers and
// lines are is what scanIni finds (ini_scan.h), the library's own reading: "\r\n", "\n" and a
// lone "\r" end a line, a UTF-8 byte order mark is kept, the text ends at its first zero byte.
//
// Pure functions, thread-safe. Wipes nothing itself: callers hold the texts in Secret.
#ifndef KESTCIPHER_INI_EDIT_H
#define KESTCIPHER_INI_EDIT_H

#include <string>
#include <vector>

namespace kestcipher {

// text with `key = value` as the only entry of key in [section]: it goes on a line of its own
// right below the first header of the section (a section appended at the end of what the
// library reads when there is none, after a ']' that closes a '[' left open there); every other
// entry of key, and every entry named in dropKeys, in that section is removed, line break included.
// Every other byte stays as it is. New lines end as the header's line does, else as the text's
// first line does, else with "\n".
std::string withIniValue(const std::string& text, const std::string& section,
                         const std::string& key, const std::string& value,
                         const std::vector<std::string>& dropKeys = {});

}  // namespace kestcipher

#endif  // KESTCIPHER_INI_EDIT_H
