# Set-up, build, run and test in one step each; see README.md.
PORT ?= 8080
PEERCAST ?= localhost:7144
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Where `make install` puts the program, its man page and its systemd unit;
# DESTDIR is a staging root in front of every path.
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: deps configure build program run install uninstall test test-tsan test-asan test-browser soak soak-tsan soak-asan bench bench-patterns bench-relay demo clean
.PHONY: deps-windows configure-windows windows wine-prefix test-windows dist

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The program alone, without the tests and benchmarks.
program: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tovix_proxy

run: program
	./$(BUILD_DIR)/tovix_proxy $(PORT) $(PEERCAST)

install: program
	PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" bash scripts/install.sh install $(BUILD_DIR)/tovix_proxy

uninstall:
	PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" bash scripts/install.sh uninstall

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The proxy's own pages in headless Chromium (installed if missing), against the
# fake peers of `make demo`: pages of other sites cannot act through it, the
# status page renders, and a screenshot of it is left at
# $(BUILD_DIR)/browser/status.png. Not part of `make test`.
test-browser: configure
	@bash scripts/install-deps.sh browser
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tovix_proxy demo_peers
	bash tests/browser/browser_test.sh $(BUILD_DIR)

# The sanitizer options reach every test program and, through them, every
# proxy process that a test starts; a report in such a child fails its test
# (tests/support/proxy_process.cpp). Options already set in the environment win.
TSAN_OPTIONS ?= second_deadlock_stack=1
ASAN_OPTIONS ?= detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
UBSAN_OPTIONS ?= print_stacktrace=1

test-tsan: deps
	TSAN_OPTIONS="$(TSAN_OPTIONS)" \
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread"

test-asan: deps
	ASAN_OPTIONS="$(ASAN_OPTIONS)" UBSAN_OPTIONS="$(UBSAN_OPTIONS)" \
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address"

# The soak (tests/soak): the built proxy under mixed traffic and faults, every
# answer checked byte for byte, memory, fds and threads checked after a warm-up.
# Not part of `make test` (a 30-second run is). SOAK_ARGS adds options, e.g.
# SOAK_ARGS="--seed 123". The sanitizer soaks run the same driver against the
# sanitizer builds of the proxy; a report on its standard error fails the run.
SOAK_ARGS ?=
SOAK_SANITIZER_REQUESTS ?= 20000

soak: build
	./$(BUILD_DIR)/tests/soak $(SOAK_ARGS)

soak-tsan: build
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target tovix_proxy
	TSAN_OPTIONS="$(TSAN_OPTIONS)" ./$(BUILD_DIR)/tests/soak --proxy build-tsan/tovix_proxy \
		--requests $(SOAK_SANITIZER_REQUESTS) --no-rss-check $(SOAK_ARGS)

soak-asan: build
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address
	cmake --build build-asan -j $(JOBS) --target tovix_proxy
	ASAN_OPTIONS="$(ASAN_OPTIONS)" UBSAN_OPTIONS="$(UBSAN_OPTIONS)" ./$(BUILD_DIR)/tests/soak \
		--proxy build-asan/tovix_proxy --requests $(SOAK_SANITIZER_REQUESTS) --no-rss-check $(SOAK_ARGS)

bench: build
	bash scripts/bench.sh $(BUILD_DIR)

# One search of each pattern by the program's matchers, by PCRE2 and by
# Boost.Regex (bench/pattern_bench.cpp), as the median of five runs.
bench-patterns: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pattern_bench
	./$(BUILD_DIR)/bench/pattern_bench --benchmark_min_time=0.2 --benchmark_repetitions=5 \
		--benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

# Relay and index speed beside tinyproxy, with nginx as the origin (about four
# minutes; installs nginx-light and tinyproxy, builds only what it runs).
bench-relay:
	bash scripts/bench-relay.sh $(BUILD_DIR)

demo: build
	bash scripts/demo.sh $(BUILD_DIR)

clean:
	rm -rf build build-tsan build-asan build-fuzz $(WINDOWS_BUILD_DIR) $(DIST_BUILD_DIR)

# Windows: tovix_proxy.exe cross-built with mingw-w64 (static; it imports only
# system DLLs), at $(WINDOWS_BUILD_DIR)/tovix_proxy.exe, stripped, -O2 as on
# Linux. Its tests run through wine in the build's own prefix
# ($(WINDOWS_BUILD_DIR)/wineprefix, made once, about 0.7 GB).
WINDOWS_BUILD_DIR ?= build-windows
WINDOWS_CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	-DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s
WINE_PREFIX = $(abspath $(WINDOWS_BUILD_DIR))/wineprefix

deps-windows:
	@bash scripts/install-deps.sh windows

configure-windows: deps-windows
	cmake -S . -B $(WINDOWS_BUILD_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
		$(WINDOWS_CMAKE_FLAGS)

windows: configure-windows
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS) --target tovix_proxy
	@echo "Built $(WINDOWS_BUILD_DIR)/tovix_proxy.exe"

wine-prefix: deps-windows
	@test -f "$(WINE_PREFIX)/system.reg" || WINEPREFIX="$(WINE_PREFIX)" WINEDEBUG=-all wineboot -i

# Building the tests runs each test program once under wine to list its tests.
test-windows: configure-windows wine-prefix
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(WINDOWS_BUILD_DIR) --output-on-failure -j $(JOBS)

# The packages for users, in dist/: tovix_proxy_VERSION_amd64.deb (the Linux
# program built with Debian's hardening flags), tovix_proxy-VERSION-windows-x86_64.zip
# (tovix_proxy.exe and README.txt) and SHA256SUMS over both. lintian checks the
# package and fails the target on an error or a warning.
DIST_BUILD_DIR ?= build-dist
DIST_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get

dist:
	@bash scripts/install-deps.sh dist
	cmake -S . -B $(DIST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTOVIX_BUILD_TESTS=OFF -DTOVIX_BUILD_BENCH=OFF \
		-DCMAKE_CXX_FLAGS="$$($(DIST_FLAGS) CPPFLAGS) $$($(DIST_FLAGS) CXXFLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$$($(DIST_FLAGS) LDFLAGS)"
	cmake --build $(DIST_BUILD_DIR) -j $(JOBS) --target tovix_proxy
	$(MAKE) windows
	rm -f dist/*.deb dist/*.zip dist/SHA256SUMS
	bash scripts/dist.sh deb $(DIST_BUILD_DIR)/tovix_proxy dist
	bash scripts/dist.sh zip $(WINDOWS_BUILD_DIR)/tovix_proxy.exe dist
	bash scripts/dist.sh sums dist
	lintian --fail-on error,warning dist/*.deb
	@cat dist/SHA256SUMS

# Coverage-guided fuzzing of the readers that take bytes from peers (clang and
# libFuzzer); FUZZ_SECONDS per driver. Not part of `make test`.
FUZZ_SECONDS ?= 30
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_DRIVERS ?= tvxp_reader frame_loop http_message pcp_atoms index_entry gzip_body relay_answer request_router chunked_body \
	pattern_matchers own_page_guard accept_header status_page_writers

.PHONY: fuzz
fuzz: deps
	@command -v clang++ >/dev/null 2>&1 || { apt-get update -q && apt-get install -y -q --no-install-recommends clang; }
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DTOVIX_BUILD_FUZZ=ON -DTOVIX_BUILD_TESTS=OFF -DTOVIX_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_drivers
	bash fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_DRIVERS)
