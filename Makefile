# These commands set everything up on a fresh Debian 12 machine:
#   make run    installs what is missing, builds the release build and starts the program
#   make test   installs what is missing, builds the debug build (ASan + UBSan) and runs every test
#   make bench  builds the release build with the tests' support and runs the benchmarks of bench/
#   make install [PREFIX=~/.local]  builds the release build and installs it under PREFIX (default /usr/local)
#   make uninstall [PREFIX=~/.local]  removes what make install put under PREFIX, and the log-in entry
#                                     that starts that copy
#   make fuzz   builds the fuzz targets (clang, ASan + UBSan) and runs each for FUZZ_SECONDS (default 60)
#   make fuzz-ci  the same unoptimised, FUZZ_CI_RUNS inputs each from a fixed seed (what CI runs)
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: run test bench install uninstall fuzz fuzz-ci deps deps-run build-release build-debug clean

# Everything: building, running and the tests' tools.
deps:
	./scripts/install-deps.sh

# Only what building and running the program need.
deps-run:
	./scripts/install-deps.sh --run

build-release: deps-run
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

build-debug: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

run: build-release
	./build/release/src/quorvalentix

# Each phase says how long it took (scripts/phase.sh).
test:
	./scripts/phase.sh packages ./scripts/install-deps.sh
	./scripts/phase.sh configure cmake --preset debug
	./scripts/phase.sh "front end" cmake --build --preset debug -j $(JOBS) --target qvx_licenses_page
	./scripts/phase.sh build cmake --build --preset debug -j $(JOBS)
	./scripts/phase.sh ctest ctest --preset debug -j $(JOBS)

# Benchmarks on an optimised build; each prints its figure beside what it is compared with.
bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS) --target bench

# The executable, its desktop entry and its icons under PREFIX; sudo only for the copying,
# and only when PREFIX is not writable. The list of installed files is kept under
# PREFIX/lib/quorvalentix, so `make uninstall` works after `make clean` too.
install: build-release
	@prefix="$(PREFIX)"; case "$$prefix" in "~"*) prefix="$$HOME$${prefix#"~"}";; esac; dir="$$prefix"; while [ ! -e "$$dir" ]; do dir=$$(dirname "$$dir"); done; \
	if [ -w "$$dir" ]; then sudo=""; else sudo="sudo"; fi; \
	$$sudo ./scripts/install.sh build/release "$$prefix"

# Removes the installed files of the manifest (only those under PREFIX), then, as
# the user, the log-in entry that starts the copy under PREFIX. The data folder stays.
uninstall:
	@prefix="$(PREFIX)"; case "$$prefix" in "~"*) prefix="$$HOME$${prefix#"~"}";; esac; \
	if [ -w "$$prefix" ] && { [ ! -e "$$prefix/lib/quorvalentix" ] || [ -w "$$prefix/lib/quorvalentix" ]; }; then sudo=""; else sudo="sudo"; fi; \
	$$sudo ./scripts/uninstall.sh files "$$prefix" build/release/install_manifest.txt && \
	./scripts/uninstall.sh login-entry "$$prefix"

FUZZ_SECONDS ?= 60
# CI's fuzz runs: this many inputs per target from a fixed seed, the same on every machine.
FUZZ_CI_RUNS ?= 1000
fuzz: deps
	./scripts/run-fuzz.sh $(FUZZ_SECONDS)

fuzz-ci: deps
	./scripts/run-fuzz.sh --preset fuzz-ci --runs $(FUZZ_CI_RUNS)

clean:
	rm -rf build frontend/dist
