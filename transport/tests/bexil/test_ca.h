// A test CA with a server certificate for localhost and 127.0.0.1, one for
// another host, and a second CA that signed nothing here; made once per
// process by the openssl program in a temporary folder.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace bexil::test {

// The constructor is private, so Get() is the way to an instance. Check ok before using the paths:
// they are filled in before openssl runs and say nothing about its success.
struct TestCa {
  std::filesystem::path dir;
  std::filesystem::path ca, ca_key, other_ca, server, server_key, wrong_host, wrong_host_key;
  bool ok = false;

  // The first call runs the openssl commands and later calls return the same object.
  // Initialisation of a local static is thread-safe, and its destructor deletes the folder at
  // normal process exit.
  static const TestCa& Get() {
    static TestCa ca;
    return ca;
  }

  // The DER of a PEM certificate file.
  static std::string Der(const std::filesystem::path& pem) {
    // Stays empty when the file can't be opened or parsed.
    std::string der;
    if (FILE* f = std::fopen(pem.c_str(), "r")) {
      if (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        uint8_t* out = nullptr;
        // With out null, i2d_X509 allocates the buffer itself, so it must be released with
        // OPENSSL_free. A negative n reports an error.
        const int n = i2d_X509(x, &out);
        if (n > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
        OPENSSL_free(out);
        X509_free(x);
      }
      std::fclose(f);
    }
    return der;
  }

 private:
  TestCa() {
    char tmpl[] = "/tmp/bexil_ca_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    ca = dir / "ca.pem";
    ca_key = dir / "ca.key";
    other_ca = dir / "other_ca.pem";
    server = dir / "server.pem";
    server_key = dir / "server.key";
    wrong_host = dir / "wrong.pem";
    wrong_host_key = dir / "wrong.key";
    const std::string d = dir.string();
    // The && chain stops at the first failure. The cd comes first because all file names after it
    // are relative, and the CA must exist before Leaf signs with it.
    const std::string cmd =
        "cd " + d + " && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bexil-test-ca -keyout ca.key -out ca.pem && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bexil-other-ca -keyout other_ca.key"
        " -out other_ca.pem && " +
        Leaf("server", "localhost", "DNS:localhost,IP:127.0.0.1") + " && " +
        Leaf("wrong", "other.example", "DNS:other.example") + " >/dev/null 2>&1";
    ok = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~TestCa() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Builds the shell commands for one key, request and certificate signed by ca.pem. The doubled
  // backslash leaves \n for the shell's printf, which turns it into a line break.
  static std::string Leaf(const std::string& name, const std::string& cn, const std::string& san) {
    return "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + cn + " -keyout " + name + ".key -out " + name +
           ".csr && printf 'subjectAltName=" + san + "\\nextendedKeyUsage=serverAuth\\n' > " + name +
           ".ext && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " +
           name + ".ext -out " + name + ".pem";
  }
};

}  // namespace bexil::test
