// A local connection-oriented byte pipe between two processes, named by a
// file-system path (a local stream socket bound to it).
#ifndef HPIPELINK_H
#define HPIPELINK_H

#define HPIPELINK_API __attribute__((visibility("default")))

class HPipeLinkPrivate;

class HPIPELINK_API HPipeLink {
public:
  explicit HPipeLink(const char* name);
  // Closes both sockets; the creating side also removes the path.
  ~HPipeLink();

  // Creating side: bind the path (mode 0600) and listen.
  bool Create();
  // Creating side: wait for a peer of the same user and accept it.
  bool Connect();
  // Opening side: connect to an existing pipe.
  bool Open();
  // Bytes received (0 when the peer closed), or -1.
  int Read(char* buffer, int size);
  // Bytes sent, or -1.
  int Write(const char* data, int length);
  // Closes the connection; the creating side can then accept the next peer.
  bool Close();

  HPipeLink(const HPipeLink&) = delete;
  HPipeLink& operator=(const HPipeLink&) = delete;

private:
  HPipeLinkPrivate* d_HPipeLinkPrivate;
};

#endif
