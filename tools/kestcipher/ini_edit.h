// SPDX-License-Identifier: Apache-2.0
// Rewriting one value of an INI file while keeping every other line: the settings that other
// components keep in crypto.cfg and rsakey.cfg survive a rekey. The reading rules are those of
// KestIniReader (';' and '#' comments, trimmed names, CRLF, a UTF-8 BOM, duplicate sections).
//
// Pure functions, thread-safe. Wipes nothing itself: callers hold the texts in Secret.
#ifndef KESTCIPHER_INI_EDIT_H
#define KESTCIPHER_INI_EDIT_H

#include <string>
#include <vector>

namespace kestcipher {

// text with `key = value` as the only entry of key in [section]: it goes right below the first
// header of the section (which is appended when absent); every other entry of key, and every
// entry named in dropKeys, in any header of that section is removed. Other lines stay as they
// are.
std::string withIniValue(const std::string& text, const std::string& section,
                         const std::string& key, const std::string& value,
                         const std::vector<std::string>& dropKeys = {});

}  // namespace kestcipher

#endif  // KESTCIPHER_INI_EDIT_H
