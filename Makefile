# The two commands of the README:
#   make run    set up what is missing, build, run mindloft on the example vault
#   make test   set up what is missing, build, run every test
# SAN=1 builds into build-san with AddressSanitizer and UBSan; SAN=thread with ThreadSanitizer.

SAN ?=
JOBS ?= $(shell nproc)
ifeq ($(SAN),)
  BUILD ?= build
  CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
else ifeq ($(SAN),thread)
  BUILD ?= build-tsan
  CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug -DMINDLOFT_SANITIZE=thread
else
  BUILD ?= build-san
  CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug -DMINDLOFT_SANITIZE=address
endif

.PHONY: setup configure build run test clean bench

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-example $(BUILD)

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

clean:
	rm -rf build build-san build-tsan

# Runs every benchmark program, each printing its figures, then the web interface's.
bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$(basename $$b)"; $$b; done
	@echo "== web markdown" && cd apps/desktop/web && npm run --silent bench
