// A line edit with a leading icon (normal and focus image) and a placeholder
// painted by itself; it asks the viewer to stop taking keys while focused.
#ifndef HLINEEDIT_H
#define HLINEEDIT_H

#include <QIcon>
#include <QLineEdit>
#include <vector>

class HLineEdit : public QLineEdit {
  Q_OBJECT
public:
  explicit HLineEdit(QWidget* parent);
  ~HLineEdit() override;

  void SetIcon(const QIcon& normal, const QIcon& focus);
  void SetIconSize(const QSize& size) { m_iconSize = size; }
  void SetPlaceholderText(const QString& text) { m_placeholderText = text; }
  void SetPlaceholderColor(const QColor& colour) { m_placeholderColor = colour; }
  void SetIconWithTextSpacing(int pixels) { m_iconTextSpacing = pixels; }
  void SetPaddingMargins(int left, int top, int right, int bottom);

  QIcon CurrentIcon() const { return m_currentIcon; }
  QRect IconRect(int contentWidth) const;
  QRect PlaceholderRect(int width, int height) const;

protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  int IconX(int contentWidth) const;

  int m_iconTextSpacing = 4;
  int m_paddingLeft = 0;
  int m_paddingTop = 0;
  int m_paddingRight = 0;
  int m_paddingBottom = 0;
  QIcon m_currentIcon;
  QSize m_iconSize{16, 16};
  std::vector<QIcon> m_icons{QIcon(), QIcon()};
  QColor m_placeholderColor;
  QString m_placeholderText;
};

#endif
