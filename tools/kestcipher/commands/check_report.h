// SPDX-License-Identifier: Apache-2.0
// What `kestcipher check` found, as data: each line of its report is a Finding (a fact, or what
// was seen with its path, the command that fixes it and the problem of the fix table it shows),
// and the facts --json gives besides. The report is written once, as text (each problem's fix
// under its first finding) or as one JSON document (common/json_text.h's writer).
//
// Single-threaded use (values; the writers print to standard output). Wipes nothing: no finding
// holds a secret.
#ifndef KESTCIPHER_CHECK_REPORT_H
#define KESTCIPHER_CHECK_REPORT_H

#include <optional>
#include <string>
#include <vector>

#include "commands/check_fixes.h"
#include "installation/identity.h"

namespace kestcipher {

// One line of the report: a fact, or a finding with the problem it shows.
struct Finding {
  std::string label;     // the report's left column; "" continues the section above
  std::string severity;  // "WARNING", "ERROR", "INTERRUPTED", or "" for a fact
  std::string path;      // the entry it is about, or ""
  std::string seen;      // what was seen; "" for a problem that has no line of its own
  std::string fix;       // the command that fixes this one, or ""
  std::string note;      // why, in parentheses after the fix, or ""
  std::optional<Problem> problem;
  bool unsound = false;  // the installation is not sound while this holds

  // The line as the text report shows it after its label: "SEVERITY: SEEN: FIX (NOTE)".
  std::string text() const;
};
using Findings = std::vector<Finding>;

// A fact; a warning showing problem; an error (the installation is not sound).
Finding fact(std::string label, std::string seen);
Finding warning(std::string label, std::string path, std::string seen, Problem problem);
Finding error(std::string label, std::string seen, std::optional<Problem> problem);
void append(Findings& to, Findings more);

// The facts of the run that --json gives besides the findings.
struct CheckFacts {
  std::string root;
  bool derived = false;
  std::string keyState = "unread";  // "derived", "default", or "unread" (not read here)
  bool keyUnread = false;           // crypto.cfg could not be read by the user running check
  std::string keyReason;
  int rsaCode = -1;
  int bits = 0;
  std::string fingerprint;
  std::string interrupted;  // the path of an interrupted init or rekey, or ""
  std::string result;
  int status = 0;
  Identity service;                         // the service user
  std::string serviceLoad = "not-checked";  // "loads", "fails" or "not-checked"
  std::string serviceProblem;               // why it fails
};

// Each problem once, in the order first found.
std::vector<Problem> problemsOf(const Findings& findings);
// The report as lines on standard output: each line under its label, each problem's fix
// ("fix: ...") after the first finding that shows it.
void printText(const Findings& findings);
// The report as one JSON document on one line of standard output.
void printJson(const CheckFacts& facts, const Findings& findings);

}  // namespace kestcipher

#endif  // KESTCIPHER_CHECK_REPORT_H
