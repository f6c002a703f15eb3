// SPDX-License-Identifier: Apache-2.0
// The masked search of memory_scan.h. The read buffer is a mapping of its own that the scan
// skips (it holds copies of what was just read) and wipes when done.
#include "support/memory_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace kest_test {
namespace {

// Both the size of the read buffer and the most that one pread asks for.
constexpr std::size_t kChunk = 4u << 20;
constexpr std::uint64_t kLargestMapping = 64ull << 30;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Mapping {
  std::uint64_t begin;
  std::uint64_t end;
  std::string line;
};

// The list is a snapshot: memory mapped after this call is not in it.
std::vector<Mapping> writableMappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    // A range such as 1000-3000 is hexadecimal with an exclusive end, giving begin 4096 and end
    // 12288.
    const std::size_t dash = range.find('-');
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - begin > kLargestMapping) continue;
    out.push_back({begin, end, line});
  }
  return out;
}

// Where each copy in buffer (read from address `at` of mapping m) starts.
void printPlaces(const MaskedSecret& secret, const unsigned char* buffer, std::size_t n,
                 std::uint64_t at, const Mapping& m) {
  for (std::size_t i = 0; i + secret.size() <= n; ++i) {
    if (secret.countIn(buffer + i, secret.size()) == 0) continue;
    std::fprintf(stderr, "memory scan: a copy at 0x%llx, %llu bytes below the end of %s\n",
                 static_cast<unsigned long long>(at + i),
                 static_cast<unsigned long long>(m.end - at - i), m.line.c_str());
  }
}

}  // namespace

MaskedSecret MaskedSecret::pattern(std::uint32_t seed, std::size_t n) {
  MaskedSecret s;
  // Adding 1 keeps seed 0 from starting at x = 0, a state that the shifts and multiplications
  // below would never leave.
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    s.masked_.push_back(static_cast<unsigned char>((x >> 24) ^ kMask));
  }
  return s;
}

// High and low digits are paired across skipped characters, and an unpaired last digit is dropped.
// For 3A:7f the stored bytes are 0x3A ^ 0xA5 = 0x9F and 0x7F ^ 0xA5 = 0xDA.
MaskedSecret MaskedSecret::fromHex(const std::string& hex) {
  MaskedSecret s;
  int high = -1;
  for (const char c : hex) {
    const int d = hexDigit(c);
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      s.masked_.push_back(static_cast<unsigned char>(((high << 4) | d) ^ kMask));
      high = -1;
    }
  }
  return s;
}

MaskedSecret MaskedSecret::fromMaskedBytes(std::vector<unsigned char> masked) {
  MaskedSecret s;
  s.masked_ = std::move(masked);
  return s;
}

void MaskedSecret::unmaskInto(unsigned char* out) const {
  for (std::size_t i = 0; i < masked_.size(); ++i) out[i] = masked_[i] ^ kMask;
}

// The caller must keep from + n within size(). The mask is the same at every position, so the
// bytes can be copied without unmasking.
MaskedSecret MaskedSecret::slice(std::size_t from, std::size_t n) const {
  MaskedSecret s;
  s.masked_.assign(masked_.begin() + static_cast<std::ptrdiff_t>(from),
                   masked_.begin() + static_cast<std::ptrdiff_t>(from + n));
  return s;
}

long MaskedSecret::countIn(const unsigned char* data, std::size_t n) const {
  const std::size_t len = masked_.size();
  if (len == 0 || n < len) return 0;
  // The first byte is the only one unmasked here, as memchr needs its plain value; the rest are
  // compared in masked form.
  const int first = masked_[0] ^ kMask;
  long hits = 0;
  const unsigned char* p = data;
  // The last start at which a whole copy still fits: with n = 10 and len = 4 it is data + 6,
  // leaving 7 starts to try.
  const unsigned char* const last = data + (n - len);
  while (p <= last) {
    const void* found = std::memchr(p, first, static_cast<std::size_t>(last - p) + 1);
    if (found == nullptr) break;
    p = static_cast<const unsigned char*>(found);
    std::size_t j = 1;
    while (j < len && static_cast<unsigned char>(p[j] ^ kMask) == masked_[j]) ++j;
    if (j == len) ++hits;
    // Moving on by one byte, not by len, also counts copies that overlap.
    ++p;
  }
  return hits;
}

namespace {

// Counts the copies in [begin, end) of this process, read through mem into buffer.
class RangeScanner {
 public:
  // The secret, the descriptor and the buffer are borrowed and must outlive the scanner. The
  // buffer must hold kChunk bytes.
  RangeScanner(const MaskedSecret& secret, int mem, unsigned char* buffer, bool verbose)
      : secret_(secret), mem_(mem), buffer_(buffer), verbose_(verbose) {}

  long scan(std::uint64_t begin, std::uint64_t end, const Mapping& m) const {
    const std::size_t overlap = secret_.size() - 1;
    long hits = 0;
    // Chunks overlap by size() - 1 bytes, so a copy across a chunk border is counted once.
    for (std::uint64_t at = begin; at < end;) {
      const std::size_t want = static_cast<std::size_t>(
          end - at < kChunk ? end - at : static_cast<std::uint64_t>(kChunk));
      // In /proc/self/mem the file offset is the address. A short read is searched as far as it
      // goes, and an error ends this range with the hits found so far.
      const ssize_t got = pread(mem_, buffer_, want, static_cast<off_t>(at));
      if (got <= 0) break;
      const long found = secret_.countIn(buffer_, static_cast<std::size_t>(got));
      if (found > 0 && verbose_)
        printPlaces(secret_, buffer_, static_cast<std::size_t>(got), at, m);
      hits += found;
      // A read no longer than the overlap would leave the next position where it was or move it
      // back, so the loop could not advance.
      if (static_cast<std::size_t>(got) <= overlap || at + static_cast<std::uint64_t>(got) >= end) {
        break;
      }
      // For a 16-byte secret the overlap is 15, so the second chunk starts 4194289 bytes in. A
      // copy starting one byte earlier fits only in the first chunk, and one starting there only
      // in the second.
      at += static_cast<std::uint64_t>(got) - overlap;
    }
    return hits;
  }

 private:
  const MaskedSecret& secret_;
  int mem_;
  unsigned char* buffer_;
  bool verbose_;
};

// Calls scan(begin, end) for each run of resident pages of m. Pages that were never touched
// hold nothing and are not read (reading them would populate them); when residency cannot be
// told, the whole mapping is read.
template <typename Scan>
long forResidentRuns(const Mapping& m, Scan scan) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  // Residency is fetched in windows, one byte per page, so the vector stays at 16384 bytes however
  // large the mapping is.
  constexpr std::uint64_t kWindowPages = 16384;
  std::vector<unsigned char> resident(kWindowPages);
  long hits = 0;
  // The run state lives outside the window loop, so a run that crosses a window border is scanned
  // in one piece and a copy lying across that border is found.
  bool inRun = false;
  std::uint64_t runStart = 0;
  for (std::uint64_t w = m.begin; w < m.end; w += kWindowPages * page) {
    const std::uint64_t len = m.end - w < kWindowPages * page ? m.end - w : kWindowPages * page;
    const std::uint64_t pages = (len + page - 1) / page;
    if (mincore(reinterpret_cast<void*>(w), static_cast<std::size_t>(len), resident.data()) != 0) {
      std::fill(resident.begin(), resident.begin() + static_cast<std::ptrdiff_t>(pages), 1);
    }
    for (std::uint64_t i = 0; i < pages; ++i) {
      // Only the lowest bit of a mincore byte says whether the page is resident; the others are
      // reserved.
      const bool in = (resident[i] & 1) != 0;
      const std::uint64_t address = w + i * page;
      if (in && !inRun) runStart = address;
      if (!in && inRun) hits += scan(runStart, address);
      inRun = in;
    }
  }
  // A run that reaches the end of the mapping meets no absent page to close it, so it is scanned
  // here.
  if (inRun) hits += scan(runStart, m.end);
  return hits;
}

}  // namespace

long countInProcessMemory(const MaskedSecret& secret) {
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0) << "cannot open /proc/self/mem";
  if (mem < 0) return -1;
  void* mapped = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    close(mem);
    ADD_FAILURE() << "cannot map the read buffer";
    return -1;
  }
  auto* buffer = static_cast<unsigned char*>(mapped);
  const auto own = reinterpret_cast<std::uint64_t>(buffer);
  const RangeScanner scanner(secret, mem, buffer, std::getenv("KEST_SCAN_VERBOSE") != nullptr);
  long hits = 0;
  // The list is read after the buffer is mapped, so the buffer's own mapping appears in it and can
  // be recognised by address.
  for (const Mapping& m : writableMappings()) {
    if (m.begin <= own && own < m.end) continue;
    hits += forResidentRuns(
        m, [&](std::uint64_t begin, std::uint64_t end) { return scanner.scan(begin, end, m); });
  }
  wipeTestBuffer(buffer, kChunk);
  munmap(mapped, kChunk);
  close(mem);
  return hits;
}

void wipeTestBuffer(void* p, std::size_t n) {
  std::memset(p, 0, n);
  // The empty assembly claims to read memory through p, so the compiler cannot drop the memset as
  // a store nobody uses.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

long countInForkedChild(const MaskedSecret& secret) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  // An exit status carries only 8 bits, so 256 hits would read as 0; the cap makes 100 mean 100 or
  // more. A failed scan's -1 arrives as 255, above any capped count.
  if (pid == 0) _exit(static_cast<int>(std::min(countInProcessMemory(secret), 100L)));
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace kest_test
