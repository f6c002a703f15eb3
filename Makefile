# SPDX-License-Identifier: Apache-2.0
# KestCipher: the commands of README.md. Build trees live under build/, one per configure
# preset of CMakePresets.json (release, tool, clang, asan, tsan, fuzz, bench, package).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)
CLANG_FORMAT ?= clang-format-14

.PHONY: all deps deps-test build test test-release test-clang test-asan test-tsan test-tidy test-format clean format

all: build

# What the library, the tool, the examples and `make demo` need (scripts/debian-packages.txt);
# deps-test adds what the suites, the fuzzers, the benchmarks and the packages need
# (scripts/debian-packages-test.txt).
deps:
	@scripts/install-deps.sh scripts/debian-packages.txt

deps-test:
	@scripts/install-deps.sh scripts/debian-packages.txt scripts/debian-packages-test.txt

build/release/CMakeCache.txt: | deps-test
	cmake --preset release $(CMAKE_FLAGS)

build: deps-test build/release/CMakeCache.txt
	cmake --build --preset release -j $(JOBS)

# A demo installation under build/demo, checked, and a secret through each key (scripts/demo.sh),
# from build/tool: the library, the tool and the examples alone, with only the packages of
# scripts/debian-packages.txt.
.PHONY: demo
demo: deps
	cmake --preset tool $(CMAKE_FLAGS)
	cmake --build --preset tool -j $(JOBS)
	scripts/demo.sh build/tool

# README's commands, in order, in a fresh clone of what is committed (tests/package/readme_test.sh).
.PHONY: test-readme
test-readme: deps-test
	cmake --preset release -DKEST_README_TEST=ON $(CMAKE_FLAGS)
	ctest --preset release -L readme $(CTEST_FLAGS)

# The formatting check, then the whole suite four times: a normal build (and clang-tidy over
# its compile commands), the same configuration built with clang++-14, AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer. The suite's trees treat warnings as errors
# (KEST_WERROR); `make build`, `make demo` and `make package` do not, so that a newer
# compiler's new warning stops only the suite.
TEST_CMAKE_FLAGS := -DKEST_WERROR=ON

TEST_TARGETS := test-format test-release test-tidy test-clang test-asan test-tsan

# One after another, each with the time it took.
test: deps-test
	@for t in $(TEST_TARGETS); do start=$$(date +%s); $(MAKE) --no-print-directory $$t || exit 1; \
	  echo "make test: $$t took $$(($$(date +%s) - start)) s"; done

test-release: deps-test
	cmake --preset release $(TEST_CMAKE_FLAGS) $(CMAKE_FLAGS)
	cmake --build --preset release -j $(JOBS)
	ctest --preset release $(CTEST_FLAGS)

test-clang: deps-test
	cmake --preset clang $(TEST_CMAKE_FLAGS) $(CMAKE_FLAGS)
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang $(CTEST_FLAGS)

test-asan: deps-test
	cmake --preset asan $(TEST_CMAKE_FLAGS) $(CMAKE_FLAGS)
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan $(CTEST_FLAGS)

test-tsan: deps-test
	cmake --preset tsan $(TEST_CMAKE_FLAGS) $(CMAKE_FLAGS)
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan $(CTEST_FLAGS)

# clang-tidy-14 (.clang-tidy) over src/, platform/ and tools/, JOBS units at a time, on the
# compile commands of build/release (configured is enough); any finding fails.
test-tidy: deps-test build/release/CMakeCache.txt
	JOBS=$(JOBS) scripts/tidy.sh build/release

# Every tracked source formatted as `make format` leaves it, and naming its licence in its first
# line (SPDX-License-Identifier).
test-format: deps-test
	CLANG_FORMAT=$(CLANG_FORMAT) scripts/format-check.sh

# libFuzzer targets of fuzz/ (clang-14, AddressSanitizer and UndefinedBehaviorSanitizer), each
# run for FUZZ_SECONDS on its seed corpus; see fuzz/run-fuzzers.sh.
FUZZ_SECONDS ?= 60
FUZZERS := cipher_text format_str2byte crypto_cfg rsa_load rsa_wrapped

.PHONY: fuzz
fuzz: deps-test
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target $(addsuffix _fuzzer,$(FUZZERS))
	fuzz/run-fuzzers.sh $(FUZZ_SECONDS) $(FUZZERS)

# Benchmarks (bench/, Google Benchmark) in a Release build under build/bench: the RSA benchmarks
# again with a 3072-bit key (the key store loads once per process), then the table of targets
# with PASS/FAIL, docs/PERFORMANCE.md and docs/performance.png. Not part of `make test`.
BENCH_FLAGS ?= --benchmark_min_time=0.1 --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

.PHONY: bench
bench: deps-test
	cmake --preset bench $(CMAKE_FLAGS)
	cmake --build --preset bench -j $(JOBS)
	build/bench/bench/kest_bench $(BENCH_FLAGS) --benchmark_out=build/bench/bench.json --benchmark_out_format=json
	build/bench/bench/kest_bench --rsa_bits=3072 --benchmark_filter=^Rsa $(BENCH_FLAGS) --benchmark_out=build/bench/bench-rsa3072.json --benchmark_out_format=json
	python3 bench/report.py build/bench/bench.json build/bench/bench-rsa3072.json --doc docs/PERFORMANCE.md --plot docs/performance.png

# Debian packages (libkestcipher1, libkestcipher-dev, kestcipher) with CPack, from a Release
# tree configured for the /usr prefix in build/package; the .debs land in build/package/.
# A tree with the public default key is refused (before it is built) unless
# KEST_ALLOW_PUBLIC_DEFAULT_KEY=1 is set; see cmake/KestPackageGate.cmake.
.PHONY: package
package: deps-test
	cmake --preset package $(CMAKE_FLAGS)
	KEST_ALLOW_PUBLIC_DEFAULT_KEY=$(KEST_ALLOW_PUBLIC_DEFAULT_KEY) cmake \
	  -DKEST_CPACK_CONFIG=build/package/CPackConfig.cmake -P cmake/KestPackageGate.cmake
	cmake --build --preset package -j $(JOBS)
	KEST_ALLOW_PUBLIC_DEFAULT_KEY=$(KEST_ALLOW_PUBLIC_DEFAULT_KEY) cpack --preset package

# Power loss and SIGKILL at 1,000 crash points a model (posix, ordered, kill) of init --force,
# rekey, recrypt --ini and edit, each recovered and verified (tests/crash/crash_storm.py); the release
# suite runs a short one. CRASH_POINTS changes the number.
CRASH_POINTS ?= 1000

.PHONY: crash-storm
crash-storm: build
	python3 tests/crash/crash_storm.py --tool build/release/tools/kestcipher --points $(CRASH_POINTS) --jobs $(JOBS) --json build/release/crash-storm.json

format:
	$(CLANG_FORMAT) -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
