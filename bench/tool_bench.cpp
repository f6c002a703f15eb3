// SPDX-License-Identifier: Apache-2.0
// Bulk work through the kestcipher tool: encrypt and recrypt of 100,000 lines with each key
// kind (default, dynamic, passphrase), the tool run as a child process over a file of values
// with its results to /dev/null, next to the library's own loop over the same values in this
// process, building the same output text. The loop uses each key the fastest way the library
// offers: encrypt/encryptEx for the default and the dynamic key, and for a passphrase one
// generateKey and then encryptWithKey_128/decryptWithKey_128 per value (the tool derives once
// too). The tool's time includes its start (exec, library load, reading the installation).
// Both sides are timed in CPU time, as the other single-threaded rows are: the tool's user and
// system time from wait4, the loop's thread CPU time, so that a core another process takes
// away counts for neither.
//
// Single-threaded; wipes nothing (test data only).
#include <KestCipher.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_env.h"
#include "paired.h"

namespace kest_bench {
namespace {

constexpr int kLines = 100000;
const char* const kKinds[] = {"default", "dynamic", "passphrase"};

// The values, the cipher text of each under each key kind, and the files the tool reads.
struct ToolInputs {
  std::vector<std::string> values;
  std::vector<std::string> cipher[3];
  std::string dir;
  std::string valuesFile;
  std::string cipherFile[3];
  std::string passphraseFile;
  unsigned char* derived = nullptr;  // the key of kPassphrase, for the library's loop
};

std::string encryptAs(int kind, const std::string& v, const unsigned char* derived) {
  if (kind == 0) return KestAESCipher::encrypt(v);
  if (kind == 1) return KestAESCipher::encryptEx(v);
  char* out = nullptr;
  int len = static_cast<int>(v.size());
  if (KestAESCipher_i::encryptWithKey_128(reinterpret_cast<const char*>(derived), v.data(), &out,
                                          len) != 0) {
    return {};
  }
  std::string s(out, static_cast<std::size_t>(len));
  KestAESCipher_i::freeText(out);
  return s;
}

std::string decryptAs(int kind, const std::string& c, const unsigned char* derived) {
  if (kind == 0) return KestAESCipher::decrypt(c);
  if (kind == 1) return KestAESCipher::decryptEx(c);
  char* out = nullptr;
  int len = static_cast<int>(c.size());
  if (KestAESCipher_i::decryptWithKey_128(reinterpret_cast<const char*>(derived), c.c_str(), &out,
                                          len) != 0) {
    return {};
  }
  std::string s(out, static_cast<std::size_t>(len));
  KestAESCipher_i::freeText(out);
  return s;
}

const ToolInputs& inputs() {
  static const ToolInputs in = [] {
    ToolInputs t;
    char dirTemplate[] = "/tmp/kest-tool-bench-XXXXXX";
    t.dir = mkdtemp(dirTemplate);
    int keyLength = 0;
    KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(kPassphrase.c_str()),
                               static_cast<int>(kPassphrase.size()), t.derived, keyLength);
    std::string all;
    for (int i = 0; i < kLines; ++i) {
      // 10 to 60 bytes: one to four blocks, as stored passwords and tokens are.
      t.values.push_back("value-" + std::to_string(i) + "-" + std::string((i * 7) % 48, 'x'));
      all += t.values.back() + "\n";
    }
    t.valuesFile = t.dir + "/values";
    std::ofstream(t.valuesFile) << all;
    for (int k = 0; k < 3; ++k) {
      std::string text;
      for (const std::string& v : t.values) {
        t.cipher[k].push_back(encryptAs(k, v, t.derived));
        text += t.cipher[k].back() + "\n";
      }
      t.cipherFile[k] = t.dir + "/cipher-" + kKinds[k];
      std::ofstream(t.cipherFile[k]) << text;
    }
    t.passphraseFile = t.dir + "/passphrase";
    std::ofstream(t.passphraseFile) << kPassphrase << "\n";
    return t;
  }();
  return in;
}

// The tool's arguments for a key kind: the key option and its passphrase file.
void addKey(std::vector<std::string>& args, const std::string& option, int kind,
            const std::string& fileOption) {
  const ToolInputs& in = inputs();
  args.insert(args.end(), {option, kKinds[kind]});
  if (kind == 2) args.insert(args.end(), {fileOption, in.passphraseFile});
}

// Runs the tool once: standard input from `input`, results to /dev/null; cpuSeconds is its user
// and system time. False when it fails. posix_spawn, not fork: the tool's start is exec, not a
// copy of this process's page tables (which hold every input).
bool runTool(const std::vector<std::string>& args, const std::string& input, double& cpuSeconds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(KEST_TOOL_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, KEST_TOOL_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ToolBulk_ToolEncrypt(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<std::string> args = {"encrypt", "--root", env().root};
  addKey(args, "--key", kind, "--passphrase-file");
  for (auto _ : state) {
    double seconds = 0;
    if (!runTool(args, inputs().valuesFile, seconds)) state.SkipWithError("the tool failed");
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void ToolBulk_LibraryEncrypt(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const ToolInputs& in = inputs();
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    std::string out;
    for (const std::string& v : in.values) out += encryptAs(kind, v, in.derived) + "\n";
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(threadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void ToolBulk_ToolRecrypt(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<std::string> args = {"recrypt", "--root", env().root};
  addKey(args, "--from", kind, "--from-passphrase-file");
  addKey(args, "--to", kind, "--to-passphrase-file");
  for (auto _ : state) {
    double seconds = 0;
    if (!runTool(args, inputs().cipherFile[kind], seconds)) state.SkipWithError("the tool failed");
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void ToolBulk_LibraryRecrypt(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const ToolInputs& in = inputs();
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    std::string out;
    for (const std::string& c : in.cipher[kind]) {
      out += encryptAs(kind, decryptAs(kind, c, in.derived), in.derived) + "\n";
    }
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(threadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

}  // namespace

BENCHMARK(ToolBulk_ToolEncrypt)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(ToolBulk_LibraryEncrypt)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(ToolBulk_ToolRecrypt)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(ToolBulk_LibraryRecrypt)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace kest_bench
