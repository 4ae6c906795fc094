// Plays the user at the code and password dialogs: while a dialog runs its
// modal loop, each tick of a timer performs the next scripted step on the
// visible dialog. A dialog still open when the script has run out is a test
// failure and is closed, so that no test can hang in a modal loop.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

class DialogDriver : public QObject {
public:
  using Step = std::function<void(QDialog*)>;

  DialogDriver() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    timer_.start();
  }
  ~DialogDriver() override { EXPECT_TRUE(steps_.empty()) << steps_.size() << " scripted steps never ran"; }

  DialogDriver& Then(Step step) {
    steps_.push_back(std::move(step));
    return *this;
  }
  DialogDriver& Type(const std::string& text) {
    return Then([text](QDialog* d) {
      QLineEdit* e = Edit(d);
      e->clear();
      QTest::keyClicks(e, QString::fromStdString(text));
    });
  }
  DialogDriver& Click(const char* button) {
    std::string name = button;
    return Then([name](QDialog* d) { QTest::mouseClick(Button(d, name.c_str()), Qt::LeftButton); });
  }
  DialogDriver& Enter(const std::string& text, const char* button = "comfirmButton") {
    return Type(text).Click(button);
  }
  DialogDriver& Escape() {
    return Then([](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); });
  }

  static QDialog* VisibleDialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QDialog*>(w);
      if (d && d->isVisible() && d->objectName() == "CodeInputDialog") return d;
    }
    return nullptr;
  }
  static QLineEdit* Edit(QDialog* d) { return d->findChild<QLineEdit*>("CodeInputText"); }
  static QPushButton* Button(QDialog* d, const char* name) { return d->findChild<QPushButton*>(name); }
  static QLabel* Label(QDialog* d, const char* name) { return d->findChild<QLabel*>(name); }

  size_t Remaining() const { return steps_.size(); }

private:
  void Tick() {
    QDialog* d = VisibleDialog();
    if (d == nullptr) return;
    if (steps_.empty()) {
      ADD_FAILURE() << "a dialog is open but the script has ended";
      QTest::mouseClick(Button(d, "closeButton"), Qt::LeftButton);
      return;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    step(d);
  }

  QTimer timer_;
  std::deque<Step> steps_;
};

// One QApplication for the whole test program, on the offscreen platform.
inline void EnsureApplication() {
  if (QApplication::instance() != nullptr) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "viewerlauncher_test";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}
