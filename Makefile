# Konvero: the two set-up commands are `make run` and `make test`.
# Both install what is missing, configure and build first.

BUILD        ?= build
ASAN_BUILD   ?= build-asan
FUZZ_BUILD   ?= build-fuzz
GENERATOR    ?= Ninja
JOBS         ?= $(shell nproc)
FUZZ_SECONDS ?= 300
SANITIZE     ?= 0

.PHONY: all deps configure build run test bench fuzz lint clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Until the windows exist `make run` presents the current display (ARGS="..." runs another mode).
ARGS ?=
run: build
ifneq ($(strip $(ARGS)),)
	$(BUILD)/app/konvero $(ARGS)
else ifneq ($(strip $(DISPLAY)),)
	@echo "Presenting display $(DISPLAY). Others join with the command printed below; type quit or press Ctrl+C to stop."
	$(BUILD)/app/konvero present
else
	@echo "No DISPLAY is set, so there is no screen to present. Start it from a desktop session," \
	  "or give a display: make run ARGS=\"present --display :0\". The modes:"
	@$(BUILD)/app/konvero --help
endif

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600
ifeq ($(SANITIZE),1)
	cmake -S . -B $(ASAN_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DKONVERO_SANITIZE=ON -DKONVERO_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) --timeout 900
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

# The tree's format (clang-format) and naming (clang-tidy's identifier naming, over every source the
# build compiles).
LINT_SOURCES = $(shell git ls-files '*.h' '*.cpp')
lint: configure
	clang-format --dry-run --Werror $(LINT_SOURCES)
	run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet \
	  '$(CURDIR)/(pack|platform|codec|tcp|portal|desktop|app|tests|bench)/' > $(BUILD)/lint.log 2>&1 \
	  || { grep -E 'warning:|error:' $(BUILD)/lint.log | sort -u; echo "lint: naming problems above (full log: $(BUILD)/lint.log)"; exit 1; }
	@echo "lint: format and naming clean"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
