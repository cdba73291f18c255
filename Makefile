# make run: build optimised and run the service (environment passed through)
# make test: build with sanitizers and run every test
# make install: install the service under PREFIX (default /usr/local), below DESTDIR if given
# make deb: build the Debian package into build/deb/
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
BUILD_DEPS := cmake make g++ libboost1.81-dev libboost-url1.81-dev
DEB_DEPS := $(BUILD_DEPS) build-essential dpkg-dev debhelper
TEST_DEPS := $(DEB_DEPS) libgtest-dev docker.io busybox-static python3-docker curl lintian systemd strace

.PHONY: run test build build-test bench deps deps-test deps-deb install deb clean

deps:
	@scripts/install-deps $(BUILD_DEPS)

deps-test:
	@scripts/install-deps $(TEST_DEPS)

deps-deb:
	@scripts/install-deps $(DEB_DEPS)

build: deps
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release --target sockward -j $(JOBS)

run: build
	exec ./build/release/sockward

build-test: deps-test
	@cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOCKWARD_TESTS=ON -DSOCKWARD_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

test: build-test
	cd build/test && ctest --output-on-failure

install: deps
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build build/release --target sockward manual_page -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install build/release

deb: deps-deb
	scripts/build-deb build/deb $(JOBS)

bench: deps
	@scripts/install-deps libbenchmark-dev
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DSOCKWARD_BENCH=ON >/dev/null
	@cmake --build build/bench --target bench_parse -j $(JOBS)
	./build/bench/bench_parse

clean:
	rm -rf build
