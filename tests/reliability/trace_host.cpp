// SPDX-License-Identifier: Apache-2.0
// A small host for the no-trace test: uses every method of the three classes against the
// installation KEST_ROOT names, between two marker calls (access() of two paths that do not
// exist) that let the tracer tell the library's work from process start-up and exit. It prints
// nothing; the exit status says whether every result was right. With the argument
// --no-installation it expects KEST_ROOT unset or empty: the AES methods then work under the
// default key and every RSA method that needs the key pair gives 10.
#include <unistd.h>

#include <string>

#include "support/every_method.h"

int main(int argc, char** argv) {
  const bool installed = !(argc == 2 && std::string(argv[1]) == "--no-installation");
  (void)access("/kest-trace-marker/begin", F_OK);
  const int wrong = kest_test::callEveryMethodOnce(installed);
  (void)access("/kest-trace-marker/end", F_OK);
  return wrong == 0 ? 0 : 1;
}
