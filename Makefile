# Top-level entry points. Everything runs from a fresh clone as root.

DEB_PACKAGES := build-essential cmake pkg-config git openssl ca-certificates \
	libssl-dev libboost1.81-dev nlohmann-json3-dev libfmt-dev libcxxopts-dev \
	libmbedtls-dev libevent-dev libcjson-dev libcbor-dev \
	libgtest-dev libgmock-dev libbenchmark-dev \
	python3 python3-cryptography python3-ecdsa python3-pexpect libcoap3-bin \
	python3-zeroconf python3-dnspython iproute2 \
	curl socat openssh-server openssh-client coturn nftables \
	clang-14 libfuzzer-14-dev lld

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ASAN_DIR := build/asan
RELEASE_DIR := build/release
TSAN_DIR := build/tsan
# Under ThreadSanitizer: the lifecycle tests of both sides (client API, device
# API) and the client against the device on loopback.
TSAN_TESTS := api_test device_api_test integration_client_device_test
empty :=
space := $(empty) $(empty)
TSAN_OPTIONS_CI := halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp

FUZZ_DIR := build/fuzz
# Seconds each fuzz target runs in `make fuzz`; FUZZ_TARGETS picks some (all by default).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: all deps configure build test tsan demo bench release fuzz clean

all: build

deps:
	@missing=""; \
	for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

configure: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON

build: configure
	cmake --build $(ASAN_DIR) -j $(JOBS)

test: build
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELTO_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) $(addprefix --target ,$(TSAN_TESTS))
	cd $(TSAN_DIR) && TSAN_OPTIONS="$(TSAN_OPTIONS_CI)" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -R '^($(subst $(space),|,$(TSAN_TESTS)))$$'

release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

demo: release
	./scripts/demo.sh $(RELEASE_DIR)

bench: release
	./scripts/bench.sh $(RELEASE_DIR)

# libFuzzer programs in their own clang build; findings land in test/fuzz/<target>/reproducers/.
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELTO_FUZZ=ON -DVELTO_BUILD_TESTS=OFF \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target velto_fuzzers
	./test/fuzz/run_fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
