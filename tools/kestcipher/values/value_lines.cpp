// SPDX-License-Identifier: Apache-2.0
// The per-line loop and the encoding of one value (see value_lines.h).
#include "values/value_lines.h"

#include <KestCipher.h>
#include <installation_facts.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "common/hex.h"
#include "common/printable.h"
#include "common/scoped_fd.h"
#include "common/text_check.h"
#include "common/tool_error.h"
#include "hooks/test_hooks.h"
#include "ini/ini_scan.h"
#include "installation/load_check.h"
#include "io/progress.h"
#include "io/secret_input.h"
#include "stack_scrub.h"
#include "string_wipe_guard.h"

namespace kestcipher {

namespace {

std::string_view trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Refuses (ToolError naming the place) a plaintext that holds a line break, or, unless binary,
// is not text.
void checkPlaintext(std::string_view p, const ValuePlace& at, bool binary) {
  // A line break is no text either: the text test, which most values pass, goes first.
  const bool text = !binary && looksLikeText(p);
  if (!text && p.find('\n') != std::string::npos) {
    throw ToolError(at.describe() +
                    ": the plaintext holds a line break and cannot be written one per line (or "
                    "the key is wrong)");
  }
  if (!binary && !text) {
    throw ToolError(at.describe() +
                    ": the plaintext is not text (control bytes or not UTF-8): the key is "
                    "probably wrong (--binary writes it as it is)");
  }
}

}  // namespace

std::string ValuePlace::describe() const {
  return std::string(source) + ", line " + std::to_string(line);
}

Form parseForm(const std::string& form) {
  if (form == "text") return Form::kText;
  if (form == "vector-hex") return Form::kVectorHex;
  throw ToolError("--form " + form + ": not a form (text or vector-hex)");
}

void encryptValue(const Key& key, Form form, std::string_view line, const ValuePlace& at,
                  kest::SecretData& result) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  if (line.back() == '\0') {
    throw ToolError(at.describe() +
                    ": the value ends in a zero byte, which decryption drops: it cannot come "
                    "back whole");
  }
  std::string encoded;
  if (form == Form::kText) {
    encoded = key.encrypt(line);
  } else {
    const std::vector<char> v = key.encryptVector(line);
    encoded = toHex(reinterpret_cast<const unsigned char*>(v.data()), v.size());
  }
  if (encoded.empty()) throw ToolError(at.describe() + ": encryption failed");
  result.append(encoded);
}

void decryptValue(const Key& key, Form form, std::string_view line, const ValuePlace& at,
                  bool binary, kest::SecretData& plaintext) {
  const std::string_view value = trimmed(line);
  if (value.empty()) return;
  std::string p;
  if (form == Form::kText) {
    // The library's acceptance test of a cipher text (convertString2Vct refuses alike).
    if (!kest::isAcceptedCipherText(value[0], value.size())) {
      throw ToolError(at.describe() +
                      ": not a cipher text (unmarked, or not a multiple of 32 hex digits)");
    }
    p = key.decrypt(std::string(value));
  } else {
    std::vector<char> v;
    if (!fromHex(value, v) || v.empty() || v.size() % 16 != 0) {
      throw ToolError(at.describe() + ": not a cipher vector (hex of a multiple of 16 bytes)");
    }
    p = key.decryptVector(v);
  }
  const kest::StringWipeGuard wipe(&p);
  if (p.empty()) {
    throw ToolError(at.describe() +
                    ": decrypts to an empty value (a library failure, or not a "
                    "value of this key)");
  }
  checkPlaintext(p, at, binary);
  plaintext.append(p);
}

namespace {

// A batch ends when standard input holds no more whole line (the next read could wait), or at
// these bounds.
constexpr std::size_t kBatchLines = 1024;
constexpr std::size_t kBatchBytes = std::size_t{16} * 1024;

// A value a batch's library call takes: not empty, and at most this long (longer ones go alone,
// in the pieces Key makes of them).
constexpr std::size_t kBatchedValueBytes = std::size_t{64} * 1024;

std::string_view withoutCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The runs of a batch's values that fit in one library call of at most `limit` bytes (each
// value counted as `cost` gives): calls run(first, last) for each run [first, last) of the
// indices in `values`. Stops at the first run that returns false.
template <typename Cost, typename Run>
bool forEachRun(const std::vector<std::size_t>& values, std::size_t limit, Cost cost, Run run) {
  std::size_t first = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t c = cost(values[i]);
    if (i > first && bytes + c > limit) {
      if (!run(first, i)) return false;
      first = i;
      bytes = 0;
    }
    bytes += c;
  }
  return first == values.size() || run(first, values.size());
}

}  // namespace

void encryptValues(const Key& key, Form form, const ValueBatch& batch, kest::SecretData& results) {
  // The values one call takes, in line order, up to the first that is refused; that one and
  // those not taken go through encryptValue one by one, which gives the result or the refusal.
  std::vector<std::string_view> values(batch.size());
  std::vector<std::size_t> batched;
  std::size_t refused = batch.size();
  if (form == Form::kText) {
    batched.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string_view v = withoutCr(batch.line(i));
      if (!v.empty() && v.back() == '\0') {
        refused = i;
        break;
      }
      values[i] = v;
      if (!v.empty() && v.size() <= kBatchedValueBytes) batched.push_back(i);
    }
  }
  std::string texts;  // the cipher texts of the batched values, one after the other
  std::vector<std::string_view> plaintexts;
  std::vector<std::size_t> at(batch.size(), std::string::npos);
  const bool ok = forEachRun(
      batched, Key::kBatchBytes,
      [&](std::size_t i) { return cipherTextLengthOf(values[i].size()) / 2; },
      [&](std::size_t first, std::size_t last) {
        plaintexts.clear();
        std::size_t offset = texts.size();
        for (std::size_t k = first; k < last; ++k) {
          plaintexts.push_back(values[batched[k]]);
          at[batched[k]] = offset;
          offset += cipherTextLengthOf(values[batched[k]].size());
        }
        return key.encryptBatch(plaintexts, texts);
      });
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (ok && i < refused && at[i] != std::string::npos) {
      results.append(std::string_view(texts).substr(at[i], cipherTextLengthOf(values[i].size())));
    } else {
      // Not batched, or the library failed: the value alone says which line fails.
      encryptValue(key, form, batch.line(i), batch.place(i), results);
    }
    results.push_back('\n');
  }
}

namespace {

// decryptValues into `target`, calling end() after each value's plaintext.
template <typename End>
void decryptEach(const Key& key, Form form, const ValueBatch& batch, bool binary,
                 kest::SecretData& target, End end) {
  // Cipher texts the library takes as they are go in one call; every other value, and every
  // plaintext that is not plainly a value (empty, or holding a zero byte), goes through
  // decryptValue alone, which gives its result or its refusal.
  std::vector<std::string_view> values(batch.size());
  std::vector<std::size_t> batched;
  if (form == Form::kText) {
    batched.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string_view v = trimmed(batch.line(i));
      values[i] = v;
      if (!v.empty() && v.size() <= 2 * kBatchedValueBytes &&
          kest::isAcceptedCipherText(v[0], v.size())) {
        batched.push_back(i);
      }
    }
  }
  kest::SecretData plain;  // every block of the batched values, one after the other
  std::vector<std::string_view> texts;
  std::vector<std::size_t> at(batch.size(), std::string::npos);
  const bool ok = forEachRun(
      batched, Key::kBatchBytes, [&](std::size_t i) { return values[i].size(); },
      [&](std::size_t first, std::size_t last) {
        texts.clear();
        std::size_t offset = plain.size();
        for (std::size_t k = first; k < last; ++k) {
          texts.push_back(values[batched[k]]);
          at[batched[k]] = offset;
          offset += values[batched[k]].size() / 2;
        }
        return key.decryptBatch(texts, plain);
      });
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::string_view p;
    bool plainly = false;  // not empty, no zero byte but the fill
    if (ok && at[i] != std::string::npos) {
      p = plain.view().substr(at[i], values[i].size() / 2);
      std::size_t n = p.size();
      while (n > 0 && p[n - 1] == '\0') --n;
      p = p.substr(0, n);
      plainly = n > 0 && std::memchr(p.data(), '\0', n) == nullptr;
    }
    if (plainly) {
      checkPlaintext(p, batch.place(i), binary);
      target.append(p);
    } else {
      decryptValue(key, form, batch.line(i), batch.place(i), binary, target);
    }
    end();
  }
}

}  // namespace

void decryptValues(const Key& key, Form form, const ValueBatch& batch, bool binary,
                   kest::SecretData& results) {
  decryptEach(key, form, batch, binary, results, [&] { results.push_back('\n'); });
}

void decryptValues(const Key& key, Form form, const ValueBatch& batch, bool binary,
                   ValueBatch& plaintexts) {
  decryptEach(key, form, batch, binary, plaintexts.tail(), [&] { plaintexts.endLine(); });
}

void forEachValueLine(int fd, const std::string& source, ValueOutput& out,
                      const BatchTransform& transform, bool quiet) {
  InputLines in(fd, source);
  kest::SecretData results;
  ValueBatch batch(1, source);
  Progress progress(quiet);
  bool scrub = true;
  try {
    bool more = true;
    while (more) {
      // The lines standard input holds now: taking another could wait for more input.
      while (batch.size() < kBatchLines && batch.bytes() < kBatchBytes) {
        if (!in.appendNext(batch.tail())) {
          more = false;
          break;
        }
        batch.endLine();
        if (!in.holdsLine()) break;
      }
      if (batch.size() == 0) break;
      transform(batch, results);
      scrub = afterValue();
      // Nothing of the batch stays on the stack while the tool writes or waits for input: the
      // values' copies spilled there, and registers that hold them, saved by a lazily bound
      // call.
      if (scrub) kest::scrubStack();
      out.append(results.view());
      results.resize(0);
      for (std::size_t i = 0; i < batch.size(); ++i) progress.tick();
      batch.next();
      if (!in.holdsLine()) out.flush();  // the next line is not all there: reading may wait
    }
  } catch (...) {
    if (scrub) kest::scrubStack();  // the tool writes its refusal and exits
    throw;
  }
  out.commit();
}

ValueRun startValueRun(const ValueIo& io, const std::string& root) {
  ValueRun run;
  run.root = root;
  useRoot(run.root);
  run.form = parseForm(io.form);
  return run;
}

bool readsStandardInput(const ValueIo& io) {
  return io.input.empty() || io.input == "-";
}

void runValueLines(const ValueIo& io, const std::string& prompt, const BatchTransform& transform) {
  const std::string shownName = printableName(io.input);
  const ScopedFd file(readsStandardInput(io) ? -1 : openValuesFile(io.input, shownName));
  const int in = file.get() >= 0 ? file.get() : STDIN_FILENO;
  if (file.get() < 0 && !prompt.empty() && !io.quiet && ::isatty(STDIN_FILENO) == 1) {
    const std::string shown = "kestcipher: " + prompt + "\n";
    std::ignore = ::write(STDERR_FILENO, shown.data(), shown.size());
  }
  ValueOutput out(io.output);
  forEachValueLine(in, file.get() >= 0 ? shownName : "standard input", out, transform, io.quiet);
}

}  // namespace kestcipher
