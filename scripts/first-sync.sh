#!/usr/bin/env bash
# The product's main job, shown whole on one machine: a repository (this checkout, or the folder
# given) is registered with a local stand-in of the graph service and synced to it, then what
# reached the stand-in is printed. The stand-in is a test service on 127.0.0.1 that keeps what it
# is sent in memory; everything runs under a scratch HOME, so your own ~/.quorvane (sign-in,
# registry, state) is never read or written. Needs a build (scripts/build.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "${QV_BUILD_DIR:-$ROOT/build}" && pwd)
REPO=$(cd "${1:-$ROOT}" && pwd -P)
BIN=$BUILD_DIR/src/bin/quorvane-sync/quorvane-sync
STANDIN=$BUILD_DIR/tests/qv_graph_standin

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-first-sync.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]+"${PIDS[@]}"}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
export HOME=$SCRATCH/home
mkdir -p "$HOME"
unset QUORVANE_TOKEN QUORVANE_API_URL QUORVANE_DAEMON_ADDR

say() { printf '==> %s\n' "$*"; }

"$STANDIN" serve > "$SCRATCH/standin.url" &
PIDS+=($!)
for _ in $(seq 1 100); do
  [ -s "$SCRATCH/standin.url" ] && break
  sleep 0.1
done
URL=$(head -n 1 "$SCRATCH/standin.url")
[ -n "$URL" ] || { echo "the graph-service stand-in did not start" >&2; exit 1; }
say "graph-service stand-in (a local test service, not the real one) at $URL"

# A sign-in for the stand-in, as the editor extension would leave one.
"$STANDIN" sign-in "$URL"

# The daemon binds a port the system picks and names it in its start-up line; the commands
# below then reach it there. Without a daemon, nothing listens on port 0.
export QUORVANE_DAEMON_ADDR=127.0.0.1:0

# Git hooks are left out: the demonstration writes nothing into the repository.
register() {
  say "registering $REPO with the stand-in"
  "$BIN" init --repo "$REPO" --api-url "$URL" --no-hooks
}

# The daemon runs first; the registration asks it for the first sync; wait until it is done.
# Returns 3 when this build has no daemon yet.
sync_with_daemon() {
  say "starting the daemon"
  "$BIN" daemon >"$SCRATCH/daemon.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  local listening=""
  for _ in $(seq 1 100); do
    listening=$(sed -n 's|^quorvane-sync daemon listening on http://||p' "$SCRATCH/daemon.log" | tail -n 1)
    if [ -n "$listening" ]; then
      export QUORVANE_DAEMON_ADDR=$listening
      ADDR=http://$listening
      curl -fsS "$ADDR/healthz" >/dev/null 2>&1 && break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      if grep -q "is not built into this version yet" "$SCRATCH/daemon.log"; then return 3; fi
      cat "$SCRATCH/daemon.log" >&2
      echo "the daemon did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  [ -n "$listening" ] || { cat "$SCRATCH/daemon.log" >&2; echo "the daemon did not start" >&2; exit 1; }
  say "the daemon listens on $ADDR"
  register
  local status=""
  for _ in $(seq 1 1200); do
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$SCRATCH/daemon.log" >&2
      echo "the daemon ended" >&2
      exit 1
    fi
    status=$(curl -fsS "$ADDR/status" 2>/dev/null || true)
    if grep -q '"last_error":"' <<<"$status"; then break; fi
    if grep -q '"last_sync":{' <<<"$status" && grep -q '"syncing":false' <<<"$status" &&
      grep -q '"git_dirty":false' <<<"$status"; then break; fi
    sleep 0.1
  done
  sed 's/^/    daemon: /' "$SCRATCH/daemon.log"
  say "the daemon's /status (long lists cut)"
  "$STANDIN" pretty <<<"$status" || true
  if ! grep -q '"last_sync":{' <<<"$status"; then
    echo "the daemon did not finish a sync" >&2
    exit 1
  fi
}

# No daemon runs at the address, so the registration's first sync runs in its own process.
sync_inline() {
  say "no daemon runs: the first sync runs in the registering process"
  register
}

# QV_FIRST_SYNC: "daemon" (the daemon does the sync), "inline" (the registering process does),
# or, by default, the daemon when this build has one and inline otherwise.
case "${QV_FIRST_SYNC:-auto}" in
  daemon) sync_with_daemon ;;
  inline) sync_inline ;;
  auto)
    rc=0
    sync_with_daemon || rc=$?
    if [ "$rc" -eq 3 ]; then
      say "this build has no daemon yet"
      sync_inline
    elif [ "$rc" -ne 0 ]; then
      exit "$rc"
    fi
    ;;
  *) echo "QV_FIRST_SYNC is daemon, inline or auto" >&2; exit 2 ;;
esac

say "what reached the stand-in"
SUMMARY=$(curl -fsS "$URL/__summary")
printf '%s\n' "$SUMMARY"
if ! grep -q '^  CodeFile: [1-9]' <<<"$SUMMARY"; then
  echo "no file elements reached the stand-in" >&2
  exit 1
fi
