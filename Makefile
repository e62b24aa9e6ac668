# Thin wrapper around CMake; see README.md.
BUILD_DIR ?= build
PREFIX ?= /usr/local
CMAKE_FLAGS ?=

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

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j2

demo: build
	@python3 tests/demo.py $(BUILD_DIR)/klevarin

bench: build
	@python3 bench/startup.py $(BUILD_DIR)/klevarin

install: build
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	@cd $(BUILD_DIR) && cpack -G DEB

clean:
	@rm -rf $(BUILD_DIR)
