#!/usr/bin/env bash
# The idle hub's resident memory and where it is: start, one GET /api/health, a short settle, then the hub's
# /proc/<pid>/smaps summed per mapping.
#
# Starts the hub (HUB_BINARY, default build-release/tavrel) on a free loopback port with a temporary data folder,
# the demo engine and TAVREL_LOG=warn (the SQLite store; DB_URL, when set, is handed to the hub as its
# PostgreSQL store instead), sends one health request, waits SETTLE_S seconds (1) and prints:
#   - VmRSS and the thread count (from /proc/<pid>/status);
#   - Rss split into the binary, the shared libraries (each file and its total) and anonymous memory (heap,
#     stacks, unnamed mappings), with Private_Dirty beside each (pages written: relocations, data, heap);
#   - the AIM line: VmRSS against IDLE_RSS_AIM_MIB (15); the exit status is 1 when it is over the aim.
#
# Usage: bash bench/idle_rss.sh        env: HUB_BINARY, SETTLE_S, IDLE_RSS_AIM_MIB, DB_URL, TOP (libraries listed, 25)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${HUB_BINARY:-build-release/tavrel}")
[ -x "$binary" ] || { echo "no hub binary at $binary (make build, or set HUB_BINARY)" >&2; exit 2; }

source bench/demo_hub.sh
db_env=()
[ -n "${DB_URL:-}" ] && db_env=(TAVREL_DB_URL="$DB_URL")
start_hub "$binary" "${db_env[@]}"
sleep "${SETTLE_S:-1}"

echo "hub $binary ($(git rev-parse --short HEAD 2>/dev/null || echo '?')); loadavg $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$hub" "$binary" "${IDLE_RSS_AIM_MIB:-15}" "${TOP:-25}" <<'EOF'
import os, re, sys
pid, binary, aim, top = sys.argv[1], os.path.realpath(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
status = open(f"/proc/{pid}/status").read()
vmrss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
# Sum Rss and Private_Dirty per mapped path; unnamed and bracketed mappings are anonymous memory.
per = {}
path = None
for line in open(f"/proc/{pid}/smaps"):
    head = line.split()
    if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
        path = head[5] if len(head) > 5 else ""
        if path.startswith("[") or path == "" or path.startswith("/memfd:"):
            path = "[anon]" if path in ("", "[heap]") or path.startswith("/memfd:") else path
        per.setdefault(path, [0, 0])
    elif head[0] == "Rss:":
        per[path][0] += int(head[1])
    elif head[0] == "Private_Dirty:":
        per[path][1] += int(head[1])
mib = lambda kib: kib / 1024
groups = {"binary": [0, 0], "libraries": [0, 0], "anonymous": [0, 0]}
libs = []
for p, (rss, dirty) in per.items():
    if p == binary:
        g = "binary"
    elif p.startswith("/"):
        g = "libraries"
        libs.append((rss, dirty, p))
    else:
        g = "anonymous"
    groups[g][0] += rss
    groups[g][1] += dirty
print(f"VmRSS {mib(vmrss):.1f} MiB, {threads} threads")
print(f"{'part':<12}{'Rss MiB':>9}{'dirty MiB':>11}")
for g, (rss, dirty) in groups.items():
    print(f"{g:<12}{mib(rss):>9.2f}{mib(dirty):>11.2f}")
print(f"libraries ({len(libs)} files), largest first:")
for rss, dirty, p in sorted(libs, reverse=True)[:top]:
    print(f"  {rss:>6} KiB  dirty {dirty:>5} KiB  {os.path.basename(p)}")
print(f"AIM idle VmRSS under {aim:g} MiB: {mib(vmrss):.1f} MiB -> {'met' if mib(vmrss) < aim else 'NOT met'}")
sys.exit(0 if mib(vmrss) < aim else 1)
EOF
