// SPDX-License-Identifier: Apache-2.0
// Names as they may be shown on a terminal. Every path, section or key the tool prints goes
// through printableName(), so that a name someone else chose cannot move the cursor, rewrite what
// was printed or send the terminal a command: C0 controls, DEL, the C1 controls (U+0080-U+009F,
// written in UTF-8 as 0xC2 0x80-0x9F) and bytes that are not UTF-8 (a lone 0x9B is CSI to an
// 8-bit terminal) become \xNN, one per byte. Other UTF-8 text is kept.
//
// Thread-safe (pure functions). Wipes nothing: names are not secrets.
#ifndef KESTCIPHER_PRINTABLE_H
#define KESTCIPHER_PRINTABLE_H

#include <string>
#include <string_view>

namespace kestcipher {

// name with the bytes above and the backslash as \xNN, so that the result reads back as one name.
std::string printableName(std::string_view name);
// A whole line of text (an error message that quotes names) with the bytes above as \xNN and the
// backslash kept: what printableName() already escaped is left as it is.
std::string printableLine(std::string_view line);

}  // namespace kestcipher

#endif  // KESTCIPHER_PRINTABLE_H
