# Set-up, build, run and test in one step each; see README.md.
PORT ?= 8080
PEERCAST ?= localhost:7144
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: deps build run test test-tsan test-asan bench demo clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/tovix_proxy $(PORT) $(PEERCAST)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-tsan: deps
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread"

test-asan: deps
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address"

bench: build
	bash scripts/bench.sh $(BUILD_DIR)

demo: build
	bash scripts/demo.sh $(BUILD_DIR)

clean:
	rm -rf build build-tsan build-asan
