# make run: build optimised and run the service (environment passed through)
# make test: build with sanitizers and run every test
# make bench [BASELINE=path/to/sockward]: micro-benchmarks, then the end-to-end table
# make soak: a million requests and 10,000 connections at once through the release build
# make tsan: build the tests with ThreadSanitizer and run all but the Docker, package and image ones
# make install: install the service under PREFIX (default /usr, as the package), below DESTDIR if given
# make deb: build the Debian package into build/deb/
# make image: build the container image as a Docker archive, build/image/sockward.tar (docker load)
# make deb|image|test ARCH=arm64: the same for another architecture, cross-built into build/arm64/
# make test RELEASE=trixie: the unit and process-level suites in a fresh tree of another Debian release
# make fuzz FUZZ_SECONDS=N: build the libFuzzer targets with clang and run each for N seconds
# make packages: the Debian packages make run and make test install, as README.md and docs/testing.md show them
JOBS ?= $(shell nproc)
PREFIX ?= /usr
# The Debian release this machine runs, and what differs between the releases the build knows: the
# Boost each ships (the build takes that one), its clang for the fuzzers, and where its docker command
# is (Debian 13 has it in a package of its own). The lists below follow
# RELEASE; make packages prints them for each release.
RELEASES := bookworm trixie
HOST_RELEASE := $(shell sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null)
# RELEASE: the release the lists are for; another one than this machine's is for make test only, which
# then runs the unit and process-level suites in a fresh tree of that release (tests/release).
RELEASE := $(HOST_RELEASE)
OTHER_RELEASE := $(filter-out $(HOST_RELEASE),$(RELEASE))
release_name_bookworm := Debian 12
release_name_trixie := Debian 13
boost_bookworm := 1.81
boost_trixie := 1.83
clang_bookworm := 14
clang_trixie := 19
docker_bookworm := docker.io
docker_trixie := docker.io docker-cli
BOOST = $(or $(boost_$(RELEASE)),$(error the Makefile knows the packages of Debian 12 (bookworm) and 13 (trixie), not of "$(RELEASE)"))
CLANG = $(clang_$(RELEASE))
LIB_DEPS = libboost$(BOOST)-dev libboost-url$(BOOST)-dev
BUILD_DEPS = cmake make g++ $(LIB_DEPS)
BENCH_DEPS := libbenchmark-dev python3 strace util-linux gnuplot-nox
DEB_DEPS = $(BUILD_DEPS) build-essential dpkg-dev debhelper
# The package lists below are the one place that says what a target installs; the docs show them as
# make packages prints them, and make test fails when they differ (check-packages).
# What the test suites run (docs/testing.md has a table): Debian's python3 runs the script-driven
# ones; the host check runs ip (iproute2), iptables-save and ip6tables-save (iptables) and nft
# (nftables); dockerd and docker (docker.io), busybox for the test image, curl and the Python SDK
# as clients, lintian and mmdebstrap for the package suite.
HOST_CHECK_DEPS := python3 iproute2 iptables nftables
TEST_DEPS = $(DEB_DEPS) libgtest-dev $(HOST_CHECK_DEPS) $(docker_$(RELEASE)) busybox-static python3-docker curl \
	lintian mmdebstrap
IMAGE_DEPS := python3
# The cross packages for the Debian architecture $(1); tests/cross also runs file on each ELF file.
# The emulator is downloaded, not installed (scripts/fetch-emulator).
cross_deps = crossbuild-essential-$(1) $(LIB_DEPS:%=%:$(1))
CROSS_CHECK_DEPS := file
# make test RELEASE=<another release>: what it installs here, and what the fresh tree is made with.
RELEASE_CHECK_DEPS := python3 mmdebstrap
RELEASE_TREE_DEPS = $(BUILD_DEPS) libgtest-dev

FUZZ_DEPS = $(BUILD_DEPS) clang-$(CLANG) libclang-rt-$(CLANG)-dev
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := head_parser allowlist upstream_request request_reader daemon_response response_parser

# ARCH: the Debian architecture the release build, the package and the image are for; this machine's
# by default. Another one is cross-compiled into build/ARCH/ with the cross compiler and ARCH's
# libraries installed beside this machine's (multiarch); its programs run here under an emulator.
HOST_ARCH := $(shell dpkg --print-architecture)
ARCH ?= $(HOST_ARCH)
CROSS := $(filter-out $(HOST_ARCH),$(ARCH))
ifeq ($(CROSS),)
OUT := build
else
OUT := build/$(CROSS)
CROSS_DEPS := $(call cross_deps,$(CROSS))
# What debhelper hands CMake for a cross build, so that the image's binary is built as the package's.
CROSS_CMAKE = -DCMAKE_SYSTEM_NAME=Linux \
	-DCMAKE_SYSTEM_PROCESSOR=$$(dpkg-architecture -a$(CROSS) -qDEB_HOST_GNU_CPU 2>/dev/null) \
	-DCMAKE_CXX_COMPILER=$$(dpkg-architecture -a$(CROSS) -qDEB_HOST_GNU_TYPE 2>/dev/null)-g++
EMULATOR = $$(scripts/fetch-emulator $(CROSS) $(OUT)/emulator)
endif

.PHONY: run test tsan build build-test bench bench-tools soak deps deps-test deps-deb install deb image fuzz clean \
	packages check-packages

deps:
	@scripts/install-deps $(BUILD_DEPS) $(CROSS_DEPS)

deps-test:
	@scripts/install-deps $(TEST_DEPS)

deps-deb:
	@scripts/install-deps $(DEB_DEPS) $(CROSS_DEPS)

build: deps
	@cmake -S . -B $(OUT)/release -DCMAKE_BUILD_TYPE=Release $(CROSS_CMAKE) >/dev/null
	@cmake --build $(OUT)/release --target sockward -j $(JOBS)

run: build
	exec ./$(OUT)/release/sockward

build-test: deps-test
	@cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOCKWARD_TESTS=ON -DSOCKWARD_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)

# Each list for each release: RELEASE, bound by foreach, is what the lists' variables follow.
packages:
	@$(foreach RELEASE,$(RELEASES),echo "make run, $(release_name_$(RELEASE)): $(BUILD_DEPS)";)
	@$(foreach RELEASE,$(RELEASES),echo "make test, $(release_name_$(RELEASE)): $(TEST_DEPS)";)
	@$(foreach RELEASE,$(RELEASES),echo "make test ARCH=arm64, $(release_name_$(RELEASE)), besides: $(filter-out $(TEST_DEPS),$(call cross_deps,arm64) $(CROSS_CHECK_DEPS) $(IMAGE_DEPS))";)
	@$(foreach RELEASE,$(RELEASES),echo "make test RELEASE=$(RELEASE): $(RELEASE_CHECK_DEPS), and in its tree: $(RELEASE_TREE_DEPS)";)

# Every list make packages prints is shown in docs/testing.md, and every list shown in it or in
# README.md (a line "make run: ...", "make test...: ...") is one that make packages prints.
check-packages:
	@lists=$$($(MAKE) -s --no-print-directory packages); status=0; \
	printf '%s\n' "$$lists" | while IFS= read -r line; do grep -qxF "$$line" docs/testing.md || \
	    { echo "docs/testing.md does not show: $$line"; exit 1; }; done || status=1; \
	grep -hE '^make (run|test)[^:]*: ' README.md docs/testing.md | while IFS= read -r line; do \
	    printf '%s\n' "$$lists" | grep -qxF "$$line" || { echo "not the Makefile's list: $$line"; exit 1; }; \
	done || status=1; \
	[ $$status -eq 0 ] || echo "the package lists shown are those make packages prints, from the Makefile"; \
	exit $$status

test: check-packages

ifneq ($(OTHER_RELEASE),)
ifneq ($(filter-out test packages check-packages,$(MAKECMDGOALS)),)
$(error RELEASE=$(RELEASE) is for make test, which runs the suites in a fresh tree of that release)
endif
test:
	@scripts/install-deps $(RELEASE_CHECK_DEPS)
	tests/release/run.sh $(RELEASE) "$(RELEASE_TREE_DEPS)" $(JOBS)
else ifeq ($(CROSS),)
test: build-test
	@echo "the suites below run on $(release_name_$(RELEASE)) ($(RELEASE))"
	@# ctest shows no output of a skipped suite: its one line saying why is repeated at the end.
	cd build/test && { ctest --output-on-failure; status=$$?; \
	    grep -h '^SKIPPED' Testing/Temporary/LastTest.log; exit $$status; }
else
# The package and the image built as make deb and make image build them, then checked here
# (tests/cross); skipped with one line where the cross packages cannot be installed.
test: build-test
	@scripts/install-deps $(DEB_DEPS) $(CROSS_DEPS) $(CROSS_CHECK_DEPS) || \
	    { echo "SKIPPED: $(CROSS) build: its cross packages cannot be installed here"; exit 0; }; \
	$(MAKE) --no-print-directory deb image ARCH=$(CROSS) && \
	tests/cross/run.sh $(CROSS) $(OUT) build/test/test_main "$(EMULATOR)"
endif

tsan: deps
	@scripts/install-deps libgtest-dev $(HOST_CHECK_DEPS)
	@cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOCKWARD_TESTS=ON -DSOCKWARD_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	scripts/run-tsan build/tsan

install: deps
	@cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --build build/release --target sockward manual_page -j $(JOBS)
	DESTDIR=$(DESTDIR) cmake --install build/release

deb: deps-deb
	scripts/build-deb $(OUT)/deb $(JOBS) $(CROSS)

image: build
	@cmake --build $(OUT)/release --target sockward-healthcheck -j $(JOBS)
	@scripts/install-deps $(IMAGE_DEPS)
	scripts/build-image $(if $(CROSS),--emulator "$(EMULATOR) -L /") $(OUT)/release/sockward \
	    $(OUT)/release/sockward-healthcheck $(OUT)/image/sockward.tar

bench-tools: deps
	@scripts/install-deps $(BENCH_DEPS)
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DSOCKWARD_BENCH=ON >/dev/null
	@cmake --build build/bench --target bench_parse sockward_fake_daemon sockward_load sockward_bare_relay sockward_heap_count -j $(JOBS)

# The peers measured beside the service (bench/peers), each skipped with one line if not installable.
bench: build bench-tools
	@bench/peers/install haproxy nginx
	./build/bench/bench_parse
	/usr/bin/python3 bench/bench.py --tools build/bench --new build/release/sockward $(if $(BASELINE),--baseline $(BASELINE))

soak: build bench-tools
	/usr/bin/python3 bench/soak.py --tools build/bench --service build/release/sockward

fuzz:
	@scripts/install-deps $(FUZZ_DEPS)
	@CC=clang-$(CLANG) CXX=clang++-$(CLANG) cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOCKWARD_FUZZ=ON >/dev/null
	@cmake --build build/fuzz --target $(FUZZ_TARGETS:%=fuzz_%) -j $(JOBS)
	@fuzz/run.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
