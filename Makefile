# The two commands of the README. Everything else is CMake.
PORT ?= 8090
JOBS ?= $(shell nproc)

.PHONY: run test deps test-deps

deps:
	@bash tools/install-deps.sh

test-deps:
	@bash tools/install-deps.sh --test

run: deps
	cmake --preset release -DOM_WERROR=$(if $(CI),ON,OFF) >/dev/null
	cmake --build build/release -j$(JOBS) --target ombrel
	./build/release/ombrel $(PORT)

test: test-deps
	cmake --preset asan -DOM_WERROR=$(if $(CI),ON,OFF)
	cmake --build build/asan -j$(JOBS)
	cd build/asan && ctest --output-on-failure -j$(JOBS) --timeout 600
