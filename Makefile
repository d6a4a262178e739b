# make demo: set up, build, run the examples.  make test: set up, build, run the tests.
# make sanitize: build a copy with AddressSanitizer and UndefinedBehaviorSanitizer
# (beside the normal install, never over it) and run the serialization and codec
# tests and short fuzz passes against it.
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  := build/cp312
SAN_BUILD := build/sanitize
SAN_SITE  := build/sanitize-site

.PHONY: demo test build sanitize debian-deps clean

demo: build
	$(PY) examples/run_demo.py

test: build
	tools/run-tests.sh $(abspath $(PY)) tests

build: $(VENV)/.deps debian-deps
	$(PY) -m pip install --quiet --no-build-isolation --no-deps -C build-dir=$(BUILD) .

sanitize: $(VENV)/.deps debian-deps
	$(PY) -m pip install --quiet --no-build-isolation --no-deps --upgrade --target $(SAN_SITE) \
		-C build-dir=$(SAN_BUILD) -C cmake.build-type=RelWithDebInfo -C cmake.define.TOLVAR_SANITIZE=ON .
	tools/sanitize.sh $(abspath $(PY)) $(abspath $(SAN_SITE))

debian-deps:
	@tools/debian-deps.sh

$(VENV)/.deps: requirements.lock pyproject.toml
	@test -x $(PY) || { py=$$(tools/python312.sh) && echo "creating $(VENV) with $$py" && "$$py" -m venv $(VENV); }
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements.lock
	@touch $@

clean:
	rm -rf build $(VENV)
