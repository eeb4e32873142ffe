# The two commands an operator or developer needs: `make run` and `make test`.
# Each installs what is missing, configures, builds, then does its job.
# `make bench` measures the step timing (a few minutes; loads every core for
# part of it); it is never part of `make test`.

BUILD_DIR ?= build
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all run test bench build configure deps-build deps-run deps-test clean

all: build

deps-build:
	@tools/install-deps.sh build

deps-run:
	@tools/install-deps.sh build run

deps-test:
	@tools/install-deps.sh build test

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

bench: deps-build configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target trevask_bench trevask_startup_probe
	$(BUILD_DIR)/bench/trevask_bench

clean:
	rm -rf $(BUILD_DIR)
