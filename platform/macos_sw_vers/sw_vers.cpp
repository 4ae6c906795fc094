// Stand-in for the system tool that names the operating system: with no
// argument it prints the name, version and build lines of a macOS host;
// -productName, -productVersion and -buildVersion print one value.
#include <cstdio>
#include <cstring>

namespace {
const char* kName = "macOS";
const char* kVersion = "14.2.1";
const char* kBuild = "23C71";
}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    printf("ProductName:\t\t%s\nProductVersion:\t\t%s\nBuildVersion:\t\t%s\n", kName, kVersion, kBuild);
    return 0;
  }
  if (argc == 2) {
    if (strcmp(argv[1], "-productName") == 0) return puts(kName) < 0;
    if (strcmp(argv[1], "-productVersion") == 0) return puts(kVersion) < 0;
    if (strcmp(argv[1], "-buildVersion") == 0) return puts(kBuild) < 0;
  }
  fprintf(stderr, "usage: sw_vers [-productName|-productVersion|-buildVersion]\n");
  return 1;
}
