# make demo: set up, build, run the examples.  make test: set up, build, run the tests.
VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  := build/cp312

.PHONY: demo test build debian-deps clean

demo: build
	$(PY) examples/run_demo.py

test: build
	tools/run-tests.sh $(abspath $(PY)) tests

build: $(VENV)/.deps debian-deps
	$(PY) -m pip install --quiet --no-build-isolation --no-deps -C build-dir=$(BUILD) .

debian-deps:
	@tools/debian-deps.sh

$(VENV)/.deps: requirements.lock pyproject.toml
	@test -x $(PY) || { py=$$(tools/python312.sh) && echo "creating $(VENV) with $$py" && "$$py" -m venv $(VENV); }
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements.lock
	@touch $@

clean:
	rm -rf build $(VENV)
