/*
 * Keeps a table of base64 tickets and parameter values by key, backed by one JSON file. The file
 * is read in the constructor; after that GetZeroRttEntry and SaveZeroRttEntry work on the table in
 * memory. Writing happens in a task posted to the task queue, which puts the whole table into a
 * new file. Tickets stay in base64 in both table and file, and are encoded on saving and decoded
 * on fetching. Failures are logged, and a caller sees one only as a null entry.
 */
#include "rtt/zero_rtt_persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/base64.h"
#include "common/string_util.h"
#include "event/task_queue.h"
#include "quic/base/callback.h"
#include "quic/base/logging.h"
#include "rtt/zero_rtt_json.h"

namespace bexil {
namespace {

uint64_t ParseValue(const std::string& piece) {
  std::istringstream in(piece);
  uint64_t v = 0;
  in >> v;  // 0 when nothing converts, the largest value on overflow
  return v;
}

std::string JoinValues(const std::vector<uint64_t>& values) {
  // Values 100 and 3 become 100,3, which ReadZeroRttsfromDisk splits at the comma again.
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(values[i]);
  }
  return out;
}

// The whole file as text, at most `max` bytes; never through a symbolic
// link, and nothing but a regular file (a FIFO would block the reader).
bool ReadFileText(const std::string& path, size_t max, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The check is on the open descriptor, so the file tested is the file read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  text->assign(max, '\0');
  size_t got = 0;
  while (got < max) {
    const ssize_t n = read(fd, &(*text)[got], max - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, and what was read so far is returned as
    // success.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Cuts the zero padding; a file longer than max comes out truncated.
  text->resize(got);
  return true;
}

}  // namespace

ZeroRttPersist::ZeroRttPersist(const std::string& storage_dir) : storage_dir_(storage_dir) {
  table_ = ReadZeroRttsfromDisk();
}

ZeroRttPersist::~ZeroRttPersist() = default;

ZeroRttPersist::Table ZeroRttPersist::ReadZeroRttsfromDisk() const {
  LOG(INFO) << "ReadZeroRttsfromDisk";
  Table table;
  const std::string path = file_path();
  std::string text;
  if (!ReadFileText(path, kMaxFileBytes, &text)) {
    LOG(ERROR) << "open file fail. file path: " << path;
    return table;
  }
  if (text.empty()) {
    LOG(ERROR) << "read file is empty.";
    return table;
  }
  // Records read before a fault are used all the same.
  const ZeroRttJson document(text);
  for (const ZeroRttRecord& record : document.records()) {
    ZeroRttEntry entry;
    entry.ticket = record.ticket;
    for (const std::string& piece : SplitString(record.values, ",")) entry.values.push_back(ParseValue(piece));
    // Of records with the same key, the last one wins.
    table[record.key] = std::move(entry);
  }
  return table;
}

void ZeroRttPersist::SaveZeroRttEntry(const std::string& key, const std::string& ticket,
                                      const std::vector<uint64_t>& values) {
  size_t length = 0;
  char* encoded = ticket.empty() ? nullptr
                                 : Base64Encode(reinterpret_cast<const unsigned char*>(ticket.data()), ticket.size(),
                                                &length);
  // free takes null, so one path covers an empty ticket and a failed encoding.
  if (!encoded || length == 0) {
    std::free(encoded);
    LOG(ERROR) << "base64 encode failed.";
    return;
  }
  std::string b64(encoded, length);
  std::free(encoded);
  auto it = table_.find(key);
  // Saving the same ticket and values again costs no disk write.
  if (it != table_.end() && it->second.ticket == b64 && it->second.values == values) return;
  table_[key] = ZeroRttEntry{std::move(b64), values};
  if (!write_pending_) {
    TaskQueue::Get()->PostTask(base::BindOnce(&ZeroRttPersist::WriteZeroRttsToDisk, weak_factory_.GetWeakPtr()));
    write_pending_ = true;
  }
}

std::unique_ptr<ZeroRttData> ZeroRttPersist::GetZeroRttEntry(const std::string& key) const {
  auto it = table_.find(key);
  if (it == table_.end()) return nullptr;
  size_t length = 0;
  unsigned char* decoded = it->second.ticket.empty()
                               ? nullptr
                               : Base64Decode(it->second.ticket.data(), it->second.ticket.size(), &length);
  if (!decoded || length == 0) {
    std::free(decoded);
    LOG(ERROR) << "base64 decode failed.";
    return nullptr;
  }
  auto data = std::make_unique<ZeroRttData>();
  data->ticket.assign(reinterpret_cast<const char*>(decoded), length);
  std::free(decoded);
  data->values = it->second.values;
  return data;
}

void ZeroRttPersist::WriteZeroRttsToDisk() {
  LOG(INFO) << "WriteZeroRttsToDisk";
  ZeroRttJson document;
  for (const auto& [key, entry] : table_) document.AddRecord(key, entry.ticket, JoinValues(entry.values));
  const std::string path = file_path();
  // A new owner-only file renamed over the old one: the secrets are never
  // readable by others, a planted link is replaced rather than followed,
  // and a failed write leaves the old file whole.
  std::string temp = path + ".XXXXXX";
  // mkostemp fills in the Xs within temp, so rename and unlink below use the real name. The file
  // lies beside the target, so the rename stays within one directory.
  const int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) {
    LOG(ERROR) << "open file fail. file path: " << path;
    return;
  }
  fchmod(fd, S_IRUSR | S_IWUSR);
  const std::string text = document.WriteToString();
  size_t written = 0;
  while (written < text.size()) {
    // write may take less than asked: of 5000 bytes with 4096 taken, the next round writes 904
    // from offset 4096.
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Synced before the rename, so that after a crash the final name does not point to data that
  // never reached the disk.
  const bool synced = written == text.size() && fsync(fd) == 0;
  close(fd);
  if (written != text.size() || !synced) {
    LOG(ERROR) << "write file fail. result: " << written;
    unlink(temp.c_str());
    return;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    LOG(ERROR) << "rename file fail. file path: " << path;
    unlink(temp.c_str());
  }
}

}  // namespace bexil
