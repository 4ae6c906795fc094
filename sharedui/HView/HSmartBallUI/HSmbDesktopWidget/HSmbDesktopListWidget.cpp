/*
 * Fills the desktop layer with cards, filters them by the search text and turns their pages.
 * UpdateDesktopListSlot stores a parsed list and marks the cards as not built;
 * UpdateDesktopWidgets then has BuildCards make them once, and later searches only hide, show or
 * move them. UpdateUI follows each pass with new page dots, scaled gaps and the first page in
 * view, while dots and wheel both go through ShowPage. m_allCards and m_pagePool hold everything
 * built, and m_cards and m_pages are the parts of them in use.
 */
#include "HSmbDesktopListWidget.h"

#include <QApplication>
#include <QGridLayout>
#include <QMouseEvent>
#include <QSpacerItem>
#include <QVariant>
#include <QWheelEvent>

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HView/HSmartBallUI/HSmbDesktopWidget/HSmbDesktopListWidget"
#include "HSharedLog.h"

namespace {
// Must stay a multiple of kCardsPerRow: UpdateDesktopWidgets takes the column from the running
// index, not from the place within the page.
constexpr int kCardsPerPage = 8;
constexpr int kCardsPerRow = 4;
}  // namespace

void Ui_HSmbDesktopListWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSmbDesktopListWidget");
  form->setWindowTitle(QApplication::translate("HSmbDesktopListWidget", "Form"));
  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(160, 40, 160, 160);

  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  horizontalLayout->setSpacing(0);
  horizontalLayout->setContentsMargins(0, 0, 0, 0);
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  searchLineEdit = new HLineEdit(form);
  // The padding rule added in InitStyleSheet selects the box by this name.
  searchLineEdit->setObjectName("searchLineEdit");
  searchLineEdit->setFixedHeight(40);
  searchLineEdit->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  horizontalLayout->addWidget(searchLineEdit);
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  verticalLayout->addLayout(horizontalLayout);

  horizontalLayout3 = new QHBoxLayout();
  horizontalLayout3->setObjectName("horizontalLayout3");
  horizontalLayout3->setSpacing(0);
  horizontalLayout3->setContentsMargins(0, 0, 0, 0);
  scrollWidget = new QWidget(form);
  scrollWidget->setObjectName("scrollWidget");
  horizontalLayout2 = new QHBoxLayout(scrollWidget);
  horizontalLayout2->setObjectName("horizontalLayout2");
  horizontalLayout2->setSpacing(0);
  horizontalLayout2->setContentsMargins(0, 0, 0, 0);
  horizontalLayout3->addWidget(scrollWidget);
  scrollBarWidget = new QWidget(form);
  scrollBarWidget->setObjectName("scrollBarWidget");
  scrollBarWidget->setFixedWidth(8);
  horizontalLayout3->addWidget(scrollBarWidget);
  horizontalLayout3->setStretch(0, 200);
  horizontalLayout3->setStretch(1, 1);
  verticalLayout->addLayout(horizontalLayout3);
}

HSmbDesktopListWidget::HSmbDesktopListWidget(QWidget* parent)
    : HUIBaseWidget(parent, QStringLiteral("HSmbDesktopWidget.qss")), ui(new Ui_HSmbDesktopListWidget)
{
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  ui->setupUi(this);
  Init();
}

HSmbDesktopListWidget::~HSmbDesktopListWidget()
{
  // Needs ui still alive, as ClearPageButtons goes through ui->scrollBarWidget.
  CleanUI();
  delete ui;
}

void HSmbDesktopListWidget::InitParameter()
{
  m_isParentWidget = true;
  m_xRadius = 0;
  m_yRadius = 0;
  m_opacity = 0.7;
  m_bodyColor = QColor("#000000");
}

void HSmbDesktopListWidget::InitUISize()
{
  const QRect show = m_info->ShowRect();
  setFixedSize(show.width(), show.height());
}

void HSmbDesktopListWidget::InitShowText()
{
  ui->searchLineEdit->SetPlaceholderText(m_info->Text("search", objectName()));
}

void HSmbDesktopListWidget::InitConnect()
{
  connect(ui->searchLineEdit, &QLineEdit::textChanged, this, &HSmbDesktopListWidget::TextChangedSlot);
}

void HSmbDesktopListWidget::InitStyleSheet()
{
  // The sheet goes on the search box and the page dots only: the cards take
  // their look without one (see HSmbDesktopWidget::InitStyleSheet).
  m_styleSheet = m_info->GetStyleSheet(QStringLiteral(":/qss/") + m_qssFileName);
  ui->scrollBarWidget->setStyleSheet(m_styleSheet);
  // The box's own padding joins the sheet as a rule of its own.
  ui->searchLineEdit->setStyleSheet(m_styleSheet + "\n#searchLineEdit { padding: 0px 0px 0px 0px; }\n");
  ui->searchLineEdit->SetIcon(QIcon(":/image/1x/SmartBall/search_normal_icon.png"),
                              QIcon(":/image/1x/SmartBall/search_floating_icon.png"));
  ui->searchLineEdit->SetPlaceholderColor(QColor("#63FFFFFF"));
  ui->searchLineEdit->SetPaddingMargins(12, 0, 12, 0);
}

// Scale against a 1920 by 1080 layout: a 3840 by 2160 show rectangle gives 2.0 for both, so
// UpdateUI widens the gaps of 80 and 60 between cards to 160 and 120.
std::pair<double, double> HSmbDesktopListWidget::CalcRatio()
{
  const QRect show = m_info->ShowRect();
  return {show.width() / 1920.0, show.height() / 1080.0};
}

void HSmbDesktopListWidget::UpdateDesktopListSlot(const std::string& data)
{
  HVellum::Value document;
  if (document.Parse(data)) {
    m_desktopArray = document["vms"];
  } else {
    // The former list stays in m_desktopArray, and the cards are made from it again.
    HSLOG(HLOG_WARN, "Parse Vm list data fail, errMsg: %s.", document.GetErrMsg().c_str());
  }
  // The cards are built again only here: a new list or a new show rectangle.
  m_cardsBuilt = false;
  // Shown once per press of the desktop-list button; while shown, each list
  // (and each show-rectangle change) rebuilds it in place.
  if ((m_isPendingShow || isVisible()) && m_info->UseSmartBall() == 1) {
    // An empty text is contained in each name, so the whole list is shown.
    UpdateDesktopWidgets(QString());
    const QRect area = m_info->ShowRect();
    setFixedSize(area.width(), area.height());
    show();
    // Cleared so that a list arriving after the layer was closed does not open it again.
    m_isPendingShow = false;
  }
}

void HSmbDesktopListWidget::UpdateShowRectSlot()
{
  if (isHidden()) return;
  // Goes through the list slot because that marks the cards as not built, and BuildCards then
  // sizes them with the new ratios.
  UpdateDesktopListSlot(std::string());
}

void HSmbDesktopListWidget::TextChangedSlot(const QString& text) { UpdateDesktopWidgets(text); }

void HSmbDesktopListWidget::BuildCards(double xRatio, double yRatio)
{
  CleanUI();
  const unsigned int n = m_desktopArray.GetArraySize();
  const HVellum::Value& desktops = m_desktopArray;
  for (unsigned int i = 0; i < n; ++i) {
    const HVellum::Value& desktop = desktops[i];
    // Each card is built inside its (hidden) page: a card built as a window of
    // its own and moved into a page afterwards has its style resolved again.
    const int k = m_allCards.size() % kCardsPerPage;
    // A page is added at cards 0, 8, 16 and so on. Card 9 has k = 1 and lands on the second page
    // in row 0, column 1.
    if (k == 0) AddPage();
    auto* card = new HSmbDesktopWidget(desktop.ToString(), m_pagePool.back());
    card->ChangeUIStyle(xRatio, yRatio);
    static_cast<QGridLayout*>(m_pagePool.back()->layout())->addWidget(card, k / kCardsPerRow, k % kCardsPerRow);
    m_allCards.append(card);
    // Shares its index with m_allCards; the search relies on the two lists staying in step.
    m_names.append(QString::fromStdString(desktop["name"].JsonValueToString()));
  }
  m_cardsBuilt = true;
}

// A search shows and hides the cards already built, in their order; a card
// moves to another page or place only when the ones before it changed.
void HSmbDesktopListWidget::UpdateDesktopWidgets(const QString& text)
{
  const auto [xRatio, yRatio] = CalcRatio();
  if (!m_cardsBuilt) BuildCards(xRatio, yRatio);
  // UpdateUI installs a fresh dot layout and scrollBarWidget can hold just one, so the old one has
  // to go first.
  ClearPageButtons();
  m_cards.clear();
  for (int i = 0; i < m_allCards.size(); ++i) {
    HSmbDesktopWidget* card = m_allCards[i];
    if (!m_names[i].contains(text, Qt::CaseInsensitive)) {
      // A hidden card keeps its grid cell but takes up no room, so a matching card may be put in
      // the same cell.
      card->hide();
      continue;
    }
    // Place among the matches so far. For j = 13 that is page 1, row (13 % 8) / 4 = 1 and column
    // 13 % 4 = 1. The page exists, since j is at most i and BuildCards made pages for all the
    // cards.
    const int j = m_cards.size();
    QWidget* page = m_pagePool[j / kCardsPerPage];
    auto* grid = static_cast<QGridLayout*>(page->layout());
    const int row = (j % kCardsPerPage) / kCardsPerRow, column = j % kCardsPerRow;
    int r = -1, c = -1, rs = 0, cs = 0;
    if (card->parentWidget() != page) {
      static_cast<QGridLayout*>(card->parentWidget()->layout())->removeWidget(card);
      card->setParent(page);
      grid->addWidget(card, row, column);
      card->show();  // a new parent leaves it hidden
    } else {
      grid->getItemPosition(grid->indexOf(card), &r, &c, &rs, &cs);
      if (r != row || c != column) {
        grid->removeWidget(card);
        grid->addWidget(card, row, column);
      }
    }
    card->HighlightKeyword(text);
    // Only a card this search hid is shown again: showing one that was never hidden
    // would resolve its style now, where its page may never be looked at.
    if (card->testAttribute(Qt::WA_WState_ExplicitShowHide) && card->isHidden()) card->show();
    m_cards.append(card);
  }
  UpdateUI(xRatio, yRatio);
}

QWidget* HSmbDesktopListWidget::AddPage()
{
  auto* page = new QWidget();
  new QGridLayout(page);
  ui->horizontalLayout2->addWidget(page);
  // Pages stand side by side in one row layout, so only the page in view may be visible; UpdateUI
  // and ShowPage reveal it.
  page->hide();
  m_pagePool.append(page);
  return page;
}

void HSmbDesktopListWidget::UpdateUI(double xRatio, double yRatio)
{
  auto* buttonLayout = new QVBoxLayout(ui->scrollBarWidget);
  buttonLayout->setContentsMargins(0, 0, 0, 0);
  buttonLayout->addStretch();
  const int cards = m_cards.size();
  // Rounds up, with one page for an empty list: 0 and 8 cards give 1 page, 9 cards give 2.
  const int pageCount = cards / kCardsPerPage + ((cards % kCardsPerPage != 0 || cards == 0) ? 1 : 0);
  // The cards are already in their pages; an empty list still has one page.
  while (m_pagePool.size() < pageCount) AddPage();
  m_pages = m_pagePool.mid(0, pageCount);
  for (int p = pageCount; p < m_pagePool.size(); ++p) m_pagePool[p]->hide();
  for (int p = 0; p < pageCount; ++p) {
    auto* button = new QPushButton();
    button->setProperty("index", p);
    button->setCheckable(true);
    button->setFixedSize(8, 8);
    button->setObjectName("scrollBarButton");
    connect(button, &QPushButton::clicked, this, &HSmbDesktopListWidget::ClickedPushButtonSlot);
    buttonLayout->addWidget(button);
    m_pageButtons.append(button);
    auto* grid = static_cast<QGridLayout*>(m_pages[p]->layout());
    grid->setVerticalSpacing(static_cast<int>(60 * yRatio));
    grid->setHorizontalSpacing(static_cast<int>(80 * xRatio));
    if (p != 0) m_pages[p]->hide();
  }
  buttonLayout->addStretch();
  ui->verticalLayout->setContentsMargins(static_cast<int>(160 * xRatio), static_cast<int>(40 * yRatio),
                                         static_cast<int>(160 * xRatio), static_cast<int>(160 * yRatio));
  m_currentPage = 0;
  m_pageButtons[0]->setChecked(true);
  // A single page shows no dot, but its button still exists because ShowPage checks indexes
  // against both lists.
  m_pageButtons[0]->setVisible(pageCount != 1);
  m_pages[0]->show();
}

// Each side is checked on its own, so an index out of range is skipped. When both are the same
// page, it is hidden, shown again and stays current.
void HSmbDesktopListWidget::ShowPage(int from, int to)
{
  const int pageCount = m_pages.size();
  const int n = m_pageButtons.size();
  if (from >= 0 && from < pageCount && from < n) {
    m_pageButtons[from]->setChecked(false);
    m_pages[from]->hide();
  }
  if (to >= 0 && to < pageCount && to < n) {
    m_pageButtons[to]->setChecked(true);
    m_pages[to]->show();
    m_currentPage = to;
  }
}

void HSmbDesktopListWidget::ClickedPushButtonSlot()
{
  auto* button = qobject_cast<QPushButton*>(sender());
  if (button == nullptr) return;
  // A click on the current dot unchecks it, as the button is checkable; ShowPage with the same
  // page twice checks it again.
  ShowPage(m_currentPage, button->property("index").toInt());
}

void HSmbDesktopListWidget::wheelEvent(QWheelEvent* event)
{
  // Turns one page per event whatever the size of the delta, and stops at the first and last page.
  const int d = event->angleDelta().y();
  if (d < 0 && m_currentPage + 1 < m_pages.size()) {
    ShowPage(m_currentPage, m_currentPage + 1);
  } else if (d > 0 && m_currentPage > 0) {
    ShowPage(m_currentPage, m_currentPage - 1);
  }
}

void HSmbDesktopListWidget::mousePressEvent(QMouseEvent* event)
{
  if (ui->scrollBarWidget->geometry().contains(event->localPos().toPoint())) return;
  // Clearing a filled box fires textChanged, so TextChangedSlot brings back all the cards and the
  // first page before the layer hides.
  ui->searchLineEdit->clear();
  ui->searchLineEdit->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  hide();
}

void HSmbDesktopListWidget::ClearPageButtons()
{
  if (QLayout* layout = ui->scrollBarWidget->layout()) {
    for (QPushButton* button : m_pageButtons) {
      layout->removeWidget(button);
      // Deleted at once, so this must not be reached from a button's own clicked signal.
      delete button;
    }
    delete layout;
  }
  m_pageButtons.clear();
}

void HSmbDesktopListWidget::CleanUI()
{
  m_currentPage = 0;
  m_cards.clear();
  // Cards go before pages: each card is a child of a page, and deleting the pages first would
  // leave m_allCards full of dangling pointers.
  qDeleteAll(m_allCards);
  m_allCards.clear();
  m_names.clear();
  m_cardsBuilt = false;
  ClearPageButtons();
  m_pages.clear();
  qDeleteAll(m_pagePool);
  m_pagePool.clear();
}
