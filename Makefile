# Two entry points (see README): `make run` and `make test`.
BUILD      ?= build
BUILD_SAN  ?= build-san
BUILD_REL  ?= build-release
JOBS       ?= $(shell nproc)

.PHONY: bootstrap build build-run build-san build-release test run clean

bootstrap:
	bash scripts/bootstrap.sh

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# Only what `make run` runs: the library, the service, the first-run tool and
# the web host.
build-run: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target qvservice qvsetup qvweb

# Every program, test and benchmark at -O3, built only (a compile check).
build-release: bootstrap
	cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_REL) -j $(JOBS)

build-san: bootstrap
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
	cmake --build $(BUILD_SAN) -j $(JOBS)

# The whole suite, under AddressSanitizer and UndefinedBehaviorSanitizer,
# after a Release build of everything.
test: build-release build-san
	cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_REL)

# Builds the programs, prepares the store beside them on first run (default
# domain), and runs the mail service in the foreground (Ctrl-C stops it).
run: build-run
	$(BUILD)/bin/qvsetup
	$(BUILD)/bin/qvweb & web=$$!; trap "kill $$web 2>/dev/null" EXIT INT TERM; $(BUILD)/bin/qvservice --debug
