# Top-level entry points. Everything runs from a fresh clone as root.
# The Debian packages come in two sets, listed in scripts/deps.sh: `deps` is
# what building and running the programs needs, `test-deps` adds the tests'
# peers and tools, the benchmarks' references and the fuzzing compiler.

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ASAN_DIR := build/asan
RELEASE_DIR := build/release
TSAN_DIR := build/tsan
# Under ThreadSanitizer: the lifecycle tests of both sides (client API, device
# API), the client against the device on loopback, and the IAM module with
# its saver thread.
TSAN_TESTS := api_test device_api_test integration_client_device_test integration_iam_test
empty :=
space := $(empty) $(empty)
TSAN_OPTIONS_CI := halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp

FUZZ_DIR := build/fuzz
# Seconds each fuzz target runs in `make fuzz`; FUZZ_TARGETS picks some (all by default).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: all deps test-deps configure build test tsan demo bench release fuzz clean

all: build

deps:
	./scripts/deps.sh demo

test-deps:
	./scripts/deps.sh test

configure: test-deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON

build: configure
	cmake --build $(ASAN_DIR) -j $(JOBS)

test: build
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

tsan: test-deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELTO_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) $(addprefix --target ,$(TSAN_TESTS))
	cd $(TSAN_DIR) && TSAN_OPTIONS="$(TSAN_OPTIONS_CI)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -R '^($(subst $(space),|,$(TSAN_TESTS)))$$'

release: test-deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_TESTS=ON -DVELTO_BUILD_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The library, the three programs and the demo programs only: no test or
# benchmark is configured or built.
demo: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_TESTS=OFF -DVELTO_BUILD_BENCH=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target velto_product
	./scripts/demo.sh $(RELEASE_DIR)

bench: test-deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_TESTS=ON -DVELTO_BUILD_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target velto_benchmarks
	./scripts/bench.sh $(RELEASE_DIR)

# libFuzzer programs in their own clang build; findings land in test/fuzz/<target>/reproducers/.
fuzz: test-deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELTO_FUZZ=ON -DVELTO_BUILD_TESTS=OFF \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target velto_fuzzers
	./test/fuzz/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
