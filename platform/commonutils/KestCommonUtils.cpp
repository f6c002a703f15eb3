// SPDX-License-Identifier: Apache-2.0
// KestCommonUtils::Kestgetenv over getenv. Copies the value at once so that the result never
// points into the environment block.
#include "KestCommonUtils.h"

#include <cstdlib>

std::string KestCommonUtils::Kestgetenv(const char* name) {
  if (name == nullptr) return std::string();
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}
