// Invitation panel: theme, start time, links and codes of the shared space,
// each link copyable, and the whole invitation copied as text.
#ifndef HSYNERGYINFOWIDGET_H
#define HSYNERGYINFOWIDGET_H

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>

#include "HUIBaseWidget.h"

// Holds the pointers that the panel below reaches through m_ui. They have no initialisers, so none
// may be read before setupUi has run.
class Ui_HSynergyInfoWidget {
public:
  QVBoxLayout* verticalLayout;
  QHBoxLayout* horizontalLayout;
  QLabel* infoLabel;
  QGridLayout* gridLayout;
  QLabel* themeLabel;
  QLineEdit* themeEdit;
  QLabel* createTimeLabel;
  QLineEdit* createTimeEdit;
  QLabel* linkLabel;
  QWidget* linkWidget;
  QHBoxLayout* horizontalLayout3;
  QLineEdit* linkEdit;
  QPushButton* linkButton;
  QLabel* internetLinkLabel;
  QWidget* internetLinkWidget;
  QHBoxLayout* horizontalLayout4;
  QLineEdit* internetLinkEdit;
  QPushButton* internetLinkButton;
  QLabel* privateLinkLabel;
  QWidget* privateLinkWidget;
  QHBoxLayout* horizontalLayout5;
  QLineEdit* privateLinkEdit;
  QPushButton* privateLinkButton;
  QLabel* codeLabel;
  QLineEdit* codeEdit;
  QLabel* accessCodeLabel;
  QWidget* accessCodeWidget;
  QHBoxLayout* horizontalLayout6;
  QLineEdit* accessCodeEdit;
  QPushButton* accessCodeButton;
  QHBoxLayout* horizontalLayout2;
  QPushButton* copyButton;
  void setupUi(QWidget* form);
};

// The protected overrides are steps that HUIBaseWidget::Init calls in a fixed order: parameters,
// captions, connections, then UI state. The base constructor does not call Init, and a virtual
// call made there would not reach these overrides.
class HSynergyInfoWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HSynergyInfoWidget(QWidget* parent);
  ~HSynergyInfoWidget() override;

  void CopyText(const QString& text);

signals:
  // Carries std::string where CopyText takes a QString, so text from the panel has to be converted
  // before it is emitted.
  void NotifyRemoteAppCopySignal(const std::string& data);

public slots:
  void ClickedLinkButtonSlot();
  void ClickedInternetLinkButtonSlot();
  void ClickedPrivateLinkButtonSlot();
  // Takes the new state that QPushButton::clicked(bool) delivers. The other button slots take no
  // parameter, which Qt allows, since a slot may accept fewer arguments than its signal.
  void ClickedAccessCodeButtonSlot(bool isChecked);
  void ClickedCopyButtonSlot();

protected:
  void InitParameter() override;
  void InitShowText() override;
  void InitUIState() override;
  void InitConnect() override;

private:
  Ui_HSynergyInfoWidget* m_ui;
};

#endif
