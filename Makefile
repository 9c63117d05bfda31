# The two entry points: `make run` serves the gateway, `make test` runs the tests.
# Both install what they need on a fresh Debian 12 machine first. `make demo` serves the gateway
# with three simulated phones (scripts/demo.sh).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ARGS ?=

.PHONY: all deps test-deps demo-deps configure build run demo test package format clean

all: build

deps:
	@scripts/install-deps.sh

# The browser tests' npm packages (tests/browser/node_modules) come from its lock file, installed
# again when the lock file is newer than the last install.
test-deps:
	@scripts/install-deps.sh --test
	@[ tests/browser/node_modules/.package-lock.json -nt tests/browser/package-lock.json ] || \
	  (cd tests/browser && npm ci --no-audit --no-fund)

demo-deps:
	@scripts/install-deps.sh --demo

configure:
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null

build: deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target telvane

run: build
	$(BUILD_DIR)/telvane $(ARGS)

demo: demo-deps build
	@scripts/demo.sh $(BUILD_DIR) $(ARGS)

test: test-deps configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The Debian package telvane_<version>_<arch>.deb in $(BUILD_DIR) (see "Install as a service").
package: build
	cd $(BUILD_DIR) && cpack -G DEB

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR)
