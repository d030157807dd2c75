# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS := $(shell bash scripts/jobs.sh)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR ?= $(HOME)/.cache/tavrel-ccache
# Paths inside the checkout are hashed relative to it, so another clone or worktree reuses the cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test build bench fuzz setup clean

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

# The fuzz harnesses as libFuzzer programs (clang 19, installed by the setup, with the sanitizers and coverage
# instrumentation of every library), each run over its corpus and FUZZ_RUNS inputs of its own (FUZZ_SECONDS, when
# set, bounds each run by time instead), with its dictionary fuzz/<name>.dict when there is one. New inputs it
# finds go to build-fuzz/corpus/<name>, not to fuzz/corpus.
# The sanitizers' reports name functions and lines through clang 19's own symbolizer (llvm-19, in the setup).
FUZZ_RUNS ?= 20000
FUZZ_SECONDS ?=
fuzz: export ASAN_SYMBOLIZER_PATH := /usr/bin/llvm-symbolizer-19
fuzz: export UBSAN_OPTIONS := print_stacktrace=1:external_symbolizer_path=/usr/bin/llvm-symbolizer-19
fuzz:
	@bash scripts/setup.sh fuzz
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTAVREL_SANITIZE=ON -DTAVREL_TESTS=OFF -DTAVREL_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@for f in build-fuzz/fuzz/fuzz_*; do n=$${f##*/fuzz_}; echo "== $$n"; mkdir -p build-fuzz/corpus/$$n; \
	  dict=; [ -f fuzz/$$n.dict ] && dict=-dict=fuzz/$$n.dict; \
	  $$f $(if $(FUZZ_SECONDS),-max_total_time=$(FUZZ_SECONDS),-runs=$(FUZZ_RUNS)) $$dict \
	    build-fuzz/corpus/$$n fuzz/corpus/$$n || exit 1; done

clean:
	rm -rf build-debug build-release build-bench build-fuzz
