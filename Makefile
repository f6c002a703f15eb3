# KestCipher: the commands of README.md. Build trees live under build/.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all deps build test test-release test-asan test-tsan clean format

all: build

deps:
	@scripts/install-deps.sh

build/release/CMakeCache.txt: | deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_WERROR=ON $(CMAKE_FLAGS)

build: deps build/release/CMakeCache.txt
	cmake --build build/release -j $(JOBS)

# A demo installation under build/demo, checked, and a secret through each key (scripts/demo.sh).
.PHONY: demo
demo: build
	scripts/demo.sh build/release

# The whole suite three times: a normal build, AddressSanitizer with UndefinedBehaviorSanitizer,
# and ThreadSanitizer.
test: deps
	$(MAKE) test-release test-asan test-tsan

test-release: build
	cd build/release && ctest $(CTEST_FLAGS)

test-asan: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKEST_WERROR=ON -DKEST_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_FLAGS)

test-tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_WERROR=ON -DKEST_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_FLAGS)

# libFuzzer targets of fuzz/ (clang-14, AddressSanitizer and UndefinedBehaviorSanitizer), each
# run for FUZZ_SECONDS on its seed corpus; see fuzz/run-fuzzers.sh.
FUZZ_SECONDS ?= 60
FUZZERS := cipher_text format_str2byte crypto_cfg rsa_load rsa_wrapped

.PHONY: fuzz
fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_WERROR=ON -DKEST_SANITIZE=address,undefined,fuzzer-no-link -DKEST_BUILD_FUZZERS=ON -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_TOOLS=OFF
	cmake --build build/fuzz -j $(JOBS) --target $(addsuffix _fuzzer,$(FUZZERS))
	fuzz/run-fuzzers.sh $(FUZZ_SECONDS) $(FUZZERS)

# Benchmarks (bench/, Google Benchmark) in a Release build under build/bench: the RSA benchmarks
# again with a 3072-bit key (the key store loads once per process), then the table of targets
# with PASS/FAIL, docs/PERFORMANCE.md and docs/performance.png. Not part of `make test`.
BENCH_FLAGS ?= --benchmark_min_time=0.1 --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

.PHONY: bench
bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKEST_WERROR=ON -DKEST_BUILD_BENCH=ON -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_TOOLS=OFF $(CMAKE_FLAGS)
	cmake --build build/bench -j $(JOBS) --target kest_bench
	build/bench/bench/kest_bench $(BENCH_FLAGS) --benchmark_out=build/bench/bench.json --benchmark_out_format=json
	build/bench/bench/kest_bench --rsa_bits=3072 --benchmark_filter=^Rsa $(BENCH_FLAGS) --benchmark_out=build/bench/bench-rsa3072.json --benchmark_out_format=json
	python3 bench/report.py build/bench/bench.json build/bench/bench-rsa3072.json --doc docs/PERFORMANCE.md --plot docs/performance.png

# Debian packages (libkestcipher1, libkestcipher-dev, kestcipher) with CPack, from a Release
# tree configured for the /usr prefix in build/package; the .debs land in build/package/.
.PHONY: package
package: deps
	cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DKEST_WERROR=ON -DKEST_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build/package -j $(JOBS)
	cd build/package && cpack -G DEB

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
