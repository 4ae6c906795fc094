// A program that only records how it was started: its argument vector and
// working directory, one JSON line per start, in the file $KRX_RECORD_FILE.
// It stands in for programs the launch chain starts but that live elsewhere.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

static bool SecretKey(const std::string& word) {
  std::string w;
  for (char c : word) w += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return w.find("token") != std::string::npos || w.find("pass") != std::string::npos ||
         w.find("ticket") != std::string::npos || w.find("key") != std::string::npos;
}

// A link's secret values are shown as their lengths.
static std::string MaskLink(const std::string& text) {
  if (text.find("://") == std::string::npos) return text;
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string pair = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    std::string key = eq == std::string::npos ? pair : pair.substr(0, eq);
    size_t slash = key.rfind('/');
    if (slash != std::string::npos) key = key.substr(slash + 1);
    if (eq != std::string::npos && SecretKey(key))
      pair = pair.substr(0, eq + 1) + "<" + std::to_string(pair.size() - eq - 1) + " chars>";
    out += pair;
    if (amp == std::string::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

int main(int argc, char** argv) {
  nlohmann::json rec;
  const char* slash = strrchr(argv[0], '/');
  rec["program"] = slash ? slash + 1 : argv[0];
  rec["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; i++) rec["argv"].push_back(argv[i]);
  char cwd[4096];
  rec["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
  rec["pid"] = getpid();

  const char* path = getenv("KRX_RECORD_FILE");
  if (path && *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      flock(fd, LOCK_EX);
      std::string line = rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
      (void)!write(fd, line.data(), line.size());
      close(fd);
    }
  }

  // What a person sees: the options, with secret values only as their lengths.
  std::string shown = rec["program"].get<std::string>() + " started with:";
  for (int i = 1; i < argc; i++) {
    bool hide = i > 1 && SecretKey(argv[i - 1]) && argv[i - 1][0] == '-' && strcmp(argv[i], "ignore") != 0;
    shown += " ";
    shown += hide ? "<" + std::to_string(strlen(argv[i])) + " chars>" : MaskLink(argv[i]);
  }
  printf("%s\n", shown.c_str());
  return 0;
}
