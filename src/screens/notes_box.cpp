/*
 * Shows plain-text notes in a read-only, wrapping box; the constructor styles it from the palette
 * and then sends the first text through set_notes(), as later replacements do.
 */
#include "notes_box.h"

#include "typography.h"

namespace nimbrel::screens {

NotesBox::NotesBox(QWidget* parent, const ui::Palette& p, const ui::Color& fill, int height, const QString& text)
    : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setLineWrapMode(QTextEdit::WidgetWidth);
    // A long unbroken string is split inside the word rather than running past the right edge.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFont(ui::f(11));
    setMinimumHeight(height);
    setFrameShape(QFrame::NoFrame);
    setAccessibleName(QStringLiteral("Описание изменений"));
    setProperty("fill", QString::fromStdString(fill));
    setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                 " padding: 8px 10px; selection-background-color: %4; }")
                      .arg(QString::fromStdString(fill), QString::fromStdString(p.text_dim),
                           QString::fromStdString(p.border), QString::fromStdString(p.accent)));
    set_notes(text);
}

void NotesBox::set_notes(const QString& text) {
    // The box returns to read-only whichever way setPlainText() ends. An exception stops here, so
    // the caller is not told of it.
    try {
        setReadOnly(false);
        setPlainText(text);
        setReadOnly(true);
    } catch (...) {
        setReadOnly(true);
    }
}

}  // namespace nimbrel::screens
