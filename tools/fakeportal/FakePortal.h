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
  // The key kind of Make's certificates; EC keys are made much faster.
  std::string newKey = "rsa:2048";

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
        "openssl req -x509 -newkey " + newKey + " -nodes -days 2 -subj /CN=KRX-Test-CA -keyout " + q + caKey + q +
            " -out " + q + caCert + q,
        "openssl req -newkey " + newKey + " -nodes -subj /CN=127.0.0.1 -keyout " + q + serverKey + q + " -out " + q +
            dir + "/server.csr" + q,
        "openssl x509 -req -days 2 -in " + q + dir + "/server.csr" + q + " -CA " + q + caCert + q + " -CAkey " + q +
            caKey + q + " -CAcreateserial -extfile " + q + ext + q + " -out " + q + serverCert + q,
        "openssl req -newkey " + newKey + " -nodes -subj /CN=" + signerName + " -keyout " + q + signerKey + q + " -out " +
            q + dir + "/signer.csr" + q,
        "openssl x509 -req -days 2 -in " + q + dir + "/signer.csr" + q + " -CA " + q + caCert + q + " -CAkey " + q +
            caKey + q + " -CAcreateserial -out " + q + signerCert + q,
    };
    for (const auto& c : cmds)
      if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) return false;
    return true;
  }

  enum class Issuer { Ca, Expired, OtherCa };

  // A TLS server certificate dir/<name>.pem with key dir/<name>.key whose
  // subjectAltName is san (for example "IP:127.0.3.1,DNS:portal.krx.test").
  // Expired: from this CA, valid a month ago for two days. OtherCa: from a second
  // CA (dir/second-ca.pem), which clients of this CA do not trust.
  bool MakeServer(const std::string& name, const std::string& san, std::string* cert, std::string* key,
                  Issuer issuer = Issuer::Ca) {
    std::string q = "'";
    *cert = dir + "/" + name + ".pem";
    *key = dir + "/" + name + ".key";
    std::string csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".cnf";
    std::ofstream(ext, std::ios::trunc) << "subjectAltName=" << san << "\n";
    std::string ca = caCert, caK = caKey;
    std::vector<std::string> cmds;
    if (issuer == Issuer::OtherCa) {
      ca = dir + "/second-ca.pem";
      caK = dir + "/second-ca.key";
      cmds.push_back("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                     "-subj /CN=KRX-Other-CA -keyout " + q + caK + q + " -out " + q + ca + q);
    }
    cmds.push_back("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
                   " -keyout " + q + *key + q + " -out " + q + csr + q);
    cmds.push_back(std::string(issuer == Issuer::Expired ? "faketime -f -30d " : "") + "openssl x509 -req -days 2 -in " +
                   q + csr + q + " -CA " + q + ca + q + " -CAkey " + q + caK + q + " -CAcreateserial -extfile " + q +
                   ext + q + " -out " + q + *cert + q);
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

// A package-signing CA run with "openssl ca" (index, serials, revocation, CRLs),
// for signing update packages with detached DER CMS signatures. EC keys keep it quick.
struct PackagePki {
  std::string dir, caCert, caKey, cnf, crl, crlDer;

  static std::string Q(const std::string& s) { return "'" + s + "'"; }
  static bool Run(const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; }

  bool Make(const std::string& d, const std::string& caName = "KRX-Package-CA") {
    dir = d;
    caCert = dir + "/pkgca.pem";
    caKey = dir + "/pkgca.key";
    cnf = dir + "/pkgca.cnf";
    crl = dir + "/pkgca.crl.pem";
    crlDer = dir + "/pkgca.crl.der";
    if (!Run("mkdir -p " + Q(dir + "/newcerts"))) return false;
    std::ofstream(dir + "/index.txt", std::ios::trunc).close();
    std::ofstream(dir + "/serial", std::ios::trunc) << "1000\n";
    std::ofstream(dir + "/crlnumber", std::ios::trunc) << "1000\n";
    std::ofstream(cnf, std::ios::trunc)
        << "[ ca ]\ndefault_ca = pkg\n"
        << "[ pkg ]\ndir = " << dir << "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/newcerts\n"
        << "certificate = " << caCert << "\nprivate_key = " << caKey << "\nserial = $dir/serial\n"
        << "crlnumber = $dir/crlnumber\ndefault_md = sha256\ndefault_days = 2\ndefault_crl_days = 2\n"
        << "policy = any\nunique_subject = no\ncopy_extensions = none\nx509_extensions = signer_ext\n"
        << "[ any ]\ncommonName = supplied\n"
        << "[ signer_ext ]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature, nonRepudiation\n"
        << "[ req ]\ndistinguished_name = dn\n[ dn ]\n"
        << "[ ca_ext ]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
        << "subjectKeyIdentifier = hash\n";
    return Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
               caName + " -config " + Q(cnf) + " -extensions ca_ext -keyout " + Q(caKey) + " -out " + Q(caCert)) &&
           GenCrl();
  }

  // A signer certificate dir/<name>.pem with key dir/<name>.key; an expired one lay in 2020.
  bool Issue(const std::string& name, std::string* cert, std::string* key, bool expired = false) {
    *cert = dir + "/" + name + ".pem";
    *key = dir + "/" + name + ".key";
    std::string csr = dir + "/" + name + ".csr";
    std::string dates = expired ? " -startdate 20200101000000Z -enddate 20200102000000Z" : "";
    return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name +
               " -keyout " + Q(*key) + " -out " + Q(csr)) &&
           Run("openssl ca -batch -notext -config " + Q(cnf) + dates + " -in " + Q(csr) + " -out " + Q(*cert));
  }

  // Revokes the certificate and writes a fresh CRL.
  bool Revoke(const std::string& cert) {
    return Run("openssl ca -config " + Q(cnf) + " -revoke " + Q(cert)) && GenCrl();
  }

  // The CA's CRL, as PEM (crl) and DER (crlDer).
  bool GenCrl() {
    return Run("openssl ca -config " + Q(cnf) + " -gencrl -out " + Q(crl)) &&
           Run("openssl crl -in " + Q(crl) + " -outform DER -out " + Q(crlDer));
  }

  // Detached DER CMS signature of file, as the package builder makes it.
  static bool Sign(const std::string& file, const std::string& sigOut, const std::string& cert,
                   const std::string& key) {
    return Run("openssl cms -sign -binary -outform DER -in " + Q(file) + " -signer " + Q(cert) + " -inkey " +
               Q(key) + " -out " + Q(sigOut));
  }
};

class Server {
public:
  ~Server() { Stop(); }

  // Starts the server; https when cert and key are given. Returns the port, 0 on failure.
  // host is any loopback address (127.0.0.1 when empty); port 0 takes an ephemeral one.
  int Start(const std::string& script, const std::string& routesFile, const std::string& recordFile,
            const std::string& cert = "", const std::string& key = "", const std::string& host = "",
            int port = 0) {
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
      if (!host.empty()) args.insert(args.end(), {"--host", host});
      if (port != 0) args.insert(args.end(), {"--port", std::to_string(port)});
      std::vector<char*> v;
      for (auto& a : args) v.push_back(&a[0]);
      v.push_back(nullptr);
      // The system interpreter when there is one: a version manager's shim on
      // PATH costs more than a second a start.
      if (access("/usr/bin/python3", X_OK) == 0) execv("/usr/bin/python3", v.data());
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
