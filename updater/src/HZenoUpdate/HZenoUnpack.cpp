// Unpacking of package archives. Every byte is written by us through a
// writer that stops at its cap, so an archive whose listing understates its
// sizes cannot write more than the bound; members are created new, never
// through a link, and an inner archive's links are judged by where they
// resolve in the unpacked tree.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "HUpdaterBasic.h"
#include "HZenoLog.h"
#include "HZenoUpdate.h"

namespace {

// Serves both as the block size for reading the archive file and as the size of the buffer for
// unpacked data.
constexpr size_t kBlock = 64 * 1024;
// Bounds the recursion of ResolvesInside, so links that point at each other end in a refusal.
constexpr int kMaxLinkHops = 40;

// The entry's name as components: false for an absolute name, a ".."
// component, or nothing left.
bool SplitEntryName(const std::string& name, std::vector<std::string>* parts) {
  parts->clear();
  // Both slash kinds separate components, so a name with backslashes meets the same rules.
  // "./a//b/" gives a and b, while "." leaves nothing and is refused.
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  size_t start = 0;
  for (;;) {
    size_t sep = name.find_first_of("/\\", start);
    std::string part = name.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    // Refused even where it would stay inside, as in "a/../b", so no later step has to resolve
    // names.
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return !parts->empty();
}

// Joins the first count components: a, b, c with count 2 give "a/b", and count 0 gives an empty
// text. A count past the end is cut to the size.
std::string JoinParts(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Owns one libarchive handle, freed also when opening failed; a copy would free it twice. The
// entry that Next hands out belongs to the handle and is valid only until the next call.
class Reader {
public:
  explicit Reader(const std::string& path) : a_(archive_read_new()) {
    // The seekable reader takes modes and link kinds from the central directory.
    archive_read_support_format_zip_seekable(a_);
    ok_ = archive_read_open_filename(a_, path.c_str(), kBlock) == ARCHIVE_OK;
  }
  ~Reader() { archive_read_free(a_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  bool ok() const { return ok_; }
  archive* get() const { return a_; }
  // 1 with an entry, 0 at the end, -1 on damage.
  int Next(archive_entry** entry) {
    int rc = archive_read_next_header(a_, entry);
    if (rc == ARCHIVE_EOF) return 0;
    // A warning still comes with a usable entry; any other code counts as damage and ends the
    // pass.
    return rc == ARCHIVE_OK || rc == ARCHIVE_WARN ? 1 : -1;
  }
  std::string Error() const {
    const char* e = archive_error_string(a_);
    // libarchive may have no message, and a std::string must not be built from a null pointer.
    return e ? e : "unreadable archive";
  }

private:
  archive* a_;
  bool ok_ = false;
};

// What to unpack and how much of it. Names are compared in the cleaned form of JoinParts, so a
// member must be listed as "a/b" and not as "./a/b".
struct Plan {
  const std::vector<ArchiveMember>* members;
  std::map<std::string, int64_t> caps;  // selected name -> its cap
  bool Selected(const std::string& name) const { return members->empty() || caps.count(name) != 0; }
  int64_t Cap(const std::string& name, int64_t whole) const {
    auto it = caps.find(name);
    // The tighter bound wins: a member cap of 100 under a whole bound of 80 gives 80. A name
    // without a cap of its own gets the whole bound.
    return it == caps.end() ? whole : std::min(it->second, whole);
  }
};

// The first check, before anything is written: names, kinds and the listed sizes.
bool CheckEntries(const std::string& path, bool inner, const Plan& plan, int64_t maxBytes, UnpackOutcome* out) {
  Reader r(path);
  if (!r.ok()) {
    out->why = r.Error();
    ZENO_LOG_ERROR("cannot read %s: %s", path.c_str(), out->why.c_str());
    return false;
  }
  std::set<std::string> seen, links;
  int64_t listed = 0;
  archive_entry* e = nullptr;
  for (int rc; (rc = r.Next(&e)) != 0;) {
    if (rc < 0) {
      out->why = r.Error();
      ZENO_LOG_ERROR("cannot read the entries of %s: %s", path.c_str(), out->why.c_str());
      return false;
    }
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::vector<std::string> parts;
    if (!SplitEntryName(name, &parts)) {
      ZENO_LOG_ERROR("refused %s: entry %s leaves the target directory", path.c_str(), name.c_str());
      out->why = "entry " + name + " leaves the target directory";
      return false;
    }
    std::string clean = JoinParts(parts, parts.size());
    mode_t type = archive_entry_filetype(e);
    // Tested before the selection, so an outer archive is refused for a link that would not have
    // been unpacked.
    if (type == AE_IFLNK && !inner) {
      ZENO_LOG_ERROR("refused %s: entry %s is a symbolic link", path.c_str(), clean.c_str());
      out->why = "entry " + clean + " is a symbolic link";
      return false;
    }
    if (type != AE_IFLNK && type != AE_IFREG && type != AE_IFDIR) {
      ZENO_LOG_ERROR("refused %s: entry %s is not a file, folder or link", path.c_str(), clean.c_str());
      out->why = "entry " + clean + " is not a file, folder or link";
      return false;
    }
    // Tests the proper prefixes: "a/b/c" asks for "a" and "a/b". A link is known only once its
    // entry has passed; if it comes later, the folder already made under that name makes symlinkat
    // fail in Writer.
    for (size_t i = 1; i < parts.size(); ++i)
      if (links.count(JoinParts(parts, i))) {
        ZENO_LOG_ERROR("refused %s: entry %s lies behind the link %s", path.c_str(), clean.c_str(),
                       JoinParts(parts, i).c_str());
        out->why = "entry " + clean + " lies behind the link " + JoinParts(parts, i);
        return false;
      }
    if (type == AE_IFLNK) links.insert(clean);
    // The rules above hold for entries that are not selected too; duplicates and sizes matter only
    // for what will be written.
    if (!plan.Selected(clean)) continue;
    // Folders may be listed repeatedly, since OpenFolder accepts one that exists. A second file of
    // the same name would fail on O_EXCL halfway through the writing.
    if (type != AE_IFDIR && !seen.insert(clean).second) {
      ZENO_LOG_ERROR("refused %s: entry %s is there twice", path.c_str(), clean.c_str());
      out->why = "entry " + clean + " is there twice";
      return false;
    }
    // An entry may come without a listed size; then only the count kept in WriteFile bounds it.
    if (type == AE_IFREG && archive_entry_size_is_set(e)) {
      int64_t n = archive_entry_size(e);
      int64_t cap = plan.Cap(clean, maxBytes);
      // Comparing with what is left avoids an overflowing sum: with maxBytes 100 and 70 listed, an
      // entry of 40 is refused because 40 > 30. Passing entries keep listed at or below maxBytes.
      if (n < 0 || n > cap || n > maxBytes - listed) {
        out->tooLarge = true;
        // The member is named only when its own cap is the tighter one and was passed; otherwise
        // tooLarge alone tells that the whole bound ended it.
        if (n > cap && cap < maxBytes) out->member = clean, out->memberCap = cap;
        ZENO_LOG_ERROR("refused %s: it unpacks to %lld bytes or more, more than the maximum %lld", path.c_str(),
                       static_cast<long long>(listed + (n < 0 ? 0 : n)), static_cast<long long>(cap));
        return false;
      }
      listed += n;
    }
  }
  return true;
}

// Opens (making what is missing) the folder of parts[0..count) below root,
// never through a link. -1 on failure.
int OpenFolder(int root, const std::vector<std::string>& parts, size_t count) {
  // Works on a duplicate because the loop closes each level as it descends, and the caller's root
  // must stay open. With count 0 the duplicate itself is returned, so the caller closes the result
  // in every case.
  int fd = dup(root);
  for (size_t i = 0; i < count && fd >= 0; ++i) {
    // An existing name is accepted here whatever it is; the openat below then fails if it is a
    // file or a link.
    if (mkdirat(fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      close(fd);
      return -1;
    }
    int sub = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = sub;
  }
  return fd;
}

// Where a link of the tree resolves, following the tree's own links: false
// when it leaves root (or loops).
bool ResolvesInside(const std::string& root, std::vector<std::string> at, const std::string& target, int hops) {
  // An absolute target leaves the tree by definition. With the limit of 40, hops 0 to 40 are
  // followed and the next one is refused.
  if (target.empty() || target[0] == '/' || hops > kMaxLinkHops) return false;
  size_t start = 0;
  for (;;) {
    size_t sep = target.find('/', start);
    std::string part = target.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (part == "..") {
      // The list at holds the folder reached so far, below root. For a link in folder a, "../b"
      // empties the list and then adds b, while "../../b" meets the empty list and is refused.
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      std::string here = root + "/" + JoinParts(at, at.size()) + (at.empty() ? "" : "/") + part;
      struct stat st;
      // lstat looks at the name itself, not at what it points to. A component that does not exist
      // counts as a plain name, so a dangling link passes as long as its path stays inside.
      if (lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink(here.c_str(), buf, sizeof buf - 1);
        if (n < 0) return false;
        // readlink does not end the text with a null, so its length must come from n.
        std::string next(buf, static_cast<size_t>(n));
        // The rest of the target continues from where this link leads.
        std::string rest = sep == std::string::npos ? "" : target.substr(sep + 1);
        // The link's own name was not added to the list, so its target is read from the folder
        // that holds it. In folder a, with d pointing to "../b", the target "d/x" goes on as
        // "../b/x" and ends at b/x.
        return ResolvesInside(root, at, rest.empty() ? next : next + "/" + rest, hops + 1);
      }
      at.push_back(part);
    }
    if (sep == std::string::npos) return true;
    start = sep + 1;
  }
}

// The second pass, which does the writing. Plan is held by reference and must outlive the object.
// Everything is made relative to open folder descriptors, so a link in the path is met as a
// failure and not followed.
class Writer {
public:
  Writer(const std::string& path, const std::string& target, const Plan& plan, int64_t maxBytes, UnpackOutcome* out)
      : path_(path), target_(target), plan_(plan), max_(maxBytes), out_(out) {}

  bool Run(std::vector<std::string>* links, std::vector<std::string>* created) {
    Reader r(path_);
    if (!r.ok()) return Fail(r.Error());
    root_ = open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_ < 0) return Fail(std::string("cannot open the target: ") + strerror(errno));
    archive_entry* e = nullptr;
    bool ok = true;
    for (int rc; ok && (rc = r.Next(&e)) != 0;) {
      if (rc < 0) {
        ok = Fail(r.Error());
        break;
      }
      const char* raw = archive_entry_pathname(e);
      std::vector<std::string> parts;
      if (!SplitEntryName(raw ? raw : "", &parts)) return Fail("entry leaves the target");
      std::string clean = JoinParts(parts, parts.size());
      if (!plan_.Selected(clean)) continue;
      mode_t type = archive_entry_filetype(e);
      // A folder entry is made by OpenFolder down to its last component; for a file or link only
      // the parents are. Folder "a/b" has depth 2, file "a/b" depth 1.
      size_t folderDepth = type == AE_IFDIR ? parts.size() : parts.size() - 1;
      int dir = OpenFolder(root_, parts, folderDepth);
      if (dir < 0) {
        ok = Fail("cannot make the folder of " + clean + ": " + strerror(errno));
        break;
      }
      if (type == AE_IFREG) {
        created->push_back(clean);
        ok = WriteFile(r.get(), dir, parts.back(), clean, archive_entry_perm(e));
      } else if (type == AE_IFLNK) {
        // The target is stored as it stands, because what it names may be unpacked later.
        // UnpackArchive judges the links once the whole tree is there.
        const char* to = archive_entry_symlink(e);
        if (!to || symlinkat(to, dir, parts.back().c_str()) != 0)
          ok = Fail("cannot make the link " + clean);
        else
          links->push_back(clean);
      }
      close(dir);
    }
    close(root_);
    return ok;
  }

private:
  bool Fail(const std::string& why) {
    // The first reason is kept as the one for the caller; later ones are only logged. Returning
    // false lets callers report and fail in one statement.
    if (out_->why.empty()) out_->why = why;
    ZENO_LOG_ERROR("unpacking %s stopped: %s", path_.c_str(), why.c_str());
    return false;
  }

  bool WriteFile(archive* a, int dir, const std::string& base, const std::string& name, mode_t perm) {
    // O_EXCL makes an existing name, link or file, an error instead of something to write to. The
    // file stays private to its owner until its contents are complete.
    int fd = openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("cannot create " + name + ": " + strerror(errno));
    // mine counts this file and out_->written the whole archive. Each block is tested before it is
    // written: with a cap of 100,000 the first 65,536 bytes pass, and a second full block is
    // refused because only 34,464 are left.
    int64_t cap = plan_.Cap(name, max_), mine = 0;
    std::vector<char> buf(kBlock);
    bool ok = true;
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        ok = Fail(archive_error_string(a) ? archive_error_string(a) : "damaged data");
        break;
      }
      // The bound holds on what is written, whatever the listing said.
      if (n > cap - mine || n > max_ - out_->written) {
        out_->tooLarge = true;
        if (n > cap - mine && cap < max_) out_->member = name, out_->memberCap = cap;
        ZENO_LOG_ERROR("refused %s: %s unpacks past %lld bytes (written %lld)", path_.c_str(), name.c_str(),
                       static_cast<long long>(std::min(cap, max_)), static_cast<long long>(out_->written));
        ok = Fail(name + " unpacks past its bound");
        break;
      }
      // write may take less than it was given, so the loop goes on from done; an interrupted call
      // is repeated.
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = write(fd, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = Fail("cannot write " + name + ": " + strerror(errno));
          break;
        }
        done += w;
      }
      if (!ok) break;
      mine += n;
      out_->written += n;
    }
    // Only the ordinary permission bits are taken over, without set-user-ID, set-group-ID or
    // sticky, and the owner can always read and write: 0555 becomes 0755.
    if (ok) fchmod(fd, (perm & 0777) | 0600);
    close(fd);
    return ok;
  }

  std::string path_, target_;
  const Plan& plan_;
  int64_t max_;
  UnpackOutcome* out_;
  int root_ = -1;
};

// Clears whatever stands at dir (a link goes as a link) and makes it anew.
void ResetDir(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      RemoveDir(dir);
    else
      unlink(dir.c_str());
  }
  HUpdaterBasic::CreateAllDir(dir);
}

}  // namespace

int64_t FreeBytesAt(const std::string& dir) {
  struct statvfs vfs;
  if (statvfs(dir.c_str(), &vfs) != 0) return -1;
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
  // 4096 give 4,096,000 bytes.
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

int UnpackArchive(const std::string& path, const std::string& target, bool inner,
                  const std::vector<ArchiveMember>& members, int64_t maxBytes, bool fresh, UnpackOutcome* out) {
  UnpackOutcome local;
  if (!out) out = &local;
  *out = UnpackOutcome();
  struct stat st;
  if (target.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ZENO_LOG_ERROR("Not Find zipfile=%s", path.c_str());
    return -10000;
  }
  Plan plan{&members, {}};
  // When a name is listed twice, the later cap holds.
  for (const ArchiveMember& m : members) plan.caps[m.name] = m.maxBytes;
  // The parent is asked because the target itself may not exist yet. For a target directly below
  // the root the parent comes out empty and "/" is used.
  std::string parent = target.substr(0, target.rfind('/'));
  int64_t free = FreeBytesAt(parent.empty() ? "/" : parent);
  // An unknown amount of free space leaves maxBytes as the only bound.
  int64_t bound = free >= 0 ? std::min(maxBytes, free) : maxBytes;
  // Must come before ResetDir, so that an archive refused by its listing leaves the tree already
  // at target untouched.
  if (!CheckEntries(path, inner, plan, bound, out)) return -10000;
  if (fresh) ResetDir(target);
  std::vector<std::string> links, created;
  bool ok = Writer(path, target, plan, bound, out).Run(&links, &created);
  // Links are judged only after the last entry, since a target may run through folders or links
  // that were unpacked later.
  for (size_t i = 0; ok && i < links.size(); ++i) {
    std::vector<std::string> parts;
    SplitEntryName(links[i], &parts);
    char buf[4096];
    ssize_t n = readlink((target + "/" + links[i]).c_str(), buf, sizeof buf - 1);
    std::string to = n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    // A relative target starts from the folder that holds the link, so the link's own name is
    // dropped.
    parts.pop_back();
    if (n < 0 || !ResolvesInside(target, parts, to, 0)) {
      ZENO_LOG_ERROR("refused unpacked link %s -> %s: it resolves outside %s or loops", links[i].c_str(), to.c_str(),
                     target.c_str());
      out->why = "a link leaves the tree";
      ok = false;
    }
  }
  if (ok) return 0;
  // Nothing of a refused or partial unpacking stays.
  if (fresh) {
    RemoveDir(target);
  } else {
    for (const std::string& c : created) unlink((target + "/" + c).c_str());
  }
  return -10000;
}
