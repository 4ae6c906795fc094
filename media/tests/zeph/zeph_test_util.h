// Helpers for the streaming adapter tests: child processes with piped standard
// streams, and a raw room member that speaks the room framing.
#ifndef ZEPH_TEST_UTIL_H
#define ZEPH_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "RoomWire.h"

extern char** environ;

namespace zephtest {

// A child with its standard input and output piped to us.
class Child {
public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The extra entries replace those of the same name.
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (auto& x : extraEnv) replaced = replaced || x.compare(0, name.size(), name) == 0;
      if (!replaced) envs.push_back(entry);
    }
    for (auto& e : extraEnv) envs.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      pid_ = -1;
      return false;
    }
    in_ = in[1];
    out_ = out[0];
    return true;
  }

  // The next line of its output, without the line feed; false at the end or
  // when none comes within timeoutMs.
  bool ReadLine(std::string* line, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      if (out_ < 0) return false;
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char b[4096];
      ssize_t k = read(out_, b, sizeof b);
      if (k <= 0) {
        close(out_);
        out_ = -1;
        continue;
      }
      buf_.append(b, size_t(k));
    }
  }

  // Reads lines until one starts with prefix; every line read goes to seen.
  bool WaitFor(const std::string& prefix, std::string* line = nullptr, int timeoutMs = 10000,
               std::vector<std::string>* seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string l;
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0 || !ReadLine(&l, left)) return false;
      if (seen) seen->push_back(l);
      if (l.compare(0, prefix.size(), prefix) == 0) {
        if (line) *line = l;
        return true;
      }
    }
  }

  bool Write(const std::string& text) {
    if (in_ < 0) return false;
    return write(in_, text.data(), text.size()) == ssize_t(text.size());
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Exit status, or -1 when it had to be killed after timeoutMs.
  int Wait(int timeoutMs = 15000) {
    if (pid_ < 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = -1;
        return -1;
      }
      usleep(5000);
    }
  }
  void Stop() {
    CloseInput();
    if (pid_ > 0) Wait(5000);
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = -1;
  std::string buf_;
};

// The room server, started and waited for its port.
class Room {
public:
  bool Start() {
    if (!child.Start({KRX_ZEPH_ROOM_BIN})) return false;
    std::string line;
    if (!child.ReadLine(&line) || line.compare(0, 5, "port ") != 0) return false;
    port = atoi(line.c_str() + 5);
    return port > 0;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  Child child;
  int port = 0;
};

// A member of a room that speaks the framing directly.
class RawMember {
public:
  ~RawMember() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Send(const zephroom::Msg& m) {
    std::string out;
    if (!zephroom::Encode(m, false, &out)) return false;
    return SendRaw(out);
  }
  bool SendRaw(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // The next message from the room; false at the end, on garbage or after timeoutMs.
  bool Next(zephroom::Msg* m, int timeoutMs = 5000) {
    for (;;) {
      size_t used = 0;
      int r = zephroom::Decode(reinterpret_cast<const uint8_t*>(in_.data()), in_.size(), true, m, &used);
      if (r < 0) return false;
      if (r > 0) {
        in_.erase(0, used);
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return false;
      char b[65536];
      ssize_t k = recv(fd_, b, sizeof b, 0);
      if (k <= 0) return false;
      in_.append(b, size_t(k));
    }
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
  std::string in_;
};

}  // namespace zephtest

#endif
