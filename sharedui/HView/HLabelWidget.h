// A role badge: the first three characters of a name, sized by role, with an
// optional tip bubble while the mouse is over it.
#ifndef HLABELWIDGET_H
#define HLABELWIDGET_H

#include <QLabel>

#include "HPopupWidget.h"

class HLabelWidget : public QLabel {
  Q_OBJECT
public:
  HLabelWidget(QString name, QWidget* parent, bool hasTips, HRoles role, QString tipsText);
  ~HLabelWidget() override;

  void Init();
  void SetToolTips(const QString& text);
  void SetBackground(const QString& colour);
  HTipsWidget* TipsWidget() const { return m_tipsWidget; }

protected:
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

private:
  bool m_hasTips;
  HRoles m_labelRole;
  HTipsWidget* m_tipsWidget = nullptr;
  QString m_tipsText;
};

#endif
