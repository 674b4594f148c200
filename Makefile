# The two commands of the README:
#   make run   installs what is missing, builds the optimised program (and the
#              browser bridge host, the SVG renderer and the gRPC trace
#              transport beside it), and starts it
#   make test  installs what is missing, builds the sanitized test build, and runs
#              every test through ctest
# Each has a build folder of its own: the test build carries the test seams and
# the sanitizers, the program users run has neither.
TEST_DIR ?= build/test
RUN_DIR ?= build/release
JOBS ?= $(shell nproc)
# Many tests spend part of their time waiting on the fake peers they start, so
# ctest runs half as many again as there are cores to keep every core busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + $(JOBS) / 2 )))

.PHONY: run test build-test build-run deps clean

deps:
	./scripts/install-deps.sh

build-test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVALO_TEST_SEAMS=ON -DTOVALO_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

build-run: deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVALO_TEST_SEAMS=OFF -DTOVALO_SANITIZE=OFF
	cmake --build $(RUN_DIR) -j $(JOBS) --target tovalo tovalo-browser-bridge-host tovalo-svg-renderer tovalo-trace-grpc

run: build-run
	./scripts/run.sh $(RUN_DIR)

clean:
	rm -rf build
