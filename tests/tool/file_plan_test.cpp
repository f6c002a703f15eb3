// SPDX-License-Identifier: Apache-2.0
// The executor of a file plan on a scratch tree: a table of plans, each with the step it must
// stop at, whether that step's change was made, whether the point of no return was passed and
// the files left; a checkpoint pauses the run before what follows it; a put refuses a file that
// changed under it, and a keep one that holds other bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "io/file_plan.h"

namespace kest_test {
namespace {

using kestcipher::DirFd;
using kestcipher::FileAttrs;
using kestcipher::FilePlan;
using kestcipher::PlanRun;
using kestcipher::PlanStop;
using kestcipher::TreeFile;

class FilePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kest-file-plan-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = DirFd::openRoot(root_);
  }
  void TearDown() override {
    dir_ = DirFd();
    std::filesystem::remove_all(root_);
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name)) << text;
  }
  static TreeFile file(const std::string& text) {
    return TreeFile{true, kestcipher::Secret(text), kestcipher::processAttrs(0600)};
  }

  std::string root_;
  DirFd dir_;
};

TEST_F(FilePlanTest, ARunStopsAtTheFirstFailingStepAndSaysWhetherItPassedTheNoReturnPoint) {
  const FileAttrs attrs = kestcipher::processAttrs(0600);
  const FileAttrs dirAttrs = kestcipher::processAttrs(0700);
  const std::string one = "one\n";
  const std::string two = "two\n";
  struct Case {
    const char* label;
    std::function<void(FilePlan&, std::size_t)> build;  // given the root's index
    std::size_t stopAt;                                 // FilePlan::kNone: every step done
    bool pastNoReturn;
    std::vector<const char*> present, absent;
  };
  const Case cases[] = {
      {"every step done",
       [&](FilePlan& p, std::size_t r) {
         const std::size_t d = p.makeDir(r, "d", dirAttrs, true);
         p.createFile(d, "f", one, attrs);
         p.sync(d);
         p.rename(r, "d", r, "e");
         p.markNoReturn();
       },
       FilePlan::kNone,
       true,
       {"e/f"},
       {"d"}},
      {"an exclusive directory that exists stops the run; nothing after it is done",
       [&](FilePlan& p, std::size_t r) {
         p.createFile(r, "a", one, attrs);
         p.makeDir(r, "a", dirAttrs, true);
         p.createFile(r, "b", two, attrs);
       },
       1,
       false,
       {"a"},
       {"b"}},
      {"a file that exists is not written over",
       [&](FilePlan& p, std::size_t r) {
         p.createFile(r, "a", one, attrs);
         p.createFile(r, "a", two, attrs);
         p.rename(r, "a", r, "b");
         p.markNoReturn();
       },
       1,
       false,
       {"a"},
       {"b"}},
      {"a failure after the point of no return says so",
       [&](FilePlan& p, std::size_t r) {
         p.createFile(r, "a", one, attrs);
         p.rename(r, "a", r, "b");
         p.markNoReturn();
         p.rename(r, "missing", r, "c");
       },
       2,
       true,
       {"b"},
       {"a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directory(root_);
    dir_ = DirFd::openRoot(root_);
    FilePlan plan;
    c.build(plan, plan.dir(dir_));
    const PlanStop stop = kestcipher::runPlan(plan);
    EXPECT_EQ(stop.at, c.stopAt);
    EXPECT_EQ(stop.error != nullptr, c.stopAt != FilePlan::kNone);
    EXPECT_FALSE(stop.made);
    EXPECT_EQ(stop.pastNoReturn, c.pastNoReturn);
    for (const char* name : c.present) EXPECT_TRUE(exists(name)) << name;
    for (const char* name : c.absent) EXPECT_FALSE(exists(name)) << name;
  }
}

TEST_F(FilePlanTest, ACheckpointPausesTheRunAndAFailedCheckEndsItThere) {
  const FileAttrs attrs = kestcipher::processAttrs(0600);
  const std::string one = "one\n";
  FilePlan plan;
  const std::size_t r = plan.dir(dir_);
  plan.createFile(r, "before", one, attrs);
  const std::size_t check = plan.checkpoint(r);
  plan.createFile(r, "after", one, attrs);
  {
    PlanRun run(plan);
    const PlanStop paused = run.resume();
    EXPECT_TRUE(paused.paused);
    EXPECT_EQ(paused.at, check);
    EXPECT_TRUE(exists("before"));
    EXPECT_FALSE(exists("after"));
    const PlanStop failed =
        run.fail(std::make_exception_ptr(kestcipher::ToolError("the check refused")));
    EXPECT_FALSE(failed.paused);
    EXPECT_EQ(failed.at, check);
    EXPECT_FALSE(run.resume().paused);
    EXPECT_FALSE(exists("after"));  // a failed run does not go on
  }
  std::filesystem::remove(path("before"));
  PlanRun run(plan);
  EXPECT_TRUE(run.resume().paused);
  EXPECT_TRUE(run.resume().done());
  EXPECT_TRUE(exists("after"));
}

TEST_F(FilePlanTest, APutOrAKeepTakesThePlaceOnlyOfWhatThePlanExpects) {
  ASSERT_EQ(::mkdir(path("src").c_str(), 0700), 0);
  const DirFd src = dir_.openDir("src");
  const TreeFile want = file("new\n");
  const TreeFile other = file("old\n");
  // The journal's copy, written anew for each case: a put or keep links it in place.
  auto freshSource = [&] {
    std::filesystem::remove(path("src/f"));
    write("src/f", "new\n");
    ::chmod(path("src/f").c_str(), 0600);
  };
  struct Case {
    const char* label;
    const char* there;  // the file's content before the run; nullptr: none
    bool refused;
    const char* after;  // nullptr: none
  };
  const Case puts[] = {
      {"the file the plan replaces is replaced", "old\n", false, "new\n"},
      {"the file the plan puts is left", "new\n", false, "new\n"},
      {"a file that changed meanwhile is refused and left", "changed\n", true, "changed\n"},
  };
  for (const Case& c : puts) {
    SCOPED_TRACE(c.label);
    freshSource();
    std::filesystem::remove(path("f"));
    write("f", c.there);
    ::chmod(path("f").c_str(), 0600);
    FilePlan plan;
    plan.put(plan.dir(dir_), "f", want, plan.dir(src), other);
    const PlanStop stop = kestcipher::runPlan(plan);
    EXPECT_EQ(!stop.done(), c.refused);
    EXPECT_EQ(read("f"), c.after);
  }
  const std::string kept = "new\n";
  const Case keeps[] = {
      {"a free name is kept", nullptr, false, "new\n"},
      {"the same bytes kept before are left", "new\n", false, "new\n"},
      {"other bytes under the name are refused", "other\n", true, "other\n"},
  };
  for (const Case& c : keeps) {
    SCOPED_TRACE(c.label);
    freshSource();
    std::filesystem::remove(path("k"));
    if (c.there != nullptr) write("k", c.there);
    FilePlan plan;
    plan.keep(plan.dir(dir_), "k", plan.dir(src), "f", kept, want.attrs);
    const PlanStop stop = kestcipher::runPlan(plan);
    EXPECT_EQ(!stop.done(), c.refused);
    EXPECT_EQ(read("k"), c.after);
  }
}

}  // namespace
}  // namespace kest_test
