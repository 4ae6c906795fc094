/*
 * Keeps a JSON document in an nlohmann ordered_json tree, which preserves the order of members. A
 * whole value holds the tree's root; a member or element handle is itself a Value that shares this
 * root and adds the path to its node. The path is walked afresh at each access: reads go through
 * Find, which changes nothing, and writes through Make or MakeObject, which create what is absent.
 * Since no node pointers are kept, handles survive changes to the tree.
 */
#include "HVellum.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace HVellum {

using Json = nlohmann::ordered_json;

namespace {

// Deeper texts are refused: serialising walks the tree recursively.
constexpr int kMaxDepth = 512;

// Thrown from the parser callback to abandon a text; its message ends up in GetErrMsg.
struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("nesting deeper than 512 levels") {}
};

// One step from a node to its child: by index when isIndex is set, otherwise by key.
struct Step {
  bool isIndex;
  std::string key;
  unsigned int index;
};

// Replaces every byte that does not start or continue a well-formed UTF-8
// sequence by U+FFFD, so that texts from outside never make parsing fail
// on their encoding alone.
std::string SanitizeUtf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const unsigned char* s = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    // Bounds for the second byte, narrowed below for four lead bytes. After E0 and F0 they shut
    // out overlong forms, after ED the surrogates, and after F4 code points above U+10FFFF. For
    // example ED A0 80 fails because A0 is above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms, so the leads start at C2. A byte that fits none
    // of the ranges leaves len at 0 and counts as bad.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A sequence cut off by the end of the text is bad, too; this check also keeps the loop inside
    // the buffer.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char b = s[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) ok = false;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(s + i), len);
      i += len;
    } else {
      // Only one byte is skipped, so the bytes after it get their own chance: E2 41 becomes U+FFFD
      // followed by "A".
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// An indent of -1 gives a single line. The replace handler matters for texts added by code, which
// have not been through SanitizeUtf8; without it dump would throw on a bad byte.
std::string Dump(const Json* j, int indent) {
  if (!j) return "null";
  try {
    return j->dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

}  // namespace

struct Value::Impl {
  // Shared with the handles made from this value, so a write through one is seen by the others.
  std::shared_ptr<Json> root;
  std::vector<Step> path;  // empty for a whole value
  // Handles already given out, owned here. Being held by pointer, they keep their address when the
  // map grows, so references from operator[] last as long as this Impl.
  std::map<std::string, std::unique_ptr<Value>> keyKids;
  std::map<unsigned int, std::unique_ptr<Value>> indexKids;
  std::string err;

  Impl() : root(std::make_shared<Json>(Json::object())) {}

  bool IsHandle() const { return !path.empty(); }

  // Walks the path from the root and gives null as soon as a step does not fit. With an empty path
  // the result is the root itself.
  const Json* Find() const {
    const Json* n = root.get();
    for (const Step& st : path) {
      if (st.isIndex) {
        if (!n->is_array() || st.index >= n->size()) return nullptr;
        n = &(*n)[st.index];
      } else {
        if (!n->is_object()) return nullptr;
        auto it = n->find(st.key);
        if (it == n->end()) return nullptr;
        n = &*it;
      }
    }
    return n;
  }

  // The constness comes only from Find; the tree itself is a mutable object.
  Json* FindMutable() { return const_cast<Json*>(Find()); }

  // The node for a write, created along the path; null where the path runs
  // through a value that cannot hold it.
  Json* Make() {
    Json* n = root.get();
    for (const Step& st : path) {
      if (st.isIndex) {
        // A fresh Value starts as an empty object, so an empty object still counts as undecided
        // and may turn into an array. One with members may not.
        if (n->is_null() || (n->is_object() && n->empty())) *n = Json::array();
        // An array grows by one element at a time: on [1,2] index 2 appends, while index 3 is
        // refused. Steps already made stay: writing to ["a"][5] of an empty value stores nothing
        // but leaves "a" behind as an empty array.
        if (!n->is_array() || st.index > n->size()) return nullptr;
        if (st.index == n->size()) n->push_back(nullptr);
        n = &(*n)[st.index];
      } else {
        if (n->is_null()) *n = Json::object();
        if (!n->is_object()) return nullptr;
        // Creates the member as null when it is absent; the next step or the caller then gives it
        // a type.
        n = &(*n)[st.key];
      }
    }
    return n;
  }

  // The node to add a member to.
  Json* MakeObject() {
    Json* n = Make();
    if (!n) return nullptr;
    // Only null is turned into an object here, so a text, number or array is not overwritten by
    // adding a member to it.
    if (n->is_null()) *n = Json::object();
    return n->is_object() ? n : nullptr;
  }

  // A deep copy of the node; a missing one is copied as null.
  Json Copy() const {
    const Json* n = Find();
    return n ? *n : Json();
  }

  template <typename T>
  void AddMember(const char* key, T&& v) {
    if (!key) return;
    try {
      // Assigning to an existing key keeps the member's position; a new key goes to the end. A
      // failure is swallowed, so that no exception reaches the caller.
      if (Json* n = MakeObject()) (*n)[std::string(key)] = std::forward<T>(v);
    } catch (...) {
    }
  }

  // A whole value is overwritten inside the shared root and not given a new one. Handles taken
  // earlier therefore look into the new content.
  void Store(Json&& j) {
    if (!IsHandle()) {
      *root = std::move(j);
      return;
    }
    if (Json* n = Make()) *n = std::move(j);
  }
};

Value::Value() : d(new Impl) {}

Value::Value(const char* text) : d(new Impl) {
  *d->root = nullptr;
  // The root was set to null just before, so a text that does not parse leaves null and not the
  // empty object of a default value.
  Parse(text);
}

Value::Value(const std::string& text) : d(new Impl) {
  *d->root = nullptr;
  Parse(text);
}

Value::Value(const Value& other) : d(new Impl) {
  try {
    *d->root = other.d->Copy();
  } catch (...) {
    *d->root = nullptr;
  }
}

Value::Value(Value&& other) noexcept : d(nullptr) {
  // A handle's tree belongs to its parent as well, so moving from a handle copies the node and
  // leaves the parent as it was.
  if (other.d->IsHandle()) {
    d = new Impl;
    try {
      *d->root = other.d->Copy();
    } catch (...) {
      *d->root = nullptr;
    }
    return;
  }
  d = other.d;
  // The source gets a new, empty Impl, because the methods rely on d never being null. Handles
  // taken from it earlier now belong to the new value.
  other.d = new Impl;
}

Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  try {
    // The copy is complete before anything is written, so v = v["a"] works although the source
    // lies inside the tree being replaced.
    Json copy = other.d->Copy();
    d->Store(std::move(copy));
    d->err.clear();
  } catch (...) {
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  try {
    Json j;
    if (other.d->IsHandle()) {
      j = other.d->Copy();
    } else {
      // The source is emptied before the store, which also covers a target inside it: with v =
      // {"b":1}, v["a"] = std::move(v) gives {"a":{"b":1}}.
      j = std::move(*other.d->root);
      *other.d->root = Json::object();
    }
    d->Store(std::move(j));
    d->err.clear();
  } catch (...) {
  }
  return *this;
}

// The cached handles go too, so references obtained through operator[] end with their parent.
Value::~Value() { delete d; }

bool Value::Parse(const char* text) {
  if (!text) {
    d->err = "no text";
    return false;
  }
  return Parse(std::string(text));
}

bool Value::Parse(const std::string& text) {
  if (text.empty()) {
    d->err = "empty text";
    return false;
  }
  try {
    // Called by the parser as it goes, so an overly deep text is dropped before its whole tree is
    // built. Returning true keeps the element.
    Json::parser_callback_t depthGuard = [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxDepth) throw TooDeep();
      return true;
    };
    // Exceptions are on, so that the reason can be kept, and comments in the text are errors. The
    // value is stored only after a complete parse, which leaves the old one in place on failure.
    Json parsed = Json::parse(SanitizeUtf8(text), depthGuard, true, false);
    d->Store(std::move(parsed));
    d->err.clear();
    return true;
  } catch (const std::exception& e) {
    d->err = e.what();
  } catch (...) {
    d->err = "parse failed";
  }
  return false;
}

std::string Value::GetErrMsg() const { return d->err; }

bool Value::IsObject() const {
  const Json* n = d->Find();
  return n && n->is_object();
}
bool Value::IsArray() const {
  const Json* n = d->Find();
  return n && n->is_array();
}
bool Value::IsNumber() const {
  const Json* n = d->Find();
  return n && n->is_number();
}
bool Value::IsBool() const {
  const Json* n = d->Find();
  return n && n->is_boolean();
}
bool Value::IsString() const {
  const Json* n = d->Find();
  return n && n->is_string();
}
// An empty object, array or string is not empty in this sense, and so neither is a default Value.
bool Value::IsEmpty() const {
  const Json* n = d->Find();
  return !n || n->is_null();
}

// On a value that is no object, every key counts as null.
bool Value::IsNull(const std::string& key) const {
  const Json* n = d->Find();
  if (!n || !n->is_object()) return true;
  auto it = n->find(key);
  return it == n->end() || it->is_null();
}

// Does not touch the tree: the member need not exist yet. Asking again for the same key returns
// the same handle.
Value& Value::operator[](const std::string& key) {
  std::unique_ptr<Value>& kid = d->keyKids[key];
  if (!kid) {
    kid.reset(new Value);
    // Replaces the handle's own root by the shared one. The path counts from that root, so
    // ["a"]["b"] holds both steps and not just the last.
    kid->d->root = d->root;
    kid->d->path = d->path;
    kid->d->path.push_back(Step{false, key, 0});
  }
  return *kid;
}

Value& Value::operator[](const char* key) { return (*this)[std::string(key ? key : "")]; }

Value& Value::operator[](unsigned int index) {
  std::unique_ptr<Value>& kid = d->indexKids[index];
  if (!kid) {
    kid.reset(new Value);
    kid->d->root = d->root;
    kid->d->path = d->path;
    kid->d->path.push_back(Step{true, std::string(), index});
  }
  return *kid;
}

Value& Value::operator[](int index) {
  // A negative index names no element; it maps past any real array.
  return (*this)[index < 0 ? std::numeric_limits<unsigned int>::max() : static_cast<unsigned int>(index)];
}

// The const versions use the same cache. Only the cache can change here, not the JSON tree.
const Value& Value::operator[](const std::string& key) const { return const_cast<Value&>(*this)[key]; }
const Value& Value::operator[](const char* key) const { return const_cast<Value&>(*this)[key]; }
const Value& Value::operator[](unsigned int index) const { return const_cast<Value&>(*this)[index]; }
const Value& Value::operator[](int index) const { return const_cast<Value&>(*this)[index]; }

unsigned int Value::GetArraySize() const {
  const Json* n = d->Find();
  return n && n->is_array() ? static_cast<unsigned int>(n->size()) : 0;
}

bool Value::JsonValueToBool() const {
  const Json* n = d->Find();
  if (!n) return false;
  if (n->is_boolean()) return n->get<bool>();
  // An unsigned value above the int64 range changes its number in this conversion but never
  // becomes zero, so the test still holds.
  if (n->is_number_integer()) return n->get<int64_t>() != 0;  // also unsigned
  if (n->is_number_float()) return n->get<double>() != 0.0;
  return false;
}

int64_t Value::JsonValueToNumber() const {
  const Json* n = d->Find();
  if (!n) return 0;
  if (n->is_number_unsigned()) return static_cast<int64_t>(n->get<uint64_t>());
  if (n->is_number_integer()) return n->get<int64_t>();
  if (n->is_number_float()) {
    double v = n->get<double>();
    // Infinity and NaN have no integer part; they can get in through the double overloads of
    // AddJsonValue.
    if (!std::isfinite(v)) return 0;
    // The literal rounds to 2^63, the first double too large for int64_t, hence >=. Converting
    // such a value would be undefined, so it is clamped. What passes is cut towards zero: -2.9
    // gives -2.
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
  return 0;
}

double Value::JsonValueToDouble() const {
  const Json* n = d->Find();
  if (!n || !n->is_number()) return 0.0;
  // Tested before the signed case because is_number_integer is true for unsigned values as well;
  // through int64_t a value above its range would come out negative.
  if (n->is_number_unsigned()) return static_cast<double>(n->get<uint64_t>());
  if (n->is_number_integer()) return static_cast<double>(n->get<int64_t>());
  return n->get<double>();
}

std::string Value::JsonValueToString() const {
  const Json* n = d->Find();
  if (!n) return std::string();
  if (n->is_string()) return n->get_ref<const std::string&>();
  // The JSON form keeps the type visible: 1.0 reads as "1.0" and true as "true".
  if (n->is_number() || n->is_boolean()) return Dump(n, -1);
  return std::string();
}

bool Value::GetJsonValue(const std::string& key, bool& out) const {
  const Json* n = d->Find();
  if (!n || !n->is_object()) return false;
  auto it = n->find(key);
  // Stricter than JsonValueToBool: a member holding 1 is refused, and out keeps its value.
  if (it == n->end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool Value::GetJsonValue(const std::string& key, int& out) const {
  const Json* n = d->Find();
  if (!n || !n->is_object()) return false;
  auto it = n->find(key);
  if (it == n->end()) return false;
  // The parser stores non-negative integers as unsigned and negative ones as signed, and
  // AddJsonValue with an int stores signed, so both kinds need a range check. 2147483648 is
  // refused rather than wrapped, and a real such as 3.0 is refused as well.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<int>(v);
    return true;
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(v);
    return true;
  }
  return false;
}

bool Value::Get(const std::string& key, std::string& out) const {
  const Json* n = d->Find();
  if (!n || !n->is_object()) return false;
  auto it = n->find(key);
  if (it == n->end() || !it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// The pointer overloads skip a null value, so an optional field is left out of the object instead
// of being written as null.
void Value::AddJsonValue(const char* key, const std::string* value) {
  if (value) d->AddMember(key, *value);
}
void Value::AddJsonValue(const char* key, const char* value) {
  if (value) d->AddMember(key, std::string(value));
}
void Value::AddJsonValue(const char* key, const bool* value) {
  if (value) d->AddMember(key, *value);
}
void Value::AddJsonValue(const char* key, const double* value) {
  if (value) d->AddMember(key, *value);
}
void Value::AddJsonValue(const char* key, const int* value) {
  // Integers are widened to 64 bits with their signedness kept, which are the two integer kinds
  // the tree stores.
  if (value) d->AddMember(key, static_cast<int64_t>(*value));
}
void Value::AddJsonValue(const char* key, const unsigned int* value) {
  if (value) d->AddMember(key, static_cast<uint64_t>(*value));
}
void Value::AddJsonValue(const char* key, const int64_t* value) {
  if (value) d->AddMember(key, *value);
}
void Value::AddJsonValue(const char* key, const uint64_t* value) {
  if (value) d->AddMember(key, *value);
}
// This stands beside the int64_t overload because the two are different types here; where int64_t
// is itself long long, the declarations would collide.
void Value::AddJsonValue(const char* key, const long long* value) {
  if (value) d->AddMember(key, static_cast<int64_t>(*value));
}
void Value::AddJsonValue(const char* key, const unsigned long long* value) {
  if (value) d->AddMember(key, static_cast<uint64_t>(*value));
}
void Value::AddJsonValue(const char* key, long long value) { d->AddMember(key, static_cast<int64_t>(value)); }
void Value::AddJsonValue(const char* key, unsigned long long value) { d->AddMember(key, static_cast<uint64_t>(value)); }
void Value::AddJsonValue(const char* key, const std::string& value) { d->AddMember(key, value); }
void Value::AddJsonValue(const char* key, bool value) { d->AddMember(key, value); }
void Value::AddJsonValue(const char* key, double value) { d->AddMember(key, value); }
void Value::AddJsonValue(const char* key, int value) { d->AddMember(key, static_cast<int64_t>(value)); }
void Value::AddJsonValue(const char* key, unsigned int value) { d->AddMember(key, static_cast<uint64_t>(value)); }
void Value::AddJsonValue(const char* key, int64_t value) { d->AddMember(key, value); }
void Value::AddJsonValue(const char* key, uint64_t value) { d->AddMember(key, value); }

// An existing member of that name is replaced, and its content is lost.
void Value::AddEmptySubObject(const char* key) { d->AddMember(key, Json::object()); }
void Value::AddEmptySubArray(const char* key) { d->AddMember(key, Json::array()); }

void Value::Add(const char* key, const Value& value) {
  Json copy;
  try {
    // Copied before the target is touched, so a value can be added to itself: the member then
    // holds the state from before the call.
    copy = value.d->Copy();
  } catch (...) {
    return;
  }
  d->AddMember(key, std::move(copy));
}

void Value::Add(const Value& value) {
  try {
    Json copy = value.d->Copy();
    Json* n = d->Make();
    if (!n) return;
    // Make leaves a newly created node null, and that becomes an array here. An object with
    // members, a text or a number stays unchanged and the copy is dropped.
    if (n->is_null() || (n->is_object() && n->empty())) *n = Json::array();
    if (n->is_array()) n->push_back(std::move(copy));
  } catch (...) {
  }
}

void Value::Delete(const char* key) {
  if (!key) return;
  // Looks the node up without creating it, so deleting below a missing member adds nothing. A
  // handle on the deleted member reads as missing afterwards, and a write through it creates the
  // member anew.
  Json* n = d->FindMutable();
  if (n && n->is_object()) n->erase(std::string(key));
}

// For a handle this prints just the part of the tree below it.
std::string Value::ToString() const { return Dump(d->Find(), -1); }

std::string Value::ToStyledString() const { return Dump(d->Find(), 4); }

}  // namespace HVellum
