// The entry check on unzip's listing, and the inputs the update engine's fuzz
// targets once failed on, replayed through the fuzz bodies (the sanitizer
// build stops on what they bring back). Files are named after the body.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "HZenoUpdate.h"
#include "zeno_fuzz.h"

namespace {

// Writes the two head lines of a listing, with a count that always matches the entries. A refusal
// in the tests then comes from the entries themselves.
std::string Listing(const std::vector<std::string>& entries) {
  std::string out = "Archive:  a.zip\nZip file size: 414 bytes, number of entries: " + std::to_string(entries.size()) + "\n";
  for (const std::string& e : entries) out += e + "\n";
  return out;
}

// The size is text, not a number, so that a row can hold a negative value or one too large for 64
// bits.
std::string Entry(const std::string& size, const std::string& name) {
  return "-rw-r--r--  3.0 unx " + size + " t-       13 stor 26-Dec-17 08:28 " + name;
}

}  // namespace

TEST(ZenoArchiveListing, SizesAddUpWithoutWrapping) {
  // The limit is INT64_MAX, 9223372036854775807. That size alone is accepted, but 13 +
  // 9223372036854775800 is six past it and has to be refused instead of wrapping to a negative
  // sum.
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    bool ok;
    int64_t bytes;
  } cases[] = {
      {"two files", {Entry("13", "install.sh"), Entry("4", "lib/a file.bin")}, true, 17},
      {"sum past the largest size", {Entry("13", "a"), Entry("9223372036854775800", "b")}, false, 0},
      {"one size out of range", {Entry("99999999999999999999", "a")}, false, 0},
      {"largest size alone", {Entry("9223372036854775807", "a")}, true, INT64_MAX},
      {"negative size", {Entry("-1", "a")}, false, 0},
  };
  for (const Case& c : cases) {
    int64_t bytes = -1;
    EXPECT_EQ(CheckArchiveListing(Listing(c.entries), "a.zip", false, &bytes), c.ok) << c.name;
    // The byte total is compared only for accepted listings; after a refusal its value is left
    // open.
    if (c.ok) EXPECT_EQ(bytes, c.bytes) << c.name;
  }
}

namespace {

void ReplayFound(const std::string& prefix, void (*body)(const uint8_t*, size_t)) {
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZENO_FUZZ_FOUND_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as a function
    // declaration.
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(name);
    body(data.data(), data.size());
    ++replayed;
  }
  // A wrong folder or prefix would otherwise replay nothing and still pass.
  EXPECT_GT(replayed, 0) << "no " << prefix << "* file in " << ZENO_FUZZ_FOUND_DIR;
}

}  // namespace

TEST(ZenoFuzzFound, ArchiveListing) { ReplayFound("archive_", zenofuzz::FuzzArchiveListing); }
