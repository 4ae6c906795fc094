// Update packages made at test time: an outer zip (version.xml, the inner
// archive, its ".cms" and ".cms.crl") around an inner zip with the three
// install scripts, signed by a package-signing CA of the test's own. Variants
// break one thing each: the bytes, the hash text, the signer, the files, the
// chip, or the archives' entries.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FakePortal.h"
#include "HCipherKit.h"
#include "ZenoHttpsFixture.h"

namespace zenotest {

inline bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
inline std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The package CA and its signers, made once per test program (or shared, as
// the test PKI); the engine trusts this CA for packages.
struct PackageSigning {
  std::string root;
  fakeportal::PackagePki ca;
  std::string goodCert, goodKey, revokedCert, revokedKey, expiredCert, expiredKey;
  std::string staleCrlDer;  // the CA's list from before pkg-revoked was revoked (still current in date)
  std::string craft;  // the archive crafting script
  std::string lie;    // rewrites a member's unpacked size in both its headers
  std::string python;

  static PackageSigning& Get() {
    static PackageSigning s;
    return s;
  }
  ~PackageSigning() {
    HCmsBlk::SetTrustedCaFile(nullptr);
    if (!root.empty()) std::system(("rm -rf " + Q(root)).c_str());
  }

private:
  PackageSigning() {
    root = MakeTempDir("zeno-pkgca");
    auto make = [this](const std::string& d) {
      staleCrlDer = d + "/stale.crl.der";
      return ca.Make(d) && ca.Issue("pkg-signer", &goodCert, &goodKey) &&
             ca.Issue("pkg-revoked", &revokedCert, &revokedKey) && Sh("cp " + Q(ca.crlDer) + " " + Q(staleCrlDer)) &&
             ca.Revoke(revokedCert) &&
             ca.Issue("pkg-expired", &expiredCert, &expiredKey, true);
    };
    bool ok = !root.empty() &&
              SharedOrMade("pkgca", root + "/ca", make,
                           {&ca.dir, &ca.caCert, &ca.caKey, &ca.cnf, &ca.crl, &ca.crlDer, &goodCert, &goodKey,
                            &revokedCert, &revokedKey, &expiredCert, &expiredKey, &staleCrlDer});
    if (!ok) ADD_FAILURE() << "package CA could not be made";
    HCmsBlk::SetTrustedCaFile(ca.caCert.c_str());
    // Entries Info-ZIP zip will not write: "../" names, absolute names, links
    // to anywhere. Arguments: archive, then kind:name:value triples (kind f
    // file, l link); "a" appends to an existing archive.
    craft = root + "/craft.py";
    // The system interpreter, when there is one: a version-manager shim on
    // PATH costs more than the crafting itself.
    python = Exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::ofstream(craft) << "import sys, zipfile\n"
                            "z = zipfile.ZipFile(sys.argv[1], sys.argv[2])\n"
                            "for recipe in sys.argv[3:]:\n"
                            "    kind, name, value = recipe.split(':', 2)\n"
                            "    info = zipfile.ZipInfo(name)\n"
                            "    info.create_system = 3\n"
                            "    info.external_attr = (0o120777 if kind == 'l' else 0o100644) << 16\n"
                            "    z.writestr(info, value)\n"
                            "z.close()\n";
    // A listing that understates: the member's unpacked size in the central
    // directory and in its local header set to a smaller number; the data
    // stays. Arguments: archive, member name, size.
    lie = root + "/lie.py";
    std::ofstream(lie) << "import struct, sys\n"
                          "path, name, size = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])\n"
                          "b = bytearray(open(path, 'rb').read())\n"
                          "end = b.rfind(b'PK\\x05\\x06')\n"
                          "count, _, at = struct.unpack_from('<HII', b, end + 10)\n"
                          "done = False\n"
                          "for _ in range(count):\n"
                          "    n, m, k = struct.unpack_from('<HHH', b, at + 28)\n"
                          "    local = struct.unpack_from('<I', b, at + 42)[0]\n"
                          "    if bytes(b[at + 46:at + 46 + n]) == name:\n"
                          "        struct.pack_into('<I', b, at + 24, size)\n"
                          "        struct.pack_into('<I', b, local + 22, size)\n"
                          "        done = True\n"
                          "    at += 46 + n + m + k\n"
                          "open(path, 'wb').write(b)\n"
                          "sys.exit(0 if done else 1)\n";
  }
};

struct PackageRecipe {
  std::string name = "KRXClient.zip";
  std::string innerName = "KRXClient_inner.zip";
  std::string platform = "linux-x86_64";
  enum Signer { Good, Revoked, Expired, TlsCa } signer = Good;
  bool flipByte = false;         // one byte of the inner archive flipped after hashing and signing
  bool changeAfterSign = false;  // inner archive changed after signing, hashValue made to match
  bool upperHash = false;        // hashValue in capitals
  bool noHash = false;
  bool noCms = false, noCrl = false;
  bool truncateInner = false;  // inner archive cut in half before hashing and signing
  bool corruptInner = false;   // compressed data damaged, directory intact, before hashing and signing
  std::vector<std::string> innerCrafted;  // crafted entries added to the inner archive before signing
  std::vector<std::string> outerCrafted;  // crafted entries added to the outer archive
  std::vector<std::pair<std::string, std::string>> outerFiles;  // extra plain files (path, text) in the outer archive
  std::vector<std::pair<std::string, std::string>> innerFiles;  // extra plain files (path, text) in the inner archive
  // A member whose listed unpacked size is rewritten to the number given
  // (the inner one before signing, the outer one after packing).
  std::pair<std::string, long> innerLie, outerLie;
  // When set, each script appends "<package> <script> <try> <previous code> <working dir>" to this file.
  std::string scriptLog;
  // When set, each script appends the SHA-256 of its own bytes to this file.
  std::string scriptHashLog;
  bool staleCrl = false;     // the package carries the CA's list from before the revocation
  // When set, each script appends "begin <script> <try>" and, after
  // installPause seconds for install.sh, "end <script> <try>" to this file.
  std::string spanLog;
  int installPause = 0;
  int signedDaysAgo = 0;  // the signature made with the clock this many days back (on, when negative)
  bool pemCms = false;    // the signature re-encoded as PEM after signing
  std::string crlFile;    // the list the package carries, when not the CA's current or stale one
  std::string reboot = "0";  // version.xml's reboot bits
};

inline std::string XmlText(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  return out;
}

// Builds the outer archive into outDir/<recipe.name>; "" on failure.
inline std::string MakePackage(const PackageRecipe& recipe, const std::string& outDir) {
  PackageSigning& s = PackageSigning::Get();
  std::string work = MakeTempDir("zeno-pkg");
  std::string stage = work + "/inner", outer = work + "/outer";
  if (!Sh("mkdir -p " + Q(stage) + " " + Q(outer))) return "";
  for (const char* script : {"preinstall.sh", "install.sh", "postinstall.sh"}) {
    std::ofstream(stage + "/" + script)
        << "#!/bin/bash\necho " << script << " of " << recipe.name << "\n"
        << (recipe.scriptLog.empty() ? std::string()
                                     : "echo \"" + recipe.name + " " + script + " $1 $2 $PWD\" >> " +
                                           Q(recipe.scriptLog) + "\n")
        << (recipe.scriptHashLog.empty() ? std::string()
                                         : "sha256sum \"$0\" | cut -d' ' -f1 >> " + Q(recipe.scriptHashLog) + "\n")
        << (recipe.spanLog.empty()
                ? std::string()
                : "echo \"begin " + std::string(script) + " $1\" >> " + Q(recipe.spanLog) + "\n" +
                      (std::string(script) == "install.sh" && recipe.installPause > 0
                           ? "sleep " + std::to_string(recipe.installPause) + "\n"
                           : std::string()) +
                      "echo \"end " + std::string(script) + " $1\" >> " + Q(recipe.spanLog) + "\n");
    chmod((stage + "/" + script).c_str(), 0755);
  }
  // Enough text that deflate is used and damage lands in compressed data.
  {
    std::ofstream payload(stage + "/payload.txt");
    for (int i = 0; i < 2000; ++i) payload << "line " << i << " of the payload of " << recipe.name << "\n";
  }
  for (const auto& f : recipe.innerFiles) std::ofstream(stage + "/" + f.first, std::ios::binary) << f.second;
  std::string inner = outer + "/" + recipe.innerName;
  bool ok = Sh("cd " + Q(stage) + " && zip -q -X -r " + Q(inner) + " .");
  if (ok && !recipe.innerLie.first.empty())
    ok = Sh(s.python + " " + Q(s.lie) + " " + Q(inner) + " " + Q(recipe.innerLie.first) + " " +
            std::to_string(recipe.innerLie.second));
  if (ok && !recipe.innerCrafted.empty()) {
    std::string args;
    for (const std::string& e : recipe.innerCrafted) args += " " + Q(e);
    ok = Sh(s.python + " " + Q(s.craft) + " " + Q(inner) + " a" + args);
  }
  if (ok && recipe.truncateInner) {
    std::string bytes = Slurp(inner);
    std::ofstream(inner, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
  }
  if (ok && recipe.corruptInner) {
    // The payload's deflated data starts after its local header; damage its middle.
    std::string bytes = Slurp(inner);
    size_t at = bytes.find("payload.txt");
    if (at == std::string::npos) return "";
    for (size_t i = at + 200; i < at + 260 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    std::ofstream(inner, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string cert = s.goodCert, key = s.goodKey;
  if (recipe.signer == PackageRecipe::Revoked) cert = s.revokedCert, key = s.revokedKey;
  if (recipe.signer == PackageRecipe::Expired) cert = s.expiredCert, key = s.expiredKey;
  if (recipe.signer == PackageRecipe::TlsCa) cert = Pki::Get().pki.signerCert, key = Pki::Get().pki.signerKey;
  if (ok && !recipe.noCms && recipe.signedDaysAgo != 0)
    ok = Sh("faketime -f " + std::string(recipe.signedDaysAgo > 0 ? "-" : "+") +
            std::to_string(std::abs(recipe.signedDaysAgo)) + "d openssl cms -sign -binary -outform DER -in " + Q(inner) +
            " -signer " + Q(cert) + " -inkey " + Q(key) + " -out " + Q(inner + ".cms"));
  else if (ok && !recipe.noCms)
    ok = fakeportal::PackagePki::Sign(inner, inner + ".cms", cert, key);
  if (ok && !recipe.noCms && recipe.pemCms)
    ok = Sh("openssl cms -cmsout -inform DER -in " + Q(inner + ".cms") + " -outform PEM -out " + Q(inner + ".pem") +
            " && mv " + Q(inner + ".pem") + " " + Q(inner + ".cms"));
  if (ok && !recipe.noCrl)
    ok = Sh("cp " + Q(!recipe.crlFile.empty() ? recipe.crlFile : recipe.staleCrl ? s.staleCrlDer : s.ca.crlDer) + " " +
            Q(inner + ".cms.crl"));
  if (ok && recipe.changeAfterSign) ok = Sh("cd " + Q(stage) + " && echo changed >> install.sh && zip -q -X " + Q(inner) + " install.sh");
  std::string hash = HSha256::FileSha256Value(inner);
  if (recipe.upperHash)
    for (char& c : hash) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (ok && recipe.flipByte) {
    std::string bytes = Slurp(inner);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    std::ofstream(inner, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::ofstream(outer + "/version.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<package application=\"KRXClient\" reboot=\"" << recipe.reboot << "\" supportCoverInstall=\"true\"\n"
      << "  platformRegex=\"" << recipe.platform << "\"\n"
      << (recipe.noHash ? std::string() : "  hashValue=\"" + hash + "\"\n") << ">\n"
      << "  <patch>" << XmlText(recipe.innerName) << "</patch>\n</package>\n";
  for (const auto& f : recipe.outerFiles) {
    std::string p = outer + "/" + f.first;
    Sh("mkdir -p " + Q(p.substr(0, p.rfind('/'))));
    std::ofstream(p) << f.second;
  }
  std::string out = outDir + "/" + recipe.name;
  Sh("rm -f " + Q(out));
  ok = ok && Sh("cd " + Q(outer) + " && zip -q -X -r " + Q(out) + " .");
  if (ok && !recipe.outerCrafted.empty()) {
    std::string args;
    for (const std::string& e : recipe.outerCrafted) args += " " + Q(e);
    ok = Sh(s.python + " " + Q(s.craft) + " " + Q(out) + " a" + args);
  }
  if (ok && !recipe.outerLie.first.empty())
    ok = Sh(s.python + " " + Q(s.lie) + " " + Q(out) + " " + Q(recipe.outerLie.first) + " " +
            std::to_string(recipe.outerLie.second));
  Sh("rm -rf " + Q(work));
  return ok ? out : "";
}

}  // namespace zenotest
