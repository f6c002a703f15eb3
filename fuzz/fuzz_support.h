// Shared pieces of the fuzz targets: a scratch installation tree that lives for the whole
// fuzzing process, file writing, and the property check that stops the run with a report.
// Single-threaded use (libFuzzer calls a target from one thread). Wipes nothing: every value a
// target handles is fuzz data or test material.
#ifndef KEST_FUZZ_FUZZ_SUPPORT_H
#define KEST_FUZZ_FUZZ_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kest_fuzz {

// Stops the run when a property does not hold; libFuzzer saves the input as a crash.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property does not hold: %s\n", what);
    std::abort();
  }
}

// KEST_ROOT/etc/conf and KEST_ROOT/etc/ssl/rsakey in a new directory (in /dev/shm when there
// is one, to keep the per-input file writes cheap), removed when the process ends.
class ScratchTree {
 public:
  ScratchTree() {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/kest-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/etc/conf");
    std::filesystem::create_directories(root_ + "/etc/ssl/rsakey");
    setenv("KEST_ROOT", root_.c_str(), 1);
  }
  ~ScratchTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  std::string cryptoCfg() const { return root_ + "/etc/conf/crypto.cfg"; }
  std::string rsaCfg() const { return root_ + "/etc/ssl/rsakey/rsakey.cfg"; }
  std::string rsaPem() const { return root_ + "/etc/ssl/rsakey/rsakey.pem"; }

  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static void remove(const std::string& path) { ::unlink(path.c_str()); }

 private:
  std::string root_;
};

// The whole of a small file, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The passphrase of the fuzz installation's crypto.cfg, and the password of the committed test
// key fuzz/keys/fuzz_rsa.pem (test material only; it protects nothing).
inline constexpr char kInstallationPassphrase[] = "fuzz installation passphrase";
inline constexpr char kTestKeyPassword[] = "fuzz-only-test-password";

}  // namespace kest_fuzz

#endif  // KEST_FUZZ_FUZZ_SUPPORT_H
