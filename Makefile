# Two commands set everything up on a fresh Debian 12 machine:
#   make run    installs what is missing, builds the release build and starts the program
#   make test   installs what is missing, builds the debug build (ASan + UBSan) and runs every test
JOBS ?= $(shell nproc)

.PHONY: run test bench deps build-release build-debug clean

deps:
	./scripts/install-deps.sh

build-release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

build-debug: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

run: build-release
	./build/release/src/quorvalentix

test: build-debug
	ctest --preset debug -j $(JOBS)

# Benchmarks run on the release build; each prints its figures beside their comparison.
bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target bench

clean:
	rm -rf build frontend/dist
