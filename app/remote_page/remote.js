// The remote's page: shows what Kolibri's windows show and sends each control as one message
// over the WebSocket at /ws. Every message from Kolibri is a JSON object with the fields that
// changed (lights, blackout, state, mode, pattern, bpm, accuracy, tracker, the panel's first,
// last, minbpm and adapt, the conversion error, the input and its level, taps and nudge) and
// the beats and ticks since the last one.
"use strict";
(function () {
  const token = new URLSearchParams(location.search).get("token");
  const socketUrl = "ws://" + location.host + "/ws" + (token ? "?token=" + encodeURIComponent(token) : "");
  const channelNames = ["Kanal1", "Kanal2", "Kanal3", "Kanal4", "Kanal5", "Kanal6", "Kanal7", "Kanal8"];
  const shown = { lights: 0, blackout: false, state: "", mode: "sync", pattern: 0, bpm: "",
                  accuracy: "Genauigkeit:", tracker: null, first: 1, last: 7, minbpm: "350",
                  adapt: false, convert: "", input: "", level: null, taps: 0, nudge: "" };
  const $ = (id) => document.getElementById(id);

  // The lamps, pattern buttons and channel toggles.
  const lamps = [];
  const channels = [];
  const patterns = [];
  channelNames.forEach((name, i) => {
    const lamp = document.createElement("div");
    lamp.className = "lamp";
    lamp.dataset.channel = String(i + 1);
    lamp.innerHTML = '<span class="bulb"></span><span class="name"></span>';
    lamp.lastChild.textContent = name;
    $("lamps").appendChild(lamp);
    lamps.push(lamp);
    const toggle = document.createElement("button");
    toggle.type = "button";
    toggle.className = "channel";
    toggle.dataset.channel = String(i + 1);
    toggle.textContent = name;
    toggle.addEventListener("click", () => send({ cmd: "channel", n: i + 1 }));
    $("channels").appendChild(toggle);
    channels.push(toggle);
  });
  for (let n = 0; n <= 9; ++n) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "pattern";
    button.dataset.pattern = String(n);
    button.textContent = String(n);
    button.addEventListener("click", () => send({ cmd: "pattern", n: n }));
    $("patterns").appendChild(button);
    patterns.push(button);
  }
  document.querySelectorAll("#numlock button").forEach((b) =>
    b.addEventListener("click", () => send({ cmd: "auto", on: b.dataset.auto === "true" })));
  document.querySelectorAll("#mode button").forEach((b) =>
    b.addEventListener("click", () => send({ cmd: "mode", mode: b.dataset.mode })));
  $("all-on").addEventListener("click", () => send({ cmd: "all", on: true }));
  $("all-off").addEventListener("click", () => send({ cmd: "all", on: false }));
  $("blackout").addEventListener("click", () => send({ cmd: "blackout", on: !shown.blackout }));
  $("tracker").addEventListener("click", () => send({ cmd: "tracker", on: !shown.tracker }));
  $("tap").addEventListener("pointerdown", (e) => {
    // On the finger's touch, not its release: a tap's time is what counts.
    e.preventDefault();
    send({ cmd: "tap" });
  });
  $("tap").addEventListener("keydown", (e) => {
    if (e.key === " " || e.key === "Enter") {
      e.preventDefault();
      if (!e.repeat) send({ cmd: "tap" });
    }
  });
  document.querySelectorAll("#hand button[data-dir]").forEach((b) =>
    b.addEventListener("click", () => send({ cmd: "nudge", dir: b.dataset.dir })));
  // The band as the panel keeps it: the first bin never passes the last, the one moved pushes
  // the other.
  function sendBand(moved) {
    let first = Number($("first").value);
    let last = Number($("last").value);
    const whole = (n) => Number.isInteger(n) && n >= 1 && n <= 127;
    if (!whole(first) || !whole(last)) return render();
    if (first > last) {
      if (moved === "first") last = first;
      else first = last;
    }
    send({ cmd: "band", first: first, last: last });
  }
  $("first").addEventListener("change", () => sendBand("first"));
  $("last").addEventListener("change", () => sendBand("last"));
  // Any text, as the panel's edit box takes it: Kolibri converts it where it uses it.
  $("minbpm-form").addEventListener("submit", (e) => {
    e.preventDefault();
    send({ cmd: "minbpm", text: $("minbpm").value });
    $("minbpm").blur();
  });
  $("adapt").addEventListener("change", () => send({ cmd: "adapt", on: $("adapt").checked }));

  function render() {
    lamps.forEach((lamp, i) => lamp.classList.toggle("on", (shown.lights >> i & 1) === 1));
    channels.forEach((toggle, i) => toggle.classList.toggle("on", (shown.lights >> i & 1) === 1));
    document.body.classList.toggle("blackout", shown.blackout);
    $("blackout").textContent = shown.blackout ? "Blackout held \u2013 release" : "Blackout";
    $("bpm").textContent = shown.bpm;
    $("accuracy").textContent = shown.accuracy;
    $("state").textContent = shown.state;
    const auto = shown.state === "Auto";
    const manual = shown.state === "Manuell";
    document.querySelectorAll("#numlock button").forEach((b) =>
      b.classList.toggle("chosen", b.dataset.auto === "true" ? auto : manual));
    document.querySelectorAll("#mode button").forEach((b) =>
      b.classList.toggle("chosen", b.dataset.mode === shown.mode));
    patterns.forEach((b, n) => b.classList.toggle("chosen", n === shown.pattern));
    // By hand in Manuell; in Auto the next pattern step would overwrite them.
    channels.forEach((b) => (b.disabled = !manual));
    $("all-on").disabled = $("all-off").disabled = !manual;
    $("tracker-row").hidden = shown.tracker === null;
    $("tracker").classList.toggle("on", shown.tracker === true);
    $("tracker").textContent = shown.tracker ? "Beat-Tracker: on" : "Beat-Tracker: off";

    // The panel; a field being edited keeps what is typed.
    if (document.activeElement !== $("first")) $("first").value = String(shown.first);
    if (document.activeElement !== $("last")) $("last").value = String(shown.last);
    if (document.activeElement !== $("minbpm")) $("minbpm").value = shown.minbpm;
    $("adapt").checked = shown.adapt;
    $("convert").hidden = shown.convert === "";
    $("convert").textContent = shown.convert === "" ? "" :
      shown.convert + " The lights follow no beats until MinBPM is a whole number.";

    // The sound input.
    const texts = {
      "": "Sound input: waiting",
      none: "No sound comes in: no capture (no sound server, or it gives no sound)",
      silent: "No sound comes in: the input is silent",
      quiet: "Sound input too quiet for beats",
      sound: "Sound input",
    };
    const level = shown.level === null ? "" : " " + shown.level + " dBFS";
    $("input").className = "input " + (shown.input || "waiting");
    $("input-text").textContent = (texts[shown.input] || texts[""]) + level;
    const share = shown.level === null ? 0 : Math.max(0, Math.min(1, (shown.level + 48) / 48));
    $("level-bar").style.width = Math.round(share * 100) + "%";

    // Tempo by hand.
    $("tap").textContent = shown.taps > 0 && shown.taps < 4 ? "Tap " + shown.taps + "/4" : "Tap";
    $("hand-where").textContent = shown.tracker ? "corrects the tracker's steps" : "sets the tempo clock";
    $("nudge").textContent = shown.nudge === "" ? "" : "Correction: " + shown.nudge;
    $("nudge-reset").hidden = !shown.tracker;
  }

  function flash(id, count) {
    const el = $(id);
    el.dataset.count = String(Number(el.dataset.count) + count);
    el.classList.remove("go");
    void el.offsetWidth;  // starts the animation again
    el.classList.add("go");
  }

  let errorTimer = 0;
  function showError(text) {
    $("error").textContent = text;
    clearTimeout(errorTimer);
    errorTimer = setTimeout(() => ($("error").textContent = ""), 4000);
  }

  let socket = null;
  let retryMs = 500;
  function setLink(up) {
    $("link").className = up ? "up" : "down";
    $("link").textContent = up ? "connected" : "not connected";
    document.body.classList.toggle("offline", !up);
  }

  function send(message) {
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      showError("not connected: the press went nowhere");
      return;
    }
    socket.send(JSON.stringify(message));
  }

  function connect() {
    socket = new WebSocket(socketUrl);
    socket.onopen = () => {
      retryMs = 500;
      setLink(true);
    };
    socket.onmessage = (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (message.error) {
        showError(message.error);
        return;
      }
      for (const key of Object.keys(shown)) {
        if (key in message) shown[key] = message[key];
      }
      render();
      if (message.beat) flash("beat", message.beat);
      if (message.tick) flash("tick", message.tick);
    };
    socket.onclose = () => {
      setLink(false);
      socket = null;
      // Kolibri restarted, the phone changed networks, ...: try again, a little slower each time.
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 3000);
    };
  }

  render();
  setLink(false);
  connect();
})();
