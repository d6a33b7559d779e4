# The two ways in: `make run` builds and runs the server in the foreground;
# `make test` builds and runs every test.
.PHONY: run test deps

deps:
	@scripts/install-deps

run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target vorn
	./build/release/vorn

test: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug
	ctest --preset debug
