// SPDX-License-Identifier: Apache-2.0
// KestIniReader over SimpleIni (case-sensitive, single-valued keys). The file is read whole, up
// to kIniFileLimit bytes, and handed to SimpleIni as one buffer, which it parses without line
// limits.
// The raw file bytes are wiped before release: configuration files may hold passphrases.
#include "KestIniReader.h"

// Bytes are used as the file holds them: no character set conversion.
#define SI_NO_CONVERSION
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "installation_facts.h"
#include "secret_data.h"

namespace {

// Closes a file descriptor on every path.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Reads a regular file of at most kIniFileLimit bytes whole. Returns false for anything that
// cannot be read as one. The file is opened without blocking, so a FIFO or device in its place
// is refused instead of hanging the host, and with close-on-exec, so the descriptor never leaks
// into a child process; links are followed, as an installation may use them. A file larger
// than the limit, by its size or by what it yields (it may grow while it is read), is refused
// before more than the limit is held, so a planted sparse file costs no memory.
bool readRegularFile(const std::string& path, kest::SecretData& out) {
  FdCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return false;
  struct stat st;
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kest::kIniFileLimit) return false;
  // Room for the whole file at once, so it is read into one block.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  bool whole = true;
  for (;;) {
    const ssize_t n = read(file.fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      whole = false;
      break;
    }
    if (static_cast<std::size_t>(n) > kest::kIniFileLimit - out.size()) {
      whole = false;
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  kest::wipe(chunk, sizeof chunk);
  return whole;
}

std::string bareSectionName(const std::string& section) {
  if (section.size() >= 2 && section.front() == '[' && section.back() == ']') {
    return section.substr(1, section.size() - 2);
  }
  return section;
}

}  // namespace

// SimpleIni parses its own copy of the file in place and keeps pointers into it; that copy is
// released unwiped by SimpleIni, so every value (passphrases among them) is overwritten first.
class KestIniReader::Impl {
 public:
  Impl() : ini(/*isUtf8=*/false, /*multiKey=*/false, /*multiLine=*/false) {}
  ~Impl() {
    try {
      CSimpleIniCaseA::TNamesDepend sections;
      ini.GetAllSections(sections);
      for (const auto& section : sections) {
        const CSimpleIniCaseA::TKeyVal* entries = ini.GetSection(section.pItem);
        if (entries == nullptr) continue;
        for (const auto& entry : *entries) {
          char* p = const_cast<char*>(entry.second);
          kest::wipe(p, std::strlen(p));
        }
      }
    } catch (const std::bad_alloc&) {
      // The list of sections could not be made; nothing else can be done in a destructor.
    }
  }
  CSimpleIniCaseA ini;
};

KestIniReader::KestIniReader(const std::string& path) : path_(path) {}

KestIniReader::~KestIniReader() = default;

int KestIniReader::initialize(bool /*unused*/) {
  impl_.reset();
  kest::SecretData buffer;
  if (!readRegularFile(path_, buffer)) return 1;
  auto impl = std::make_unique<Impl>();
  const SI_Error loaded = impl->ini.LoadData(buffer.data(), buffer.size());
  // Running out of memory is not a property of the file: it is reported as the exception it
  // is, so that callers do not mistake it for a missing configuration.
  if (loaded == SI_NOMEM) throw std::bad_alloc();
  if (loaded < 0) return 2;
  impl_ = std::move(impl);
  return 0;
}

std::string KestIniReader::getParamValue(const std::string& section, const std::string& key) const {
  if (!impl_) return std::string();
  const char* value = impl_->ini.GetValue(bareSectionName(section).c_str(), key.c_str(), nullptr);
  return value != nullptr ? std::string(value) : std::string();
}
