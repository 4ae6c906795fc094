/*
 * Reads and edits INI files. The readers scan line by line: FindHeader stops after the section's
 * header, and the caller goes on through the body until a line starts with "[". The writers load
 * the whole text, have GetTuplesPos turn it into offsets, compose the new text in a second buffer
 * of the same size and hand it to WriteBufferToFile, which swaps it in with one rename. Because
 * the edits work on offsets, comments and blank lines outside the edited span are copied and not
 * regenerated.
 */
#include "HKeyfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "HJournal.h"
#include "zorvic.h"

namespace {

constexpr size_t kMaxPath = 1024;
constexpr size_t kFileBufferSize = 16384;  // text plus its NUL
constexpr size_t kHeaderSize = 32;
constexpr size_t kIntBufferSize = 256;

#define KLOG(level, ...) HJLOG(level, __VA_ARGS__)

// 1 when any of the count strings is null or empty.
int CheckKeys(int count, ...) {
  va_list ap;
  va_start(ap, count);
  int bad = 0;
  for (int i = 0; i < count; ++i) {
    const char* s = va_arg(ap, const char*);
    if (s == nullptr || s[0] == 0) bad = 1;
  }
  va_end(ap);
  return bad;
}

bool Canonical(const char* path, char* out) {
  // A path over the limit fails without touching errno, whereas realpath sets it; out must hold
  // PATH_MAX bytes.
  if (strlen(path) > kMaxPath) return false;
  return realpath(path, out) != nullptr;
}

// Every open goes through here.
int fopen_s(FILE** file, const char* path, const char* mode) {
  *file = nullptr;
  char canonical[PATH_MAX];
  // realpath needs an existing file, so no mode creates one here; new files come from
  // WriteBufferToFile.
  if (!Canonical(path, canonical)) return -1;
  FILE* f = fopen(canonical, mode);
  if (f == nullptr) {
    KLOG(HLOG_INFO, "open file %s errno %d\n", path, errno);
    return -1;
  }
  *file = f;
  return 0;
}

// Reads one whole line (with its line break); false at the end of the file.
bool ReadLine(FILE* f, char** line, size_t* cap) { return getline(line, cap, f) != -1; }

bool SkippedByHeaderSearch(const char* line) {
  return line[0] == 0 || line[0] == '\n' || line[0] == '\r' || line[0] == ';';
}

// Reads lines until one begins with the header text; false at the end of the file.
bool FindHeader(FILE* f, const std::string& header, char** line, size_t* cap) {
  // The comparison is a prefix match at column one: "[net] ; main" is found, " [net]" is not. On
  // success the stream stands at the first line of the body, where the callers read on.
  while (ReadLine(f, line, cap)) {
    if (SkippedByHeaderSearch(*line)) continue;
    if (strncmp(*line, header.c_str(), header.size()) == 0) return true;
  }
  return false;
}

// Copies the value of a matching key line. Returns true when the lookup ends here.
bool GetKeyValue(const char* line, size_t keyLength, char* buffer, int bufferLength) {
  // This catches "key" and "key=" at the end of the file with no line break, where no value
  // follows. The result is an empty string, not the default.
  if (strlen(line) <= keyLength + 1) {
    buffer[0] = 0;
    return true;
  }
  // The copy counts the line break, so a value needs two bytes of room beyond it.
  if (strcpy_s(buffer, static_cast<size_t>(bufferLength), line + keyLength + 1) != ZORVIC_OK) {
    buffer[0] = 0;
    KLOG(HLOG_INFO, "strncpy_s key value error error");
    return true;
  }
  // Cutting at the first CR or LF turns "a\r\n" into "a". Returning false lets the caller read on,
  // so a later line with the same key in the section replaces this value.
  buffer[strcspn(buffer, "\r\n")] = 0;
  return false;
}

int LoadIniFile(const char* path, char* buffer, size_t* size) {
  FILE* f = nullptr;
  if (fopen_s(&f, path, "r") != 0) return -1;
  size_t n = 0;
  int c;
  int rc = 0;
  while ((c = fgetc(f)) != EOF) {
    buffer[n++] = static_cast<char>(c);  // every byte value is content
    // The largest file accepted is 16383 bytes, which leaves buffer[16383] for the NUL. A larger
    // one is refused whole, because the callers would write a shortened text back.
    if (n >= kFileBufferSize) {
      rc = -1;
      break;
    }
  }
  fclose(f);
  if (rc != 0) return -1;
  buffer[n] = 0;
  *size = n;
  return 0;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool AtLineStart(const char* text, long i) { return i == 0 || text[i - 1] == '\n' || text[i - 1] == '\r'; }

enum class SectionChoice {
  First,  // writing: the section the readers see
  Last,   // deleting: the last section of the name
};

// Offsets into the loaded text, with -1 for what was not found. For section "net" and key "port"
// in "[net]\nport=80\n" they are, in order, 1, 6, 6, 9, 11 and 13.
struct TuplePos {
  long sectionStart = -1;  // just after the header's "["
  long bodyStart = -1;     // first non-blank after the header's "]"
  long keyStart = -1;
  long keyEnd = -1;        // last character of the key's name
  long valueStart = -1;    // just after the "="
  long lineEnd = -1;       // the LF, CR or NUL ending the key line
};

void GetTuplesPos(const char* section, const char* key, const char* text, long size,
                  SectionChoice choice, TuplePos* pos) {
  *pos = TuplePos();
  if (size == 0) return;
  size_t sectionLength = strlen(section);
  size_t keyLength = strlen(key);
  long i = 0;
  while (i < size) {
    if (text[i] != '[' || !AtLineStart(text, i)) {
      ++i;
      continue;
    }
    long nameStart = i + 1;
    long close = nameStart;
    while (close < size && text[close] != ']') ++close;
    if (static_cast<size_t>(close - nameStart) != sectionLength ||
        strncmp(text + nameStart, section, sectionLength) != 0) {
      i = close + 1;
      continue;
    }
    pos->sectionStart = nameStart;
    // Blanks here include line breaks, so the body of an empty section may start at the next
    // header, and the loop below then ends at once.
    long body = close + 1;
    while (body < size && IsSpace(text[body])) ++body;
    pos->bodyStart = body;

    long line = body;
    while (line < size) {
      if (text[line] == '[' && line > 0 && AtLineStart(text, line)) break;
      long end = line;
      while (end < size && text[end] != '\n' && text[end] != '\r') ++end;
      long eq = line;
      while (eq < end && text[eq] != '=') ++eq;
      // Comment lines, lines without "=" and empty ones cannot hold the key. The second half of a
      // CRLF is seen as an empty line and dropped here as well.
      bool candidate = end > line && text[line] != ';' && text[line] != '=' && eq < end;
      if (candidate && static_cast<size_t>(eq - line) == keyLength &&
          strncmp(text + line, key, keyLength) == 0) {
        pos->keyStart = line;
        pos->keyEnd = eq - 1;
        pos->valueStart = eq + 1;
        pos->lineEnd = end;
        return;
      }
      line = end + 1;
    }
    // The key was not in this section. A writer stops at the first section of the name; a deletion
    // searches on, and each later match overwrites sectionStart and bodyStart.
    if (choice == SectionChoice::First) return;
    i = body;
  }
}

// Writes the text beside the file and renames it over, so a failed write
// never leaves the keyfile truncated.
int WriteBufferToFile(const char* path, const char* text) {
  char target[PATH_MAX];
  // Resolving links first makes the rename at the end replace the real file and not a link to it.
  bool exists = Canonical(path, target);
  if (!exists) {
    // A keyfile that does not exist yet is created in its (existing) directory.
    std::string p(path);
    // Only a missing file may be created. The length is tested again because Canonical rejects a
    // long path before realpath can set errno.
    if (p.size() > kMaxPath || errno != ENOENT) {
      KLOG(HLOG_INFO, "open ini file %s failed errno %d", path, errno);
      return -1;
    }
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    char canonicalDir[PATH_MAX];
    if (base.empty() || realpath(dir.c_str(), canonicalDir) == nullptr ||
        strlen(canonicalDir) + 1 + base.size() >= sizeof target) {
      KLOG(HLOG_INFO, "open ini file %s failed errno %d", path, errno);
      return -1;
    }
    std::string joined = (strcmp(canonicalDir, "/") == 0 ? std::string() : std::string(canonicalDir)) +
                         "/" + base;
    memcpy(target, joined.c_str(), joined.size() + 1);
  }

  // The process id separates processes and the counter separates calls within one; O_EXCL refuses
  // a name that is already there. The temporary file shares the target's directory because rename
  // cannot cross file systems.
  static std::atomic<unsigned> counter{0};
  std::string tempName = std::string(target) + ".tmp" + std::to_string(getpid()) + "." +
                         std::to_string(counter++);
  const char* temp = tempName.c_str();
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    KLOG(HLOG_INFO, "open ini file %s failed errno %d", path, errno);
    return -1;
  }
  struct stat st;
  // The new file takes over the old one's owner and mode, which the rename would otherwise lose.
  // The owner goes first, since a change of owner can clear set-id bits.
  if (exists && stat(target, &st) == 0) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Keeping the owner needs privileges; the mode below still applies.
    }
    fchmod(fd, st.st_mode & 07777);
  }
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    int err = errno;
    close(fd);
    unlink(temp);
    KLOG(HLOG_INFO, "open ini file %s failed errno %d", path, err);
    return -1;
  }
  bool ok = fprintf(f, "%s", text) >= 0;
  // Each call stands left of &&, so it runs even after an earlier failure, and fclose always
  // releases the stream. fsync precedes the rename so that the content is on disk before the name
  // points to it.
  ok = fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  int err = errno;
  ok = fclose(f) == 0 && ok;
  if (!ok) {
    unlink(temp);
    KLOG(HLOG_INFO, "fprintf to file %s failed errno %d", path, err);
    return -1;
  }
  if (rename(temp, target) != 0) {
    err = errno;
    unlink(temp);
    KLOG(HLOG_INFO, "rename to file %s failed errno %d", path, err);
    return -1;
  }
  return 0;
}

// Appends n bytes of src at *used, keeping room for the final NUL.
bool Append(char* out, size_t* used, const char* src, size_t n) {
  // Adding nothing succeeds even when the buffer is full; otherwise at most 16383 bytes of text
  // fit.
  if (n == 0) return true;
  if (*used >= kFileBufferSize - 1) return false;
  if (memcpy_s(out + *used, kFileBufferSize - 1 - *used, src, n) != ZORVIC_OK) return false;
  *used += n;
  out[*used] = 0;
  return true;
}

int AddSectionAndKey(const char* section, const char* key, const char* value, const char* text,
                     size_t size, char* out) {
  size_t used = 0;
  out[0] = 0;
  // Without this break a file ending in "a=1" would continue as "a=1[net]" and the header would
  // not start a line.
  bool needBreak = size > 0 && text[size - 1] != '\n' && text[size - 1] != '\r';
  if (!Append(out, &used, text, size) || (needBreak && !Append(out, &used, "\n", 1))) {
    KLOG(HLOG_INFO, "memcpy_s error");
    return -1;
  }
  if (sprintf_s(out + used, kFileBufferSize - used, "[%s]\n%s=%s\n", section, key, value) < 0) {
    KLOG(HLOG_INFO, "sprintf_s format error");
    return -1;
  }
  return 0;
}

int AddKey(const char* key, const char* value, const char* text, size_t size, const TuplePos& pos,
           char* out) {
  // The new key goes first in the section, after the blank lines that follow
  // the header; when the header line carries more text, or ends the file, it
  // goes on the line after the header.
  size_t at = static_cast<size_t>(pos.bodyStart);
  size_t close = static_cast<size_t>(pos.sectionStart);
  while (close < size && text[close] != ']') ++close;
  bool breakBetween = false;
  // A break between "]" and the body means the key can go at bodyStart. In "[net] ; x\nport=80\n"
  // the body starts at 6, on the header line itself, so the insertion point moves to 10, just
  // after the break.
  for (size_t i = close; i < at && i < size; ++i) {
    if (text[i] == '\n' || text[i] == '\r') breakBetween = true;
  }
  bool needBreak = false;
  if (!breakBetween) {
    at = close;
    while (at < size && text[at] != '\n' && text[at] != '\r') ++at;
    if (at < size && text[at] == '\r') ++at;
    if (at < size && text[at] == '\n') ++at;
    // A header that ends the file without a break needs one first: "[net]" becomes
    // "[net]\nport=80\n".
    needBreak = at >= size && size > 0 && text[size - 1] != '\n' && text[size - 1] != '\r';
  }
  size_t used = 0;
  out[0] = 0;
  if (!Append(out, &used, text, at) || (needBreak && !Append(out, &used, "\n", 1))) {
    KLOG(HLOG_INFO, "memcpy_s file buffer error");
    return -1;
  }
  int n = sprintf_s(out + used, kFileBufferSize - used, "%s=%s\n", key, value);
  if (n < 0) {
    KLOG(HLOG_INFO, "sprintf_s new key error");
    return -1;
  }
  used += static_cast<size_t>(n);
  if (at < size && !Append(out, &used, text + at, size - at)) {
    KLOG(HLOG_INFO, "strncpy_s other keys error");
    return -1;
  }
  return 0;
}

int UpdateKey(const char* value, const char* text, size_t size, const TuplePos& pos, char* out) {
  size_t used = 0;
  out[0] = 0;
  // Everything through the "=" is kept, and the old value up to the line break gives way to the
  // new one: replacing 80 by 8080 in "port=80\r\n" leaves the CRLF in place.
  if (!Append(out, &used, text, static_cast<size_t>(pos.valueStart))) {
    KLOG(HLOG_INFO, "memcpy_s file buffer error");
    return -1;
  }
  if (!Append(out, &used, value, strlen(value))) {
    KLOG(HLOG_INFO, "memcpy_s key value error");
    return -1;
  }
  size_t lineEnd = static_cast<size_t>(pos.lineEnd);
  if (lineEnd < size && !Append(out, &used, text + lineEnd, size - lineEnd)) {
    KLOG(HLOG_INFO, "memcpy_s others key error");
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int IniGetString(const char* section, const char* key, const char* defaultValue, char* buffer,
                 int bufferLength, const char* path) {
  if (CheckKeys(3, section, key, path)) {
    KLOG(HLOG_INFO, "parameter error");
    return -1;
  }
  char header[kHeaderSize];
  // Two brackets and the NUL leave 29 of the 32 bytes for the name; a longer one makes sprintf_s
  // fail.
  if (sprintf_s(header, sizeof header, "[%s]", section) < 0) {
    KLOG(HLOG_INFO, "sprintf_s format error");
    return -1;
  }
  bool found = false;
  FILE* f = nullptr;
  if (fopen_s(&f, path, "r") == 0) {
    char* line = nullptr;
    size_t cap = 0;
    if (FindHeader(f, header, &line, &cap)) {
      size_t keyLength = strlen(key);
      while (ReadLine(f, &line, &cap) && line[0] != '[') {
        if (strncmp(line, key, keyLength) != 0) continue;
        // The character after the prefix decides: "port" matches "port=80" but not "portal=1". A
        // NUL means a bare key at the end of the file, which counts as found with an empty value.
        if (line[keyLength] != '=' && line[keyLength] != 0) continue;
        found = true;
        if (GetKeyValue(line, keyLength, buffer, bufferLength)) break;
      }
    }
    free(line);
    fclose(f);
  }
  if (found) return 0;
  if (defaultValue != nullptr) {
    return memcpy_s(buffer, static_cast<size_t>(bufferLength), defaultValue, strlen(defaultValue) + 1);
  }
  KLOG(HLOG_INFO, "key %s no default value", key);
  return -1;
}

int IniGetInt(const char* section, const char* key, int defaultValue, const char* path) {
  if (CheckKeys(3, section, key, path)) {
    KLOG(HLOG_INFO, "parameter error");
    return -1;
  }
  char buffer[kIntBufferSize];
  char defText[32];
  if (memset_s(buffer, sizeof buffer, 0, sizeof buffer) != ZORVIC_OK ||
      sprintf_s(defText, sizeof defText, "%d", defaultValue) < 0) {
    KLOG(HLOG_INFO, "memset_s or sprintf_s format error");
    return -1;
  }
  // The default travels as text, so an absent key passes through the same conversion as a stored
  // value: 7 becomes "7" and comes back as 7.
  if (IniGetString(section, key, defText, buffer, static_cast<int>(sizeof buffer), path) != 0) {
    return defaultValue;
  }
  try {
    return std::stoi(std::string(buffer));
  } catch (const std::invalid_argument&) {
    KLOG(HLOG_ERROR, "catch invalid_argument. return def(%d)", defaultValue);
  } catch (const std::out_of_range&) {
    KLOG(HLOG_ERROR, "catch out_of_range. return def(%d)", defaultValue);
  }
  return defaultValue;
}

int IniGetStringItems(const char* section, std::set<std::string>& items, const char* path) {
  if (CheckKeys(2, section, path)) {
    KLOG(HLOG_INFO, "parameter error");
    return -9999;
  }
  FILE* f = nullptr;
  if (fopen_s(&f, path, "r") != 0) return -10000;
  std::string header = std::string("[") + section + "]";
  char* line = nullptr;
  size_t cap = 0;
  if (FindHeader(f, header, &line, &cap)) {
    while (ReadLine(f, &line, &cap) && line[0] != '[') {
      const char* eq = strchr(line, '=');
      if (eq != nullptr) items.insert(std::string(line, static_cast<size_t>(eq - line)));
    }
  }
  free(line);
  fclose(f);
  return 0;
}

int IniSetString(const char* section, const char* key, const char* value, const char* path) {
  if (CheckKeys(4, section, key, value, path)) {
    KLOG(HLOG_INFO, "parameter error");
    return -1;
  }
  std::vector<char> textBuffer(kFileBufferSize), outBuffer(kFileBufferSize);
  char* text = textBuffer.data();
  char* out = outBuffer.data();
  size_t size = 0;
  struct stat st;
  if (stat(path, &st) != 0 && errno == ENOENT) {
    if (sprintf_s(out, kFileBufferSize, "[%s]\n%s=%s\n", section, key, value) < 0) {
      KLOG(HLOG_INFO, "sprintf_s format error");
      return -1;
    }
    return WriteBufferToFile(path, out);
  }
  if (LoadIniFile(path, text, &size) != 0) {
    KLOG(HLOG_INFO, "load ini file %s failed errno %d", path, errno);
    return -1;
  }
  TuplePos pos;
  GetTuplesPos(section, key, text, static_cast<long>(size), SectionChoice::First, &pos);
  int rc;
  // The section has to be tested first: without one keyStart is -1 too, and AddKey would work from
  // negative offsets.
  if (pos.sectionStart < 0) {
    rc = AddSectionAndKey(section, key, value, text, size, out);
  } else if (pos.keyStart < 0) {
    rc = AddKey(key, value, text, size, pos, out);
  } else {
    rc = UpdateKey(value, text, size, pos, out);
  }
  if (rc != 0) return -1;
  return WriteBufferToFile(path, out);
}

int IniSetInt(const char* section, const char* key, int value, const char* path) {
  if (CheckKeys(3, section, key, path)) {
    KLOG(HLOG_INFO, "parameter error");
    return -1;
  }
  char text[kIntBufferSize];
  if (sprintf_s(text, sizeof text, "%d", value) < 0) {
    KLOG(HLOG_INFO, "sprintf_s format error");
    return -1;
  }
  return IniSetString(section, key, text, path);
}

int IniDeleteSection(const char* section, const char* path) {
  if (CheckKeys(2, section, path)) {
    KLOG(HLOG_INFO, "parameter error");
    return -1;
  }
  std::vector<char> textBuffer(kFileBufferSize), outBuffer(kFileBufferSize);
  char* text = textBuffer.data();
  char* out = outBuffer.data();
  size_t size = 0;
  if (LoadIniFile(path, text, &size) != 0) {
    KLOG(HLOG_INFO, "load ini file %s failed errno %d", path, errno);
    return -1;
  }
  // An empty file has nothing to delete and counts as success, while a missing section in a
  // non-empty one fails below.
  if (size == 0) return 0;
  TuplePos pos;
  // The key is a filler: finding it would end the search at that section, while a miss lets the
  // search reach the last section of the name.
  GetTuplesPos(section, "FakeXXYY", text, static_cast<long>(size), SectionChoice::Last, &pos);
  if (pos.sectionStart < 0) {
    KLOG(HLOG_INFO, "parse ini file %s failed errno %d", path, errno);
    return -1;
  }
  // sectionStart is just past "[", so one step back includes it. Deleting "a" from
  // "[a]\nx=1\n[b]\ny=2\n" cuts from 0 to 8 and leaves "[b]\ny=2\n".
  size_t headerAt = static_cast<size_t>(pos.sectionStart - 1);
  size_t end = static_cast<size_t>(pos.bodyStart);
  while (end < size && !(text[end] == '[' && AtLineStart(text, static_cast<long>(end)))) ++end;
  size_t used = 0;
  out[0] = 0;
  if (!Append(out, &used, text, headerAt) || (end < size && !Append(out, &used, text + end, size - end))) {
    KLOG(HLOG_INFO, "memcpy_s error");
    return -1;
  }
  return WriteBufferToFile(path, out);
}

}  // extern "C"
