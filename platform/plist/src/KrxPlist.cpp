/*
 * Looks up strings in a property list by scanning its text for literal tags, without building a
 * tree. Each lookup reads the file again, finds the body of the top dictionary, walks its keys to
 * the position of a value and extracts the string there. Failures travel as npos between the steps
 * and come out as an empty string. The bundle lookup builds on this and falls back to the
 * directory name.
 */
#include "KrxPlist.h"

#include <fstream>
#include <sstream>

namespace {

// A single pass that does not look again at its own output, so &amp;lt; becomes &lt; and not a
// bare bracket. Numeric references and unknown entities stay as written.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '&') { out += s[i]; continue; }
    static const struct { const char* ent; char c; } table[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& e : table) {
      size_t n = std::char_traits<char>::length(e.ent);
      if (s.compare(i, n, e.ent) == 0) { out += e.c; i += n - 1; done = true; break; }
    }
    if (!done) out += s[i];
  }
  return out;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

namespace {

bool ReadDoc(const std::string& path, std::string* doc) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *doc = ss.str();
  return true;
}

// Finds key among the keys of the dictionary whose body starts at pos (just after
// its "<dict>"); returns the position of the value's "<", or npos.
size_t FindValue(const std::string& doc, size_t pos, const std::string& key) {
  // Counts dictionaries opened inside the searched one. Keys at depth 1 or more belong to a nested
  // dictionary and are passed over, even when their name matches.
  int depth = 0;
  while (pos < doc.size()) {
    size_t lt = doc.find('<', pos);
    if (lt == std::string::npos) break;
    if (doc.compare(lt, 6, "<dict>") == 0) { depth++; pos = lt + 6; continue; }
    if (doc.compare(lt, 7, "</dict>") == 0) {
      // The searched dictionary ends here; going on would pick up keys of whatever encloses it.
      if (depth == 0) break;
      depth--; pos = lt + 7; continue;
    }
    if (depth == 0 && doc.compare(lt, 5, "<key>") == 0) {
      size_t end = doc.find("</key>", lt);
      if (end == std::string::npos) break;
      std::string k = Unescape(Trim(doc.substr(lt + 5, end - lt - 5)));
      pos = end + 6;
      if (k == key) return doc.find('<', pos);
      continue;
    }
    pos = lt + 1;
  }
  return std::string::npos;
}

std::string StringAt(const std::string& doc, size_t vs) {
  // The npos test must come first, because compare throws on a position past the end.
  if (vs == std::string::npos || doc.compare(vs, 8, "<string>") != 0) return std::string();
  size_t ve = doc.find("</string>", vs);
  if (ve == std::string::npos) return std::string();
  // Unlike key names, values are not trimmed: spaces inside the tags are kept.
  return Unescape(doc.substr(vs + 8, ve - vs - 8));
}

size_t TopDict(const std::string& doc) {
  size_t pos = doc.find("<dict>");
  return pos == std::string::npos ? pos : pos + 6;
}

}  // namespace

std::string KrxPlistString(const std::string& path, const std::string& key) {
  std::string doc;
  if (!ReadDoc(path, &doc)) return std::string();
  size_t top = TopDict(doc);
  if (top == std::string::npos) return std::string();
  return StringAt(doc, FindValue(doc, top, key));
}

std::string KrxPlistDictString(const std::string& path, const std::string& dictKey, const std::string& key) {
  std::string doc;
  if (!ReadDoc(path, &doc)) return std::string();
  size_t top = TopDict(doc);
  if (top == std::string::npos) return std::string();
  size_t v = FindValue(doc, top, dictKey);
  // The value must itself be a dictionary. v + 6 is just after its opening tag, where FindValue
  // expects to start.
  if (v == std::string::npos || doc.compare(v, 6, "<dict>") != 0) return std::string();
  return StringAt(doc, FindValue(doc, v + 6, key));
}

std::string KrxBundleExecutable(const std::string& bundlePath) {
  std::string b = bundlePath;
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  std::string exe = KrxPlistString(b + "/Contents/Info.plist", "CFBundleExecutable");
  // A name with a slash is treated like a missing one. The stem is cut at the last dot:
  // /Apps/A.B.app gives A.B. Whether the result exists is left to the caller.
  if (exe.empty() || exe.find('/') != std::string::npos) {
    size_t slash = b.find_last_of('/');
    std::string name = slash == std::string::npos ? b : b.substr(slash + 1);
    size_t dot = name.rfind('.');
    exe = dot == std::string::npos ? name : name.substr(0, dot);
  }
  return b + "/Contents/MacOS/" + exe;
}
