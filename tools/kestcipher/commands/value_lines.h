// SPDX-License-Identifier: Apache-2.0
// The per-line work of the value commands: standard input is read one value a line, each
// value becomes one output line, and nothing but wiped buffers ever hold the values. Also the
// encoding of one value (marked cipher text or vector-hex) and the checks that keep a value
// from being lost: a plaintext that cannot come back whole is refused before it is encrypted,
// and a decryption that does not give text (almost always a wrong key) is refused unless the
// plaintext is declared binary.
//
// Single-threaded. Wipes: each line read, each plaintext, and each result once written; the
// stack below the loop is scrubbed after each line (kest::scrubStack).
#ifndef KESTCIPHER_VALUE_LINES_H
#define KESTCIPHER_VALUE_LINES_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "cli/cli_options.h"
#include "io/output.h"
#include "keys/key.h"
#include "secret_data.h"

namespace kestcipher {

enum class Form { kText, kVectorHex };

// "text" or "vector-hex"; throws ToolError naming --form otherwise.
Form parseForm(const std::string& form);

// Where a value comes from, for messages: "standard input, line 3" (or a file's name).
struct ValuePlace {
  std::string_view source;
  std::size_t line = 0;
  std::string describe() const;
};

// Encrypts one plaintext value under key into result (appended): "" for an empty value. A final
// "\r" (of a CRLF line end) is not part of the value. Throws ToolError naming the place when the
// value ends in a zero byte (decryption drops trailing zero bytes, so it would not come back
// whole) or the library fails.
void encryptValue(const Key& key, Form form, std::string_view line, const ValuePlace& at,
                  kest::SecretData& result);

// Decrypts one cipher value (surrounding blanks and a "\r" ignored) into plaintext (appended);
// an empty value gives "". Throws ToolError naming the place when the value is not of the form,
// decrypts to nothing, the plaintext holds a line break, or, unless binary, it is not text
// (looksLikeText): the key is then almost surely wrong.
void decryptValue(const Key& key, Form form, std::string_view line, const ValuePlace& at,
                  bool binary, kest::SecretData& plaintext);

// Reads fd (named source in messages) a line at a time and writes, for each, what transform
// appends to its result buffer followed by "\n", with progress on a terminal (progress.h) unless
// quiet. Results are flushed whenever the input read so far is used up, so a reader waiting for
// an answer gets it. Commits out at the end of input. A throw from transform or a failed write
// ends the loop; out is then not committed.
using LineTransform =
    std::function<void(std::string_view line, const ValuePlace& at, kest::SecretData& result)>;
void forEachValueLine(int fd, const std::string& source, ValueOutput& out,
                      const LineTransform& transform, bool quiet = false);

// What a value command works in: the installation root (--root, else KEST_ROOT), which the
// library is pointed at, and the value form. Throws ToolError for a form that is not one.
struct ValueRun {
  std::string root;
  Form form = Form::kText;
};
ValueRun startValueRun(const ValueIo& io);

// True when the values come from standard input (no FILE, or FILE "-").
bool readsStandardInput(const ValueIo& io);

// forEachValueLine over io.input (standard input when "" or "-"; a FILE opened read-only, not a
// directory) into io.output (standard output when ""). When the values come from a terminal
// and prompt is not "" (decrypt, recrypt: cipher values are not secret, so they echo), prompt
// goes to standard error first, unless io.quiet, so that the command does not wait in silence.
// Throws ToolError as both do, and naming FILE when it cannot be opened.
void runValueLines(const ValueIo& io, const std::string& prompt, const LineTransform& transform);

}  // namespace kestcipher

#endif  // KESTCIPHER_VALUE_LINES_H
