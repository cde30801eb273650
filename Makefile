# The two commands of the README: `make demo` and `make test`.
# The community window's engine: WebKit (the default) or WebEngine, each in a build folder of
# its own (`make demo ENGINE=WebEngine`).
# QT=6 builds on Qt 6, in build-qt6, with WebEngine (QtWebKit has no Qt 6 version).
QT ?= 5
ifeq ($(QT),6)
ENGINE = WebEngine
BUILD ?= build-qt6
endif
ENGINE ?= WebKit
ifeq ($(ENGINE),WebKit)
BUILD ?= build
else
BUILD ?= build-$(shell echo $(ENGINE) | tr A-Z a-z)
endif
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-engine test-sanitize demo bench clean format check-format check-tidy \
	fuzz-build fuzz fuzz-smoke install package check-install

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHIVORA_WEB_ENGINE=$(ENGINE) -DHIVORA_QT_MAJOR=$(QT) \
	    $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The whole suite against each engine in turn, each in its own build folder; an ENGINE given
# on the command line tests that one only.
ifeq ($(QT),6)
TEST_ENGINES ?= WebEngine
else ifeq ($(origin ENGINE),command line)
TEST_ENGINES ?= $(ENGINE)
else
TEST_ENGINES ?= WebKit WebEngine
endif

test:
	@for engine in $(TEST_ENGINES); do $(MAKE) --no-print-directory test-engine ENGINE=$$engine || exit 1; done

test-engine: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, on WebKit only:
# a second sanitized tree would not fit in CI's time.
# Leak checking is off: Qt's own libraries keep process-lifetime allocations it would report.
test-sanitize:
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	    $(MAKE) test ENGINE=WebKit BUILD=build-sanitize CMAKE_FLAGS=-DHIVORA_SANITIZE=ON

# The libFuzzer targets of fuzz/, built with clang in a tree of their own. `make fuzz` runs each
# for FUZZ_TIME seconds, FUZZ_JOBS at a time; `make fuzz-smoke` is CI's short run.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 600
FUZZ_JOBS ?= $(JOBS)

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	    -DHIVORA_FUZZ=ON -DHIVORA_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target hivora_fuzzers

fuzz: fuzz-build
	FUZZ_TIME=$(FUZZ_TIME) FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run $(FUZZ_BUILD)

fuzz-smoke: fuzz-build
	FUZZ_TIME=60 FUZZ_JOBS=2 fuzz/run $(FUZZ_BUILD)

demo: build
	scripts/demo $(BUILD)

bench: build
	bench/run $(BUILD)

# A host installation in PREFIX, the packages (.tar.gz, .deb) in BUILD/packages, and CI's check
# of both (scripts/check-install).
PREFIX ?= $(BUILD)/install

install: build
	cmake --install $(BUILD) --prefix $(abspath $(PREFIX))

package: build
	cd $(BUILD) && cpack -B packages

check-install: build
	scripts/check-install $(BUILD)

# Style and static checks; `make format` rewrites the sources to .clang-format.
format:
	scripts/check-format --fix

check-format:
	scripts/check-format

check-tidy: build
	JOBS=$(JOBS) scripts/check-tidy $(BUILD)

clean:
	rm -rf build build-webengine build-qt6 build-sanitize $(FUZZ_BUILD)
