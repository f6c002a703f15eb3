// SPDX-License-Identifier: Apache-2.0
// A change to a directory tree decided first, as data, and carried out after by one executor.
// A FilePlan names the directories it works in (given, or made by one of its steps) and lists
// its steps in order: make a directory, write or link a file, keep or drop a kept copy, rename,
// remove a tree, flush, the points at which a test may interrupt or a deferred signal is taken,
// and the checks its maker runs between them. It marks its point of no return, the step after
// which what it did stands. runPlan carries a plan out and reports where it stopped and why; what
// a stop means (undo, roll back, report) is decided by the plan's maker, never here.
//
// Single-threaded; a plan and its run belong to one caller. Wipes nothing itself: the contents
// a plan points to are its maker's (Secret), and must outlive the run.
#ifndef KESTCIPHER_FILE_PLAN_H
#define KESTCIPHER_FILE_PLAN_H

#include <cstddef>
#include <exception>
#include <functional>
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
    kCheck,              // check(dir): the maker's test; a ToolError stops the plan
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
  std::function<void(const DirFd&)> check;
};

class FilePlan {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The index of an existing directory the plan works in (dir must outlive the run).
  std::size_t dir(const DirFd& d);
  // The index of the directory made by the step added here.
  std::size_t makeDir(std::size_t parent, const std::string& name, const FileAttrs& attrs,
                      bool exclusive);
  void createFile(std::size_t dir, const std::string& name, const std::string& text,
                  const FileAttrs& attrs);
  void sync(std::size_t dir);
  void rename(std::size_t dir, const std::string& name, std::size_t to, const std::string& toName);
  void removeTree(std::size_t dir, const std::string& name);
  void removeTemporaries(std::size_t dir);
  // Puts `want` in place as name in dir: nothing when it is there already; removed when want is
  // absent; else a link to name in `from` (which holds it). Refused unless what is there is
  // `other`: a file that changed during the run is left as it is.
  void put(std::size_t dir, const std::string& name, const TreeFile& want, std::size_t from,
           const TreeFile& other);
  // Keeps text (the file fromName in `from`) as name in dir by a no-clobber link; nothing when
  // dir holds that content there already, refused for anything else under that name.
  void keep(std::size_t dir, const std::string& name, std::size_t from, const std::string& fromName,
            const std::string& text, const FileAttrs& attrs);
  // Removes name from dir when it is a regular file holding text; anything else is left.
  void dropKept(std::size_t dir, const std::string& name, const std::string& text);
  void interrupt(const std::string& point);
  void signalCheck(const std::string& where);
  void check(std::size_t dir, std::function<void(const DirFd&)> test);
  // The step just added is the point of no return.
  void markNoReturn() { noReturn_ = steps_.size() - 1; }
  // The index the next step added will have.
  std::size_t next() const { return steps_.size(); }

  const std::vector<PlanStep>& steps() const { return steps_; }
  const std::vector<const DirFd*>& given() const { return given_; }
  std::size_t dirCount() const { return given_.size(); }
  std::size_t noReturn() const { return noReturn_; }

 private:
  PlanStep& add(PlanStep::Kind kind, std::size_t dir);
  std::vector<PlanStep> steps_;
  std::vector<const DirFd*> given_;  // null for a directory a step makes
  std::size_t noReturn_ = kNone;
};

// Where a run stopped.
struct PlanStop {
  std::size_t at = FilePlan::kNone;  // the step that failed; kNone when every step was done
  std::exception_ptr error;          // what it threw (a ToolError, NotDurable, SignalledError)
  bool made = false;                 // the failed step's change was made (NotDurable)
  bool pastNoReturn = false;         // the point of no return was passed (its step made)

  bool done() const { return at == FilePlan::kNone; }
  bool stoppedAt(std::size_t step) const { return at == step; }
  // Throws what stopped the run, if anything did.
  void rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

// Carries plan out step by step, stopping at the first step that throws a ToolError (any other
// exception passes through). The directories the plan makes are closed when it returns.
PlanStop runPlan(const FilePlan& plan);

}  // namespace kestcipher

#endif  // KESTCIPHER_FILE_PLAN_H
