#!/usr/bin/env bash
# qtrak.exe under wine against the Linux qtrak, end to end:
#   1. over a pty that wine sees as COM9, a batch each way;
#   2. over loopback TCP, qtrak.exe started by qtrak-launcher as a board's
#      door bridge starts it (its standard input and output joined to the
#      socket), a batch each way;
#   3. a hang-up in the middle of a file (qtrak-line between the two), then
#      a second call that resumes it; plain and quick on each end.
# Every received file must be the sender's, byte for byte.
#
# usage: tools/win-e2e.sh [LINUX_BUILD] [WINDOWS_BUILD]   (default build, build-win)
# Needs wine, socat and both builds (see README); about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
linux=$(cd "${1:-build}" && pwd)
win=$(cd "${2:-build-win}" && pwd)
for f in "$linux/qtrak" "$linux/qtrak-line" "$win/qtrak.exe" "$win/qtrak-launcher.exe"; do
  [ -x "$f" ] || { echo "win-e2e: $f is missing; build it first"; exit 2; }
done
command -v socat >/dev/null || { echo "win-e2e: socat is missing"; exit 2; }
wine=$(command -v wine || echo /usr/lib/wine/wine64)

work=$(mktemp -d /tmp/qtrak-win-e2e.XXXXXX)
export WINEDEBUG=-all WINEPREFIX="$win/wine-prefix"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exe=$("$wine" winepath -w "$win/qtrak.exe" 2>/dev/null)
failures=0
fail() { echo "win-e2e: FAIL: $*"; failures=$((failures + 1)); }

# A fresh pair of directories with a batch to send: a file bigger than a
# block run, one of a few blocks, one that is not a whole block, an empty one.
fresh() {
  local d=$work/$1
  rm -rf "$d"
  mkdir -p "$d/tx" "$d/rx"
  head -c 120000 /dev/urandom >"$d/tx/BIG.BIN"
  head -c 20000 /dev/urandom >"$d/tx/MID.DAT"
  head -c 8193 /dev/urandom >"$d/tx/ODD.TXT"
  : >"$d/tx/EMPTY.TXT"
  touch -d '1994-06-15 13:45:30' "$d/tx/BIG.BIN"
  echo "$d"
}

# The batch of a test is what its tx directory holds before the run; a log
# a run writes there is none of it.
batch_of() { (cd "$1/tx" && ls) >"$1/batch"; }

# Every file sent arrived whole, with the sender's time (to DOS's two seconds).
same_batch() {
  local d=$1 what=$2 name f
  while read -r name; do
    f=$d/tx/$name
    if ! cmp -s "$f" "$d/rx/$name"; then
      fail "$what: $name differs or is missing"
      continue
    fi
    local a b
    a=$(stat -c %Y "$f")
    b=$(stat -c %Y "$d/rx/$name")
    if [ $((a - b)) -gt 2 ] || [ $((b - a)) -gt 2 ]; then fail "$what: $name has the wrong time"; fi
  done <"$d/batch"
}

# ---- 1. a pty as COM9 ----------------------------------------------------
# The first start of a prefix creates it (about 20 s).
"$wine" reg add 'HKLM\Software\Wine\Ports' /v COM9 /t REG_SZ /d "$work/com9" /f >/dev/null 2>&1
"$wine"server -k 2>/dev/null || wineserver -k 2>/dev/null || true

com_run() {  # direction (w2l: Windows sends; l2w: Linux sends), Windows options, Linux options
  local dir=$1 wopts=$2 lopts=$3 d
  d=$(fresh "com-$dir-${wopts// /}-${lopts// /}")
  batch_of "$d"
  socat pty,raw,echo=0,link="$work/com9" pty,raw,echo=0,link="$work/linux" 2>/dev/null &
  local line=$!
  pids+=("$line")
  for _ in $(seq 50); do [ -e "$work/com9" ] && [ -e "$work/linux" ] && break; sleep 0.1; done
  local wrc=0 lrc=0
  if [ "$dir" = w2l ]; then
    (cd "$d/rx" && QTRAK_COM1="$work/linux" timeout 120 "$linux/qtrak" /B115200 /P1 $lopts /R >"$d/linux.log" 2>&1) &
    local l=$!
    (cd "$d/tx" && timeout 120 "$wine" "$exe" /B115200 /P9 $wopts /S '*.*' >"$d/win.log" 2>&1) || wrc=$?
    wait "$l" || lrc=$?
  else
    (cd "$d/rx" && timeout 120 "$wine" "$exe" /B115200 /P9 $wopts /R >"$d/win.log" 2>&1) &
    local w=$!
    (cd "$d/tx" && QTRAK_COM1="$work/linux" timeout 120 "$linux/qtrak" /B115200 /P1 $lopts /S '*.*' >"$d/linux.log" 2>&1) || lrc=$?
    wait "$w" || wrc=$?
  fi
  kill "$line" 2>/dev/null || true
  wait "$line" 2>/dev/null || true
  [ "$wrc" = 0 ] || fail "COM $dir ($wopts/$lopts): qtrak.exe exit $wrc"
  [ "$lrc" = 0 ] || fail "COM $dir ($wopts/$lopts): qtrak exit $lrc"
  same_batch "$d" "COM $dir"
  echo "win-e2e: ${SECONDS}s COM9 pty, $dir, Windows '$wopts' / Linux '$lopts': exits $wrc/$lrc"
}

com_run w2l /Q /Q
com_run l2w "" /Q

# ---- 2. loopback TCP through the launcher --------------------------------
port=$((20000 + RANDOM % 20000))
tcp_run() {  # direction, Windows options, Linux options
  local dir=$1 wopts=$2 lopts=$3 d wrc=0 lrc=0
  d=$(fresh "tcp-$dir-${wopts// /}-${lopts// /}")
  batch_of "$d"
  port=$((port + 1))
  local linux_cmd
  if [ "$dir" = w2l ]; then
    linux_cmd="cd '$d/rx' && QTRAK_COM1=- exec '$linux/qtrak' /B115200 /P1 $lopts /R 2>'$d/linux.log'"
  else
    linux_cmd="cd '$d/tx' && QTRAK_COM1=- exec '$linux/qtrak' /B115200 /P1 $lopts /S '*.*' 2>'$d/linux.log'"
  fi
  timeout 120 socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr SYSTEM:"$linux_cmd" &
  local l=$!
  local side=rx mode=/R
  [ "$dir" = w2l ] && side=tx && mode="/S *.*"
  # shellcheck disable=SC2086
  (cd "$d/$side" && timeout 120 "$wine" "$win/qtrak-launcher.exe" --stdio 127.0.0.1 $port \
     "$exe" /B115200 /P1 $wopts $mode >"$d/win.log" 2>&1) || wrc=$?
  wait "$l" || lrc=$?
  [ "$wrc" = 0 ] || fail "TCP $dir ($wopts/$lopts): qtrak.exe exit $wrc"
  [ "$lrc" = 0 ] || fail "TCP $dir ($wopts/$lopts): qtrak exit $lrc"
  same_batch "$d" "TCP $dir"
  echo "win-e2e: ${SECONDS}s TCP via launcher, $dir, Windows '$wopts' / Linux '$lopts': exits $wrc/$lrc"
}

tcp_run w2l "" /Q
tcp_run l2w /Q /Q

# ---- 3. a hang-up, then a call that resumes ------------------------------
# Linux sends through qtrak-line (unpaced, the carrier dropped after 40000
# bytes) whose other end socat joins to TCP, and qtrak.exe receives through
# the launcher: the hang-up reaches it as the socket's close.
hangup_run() {  # Windows options, Linux options
  local wopts=$1 lopts=$2 d
  d=$(fresh "hangup-${wopts// /}-${lopts// /}")
  rm -f "$d"/tx/MID.DAT "$d"/tx/ODD.TXT "$d"/tx/EMPTY.TXT
  batch_of "$d"
  local call
  for call in 1 2; do
    local hang=()
    [ "$call" = 1 ] && hang=(--hangup ab:40000)
    port=$((port + 1))
    rm -f "$work/lineb"
    timeout 120 "$linux/qtrak-line" --quiet --rate 0 "${hang[@]}" --link-b "$work/lineb" \
      -a "cd '$d/tx' && exec '$linux/qtrak' /B115200 /P1 $lopts /S BIG.BIN >>'$d/linux.log' 2>&1" \
      >/dev/null &
    local line=$!
    for _ in $(seq 50); do [ -e "$work/lineb" ] && break; sleep 0.1; done
    timeout 120 socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr "$work/lineb",raw,echo=0 2>/dev/null &
    local bridge=$!
    local wrc=0
    (cd "$d/rx" && timeout 120 "$wine" "$win/qtrak-launcher.exe" --stdio 127.0.0.1 $port \
       "$exe" /B115200 /P1 $wopts /R >>"$d/win.log" 2>&1) || wrc=$?
    wait "$line" 2>/dev/null || true
    kill "$bridge" 2>/dev/null || true
    wait "$bridge" 2>/dev/null || true
    if [ "$call" = 1 ]; then
      [ "$wrc" = 1 ] || fail "hang-up ($wopts/$lopts): qtrak.exe exit $wrc, not 1"
      local kept
      kept=$(stat -c %s "$d/rx/BIG.BIN" 2>/dev/null || echo 0)
      if [ "$kept" -le 0 ] || [ "$kept" -ge 120000 ]; then
        fail "hang-up ($wopts/$lopts): the partial file holds $kept bytes"
      fi
      echo "win-e2e: ${SECONDS}s hang-up, Windows '$wopts' / Linux '$lopts': exit $wrc, $kept bytes kept"
    else
      [ "$wrc" = 0 ] || fail "resume ($wopts/$lopts): qtrak.exe exit $wrc"
      grep -q 'Restart At Offset [1-9]' "$d/linux.log" || fail "resume ($wopts/$lopts): the sender did not resume"
      same_batch "$d" "resume"
      echo "win-e2e: ${SECONDS}s resume, Windows '$wopts' / Linux '$lopts': exit $wrc"
    fi
  done
}

hangup_run "" ""
hangup_run /Q ""
hangup_run "" /Q
hangup_run /Q /Q

if [ "$failures" -gt 0 ]; then
  echo "win-e2e: $failures failure(s); logs in $work"
  trap - EXIT
  exit 1
fi
echo "win-e2e: all passed"
