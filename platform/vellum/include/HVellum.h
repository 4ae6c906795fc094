// JSON values for the framework, the plug-ins and the update engine.
// A Value is either a whole value or a handle on a member or element of
// another Value; reads through a handle never create anything, writes create
// the member on the way. Nothing here throws into a caller. A Value and its
// handles are used by one thread at a time (handles are cached on first use,
// also by const reads); separate Values are independent.
#ifndef HVELLUM_H
#define HVELLUM_H

#include <cstdint>
#include <string>

#define HVELLUM_API __attribute__((visibility("default")))

namespace HVellum {

class HVELLUM_API Value {
public:
  // An empty value: it reads as an empty object and takes members.
  Value();
  // Parses the text; a text that does not parse gives a null value whose
  // members all read as missing (GetErrMsg tells why).
  // Explicit, so that a text never turns into a Value by accident.
  explicit Value(const char* text);
  explicit Value(const std::string& text);
  // Copies are deep, also when taken from a member handle.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  // Assigning to a member handle writes the parent's member.
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // Replaces the value by the parsed text; false (and the value unchanged)
  // when the text is empty or not JSON.
  bool Parse(const char* text);
  bool Parse(const std::string& text);
  std::string GetErrMsg() const;

  bool IsObject() const;
  bool IsArray() const;
  bool IsNumber() const;
  bool IsBool() const;
  bool IsString() const;
  // True for a missing or null value.
  bool IsEmpty() const;
  // True when the member is absent or null.
  bool IsNull(const std::string& key) const;

  // Member and element handles; a missing one reads as missing.
  Value& operator[](const std::string& key);
  Value& operator[](const char* key);
  Value& operator[](unsigned int index);
  Value& operator[](int index);
  const Value& operator[](const std::string& key) const;
  const Value& operator[](const char* key) const;
  const Value& operator[](unsigned int index) const;
  const Value& operator[](int index) const;
  // Elements of an array, 0 for anything else.
  unsigned int GetArraySize() const;

  // Reads; a missing value or one of another type gives false, 0, 0.0 or "".
  // A real reads as its integer part; a number or a bool reads as text in its
  // JSON form; a non-zero number reads as true.
  bool JsonValueToBool() const;
  int64_t JsonValueToNumber() const;
  double JsonValueToDouble() const;
  std::string JsonValueToString() const;

  // Set the out-value only when the member exists with that type
  // (an integer in range for int); the result tells whether it was set.
  bool GetJsonValue(const std::string& key, bool& out) const;
  bool GetJsonValue(const std::string& key, int& out) const;
  bool Get(const std::string& key, std::string& out) const;

  // Add a member, or replace it in its place when present. A null pointer
  // adds nothing. A value that is neither null nor an object takes no member.
  void AddJsonValue(const char* key, const std::string* value);
  void AddJsonValue(const char* key, const char* value);
  void AddJsonValue(const char* key, const bool* value);
  void AddJsonValue(const char* key, const double* value);
  void AddJsonValue(const char* key, const int* value);
  void AddJsonValue(const char* key, const unsigned int* value);
  void AddJsonValue(const char* key, const int64_t* value);
  void AddJsonValue(const char* key, const uint64_t* value);
  void AddJsonValue(const char* key, const long long* value);
  void AddJsonValue(const char* key, const unsigned long long* value);
  void AddJsonValue(const char* key, const std::string& value);
  void AddJsonValue(const char* key, bool value);
  void AddJsonValue(const char* key, double value);
  void AddJsonValue(const char* key, int value);
  void AddJsonValue(const char* key, unsigned int value);
  void AddJsonValue(const char* key, int64_t value);
  void AddJsonValue(const char* key, uint64_t value);
  void AddJsonValue(const char* key, long long value);
  void AddJsonValue(const char* key, unsigned long long value);

  void AddEmptySubObject(const char* key);
  void AddEmptySubArray(const char* key);
  // Adds a copy of the value as member key.
  void Add(const char* key, const Value& value);
  // Appends a copy to an array (a null or empty value becomes an array).
  void Add(const Value& value);
  void Delete(const char* key);

  // One line of JSON; invalid UTF-8 in texts is replaced. A missing value
  // gives "null".
  std::string ToString() const;
  // Indented, several lines; parses back to the same value.
  std::string ToStyledString() const;

private:
  struct Impl;
  Impl* d;
};

}  // namespace HVellum

#endif
