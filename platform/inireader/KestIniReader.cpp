// KestIniReader over SimpleIni (case-sensitive, single-valued keys). The file is read whole
// with stdio and handed to SimpleIni as one buffer, which it parses without line limits.
// The raw file bytes are wiped before release: configuration files may hold passphrases.
#include "KestIniReader.h"

// Bytes are used as the file holds them: no character set conversion.
#define SI_NO_CONVERSION
#include <SimpleIni.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Overwrites the buffer before it is released, so file contents do not linger in the heap.
struct WipedBuffer {
  std::vector<char> bytes;
  ~WipedBuffer() {
    volatile char* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads a regular file whole. Returns false for anything that cannot be read as one.
bool readRegularFile(const std::string& path, std::vector<char>& out) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  struct stat st;
  if (fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char chunk[16384];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    out.insert(out.end(), chunk, chunk + n);
  }
  std::memset(chunk, 0, sizeof chunk);
  return std::ferror(file.get()) == 0;
}

std::string bareSectionName(const std::string& section) {
  if (section.size() >= 2 && section.front() == '[' && section.back() == ']') {
    return section.substr(1, section.size() - 2);
  }
  return section;
}

}  // namespace

class KestIniReader::Impl {
 public:
  Impl() : ini(/*isUtf8=*/false, /*multiKey=*/false, /*multiLine=*/false) {}
  CSimpleIniCaseA ini;
};

KestIniReader::KestIniReader(const std::string& path) : path_(path) {}

KestIniReader::~KestIniReader() = default;

int KestIniReader::initialize(bool /*unused*/) {
  impl_.reset();
  WipedBuffer buffer;
  if (!readRegularFile(path_, buffer.bytes)) return 1;
  auto impl = std::make_unique<Impl>();
  const SI_Error loaded = impl->ini.LoadData(buffer.bytes.data(), buffer.bytes.size());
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
