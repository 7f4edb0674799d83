# The project's commands. `make` builds only build/dorv (all that `make demo` and `make install`
# need), `make test` builds everything (unit tests and benchmark programs too) and runs every
# test, `make demo` runs the main job on the bundled example, `make install` installs the program
# and the Python package it runs tests with (for another interpreter:
# `make install PYTHON=/path/to/python`), `make bench` builds everything and runs the benchmarks.

BUILD ?= build
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
# The interpreter that test runs start by default, and so the one the package is installed for.
PYTHON ?= python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DORV = $(BUILD)/dorv
DEMO = $(BUILD)/demo

.PHONY: all deps configure build build-all test demo install bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS) --target dorv

build-all: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build-all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	rm -rf $(DEMO) && mkdir -p $(DEMO)
	cp -r examples/. $(DEMO)/
	@echo "== dorv status demo.ipynb   (new cells: never accepted, exit code 1)"
	cd $(DEMO) && $(abspath $(DORV)) status demo.ipynb --filter index:1; \
	  code=$$?; echo "dorv status exited with code $$code"; test $$code -eq 1
	@echo "== dorv accept --all demo.ipynb"
	cd $(DEMO) && $(abspath $(DORV)) accept --all demo.ipynb
	@echo "== dorv status demo.ipynb   (all accepted: nothing listed, exit code 0)"
	cd $(DEMO) && $(abspath $(DORV)) status demo.ipynb
	@echo "== dorv test demo.ipynb   (one subtest fails on purpose: exit code 1)"
	cd $(DEMO) && PYTHONPATH=$(abspath python)$${PYTHONPATH:+:$$PYTHONPATH} $(abspath $(DORV)) test demo.ipynb; \
	  code=$$?; echo "dorv test exited with code $$code"; test $$code -eq 1
	@echo "== dorv docs filters"
	$(DORV) docs filters

# Where `make install` puts the Python package: the interpreter's own site-packages (a virtual
# environment's, or the system's) when it can be written there, or when staging into DESTDIR
# (given as the first argument), else the user's own site-packages.
define SITE_PACKAGES_PY
import os, site, sys, sysconfig
own = sysconfig.get_paths()["purelib"]
existing = own
while not os.path.isdir(existing) and os.path.dirname(existing) != existing:
    existing = os.path.dirname(existing)
staged = len(sys.argv) > 1 and sys.argv[1] != ""
print(own if staged or os.access(existing, os.W_OK | os.X_OK) else site.getusersitepackages())
endef
export SITE_PACKAGES_PY

install: build
	install -d $(DESTDIR)$(PREFIX)/bin
	install -m 755 $(DORV) $(DESTDIR)$(PREFIX)/bin/dorv
	site=$$($(PYTHON) -c "$$SITE_PACKAGES_PY" "$(DESTDIR)") && \
	  install -d "$(DESTDIR)$$site/dorv" && install -m 644 python/dorv/*.py "$(DESTDIR)$$site/dorv/" && \
	  echo "installed the Python package dorv into $$site"

bench: build-all
	python3 bench/run

clean:
	rm -rf $(BUILD)

# The whole test suite built with the address, leak and undefined-behaviour sanitizers, in a
# build directory of its own. A sanitizer report ends the process with exit code 86 and is
# written under $(SANITIZE_BUILD)/sanitizer-reports, so a report counts even where a test does
# not look at the exit code or the error output.
SANITIZE_BUILD ?= build-sanitize
SANITIZER_REPORTS = $(abspath $(SANITIZE_BUILD))/sanitizer-reports

.PHONY: test-sanitize fuzz-build fuzz

# -O1 and line tables only: the build takes half the time of -O2 -g, and reports still name
# every line. The standard library checks its own preconditions too.
SANITIZE_CXX_FLAGS ?= -O1 -g1 -D_GLIBCXX_ASSERTIONS

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORV_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SANITIZE_CXX_FLAGS)" $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target dorv dorv_unit_tests
	rm -rf $(SANITIZER_REPORTS) && mkdir -p $(SANITIZER_REPORTS)
	cd $(SANITIZE_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:exitcode=86:log_path=$(SANITIZER_REPORTS)/report \
	  LSAN_OPTIONS=exitcode=86 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86:log_path=$(SANITIZER_REPORTS)/report \
	  ctest --output-on-failure -j $(JOBS)
	@# A run under an address-space limit too small for the sanitizer's shadow memory never
	@# started the program; only its notice of that is not a finding.
	@reports=$$(grep -L -s "ReserveShadowMemoryRange failed" $(SANITIZER_REPORTS)/* || true); \
	  if [ -n "$$reports" ]; then cat $$reports; echo "sanitizer reports above"; exit 1; fi

# The fuzz targets of fuzz/, built with clang and libFuzzer; `make fuzz` runs each for
# FUZZ_SECONDS, FUZZ_JOBS of them at once.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
FUZZ_CC ?= clang-19
FUZZ_CXX ?= clang++-19

fuzz-build: deps
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" -DDORV_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target dorv_fuzz

fuzz: fuzz-build
	bash fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)
