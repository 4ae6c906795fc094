// A stand-in for the update dialog: opens the client end of "UPDATER_IPC",
// greets, answers the consent question and records what it sees.
//
// KRX_DIALOG_RECORD  file that gets one JSON line for the argument vector and
//                    one for every message received ("recv") or sent ("sent")
// KRX_DIALOG_ANSWER  the stage that answers "wait_for_user_commit"
//                    (default "user_commit_update")
// KRX_DIALOG_SCRIPT  comma-separated items:
//                    greet_after_ms=N   greet N ms after the channel opened
//                    greet_stage=S      greet with stage S
//                    answer=oversized|notjson|negative   a broken answer
//                    close_after_greet  end right after the greeting
//                    close_before_greet end before greeting
// The program ends when the engine closes the channel, or after 600 s.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "HPortLink.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::map<std::string, std::string> Script() {
  std::map<std::string, std::string> items;
  std::string s = Env("KRX_DIALOG_SCRIPT");
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) {
      size_t eq = item.find('=');
      items[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

void Record(const nlohmann::json& line) {
  std::string path = Env("KRX_DIALOG_RECORD");
  if (path.empty()) return;
  FILE* f = fopen(path.c_str(), "a");
  if (!f) return;
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  fprintf(f, "%s\n", text.c_str());
  fclose(f);
}

// Length and text in one write, as the dialog sends them.
bool Send(HPortLinkSocket& link, int32_t len, const std::string& text) {
  std::string frame(reinterpret_cast<const char*>(&len), 4);
  frame += text;
  Record({{"sent", text}, {"length", len}});
  return link.Write(frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
}

bool SendStage(HPortLinkSocket& link, const std::string& stage) {
  std::string text = nlohmann::json({{"stage", stage}}).dump(3);
  return Send(link, static_cast<int32_t>(text.size()), text);
}

const char kUsage[] =
    "usage: krx_fake_dialog [the update dialog's arguments...]\n"
    "Stands in for the update dialog: opens the client end of \"UPDATER_IPC\", greets,\n"
    "answers the consent question and records what it sees. The arguments the engine\n"
    "passes are recorded, not read. Set through the environment:\n"
    "  KRX_DIALOG_RECORD  file that gets one JSON line per argument vector and message\n"
    "  KRX_DIALOG_ANSWER  the stage that answers \"wait_for_user_commit\" (default user_commit_update)\n"
    "  KRX_DIALOG_SCRIPT  comma-separated: greet_after_ms=N, greet_stage=S,\n"
    "                     answer=oversized|notjson|negative, close_after_greet, close_before_greet\n"
    "Ends when the engine closes the channel, or after 600 s; 1 when the channel never opened.\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
  // The engine passes words, never options: one is a mistake, not a dialog start.
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') {
      fprintf(stderr, "krx_fake_dialog: unknown option %s\n", argv[i]);
      return 2;
    }
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  Record({{"argv", args}, {"pid", getpid()}});
  std::map<std::string, std::string> script = Script();
  const auto deadline = Clock::now() + std::chrono::seconds(600);

  // The engine may not listen yet: it starts the dialog before it opens its end.
  HPortLinkSocket link;
  int rc = -1;
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    rc = link.Open(HPORTLINK_TYPE_LOCAL, HSIDE_CLIENT, "UPDATER_IPC");
    if (rc == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (rc != 0) {
    Record({{"error", "open failed"}, {"code", rc}});
    return 1;
  }
  Record({{"opened", true}});
  if (script.count("close_before_greet")) return 0;
  if (script.count("greet_after_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(script["greet_after_ms"].c_str())));
  std::string greeting = script.count("greet_stage") ? script["greet_stage"] : "share_memory_created";
  if (!SendStage(link, greeting)) return 1;
  if (script.count("close_after_greet")) return 0;

  std::string answer = Env("KRX_DIALOG_ANSWER", "user_commit_update");
  while (Clock::now() < deadline) {
    int32_t len = 0;
    int n = link.BlockRead(&len, 4);
    if (n < 0) break;  // the engine closed the channel
    if (n == 0) continue;
    if (len < 0 || len > (1 << 20)) {
      Record({{"error", "bad length"}, {"length", len}});
      break;
    }
    std::string text(static_cast<size_t>(len), '\0');
    if (len > 0 && link.BlockRead(&text[0], len) != len) {
      Record({{"error", "short message"}, {"length", len}});
      break;
    }
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_discarded()) {
      Record({{"recv_text", text}});
      continue;
    }
    Record({{"recv", msg}, {"length", len}});
    if (!msg.is_object() || msg.value("stage", "") != "wait_for_user_commit") continue;
    const std::string broken = script.count("answer") ? script["answer"] : "";
    if (broken == "oversized") {
      std::string big = nlohmann::json({{"stage", answer}, {"pad", std::string(1100, 'x')}}).dump();
      Send(link, static_cast<int32_t>(big.size()), big);
    } else if (broken == "notjson") {
      Send(link, 9, "not json!");
    } else if (broken == "negative") {
      Send(link, -5, "");
    } else {
      SendStage(link, answer);
    }
  }
  Record({{"ended", true}});
  return 0;
}
