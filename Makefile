# Thin wrapper around CMake; see README.md.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
MAKEFLAGS += --no-print-directory
# The clang++ build: the program and its tests with warnings as errors, and the fuzz targets.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run test demo bench install package clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j2

run: build
	@$(BUILD_DIR)/klevarin

# Every test runs twice: on the build that `make run` starts, and on one with AddressSanitizer
# and UndefinedBehaviorSanitizer, so memory errors and undefined behaviour fail the run.
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j2
	@cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=Debug -DKLEVARIN_SANITIZE=ON >/dev/null
	@cmake --build $(SANITIZE_DIR) -j2
	@cd $(SANITIZE_DIR) && ctest --output-on-failure -j2
	@$(MAKE) fuzz-build

demo: build
	@python3 tests/demo.py $(BUILD_DIR)/klevarin

bench: build
	@python3 bench/startup.py $(BUILD_DIR)/klevarin

# Builds with clang++, AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer, then runs each
# fuzz target for FUZZ_SECONDS. See HACKING.md.
.PHONY: fuzz fuzz-build
fuzz-build: deps
	@cmake -S . -B "$(FUZZ_DIR)" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-Werror \
	  -DKLEVARIN_SANITIZE=ON -DKLEVARIN_FUZZ=ON >/dev/null
	@cmake --build "$(FUZZ_DIR)" -j2

fuzz: fuzz-build
	@fuzz/run-fuzzers "$(FUZZ_DIR)" "$(FUZZ_SECONDS)"

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	@cd $(BUILD_DIR) && cpack -G DEB

clean:
	@rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
