/*
 * Offers a release and follows it through download, start of the installation and quitting the
 * program. _install asks for the download through a hook; its owner reports back with set_progress
 * and at the end download_finished, which runs the install hook and, if that succeeds, starts the
 * quit timer. The later button, Escape and the window's close button all ask put_off, which
 * decides from the flags mandatory_, installing_, install_failed_ and may_close_. After a failed
 * download or a failed start the install button becomes a retry and the same path runs again.
 */
#include "update_dialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "aa_badge.h"
#include "aa_button.h"
#include "core/constants.h"
#include "core/format.h"
#include "labels.h"
#include "notes_box.h"
#include "progress.h"
#include "release_text.h"
#include "theme_manager.h"
#include "widgets.h"
#include "window_geometry.h"

namespace nimbrel::screens {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

UpdateDialog::UpdateDialog(QWidget* window, ui::ThemeManager& tm, const Json& answer, UpdateDialogHooks hooks)
    : QDialog(window), tm_(tm), hooks_(std::move(hooks)) {
    // The entry is looked up once it is known to exist, and anything but an object is passed over:
    // an answer of {"latest": null} leaves release_ as it was initialised.
    if (answer.is_object() && answer.contains("latest") && answer["latest"].is_object()) release_ = answer["latest"];
    mandatory_ = release_mandatory(release_);
    const ui::Palette& p = tm_.palette();

    // A blank rather than an empty title: the toolkit puts the program's file name into an empty title bar.
    setWindowTitle(QStringLiteral(" "));
    // An accepted close also destroys the dialog, so whoever feeds it progress has to drop the
    // pointer then.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    paint_panel(this, p.bg);
    center_on_parent(this, window, WIDTH, HEIGHT);
    setFixedSize(WIDTH, HEIGHT);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(26, 22, 26, 22);
    v->setSpacing(0);
    heading = make_label(this, QStringLiteral("Новая версия"), 21, true, p.text);
    v->addWidget(heading);
    v->addSpacing(2);
    version_line = make_label(
        this, QStringLiteral("Версия %1 · сейчас %2").arg(release_field(release_, "version"), qs(APP_VERSION)), 11,
        false, p.muted);
    v->addWidget(version_line);
    if (mandatory_) {
        v->addSpacing(10);
        badge = ui::Widgets(tm_).badge(this, QStringLiteral("ОБЯЗАТЕЛЬНОЕ ОБНОВЛЕНИЕ"), "danger", p.bg);
        v->addWidget(badge, 0, Qt::AlignLeft);
    }
    v->addSpacing(16);
    const QString title = release_field(release_, "title");
    release_title = make_label(this, title.isEmpty() ? QStringLiteral("Обновление Nimbrel") : title, 13, true, p.text);
    release_title->setWordWrap(true);
    release_title->setMaximumWidth(540);
    v->addWidget(release_title);
    v->addSpacing(8);
    const QString text = release_field(release_, "notes");
    notes =
        new NotesBox(this, p, p.surface, 230, text.isEmpty() ? QStringLiteral("Описание изменений не указано.") : text);
    notes->setFixedHeight(230);
    v->addWidget(notes);
    const QString facts = join_facts({release_size(release_), release_date(release_)});
    if (!facts.isEmpty()) {
        v->addSpacing(8);
        info_line = make_label(this, facts, 10, false, p.muted);
        v->addWidget(info_line);
    }
    v->addSpacing(16);
    progress = new Progress(this, tm_, 7, p.bg);
    v->addWidget(progress);
    v->addSpacing(6);
    status = make_label(this, QString(), 10, false, p.muted);
    v->addWidget(status);
    v->addStretch(1);
    v->addSpacing(16);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    buttons->addStretch(1);
    // btn_later is not created for a mandatory release, which is why its later uses are guarded.
    if (!mandatory_) {
        btn_later = new ui::AAButton(this, tm_,
                                     {.text = QStringLiteral("Позже"),
                                      .command = [this] { _later(); },
                                      .kind = "ghost",
                                      .width = 120,
                                      .height = 46,
                                      .radius = 11,
                                      .font_size = 11,
                                      .bold = false,
                                      .bg = p.bg});
        buttons->addWidget(btn_later);
        buttons->addSpacing(10);
    }
    btn_install = new ui::AAButton(this, tm_,
                                   {.text = QStringLiteral("Обновить сейчас"),
                                    .command = [this] { _install(); },
                                    .kind = "primary",
                                    .width = 200,
                                    .height = 46,
                                    .radius = 11,
                                    .font_size = 12,
                                    .bg = p.bg});
    buttons->addWidget(btn_install);
    v->addLayout(buttons);

    quit_timer_ = new QTimer(this);
    quit_timer_->setSingleShot(true);
    quit_timer_->setInterval(QUIT_DELAY_MS);
    connect(quit_timer_, &QTimer::timeout, this, [this] {
        if (hooks_.quit_app) hooks_.quit_app();
    });
    // With this as the context object, the call is dropped if the dialog is destroyed within the
    // 180 ms.
    QTimer::singleShot(180, this, [this] {
        raise();
        activateWindow();
        setFocus();
    });
}

void UpdateDialog::set_status(const QString& text, const ui::Color& color) {
    status->setText(text);
    set_label_color(status, color);
}

void UpdateDialog::_later() {
    if (put_off()) close();
}

bool UpdateDialog::put_off() {
    // _later asks put_off and then calls close(), which asks again through closeEvent. The flag
    // answers the second time, so the dismiss hook is not called twice for one decision.
    if (may_close_) return true;
    // The new version is already starting; closing now would only cancel the quit that lets it take over.
    if (installing_) return false;
    // A mandatory release whose installation could not start must not hold the whole program modal: the dialog
    // closes and the offer stays on the updates page.
    if (mandatory_ && install_failed_) {
        may_close_ = true;
        return true;
    }
    if (mandatory_) {
        set_status(QStringLiteral("Это обязательное обновление — его нужно установить."), tm_.palette().danger);
        return false;
    }
    if (hooks_.dismiss) hooks_.dismiss(release_field(release_, "version").toStdString());
    may_close_ = true;
    return true;
}

void UpdateDialog::_install() {
    // Clearing the flag on a retry makes a mandatory dialog refuse to close again while the new
    // attempt runs.
    install_failed_ = false;
    btn_install->configure({.text = QStringLiteral("Скачивание…"), .state = std::string("disabled")});
    if (btn_later) btn_later->set_state("disabled");
    // A retry starts from nothing, like the download itself.
    progress->set(0);
    set_status(QString(), tm_.palette().muted);
    // Called last: a hook that fails at once and calls download_finished finds the buttons already
    // disabled and can enable them again.
    if (hooks_.start_download) hooks_.start_download();
}

void UpdateDialog::set_progress(int64_t got, int64_t total) {
    // The casts avoid integer division: 30 of 120 gives 0.25. More bytes than announced, say 130
    // of 120, stop at 1, and a total of 0 or less leaves the bar empty and the text without its
    // second half.
    progress->set(total > 0 ? std::clamp(static_cast<double>(got) / static_cast<double>(total), 0.0, 1.0) : 0.0);
    QString text = QStringLiteral("Скачано ") + QString::fromStdString(core::format_bytes(got));
    if (total > 0) text += QStringLiteral(" из ") + QString::fromStdString(core::format_bytes(total));
    set_status(text, tm_.palette().muted);
}

void UpdateDialog::download_finished(const std::optional<std::string>& path) {
    const ui::Palette& p = tm_.palette();
    // A failed download leaves install_failed_ false, so a mandatory dialog still refuses to close
    // and offers the retry; a failed start of the installation below does let it go.
    if (!path || path->empty()) {
        set_status(QStringLiteral("Не удалось скачать обновление. Проверьте связь."), p.danger);
        btn_install->configure({.text = QStringLiteral("Повторить"), .state = std::string("normal")});
        if (btn_later) btn_later->set_state("normal");
        return;
    }
    progress->set(1);
    set_status(QStringLiteral("Устанавливаем и перезапускаем…"), p.success);
    // A missing install hook counts as a failed start, because && stops before the call.
    const bool started = hooks_.install && hooks_.install(*path);
    if (started) {
        // From here put_off refuses to close. quit_timer_ is a child of the dialog and would be
        // destroyed with it before it fires.
        installing_ = true;
        quit_timer_->start();
        return;
    }
    set_status(QStringLiteral("Не удалось запустить установку."), p.danger);
    install_failed_ = true;
    btn_install->configure({.text = QStringLiteral("Повторить"), .state = std::string("normal")});
    if (btn_later) btn_later->set_state("normal");
}

void UpdateDialog::closeEvent(QCloseEvent* event) {
    // The window's close button answers like "Позже"; a nested close() would be ignored here, so decide now.
    if (put_off())
        event->accept();
    else
        event->ignore();
}

// Qt calls reject() on Escape, and the stock version would dismiss the dialog without asking
// put_off. Going through _later puts Escape under the same rules as the button.
void UpdateDialog::reject() {
    _later();
}

}  // namespace nimbrel::screens
