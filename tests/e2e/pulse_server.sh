# shellcheck shell=bash
# A private PulseAudio server for tests, sourced by bash test scripts:
#
#   source pulse_server.sh
#   start_pulse [--null-sink] [--pipe-source FIFO] [--null-source]
#   ...                     # PULSE_SERVER, XDG_RUNTIME_DIR point at it; PULSE_PID is its pid
#   kill_pulse [SIGNAL]     # let it die (default KILL, as in a crash); its setup is kept
#   start_pulse             # again on the same socket, with the same setup
#   stop_pulse
#
# The server is a child of the script. On exit, whatever the reason, the EXIT trap stops it,
# runs the commands given to pulse_atexit (last given, first run) and removes the temporary
# directory. Scripts that need more cleanup use pulse_atexit instead of a trap of their own.
#
# --null-sink          a null sink "organ" and its monitor remapped as source "organ_in",
#                      both defaults: what is played into "organ" is captured (the default)
# --pipe-source FIFO   a source "feed" passing the bytes written into FIFO unchanged
#                      (unsigned 8-bit, stereo, 11025 Hz); it becomes the default source.
#                      The server makes the fifo (it must not exist yet) and removes it.
# --null-source        a source "quiet" that delivers silence without pause, in small blocks
#                      like a sound card; it becomes the default source

PULSE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kolibri-pulse.XXXXXX")
chmod 700 "$PULSE_DIR"
export XDG_RUNTIME_DIR="$PULSE_DIR/xdg"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export PULSE_STATE_PATH="$PULSE_DIR/state"
export PULSE_SERVER="unix:$PULSE_DIR/native"
PULSE_PID=""
PULSE_LOG="$PULSE_DIR/pulse.log"
_pulse_atexit=()

pulse_atexit() { _pulse_atexit+=("$*"); }

_pulse_on_exit() {
  local status=$?
  local i
  for ((i = ${#_pulse_atexit[@]} - 1; i >= 0; i--)); do
    eval "${_pulse_atexit[$i]}" || true
  done
  stop_pulse
  rm -rf "$PULSE_DIR"
  exit "$status"
}
trap _pulse_on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

_pulse_write_config() {
  local null_sink=0 pipe_fifo="" null_source=0
  while (($#)); do
    case "$1" in
      --null-sink) null_sink=1 ;;
      --pipe-source) pipe_fifo="$2"; shift ;;
      --null-source) null_source=1 ;;
      *) echo "start_pulse: unknown option $1" >&2; return 2 ;;
    esac
    shift
  done
  if [[ -z "$pipe_fifo" ]] && ((!null_source)); then null_sink=1; fi
  {
    echo ".fail"
    echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$PULSE_DIR/native"
    if ((null_sink)); then
      echo "load-module module-null-sink sink_name=organ"
      echo "load-module module-remap-source master=organ.monitor source_name=organ_in"
      echo "set-default-sink organ"
      echo "set-default-source organ_in"
    fi
    if [[ -n "$pipe_fifo" ]]; then
      echo "load-module module-pipe-source source_name=feed file=$pipe_fifo format=u8 rate=11025 channels=2"
      echo "set-default-source feed"
    fi
    if ((null_source)); then
      echo "load-module module-null-source source_name=quiet"
      echo "set-default-source quiet"
    fi
  } >"$PULSE_DIR/default.pa"
}

# Starts the server and waits until it answers (up to 15 s); returns non-zero and shows its
# log when it does not.
start_pulse() {
  if [[ -n "$PULSE_PID" ]]; then
    echo "start_pulse: a server is running already" >&2
    return 1
  fi
  if (($#)) || [[ ! -f "$PULSE_DIR/default.pa" ]]; then
    _pulse_write_config "$@" || return
  fi
  pulseaudio -n -F "$PULSE_DIR/default.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --high-priority=no --realtime=no \
    --log-target=stderr --log-level=error 2>>"$PULSE_LOG" &
  PULSE_PID=$!
  local i
  for ((i = 0; i < 300; i++)); do
    if pactl info >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "$PULSE_PID" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "start_pulse: the server did not come up; its log:" >&2
  cat "$PULSE_LOG" >&2
  return 1
}

# Sends SIGNAL (default KILL) and, unless it only pauses the server, reaps it.
kill_pulse() {
  local sig="${1:-KILL}"
  [[ -n "$PULSE_PID" ]] || return 0
  kill -s "$sig" "$PULSE_PID" 2>/dev/null || true
  case "$sig" in
    STOP | TSTP | CONT) return 0 ;;
  esac
  wait "$PULSE_PID" 2>/dev/null || true
  PULSE_PID=""
}

stop_pulse() {
  [[ -n "$PULSE_PID" ]] || return 0
  kill -s CONT "$PULSE_PID" 2>/dev/null || true
  kill -s TERM "$PULSE_PID" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$PULSE_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill -s KILL "$PULSE_PID" 2>/dev/null || true
  wait "$PULSE_PID" 2>/dev/null || true
  PULSE_PID=""
}

# Milliseconds since the epoch, the clock the capture probe writes into its log.
now_ms() { date +%s%3N; }

# wait_for SECONDS COMMAND...: polls COMMAND every 50 ms until it succeeds.
wait_for() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    (($(now_ms) < deadline)) || return 1
    sleep 0.05
  done
}
