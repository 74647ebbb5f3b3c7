# Top-level entry points. Everything runs from a fresh clone as root.

DEB_PACKAGES := build-essential cmake pkg-config git openssl \
	libssl-dev libboost1.81-dev nlohmann-json3-dev libfmt-dev libcxxopts-dev \
	libmbedtls-dev libevent-dev libcjson-dev libcbor-dev \
	libgtest-dev libgmock-dev libbenchmark-dev \
	python3 python3-cryptography python3-ecdsa python3-pexpect libcoap3-bin \
	python3-zeroconf python3-dnspython iproute2 \
	curl socat openssh-server openssh-client coturn nftables

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ASAN_DIR := build/asan
RELEASE_DIR := build/release

.PHONY: all deps configure build test demo bench release clean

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

release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVELTO_BUILD_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

demo: release
	./scripts/demo.sh $(RELEASE_DIR)

bench: release
	./scripts/bench.sh $(RELEASE_DIR)

clean:
	rm -rf build
