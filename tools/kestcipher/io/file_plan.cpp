// SPDX-License-Identifier: Apache-2.0
// The executor of a FilePlan (see file_plan.h): each step is one call on the descriptors of the
// plan's directories, in order; the first failure ends the run and is reported, not handled.
// Single-threaded. Wipes the file contents it reads to compare (Secret).
#include "io/file_plan.h"

#include <sys/stat.h>

#include <utility>

#include "common/deferred_signals.h"
#include "common/tool_error.h"
#include "hooks/test_hooks.h"

namespace kestcipher {

namespace {

// Only the permission, setuid, setgid and sticky bits of the mode count, so 0100640 (with file
// type bits) equals 0640.
bool sameAttrs(const FileAttrs& a, const FileAttrs& b) {
  return a.uid == b.uid && a.gid == b.gid && (a.mode & 07777) == (b.mode & 07777);
}

// Brings one file to the state s.want, given that it is now in that state or in s.other. A file
// already as wanted is left alone, so the step can be repeated; a third state is somebody else's
// change and is never overwritten.
void put(const DirFd& dir, const PlanStep& s, const DirFd& src) {
  const TreeFile now = readTreeFile(dir, s.name.c_str());
  if (sameFile(now, *s.want)) return;
  if (!sameFile(now, *s.other)) {
    throw ToolError(dir.pathOf(s.name) +
                    ": changed during the replacement (it is not the journal's copy); left as "
                    "it is");
  }
  // dir is valid here: an invalid one reads as absent, which would have matched s.want above.
  if (!s.want->present) {
    dir.unlink(s.name);
    return;
  }
  if (!dir.valid()) throw ToolError(s.name + ": its directory is missing");
  // A link to the journal's copy: after the commit nothing needs disk space.
  dir.placeLink(src, s.name, s.name, s.want->text.str(), s.want->attrs, WriteMode::kReplace);
}

// Links from's entry s.toName into dir as s.name. An entry already there is accepted when it is a
// regular file with the same text (its attributes are not compared); anything else stops the plan.
void keep(const DirFd& dir, const PlanStep& s, const DirFd& from) {
  if (!dir.valid()) throw ToolError(dir.pathOf(s.name) + ": its directory is missing");
  if (dir.statEntry(s.name)) {
    if (dir.hasRegularFile(s.name) && Secret(dir.readFile(s.name)).str() == *s.text) return;
    throw ToolError(dir.pathOf(s.name) + ": exists, and is not what this rekey keeps there");
  }
  dir.placeLink(from, s.toName, s.name, *s.text, s.attrs, WriteMode::kNoClobber);
}

// Unlinks s.name only while it is a regular file that still holds *s.text. A missing directory, a
// missing entry or other content is passed over without an error.
void dropKept(const DirFd& dir, const PlanStep& s) {
  if (!dir.valid()) return;
  const auto st = dir.statEntry(s.name);
  if (!st || !S_ISREG(st->st_mode)) return;
  if (Secret(dir.readFile(s.name)).str() == *s.text) dir.unlink(s.name);
}

// Only kMakeDir fills made; resume() stores it for later steps once this call has returned.
void runStep(const PlanStep& s, const DirFd& dir, const DirFd& to, DirFd& made) {
  using Kind = PlanStep::Kind;
  switch (s.kind) {
    case Kind::kMakeDir: made = dir.makeDir(s.name, s.attrs, s.exclusive); return;
    case Kind::kCreateFile: dir.createFile(s.name, *s.text, s.attrs); return;
    case Kind::kSync: dir.sync(); return;
    case Kind::kRename: dir.rename(s.name, to, s.toName); return;
    case Kind::kRemoveTree: dir.removeTree(s.name); return;
    case Kind::kRemoveTemporaries:
      if (dir.valid()) dir.removeStaleTemporaries();
      return;
    case Kind::kPut: put(dir, s, to); return;
    case Kind::kKeep: keep(dir, s, to); return;
    case Kind::kDropKept: dropKept(dir, s); return;
    case Kind::kInterrupt: interruptionPoint(s.name.c_str()); return;
    case Kind::kSignalCheck: throwIfSignalled(s.name); return;
    case Kind::kCheckpoint: return;  // the run pauses before it
  }
}

}  // namespace

// Two absent files are equal whatever their text and attrs hold.
bool sameFile(const TreeFile& a, const TreeFile& b) {
  if (a.present != b.present) return false;
  return !a.present || (a.text.str() == b.text.str() && sameAttrs(a.attrs, b.attrs));
}

// An invalid dir, or a name that is no regular file, gives present == false and not an error, so
// callers can compare the result directly.
TreeFile readTreeFile(const DirFd& dir, const char* name) {
  TreeFile f;
  if (!dir.valid() || !dir.hasRegularFile(name)) return f;
  f.text = Secret(dir.readFile(name, &f.attrs));
  f.present = true;
  return f;
}

PlanRun::PlanRun(const FilePlan& plan) : plan_(plan), made_(plan.given().size()) {}

// A finished run (kNone) counts as having reached steps().size(). With noReturn at 5 of 8 steps, a
// stop at 5 is past it only when made is true; a stop at 6, or the end (8), always is.
PlanStop PlanRun::stopAt(std::size_t at, std::exception_ptr error, bool made) const {
  PlanStop stop;
  stop.at = at;
  stop.error = std::move(error);
  stop.made = made;
  const std::size_t noReturn = plan_.noReturn();
  const std::size_t reached = at == FilePlan::kNone ? plan_.steps().size() : at;
  stop.pastNoReturn =
      noReturn != FilePlan::kNone && (reached > noReturn || (reached == noReturn && made));
  return stop;
}

PlanStop PlanRun::resume() {
  const std::vector<PlanStep>& steps = plan_.steps();
  while (next_ < steps.size()) {
    // Advanced before the step runs, so the next resume() starts after a checkpoint and fail()
    // finds the current step at next_ - 1.
    const std::size_t i = next_++;
    const PlanStep& s = steps[i];
    if (s.kind == PlanStep::Kind::kCheckpoint) {
      PlanStop stop = stopAt(i, nullptr, false);
      stop.paused = true;
      return stop;
    }
    // The hook and the signal check work in no directory (a plan may give none).
    static const DirFd kNoDir;
    const bool inDir =
        s.kind != PlanStep::Kind::kInterrupt && s.kind != PlanStep::Kind::kSignalCheck;
    DirFd made;
    try {
      runStep(s, inDir ? dir(s.dir) : kNoDir, inDir ? dir(s.to) : kNoDir, made);
    } catch (const NotDurable&) {
      // NotDurable is reported with made true: the step's change took place, which at the
      // no-return step puts the run past it. Moving next_ to the end keeps a later resume() from
      // running further steps.
      next_ = steps.size();
      return stopAt(i, std::current_exception(), true);
    } catch (const ToolError&) {
      next_ = steps.size();
      return stopAt(i, std::current_exception(), false);
    }
    // For kMakeDir, s.to is the slot that receives the new directory, not a target to look up.
    if (s.kind == PlanStep::Kind::kMakeDir) made_[s.to] = std::move(made);
  }
  return stopAt(FilePlan::kNone, nullptr, false);
}

// For a caller whose own work failed while the run was paused: the error is reported at the
// checkpoint (paused at 3, next_ is 4, so at is 3) and the remaining steps are dropped. Needs an
// earlier resume(), or next_ - 1 would wrap.
PlanStop PlanRun::fail(std::exception_ptr error) {
  const std::size_t at = next_ - 1;
  next_ = plan_.steps().size();
  return stopAt(at, std::move(error), false);
}

PlanStop runPlan(const FilePlan& plan) {
  PlanRun run(plan);
  PlanStop stop = run.resume();
  while (stop.paused) stop = run.resume();
  return stop;
}

}  // namespace kestcipher
