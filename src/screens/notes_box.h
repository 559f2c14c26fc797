// The read-only, word-wrapping box that shows release notes, on the updates page and in the update dialog.
#pragma once

#include <QTextEdit>

#include "palette.h"

namespace nimbrel::screens {

class NotesBox : public QTextEdit {
    Q_OBJECT

  public:
    NotesBox(QWidget* parent, const ui::Palette& p, const ui::Color& fill, int height, const QString& text);

    // Replaces the whole text; the box is writable only for that moment. Failures are ignored.
    void set_notes(const QString& text);
    QString notes() const { return toPlainText(); }
};

}  // namespace nimbrel::screens
