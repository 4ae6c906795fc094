// Transient windows of the shared UI: one-line tips and confirmations, the
// manager of timed tips, and the coloured bubble of the role label.
#ifndef HPOPUPWIDGET_H
#define HPOPUPWIDGET_H

#include <QGridLayout>
#include <QLabel>
#include <QObject>
#include <QTimer>
#include <utility>
#include <vector>

#include "HUIBaseWidget.h"

// Serves two uses. HPopupTips pairs instances with timers, while HSharedUI keeps one as the quit
// question: it fills it through SecondPopupWidget, then sets background and arrow, and takes the
// answer from CancelButtonSignal or ConfirmButtonSignal. Showing and hiding that second kind is
// left to its user.
class HPopupWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  enum IconType : int { Info = 0, Warn = 1, Error = 2 };

  explicit HPopupWidget(QWidget* parent);

  void SimplePopupWidget(const QString& text, const IconType& icon, bool withClose);
  void SecondPopupWidget(const QString& title, const QString& text, const QString& cancelText,
                         const QString& confirmText);
  void SetBackground(const QColor& colour, double opacity);
  void SetDirect(int edge, double ratio, bool shown);
  void SetRadius(int rx, int ry);
  static QString GetObjectName(const IconType& icon);

  bool m_hideWhenInactive = false;

signals:
  void CancelButtonSignal();
  void ConfirmButtonSignal();

protected:
  bool event(QEvent* e) override;
  void InitParameter() override;
};

class HPopupTips : public QObject {
  Q_OBJECT
public:
  enum TipsShowPos : int { Right = 0, HCenter = 1 };

  explicit HPopupTips(QObject* parent);
  ~HPopupTips() override;

  // HSharedUI calls this just before each tip it shows, passing its present frame and size,
  // because the toolbar may have moved since the last one.
  void SetFrameGeometry(const QRect& rect, const QSize& size);
  void ShowHCenterTip(const QString& text, HPopupWidget::IconType icon);
  void ShowJoiningTips(const QString& text, HPopupWidget::IconType icon);
  void ShowUserConfigSaveTip(const QString& text, HPopupWidget::IconType icon);
  void ShowJoinSharedDesktopTip(const QString& text, HPopupWidget::IconType icon);
  void ShowTip(const QString& text, const QRect& rect, const QSize& offset, const TipsShowPos& pos,
               HPopupWidget::IconType icon, bool withClose);
  void AddedPopupWidgetManager(QTimer* timer, HPopupWidget* popup);
  // Takes a plain QObject pointer, the type that sender() returns, so a timeout slot can hand its
  // sender over without a cast.
  void DeletePopupWidget(QObject* timer, bool all);
  QTimer* StartSingleTimer();

  // Refers to the live list, not a copy: iterators taken from it may be invalid once a tip is
  // added or removed.
  const std::vector<std::pair<QTimer*, HPopupWidget*>>& Tips() const { return m_tips; }

public slots:
  void TimerPopupTimeoutSlot();

private:
  // QRect counts both corner points as inside, so corners (0, 0) and (1919, 1079) make an area of
  // 1920 by 1080.
  QRect m_frameRect{QPoint(0, 0), QPoint(1919, 1079)};
  QSize m_frameSize;
  // The vector holds raw pointers, so erasing a pair frees neither the timer nor the popup.
  std::vector<std::pair<QTimer*, HPopupWidget*>> m_tips;
};

// Plain holder of pointers with no initial values; none may be read before setupUi has run.
class Ui_HTipsWidget {
public:
  QGridLayout* gridLayout2;
  QWidget* widget;
  QGridLayout* gridLayout;
  QLabel* label;
  void setupUi(QWidget* form);
};

class HTipsWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HTipsWidget(QWidget* parent);
  ~HTipsWidget() override;

  void SetContent(const QString& text, QColor colour);
  void SetContentFont(const QFont& font);
  void SetDirect(int edge, double ratio);
  void SetPosition(const QPoint& point) override;
  bool IsEmpty() const;
  // Reads through m_ui, and the caller gets a borrowed label that it must not delete.
  QLabel* Label() const { return m_ui->label; }

protected:
  void InitParameter() override;
  void InitUISize() override;
  void InitUIState() override;
  void InitStyleSheet() override;

private:
  Ui_HTipsWidget* m_ui;
};

#endif
