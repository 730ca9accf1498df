# The two front doors: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

# Cache hits across clones and work trees: paths below the checkout are hashed relative to it.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps frontend-deps frontend-build configure build test run sanitize tsan bench fuzz clean

# What deps installs and build builds: everything (SCOPE=all), or only the server program and what
# building and running it need (SCOPE=server, which `make run` uses: no test peers, no test or
# benchmark programs).
SCOPE ?= all
ifeq ($(SCOPE),server)
SCOPE_DEPS := --server
SCOPE_FLAGS := -DPELORIN_TESTS=OFF -DPELORIN_BENCH=OFF
SCOPE_TARGET := --target pelorin
else
SCOPE_DEPS :=
SCOPE_FLAGS := -DPELORIN_TESTS=ON -DPELORIN_BENCH=ON
SCOPE_TARGET :=
endif

all: build

deps:
	@bash scripts/install-deps.sh $(SCOPE_DEPS)

# npm packages of the admin interface and the client script's build; reinstalled when the lock changes.
frontend-deps: deps
	@cd frontend && { [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund --loglevel=error; }

# The admin interface (frontend/dist, compiled into the program); built again only when a source is newer.
frontend-build: frontend-deps
	@cd frontend && { [ -f dist/index.html ] && [ -z "$$(find index.html vite.config.js package.json package-lock.json public src -newer dist/index.html -print -quit)" ] \
	  || npm run --silent build -- --logLevel warn; }

configure: frontend-build
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(SCOPE_FLAGS) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(SCOPE_TARGET)

test: build
	@bash scripts/with-postgres.sh bash scripts/with-smtp.sh bash scripts/with-crowdsec.sh ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300
	@cd frontend && npm test --silent
	@cd frontend && PELORIN_BIN=$(CURDIR)/$(BUILD_DIR)/cmd/app/pelorin PELORIN_E2E_ARTIFACTS=$(CURDIR)/$(BUILD_DIR)/e2e-artifacts \
	  bash ../scripts/with-smtp.sh npm run --silent e2e

# Demo mode with its data in ./data (ignored by git): prints the admin login, the demo site keys
# and the folder where the demo SMTP sink stores every mail.
run:
	@$(MAKE) --no-print-directory build SCOPE=server
	@$(BUILD_DIR)/cmd/app/pelorin -demo -data data $(ARGS)

# The sanitizer build: address and undefined-behaviour checks over the whole suite.
sanitize:
	@$(MAKE) test BUILD_DIR=build-asan BUILD_TYPE=Debug CMAKE_FLAGS="-DPELORIN_SANITIZE=ON -DPELORIN_BENCH=OFF"

# The thread-sanitizer build: data races and lock-order inversions over the whole suite; the first
# report fails the test that made it.
tsan:
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  $(MAKE) test BUILD_DIR=build-tsan BUILD_TYPE=RelWithDebInfo CMAKE_FLAGS="-DPELORIN_TSAN=ON -DPELORIN_BENCH=OFF"

# Every benchmark runs; the target fails when any of them failed.
bench: build
	@failed=; for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] || continue; \
	  bash scripts/with-postgres.sh bash scripts/with-smtp.sh "$$b" || failed="$$failed $${b##*/}"; done; \
	  if [ -n "$$failed" ]; then echo "failed benchmarks:$$failed" >&2; exit 1; fi

# The fuzz targets under fuzz/, each run for FUZZ_SECONDS (FUZZ_TARGETS picks some); needs clang,
# which is installed here rather than for every build, and what every build needs (the front
# end's npm packages make the compact client script; its built tree is served by fuzz_http).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: frontend-build
	@bash scripts/install-deps.sh clang-16 libclang-rt-16-dev
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPELORIN_FUZZ=ON -DPELORIN_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@bash scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan $(FUZZ_DIR)
