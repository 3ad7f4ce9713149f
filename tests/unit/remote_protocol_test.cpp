// The browser remote's messages: what a page may send, what it is sent, and their rate.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "remote/protocol.h"

namespace kolibri::remote {
namespace {

using Kind = Command::Kind;

Command C(Kind kind, int number = 0, bool on = false, int last = 0, std::string text = {}) {
  return {kind, number, on, last, std::move(text)};
}

TEST(RemoteCommand, ReadsEveryControl) {
  struct Case {
    const char* text;
    Command want;
  };
  const Case cases[] = {
      {R"({"cmd":"pattern","n":0})", C(Kind::Pattern, 0, false)},
      {R"({"cmd":"pattern","n":9})", C(Kind::Pattern, 9, false)},
      {R"({"n":3,"cmd":"pattern"})", C(Kind::Pattern, 3, false)},
      {R"({"cmd":"channel","n":1})", C(Kind::Channel, 1, false)},
      {R"({"cmd":"channel","n":8})", C(Kind::Channel, 8, false)},
      {R"({"cmd":"all","on":true})", C(Kind::AllLights, 0, true)},
      {R"({"cmd":"all","on":false})", C(Kind::AllLights, 0, false)},
      {R"({"cmd":"auto","on":false})", C(Kind::Auto, 0, false)},
      {R"({"cmd":"mode","mode":"direct"})", C(Kind::Mode, 0, true)},
      {R"({"cmd":"mode","mode":"sync"})", C(Kind::Mode, 0, false)},
      {R"({"cmd":"blackout","on":true})", C(Kind::Blackout, 0, true)},
      {R"({"cmd":"tracker","on":true})", C(Kind::Tracker, 0, true)},
      // JSON as any writer may put it: blanks, escapes, a negative zero.
      {" \t{ \"cmd\" : \"pattern\" ,\r\n \"n\" : -0 } \n", C(Kind::Pattern, 0, false)},
      {R"({"cmd":"\u0062lackou\u0074","on":true})", C(Kind::Blackout, 0, true)},
      // The panel's controls and the corrections by hand.
      {R"({"cmd":"band","first":1,"last":127})", C(Kind::Band, 1, false, 127)},
      {R"({"last":5,"cmd":"band","first":5})", C(Kind::Band, 5, false, 5)},
      {R"({"cmd":"adapt","on":true})", C(Kind::Adapt, 0, true)},
      {R"({"cmd":"minbpm","text":"300"})", C(Kind::MinBPM, 0, false, 0, "300")},
      // Any text, as the panel's edit box takes any: it is converted where it is used.
      {R"({"cmd":"minbpm","text":""})", C(Kind::MinBPM, 0, false, 0, "")},
      {R"({"cmd":"minbpm","text":" abc\u00e4 "})", C(Kind::MinBPM, 0, false, 0, " abc\xc3\xa4 ")},
      {R"({"cmd":"minbpm","text":"99999999999"})", C(Kind::MinBPM, 0, false, 0, "99999999999")},
      {R"({"cmd":"tap"})", C(Kind::Tap)},
      {R"({"cmd":"nudge","dir":"earlier"})", C(Kind::Nudge, 0, false, 0, "earlier")},
      {R"({"cmd":"nudge","dir":"later"})", C(Kind::Nudge, 0, false, 0, "later")},
      {R"({"cmd":"nudge","dir":"faster"})", C(Kind::Nudge, 0, false, 0, "faster")},
      {R"({"cmd":"nudge","dir":"slower"})", C(Kind::Nudge, 0, false, 0, "slower")},
      {R"({"cmd":"nudge","dir":"reset"})", C(Kind::Nudge, 0, false, 0, "reset")},
  };
  for (const Case& c : cases) {
    const ParsedCommand parsed = ParseCommand(c.text);
    ASSERT_TRUE(parsed.command.has_value()) << c.text << ": " << parsed.error;
    EXPECT_EQ(*parsed.command, c.want) << c.text;
    EXPECT_TRUE(parsed.error.empty());
    // What the page writes reads back as the same command.
    EXPECT_EQ(ParseCommand(CommandText(c.want)).command, c.want) << CommandText(c.want);
  }
}

TEST(RemoteCommand, RefusesAnythingElseWithAReason) {
  struct Case {
    std::string text;
    const char* error;  // a part of the reason given
  };
  const Case cases[] = {
      {"", "not a JSON object"},
      {"pattern 3", "not a JSON object"},
      {R"(["cmd","pattern"])", "not a JSON object"},
      {R"({"cmd":"pattern","n":3)", "',' or '}'"},
      {R"({"cmd":"pattern","n":3}})", "text follows"},
      {R"({"cmd":"pattern","n":3} x)", "text follows"},
      {R"({"cmd":"pattern" "n":3})", "',' or '}'"},
      {R"({"cmd":"pattern",})", "a key must be a string"},
      {R"({cmd:"pattern"})", "a key must be a string"},
      {R"({"cmd" "pattern"})", "':'"},
      {R"({"cmd":})", "a value must be"},
      {R"({"cmd")", "':'"},
      {R"({"cmd":"pattern","n":3,"n":4})", "twice"},
      {R"({"cmd":"pattern","n":{"x":1}})", "objects and arrays"},
      {R"({"cmd":"pattern","n":[3]})", "objects and arrays"},
      {R"({"cmd":"pattern","n":3.0})", "whole numbers"},
      {R"({"cmd":"pattern","n":3e0})", "whole numbers"},
      {R"({"cmd":"pattern","n":03})", "as JSON writes it"},
      {R"({"cmd":"pattern","n":-})", "as JSON writes it"},
      {R"({"cmd":"pattern","n":1234567890123})", "out of range"},
      {R"({"cmd":"pattern","n":tru})", "a value must be"},
      {"{\"cmd\":\"pat\ttern\"}", "control character"},
      {R"({"cmd":"pattern\x"})", "unknown escape"},
      {R"({"cmd":"\u12"})", "four hex digits"},
      {R"({"cmd":"\ud800"})", "half a character"},
      {R"({"cmd":"\udc00x"})", "half a character"},
      {R"({"cmd":"pattern)", "not closed"},
      {R"({})", "no \"cmd\""},
      {R"({"cmd":5})", "no \"cmd\""},
      {R"({"cmd":"dance"})", "unknown command 'dance'"},
      {R"({"cmd":"Pattern","n":3})", "unknown command"},
      {R"({"cmd":"pattern"})", "'pattern' needs \"n\" from 0 to 9"},
      {R"({"cmd":"pattern","n":10})", "from 0 to 9"},
      {R"({"cmd":"pattern","n":-1})", "from 0 to 9"},
      {R"({"cmd":"pattern","n":"3"})", "from 0 to 9"},
      {R"({"cmd":"channel","n":0})", "from 1 to 8"},
      {R"({"cmd":"channel","n":9})", "from 1 to 8"},
      {R"({"cmd":"pattern","n":3,"on":true})", "'pattern' does not take 'on'"},
      {R"({"cmd":"blackout","on":1})", "true or false"},
      {R"({"cmd":"blackout","on":"true"})", "true or false"},
      {R"({"cmd":"blackout","on":null})", "true or false"},
      {R"({"cmd":"blackout"})", "true or false"},
      {R"({"cmd":"mode","mode":"Direct"})", "\"direct\" or \"sync\""},
      {R"({"cmd":"auto","on":true,"id":7})", "does not take 'id'"},
      {R"({"cmd":"band","first":3})", "1 <= first <= last <= 127"},
      {R"({"cmd":"band","last":3})", "1 <= first <= last <= 127"},
      {R"({"cmd":"band","first":0,"last":3})", "1 <= first <= last <= 127"},
      {R"({"cmd":"band","first":4,"last":3})", "1 <= first <= last <= 127"},
      {R"({"cmd":"band","first":1,"last":128})", "1 <= first <= last <= 127"},
      {R"({"cmd":"band","first":"1","last":3})", "1 <= first <= last <= 127"},
      {R"({"cmd":"band","first":1,"last":3,"n":2})", "'band' does not take 'n'"},
      {R"({"cmd":"minbpm","text":300})", "'minbpm' needs \"text\": a text"},
      {R"({"cmd":"minbpm"})", "a text"},
      {"{\"cmd\":\"minbpm\",\"text\":\"1\xff"
       "2\"}",
       "a text in UTF-8"},
      {R"({"cmd":"adapt","on":"yes"})", "true or false"},
      {R"({"cmd":"tap","n":1})", "'tap' does not take 'n'"},
      {R"({"cmd":"nudge","dir":"sooner"})", "\"earlier\", \"later\""},
      {R"({"cmd":"nudge"})", "'nudge' needs \"dir\""},
      {R"({"cmd":"nudge","dir":"earlier","ms":5})", "does not take 'ms'"},
      {"{\"cmd\":\"pattern\",\"n\":3" + std::string(300, ' ') + "}", "longer than 256 bytes"},
  };
  for (const Case& c : cases) {
    const ParsedCommand parsed = ParseCommand(c.text);
    EXPECT_FALSE(parsed.command.has_value()) << c.text;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << c.text << " gave: " << parsed.error;
    // The reply is itself a JSON object that says just that.
    std::string error;
    const auto reply = ParseJsonObject(ErrorMessage(parsed.error), error);
    ASSERT_TRUE(reply.has_value()) << ErrorMessage(parsed.error);
    ASSERT_EQ(reply->size(), 1u);
    EXPECT_EQ((*reply)[0].first, "error");
  }
}

TEST(RemoteCommand, EchoesOnlyPrintableTextInItsReply) {
  const ParsedCommand parsed =
      ParseCommand("{\"cmd\":\"\\u0001\xc3\xa4" + std::string(60, 'x') + "\"}");
  ASSERT_FALSE(parsed.command);
  const std::string reply = ErrorMessage(parsed.error);
  for (char c : reply) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << reply;
  EXPECT_LT(reply.size(), 120u) << "the page's text is cut short: " << reply;
}

State Sample() {
  State s;
  s.lights = 0x81;
  s.state = "Auto";
  s.pattern = 2;
  s.bpm = "120";
  s.accuracy = "Genauigkeit: 10/10";
  return s;
}

JsonObject Read(const std::string& text) {
  std::string error;
  const auto object = ParseJsonObject(text, error);
  EXPECT_TRUE(object.has_value()) << text << ": " << error;
  return object.value_or(JsonObject{});
}

TEST(RemoteState, FullMessageCarriesEveryField) {
  State s = Sample();
  s.accuracy = "quote \" backslash \\ tab \t umlaut \xc3\xa4";
  EXPECT_EQ(FullMessage(Sample()),
            R"({"lights":129,"blackout":false,"state":"Auto","mode":"sync","pattern":2,)"
            R"("bpm":"120","accuracy":"Genauigkeit: 10/10","tracker":null,"first":1,"last":7,)"
            R"("minbpm":"350","adapt":false,"convert":"","input":"","level":null,"taps":0,)"
            R"("nudge":""})");
  // Texts come back exactly as they were, whatever they hold.
  const JsonObject object = Read(FullMessage(s));
  ASSERT_EQ(object.size(), 17u);
  EXPECT_EQ(object[6].first, "accuracy");
  EXPECT_EQ(object[6].second.text, s.accuracy);
  s.tracker = true;
  s.directMode = true;
  s.blackout = true;
  EXPECT_NE(FullMessage(s).find(R"("blackout":true,)"), std::string::npos);
  EXPECT_NE(FullMessage(s).find(R"("mode":"direct")"), std::string::npos);
  EXPECT_NE(FullMessage(s).find(R"("tracker":true)"), std::string::npos);
}

// A WebSocket text message must be valid UTF-8 (a browser drops the connection otherwise):
// a text that is not goes out with U+FFFD in place of the bytes that break it, and control
// characters escaped.
TEST(RemoteState, TextsGoOutAsValidUtf8) {
  State s = Sample();
  s.accuracy = std::string("a\xff\xc3(\x7f\xc2\x85\xe2\x82\xac");
  const std::string message = FullMessage(s);
  EXPECT_NE(message.find("\"accuracy\":\"a\xEF\xBF\xBD\xEF\xBF\xBD(\\u007f\\u0085\xE2\x82\xAC\""),
            std::string::npos)
      << message;
  const JsonObject object = Read(message);
  ASSERT_EQ(object.size(), 17u);
  EXPECT_EQ(object[6].second.text, "a\xEF\xBF\xBD\xEF\xBF\xBD(\x7f\xc2\x85\xE2\x82\xAC");
}

TEST(RemoteState, UpdateCarriesOnlyWhatChangedAndWhatHappened) {
  const State before = Sample();
  struct Case {
    const char* what;
    void (*change)(State&);
    Events events;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", [](State&) {}, {}, ""},
      {"an output step without a change", [](State&) {}, {0, 0, true}, R"({"lights":129})"},
      {"a beat", [](State&) {}, {1, 0, false}, R"({"beat":1})"},
      {"two ticks and a step",
       [](State& s) { s.lights = 0x42; },
       {0, 2, true},
       R"({"tick":2,"lights":66})"},
      {"a beat with its figures",
       [](State& s) {
         s.bpm = "121";
         s.accuracy = "Genauigkeit: 9/10";
       },
       {1, 0, false},
       R"({"beat":1,"bpm":"121","accuracy":"Genauigkeit: 9/10"})"},
      {"NumLock off", [](State& s) { s.state = "Manuell"; }, {}, R"({"state":"Manuell"})"},
      {"the blackout",
       [](State& s) {
         s.blackout = true;
         s.lights = 0;
       },
       {0, 0, true},
       R"({"lights":0,"blackout":true})"},
      {"mode and pattern",
       [](State& s) {
         s.directMode = true;
         s.pattern = 7;
       },
       {},
       R"({"mode":"direct","pattern":7})"},
      {"the tracker appears", [](State& s) { s.tracker = false; }, {}, R"({"tracker":false})"},
      {"the band and Auto",
       [](State& s) {
         s.first = 3;
         s.last = 20;
         s.adapt = true;
       },
       {},
       R"({"first":3,"last":20,"adapt":true})"},
      {"a wrong MinBPM and its error",
       [](State& s) {
         s.minBPM = "abc";
         s.convert = "'abc' is not a valid integer value.";
       },
       {1, 0, false},
       R"({"beat":1,"minbpm":"abc","convert":"'abc' is not a valid integer value."})"},
      {"the input falls silent",
       [](State& s) {
         s.input = "silent";
         s.level.reset();
       },
       {},
       R"({"input":"silent"})"},
      {"the input's level",
       [](State& s) {
         s.input = "sound";
         s.level = -12;
       },
       {},
       R"({"input":"sound","level":-12})"},
      {"taps and a correction",
       [](State& s) {
         s.taps = 3;
         s.nudge = "+10 ms, -0.5 %";
       },
       {},
       R"({"taps":3,"nudge":"+10 ms, -0.5 %"})"},
  };
  for (const Case& c : cases) {
    State now = before;
    c.change(now);
    const std::string message = UpdateMessage(before, now, c.events);
    EXPECT_EQ(message, c.want) << c.what;
    if (!message.empty()) Read(message);
  }
}

TEST(MessageBudget, AllowsABurstThenTheRate) {
  MessageBudget budget(30, 3);
  int64_t now = 5000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Take(now)) << i;
  EXPECT_FALSE(budget.Take(now));
  EXPECT_EQ(budget.WaitMs(now), 34);  // 1/30 s, rounded up
  EXPECT_FALSE(budget.Take(now + 33));
  EXPECT_TRUE(budget.Take(now + 34));
  // Over a long stretch of steady asking no more than the rate goes through.
  int sent = 0;
  for (int64_t t = now + 35; t < now + 35 + 10'000; ++t) sent += budget.Take(t) ? 1 : 0;
  EXPECT_GE(sent, 299);
  EXPECT_LE(sent, 301);
  // A pause fills the burst again, never more.
  now += 100'000;
  EXPECT_EQ(budget.WaitMs(now), 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Take(now));
  EXPECT_FALSE(budget.Take(now));
  // A clock that goes back gives nothing.
  EXPECT_FALSE(budget.Take(now - 1000));
}

}  // namespace
}  // namespace kolibri::remote
