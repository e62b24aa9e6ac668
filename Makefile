# Thin wrapper around CMake; see README.md.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
MAKEFLAGS += --no-print-directory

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

demo: build
	@python3 tests/demo.py $(BUILD_DIR)/klevarin

bench: build
	@python3 bench/startup.py $(BUILD_DIR)/klevarin
	@python3 bench/long_lines.py $(BUILD_DIR)/klevarin

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	@cd $(BUILD_DIR) && cpack -G DEB

clean:
	@rm -rf $(BUILD_DIR) $(SANITIZE_DIR)
