// Builds the plug-in's module-bus messages and hands them to the framework's
// send functions: plain or asynchronous to this client's modules, extended to
// the peers of a shared space, and to the access gateway.
#ifndef HSHARED_MSG_PROCESS_H
#define HSHARED_MSG_PROCESS_H

#include <atomic>
#include <memory>
#include <string>

#include <QObject>

#include "HModBus.h"

class HSharedMsgProcess : public QObject {
  Q_OBJECT

public:
  static HSharedMsgProcess* GetInstance();

  void SetContext(HContext* context);
  HContext* Context() const { return m_context.load(); }
  void SetEndPoint(int endPoint);
  HAddress OwnAddress() const { return m_ownAddress.load(); }

  // One buffer: header, body, zero padding up to length, closing NUL. Empty when
  // the explicit length is shorter than the body or the buffer cannot be made.
  std::shared_ptr<HMessage> WriteMsgContext(HAddress dst, int type, const std::string& body = std::string(),
                                            unsigned long length = 0);

  int SendMsg(HAddress dst, int type, bool plain, const std::string& body = std::string(),
              unsigned long length = 0);
  int SendMsgEx(HAddress dst, int type, const std::string& body = std::string(), unsigned long length = 0);
  int SendQorMsg(HAddress dst, int type, const std::string& body = std::string(), unsigned long length = 0);

private:
  HSharedMsgProcess();
  ~HSharedMsgProcess() override;

  enum class Path { Plain, Async, Peers, Gateway };
  int Send(Path path, HAddress dst, int type, const std::string& body, unsigned long length);

  std::atomic<HContext*> m_context{nullptr};
  std::atomic<HAddress> m_ownAddress;
};

#endif
