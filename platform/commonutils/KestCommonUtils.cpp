// SPDX-License-Identifier: Apache-2.0
// KestCommonUtils::Kestgetenv over secure_getenv. Copies the value at once so that the result
// never points into the environment block.
#include "KestCommonUtils.h"

#include <stdlib.h>

std::string KestCommonUtils::Kestgetenv(const char* name) {
  if (name == nullptr) return std::string();
  // In a process the kernel started with privileges its caller lacks (set-user-ID or
  // set-group-ID, file capabilities), the environment is the caller's: the variable reads as
  // unset there, so that such a host never loads a tree its caller chose.
  const char* value = secure_getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}
