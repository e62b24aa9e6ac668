# Thin wrapper around CMake; see README.md.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
MAKEFLAGS += --no-print-directory
# The clang++ build: the program and its tests with warnings as errors, and the fuzz targets.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300

INSTALL_DEPS ?= scripts/install-deps
# Where scripts/install-deps writes apt's output; it is shown only when installing fails.
INSTALL_LOG ?= $(BUILD_DIR)/install.log
# Where `make run` writes what the build said; it is shown only when the build fails.
BUILD_LOG ?= $(BUILD_DIR)/build.log

# A path as one shell word, whatever it holds (spaces, quotes): 'it'\''s' for it's.
quote = '$(subst ','\'',$(1))'
configure_command = cmake -S . -B $(call quote,$(BUILD_DIR)) \
  $(call quote,-DCMAKE_INSTALL_PREFIX=$(PREFIX)) $(CMAKE_FLAGS)
# A build with the tests needs the whole set of packages, the program alone only its own.
BUILD_DEPS = $(if $(findstring KLEVARIN_TESTS=ON,$(CMAKE_FLAGS)),test,run)

.PHONY: all configure build run test demo bench install package clean

all: build

# Each target asks for the packages it needs and no more: a player who only wants to play, see
# the demo or install the program gets no test tools.
DEPS_SETS = run demo package test
.PHONY: $(addprefix deps-,$(DEPS_SETS))
$(addprefix deps-,$(DEPS_SETS)): deps-%:
	@INSTALL_LOG=$(call quote,$(INSTALL_LOG)) $(call quote,$(INSTALL_DEPS)) $*

configure: deps-$(BUILD_DEPS)
	@$(configure_command) >/dev/null

build: configure
	@cmake --build $(call quote,$(BUILD_DIR)) -j2

# For a player: only the packages and the one target that playing needs, and one line in place
# of the build's own output, which goes to BUILD_LOG and is shown when the build fails. The run
# ends as the program does: a program that ends with its own message (end of input, a failed
# request) ends it without make's error line, which would only repeat it; a crash still shows.
run: deps-run
	@echo 'klevarin をビルドしています…'
	@mkdir -p $(call quote,$(BUILD_DIR)) && \
	{ $(configure_command) && cmake --build $(call quote,$(BUILD_DIR)) --target klevarin -j2; } \
	  >$(call quote,$(BUILD_LOG)) 2>&1 || { \
	  tail -n 40 $(call quote,$(BUILD_LOG)); \
	  echo 'ビルドに失敗しました。上はその記録の終わりです。全体はこのファイルにあります:' \
	    $(call quote,$(BUILD_LOG)); \
	  exit 1; } >&2
	@$(call quote,$(BUILD_DIR)/klevarin) || [ $$? -lt 128 ]

# The C++ sources that follow .clang-format, which `make test` checks last.
FORMATTED_SOURCES = $(wildcard src/*.cpp src/*.h fuzz/*.cpp fuzz/*.h bench/*.cpp)

# Every test runs twice: on the build that `make run` starts, and on one with AddressSanitizer
# and UndefinedBehaviorSanitizer, so memory errors and undefined behaviour fail the run. In
# between, everything builds with clang++ too, warnings as errors. Last, the formatting is checked.
test: deps-test
	@$(configure_command) -DKLEVARIN_TESTS=ON >/dev/null
	@cmake --build $(call quote,$(BUILD_DIR)) -j2
	@cd $(call quote,$(BUILD_DIR)) && ctest --output-on-failure -j2
	@$(MAKE) fuzz-build
	@cmake -S . -B $(call quote,$(SANITIZE_DIR)) -DCMAKE_BUILD_TYPE=Debug -DKLEVARIN_SANITIZE=ON \
	  -DKLEVARIN_TESTS=ON >/dev/null
	@cmake --build $(call quote,$(SANITIZE_DIR)) -j2
	@cd $(call quote,$(SANITIZE_DIR)) && ctest --output-on-failure -j2
	@clang-format --dry-run -Werror $(FORMATTED_SOURCES)

demo: deps-demo build
	@python3 tests/demo.py $(call quote,$(BUILD_DIR)/klevarin)

bench: deps-test build
	@python3 bench/startup.py $(call quote,$(BUILD_DIR)/klevarin)
	@$(call quote,$(BUILD_DIR)/klevarin_text_bench)
	@python3 bench/long_lines.py $(call quote,$(BUILD_DIR)/klevarin)
	@python3 bench/streamed_replies.py $(call quote,$(BUILD_DIR)/klevarin)

# Builds with clang++, AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer, then runs each
# fuzz target for FUZZ_SECONDS. See HACKING.md.
.PHONY: fuzz fuzz-build
fuzz-build: deps-test
	@cmake -S . -B $(call quote,$(FUZZ_DIR)) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-Werror \
	  -DKLEVARIN_SANITIZE=ON -DKLEVARIN_FUZZ=ON -DKLEVARIN_TESTS=ON >/dev/null
	@cmake --build $(call quote,$(FUZZ_DIR)) -j2

fuzz: fuzz-build
	@fuzz/run-fuzzers $(call quote,$(FUZZ_DIR)) $(call quote,$(FUZZ_SECONDS))

install: build
	@cmake --install $(call quote,$(BUILD_DIR)) --prefix $(call quote,$(PREFIX))

package: deps-package build
	@cd $(call quote,$(BUILD_DIR)) && cpack -G DEB

clean:
	@rm -rf $(call quote,$(BUILD_DIR)) $(call quote,$(SANITIZE_DIR)) $(call quote,$(FUZZ_DIR))
