# The two commands an operator or developer needs: `make run` and `make test`.
# Each installs what is missing for its own job (asked for once, up front),
# configures, builds, then does its job. `make run` needs no test framework:
# its build tree is configured without the tests until `make test` asks for
# them. A step that failed (a missing package, a stopped configure) is done
# again by the next command; nothing needs `make clean`.
# `make bench` measures the step timing (a few minutes; loads every core for
# part of it); it is never part of `make test`, which only builds it so that
# it keeps compiling. `make run`, `make build` and `make package` build no
# bench.

# Root in a clone another user owns (`sudo make test` after that user's own
# `make test`) builds in trees of its own, build-root, build-root-asan and
# build-root-tsan, and writes nothing into the owner's: a file root made in
# build/ is one the owner's next command can neither rebuild nor remove.
# However root's command ends (a failed test, Ctrl+C), the owner's trees stay
# as the owner left them. Root in a clone of its own (CI) uses build/.
ifeq ($(shell id -u),0)
ifneq ($(shell stat -c %u $(CURDIR)),0)
TREE_PREFIX := build-root
endif
endif
TREE_PREFIX ?= build
BUILD_DIR ?= $(TREE_PREFIX)
ASAN_DIR  = $(TREE_PREFIX)-asan
TSAN_DIR  = $(TREE_PREFIX)-tsan
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

# Nested makes (CMake's own) name no directories they enter.
MAKEFLAGS += --no-print-directory

DEPS      = tools/install-deps.sh --log $(BUILD_DIR)/install-deps.log
# Missing packages are no failure of make's: tools/install-deps.sh has
# printed the one line to run, and make's own "make: *** [...] Error 1"
# under it read as a broken build. Stopped as Ctrl+C stops it, make prints
# nothing more and still exits non-zero (130). The recipe's shell is make's
# child, so $$PPID is make; should the signal not reach it, the recipe fails
# as any other would. The shell outlives the signal by a moment: make, still
# waiting for it, then reaps it inside its handler; a child gone first could
# be reaped twice ("make: *** wait: No child processes").
STOP_QUIETLY = { kill -INT $$PPID && sleep 0.5 && exit 0; exit 1; }
CONFIGURE = tools/configure.sh $(BUILD_DIR)
BUILD     = cmake --build $(BUILD_DIR) -j $(JOBS)

.PHONY: all run test test-asan test-tsan bench build configure deps-build deps-run deps-test \
        deps-package deps-package-check deps-screenshot clean package package-check screenshot

all: build

# What each command installs. Testing includes running: the package test
# opens the window as a desktop would.
deps-build:
	@$(DEPS) build || $(STOP_QUIETLY)
deps-run:
	@$(DEPS) build run || $(STOP_QUIETLY)
deps-test:
	@$(DEPS) build run test vm package package-test || $(STOP_QUIETLY)
deps-package:
	@$(DEPS) build package || $(STOP_QUIETLY)
deps-package-check:
	@$(DEPS) build package package-check screenshot || $(STOP_QUIETLY)
deps-screenshot:
	@$(DEPS) build screenshot || $(STOP_QUIETLY)

configure: deps-build
	@$(CONFIGURE) no-tests $(CMAKE_ARGS)

build: configure
	@$(BUILD)

# With no display (an ssh session, a CI machine) the window runs on a virtual
# X server, which is enough to try a move on the simulated port. Ctrl+C is
# how a window started from a terminal is ended, as closing it is: the 130
# it leaves ends make quietly, as any Ctrl+C here does; any other failure
# of the program is make's failure. Ctrl+C reaches the recipe's shell too,
# which would die of it and have make print "Interrupt": a trap that does
# nothing keeps it (an ignored signal would be ignored by the window too).
run: deps-run
	@$(CONFIGURE) no-tests $(CMAKE_ARGS)
	@$(BUILD) --target trevask
	@trap : INT; tools/run-window.sh $(BUILD_DIR)/trevask || \
		{ status=$$?; [ $$status -eq 130 ] || exit $$status; $(STOP_QUIETLY); }

# The emulated-PC test's kernel is fetched before the tests, so that its one
# line about the download shows (ctest shows only a failing test's output).
test: deps-test
	@$(CONFIGURE) tests $(CMAKE_ARGS)
	@$(BUILD)
	@tools/vm/fetch-kernel.sh --quiet --fallback $(BUILD_DIR)/tests/vm/emulated-pc/kernel >/dev/null || true
	@QT_QPA_PLATFORM=offscreen tools/run-tests.sh $(BUILD_DIR) -j $(JOBS)

# The Debian package, trevask_<version>_amd64.deb, in the build tree.
package: deps-package
	@$(CONFIGURE) no-tests $(CMAKE_ARGS)
	@$(BUILD)
	@cd $(BUILD_DIR) && cpack
	@echo "package: $$(ls -t $(BUILD_DIR)/trevask_*_amd64.deb | head -n 1)"

# Installs the package with apt-get into a fresh Debian root (made once with
# debootstrap and kept in the build tree), starts it on a virtual X server
# and takes a picture of its window. Slower than `make test`; run before a
# release.
package-check: deps-package-check
	@$(MAKE) package
	tools/package-check.sh $(BUILD_DIR)

# The README's picture, from the program in the build tree.
screenshot: deps-screenshot
	@$(CONFIGURE) no-tests $(CMAKE_ARGS)
	@$(BUILD) --target trevask
	tools/screenshot.sh docs/trevask.png

# The same suite under sanitizers, each in a build dir of its own: address +
# undefined behaviour, and threads (the timers' worker/main hand-over). Tests
# of an emulated PC, of packaging, of a consumer build or of the tools/
# scripts run none of our code in-process and are left out. The lifecycle runs, which take real time, are
# cut down; none is skipped, and the randomized scenarios run at full size.
SANITIZED_COUNTS = TREVASK_LIFECYCLE_WINDOWS=300 TREVASK_LIFECYCLE_TIMERS=400
SANITIZED_TESTS = QT_QPA_PLATFORM=offscreen $(SANITIZED_COUNTS) \
	tools/run-tests.sh

test-asan: deps-test
	@tools/configure.sh $(ASAN_DIR) tests -DTREVASK_SANITIZE=address,undefined $(CMAKE_ARGS)
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(SANITIZED_TESTS) $(ASAN_DIR) -j $(JOBS) -LE 'emulated-pc|package|build|tools'

test-tsan: deps-test
	@tools/configure.sh $(TSAN_DIR) tests -DTREVASK_SANITIZE=thread $(CMAKE_ARGS)
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	$(SANITIZED_TESTS) $(TSAN_DIR) -j $(JOBS) -LE 'emulated-pc|package|build|tools'

bench: deps-build
	@$(CONFIGURE) bench $(CMAKE_ARGS)
	@$(BUILD) --target trevask_bench trevask_startup_probe
	$(BUILD_DIR)/bench/trevask_bench

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)
