// A real HTTPS server for tests: nginx from Debian on two ephemeral ports of
// 127.0.0.1, one listener offering HTTP/2 and one only HTTP/1.1, answering
// canned JSON per location and logging protocol, method, URI and headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs nginx as a child process and keeps its pid, ports and working folder between calls. Start
// picks two ports, writes a configuration for them, forks and waits until both accept connections;
// a failed try is stopped and repeated with new ports. Requests then leave lines in a log in the
// folder, which AccessLog reads afresh on each call. Stop ends the child, and the destructor calls
// it too.
class NginxServer {
public:
  ~NginxServer() { Stop(); }

  // routes: exact location -> JSON answer (status 200). Returns false when
  // nginx did not come up on two free ports within a few tries.
  bool Start(const std::string& dir, const std::string& cert, const std::string& key,
             const std::map<std::string, std::string>& routes)
  {
    dir_ = dir;
    for (int attempt = 0; attempt < 5; ++attempt) {
      h2Port_ = FreePort();
      h1Port_ = FreePort();
      // FreePort gives 0 on failure, and it may hand out the same number twice because its socket
      // is closed again; either case uses up one of the five tries.
      if (h2Port_ == 0 || h1Port_ == 0 || h2Port_ == h1Port_) continue;
      WriteConfig(cert, key, routes);
      pid_ = fork();
      if (pid_ == 0) {
        const std::string err = dir_ + "/nginx.stderr";
        freopen(err.c_str(), "w", stderr);
        // With the daemon mode off nginx stays in the forked process, so pid_ is the process that
        // Stop signals and waits for.
        execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-e", "stderr", "-g",
               "daemon off;", static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit leaves without running the exit handlers or flushing
        // the buffers copied from the test process.
        _exit(127);
      }
      if (WaitReady()) return true;
      Stop();  // a port was taken meanwhile: try two others
    }
    return false;
  }

  void Stop()
  {
    // The guard makes repeated calls harmless and matters for kill, where -1 would address every
    // process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  int h2Port() const { return h2Port_; }
  int h1Port() const { return h1Port_; }

  // One line per request: protocol|method|uri|x-endpoint|x-nimbrel-id|x-project-id|x-username|share_space_id
  std::vector<std::string> AccessLog() const
  {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/access.log");
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

private:
  // Binding to port 0 lets the kernel choose, and getsockname tells which port it took.
  static int FreePort()
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }

  static bool Connects(int port)
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  bool WaitReady()
  {
    // At most 100 rounds with 50 ms pauses, so about 5 seconds; after that the child is still
    // running and Start stops it.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // This waitpid has already reaped the child, so the pid is forgotten before Stop could
        // signal an unrelated process that reuses it.
        pid_ = -1;
        return false;
      }
      if (Connects(h2Port_) && Connects(h1Port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void WriteConfig(const std::string& cert, const std::string& key, const std::map<std::string, std::string>& routes)
  {
    std::ostringstream c;
    // As root the workers would drop to nobody, who cannot read the test files.
    if (geteuid() == 0) c << "user root;\n";
    c << "worker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log stderr warn;\n"
      << "events { worker_connections 64; }\nhttp {\n"
      << "  log_format krx '$server_protocol|$request_method|$request_uri|$http_x_endpoint|$http_x_nimbrel_id|"
         "$http_x_project_id|$http_x_username|$http_share_space_id';\n"
      << "  access_log " << dir_ << "/access.log krx;\n"
      << "  underscores_in_headers on;\n  default_type application/json;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      c << "  " << t << "_temp_path " << dir_ << "/" << t << ";\n";
    c << "  ssl_certificate " << cert << ";\n  ssl_certificate_key " << key << ";\n"
      << "  ssl_protocols TLSv1.2 TLSv1.3;\n";
    for (int i = 0; i < 2; ++i) {
      c << "  server {\n    listen 127.0.0.1:" << (i == 0 ? h2Port_ : h1Port_) << (i == 0 ? " ssl http2;\n" : " ssl;\n");
      for (const auto& r : routes) {
        std::string body = r.second;
        // Escapes single quotes, which would end the nginx string: in it's the quote is at 2, the
        // backslash goes there, and the search resumes at 4, past both.
        for (size_t p = 0; (p = body.find('\'', p)) != std::string::npos; p += 2) body.insert(p, "\\");
        c << "    location ^~ " << r.first << " { return 200 '" << body << "'; }\n";
      }
      c << "    location / { return 404 '{}'; }\n  }\n";
    }
    c << "}\n";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // fork.
    std::ofstream(dir_ + "/nginx.conf", std::ios::trunc) << c.str();
  }

  std::string dir_;
  pid_t pid_ = -1;
  int h2Port_ = 0;
  int h1Port_ = 0;
};
