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

bool sameAttrs(const FileAttrs& a, const FileAttrs& b) {
  return a.uid == b.uid && a.gid == b.gid && (a.mode & 07777) == (b.mode & 07777);
}

void put(const DirFd& dir, const PlanStep& s, const DirFd& src) {
  const TreeFile now = readTreeFile(dir, s.name.c_str());
  if (sameFile(now, *s.want)) return;
  if (!sameFile(now, *s.other)) {
    throw ToolError(dir.pathOf(s.name) +
                    ": changed during the replacement (it is not the journal's copy); left as "
                    "it is");
  }
  if (!s.want->present) {
    dir.unlink(s.name);
    return;
  }
  if (!dir.valid()) throw ToolError(s.name + ": its directory is missing");
  // A link to the journal's copy: after the commit nothing needs disk space.
  dir.placeLink(src, s.name, s.name, s.want->text.str(), s.want->attrs, WriteMode::kReplace);
}

void keep(const DirFd& dir, const PlanStep& s, const DirFd& from) {
  if (!dir.valid()) throw ToolError(dir.pathOf(s.name) + ": its directory is missing");
  if (dir.statEntry(s.name)) {
    if (dir.hasRegularFile(s.name) && Secret(dir.readFile(s.name)).str() == *s.text) return;
    throw ToolError(dir.pathOf(s.name) + ": exists, and is not what this rekey keeps there");
  }
  dir.placeLink(from, s.toName, s.name, *s.text, s.attrs, WriteMode::kNoClobber);
}

void dropKept(const DirFd& dir, const PlanStep& s) {
  if (!dir.valid()) return;
  const auto st = dir.statEntry(s.name);
  if (!st || !S_ISREG(st->st_mode)) return;
  if (Secret(dir.readFile(s.name)).str() == *s.text) dir.unlink(s.name);
}

// The directories of one run: those given and those its steps make.
class RunDirs {
 public:
  explicit RunDirs(const FilePlan& plan) : given_(plan.given()), made_(plan.dirCount()) {}
  const DirFd& operator[](std::size_t i) const {
    return given_[i] != nullptr ? *given_[i] : made_[i];
  }
  void made(std::size_t i, DirFd d) { made_[i] = std::move(d); }

 private:
  const std::vector<const DirFd*>& given_;
  std::vector<DirFd> made_;
};

void runStep(const PlanStep& s, RunDirs& dirs) {
  using Kind = PlanStep::Kind;
  if (s.kind == Kind::kInterrupt) return interruptionPoint(s.name.c_str());
  if (s.kind == Kind::kSignalCheck) return throwIfSignalled(s.name);
  const DirFd& dir = dirs[s.dir];
  switch (s.kind) {
    case Kind::kMakeDir: dirs.made(s.to, dir.makeDir(s.name, s.attrs, s.exclusive)); return;
    case Kind::kCreateFile: dir.createFile(s.name, *s.text, s.attrs); return;
    case Kind::kSync: dir.sync(); return;
    case Kind::kRename: dir.rename(s.name, dirs[s.to], s.toName); return;
    case Kind::kRemoveTree: dir.removeTree(s.name); return;
    case Kind::kRemoveTemporaries:
      if (dir.valid()) dir.removeStaleTemporaries();
      return;
    case Kind::kPut: put(dir, s, dirs[s.to]); return;
    case Kind::kKeep: keep(dir, s, dirs[s.to]); return;
    case Kind::kDropKept: dropKept(dir, s); return;
    case Kind::kInterrupt:
    case Kind::kSignalCheck: return;  // taken above: they work in no directory
    case Kind::kCheck: s.check(dir); return;
  }
}

}  // namespace

bool sameFile(const TreeFile& a, const TreeFile& b) {
  if (a.present != b.present) return false;
  return !a.present || (a.text.str() == b.text.str() && sameAttrs(a.attrs, b.attrs));
}

TreeFile readTreeFile(const DirFd& dir, const char* name) {
  TreeFile f;
  if (!dir.valid() || !dir.hasRegularFile(name)) return f;
  f.text = Secret(dir.readFile(name, &f.attrs));
  f.present = true;
  return f;
}

PlanStep& FilePlan::add(PlanStep::Kind kind, std::size_t dir) {
  steps_.push_back(PlanStep{kind, dir, {}, 0, {}, nullptr, {}, false, nullptr, nullptr, {}});
  return steps_.back();
}

std::size_t FilePlan::dir(const DirFd& d) {
  given_.push_back(&d);
  return given_.size() - 1;
}

std::size_t FilePlan::makeDir(std::size_t parent, const std::string& name, const FileAttrs& attrs,
                              bool exclusive) {
  given_.push_back(nullptr);
  PlanStep& s = add(PlanStep::Kind::kMakeDir, parent);
  s.name = name;
  s.to = given_.size() - 1;
  s.attrs = attrs;
  s.exclusive = exclusive;
  return s.to;
}

void FilePlan::createFile(std::size_t dir, const std::string& name, const std::string& text,
                          const FileAttrs& attrs) {
  PlanStep& s = add(PlanStep::Kind::kCreateFile, dir);
  s.name = name;
  s.text = &text;
  s.attrs = attrs;
}

void FilePlan::sync(std::size_t dir) {
  add(PlanStep::Kind::kSync, dir);
}

void FilePlan::rename(std::size_t dir, const std::string& name, std::size_t to,
                      const std::string& toName) {
  PlanStep& s = add(PlanStep::Kind::kRename, dir);
  s.name = name;
  s.to = to;
  s.toName = toName;
}

void FilePlan::removeTree(std::size_t dir, const std::string& name) {
  add(PlanStep::Kind::kRemoveTree, dir).name = name;
}

void FilePlan::removeTemporaries(std::size_t dir) {
  add(PlanStep::Kind::kRemoveTemporaries, dir);
}

void FilePlan::put(std::size_t dir, const std::string& name, const TreeFile& want, std::size_t from,
                   const TreeFile& other) {
  PlanStep& s = add(PlanStep::Kind::kPut, dir);
  s.name = name;
  s.to = from;
  s.want = &want;
  s.other = &other;
}

void FilePlan::keep(std::size_t dir, const std::string& name, std::size_t from,
                    const std::string& fromName, const std::string& text, const FileAttrs& attrs) {
  PlanStep& s = add(PlanStep::Kind::kKeep, dir);
  s.name = name;
  s.to = from;
  s.toName = fromName;
  s.text = &text;
  s.attrs = attrs;
}

void FilePlan::dropKept(std::size_t dir, const std::string& name, const std::string& text) {
  PlanStep& s = add(PlanStep::Kind::kDropKept, dir);
  s.name = name;
  s.text = &text;
}

void FilePlan::interrupt(const std::string& point) {
  add(PlanStep::Kind::kInterrupt, 0).name = point;
}

void FilePlan::signalCheck(const std::string& where) {
  add(PlanStep::Kind::kSignalCheck, 0).name = where;
}

void FilePlan::check(std::size_t dir, std::function<void(const DirFd&)> test) {
  add(PlanStep::Kind::kCheck, dir).check = std::move(test);
}

PlanStop runPlan(const FilePlan& plan) {
  RunDirs dirs(plan);
  PlanStop stop;
  const std::vector<PlanStep>& steps = plan.steps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    try {
      runStep(steps[i], dirs);
    } catch (const NotDurable&) {
      stop.made = true;
      stop.at = i;
      stop.error = std::current_exception();
    } catch (const ToolError&) {
      stop.at = i;
      stop.error = std::current_exception();
    }
    if (!stop.done()) break;
  }
  const std::size_t last = stop.done() ? steps.size() : stop.at;
  stop.pastNoReturn = plan.noReturn() != FilePlan::kNone &&
                      (last > plan.noReturn() || (last == plan.noReturn() && stop.made));
  return stop;
}

}  // namespace kestcipher
