// Test fixture: dnsresponder.py started on a loopback address and an ephemeral
// (or chosen) UDP port, stopped with the object.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace dnsresponder {

// Runs a Python script as a child process and learns its port from the first line the child
// prints. Start blocks until that line or the end of the output; Stop, also called by the
// destructor, terminates the child and reaps it. A positive pid_ marks a child still to be
// stopped, so call Stop before starting again.
class Server {
public:
  ~Server() { Stop(); }

  // names: "host=addr,addr"; returns the port, 0 on failure.
  int Start(const std::string& script, const std::vector<std::string>& names, const std::string& addr = "127.0.0.1",
            int port = 0, const std::string& logFile = "") {
    int out[2];
    if (pipe(out) != 0) return 0;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> args = {"python3", script, "--addr", addr, "--port", std::to_string(port)};
      for (const auto& n : names) args.insert(args.end(), {"--name", n});
      if (!logFile.empty()) args.insert(args.end(), {"--log", logFile});
      std::vector<char*> v;
      for (auto& a : args) v.push_back(&a[0]);
      v.push_back(nullptr);
      execvp("python3", v.data());
      _exit(127);
    }
    // With the parent's write end left open, fgets would never see end of file when the child dies
    // silently.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    if (!f || !fgets(line, sizeof line, f)) {
      if (f) fclose(f);
      return 0;
    }
    fclose(f);
    if (sscanf(line, "PORT %d", &port_) != 1) port_ = 0;
    return port_;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  int port() const { return port_; }

private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace dnsresponder
