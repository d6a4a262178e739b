# make demo: set up, build, run the examples (CPython 3.12).
# make test: set up, build and run the tests on every supported CPython: 3.12
# in .venv (build/cp312), 3.13 in .venv313 (build/cp313); first, the README's
# install commands as written in a fresh venv (make install-check).
# make sanitize: build a copy with AddressSanitizer and UndefinedBehaviorSanitizer
# (beside the normal install, never over it) and run the serialization and codec
# tests, the programs that exit with endpoints alive or threads inside tolvar
# and short fuzz passes against it.
VENV    := .venv
VENV313 := .venv313
PY      := $(VENV)/bin/python
PY313   := $(VENV313)/bin/python
SAN_BUILD := build/sanitize
SAN_SITE  := build/sanitize-site

.PHONY: demo test build build313 sanitize debian-deps install-check clean

demo: build
	$(PY) examples/run_demo.py

test: build build313 build/install-check.stamp
	tools/run-tests.sh $(abspath $(PY)) tests
	tools/run-tests.sh $(abspath $(PY313)) tests

build: $(VENV)/.deps debian-deps
	$(PY) -m pip install --quiet --no-build-isolation --no-deps -C build-dir=build/cp312 .

build313: $(VENV313)/.deps debian-deps
	$(PY313) -m pip install --quiet --no-build-isolation --no-deps -C build-dir=build/cp313 .

sanitize: $(VENV)/.deps debian-deps
	$(PY) -m pip install --quiet --no-build-isolation --no-deps --upgrade --target $(SAN_SITE) \
		-C build-dir=$(SAN_BUILD) -C cmake.build-type=RelWithDebInfo -C cmake.define.TOLVAR_SANITIZE=ON .
	tools/sanitize.sh $(abspath $(PY)) $(abspath $(SAN_SITE))

debian-deps:
	@tools/debian-deps.sh

# The README's install commands, run as written in a fresh venv: a build from
# scratch, with the build requirements and dependencies from PyPI (about a
# minute and a half). It runs again once a file that goes into the install
# has changed, and always in a fresh clone (CI).
INSTALL_INPUTS := $(shell git ls-files src stubs proto CMakeLists.txt pyproject.toml README.md \
	tools/check-install.py tools/find-python.sh 2>/dev/null)

install-check: build/install-check.stamp

build/install-check.stamp: $(INSTALL_INPUTS) | debian-deps
	python3 tools/check-install.py
	@mkdir -p build && touch $@

# $(1): the venv, $(2): its CPython version.
define venv_rule
$(1)/.deps: requirements.lock pyproject.toml
	@test -x $(1)/bin/python || { py=$$$$(tools/find-python.sh $(2)) && echo "creating $(1) with $$$$py" && "$$$$py" -m venv $(1); }
	$(1)/bin/python -m pip install --quiet --upgrade pip
	$(1)/bin/python -m pip install --quiet -r requirements.lock
	@touch $$@
endef
$(eval $(call venv_rule,$(VENV),3.12))
$(eval $(call venv_rule,$(VENV313),3.13))

clean:
	rm -rf build $(VENV) $(VENV313)
