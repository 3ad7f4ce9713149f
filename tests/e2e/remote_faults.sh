#!/usr/bin/env bash
# The browser remote of the real program where something about it is odd: what is at the
# token's place, a configuration folder it cannot write, an address it cannot listen on,
# requests it does not serve. Each case runs the program and reads its standard error; all in
# private network and mount namespaces (the read-only folder is a bind mount of its own).
#
#   remote_faults.sh KOLIBRI
set -euo pipefail
if [[ "${KOLIBRI_PRIVATE_NS:-}" != 1 ]]; then
  exec unshare -n -m env KOLIBRI_PRIVATE_NS=1 bash "$0" "$@"
fi
kolibri=$1
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/support/services.sh
source "$here/../support/services.sh"
test_work remotefaults
ip link set lo up
mount --make-rprivate /

sox -q -n -r 44100 -c 1 -b 16 "$work/track.wav" synth 30 sine 60 vol 0.5
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
port=18731
token=AAAAAAAAAAAAAAAAAAAAAB

# run_case NAME LISTEN LINE: the program with its own configuration folder (prepared by the
# caller in $config), until LINE shows on its standard error or it ends.
run_case() {
  local name=$1 listen=$2 line=$3 pid
  QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$config "$kolibri" --input "$work/track.wav" \
    --web "$listen" >/dev/null 2>"$work/$name.err" &
  pid=$!
  started "$pid"
  for _ in $(seq 200); do
    grep -qF -- "$line" "$work/$name.err" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -qF -- "$line" "$work/$name.err" || fail "$name: no line '$line' in: $(cat "$work/$name.err")"
  ok "$name: $(grep -F -- "$line" "$work/$name.err" | head -n1)"
  if kill -0 "$pid" 2>/dev/null; then
    for _ in $(seq 100); do
      grep -q 'browser remote' "$work/$name.err" && break
      sleep 0.05
    done
  fi
  last_pid=$pid
}
finish_case() { stop_started "$last_pid"; }
fresh() {
  config=$work/config-$1
  mkdir -p "$config/Kolibri"
}

fresh link
ln -s /nonexistent/elsewhere "$config/Kolibri/web-token"
run_case link "*:$port" "web-token is a symbolic link; a new token replaces it"
grep -q 'browser remote on port' "$work/link.err" || fail "link: the remote did not start"
[[ -f $config/Kolibri/web-token && ! -L $config/Kolibri/web-token ]] || fail "link: not replaced"
finish_case

fresh lines
printf '%s\nsecond line\n' "$token" >"$config/Kolibri/web-token"
chmod 600 "$config/Kolibri/web-token"
run_case lines "*:$port" "web-token holds more than the token; a new token replaces it"
grep -q 'browser remote on port' "$work/lines.err" || fail "lines: the remote did not start"
finish_case

fresh readonly
rmdir "$config/Kolibri"
mount --bind "$config" "$config"
mount -o remount,bind,ro "$config"
run_case readonly "*:$port" "Read-only file system"
grep -q "cannot make the folder $config/Kolibri: Read-only file system" "$work/readonly.err" ||
  fail "readonly: $(cat "$work/readonly.err")"
finish_case
umount "$config"

fresh mapped
run_case mapped "[::ffff:127.0.0.1]:$port" "write 127.0.0.1:$port"
finish_case

# Requests it does not serve: the status each gets.
fresh methods
run_case methods "127.0.0.1:$port" "browser remote at"
for want in "200 -I" "405 -X PUT" "405 -X OPTIONS" "405 -X POST" "413 -X GET --data-binary @-"; do
  code=${want%% *}
  # shellcheck disable=SC2086
  got=$(echo -n abcde | curl -s -o /dev/null -w '%{http_code}' --max-time 5 ${want#* } \
    "http://127.0.0.1:$port/")
  [[ $got == "$code" ]] || fail "methods: curl ${want#* } got $got, not $code"
  ok "methods: curl ${want#* } -> $got"
done
finish_case
echo PASS
