# make run: build optimised and run the service (environment passed through)
# make test: build with sanitizers and run every test
# make fuzz FUZZ_SECONDS=N: build the libFuzzer targets with clang and run each for N seconds
JOBS ?= $(shell nproc)
BUILD_DEPS := cmake make g++ libboost1.81-dev libboost-url1.81-dev
TEST_DEPS := $(BUILD_DEPS) libgtest-dev docker.io busybox-static python3-docker curl
FUZZ_DEPS := $(BUILD_DEPS) clang-14 libclang-rt-14-dev
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := head_parser allowlist upstream_request

.PHONY: run test build build-test bench fuzz deps deps-test clean

deps:
	@scripts/install-deps $(BUILD_DEPS)

deps-test:
	@scripts/install-deps $(TEST_DEPS)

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

bench: deps
	@scripts/install-deps libbenchmark-dev
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DSOCKWARD_BENCH=ON >/dev/null
	@cmake --build build/bench --target bench_parse -j $(JOBS)
	./build/bench/bench_parse

fuzz:
	@scripts/install-deps $(FUZZ_DEPS)
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOCKWARD_FUZZ=ON >/dev/null
	@cmake --build build/fuzz --target $(FUZZ_TARGETS:%=fuzz_%) -j $(JOBS)
	@fuzz/run.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
