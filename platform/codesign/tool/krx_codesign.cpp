// Signs or checks an application bundle:
//   krx_codesign sign <bundle> <cert.pem> <key.pem>
//   krx_codesign verify <bundle> [ca.pem publisher]
#include <cstdio>
#include <cstring>
#include <string>

#include "KrxCodeSign.h"

// Returns 0 on success, 1 when signing or checking failed, with the reason on stderr, and 2 for a
// wrong command line. argc is tested first in each condition, so argv[1] is read only when it
// exists.
int main(int argc, char** argv) {
  std::string err;
  if (argc == 5 && strcmp(argv[1], "sign") == 0) {
    if (!KrxSignBundle(argv[2], argv[3], argv[4], &err)) {
      fprintf(stderr, "krx_codesign: %s\n", err.c_str());
      return 1;
    }
    return 0;
  }
  // With three arguments the deployment's requirement applies; with five, CA file and publisher
  // are both replaced. A CA file without a publisher makes four and ends at the usage text.
  if ((argc == 3 || argc == 5) && strcmp(argv[1], "verify") == 0) {
    KrxSignRequirement req = KrxDefaultSignRequirement();
    if (argc == 5) req = {argv[3], argv[4]};
    if (!KrxVerifyBundle(argv[2], req, &err)) {
      fprintf(stderr, "krx_codesign: %s\n", err.c_str());
      return 1;
    }
    printf("%s: valid\n", argv[2]);
    return 0;
  }
  fprintf(stderr, "usage: krx_codesign sign <bundle> <cert.pem> <key.pem>\n"
                  "       krx_codesign verify <bundle> [ca.pem publisher]\n");
  return 2;
}
