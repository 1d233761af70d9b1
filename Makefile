# Front door: `make demo` builds quorvel and runs it on examples/, `make check` runs the tests.
BUILD ?= build
BUILD_SAN ?= build-san
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build demo check check-unit check-san install clean bench

all: build

deps:
	@sh scripts/install-deps.sh

# The program alone (its two libraries are built into it); the tests are built by `make check`.
build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target quorvel

demo: build
	sh examples/demo.sh $(BUILD)/src/quorvel

check: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j 8
	$(MAKE) check-san

# Unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
check-san: deps
	cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_WERROR=ON -DQUORVEL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_SAN) -j $(JOBS) --target unit_tests
	cd $(BUILD_SAN) && ctest --output-on-failure -j 8 -L unit

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: build
	bash bench/run.sh $(BUILD)/src/quorvel

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
