# shellcheck shell=bash
# Private olad instances for tests, sourced by bash test scripts:
#
#   olad_prepare DIR PLUGIN...   a configuration folder with only these plugins on
#   olad_start DIR PORT [SHIM]   olad as the olad user on RPC port PORT (127.0.0.1),
#                                with the LD_PRELOAD library SHIM if given; waits until
#                                it accepts clients; its pid is in OLAD_PID[DIR]
#   olad_stop DIR                stops it and waits for it
#   free_port                    prints a TCP port nobody listens on
#
# olad refuses to run as root, so it runs as the package's olad user with a folder of its
# own. It sources tests/support/services.sh, whose EXIT trap calls olad_stop_all, which stops
# whatever still runs.

# shellcheck source=tests/support/services.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/services.sh"

declare -A OLAD_PID=()
OLAD_ALL_PLUGINS=(artnet dummy e131 espnet ftdidmx gpio karate kinet milinst opendmx
  openpixelcontrol osc pathport renard sandnet shownet spi stageprofi uartdmx usbdmx usbserial)

olad_prepare() {
  local dir=$1 plugin
  shift
  mkdir -p "$dir"
  for plugin in "${OLAD_ALL_PLUGINS[@]}"; do
    if [[ " $* " == *" $plugin "* ]]; then
      echo "enabled = true" >>"$dir/ola-$plugin.conf"
    else
      echo "enabled = false" >"$dir/ola-$plugin.conf"
    fi
  done
  chown -R olad "$dir"
}

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

olad_start() {
  local dir=$1 port=$2 shim=${3:-}
  local -a preload=()
  [[ -n $shim ]] && preload=(env "LD_PRELOAD=$shim")
  chown -R olad "$dir"
  # setpriv execs olad (through env), so $! is olad's own pid.
  setpriv --reuid=olad --regid=nogroup --init-groups "${preload[@]}" \
    olad -c "$dir" --no-http --no-register-with-dns-sd -l 2 --rpc-port "$port" \
    >>"$dir/olad.log" 2>&1 &
  OLAD_PID[$dir]=$!
  # Up to 30 s: on a busy machine olad takes a while to load its plugins.
  local deadline=$(($(now_ms) + 30000))
  while (($(now_ms) < deadline)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    if ! kill -0 "${OLAD_PID[$dir]}" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "olad on port $port did not start:" >&2
  cat "$dir/olad.log" >&2
  return 1
}

olad_stop() {
  local dir=$1
  local pid=${OLAD_PID[$dir]:-}
  [[ -z $pid ]] && return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "OLAD_PID[$dir]"
}

olad_stop_all() {
  local dir
  for dir in "${!OLAD_PID[@]}"; do olad_stop "$dir"; done
}
