# The two commands of the README. Everything else is CMake.
PORT ?= 8090
JOBS ?= $(shell nproc)

.PHONY: run test tsan tidy deps test-deps fuzz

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
	OM_WERROR=$(if $(CI),ON,OFF) JOBS=$(JOBS) bash tools/tsan.sh

# The cross-thread tests under ThreadSanitizer (build/tsan); the last step of `test`.
tsan: test-deps
	OM_WERROR=$(if $(CI),ON,OFF) JOBS=$(JOBS) bash tools/tsan.sh

# Not part of `test`, and not gating: clang-tidy on the sources changed since main
# (TIDY_ARGS=--all for every source), with build/asan's compile commands.
tidy:
	@bash tools/install-deps.sh --tidy
	cmake --preset asan >/dev/null
	JOBS=$(JOBS) bash tools/tidy.sh $(TIDY_ARGS)

# Not part of `test`: builds the libFuzzer drivers with clang and runs each FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz:
	@bash tools/install-deps.sh --fuzz
	bash tools/fuzz/run.sh $(FUZZ_SECONDS)
