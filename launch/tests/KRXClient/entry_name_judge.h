// Where an archive entry name lands when it is unpacked into a folder, judged
// without the bootstrap's own check: each component walks the path (either
// slash separates, "." stays, ".." climbs); false when the walk starts at the
// root or climbs above the folder at any step.
#ifndef KRXCLIENT_ENTRY_NAME_JUDGE_H
#define KRXCLIENT_ENTRY_NAME_JUDGE_H

#include <QDir>
#include <QRegExp>
#include <QString>
#include <QStringList>

inline bool EntryStaysInside(const QString& name)
{
  if (name.startsWith('/') || name.startsWith('\\')) return false;
  int depth = 0;
  for (const QString& part : name.split(QRegExp("[/\\\\]"))) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.isEmpty() && part != ".") {
      ++depth;
    }
  }
  // Qt's own reading of the joined path agrees.
  QString joined = QDir::cleanPath("/target/" + QString(name).replace('\\', '/'));
  return joined == "/target" || joined.startsWith("/target/");
}

#endif
