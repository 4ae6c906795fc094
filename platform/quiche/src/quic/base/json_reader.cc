/*
 * Turns JSON text into a Value tree and provides typed lookups on it. Reading scans the text for
 * nesting depth, lets nlohmann::json parse it, then copies the result recursively into Value
 * objects. Failures come back as a message, with a line and column where the position is known.
 * The lookups report a missing key and a value of another type in the same way.
 */
#include "quic/base/json_reader.h"

#include <climits>

#include <nlohmann/json.hpp>

namespace base {
namespace {

using nlohmann::json;

// Line and column (1-based) of a byte offset.
void Position(std::string_view text, size_t offset, int* line, int* column) {
  *line = 1;
  *column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++*line;
      *column = 1;
    } else {
      ++*column;
    }
  }
}

// Recurses once per nesting level, so the depth scan made before parsing also bounds the stack
// used here.
Value Convert(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return Value();
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: {
      const int64_t v = j.get<int64_t>();
      if (v >= INT_MIN && v <= INT_MAX) return Value(static_cast<int>(v));
      return Value(static_cast<double>(v));
    }
    // The parser yields this type for integers written without a minus sign. Those above INT_MAX
    // become doubles: 3000000000 is stored as 3e9, and values beyond 2^53 may be rounded.
    case json::value_t::number_unsigned: {
      const uint64_t v = j.get<uint64_t>();
      if (v <= static_cast<uint64_t>(INT_MAX)) return Value(static_cast<int>(v));
      return Value(static_cast<double>(v));
    }
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array: {
      Value::List list;
      list.reserve(j.size());
      for (const json& e : j) list.push_back(Convert(e));
      return Value(std::move(list));
    }
    case json::value_t::object: {
      Value::Dict dict;
      for (auto it = j.begin(); it != j.end(); ++it) dict[it.key()] = Convert(it.value());
      return Value(std::move(dict));
    }
    default: return Value();
  }
}

}  // namespace

JSONReader::ValueWithError JSONReader::ReadAndReturnValueWithError(std::string_view text, int, size_t max_depth) {
  ValueWithError result;
  // The depth is checked before anything is built, so hostile nesting costs
  // no more than one pass over the text.
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The limit is inclusive: with max_depth 1, "[]" passes and "[[" fails at its second
      // bracket, column 2.
      if (++depth > max_depth) {
        result.error_message = "Exceeded max depth.";
        Position(text, i, &result.error_line, &result.error_column);
        return result;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  try {
    // The null argument means no parser callback, true makes errors throw, and false treats
    // comments as errors.
    const json j = json::parse(text.begin(), text.end(), nullptr, true, false);
    result.value = Convert(j);
  } catch (const json::parse_error& e) {
    result.error_message = e.what();
    // e.byte counts from 1, with 0 for an unknown position, while Position expects an offset from
    // 0.
    Position(text, e.byte > 0 ? e.byte - 1 : 0, &result.error_line, &result.error_column);
  } catch (const json::exception& e) {
    // Reached by errors that carry no byte position, such as a number too large for a double
    // (1e999).
    result.error_message = e.what();
  }
  return result;
}

std::optional<Value> JSONReader::Read(std::string_view json, int options, size_t max_depth) {
  return ReadAndReturnValueWithError(json, options, max_depth).value;
}

// ---- Value

std::optional<bool> Value::GetIfBool() const {
  if (is_bool()) return GetBool();
  return std::nullopt;
}
std::optional<int> Value::GetIfInt() const {
  if (is_int()) return GetInt();
  return std::nullopt;
}
// Accepts integers as well, since a JSON number like 2 is stored as an int. GetIfInt does not
// convert the other way.
std::optional<double> Value::GetIfDouble() const {
  if (is_int() || is_double()) return GetDouble();
  return std::nullopt;
}
const std::string* Value::GetIfString() const { return std::get_if<std::string>(&data_); }
const Value::Dict* Value::GetIfDict() const { return std::get_if<Dict>(&data_); }
const Value::List* Value::GetIfList() const { return std::get_if<List>(&data_); }

// The pointer refers into this Value's own dictionary, so it must not outlive this Value or the
// entry. Null means either no such key or not a dictionary.
const Value* Value::Find(std::string_view key) const {
  const Dict* d = GetIfDict();
  if (!d) return nullptr;
  auto it = d->find(key);
  return it == d->end() ? nullptr : &it->second;
}
std::optional<int> Value::FindInt(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->GetIfInt() : std::nullopt;
}
std::optional<double> Value::FindDouble(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->GetIfDouble() : std::nullopt;
}
std::optional<bool> Value::FindBool(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->GetIfBool() : std::nullopt;
}
const std::string* Value::FindString(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->GetIfString() : nullptr;
}
const Value::Dict* Value::FindDict(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->GetIfDict() : nullptr;
}
const Value::List* Value::FindList(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->GetIfList() : nullptr;
}

}  // namespace base
