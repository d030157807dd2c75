# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS := $(shell bash scripts/jobs.sh)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/tavrel-ccache
# Paths inside the checkout are hashed relative to it, so another clone or worktree reuses the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test build bench setup clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_TESTS=OFF >/dev/null
	cmake --build build-release -j $(JOBS) --target tavrel

run: build
	./build-release/tavrel

test:
	@bash scripts/test.sh

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_TESTS=OFF -DTAVREL_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build-debug build-release build-bench
