/*
 * Reads JSON one token at a time and walks objects on top of that. NextToken leaves the current
 * token in the JsonReader as a pointer into the caller's text, so that text must outlive the
 * reader and its tokens. ReadObject and the skip functions start on the first token of a value and
 * finish on the token after it; handlers have to keep the same contract. A failure returns -1 and
 * may leave the reader halfway through its text.
 */
#include "common/json_util.h"

#include "quic/base/logging.h"

namespace bexil {
namespace {

bool IsBlank(char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
bool IsStructural(char b) { return b == ',' || b == ':' || b == '[' || b == ']' || b == '{' || b == '}'; }
bool IsDigit(char b) { return b >= '0' && b <= '9'; }

char Current(const JsonReader* r) { return r->end ? '\0' : r->text[r->position]; }

// One byte on; the end of the text reads as NUL.
char Advance(JsonReader* r) {
  if (r->end) return '\0';
  ++r->position;
  // The limit is tested before the byte is read, so a limited text needs no NUL behind it. The
  // position still moves onto the end, which keeps token lengths, taken as position minus start,
  // correct for a last token.
  if ((r->limit != 0 && r->position >= r->limit) || r->text[r->position] == '\0') {
    r->end = true;
    return '\0';
  }
  return r->text[r->position];
}

int SkipValueAt(JsonReader* r, int depth);

int SkipObject(JsonReader* r, int depth) {
  if (NextToken(r) < 0) return -1;
  while (!r->Is('}')) {
    if (r->kind == kJsonPunctuation || r->kind == kJsonEnd) {
      LOG(INFO) << "invalid json";
      return -1;
    }
    if (NextToken(r) < 0) return -1;
    if (!r->Is(':')) {
      LOG(INFO) << "invalid json";
      return -1;
    }
    if (NextToken(r) < 0 || SkipValueAt(r, depth) < 0) return -1;
    if (r->Is(',') && NextToken(r) < 0) return -1;
  }
  return NextToken(r);
}

int SkipArray(JsonReader* r, int depth) {
  if (NextToken(r) < 0) return -1;
  while (!r->Is(']')) {
    // SkipValueAt answers 1 at the end of the text without moving, so without this test an
    // unclosed array would loop forever.
    if (r->kind == kJsonEnd) {
      LOG(INFO) << "invalid json";
      return -1;
    }
    if (SkipValueAt(r, depth) < 0) return -1;
    if (r->Is(',') && NextToken(r) < 0) return -1;
  }
  return NextToken(r);
}

int SkipValueAt(JsonReader* r, int depth) {
  if (r->kind == kJsonEnd) return 1;
  if (r->kind != kJsonPunctuation) return NextToken(r);
  // The outermost container is met at depth 0, so 32 nested containers pass and the 33rd, met at
  // depth 32, fails.
  if (r->Is('{') || r->Is('[')) {
    // Each level recurses; a hostile file must not exhaust the stack.
    if (depth >= kJsonMaxSkipDepth) {
      LOG(INFO) << "invalid json";
      return -1;
    }
    return r->Is('{') ? SkipObject(r, depth + 1) : SkipArray(r, depth + 1);
  }
  LOG(INFO) << "invalid json";
  return -1;
}

}  // namespace

JsonReader::JsonReader(const char* t, size_t l) : limit(l), text(t) {
  if (!text) text = "";
  if (text[0] == '\0') end = true;
}

// The names must not be null. "a, b" gives "a" and "b"; an empty piece is kept as an empty name,
// so "a,,b" leaves "b" at position 2.
JsonFieldList::JsonFieldList(const char* names) {
  std::string_view rest(names);
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && IsBlank(name.front())) name.remove_prefix(1);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    names_.emplace_back(name);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

int JsonFieldList::Find(std::string_view key) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == key) return static_cast<int>(i);
  return -1;
}

// On success the position is just past the token, and a number or bare word leaves the byte that
// ended it for the next call.
int NextToken(JsonReader* r) {
  char b = Current(r);
  while (IsBlank(b)) b = Advance(r);
  r->negative = false;
  if (b == '"') {
    r->kind = kJsonString;
    // The token excludes its quotes: for "ab" at position 0, start is 1, the closing quote is at 3
    // and the length is 2.
    const size_t start = r->position + 1;
    b = Advance(r);
    while (b != '"') {
      if (b == '\0' || b == '\n') {
        LOG(INFO) << "not a valid quote string";
        return -1;
      }
      // Steps over the escaped byte so that \" does not close the string. Escapes are not decoded;
      // the backslash stays in the token.
      if (b == '\\') b = Advance(r);
      if (b == '\0') {
        LOG(INFO) << "not a valid quote string";
        return -1;
      }
      b = Advance(r);
    }
    r->token = r->text + start;
    r->token_length = r->position - start;
    Advance(r);
    return 1;
  }
  if (b == '\0') {
    static const char kEnd[] = "";
    r->kind = kJsonEnd;
    r->token = kEnd;
    // The end token is a single NUL byte, so Is() is false for every structural character.
    r->token_length = 1;
    return 1;
  }
  if (IsDigit(b) || b == '-') {
    const size_t start = r->position;
    r->token = r->text + start;
    if (b == '-') {
      r->kind = kJsonNegativeNumber;
      // Only the magnitude is collected and the sign stays in the negative flag: "-12" gives
      // int_value 12. "-1.5" ends as kJsonFraction with double_value 1.5, so the flag is then the
      // only trace of the sign.
      r->int_value = 0;
      r->negative = true;
    } else {
      r->kind = kJsonNumber;
      r->int_value = b - '0';
    }
    r->scale = 0.1;
    for (b = Advance(r);; b = Advance(r)) {
      if (IsDigit(b)) {
        if (r->kind == kJsonFraction) {
          // For "12.5", the point copies 12 into double_value and sets scale to 0.1, then the 5
          // adds 0.5.
          r->double_value += (b - '0') * r->scale;
          r->scale *= 0.1;
        } else {
          // Unsigned arithmetic makes an overlong number wrap instead of overflowing a signed
          // integer, which would be undefined.
          r->int_value = static_cast<int64_t>(static_cast<uint64_t>(r->int_value) * 10 + static_cast<uint64_t>(b - '0'));
        }
      } else if (b == '.') {
        if (r->kind == kJsonFraction) {
          LOG(INFO) << "not a valid number";
          return -1;
        }
        r->kind = kJsonFraction;
        r->double_value = static_cast<double>(r->int_value);
        r->scale = 0.1;
      } else {
        break;
      }
    }
    r->token_length = r->position - start;
    return 1;
  }
  if (IsStructural(b)) {
    r->kind = kJsonPunctuation;
    r->token = r->text + r->position;
    r->token_length = 1;
    Advance(r);
    return 1;
  }
  r->kind = kJsonString;
  const size_t start = r->position;
  while (!IsBlank(b) && !IsStructural(b)) {
    // A bare word must be followed by a blank or structural character; running into the end of the
    // text is a failure.
    if (b == '\0') {
      LOG(INFO) << "not a valid string";
      return -1;
    }
    b = Advance(r);
  }
  r->token = r->text + start;
  r->token_length = r->position - start;
  return 1;
}

int ReadObject(JsonReader* r, const JsonFieldList& fields, const JsonFieldHandler& handler) {
  if (!r->Is('{')) {
    LOG(INFO) << "read object must start with {!";
    return -1;
  }
  if (NextToken(r) < 0) return -1;
  if (r->Is('}')) return NextToken(r);
  while (true) {
    if (r->kind != kJsonString) {
      LOG(INFO) << "object key must be string";
      return -1;
    }
    // The key views the text itself, so it stays valid while the reader moves on to the value.
    const std::string_view key = r->token_view();
    if (NextToken(r) < 0) return -1;
    if (!r->Is(':')) {
      LOG(INFO) << "invalid json document!";
      return -1;
    }
    if (NextToken(r) < 0) return -1;
    // The handler is called on the value's first token. If it answers 1 it must have moved past
    // the value, because the next check expects "," or "}".
    const int handled = handler(r, fields, key);
    if (handled < 0) return -1;
    if (handled == 0 && SkipValue(r) < 0) return -1;
    if (r->Is(',')) {
      if (NextToken(r) < 0) return -1;
      continue;
    }
    if (r->Is('}')) return NextToken(r);
    LOG(INFO) << "invalid json document!";
    return -1;
  }
}

int SkipValue(JsonReader* reader) { return SkipValueAt(reader, 0); }

}  // namespace bexil
