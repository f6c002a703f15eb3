// SPDX-License-Identifier: Apache-2.0
// Rewriting one value of an INI text while keeping every other byte: the settings that other
// components keep in crypto.cfg and rsakey.cfg survive a rekey. Where entries, headers and
// lines are is what scanIni finds (ini_scan.h), the library's own reading: "\r\n", "\n" and a
// lone "\r" end a line, a UTF-8 byte order mark is kept, the text ends at its first zero byte.
//
// Pure functions, thread-safe. Wipes nothing itself: callers hold the texts in Secret.
#ifndef KESTCIPHER_INI_EDIT_H
#define KESTCIPHER_INI_EDIT_H

#include <cstddef>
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

// text with the value of key in section set to value, every other byte kept: the entry the
// library reads (the last of the section) has its value replaced where it stands, the other
// entries of key (which the library does not read) stay; when the section has no entry of key,
// as withIniValue adds one (below the section's header, or in a section appended at the end).
// *line is set to the entry's line number in the new text, *added to whether it was added.
std::string withValueSet(const std::string& text, const std::string& section,
                         const std::string& key, const std::string& value, std::size_t* line,
                         bool* added);

}  // namespace kestcipher

#endif  // KESTCIPHER_INI_EDIT_H
