// HTTP/3 on a QuicPeerSession: the serving side of our test peer (files of
// a folder, request bodies kept) and the fetching side of our client.
#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "h3_lite.h"
#include "quic_peer_lib.h"

namespace quic {

// What both sides share: our control stream and the peer's
// unidirectional streams (control parsed, QPACK streams drained, others
// skipped).
class QuicH3Endpoint {
 public:
  explicit QuicH3Endpoint(QuicPeerSession* session);
  virtual ~QuicH3Endpoint();
  bool failed() const { return failed_; }

 protected:
  void OpenControlStream();
  // Sends `size` bytes of the open file `fd` on the stream, read in pieces
  // as the stream takes them, then the fin; the descriptor is ours.
  void SendFile(QuicStreamId id, int fd, uint64_t size);
  void OnStreamData(QuicStreamId id, std::string_view data, bool fin);
  virtual void OnRequestStreamData(QuicStreamId id, std::string_view data, bool fin) = 0;
  // Closes the connection with an HTTP/3 error (as the application's code).
  void Fail(uint64_t code, const std::string& why);
  QuicPeerSession* session_;

 private:
  struct UniStream {
    bool typed = false;
    std::string type_bytes;
    uint64_t type = 0;
    h3::ControlStreamParser control;
  };
  struct FileBody {
    int fd = -1;
    uint64_t left = 0;
  };
  void FeedFile(QuicStreamId id);
  std::map<QuicStreamId, UniStream> uni_;
  std::map<QuicStreamId, FileBody> files_;
  std::vector<char> file_piece_;
  bool feeding_ = false;
  bool control_opened_ = false;
  bool peer_control_seen_ = false;
  bool failed_ = false;
};

class QuicH3Server : public QuicH3Endpoint {
 public:
  // Each request: method, path, status, body bytes sent or received, and the
  // SHA-256 of a request body.
  struct Request {
    std::string method, path;
    int status = 0;
    uint64_t response_bytes = 0;
    uint64_t body_bytes = 0;
    std::string body_sha256;
  };
  QuicH3Server(QuicPeerSession* session, std::string htdocs);
  const std::vector<Request>& requests() const { return requests_; }
  std::function<void(const Request&)> on_request;

 private:
  // A request body is hashed as it arrives, never held.
  struct Pending {
    h3::MessageParser parser;
    SHA256_CTX sha;
    uint64_t body_bytes = 0;
    Pending() { SHA256_Init(&sha); }
  };
  void OnRequestStreamData(QuicStreamId id, std::string_view data, bool fin) override;
  void Respond(QuicStreamId id, Pending& p);
  // The file for a request path inside the folder; empty for a path that
  // leaves it or names no regular file.
  std::string Resolve(const std::string& path) const;
  std::string htdocs_;
  std::map<QuicStreamId, Pending> pending_;
  std::vector<Request> requests_;
};

class QuicH3Client : public QuicH3Endpoint {
 public:
  // out may be null (the body is only counted).
  QuicH3Client(QuicPeerSession* session, std::string authority, FILE* out);
  // GET, or POST with the body when one is given.  False when no stream
  // could be opened.
  bool SendRequest(const std::string& path, const std::string* body);
  // POST with the contents of a file as the body, read in pieces as the
  // stream takes them.  False with `error` set when the file cannot be read
  // or no stream could be opened.
  bool SendFileRequest(const std::string& path, const std::string& file, std::string* error);
  bool done() const { return done_; }
  int status() const { return status_; }
  uint64_t body_bytes() const { return body_bytes_; }
  const std::string& error() const { return error_; }

 private:
  void OnRequestStreamData(QuicStreamId id, std::string_view data, bool fin) override;
  std::string authority_;
  FILE* out_;
  QuicStreamId request_ = kInvalidStreamId;
  h3::MessageParser parser_;
  bool done_ = false;
  int status_ = 0;
  uint64_t body_bytes_ = 0;
  bool write_failed_ = false;
  std::string error_;
};

}  // namespace quic
