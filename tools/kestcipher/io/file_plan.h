// SPDX-License-Identifier: Apache-2.0
// A change to a directory tree decided first, as data, and carried out after by one executor.
// A FilePlan names the directories it works in (given, or made by one of its steps) and lists
// its steps in order: make a directory, write or link a file, keep or drop a kept copy, rename,
// remove a tree, flush, the points at which a test may interrupt or a deferred signal is taken,
// and the checkpoints at which the run pauses for its maker to check what is done. It marks its
// point of no return, the step after which what it did stands. A PlanRun carries a plan out and
// reports where it stopped and why; what a stop means (undo, roll back, report) is decided by
// the plan's maker, never here, and the executor calls nothing above io/.
//
// Single-threaded; a plan and its run belong to one caller. Wipes nothing itself: the contents
// a plan points to are its maker's (Secret), and must outlive the run.
#ifndef KESTCIPHER_FILE_PLAN_H
#define KESTCIPHER_FILE_PLAN_H

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "common/secret.h"
#include "io/safe_files.h"

namespace kestcipher {

// One file of a tree: absent, or its content and attributes.
struct TreeFile {
  bool present = false;
  Secret text;
  FileAttrs attrs;
};

// Both absent, or both present with the same content, owner, group and mode.
bool sameFile(const TreeFile& a, const TreeFile& b);

// name in dir as a TreeFile: absent when dir is invalid or has no such entry. Throws (naming it)
// for a link or a non-regular file there, or a read that fails.
TreeFile readTreeFile(const DirFd& dir, const char* name);

// One step. `dir` and `to` index the plan's directories; the pointers are the maker's.
struct PlanStep {
  enum class Kind {
    kMakeDir,            // directory `to` := dir.makeDir(name, attrs, exclusive)
    kCreateFile,         // dir.createFile(name, *text, attrs)
    kSync,               // dir.sync()
    kRename,             // dir.rename(name, to, toName)
    kRemoveTree,         // dir.removeTree(name)
    kRemoveTemporaries,  // dir.removeStaleTemporaries(), when dir exists
    kPut,                // name in dir made *want (a link to name in `to`), only from *other
    kKeep,               // a link to toName in `to` as name in dir, unless dir holds *text there
    kDropKept,           // name in dir removed when it is a regular file holding *text
    kInterrupt,          // interruptionPoint(name)
    kSignalCheck,        // throwIfSignalled(name)
    kCheckpoint,         // the run pauses: the maker checks what is done so far (on dir)
  };
  Kind kind;
  std::size_t dir = 0;
  std::string name;
  std::size_t to = 0;
  std::string toName;
  const std::string* text = nullptr;
  FileAttrs attrs;
  bool exclusive = false;
  const TreeFile* want = nullptr;
  const TreeFile* other = nullptr;
};

// The steps of one change, in order. Building a plan touches no file.
class FilePlan {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The index of an existing directory the plan works in (d must outlive the run).
  std::size_t dir(const DirFd& d) {
    given_.push_back(&d);
    return given_.size() - 1;
  }
  // The index of the directory the step added here makes.
  std::size_t makeDir(std::size_t parent, const std::string& name, const FileAttrs& attrs,
                      bool exclusive) {
    given_.push_back(nullptr);
    PlanStep& s = add(PlanStep::Kind::kMakeDir, parent, name);
    s.to = given_.size() - 1;
    s.attrs = attrs;
    s.exclusive = exclusive;
    return s.to;
  }
  void createFile(std::size_t dir, const std::string& name, const std::string& text,
                  const FileAttrs& attrs) {
    PlanStep& s = add(PlanStep::Kind::kCreateFile, dir, name);
    s.text = &text;
    s.attrs = attrs;
  }
  void sync(std::size_t dir) { add(PlanStep::Kind::kSync, dir, {}); }
  void rename(std::size_t dir, const std::string& name, std::size_t to, const std::string& toName) {
    PlanStep& s = add(PlanStep::Kind::kRename, dir, name);
    s.to = to;
    s.toName = toName;
  }
  void removeTree(std::size_t dir, const std::string& name) {
    add(PlanStep::Kind::kRemoveTree, dir, name);
  }
  void removeTemporaries(std::size_t dir) { add(PlanStep::Kind::kRemoveTemporaries, dir, {}); }
  // Puts `want` in place as name in dir: nothing when it is there already; removed when want is
  // absent; else a link to name in `from` (which holds it). Refused unless what is there is
  // `other`: a file that changed during the run is left as it is.
  void put(std::size_t dir, const std::string& name, const TreeFile& want, std::size_t from,
           const TreeFile& other) {
    PlanStep& s = add(PlanStep::Kind::kPut, dir, name);
    s.to = from;
    s.want = &want;
    s.other = &other;
  }
  // Keeps text (the file fromName in `from`) as name in dir by a no-clobber link; nothing when
  // dir holds that content there already, refused for anything else under that name.
  void keep(std::size_t dir, const std::string& name, std::size_t from, const std::string& fromName,
            const std::string& text, const FileAttrs& attrs) {
    PlanStep& s = add(PlanStep::Kind::kKeep, dir, name);
    s.to = from;
    s.toName = fromName;
    s.text = &text;
    s.attrs = attrs;
  }
  // Removes name from dir when it is a regular file holding text; anything else is left.
  void dropKept(std::size_t dir, const std::string& name, const std::string& text) {
    add(PlanStep::Kind::kDropKept, dir, name).text = &text;
  }
  void interrupt(const std::string& point) { add(PlanStep::Kind::kInterrupt, 0, point); }
  void signalCheck(const std::string& where) { add(PlanStep::Kind::kSignalCheck, 0, where); }
  // A pause for the maker's check; returns the step's index, which the pause reports.
  std::size_t checkpoint(std::size_t dir) {
    add(PlanStep::Kind::kCheckpoint, dir, {});
    return steps_.size() - 1;
  }
  // The step just added is the point of no return.
  void markNoReturn() { noReturn_ = steps_.size() - 1; }
  // The index the next step added will have.
  std::size_t next() const { return steps_.size(); }

  const std::vector<PlanStep>& steps() const { return steps_; }
  const std::vector<const DirFd*>& given() const { return given_; }
  std::size_t noReturn() const { return noReturn_; }

 private:
  PlanStep& add(PlanStep::Kind kind, std::size_t dir, const std::string& name) {
    steps_.push_back(PlanStep{kind, dir, name, 0, {}, nullptr, {}, false, nullptr, nullptr});
    return steps_.back();
  }
  std::vector<PlanStep> steps_;
  std::vector<const DirFd*> given_;  // null for a directory a step makes
  std::size_t noReturn_ = kNone;
};

// Where a run stopped.
struct PlanStop {
  std::size_t at = FilePlan::kNone;  // the step it stopped at; kNone when every step was done
  bool paused = false;               // at a checkpoint: the run goes on when resumed
  std::exception_ptr error;          // what the failed step threw (ToolError, NotDurable...)
  bool made = false;                 // the failed step's change was made (NotDurable)
  bool pastNoReturn = false;         // the point of no return was passed (its step made)

  bool done() const { return at == FilePlan::kNone; }
  bool stoppedAt(std::size_t step) const { return at == step; }
  // Throws what stopped the run, if a failure did.
  void rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

// One carrying out of a plan, step by step. The directories the plan makes live as long as
// the run.
class PlanRun {
 public:
  explicit PlanRun(const FilePlan& plan);
  // Carries out the steps from where the run stands to the next checkpoint (paused), the end
  // (done), or the first step that throws a ToolError (failed: the run is over). Any other
  // exception passes through.
  PlanStop resume();
  // Ends a run paused at a checkpoint as a failure of that step (the maker's check threw error).
  PlanStop fail(std::exception_ptr error);
  // Directory i of the plan (one a step makes: once made).
  const DirFd& dir(std::size_t i) const {
    return plan_.given()[i] != nullptr ? *plan_.given()[i] : made_[i];
  }

 private:
  PlanStop stopAt(std::size_t at, std::exception_ptr error, bool made) const;
  const FilePlan& plan_;
  std::vector<DirFd> made_;
  std::size_t next_ = 0;
};

// Carries out a plan without checkpoints to its end or its first failure.
PlanStop runPlan(const FilePlan& plan);

}  // namespace kestcipher

#endif  // KESTCIPHER_FILE_PLAN_H
