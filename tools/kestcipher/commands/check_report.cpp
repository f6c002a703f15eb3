// SPDX-License-Identifier: Apache-2.0
// check's findings and their two renderings (see check_report.h).
#include "commands/check_report.h"

#include <iostream>
#include <utility>

#include "cli/version.h"
#include "common/json_text.h"
#include "installation/load_check.h"

namespace kestcipher {

// Builds findings and renders a list of them as text or as one JSON document. fact, warning and
// error fill in the fields, append joins lists, and both printers take the wording of a line from
// text() and the general advice from fixFor. Severity WARNING, seen "a is open", fix "chmod o= a"
// and note "mode" give "WARNING: a is open: chmod o= a (mode)".
std::string Finding::text() const {
  std::string t = severity.empty() ? seen : severity + ": " + seen;
  if (!fix.empty()) t += ": " + fix;
  if (!note.empty()) t += " (" + note + ")";
  return t;
}

Finding fact(std::string label, std::string seen) {
  Finding f;
  f.label = std::move(label);
  f.seen = std::move(seen);
  return f;
}

Finding warning(std::string label, std::string path, std::string seen, Problem problem) {
  Finding f;
  f.label = std::move(label);
  f.severity = "WARNING";
  f.path = std::move(path);
  f.seen = std::move(seen);
  f.problem = problem;
  return f;
}

// Unlike warning, this sets unsound and leaves path empty; a caller with a path or a fix sets it
// afterwards.
Finding error(std::string label, std::string seen, std::optional<Problem> problem) {
  Finding f;
  f.label = std::move(label);
  f.severity = "ERROR";
  f.seen = std::move(seen);
  f.problem = problem;
  f.unsound = true;
  return f;
}

// more is a copy of its own, so its strings can be moved out and a list can even be appended to
// itself.
void append(Findings& to, Findings more) {
  for (Finding& f : more) to.push_back(std::move(f));
}

// The linear search keeps the order of first sight, which a set would lose; the list cannot
// outgrow the enum.
std::vector<Problem> problemsOf(const Findings& findings) {
  std::vector<Problem> seen;
  for (const Finding& f : findings) {
    if (!f.problem) continue;
    bool known = false;
    for (const Problem p : seen) known = known || p == *f.problem;
    if (!known) seen.push_back(*f.problem);
  }
  return seen;
}

void printText(const Findings& findings) {
  std::vector<Problem> fixed;
  for (const Finding& f : findings) {
    const std::string text = f.text();
    if (!text.empty()) {
      // Pads the label to 14 columns: 8 characters get 6 blanks. A label of 14 or more gets one,
      // since the unsigned subtraction would wrap.
      std::cout << f.label << std::string(f.label.size() < 14 ? 14 - f.label.size() : 1, ' ')
                << text << '\n';
    }
    // Reached even when no line was printed, so a problem without text still shows its fix.
    if (!f.problem) continue;
    bool known = false;
    for (const Problem p : fixed) known = known || p == *f.problem;
    if (known) continue;
    fixed.push_back(*f.problem);
    std::cout << std::string(14, ' ') << "fix: " << fixFor(*f.problem).fix << '\n';
  }
}

void printJson(const CheckFacts& f, const Findings& findings) {
  JsonWriter j;
  j.beginObject().key("schema_version").number(kJsonSchemaVersion);
  j.key("root").stringOrNull(f.root);
  j.key("dynamic_key").string(f.keyState);
  j.key("dynamic_key_reason").string(f.keyReason);
  j.key("rsa_code").number(f.rsaCode).key("rsa_meaning").string(rsaCodeMeaning(f.rsaCode));
  j.key("key_bits");
  // Zero bits means no key size is known, written as null.
  if (f.bits > 0) {
    j.number(f.bits);
  } else {
    j.null();
  }
  j.key("fingerprint").stringOrNull(f.fingerprint);
  j.key("interrupted_rekey").boolean(!f.interrupted.empty());
  j.key("interrupted_path").stringOrNull(f.interrupted);
  j.key("service_user").beginObject().key("name").stringOrNull(f.service.name);
  j.key("uid").number(f.service.uid).key("load").string(f.serviceLoad);
  j.key("problem").stringOrNull(f.serviceProblem).endObject();
  j.key("public_default_key").boolean(buildUsesPublicDefaultKey());
  j.key("warnings").beginArray();
  for (const Finding& w : findings) {
    // Facts and INTERRUPTED findings stay out of this array; the latter still appear under
    // findings if they carry a problem.
    if (w.severity == "WARNING" || w.severity == "ERROR") j.string(w.text());
  }
  j.endArray().key("problems").beginArray();
  for (const Problem p : problemsOf(findings)) {
    j.beginObject().key("problem").string(fixFor(p).id).key("fix").string(fixFor(p).fix);
    j.endObject();
  }
  j.endArray().key("findings").beginArray();
  for (const Finding& w : findings) {
    // An error without a problem is skipped here and shows only among the warnings.
    if (!w.problem) continue;
    j.beginObject().key("problem").string(fixFor(*w.problem).id);
    j.key("severity").stringOrNull(w.severity).key("path").stringOrNull(w.path);
    j.key("seen").stringOrNull(w.seen).key("fix").stringOrNull(w.fix).endObject();
  }
  j.endArray().key("result").string(f.result).key("exit_status").number(f.status).endObject();
  std::cout << j.line();
}

}  // namespace kestcipher
