// The floating ball's desktop list: a dark layer over the show rectangle with
// a search box and the desktops as cards, eight to a page, with page dots.
#ifndef HSMB_DESKTOP_LIST_WIDGET_H
#define HSMB_DESKTOP_LIST_WIDGET_H

#include <QHBoxLayout>
#include <QList>
#include <QPushButton>
#include <QVBoxLayout>
#include <string>
#include <utility>

#include "HLineEdit.h"
#include "HSmbDesktopWidget.h"
#include "HUIBaseWidget.h"
#include "HVellum.h"

class Ui_HSmbDesktopListWidget {
public:
  QVBoxLayout* verticalLayout;
  QHBoxLayout* horizontalLayout;
  HLineEdit* searchLineEdit;
  QHBoxLayout* horizontalLayout3;
  QWidget* scrollWidget;
  QHBoxLayout* horizontalLayout2;
  QWidget* scrollBarWidget;
  void setupUi(QWidget* form);
};

class HSmbDesktopListWidget : public HUIBaseWidget {
  Q_OBJECT
public:
  explicit HSmbDesktopListWidget(QWidget* parent);
  ~HSmbDesktopListWidget() override;

  void UpdateDesktopWidgets(const QString& text);
  void UpdateUI(double xRatio, double yRatio);
  void ShowPage(int from, int to);
  void CleanUI();
  std::pair<double, double> CalcRatio();

  int CurrentPage() const { return m_currentPage; }
  const QList<QWidget*>& Pages() const { return m_pages; }
  const QList<QPushButton*>& PageButtons() const { return m_pageButtons; }
  const QList<HSmbDesktopWidget*>& Cards() const { return m_cards; }

  // Set by the tool bar's desktop-list button: show the next list that arrives.
  bool m_isPendingShow = false;

public slots:
  void UpdateShowRectSlot();
  void UpdateDesktopListSlot(const std::string& data);
  void ClickedPushButtonSlot();
  void TextChangedSlot(const QString& text);

protected:
  void InitParameter() override;
  void InitShowText() override;
  void InitUISize() override;
  void InitConnect() override;
  void InitStyleSheet() override;
  void mousePressEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

private:
  QWidget* AddPage();
  void BuildCards(double xRatio, double yRatio);
  void ClearPageButtons();

  Ui_HSmbDesktopListWidget* ui;
  HVellum::Value m_desktopArray;
  int m_currentPage = 0;
  QList<QWidget*> m_pages;
  QList<QPushButton*> m_pageButtons;
  // The cards that match the search, in order; all cards built, their names, and
  // every page made for them (the first ones are m_pages).
  QList<HSmbDesktopWidget*> m_cards;
  QList<HSmbDesktopWidget*> m_allCards;
  QStringList m_names;
  QList<QWidget*> m_pagePool;
  bool m_cardsBuilt = false;
};

#endif
