#!/usr/bin/env bash
# Prints a parallel job count: one per core, at most one per GiB of available memory.
# TAVREL_JOBS overrides it (several builds sharing one machine).
if [ -n "${TAVREL_JOBS:-}" ]; then echo "$TAVREL_JOBS"; exit 0; fi
cores=$(nproc 2>/dev/null || echo 2)
mem_kb=$(awk '/MemAvailable/ {print $2}' /proc/meminfo 2>/dev/null || echo 2097152)
mem_jobs=$(( mem_kb / 1048576 ))
[ "$mem_jobs" -lt 1 ] && mem_jobs=1
echo $(( cores < mem_jobs ? cores : mem_jobs ))
