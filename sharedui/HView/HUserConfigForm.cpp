/*
 * Moves the collaboration settings between a stored configuration, a set of controls and the JSON
 * text sent on saving. The properties from SetMediaProperties must be on the media buttons before
 * Json runs, since Json takes the media value from the checked button. Fill and Json touch widgets
 * and belong on the GUI thread; StartSave passes only the finished string to the worker.
 */
#include "HUserConfigForm.h"

#include <map>

#include "HSharedRequest.h"
#include "HVellum.h"

namespace HUserConfigForm {

void SetMediaProperties(const Controls& c)
{
  c.audio->setProperty("audio_and_video", "AUDIO");
  c.audioVideo->setProperty("audio_and_video", "AUDIO_AND_VIDEO");
  c.none->setProperty("audio_and_video", "NONE");
}

void Fill(const Controls& c, const _HUserConfigInfo& info)
{
  c.theme->setText(QString::fromStdString(info.shareSpaceName));
  c.accountFree->setChecked(info.allowAnonymous);
  c.useAccessCode->setChecked(info.useSharePassword);
  c.keyboardMouse->setChecked(info.keyboardMouseCtl);
  c.audio->setChecked(true);
  const std::map<HMediaType, QRadioButton*> buttons = {
      {HMEDIA_NONE, c.none}, {HMEDIA_AUDIO, c.audio}, {HMEDIA_AUDIO_AND_VIDEO, c.audioVideo}};
  // An unknown media type finds no button and leaves audio checked; a known one checks its button,
  // and an exclusive group then unchecks audio.
  const auto it = buttons.find(info.mediaType);
  if (it != buttons.end()) it->second->setChecked(true);
}

std::string Json(const Controls& c)
{
  const bool useAccessCode = c.useAccessCode->isChecked();
  const bool accountFree = c.accountFree->isChecked();
  const bool keyboardMouse = c.keyboardMouse->isChecked();
  const QByteArray theme = c.theme->text().toUtf8();
  const std::string name(theme.constData());  // up to the first NUL
  QAbstractButton* checked = c.media->checkedButton();
  // With no button checked the value is an empty string, and likewise for a button that lacks the
  // property.
  const std::string media = checked ? checked->property("audio_and_video").toString().toStdString() : std::string();
  HVellum::Value root;
  root.AddJsonValue("share_space_name", name);
  root.AddJsonValue("use_share_password", useAccessCode);
  root.AddJsonValue("allow_anonymous", accountFree);
  root.AddJsonValue("audio_and_video", media);
  root.AddJsonValue("keyboard_mouse_ctl", keyboardMouse);
  return root.ToString();
}

void StartSave(QObject* owner, const std::string& json, Worker worker, std::function<void(bool ok)> done)
{
  RunGuarded<bool>(owner, [json, worker] { return worker(json); }, std::move(done));
}

}  // namespace HUserConfigForm
