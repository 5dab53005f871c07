# The two set-up commands: `make run` opens the application, `make test` passes the tests. Each
# installs what it needs first (scripts/bootstrap is idempotent).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo

.PHONY: run test bootstrap ui native bench clean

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

bench: native
	scripts/bench

clean:
	rm -rf $(BUILD_DIR) ui/dist
