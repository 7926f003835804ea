# The two commands of the README, plus helpers. Everything else is CMake.
BUILD      ?= build
BUILD_TYPE ?= Release
JOBS       ?= $(shell nproc)
# WERROR=ON turns warnings in the project's own code into errors (CI sets it).
WERROR     ?= OFF
CONFIGURE   = -DUSERS_WERROR=$(WERROR)

# cmake --build runs make below this one; its directory lines are noise.
MAKEFLAGS += --no-print-directory

.PHONY: run test build deps asan fuzz bench clean

run: build
	$(BUILD)/cmd/main/users-server

test: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CONFIGURE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CONFIGURE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target users_server

deps:
	@scripts/install-deps

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DUSERS_SANITIZE=ON $(CONFIGURE) >/dev/null
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# Fuzz targets (clang, libFuzzer); FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps --fuzz
	CXX=clang++-16 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUSERS_FUZZ=ON -DUSERS_TESTS=OFF $(CONFIGURE) >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	fuzz/run build-fuzz $(FUZZ_SECONDS)

# Load benchmark of the service with wrk; BENCH_ARGS go to bench/run (e.g. --duration 5).
BENCH_ARGS ?=
bench:
	@scripts/install-deps --bench
	bench/run $(BENCH_ARGS)

clean:
	rm -rf build build-asan build-fuzz
