# Quick start: `make run` runs the gateway in the foreground, `make test`
# builds the test configuration and runs every test (the fuzz programs too,
# briefly, the threaded tests under ThreadSanitizer, and the memory tests
# against the release program), `make fuzz` fuzzes
# each codec for longer. All install what is missing first.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan
FUZZ_RUNS ?= 200000
RUN_ARGS ?= --interactive

.PHONY: all deps build build-test build-fuzz build-tsan run test fuzz bench clean

all: build

deps:
	@./scripts/install-deps.sh

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKWQ_BUILD_TESTS=OFF

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKWQ_SANITIZE=ON -DKWQ_BUILD_TESTS=ON \
	  -DKWQ_FUZZ_BUILD_DIR=$(abspath $(FUZZ_DIR)) -DKWQ_TSAN_BUILD_DIR=$(abspath $(TSAN_DIR)) \
	  -DKWQ_RELEASE_BUILD_DIR=$(abspath $(RELEASE_DIR))

# The test programs of tests/TsanTests.cmake with ThreadSanitizer.
$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKWQ_TSAN=ON -DKWQ_BUILD_TESTS=ON

# The fuzz programs: clang, libFuzzer, ASan and UBSan.
$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKWQ_BUILD_TESTS=OFF -DKWQ_BUILD_FUZZ=ON

build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-test: deps $(TEST_DIR)/build.ninja
	@grep -q '^KWQ_FUZZ_BUILD_DIR:PATH=/' $(TEST_DIR)/CMakeCache.txt || \
	  cmake -S . -B $(TEST_DIR) -DKWQ_FUZZ_BUILD_DIR=$(abspath $(FUZZ_DIR))
	@grep -q '^KWQ_TSAN_BUILD_DIR:PATH=/' $(TEST_DIR)/CMakeCache.txt || \
	  cmake -S . -B $(TEST_DIR) -DKWQ_TSAN_BUILD_DIR=$(abspath $(TSAN_DIR))
	@grep -q '^KWQ_RELEASE_BUILD_DIR:PATH=/' $(TEST_DIR)/CMakeCache.txt || \
	  cmake -S . -B $(TEST_DIR) -DKWQ_RELEASE_BUILD_DIR=$(abspath $(RELEASE_DIR))
	cmake --build $(TEST_DIR) -j $(JOBS)

build-tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target tsan_tests

build-fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers

run: build
	cd $(RELEASE_DIR) && ./src/service/KwqTSGateway $(RUN_ARGS)

test: build build-test build-fuzz build-tsan
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Each fuzz program for FUZZ_RUNS inputs; what it finds new is kept in
# build/fuzz/corpus/<name>, failing inputs in build/fuzz/artifacts.
fuzz: build-fuzz
	@set -e; for src in fuzz/*.cpp; do \
	  name=$$(basename $$src .cpp); mkdir -p $(FUZZ_DIR)/corpus/$$name $(FUZZ_DIR)/artifacts; \
	  echo "== fuzz_$$name"; \
	  $(FUZZ_DIR)/fuzz/fuzz_$$name -runs=$(FUZZ_RUNS) -max_len=4096 -timeout=60 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/fuzz_$$name- $(FUZZ_DIR)/corpus/$$name fuzz/corpus/$$name; \
	done

# The benchmarks in the release configuration, never part of the tests: the
# codec benchmarks and the relay benchmark, which runs the gateway program and
# prints one table (about 11 minutes; BENCH_LONG=1 runs its trickle of 2000
# tunnels for 10 minutes instead of 1).
bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKWQ_BUILD_TESTS=OFF -DKWQ_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	for b in $(BENCH_DIR)/bench/*_bench; do $$b; done

clean:
	rm -rf build
