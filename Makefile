# The two commands an operator or developer needs: `make run` and `make test`.
# Each installs what is missing, configures, builds, then does its job.
# `make bench` measures the step timing (a few minutes; loads every core for
# part of it); it is never part of `make test`.

BUILD_DIR ?= build
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all run test test-asan test-tsan bench build configure deps-build deps-run deps-test clean \
        package package-check screenshot

all: build

deps-build:
	@tools/install-deps.sh build

deps-run:
	@tools/install-deps.sh build run

deps-test:
	@tools/install-deps.sh build test vm package

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)

configure: $(BUILD_DIR)/CMakeCache.txt

build: deps-build configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# With no display (an ssh session, a CI machine) the window runs on a virtual
# X server, which is enough to try a move on the simulated port.
run: deps-run configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target trevask
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	    $(BUILD_DIR)/trevask; \
	else \
	    echo "make run: no display found; running Trevask on a virtual X server (xvfb-run)"; \
	    xvfb-run -a $(BUILD_DIR)/trevask; \
	fi

test: deps-test configure
	cmake --build $(BUILD_DIR) -j $(JOBS)
	QT_QPA_PLATFORM=offscreen ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The Debian package, trevask_<version>_amd64.deb, in the build tree.
package: build
	@tools/install-deps.sh package
	cd $(BUILD_DIR) && cpack
	@echo "package: $$(ls -t $(BUILD_DIR)/trevask_*_amd64.deb | head -n 1)"

# Installs the package with apt-get into a fresh Debian root (made once with
# debootstrap and kept in the build tree), starts it on a virtual X server
# and takes a picture of its window. Slower than `make test`; run before a
# release.
package-check: package
	@tools/install-deps.sh package-check screenshot
	tools/package-check.sh $(BUILD_DIR)

# The README's picture, from the program in the build tree.
screenshot: deps-build configure
	@tools/install-deps.sh screenshot
	cmake --build $(BUILD_DIR) -j $(JOBS) --target trevask
	tools/screenshot.sh docs/trevask.png

# The same suite under sanitizers, each in a build dir of its own: address +
# undefined behaviour, and threads (the timers' worker/main hand-over). Tests
# of an emulated PC, of packaging or of a consumer build run none of our code
# in-process and are left out. The lifecycle runs, which take real time, are
# cut down; none is skipped, and the randomized scenarios run at full size.
SANITIZED_COUNTS = TREVASK_LIFECYCLE_WINDOWS=300 TREVASK_LIFECYCLE_TIMERS=400
SANITIZED_CTEST = QT_QPA_PLATFORM=offscreen $(SANITIZED_COUNTS) \
	ctest --output-on-failure -j $(JOBS) -LE 'emulated-pc|package|build'

test-asan: deps-test
	cmake -S . -B build-asan -DTREVASK_SANITIZE=address,undefined $(CMAKE_ARGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(SANITIZED_CTEST) --test-dir build-asan

test-tsan: deps-test
	cmake -S . -B build-tsan -DTREVASK_SANITIZE=thread $(CMAKE_ARGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	$(SANITIZED_CTEST) --test-dir build-tsan

bench: deps-build configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target trevask_bench trevask_startup_probe
	$(BUILD_DIR)/bench/trevask_bench

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
