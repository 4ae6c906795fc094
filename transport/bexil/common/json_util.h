// A small tokenizer and object walker for the few JSON documents this
// library keeps itself.  Bare words (true, null, unquoted names) read as
// strings; numbers have no exponent; skipped values nest at most
// kJsonMaxSkipDepth deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bexil {

enum JsonTokenKind : int {
  kJsonString = 0,
  kJsonNegativeNumber = 1,
  kJsonNumber = 2,
  kJsonFraction = 3,
  kJsonPunctuation = 4,
  kJsonEnd = 5,
};

constexpr int kJsonMaxSkipDepth = 32;

struct JsonReader {
  // Reads `text`; a limit of 0 ends it at its first NUL.
  JsonReader(const char* text, size_t limit);

  const char* token = "";
  size_t token_length = 0;
  int kind = kJsonEnd;
  int64_t int_value = 0;
  double double_value = 0;
  bool negative = false;
  size_t limit = 0;
  size_t position = 0;
  bool end = false;
  const char* text = nullptr;
  double scale = 0.1;

  std::string_view token_view() const { return std::string_view(token, token_length); }
  // Structural characters are told by the token's first byte.
  bool Is(char c) const { return token_length > 0 && token[0] == c; }
};

// Names split at "," with surrounding blanks dropped.
class JsonFieldList {
 public:
  explicit JsonFieldList(const char* names);
  const std::vector<std::string>& names() const { return names_; }
  // The position of `key` in the list, or -1.
  int Find(std::string_view key) const;

 private:
  std::vector<std::string> names_;
};

// 1 read, -1 failure.
int NextToken(JsonReader* reader);
// Handler answers 1 value consumed, 0 key not known (its value is skipped),
// -1 failure.
using JsonFieldHandler = std::function<int(JsonReader*, const JsonFieldList&, std::string_view key)>;
int ReadObject(JsonReader* reader, const JsonFieldList& fields, const JsonFieldHandler& handler);
int SkipValue(JsonReader* reader);

}  // namespace bexil
