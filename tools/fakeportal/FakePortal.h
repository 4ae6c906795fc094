// Test fixtures: the scripted portal server (fakeportal.py) started on an
// ephemeral port of 127.0.0.1, and a throw-away PKI made with the openssl tool.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakeportal {

// CA, a TLS certificate for 127.0.0.1 and localhost, and a code-signing
// certificate with the given common name, all under dir.
struct TestPki {
  std::string dir, caCert, caKey, serverCert, serverKey, signerCert, signerKey;

  bool Make(const std::string& d, const std::string& signerName = "Orvane") {
    dir = d;
    caCert = dir + "/ca.pem";
    caKey = dir + "/ca.key";
    serverCert = dir + "/server.pem";
    serverKey = dir + "/server.key";
    signerCert = dir + "/signer.pem";
    signerKey = dir + "/signer.key";
    std::string q = "'";
    std::string ext = dir + "/san.cnf";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    std::vector<std::string> cmds = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=KRX-Test-CA -keyout " + q + caKey + q +
            " -out " + q + caCert + q,
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + q + serverKey + q + " -out " + q +
            dir + "/server.csr" + q,
        "openssl x509 -req -days 2 -in " + q + dir + "/server.csr" + q + " -CA " + q + caCert + q + " -CAkey " + q +
            caKey + q + " -CAcreateserial -extfile " + q + ext + q + " -out " + q + serverCert + q,
        "openssl req -newkey rsa:2048 -nodes -subj /CN=" + signerName + " -keyout " + q + signerKey + q + " -out " +
            q + dir + "/signer.csr" + q,
        "openssl x509 -req -days 2 -in " + q + dir + "/signer.csr" + q + " -CA " + q + caCert + q + " -CAkey " + q +
            caKey + q + " -CAcreateserial -out " + q + signerCert + q,
    };
    for (const auto& c : cmds)
      if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) return false;
    return true;
  }

  // One more code-signing certificate from the same CA; its files are dir/<name>.pem and .key.
  bool MakeSigner(const std::string& name, std::string* cert, std::string* key) {
    std::string q = "'";
    *cert = dir + "/" + name + ".pem";
    *key = dir + "/" + name + ".key";
    std::string csr = dir + "/" + name + ".csr";
    std::string a = "openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + q + *key + q +
                    " -out " + q + csr + q;
    std::string b = "openssl x509 -req -days 2 -in " + q + csr + q + " -CA " + q + caCert + q + " -CAkey " + q +
                    caKey + q + " -CAcreateserial -out " + q + *cert + q;
    return std::system((a + " >/dev/null 2>&1").c_str()) == 0 && std::system((b + " >/dev/null 2>&1").c_str()) == 0;
  }
};

class Server {
public:
  ~Server() { Stop(); }

  // Starts the server; https when cert and key are given. Returns the port, 0 on failure.
  int Start(const std::string& script, const std::string& routesFile, const std::string& recordFile,
            const std::string& cert = "", const std::string& key = "") {
    routes_ = routesFile;
    record_ = recordFile;
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return 0;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      close(out[0]);
      close(out[1]);
      close(in[0]);
      close(in[1]);
      std::vector<std::string> args = {"python3", script, "--routes", routesFile, "--record", recordFile};
      if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
      std::vector<char*> v;
      for (auto& a : args) v.push_back(&a[0]);
      v.push_back(nullptr);
      execvp("python3", v.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[128] = {0};
    if (!f || !fgets(line, sizeof line, f)) return 0;
    fclose(f);
    if (sscanf(line, "PORT %d", &port_) != 1) port_ = 0;
    return port_;
  }

  void Stop() {
    if (pid_ > 0) {
      close(stdin_);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  void SetRoutes(const nlohmann::json& routes) {
    std::ofstream(routes_, std::ios::trunc) << routes.dump();
  }

  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> recs;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) recs.push_back(nlohmann::json::parse(line, nullptr, false));
    return recs;
  }

  int port() const { return port_; }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string routes_, record_;
};

}  // namespace fakeportal
