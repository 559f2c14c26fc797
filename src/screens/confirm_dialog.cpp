/*
 * Builds a fixed-size, application-modal question and turns its outcome into a bool. The
 * constructor lays out the texts and a centred pair of buttons, reading the palette once. The
 * buttons only end the dialog, through accept() or reject(); ask() runs it and translates the
 * result code.
 */
#include "confirm_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "aa_button.h"
#include "labels.h"
#include "theme_manager.h"
#include "window_geometry.h"

namespace nimbrel::screens {

ConfirmDialog::ConfirmDialog(QWidget* owner, ui::ThemeManager& tm, const QString& title, const QString& message)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    const ui::Palette& p = tm.palette();
    // A blank rather than an empty title: the toolkit puts the program's file name into an empty title bar.
    setWindowTitle(QStringLiteral(" "));
    setWindowModality(Qt::ApplicationModal);
    paint_panel(this, p.bg);
    // WIDTH and HEIGHT fix the size and also feed the centring call, so both calls must keep using
    // the same numbers.
    setFixedSize(WIDTH, HEIGHT);
    center_on_parent(this, owner, WIDTH, HEIGHT);

    auto* v = column(this, 20, 26, 20, 0);
    lbl_title = make_label(this, title, 15, true, p.text);
    lbl_title->setAlignment(Qt::AlignHCenter);
    v->addWidget(lbl_title);
    v->addSpacing(8);
    lbl_message = make_label(this, message, 11, false, p.muted);
    lbl_message->setAlignment(Qt::AlignHCenter);
    lbl_message->setWordWrap(true);
    // The fixed width decides where the message wraps. With side margins of 20 the column is 400
    // px wide, so the centred 360 px label sits 40 px from each edge of the dialog. The dialog's
    // height is fixed too: a longer message gets no extra room.
    lbl_message->setFixedWidth(360);
    v->addWidget(lbl_message, 0, Qt::AlignHCenter);
    v->addSpacing(24);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    // With the stretch after the buttons this centres the pair: 130 + 12 + 150 = 292 px of the
    // 400, leaving 54 px on either side.
    buttons->addStretch(1);
    btn_cancel = new ui::AAButton(this, tm,
                                  {.text = QStringLiteral("Отмена"),
                                   .command = [this] { reject(); },
                                   .kind = "soft",
                                   .width = 130,
                                   .height = 40,
                                   .radius = 10,
                                   .font_size = 11,
                                   .bold = false,
                                   .bg = p.bg});
    btn_continue = new ui::AAButton(this, tm,
                                    {.text = QStringLiteral("Продолжить"),
                                     .command = [this] { accept(); },
                                     .kind = "danger",
                                     .width = 150,
                                     .height = 40,
                                     .radius = 10,
                                     .font_size = 11,
                                     .bold = true,
                                     .bg = p.bg});
    buttons->addWidget(btn_cancel);
    buttons->addWidget(btn_continue);
    buttons->addStretch(1);
    v->addLayout(buttons);
    // Takes up the spare height, so the texts and buttons stay packed at the top.
    v->addStretch(1);
}

bool ConfirmDialog::ask() {
    // The title bar's close button and Escape reject, so only "Продолжить" answers yes.
    return exec() == QDialog::Accepted;
}

}  // namespace nimbrel::screens
