/*
 * Reads and writes the persistence document as JSON text, keeping its records in order. Reading
 * nests two handlers: the document handler walks the array and appends a record, and the record
 * handler fills that last record field by field. A negative result from either ends the read.
 * Writing goes through the records and quotes names and values with escapes that Unescape can turn
 * back.
 */
#include "rtt/zero_rtt_json.h"

#include "common/json_util.h"
#include "quic/base/logging.h"

namespace bexil {
namespace {

const JsonFieldList& DocumentFields() {
  static const JsonFieldList fields("zeroRtts");
  return fields;
}

const JsonFieldList& RecordFields() {
  // The position of a name is its index in the switch of ReadFromString and in the values array of
  // WriteToString, so the three must keep one order.
  static const JsonFieldList fields("zeroRttKey, zeroRttTicket, zeroRttTransParams");
  return fields;
}

// The token's bytes with their escapes decoded; false on an escape we do
// not write (\u among them).
bool Unescape(std::string_view token, std::string* out) {
  out->clear();
  out->reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i >= token.size()) return false;
    switch (token[i]) {
      case '"': c = '"'; break;
      case '/': c = '/'; break;
      case '\\': c = '\\'; break;
      case 'b': c = 8; break;
      case 'f': c = 12; break;
      case 'n': c = 10; break;
      case 'r': c = 13; break;
      case 't': c = 9; break;
      default: return false;
    }
    out->push_back(c);
  }
  return true;
}

void Quote(const std::string& value, std::string* out) {
  out->push_back('"');
  for (char c : value) {
    switch (c) {
      // A zero byte ends the value, which is closed here so that the text stays well formed; the
      // bytes after it are left out.
      case '\0': out->push_back('"'); return;
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case 8: out->append("\\b"); break;
      case 9: out->append("\\t"); break;
      case 10: out->append("\\n"); break;
      case 12: out->append("\\f"); break;
      case 13: out->append("\\r"); break;
      default: out->push_back(c);
    }
  }
  out->push_back('"');
}

}  // namespace

ZeroRttJson::ZeroRttJson(const std::string& text) {
  if (!text.empty()) ReadFromString(text);
}

bool ZeroRttJson::ReadFromString(const std::string& text) {
  JsonReader reader(text.c_str(), text.size());
  auto record_handler = [this](JsonReader* r, const JsonFieldList& fields, std::string_view key) {
    ZeroRttRecord& record = records_.back();
    std::string* field = nullptr;
    switch (fields.Find(key)) {
      case 0: field = &record.key; break;
      case 1: field = &record.ticket; break;
      case 2: field = &record.values; break;
      default: return 0;
    }
    // A value of another JSON type, such as a number, fails the whole read.
    if (r->kind != kJsonString || !Unescape(r->token_view(), field)) {
      LOG(INFO) << "parser string failed";
      return -1;
    }
    return NextToken(r);
  };
  auto document_handler = [&](JsonReader* r, const JsonFieldList& fields, std::string_view key) {
    if (key != fields.names()[0]) return 0;
    if (!r->Is('[')) {
      LOG(INFO) << "array must start with [";
      return -1;
    }
    if (NextToken(r) < 0) return -1;
    // An empty array skips the loop, and a comma right before the closing bracket is accepted
    // because the condition is tested again after it.
    while (!r->Is(']')) {
      // Appended before its fields are read, since record_handler writes to the last record; a
      // field absent from the text stays empty.
      records_.emplace_back();
      if (ReadObject(r, RecordFields(), record_handler) < 0) return -1;
      if (r->Is(',')) {
        if (NextToken(r) < 0) return -1;
        continue;
      }
      if (r->Is(']')) break;
      LOG(INFO) << "parser array failed";
      return -1;
    }
    return NextToken(r);
  };
  if (NextToken(&reader) < 0 || ReadObject(&reader, DocumentFields(), document_handler) < 0) {
    LOG(INFO) << "ReadFromString failed";
    return false;
  }
  return true;
}

std::string ZeroRttJson::WriteToString() const {
  const std::vector<std::string>& names = RecordFields().names();
  std::string out;
  out.reserve(1024);
  // With no records the result is {"zeroRtts":[]}, which reads back as an empty list.
  out.push_back('{');
  Quote(DocumentFields().names()[0], &out);
  out.append(":[");
  for (size_t i = 0; i < records_.size(); ++i) {
    if (i) out.push_back(',');
    const ZeroRttRecord& r = records_[i];
    const std::string* values[] = {&r.key, &r.ticket, &r.values};
    out.push_back('{');
    for (size_t f = 0; f < 3; ++f) {
      if (f) out.push_back(',');
      Quote(names[f], &out);
      out.push_back(':');
      Quote(*values[f], &out);
    }
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

void ZeroRttJson::AddRecord(std::string key, std::string ticket, std::string values) {
  records_.push_back(ZeroRttRecord{std::move(key), std::move(ticket), std::move(values)});
}

}  // namespace bexil
