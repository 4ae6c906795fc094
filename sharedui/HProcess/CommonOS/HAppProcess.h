// Remote-application sessions: one placement record per application window of
// the viewer; the ball and its handle move into the active window and find
// there the place and dock state the user left.
#ifndef HAPP_PROCESS_H
#define HAPP_PROCESS_H

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "HSmbDefine.h"

class HSmartBall;
class HSmbSilentWidget;
class HSmartBallUIAnimation;
class QWidget;

struct tagHSharedUIRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
};

class HAppProcess : public QObject {
  Q_OBJECT
public:
  struct tagHAppWindowInfo {
    bool isBallPlaced = false;
    bool isValidAppRect = false;
    bool isBallShown = true;
    HDirect direct = HDIRECT_TOP;
    QPoint ballPos{0, 0};
    QPoint silentPos{0, 0};
    tagHSharedUIRect appRect;
  };

  HAppProcess(HSmartBall* smartBall, HSmbSilentWidget* silentWidget, HSmartBallUIAnimation* smartBallAnimation);
  ~HAppProcess() override;

  void Init();
  void UpdateWindow(const std::string& text);
  void DeleteWindow(const std::string& text);
  void UpdateWindowRect(const std::string& text);
  void UpdateWindowInfo(uint64_t handle, bool isValidAppRect, const tagHSharedUIRect& rect);
  void UpdateSmartBallUI();
  void UpdateSmartBallRect();
  void UpdateSmartBallPos();
  void ShowSmartBall();
  tagHAppWindowInfo AppWindowInfo(uint64_t handle) const;

  uint64_t ActiveWindow() const { return m_activeWindow; }
  size_t WindowCount() const { return m_windowInfos.size(); }

signals:
  void UpdateAppWindowInfoSignal(const std::string& info);
  void ChangeActiveWidgetSignal(uintptr_t activeWidget);
  void CloseSmartBallSignal();

public slots:
  void UpdateAppWindowInfo(const std::string& info);

private slots:
  void ShowSilentWidgetSlot(const QPoint& pos);
  void ChangeSmartBallStatusSlot();
  void ChangeSilentDirectSlot(const HDirect& direct);

private:
  // The active window as a widget, when it is one of the application's windows.
  QWidget* ActiveWindowWidget() const;
  void HostDestroyed(QObject* host);

  QPointer<HSmartBall> m_smartBall;
  QPointer<HSmbSilentWidget> m_silentWidget;
  QPointer<HSmartBallUIAnimation> m_smartBallAnimation;
  uint64_t m_activeWindow = 0;
  std::map<uint64_t, tagHAppWindowInfo> m_windowInfos;
  std::map<int, std::function<void(const std::string&)>> m_handlers;
  QPointer<QWidget> m_host;
};

#endif
