# The two commands of the README, plus helpers (`make help` lists them). Everything else is CMake.
BUILD      ?= build
BUILD_TYPE ?= Release
JOBS       ?= $(shell nproc)
# WERROR=ON turns warnings in the project's own code into errors (CI sets it).
WERROR     ?= OFF
CONFIGURE   = -DUSERS_WERROR=$(WERROR)

# cmake --build runs make below this one; its directory lines are noise.
MAKEFLAGS += --no-print-directory

.DEFAULT_GOAL := run
.PHONY: help run test faults build deps deps-test asan fuzz bench package install clean

help:
	@echo "make run      build (Release) and run the server in the current directory"
	@echo "make test     install missing packages, build, run every test (ctest) but the fault runs"
	@echo "make faults   the fault runs: partitions, kills, freezes of the failover formation (FAULT_ROUNDS)"
	@echo "make build    build the server only: \$$(BUILD)/cmd/main/users-server"
	@echo "make asan     the test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
	@echo "make fuzz     fuzz targets for FUZZ_SECONDS each (default 60; clang)"
	@echo "make bench    load benchmark (wrk): requests/s and memory per idle connection"
	@echo "make package  the Debian packages: \$$(BUILD)/packages/users-server{,-pg}_<version>_<arch>.deb"
	@echo "make install  install under PREFIX (default /usr/local): binary, systemd unit, docs"
	@echo "make deps     install the missing Debian packages the build needs (deps-test: and the tests)"
	@echo "make clean    remove the build folders"
	@echo "Variables: BUILD=$(BUILD) BUILD_TYPE=$(BUILD_TYPE) JOBS=$(JOBS) PREFIX=$(PREFIX)"

run: build
	$(BUILD)/cmd/main/users-server

test: deps-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CONFIGURE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE faults

# The fault runs (label faults) alone: partitions, kills and freezes of the failover formation
# while clients run, each history checked; a minute or two each. FAULT_ROUNDS runs every fault
# that many times.
FAULT_ROUNDS ?= 1
faults: deps-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CONFIGURE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target fault_test
	USERS_FAULT_ROUNDS=$(FAULT_ROUNDS) tests/e2e/private-net $(BUILD)/tests/faults/fault_test

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CONFIGURE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target users_server users_server_pg

deps:
	@scripts/install-deps

deps-test:
	@scripts/install-deps --test

# The test suite under AddressSanitizer and UndefinedBehaviorSanitizer; the fault runs (label
# `faults`: minutes of load on a failover formation) only in the Release suite.
asan: deps-test
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DUSERS_SANITIZE=ON $(CONFIGURE) >/dev/null
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE faults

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

# The .deb files of `cmake --install` (users-server, users-server-pg), made by CPack.
package: build
	@scripts/install-deps --package
	cmake --build $(BUILD) -j $(JOBS) --target package

PREFIX ?= /usr/local
install: build
	cmake --build $(BUILD) -j $(JOBS) --target packaging_docs
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build build-asan build-fuzz
