// Strict JSON (RFC 8259) into base::Value.  Nesting deeper than max_depth
// fails; integers that fit an int stay integers, other numbers are doubles.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quic/base/values.h"

namespace base {

enum JSONParserOptions {
  JSON_PARSE_RFC = 0,
};

class JSONReader {
 public:
  static constexpr size_t kStackMaxDepth = 200;

  struct ValueWithError {
    std::optional<Value> value;
    std::string error_message;
    int error_line = 0;
    int error_column = 0;
  };

  static std::optional<Value> Read(std::string_view json, int options = JSON_PARSE_RFC,
                                   size_t max_depth = kStackMaxDepth);
  static ValueWithError ReadAndReturnValueWithError(std::string_view json, int options = JSON_PARSE_RFC,
                                                    size_t max_depth = kStackMaxDepth);
};

}  // namespace base
