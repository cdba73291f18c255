# make run: build optimised and run the service (environment passed through)
# make test: build with sanitizers and run every test
# make tsan: build the tests with ThreadSanitizer and run all but the Docker one
JOBS ?= $(shell nproc)
BUILD_DEPS := cmake make g++ libboost1.81-dev libboost-url1.81-dev
TEST_DEPS := $(BUILD_DEPS) libgtest-dev docker.io busybox-static python3-docker curl

.PHONY: run test tsan build build-test bench deps deps-test clean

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

tsan: deps
	@scripts/install-deps libgtest-dev
	@cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOCKWARD_TESTS=ON -DSOCKWARD_TSAN=ON >/dev/null
	@cmake --build build/tsan -j $(JOBS)
	scripts/run-tsan build/tsan

bench: deps
	@scripts/install-deps libbenchmark-dev
	@cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DSOCKWARD_BENCH=ON >/dev/null
	@cmake --build build/bench --target bench_parse -j $(JOBS)
	./build/bench/bench_parse

clean:
	rm -rf build
