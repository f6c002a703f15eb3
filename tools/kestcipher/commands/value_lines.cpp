// SPDX-License-Identifier: Apache-2.0
// The per-line loop and the encoding of one value (see value_lines.h).
#include "commands/value_lines.h"

#include <KestCipher.h>
#include <installation_facts.h>
#include <unistd.h>

#include <cstdlib>
#include <tuple>
#include <vector>

#include "common/hex.h"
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

// Turns input lines into output lines one at a time: runValueLines opens the input and the output,
// forEachValueLine hands each line to the caller's transform and writes what that gives before it
// reads the next. encryptValue and decryptValue do the work on a single value. Both append to the
// caller's buffer and add nothing for an empty value, so an empty input line can stay an empty
// output line.
std::string_view trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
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
  // One "\r" at most is dropped, and blanks stay part of the value, unlike in decryptValue. This
  // comes before the zero-byte check, so "ab\0\r" is still refused.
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
    // The size is counted in decoded bytes: 64 hex digits give 32 bytes and pass, 40 digits give
    // 20 bytes and are refused.
    if (!fromHex(value, v) || v.empty() || v.size() % 16 != 0) {
      throw ToolError(at.describe() + ": not a cipher vector (hex of a multiple of 16 bytes)");
    }
    p = key.decryptVector(v);
  }
  // Set up before the checks below, so that it also covers the plaintext when one of them throws.
  const kest::StringWipeGuard wipe(&p);
  if (p.empty()) {
    throw ToolError(at.describe() +
                    ": decrypts to an empty value (a library failure, or not a "
                    "value of this key)");
  }
  // Not lifted by binary: the output holds one value a line, so a plaintext "a\nb" would read back
  // as two values.
  if (p.find('\n') != std::string::npos) {
    throw ToolError(at.describe() +
                    ": the plaintext holds a line break and cannot be written one per line (or "
                    "the key is wrong)");
  }
  if (!binary && !looksLikeText(p)) {
    throw ToolError(at.describe() +
                    ": the plaintext is not text (control bytes or not UTF-8): the key is "
                    "probably wrong (--binary writes it as it is)");
  }
  plaintext.append(p);
}

void forEachValueLine(int fd, const std::string& source, ValueOutput& out,
                      const LineTransform& transform, bool quiet) {
  InputLines in(fd, source);
  kest::SecretData line;
  kest::SecretData result;
  ValuePlace at{source, 0};
  Progress progress(quiet);
  while (in.next(line)) {
    ++at.line;
    // The transform appends, so result has to be empty here. It is emptied after each write;
    // otherwise the second output line would begin with the first line's result.
    transform(line.view(), at, result);
    const bool scrub = afterValue();
    out.append(result.view());
    out.append("\n");
    // Nothing of a value stays while the tool waits for the next line.
    result.resize(0);
    line.resize(0);
    if (in.drained()) out.flush();
    progress.tick();
    // Nor on the stack: the value's copies spilled there, and registers that hold it, saved by
    // a lazily bound call.
    if (scrub) kest::scrubStack();
  }
  out.commit();
}

ValueRun startValueRun(const ValueIo& io) {
  ValueRun run;
  run.root = rootOrEnvironment(io.root);
  useRoot(run.root);
  run.form = parseForm(io.form);
  return run;
}

bool readsStandardInput(const ValueIo& io) {
  return io.input.empty() || io.input == "-";
}

void runValueLines(const ValueIo& io, const std::string& prompt, const LineTransform& transform) {
  // -1 stands for no opened file, and the tests of file.get() below turn on it. The descriptor is
  // held until this function returns, so it stays open for the whole loop.
  const ScopedFd file(readsStandardInput(io) ? -1
                                             : openValuesFile(io.input, printableName(io.input)));
  const int in = file.get() >= 0 ? file.get() : STDIN_FILENO;
  if (file.get() < 0 && !prompt.empty() && !io.quiet && ::isatty(STDIN_FILENO) == 1) {
    const std::string shown = "kestcipher: " + prompt + "\n";
    // The prompt is only a courtesy: if it cannot be written, the values are still processed.
    std::ignore = ::write(STDERR_FILENO, shown.data(), shown.size());
  }
  // Created after the input is opened, so a FILE that cannot be opened fails before the output is
  // set up.
  ValueOutput out(io.output);
  // The source name may be a temporary string. ValuePlace keeps only a view of it, which holds
  // because the temporary lives until this call returns.
  forEachValueLine(in, file.get() >= 0 ? printableName(io.input) : "standard input", out, transform,
                   io.quiet);
}

}  // namespace kestcipher
