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

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
