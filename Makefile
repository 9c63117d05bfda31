# The two entry points: `make run` serves the gateway, `make test` runs the tests.
# Both install what they need on a fresh Debian 12 machine first. `make demo` serves the gateway
# with three simulated phones (scripts/demo.sh).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ARGS ?=
# The sanitizer builds of `make test` and the fuzzing build of `make fuzz`, beside $(BUILD_DIR).
ASAN_BUILD_DIR ?= $(BUILD_DIR)-asan
TSAN_BUILD_DIR ?= $(BUILD_DIR)-tsan
SANITIZE_BUILD_TYPE ?= Debug
FUZZ_BUILD_DIR ?= $(BUILD_DIR)-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
FUZZ_FLAGS ?=

.PHONY: all deps test-deps lint-deps demo-deps fuzz-deps configure build run demo test test-plain test-asan \
        test-tsan fuzz package format lint clean

all: build

deps:
	@scripts/install-deps.sh

# The browser tests' npm packages (tests/browser/node_modules) come from its lock file, installed
# again when the lock file is newer than the last install.
test-deps:
	@scripts/install-deps.sh --test
	@[ tests/browser/node_modules/.package-lock.json -nt tests/browser/package-lock.json ] || \
	  (cd tests/browser && npm ci --no-audit --no-fund)

lint-deps:
	@scripts/install-deps.sh --test

demo-deps:
	@scripts/install-deps.sh --demo

fuzz-deps:
	@scripts/install-deps.sh --fuzz

configure:
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target telvane

run: build
	$(BUILD_DIR)/telvane $(ARGS)

demo: demo-deps build
	@scripts/demo.sh $(BUILD_DIR) $(ARGS)

# The whole suite, then the C++ tests again built with AddressSanitizer and UndefinedBehavior-
# Sanitizer, then those where threads meet built with ThreadSanitizer (tests/CMakeLists.txt); any
# sanitizer report fails the run (scripts/sanitizer-tests.sh). Each of the three also runs on its own.
test: test-deps
	@$(MAKE) --no-print-directory test-plain
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan

test-plain: test-deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan: test-deps
	@cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=$(SANITIZE_BUILD_TYPE) \
	  -DTELVANE_SANITIZE=address,undefined,float-cast-overflow $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	scripts/sanitizer-tests.sh asan $(ASAN_BUILD_DIR) $(JOBS)

test-tsan: test-deps
	@cmake -S . -B $(TSAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=$(SANITIZE_BUILD_TYPE) -DTELVANE_SANITIZE=thread \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	scripts/sanitizer-tests.sh tsan $(TSAN_BUILD_DIR) $(JOBS)

# Each fuzz target for FUZZ_SECONDS, built with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (fuzz/README.md). FUZZ_FLAGS go to libFuzzer, e.g. FUZZ_FLAGS=-fork=3.
fuzz: fuzz-deps
	@cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTELVANE_TESTS=OFF -DTELVANE_FUZZ=ON -DTELVANE_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzzers
	scripts/fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS) -- $(FUZZ_FLAGS)

# The Debian package telvane_<version>_<arch>.deb in $(BUILD_DIR) (see "Install as a service").
package: build
	cd $(BUILD_DIR) && cpack -G DEB

# clang-tidy with the checks of .clang-tidy over src/, every finding an error. The build folder's
# compile_commands.json says how each file is compiled.
lint: deps lint-deps configure
	run-clang-tidy -p $(BUILD_DIR) -j $(JOBS) -quiet '^$(CURDIR)/src/'

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR) $(FUZZ_BUILD_DIR)
