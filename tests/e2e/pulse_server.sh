# shellcheck shell=bash
# A private sound server for tests, sourced by bash test scripts. Both kinds serve the
# PulseAudio API that Kolibri captures through; KOLIBRI_SOUND_SERVER chooses which:
#   pulseaudio (default)  one pulseaudio process
#   pipewire              a PipeWire stack: pipewire, wireplumber and pipewire-pulse, with
#                         neither systemd nor D-Bus
#
#   source pulse_server.sh
#   start_pulse [--null-sink] [--pipe-source FIFO] [--null-source]
#   ...                     # PULSE_SERVER, XDG_RUNTIME_DIR point at it; PULSE_PID is the pid
#                           # of the process clients talk to, SOUND_SERVER_PIDS all of its pids
#   kill_pulse [SIGNAL]     # let it die (default KILL, as in a crash); its setup is kept
#   start_pulse             # again on the same socket, with the same setup
#   stop_pulse
#
# The server is a child of the script. It sources tests/support/services.sh, whose EXIT trap
# runs the commands given to at_exit, stops the server whatever the reason and removes the
# temporary directory.
#
# --null-sink          a null sink "organ" whose monitor is the default source: what is
#                      played into "organ" is captured (the default)
# --pipe-source FIFO   a source "feed" passing the bytes written into FIFO unchanged
#                      (unsigned 8-bit, stereo, 11025 Hz); it becomes the default source.
#                      The server makes the fifo (it must not exist yet) and removes it.
# --null-source        a source that delivers silence without pause, in small blocks like a
#                      sound card; it becomes the default source (PipeWire: the null sink's
#                      monitor, which its graph runs without pause)

# shellcheck source=tests/support/services.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/services.sh"

PULSE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kolibri-pulse.XXXXXX")
chmod 700 "$PULSE_DIR"
SOUND_SERVER_KIND=${KOLIBRI_SOUND_SERVER:-pulseaudio}
case "$SOUND_SERVER_KIND" in
  pulseaudio | pipewire) ;;
  *)
    echo "pulse_server.sh: KOLIBRI_SOUND_SERVER must be pulseaudio or pipewire" >&2
    exit 2
    ;;
esac
export XDG_RUNTIME_DIR="$PULSE_DIR/xdg"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export PULSE_STATE_PATH="$PULSE_DIR/state"
if [[ $SOUND_SERVER_KIND == pipewire ]]; then
  # Where pipewire-pulse puts its socket; set it always, or a client may start a PulseAudio.
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
else
  export PULSE_SERVER="unix:$PULSE_DIR/native"
fi
PULSE_PID=""
SOUND_SERVER_PIDS=()
PULSE_LOG="$PULSE_DIR/pulse.log"
_pulse_setup=() # PipeWire: commands that set up the sources after each start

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
  if [[ $SOUND_SERVER_KIND == pipewire ]]; then
    _pipewire_write_config "$null_sink" "$pipe_fifo" "$null_source"
    return
  fi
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

# The PipeWire stack's configuration lives in folders of its own (XDG_CONFIG_HOME and
# XDG_STATE_HOME given to its processes only). The null sink is part of PipeWire's own
# configuration, so it outlives pipewire-pulse; the pipe source is a module of
# pipewire-pulse, loaded again after each start.
_pipewire_write_config() {
  local null_sink=$1 pipe_fifo=$2 null_source=$3
  local conf="$PULSE_DIR/pw-config"
  mkdir -p "$conf/pipewire/pipewire.conf.d" "$conf/wireplumber/main.lua.d" \
    "$conf/wireplumber/bluetooth.lua.d" "$PULSE_DIR/pw-state"
  # Without D-Bus WirePlumber exits at once unless the monitors that need it are off.
  {
    echo 'alsa_monitor.enabled = false'
    echo 'v4l2_monitor.enabled = false'
    echo 'libcamera_monitor.enabled = false'
    echo 'default_access.properties["enable-flatpak-portal"] = false'
  } >"$conf/wireplumber/main.lua.d/51-headless.lua"
  echo 'bluez_monitor.enabled = false' >"$conf/wireplumber/bluetooth.lua.d/51-headless.lua"
  {
    if [[ -n "$pipe_fifo" ]]; then
      # The graph at the capture format's rate, so that no resampling touches the bytes.
      echo 'context.properties = { default.clock.rate = 11025 default.clock.allowed-rates = [ 11025 ] }'
    fi
    if ((null_sink || null_source)); then
      echo 'context.objects = [ { factory = adapter args = { factory.name = support.null-audio-sink'
      echo '  node.name = "organ" media.class = Audio/Sink audio.position = [ FL FR ]'
      echo '  object.linger = true } } ]'
    fi
  } >"$conf/pipewire/pipewire.conf.d/90-organ.conf"
  _pulse_setup=()
  if [[ -n "$pipe_fifo" ]]; then
    _pulse_setup+=("pactl load-module module-pipe-source source_name=feed file=$pipe_fifo format=u8 rate=11025 channels=2 >/dev/null")
    _pulse_setup+=("pactl set-default-source feed")
    _pulse_setup+=("wait_for 10 _pulse_default_source_is feed")
  else
    _pulse_setup+=("wait_for 10 _pulse_default_source_is organ.monitor")
  fi
  touch "$PULSE_DIR/default.pa"
}

_pulse_default_source_is() {
  [[ "$(pactl get-default-source 2>/dev/null)" == "$1" ]]
}

# Runs a process of the PipeWire stack as a child of the script, with its private folders.
_pipewire_spawn() {
  env -u DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME="$PULSE_DIR/pw-config" \
    XDG_STATE_HOME="$PULSE_DIR/pw-state" "$@" 2>>"$PULSE_LOG" &
  SOUND_SERVER_PIDS+=($!)
}

_pipewire_start() {
  local i
  # A killed stack leaves its sockets behind; the new one must be waited for, not the old.
  rm -f "$XDG_RUNTIME_DIR/pipewire-0" "$XDG_RUNTIME_DIR/pipewire-0.lock"
  _pipewire_spawn pipewire
  for ((i = 0; i < 300; i++)); do
    [[ -S $XDG_RUNTIME_DIR/pipewire-0 ]] && break
    kill -0 "${SOUND_SERVER_PIDS[0]}" 2>/dev/null || return 1
    sleep 0.02
  done
  _pipewire_spawn wireplumber
  _pipewire_spawn pipewire-pulse
  PULSE_PID=${SOUND_SERVER_PIDS[2]}
  for ((i = 0; i < 300; i++)); do
    pactl info >/dev/null 2>&1 && break
    kill -0 "$PULSE_PID" 2>/dev/null || return 1
    sleep 0.05
  done
  # On a busy machine pipewire-pulse may answer before it can load a module (load-module then
  # says "Failure: Not supported"): each step is tried again for up to 5 s.
  local command deadline
  for command in "${_pulse_setup[@]}"; do
    deadline=$((SECONDS + 5))
    until eval "$command"; do
      ((SECONDS < deadline)) || return 1
      echo "start_pulse: '$command' failed; trying again" >&2
      sleep 0.25
    done
  done
}

# Starts the server and waits until it answers and its sources are set up (up to 15 s);
# returns non-zero and shows its log when it does not.
start_pulse() {
  if [[ -n "$PULSE_PID" ]]; then
    echo "start_pulse: a server is running already" >&2
    return 1
  fi
  if (($#)) || [[ ! -f "$PULSE_DIR/default.pa" ]]; then
    _pulse_write_config "$@" || return
  fi
  if [[ $SOUND_SERVER_KIND == pipewire ]]; then
    if _pipewire_start; then return 0; fi
    echo "start_pulse: the PipeWire stack did not come up; its log:" >&2
    cat "$PULSE_LOG" >&2
    return 1
  fi
  pulseaudio -n -F "$PULSE_DIR/default.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --high-priority=no --realtime=no \
    --log-target=stderr --log-level=error 2>>"$PULSE_LOG" &
  PULSE_PID=$!
  SOUND_SERVER_PIDS=("$PULSE_PID")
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

# Sends SIGNAL (default KILL) to every process of the server and, unless it only pauses
# them, reaps them.
kill_pulse() {
  local sig="${1:-KILL}"
  local pid
  ((${#SOUND_SERVER_PIDS[@]})) || return 0
  for pid in "${SOUND_SERVER_PIDS[@]}"; do
    kill -s "$sig" "$pid" 2>/dev/null || true
  done
  case "$sig" in
    STOP | TSTP | CONT) return 0 ;;
  esac
  for pid in "${SOUND_SERVER_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  SOUND_SERVER_PIDS=()
  PULSE_PID=""
}

stop_pulse() {
  local pid i
  ((${#SOUND_SERVER_PIDS[@]})) || return 0
  for pid in "${SOUND_SERVER_PIDS[@]}"; do
    kill -s CONT "$pid" 2>/dev/null || true
    kill -s TERM "$pid" 2>/dev/null || true
  done
  for pid in "${SOUND_SERVER_PIDS[@]}"; do
    for ((i = 0; i < 100; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -s KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  SOUND_SERVER_PIDS=()
  PULSE_PID=""
}
