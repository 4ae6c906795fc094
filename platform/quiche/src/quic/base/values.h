// A JSON-shaped value: none, bool, int, double, string, dictionary, list.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base {

// Holds one alternative of a variant, whose index is the type. A default-constructed value is
// NONE. Copies are deep, since dictionaries and lists hold their children by value.
class Value {
 public:
  // The order must match the alternatives of data_, because type() casts the variant index
  // straight to this enum; adding or moving an entry on one side alone would mislabel values.
  enum class Type { NONE, BOOLEAN, INTEGER, DOUBLE, STRING, DICT, LIST };
  using Dict = std::map<std::string, Value, std::less<>>;
  using List = std::vector<Value>;

  Value() = default;
  explicit Value(bool b) : data_(b) {}
  explicit Value(int i) : data_(i) {}
  explicit Value(double d) : data_(d) {}
  explicit Value(std::string s) : data_(std::move(s)) {}
  // Needed for string literals: without this overload a const char* would take the standard
  // conversion to bool and be stored as true.
  explicit Value(const char* s) : data_(std::string(s)) {}
  explicit Value(Dict d) : data_(std::move(d)) {}
  explicit Value(List l) : data_(std::move(l)) {}

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_none() const { return type() == Type::NONE; }
  bool is_bool() const { return type() == Type::BOOLEAN; }
  bool is_int() const { return type() == Type::INTEGER; }
  bool is_double() const { return type() == Type::DOUBLE; }
  bool is_string() const { return type() == Type::STRING; }
  bool is_dict() const { return type() == Type::DICT; }
  bool is_list() const { return type() == Type::LIST; }

  // Empty when the value has another type.
  std::optional<bool> GetIfBool() const;
  std::optional<int> GetIfInt() const;
  // Integers read as doubles too.
  std::optional<double> GetIfDouble() const;
  const std::string* GetIfString() const;
  const Dict* GetIfDict() const;
  const List* GetIfList() const;

  // The caller must know the type.
  bool GetBool() const { return std::get<bool>(data_); }
  int GetInt() const { return std::get<int>(data_); }
  // An integer is widened, so 3 reads as 3.0; types other than integer and double make std::get
  // throw std::bad_variant_access.
  double GetDouble() const { return is_int() ? GetInt() : std::get<double>(data_); }
  const std::string& GetString() const { return std::get<std::string>(data_); }
  const Dict& GetDict() const { return std::get<Dict>(data_); }
  // Edits through the reference change this value in place; assigning another type to the Value
  // leaves the reference dangling.
  Dict& GetDict() { return std::get<Dict>(data_); }
  const List& GetList() const { return std::get<List>(data_); }
  List& GetList() { return std::get<List>(data_); }

  // Dictionary lookups; null when absent or not a dictionary.
  const Value* Find(std::string_view key) const;
  std::optional<int> FindInt(std::string_view key) const;
  std::optional<double> FindDouble(std::string_view key) const;
  std::optional<bool> FindBool(std::string_view key) const;
  const std::string* FindString(std::string_view key) const;
  const Dict* FindDict(std::string_view key) const;
  const List* FindList(std::string_view key) const;

  // The held alternatives must match first, so the integer 1 and the double 1.0 are unequal.
  bool operator==(const Value& o) const { return data_ == o.data_; }
  bool operator!=(const Value& o) const { return !(*this == o); }

 private:
  std::variant<std::monostate, bool, int, double, std::string, Dict, List> data_;
};

}  // namespace base
