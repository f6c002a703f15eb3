// SPDX-License-Identifier: Apache-2.0
// The per-line work of the value commands: standard input is read one value a line, each
// value becomes one output line, and nothing but wiped buffers ever hold the values. Also the
// encoding of one value (marked cipher text or vector-hex) and the checks that keep a value
// from being lost: a plaintext that cannot come back whole is refused before it is encrypted,
// and a decryption that does not give text (almost always a wrong key) is refused unless the
// plaintext is declared binary.
//
// Lines are taken in batches: those that standard input holds at the moment, up to a bound,
// so that a bulk run makes one library call for many values while a reader that answers one
// line at a time gets each answer at once.
//
// Single-threaded. Wipes: each line read, each plaintext, and each result once written; the
// stack below the loop is scrubbed after each batch, before its results are written and before
// the next read (kest::scrubStack): at every moment the tool can block (a read, a write, its
// exit), no value it has done is left on its stack.
#ifndef KESTCIPHER_VALUE_LINES_H
#define KESTCIPHER_VALUE_LINES_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The lines of one batch, one after the other in one wiped buffer; their numbers follow on
// from the batches before.
class ValueBatch {
 public:
  // An empty batch whose first line will be number `first`, of the input named source (kept
  // as given: it must outlive the batch).
  explicit ValueBatch(std::size_t first = 1, std::string_view source = "standard input")
      : first_(first), source_(source) {}

  std::size_t size() const { return ends_.size(); }
  std::size_t bytes() const { return bytes_.size(); }
  std::string_view line(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return bytes_.view().substr(start, ends_[i] - start);
  }
  ValuePlace place(std::size_t i) const { return ValuePlace{source_, first_ + i}; }

  // Where the next line's bytes go (InputLines::appendNext, or a result appended), and the end
  // of that line.
  kest::SecretData& tail() { return bytes_; }
  void endLine() { ends_.push_back(bytes_.size()); }
  // Wipes the lines; the next batch's numbers follow on from these.
  void next() {
    first_ += ends_.size();
    bytes_.resize(0);
    ends_.clear();
  }

 private:
  std::size_t first_ = 1;  // the number of line(0)
  std::string_view source_;
  kest::SecretData bytes_;
  std::vector<std::size_t> ends_;
};

// What a value command does with a batch: appends, for each line in order, its result and
// "\n" to results. A throw (a refused value, a failed write) ends the run; the lines before the
// refused one have then had their results appended.
using BatchTransform = std::function<void(const ValueBatch& batch, kest::SecretData& results)>;

// The batches of encryptValue and decryptValue: the same results and refusals, line by line,
// with the values of a text form in one library call (Key::encryptBatch, decryptBatch).
void encryptValues(const Key& key, Form form, const ValueBatch& batch, kest::SecretData& results);
void decryptValues(const Key& key, Form form, const ValueBatch& batch, bool binary,
                   kest::SecretData& results);
// The same, each plaintext a line of plaintexts (recrypt encrypts them again as a batch).
void decryptValues(const Key& key, Form form, const ValueBatch& batch, bool binary,
                   ValueBatch& plaintexts);

// Reads fd (named source in messages) a batch at a time and writes what transform appends for
// it, with progress on a terminal (progress.h) unless quiet. Results are flushed whenever the next
// line is not all read yet, so a reader waiting for an answer gets it. Commits out at the end of
// input. A throw from transform or a failed write ends the loop; out is then not committed.
void forEachValueLine(int fd, const std::string& source, ValueOutput& out,
                      const BatchTransform& transform, bool quiet = false);

// What a value command works in: the installation root (KeyOptions::root: --root, else
// KEST_ROOT), which the library is pointed at, and the value form. Throws ToolError for a form
// that is not one.
struct ValueRun {
  std::string root;
  Form form = Form::kText;
};
ValueRun startValueRun(const ValueIo& io, const std::string& root);

// True when the values come from standard input (no FILE, or FILE "-").
bool readsStandardInput(const ValueIo& io);

// forEachValueLine over io.input (standard input when "" or "-"; a FILE opened read-only, not a
// directory: openValuesFile) into io.output (standard output when ""), without progress when
// io.quiet. When the values come from a terminal and prompt is not "" (decrypt, recrypt:
// cipher values are not secret, so they echo), prompt goes to standard error first, unless
// io.quiet, so that the command does not wait in silence. Throws ToolError as both do.
void runValueLines(const ValueIo& io, const std::string& prompt, const BatchTransform& transform);

}  // namespace kestcipher

#endif  // KESTCIPHER_VALUE_LINES_H
