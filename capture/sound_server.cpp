#include "capture/sound_server.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kolibri {

namespace {

struct Survey {
  SoundServerSurvey result;
  int pending = 0;  // answers still awaited
  bool failed = false;
};

void ServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* survey = static_cast<Survey*>(userdata);
  if (info != nullptr) {
    if (info->server_name != nullptr) survey->result.serverName = info->server_name;
    if (info->default_source_name != nullptr) {
      survey->result.defaultSource = info->default_source_name;
    }
  }
  --survey->pending;
}

void SourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* survey = static_cast<Survey*>(userdata);
  if (eol != 0) {
    --survey->pending;
    return;
  }
  if (info == nullptr || info->name == nullptr) return;
  survey->result.sources.push_back({info->name,
                                    info->description != nullptr ? info->description : "",
                                    info->monitor_of_sink != PA_INVALID_INDEX});
}

void StateChanged(pa_context* context, void* userdata) {
  auto* survey = static_cast<Survey*>(userdata);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      survey->result.running = true;
      survey->pending = 2;
      if (pa_operation* op = pa_context_get_server_info(context, &ServerInfo, survey)) {
        pa_operation_unref(op);
      } else {
        --survey->pending;
      }
      if (pa_operation* op = pa_context_get_source_info_list(context, &SourceInfo, survey)) {
        pa_operation_unref(op);
      } else {
        --survey->pending;
      }
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      survey->failed = true;
      survey->result.error = pa_strerror(pa_context_errno(context));
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<SoundSource> ParseSoundSource(const std::string& text, std::string& error) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      error = "'" + text + "' is not a source name (no spaces or control characters)";
      return std::nullopt;
    }
  }
  SoundSource source;
  const std::string prefix = "alsa:";
  if (text.rfind(prefix, 0) == 0) {
    source.alsa = true;
    source.name = text.substr(prefix.size());
    if (source.name.empty()) {
      error = "alsa: needs an ALSA device, e.g. alsa:default or alsa:hw:1";
      return std::nullopt;
    }
  } else {
    source.name = text;
  }
  return source;
}

SoundServerSurvey SurveySoundServer(int timeoutMs) {
  Survey survey;
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) {
    survey.result.error = "cannot create a main loop";
    return survey.result;
  }
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Kolibri");
  if (context == nullptr) {
    pa_mainloop_free(loop);
    survey.result.error = "cannot create a connection";
    return survey.result;
  }
  pa_context_set_state_callback(context, &StateChanged, &survey);
  // Never start a sound server of our own.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    survey.failed = true;
    survey.result.error = pa_strerror(pa_context_errno(context));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  while (!survey.failed && !(survey.result.running && survey.pending == 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // Wakes at least every 50 ms to look at the deadline.
    pa_mainloop_prepare(loop, static_cast<int>(std::min<int64_t>(left.count(), 50)) * 1000);
    if (pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
      survey.failed = true;
      survey.result.error = "the main loop failed";
    }
  }
  if (timedOut && !survey.result.running) survey.result.error = "the sound server does not answer";
  if (survey.failed) survey.result.running = false;
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return survey.result;
}

}  // namespace kolibri
