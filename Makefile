# The two set-up commands: `make run` opens the application, `make test` passes the tests. Each
# installs what it needs first (scripts/bootstrap is idempotent).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo

.PHONY: run test test-sanitize bootstrap ui native bench clean fuzz package

bootstrap:
	@scripts/bootstrap

ui: bootstrap
	cd ui && npm run build

native: ui
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	cmake --build $(BUILD_DIR)

run: native
	$(BUILD_DIR)/quorvane

test: native
	BUILD_DIR=$(BUILD_DIR) scripts/run-tests

# The GoogleTest programs built with AddressSanitizer and UndefinedBehaviorSanitizer in a folder of
# their own, with the speech worker built the same way, run in the same D-Bus and keyring set-up
# as `make test`, leak checking on.
test-sanitize: native
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=address -DQUORVANE_BENCH=OFF >/dev/null
	cmake --build build-sanitize --target unit-tests
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  BUILD_DIR=build-sanitize scripts/run-tests --native -E '^e2e\.'

# The fuzz targets (fuzz/, clang and libFuzzer, built in build-fuzz/), each FUZZ_SECONDS on its
# committed inputs plus new ones.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	scripts/run-fuzz $(FUZZ_SECONDS)

# The Debian package of the built tree: $(BUILD_DIR)/quorvane_<version>_amd64.deb.
package: native
	cd $(BUILD_DIR) && cpack -G DEB

bench: native
	scripts/bench

clean:
	rm -rf $(BUILD_DIR) ui/dist
