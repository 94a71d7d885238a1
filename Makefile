# Konvero: the two set-up commands are `make run` and `make test`.
# Both install what is missing, configure and build first.

BUILD        ?= build
ASAN_BUILD   ?= build-asan
TSAN_BUILD   ?= build-tsan
FUZZ_BUILD   ?= build-fuzz
GENERATOR    ?= Ninja
JOBS         ?= $(shell nproc)
FUZZ_SECONDS ?= 300
SANITIZE     ?= 0

.PHONY: all deps configure build run install test bench fuzz lint clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# `make run` opens the main window (ARGS="..." runs a mode instead); without a display it says how to
# run headless.
ARGS ?=
run: build
ifneq ($(strip $(ARGS)),)
	$(BUILD)/app/konvero $(ARGS)
else ifneq ($(strip $(DISPLAY)$(WAYLAND_DISPLAY)),)
	$(BUILD)/app/konvero
else
	@echo "No DISPLAY is set, so the windows cannot open. To present a display without windows:" \
	  "make run ARGS=\"present --display :0\"; to watch one: make run ARGS=\"view NAME ADDRESS --snapshot FILE.png\"." \
	  "The modes:"
	@$(BUILD)/app/konvero --help
endif

# Installs the program, its desktop entry and its icon under PREFIX (default /usr/local).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600
ifeq ($(SANITIZE),1)
	cmake -S . -B $(ASAN_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DKONVERO_SANITIZE=ON -DKONVERO_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 900
endif
# Under ThreadSanitizer every process the tests start (the programs they run too) writes its reports
# beside the build, so a race fails the run even in a process whose exit status a test does not check.
ifeq ($(SANITIZE),thread)
	cmake -S . -B $(TSAN_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKONVERO_SANITIZE=thread -DKONVERO_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	rm -rf $(TSAN_BUILD)/tsan-reports && mkdir -p $(TSAN_BUILD)/tsan-reports
	@status=0; \
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1 log_path=$(abspath $(TSAN_BUILD))/tsan-reports/report" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) --timeout 900 || status=1; \
	for f in $(TSAN_BUILD)/tsan-reports/report.*; do \
	  [ -e "$$f" ] || continue; echo "--- ThreadSanitizer: $$f"; cat "$$f"; status=1; \
	done; \
	exit $$status
endif

bench: deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)
	bench/run-all $(BUILD)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKONVERO_FUZZ=ON -DKONVERO_TESTS=OFF -DKONVERO_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run-all $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The format alone (what CI checks: the naming pass takes more than five minutes on 2 cores).
lint-format:
	@clang-format --dry-run --Werror $(LINT_SOURCES) && echo "lint-format: every source is formatted"

# The tree's format (clang-format) and naming (clang-tidy's identifier naming, over every source the
# build compiles).
LINT_SOURCES = $(shell git ls-files '*.h' '*.cpp')
lint: lint-format configure
	run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet \
	  '$(CURDIR)/(pack|platform|codec|tcp|portal|desktop|app|tests|bench)/' > $(BUILD)/lint.log 2>&1 \
	  || { grep -E 'warning:|error:' $(BUILD)/lint.log | sort -u; echo "lint: naming problems above (full log: $(BUILD)/lint.log)"; exit 1; }
	@echo "lint: format and naming clean"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
