// Lets the user pick the monitor to share when the session spans several.
#ifndef HSELECTSCREENWIDGET_H
#define HSELECTSCREENWIDGET_H

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <vector>

#include "HUIBaseWidget.h"

class QButtonGroup;
class QCloseEvent;

// Pointers to the form's widgets and layouts, without a value until setupUi fills them.
class Ui_HSelectScreenWidget {
public:
  QVBoxLayout* verticalLayout;
  QHBoxLayout* horizontalLayout;
  QLabel* titleLabel;
  QPushButton* closeButton;
  QHBoxLayout* horizontalLayout2;
  QLabel* textLabel;
  QHBoxLayout* horizontalLayout3;
  QHBoxLayout* horizontalLayout4;
  QPushButton* cancelButton;
  QPushButton* confirmButton;
  void setupUi(QWidget* form);
};

class HSelectScreenWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  // Takes ownership of the first screenCount images of the four-entry array.
  HSelectScreenWidget(int screenCount, void** screenImages, QWidget* parent);
  ~HSelectScreenWidget() override;

  // Follows each thumbnail click at once, so it can differ from the stored choice if the user then
  // cancels.
  int IndexId() const { return m_indexId; }

signals:
  // Sent on every close, so it does not tell whether a screen was confirmed.
  void CloseSelectScreenUISignal();

private slots:
  void ClickedSelectScreenButtonSlot();
  void ClickedCloseButtonSlot();
  void ClickedConfirmButtonSlot();

protected:
  void InitParameter() override;
  void InitShowText() override;
  void InitUILayout() override;
  void InitUIState() override;
  void InitConnect() override;
  void closeEvent(QCloseEvent* event) override;

private:
  // The screen count limited to what m_screenImages can hold; loops over the images must use this
  // and not m_screenCount.
  int UsedCount() const;

  Ui_HSelectScreenWidget* m_ui;
  int m_indexId;
  int m_screenCount;
  // Owned, and deleted in the destructor. An entry may be null, so check it before use.
  std::vector<QImage*> m_screenImages;
  // Child of this window, so Qt deletes it; null until InitUILayout.
  QButtonGroup* m_group = nullptr;
};

#endif
