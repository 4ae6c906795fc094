// The collaboration settings as both settings editors show and save them: the
// controls filled from the stored configuration, the one JSON they send, and
// the save on a worker whose answer reaches the editor only while it exists.
#ifndef HUSERCONFIGFORM_H
#define HUSERCONFIGFORM_H

#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <functional>
#include <string>

#include "HBackgroundThreads.h"
#include "HSharedUIConfigInfo.h"

namespace HUserConfigForm {

struct Controls {
  QLineEdit* theme;
  QCheckBox* useAccessCode;
  QCheckBox* accountFree;
  QRadioButton* audio;
  QRadioButton* audioVideo;
  QRadioButton* none;
  QButtonGroup* media;
  QCheckBox* keyboardMouse;
};

// The "audio_and_video" property of each media button.
void SetMediaProperties(const Controls& c);
// Theme, the three flags, then the media button (audio when the type has none).
void Fill(const Controls& c, const _HUserConfigInfo& info);
// share_space_name, use_share_password, allow_anonymous, audio_and_video,
// keyboard_mouse_ctl, in this order; the theme ends at its first NUL.
std::string Json(const Controls& c);

// Runs worker(json) on a detached thread; done(ok) runs on the owner's thread
// only while owner exists. A thread that cannot start answers false at once.
using Worker = bool (*)(const std::string& json);
void StartSave(QObject* owner, const std::string& json, Worker worker, std::function<void(bool ok)> done);

// Starts task on a detached thread and delivers its result the same guarded way.
template <class Result>
void RunGuarded(QObject* owner, std::function<Result()> task, std::function<void(Result)> done);

}  // namespace HUserConfigForm

#include <QCoreApplication>
#include <QPointer>
#include <system_error>
#include <thread>

template <class Result>
void HUserConfigForm::RunGuarded(QObject* owner, std::function<Result()> task, std::function<void(Result)> done)
{
  QPointer<QObject> guard(owner);
  try {
    HBackgroundThreads::Start([guard, task, done] {
      Result r = task();
      // Queued to the application's thread; the guard is read there only.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [guard, done, r] {
            if (guard) done(r);
          },
          Qt::QueuedConnection);
    });
  } catch (const std::system_error&) {
    done(Result());
  }
}

#endif
