/*
 * Builds a frameless window of read-only fields describing a shared space, and copies single links
 * or the whole set as text. All rows are created first, InitShowText then fills them from m_info,
 * and InitUIState hides those that do not apply and shortens the window to match. Which labels are
 * hidden is therefore state that the full copy relies on when it picks its lines. Each copy slot
 * ends in CopyText, which sets the local clipboard and signals the same text to HSharedMsgProcess.
 */
#include "HSynergyInfoWidget.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QLocale>
#include <QSpacerItem>

#include "HSharedMsgProcess.h"

namespace {

// Read-only still lets the user select text, while the context menu is switched off. With tenPoint
// set, only the size of the edit's current font changes; its family and style are kept.
QLineEdit* ReadOnlyEdit(QWidget* parent, const char* name, bool tenPoint)
{
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setReadOnly(true);
  e->setContextMenuPolicy(Qt::NoContextMenu);
  if (tenPoint) {
    QFont f = e->font();
    f.setPointSize(10);
    e->setFont(f);
  }
  return e;
}

QLabel* RowLabel(QWidget* parent, const char* name)
{
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  return l;
}

QPushButton* SmallButton(QWidget* parent, const char* name)
{
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  b->setMinimumSize(16, 16);
  b->setMaximumSize(16, 16);
  return b;
}

// Passing the holder to the constructor installs the layout on it, so no setLayout call is needed.
// The zero margins let the edits inside a holder line up with those placed directly in the grid.
QHBoxLayout* RowLayout(QWidget* holder, const char* name)
{
  auto* l = new QHBoxLayout(holder);
  l->setObjectName(name);
  l->setSpacing(10);
  l->setContentsMargins(0, 0, 0, 0);
  return l;
}

}  // namespace

// Creates seven grid rows with the label in column 0 and the field in column 1, including three
// link rows that are never all needed together. A field with a button sits in a holder widget, so
// hiding the holder removes both at once.
void Ui_HSynergyInfoWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSynergyInfoWidget");
  form->resize(539, 361);
  form->setWindowTitle(QApplication::translate("HSynergyInfoWidget", "Form"));
  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(24, 24, 24, 24);

  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  {
    // Reads the current margins back so that only the bottom one changes, to 12; the button row
    // below does the same with 0.
    int l, t, r, b;
    horizontalLayout->getContentsMargins(&l, &t, &r, &b);
    horizontalLayout->setContentsMargins(l, t, r, 12);
  }
  infoLabel = new QLabel(form);
  infoLabel->setObjectName("infoLabel");
  QFont titleFont;
  titleFont.setFamily("Microsoft YaHei");
  titleFont.setPointSize(16);
  infoLabel->setFont(titleFont);
  infoLabel->setAlignment(Qt::AlignCenter);
  horizontalLayout->addWidget(infoLabel);
  // The expanding spacer takes the spare width and keeps the title on the left.
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  verticalLayout->addLayout(horizontalLayout);

  gridLayout = new QGridLayout();
  gridLayout->setObjectName("gridLayout");
  gridLayout->setHorizontalSpacing(20);
  gridLayout->setVerticalSpacing(16);

  themeLabel = RowLabel(form, "themeLabel");
  themeEdit = ReadOnlyEdit(form, "themeEdit", true);
  gridLayout->addWidget(themeLabel, 0, 0);
  gridLayout->addWidget(themeEdit, 0, 1);

  createTimeLabel = RowLabel(form, "createTimeLabel");
  createTimeEdit = ReadOnlyEdit(form, "createTimeEdit", false);
  gridLayout->addWidget(createTimeLabel, 1, 0);
  gridLayout->addWidget(createTimeEdit, 1, 1);

  linkLabel = RowLabel(form, "linkLabel");
  linkWidget = new QWidget(form);
  linkWidget->setObjectName("linkWidget");
  horizontalLayout3 = RowLayout(linkWidget, "horizontalLayout3");
  linkEdit = ReadOnlyEdit(linkWidget, "linkEdit", true);
  linkButton = SmallButton(linkWidget, "linkButton");
  horizontalLayout3->addWidget(linkEdit);
  horizontalLayout3->addWidget(linkButton);
  gridLayout->addWidget(linkLabel, 2, 0);
  gridLayout->addWidget(linkWidget, 2, 1);

  internetLinkLabel = RowLabel(form, "internetLinkLabel");
  internetLinkWidget = new QWidget(form);
  internetLinkWidget->setObjectName("internetLinkWidget");
  horizontalLayout4 = RowLayout(internetLinkWidget, "horizontalLayout4");
  internetLinkEdit = ReadOnlyEdit(internetLinkWidget, "internetLinkEdit", false);
  internetLinkButton = SmallButton(internetLinkWidget, "internetLinkButton");
  horizontalLayout4->addWidget(internetLinkEdit);
  horizontalLayout4->addWidget(internetLinkButton);
  gridLayout->addWidget(internetLinkLabel, 3, 0);
  gridLayout->addWidget(internetLinkWidget, 3, 1);

  privateLinkLabel = RowLabel(form, "privateLinkLabel");
  privateLinkWidget = new QWidget(form);
  privateLinkWidget->setObjectName("privateLinkWidget");
  horizontalLayout5 = RowLayout(privateLinkWidget, "horizontalLayout5");
  privateLinkEdit = ReadOnlyEdit(privateLinkWidget, "privateLinkEdit", false);
  privateLinkButton = SmallButton(privateLinkWidget, "privateLinkButton");
  horizontalLayout5->addWidget(privateLinkEdit);
  horizontalLayout5->addWidget(privateLinkButton);
  gridLayout->addWidget(privateLinkLabel, 4, 0);
  gridLayout->addWidget(privateLinkWidget, 4, 1);

  codeLabel = RowLabel(form, "codeLabel");
  codeEdit = ReadOnlyEdit(form, "codeEdit", true);
  gridLayout->addWidget(codeLabel, 5, 0);
  gridLayout->addWidget(codeEdit, 5, 1);

  accessCodeLabel = RowLabel(form, "accessCodeLabel");
  accessCodeWidget = new QWidget(form);
  accessCodeWidget->setObjectName("accessCodeWidget");
  horizontalLayout6 = RowLayout(accessCodeWidget, "horizontalLayout6");
  accessCodeEdit = ReadOnlyEdit(accessCodeWidget, "accessCodeEdit", false);
  accessCodeEdit->setEchoMode(QLineEdit::Password);
  accessCodeButton = SmallButton(accessCodeWidget, "accessCodeButton");
  // The checked state means the code is masked. It starts out checked to agree with the Password
  // echo mode set above; if the two differed, the first click would change nothing visible.
  accessCodeButton->setCheckable(true);
  accessCodeButton->setChecked(true);
  horizontalLayout6->addWidget(accessCodeEdit);
  horizontalLayout6->addWidget(accessCodeButton);
  horizontalLayout6->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  // The indexes follow the order of insertion: edit, button, spacer. The button's share is capped
  // by its maximum width of 16, so the ratio mainly keeps the edit short and leaves the rest to
  // the spacer.
  horizontalLayout6->setStretch(0, 2);
  horizontalLayout6->setStretch(1, 2);
  horizontalLayout6->setStretch(2, 5);
  gridLayout->addWidget(accessCodeLabel, 6, 0);
  gridLayout->addWidget(accessCodeWidget, 6, 1);
  verticalLayout->addLayout(gridLayout);

  horizontalLayout2 = new QHBoxLayout();
  horizontalLayout2->setObjectName("horizontalLayout2");
  {
    int l, t, r, b;
    horizontalLayout2->getContentsMargins(&l, &t, &r, &b);
    horizontalLayout2->setContentsMargins(l, t, r, 0);
  }
  // Here the spacer comes first, which pushes the copy button to the right edge.
  horizontalLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  copyButton = new QPushButton(form);
  copyButton->setObjectName("copyButton");
  copyButton->setMinimumSize(120, 32);
  copyButton->setMaximumSize(120, 32);
  horizontalLayout2->addWidget(copyButton);
  verticalLayout->addLayout(horizontalLayout2);
}

HSynergyInfoWidget::HSynergyInfoWidget(QWidget* parent)
    : HUIBaseWidget(parent, "HSynergyInfoWidget.qss"), m_ui(new Ui_HSynergyInfoWidget)
{
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  // Flags and sheet before the children: each child is styled once, as it is made.
  InitStyleSheet();
  m_ui->setupUi(this);
  // Has to follow setupUi, because the Init overrides write to the widgets that it creates.
  Init();
}

// Frees only the struct of pointers; the widgets are children of this window and are deleted with
// it.
HSynergyInfoWidget::~HSynergyInfoWidget()
{
  delete m_ui;
}

void HSynergyInfoWidget::InitParameter()
{
  m_xRadius = 8;
  m_yRadius = 8;
  m_opacity = 0.6;
  m_defaultSize = QSize(480, 342);
}

// Works on one copy of the space info, so all the fields describe the same state. The values are
// read when this runs, and later changes to the info do not reach the window by themselves.
void HSynergyInfoWidget::InitShowText()
{
  const _HSharedSpaceInfo space = m_info->SharedSpaceInfo();
  const QDateTime now = QDateTime::currentDateTime();
  const char* section = "HSynergyInfoWidget";
  m_ui->infoLabel->setText(m_info->Text("sharedInfo", section));
  m_ui->themeLabel->setText(m_info->Text("sharedTheme", section));
  m_ui->createTimeLabel->setText(m_info->Text("createTime", section));
  m_ui->linkLabel->setText(m_info->Text("sharedLink", section));
  m_ui->internetLinkLabel->setText(m_info->Text("internetSharedLink", section));
  m_ui->privateLinkLabel->setText(m_info->Text("privateSharedLink", section));
  m_ui->codeLabel->setText(m_info->Text("invitationCode", section));
  m_ui->accessCodeLabel->setText(m_info->Text("accessCode", section));
  m_ui->copyButton->setText(m_info->Text("copySharedInfo", section));

  const QString internet = QString::fromStdString(space.internetShareLink);
  const QString priv = QString::fromStdString(space.privateShareLink);
  m_ui->themeEdit->setText(QString::fromStdString(space.shareSpaceName));
  // ddd gives the short day name in the locale's language, and hh without an AM/PM marker counts
  // in 24 hours.
  m_ui->createTimeEdit->setText(QLocale().toString(now, "yyyy-MM-dd ddd hh:mm"));
  // The single link row prefers the internet link and falls back to the private one. InitUIState
  // shows this row only when at most one of the two exists, so no link is left out.
  m_ui->linkEdit->setText(internet.isEmpty() ? priv : internet);
  m_ui->internetLinkEdit->setText(internet);
  m_ui->privateLinkEdit->setText(priv);
  m_ui->codeEdit->setText(QString::fromStdString(space.invitationCode));
  m_ui->accessCodeEdit->setText(QString::fromStdString(space.shareSpacePasswd));
}

void HSynergyInfoWidget::InitUIState()
{
  // setText leaves the cursor at the end, which would scroll a long link to its tail. Moving it to
  // 0 shows the beginning, so this has to come after the texts are set.
  for (QLineEdit* e : {m_ui->themeEdit, m_ui->createTimeEdit, m_ui->linkEdit, m_ui->internetLinkEdit,
                       m_ui->privateLinkEdit, m_ui->codeEdit, m_ui->accessCodeEdit}) {
    e->setCursorPosition(0);
  }
  const _HSharedSpaceInfo space = m_info->SharedSpaceInfo();
  // With both links present, the two specific rows stay and the single row goes. With one or none,
  // it is the other way round.
  if (!space.internetShareLink.empty() && !space.privateShareLink.empty()) {
    m_ui->linkLabel->hide();
    m_ui->linkWidget->hide();
    // One row fewer takes 20 pixels off the height, two rows 40, and a missing access code 20
    // more. Starting from 342, two links with a code give 322, and one link without a code gives
    // 342 - 40 - 20 = 282.
    setFixedHeight(height() - 20);
  } else {
    m_ui->internetLinkLabel->hide();
    m_ui->internetLinkWidget->hide();
    m_ui->privateLinkLabel->hide();
    m_ui->privateLinkWidget->hide();
    setFixedHeight(height() - 40);
  }
  // Without a password the row disappears, which also keeps it out of the text that
  // ClickedCopyButtonSlot builds.
  if (space.shareSpacePasswd.empty()) {
    m_ui->accessCodeLabel->hide();
    m_ui->accessCodeWidget->hide();
    setFixedHeight(height() - 20);
  }
}

void HSynergyInfoWidget::InitConnect()
{
  connect(m_ui->linkButton, &QPushButton::clicked, this, &HSynergyInfoWidget::ClickedLinkButtonSlot);
  connect(m_ui->internetLinkButton, &QPushButton::clicked, this, &HSynergyInfoWidget::ClickedInternetLinkButtonSlot);
  connect(m_ui->privateLinkButton, &QPushButton::clicked, this, &HSynergyInfoWidget::ClickedPrivateLinkButtonSlot);
  connect(m_ui->accessCodeButton, &QPushButton::clicked, this, &HSynergyInfoWidget::ClickedAccessCodeButtonSlot);
  connect(m_ui->copyButton, &QPushButton::clicked, this, &HSynergyInfoWidget::ClickedCopyButtonSlot);
  // The receiver is a singleton that outlives a single window; Qt drops the connection when this
  // window is destroyed.
  connect(this, &HSynergyInfoWidget::NotifyRemoteAppCopySignal, HSharedMsgProcess::GetInstance(),
          &HSharedMsgProcess::NotifyRemoteAppCopy);
}

void HSynergyInfoWidget::ClickedLinkButtonSlot()
{
  CopyText(m_ui->linkEdit->text() + "\n");
}

void HSynergyInfoWidget::ClickedInternetLinkButtonSlot()
{
  CopyText(m_ui->internetLinkEdit->text() + "\n");
}

void HSynergyInfoWidget::ClickedPrivateLinkButtonSlot()
{
  CopyText(m_ui->privateLinkEdit->text() + "\n");
}

// isChecked is the state after the click. As the button starts out checked, the first click passes
// false and reveals the code. Only the display changes; text() returns the real code in both
// modes.
void HSynergyInfoWidget::ClickedAccessCodeButtonSlot(bool isChecked)
{
  m_ui->accessCodeEdit->setEchoMode(isChecked ? QLineEdit::Password : QLineEdit::Normal);
}

void HSynergyInfoWidget::ClickedCopyButtonSlot()
{
  QString text;
  // Adds one "label: value" line per row. The rows marked true are always included, the others
  // only if InitUIState left their label showing. One link and no access code give four lines; two
  // links and a code give six.
  auto row = [&text](QLabel* label, QLineEdit* edit, bool always) {
    if (always || !label->isHidden()) text += label->text() + ": " + edit->text() + "\n";
  };
  row(m_ui->themeLabel, m_ui->themeEdit, true);
  row(m_ui->createTimeLabel, m_ui->createTimeEdit, true);
  row(m_ui->linkLabel, m_ui->linkEdit, false);
  row(m_ui->internetLinkLabel, m_ui->internetLinkEdit, false);
  row(m_ui->privateLinkLabel, m_ui->privateLinkEdit, false);
  row(m_ui->codeLabel, m_ui->codeEdit, true);
  // The real code, whatever the echo mode: the user asked for the invitation.
  row(m_ui->accessCodeLabel, m_ui->accessCodeEdit, false);
  CopyText(text);
}

// toStdString() encodes the text as UTF-8 for the signal, so characters outside ASCII in the theme
// or labels are preserved.
void HSynergyInfoWidget::CopyText(const QString& text)
{
  QApplication::clipboard()->setText(text, QClipboard::Clipboard);
  emit NotifyRemoteAppCopySignal(text.toStdString());
}
