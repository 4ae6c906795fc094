/*
 * Serves files from a folder and fetches single resources over HTTP/3 on a QUIC session. Stream
 * bytes enter through OnStreamData, which handles unidirectional streams itself and passes the
 * others to the server's or client's OnRequestStreamData. The server keeps a parser per request
 * stream and answers at the fin; the client feeds one parser for its one request. File bodies of
 * both sides go through SendFile and FeedFile, which continues whenever the session reports the
 * stream writable. Fail latches the first error and closes the connection, after which
 * OnStreamData ignores further input.
 */
#include "h3_peer.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace quic {

namespace {

// Pieces of a file body: large enough for few reads, small enough to stay
// in cache on their way into the stream.
constexpr size_t kFilePiece = 256 * 1024;

// SHA256_Final ends the running hash, so a context can be passed here once. Each byte gives two
// lowercase digits, high half first: 0xa7 becomes "a7", and a digest 64 characters.
std::string Sha256Hex(SHA256_CTX* ctx) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Bit 0x2 of a QUIC stream id marks a one-way stream: ids 0 and 4 are requests, 2 and 3 are
// unidirectional.
bool IsUnidirectional(QuicStreamId id) { return (id & 0x2) != 0; }

std::string ToHex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

QuicH3Endpoint::QuicH3Endpoint(QuicPeerSession* session) : session_(session) {
  session_->on_stream_data = [this](QuicStreamId id, std::string_view data, bool fin) {
    OnStreamData(id, data, fin);
  };
  session_->on_stream_writable = [this](QuicStreamId id) { FeedFile(id); };
}

// Entries still in files_ are bodies that FeedFile has not finished, so their descriptors are
// closed here.
QuicH3Endpoint::~QuicH3Endpoint() {
  session_->on_stream_writable = nullptr;
  for (auto& [id, f] : files_) close(f.fd);
}

// Takes ownership of fd: FeedFile closes it when the body ends or fails, the destructor otherwise.
// Any frame header must already be on the stream, as only raw file bytes are written from here.
void QuicH3Endpoint::SendFile(QuicStreamId id, int fd, uint64_t size) {
  files_[id] = FileBody{fd, size};
  FeedFile(id);
}

void QuicH3Endpoint::FeedFile(QuicStreamId id) {
  // A write below may end in this stream's own callback: the loop here
  // goes on instead.
  if (feeding_) return;
  // The iterator stays valid across the writes below because a nested call returns at the feeding_
  // check and so cannot erase the entry. The same check keeps file_piece_, one buffer shared by
  // all streams, from being refilled in mid-use.
  auto it = files_.find(id);
  if (it == files_.end()) return;
  feeding_ = true;
  if (file_piece_.empty()) file_piece_.resize(kFilePiece);
  bool done = false;
  while (session_->StreamTakesData(id)) {
    FileBody& f = it->second;
    // A 600000-byte body goes out as pieces of 262144, 262144 and 75712 bytes. A short read is
    // fine, since only the bytes really read are taken off f.left.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(f.left, file_piece_.size()));
    const ssize_t got = want ? read(f.fd, file_piece_.data(), want) : 0;
    if (want && got <= 0) {
      // The file shrank or failed under us: the body cannot be whole.
      session_->ResetStream(id, 0x102 /* H3_INTERNAL_ERROR */);
      done = true;
      break;
    }
    // Subtract before writing, because the fin argument below tests whether this piece was the
    // last.
    f.left -= static_cast<uint64_t>(got);
    if (!session_->WriteStream(id, std::string_view(file_piece_.data(), static_cast<size_t>(got)), f.left == 0) ||
        f.left == 0) {
      done = true;
      break;
    }
  }
  // A stream gone (reset, connection closed) takes its file along.
  if (!done && !session_->StreamWritable(id)) done = true;
  // When the stream merely stops taking data, the entry stays; the descriptor's offset and f.left
  // together let the next writable callback resume at the right byte.
  if (done) {
    close(it->second.fd);
    files_.erase(it);
  }
  feeding_ = false;
}

void QuicH3Endpoint::OpenControlStream() {
  if (control_opened_) return;
  // Our control stream stays open for the connection's life.
  if (session_->OpenStream(h3::ControlStreamPreface(), false, true) == kInvalidStreamId) {
    Fail(h3::kH3MissingSettings, "no unidirectional stream for the control stream");
    return;
  }
  control_opened_ = true;
}

// Only the first error is reported; later calls, including those caused by the close itself, do
// nothing.
void QuicH3Endpoint::Fail(uint64_t code, const std::string& why) {
  if (failed_) return;
  failed_ = true;
  // A transport close carrying the HTTP/3 code in its reason.
  session_->connection()->CloseConnection(QUIC_INVALID_STREAM_DATA,
                                          "HTTP/3 error 0x" + ToHex(code) + ": " + why, SEND_CONNECTION_CLOSE_PACKET);
}

void QuicH3Endpoint::OnStreamData(QuicStreamId id, std::string_view data, bool fin) {
  if (failed_) return;
  if (!IsUnidirectional(id)) {
    OnRequestStreamData(id, data, fin);
    return;
  }
  UniStream& u = uni_[id];
  if (!u.typed) {
    // The type is a varint that may be split across deliveries, so bytes are gathered one at a
    // time until it decodes. Bytes 0x40 0x54 need two rounds, and if only the first has come,
    // type_bytes keeps it for the next call. Whatever follows the type stays in data for the
    // control parser.
    size_t take = 0;
    while (take < data.size() && !u.typed) {
      u.type_bytes.push_back(data[take++]);
      size_t pos = 0;
      u.typed = h3::ReadVarint(u.type_bytes, &pos, &u.type);
    }
    data.remove_prefix(take);
    if (!u.typed) return;
    if (u.type == h3::kStreamControl) {
      if (peer_control_seen_) {
        Fail(0x103 /* H3_STREAM_CREATION_ERROR */, "second control stream");
        return;
      }
      peer_control_seen_ = true;
    }
  }
  if (u.type == h3::kStreamControl) {
    if (!u.control.Feed(data)) {
      Fail(u.control.code(), u.control.error());
      return;
    }
    if (fin) Fail(0x104 /* H3_CLOSED_CRITICAL_STREAM */, "control stream closed");
  }
  // QPACK encoder and decoder streams carry nothing we need with a table
  // of size 0; other types are skipped (RFC 9114 §9).
}

// ---------------------------------------------------------------------------

QuicH3Server::QuicH3Server(QuicPeerSession* session, std::string htdocs)
    : QuicH3Endpoint(session), htdocs_(std::move(htdocs)) {
  // The server opens its control stream once the handshake completes; the client does so just
  // before its request.
  session_->on_handshake_complete = [this] { OpenControlStream(); };
}

std::string QuicH3Server::Resolve(const std::string& path) const {
  // Only plain absolute paths, no query, no parent steps; the real path
  // must stay inside the folder (symbolic links included).
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return {};
  std::string clean = path.substr(0, path.find_first_of("?#"));
  if (clean == "/") clean = "/index.html";
  // Checks each part between slashes: "/a/b" yields "a" at pos 0 and "b" at pos 2. Percent escapes
  // are not decoded, so "%20" is looked up as those three characters.
  for (size_t pos = 0; pos < clean.size();) {
    size_t next = clean.find('/', pos + 1);
    if (next == std::string::npos) next = clean.size();
    const std::string part = clean.substr(pos + 1, next - pos - 1);
    if (part == ".." || part == ".") return {};
    pos = next;
  }
  char root[PATH_MAX], file[PATH_MAX];
  if (!realpath(htdocs_.c_str(), root)) return {};
  const std::string joined = std::string(root) + clean;
  if (!realpath(joined.c_str(), file)) return {};
  const std::string r(root), f(file);
  // The prefix alone is not enough: with root "/srv/www", the file "/srv/www2/x" also starts with
  // it, and only the slash test at the root's length rejects it.
  if (f.size() <= r.size() || f.compare(0, r.size(), r) != 0 || f[r.size()] != '/') return {};
  struct stat st;
  if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return f;
}

void QuicH3Server::OnRequestStreamData(QuicStreamId id, std::string_view data, bool fin) {
  // Map nodes do not move, so the callback's reference to p holds while other streams come and go,
  // until the entry is erased after the response.
  auto [it, fresh] = pending_.try_emplace(id);
  Pending& p = it->second;
  if (fresh) {
    p.parser.set_on_body([&p](std::string_view body) {
      SHA256_Update(&p.sha, body.data(), body.size());
      p.body_bytes += body.size();
    });
  }
  if (!p.parser.Feed(data)) {
    Fail(p.parser.code(), p.parser.error());
    return;
  }
  if (!fin) return;
  if (!p.parser.Finish()) {
    Fail(p.parser.code(), p.parser.error());
    return;
  }
  Respond(id, p);
  pending_.erase(id);
}

void QuicH3Server::Respond(QuicStreamId id, Pending& p) {
  Request r;
  r.method = p.parser.Get(":method");
  r.path = p.parser.Get(":path");
  r.body_bytes = p.body_bytes;
  if (p.body_bytes) r.body_sha256 = Sha256Hex(&p.sha);
  std::string file;
  uint64_t size = 0;
  if (r.method == "GET" || r.method == "HEAD") {
    file = Resolve(r.path);
    struct stat st;
    r.status = !file.empty() && stat(file.c_str(), &st) == 0 ? 200 : 404;
    if (r.status == 200 && r.method == "GET") size = static_cast<uint64_t>(st.st_size);
  } else if (r.method == "POST" || r.method == "PUT") {
    r.status = 200;  // the body is kept
  } else {
    r.status = 405;
  }
  // Builds HEADERS plus, for a nonzero length, just the type and length of a DATA frame. For 1000
  // bytes, the frame promises 1000 and FeedFile then supplies them raw, so the size here and in
  // SendFile must agree.
  auto head = [](int status, uint64_t length) {
    std::string out = h3::Frame(h3::kFrameHeaders, h3::EncodeFieldSection({{":status", std::to_string(status)},
                                                                          {"content-length", std::to_string(length)}}));
    if (length) {
      h3::AppendVarint(&out, h3::kFrameData);
      h3::AppendVarint(&out, length);
    }
    return out;
  };
  // The frame headers now, the file in pieces as the stream takes them.
  int fd = -1;
  // A failed open is caught before anything is sent, so the status can still become 500 with no
  // DATA frame.
  if (size > 0 && (fd = open(file.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    r.status = 500;
    size = 0;
  }
  r.response_bytes = size;
  // With no body the fin goes out with the headers; otherwise FeedFile sends it with the last
  // piece.
  session_->WriteStream(id, head(r.status, size), size == 0);
  requests_.push_back(std::move(r));
  if (fd >= 0) SendFile(id, fd, size);
  if (on_request) on_request(requests_.back());
}

// ---------------------------------------------------------------------------

QuicH3Client::QuicH3Client(QuicPeerSession* session, std::string authority, FILE* out)
    : QuicH3Endpoint(session), authority_(std::move(authority)), out_(out) {
  // The body goes to the file straight from the stream's buffer.
  parser_.set_on_body([this](std::string_view body) {
    body_bytes_ += body.size();
    // The callback cannot stop the parser, so a failed write only sets a flag, which
    // OnRequestStreamData checks after Feed returns.
    if (out_ && !write_failed_ && std::fwrite(body.data(), 1, body.size(), out_) != body.size()) write_failed_ = true;
  });
}

bool QuicH3Client::SendRequest(const std::string& path, const std::string* body) {
  OpenControlStream();
  h3::Headers headers = {{":method", body ? "POST" : "GET"},
                         {":scheme", "https"},
                         {":authority", authority_},
                         {":path", path}};
  if (body) headers.emplace_back("content-length", std::to_string(body->size()));
  std::string out = h3::Frame(h3::kFrameHeaders, h3::EncodeFieldSection(headers));
  // An empty body still makes a POST with content-length 0 but adds no DATA frame; a null body
  // makes a GET.
  if (body && !body->empty()) out += h3::Frame(h3::kFrameData, *body);
  request_ = session_->OpenStream(out, true);
  return request_ != kInvalidStreamId;
}

bool QuicH3Client::SendFileRequest(const std::string& path, const std::string& file, std::string* error) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // The regular-file check matters because a directory can also be opened read-only, and st_size
  // must be the real body length.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "cannot read " + file;
    if (fd >= 0) close(fd);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  OpenControlStream();
  const h3::Headers headers = {{":method", "POST"},
                               {":scheme", "https"},
                               {":authority", authority_},
                               {":path", path},
                               {"content-length", std::to_string(size)}};
  std::string head = h3::Frame(h3::kFrameHeaders, h3::EncodeFieldSection(headers));
  if (size) {
    h3::AppendVarint(&head, h3::kFrameData);
    h3::AppendVarint(&head, size);
  }
  // An empty file ends the request with its headers, so SendFile is skipped and the descriptor is
  // closed here instead.
  request_ = session_->OpenStream(head, size == 0);
  if (request_ == kInvalidStreamId) {
    close(fd);
    *error = "no stream for the request";
    return false;
  }
  if (size)
    SendFile(request_, fd, size);
  else
    close(fd);
  return true;
}

void QuicH3Client::OnRequestStreamData(QuicStreamId id, std::string_view data, bool fin) {
  if (id != request_ || done_) return;
  if (!parser_.Feed(data)) {
    error_ = parser_.error();
    Fail(parser_.code(), parser_.error());
    return;
  }
  if (write_failed_) {
    error_ = "cannot write the body";
    Fail(h3::kH3NoError, error_);
    return;
  }
  if (!fin) return;
  if (!parser_.Finish()) {
    error_ = parser_.error();
    Fail(parser_.code(), parser_.error());
    return;
  }
  // A missing :status reads as an empty string, which atoi turns into 0.
  status_ = std::atoi(parser_.Get(":status").c_str());
  const std::string length = parser_.Get("content-length");
  // Compares decimal text: 10 received bytes match "10", and an absent content-length skips the
  // check. On a mismatch done_ stays false, so done() means a complete response.
  if (!length.empty() && std::to_string(body_bytes_) != length) {
    error_ = "body of " + std::to_string(body_bytes_) + " bytes, content-length " + length;
    Fail(0x101 /* H3_GENERAL_PROTOCOL_ERROR */, error_);
    return;
  }
  done_ = true;
}

}  // namespace quic
