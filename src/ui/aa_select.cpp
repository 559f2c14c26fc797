/*
 * Shows the current value on a button and, on demand, a panel of rows to choose another from. The
 * panel is built anew at each opening, as a child of the surrounding window and not as a popup
 * window, so an application-wide filter has to notice the presses that should dismiss it. Keys
 * reach the select through its button; a clicked row and a confirmed marked row both end in the
 * same choosing step, which stores the value, closes the panel and then runs the command. Closing
 * may be asked for at any time, also with no panel open.
 */
#include "aa_select.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "aa_button.h"
#include "accessibility.h"
#include "color.h"
#include "icons.h"
#include "supersample.h"
#include "typography.h"

namespace nimbrel::ui {

// Sees every button-1 press in the application and hands those inside the select's window to it.
class OutsidePressWatcher : public QObject {
  public:
    explicit OutsidePressWatcher(AASelect* select) : select_(select) { qApp->installEventFilter(this); }
    ~OutsidePressWatcher() override { qApp->removeEventFilter(this); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // An application filter also sees events sent to objects that are not widgets, so the type
        // is checked before the cast below.
        if (event->type() != QEvent::MouseButtonPress || !watched->isWidgetType()) return false;
        auto* me = static_cast<QMouseEvent*>(event);
        auto* target = static_cast<QWidget*>(watched);
        if (me->button() == Qt::LeftButton && target->window() == select_->window())
            select_->_on_outside_press(me->globalPosition(), target);
        // The call above may have closed the panel and with it destroyed this watcher, so no
        // member may be used from here on. Returning false lets the press go on to its target.
        return false;
    }

  private:
    AASelect* select_;
};

namespace {

class SelectRow : public QLabel {
  public:
    SelectRow(const QString& text, bool current, const Palette& p, QWidget* parent, std::function<void()> on_click)
        : QLabel(text, parent),
          own_(current ? p.surface2 : p.surface),
          hover_(p.surface3),
          fg_(current ? p.accent : p.text),
          on_click_(std::move(on_click)) {
        setFont(f(10, current));
        setCursor(Qt::PointingHandCursor);
        setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        paint_with(own_);
    }

    // The keyboard's mark is kept apart from the pointer's hover: both paint the same colour, but
    // only the mark survives the pointer leaving, and only the marked row is taken by Enter.
    void set_marked(bool marked) {
        marked_ = marked;
        paint_with(marked_ ? hover_ : own_);
    }

  protected:
    void enterEvent(QEnterEvent*) override { paint_with(hover_); }
    void leaveEvent(QEvent*) override { paint_with(marked_ ? hover_ : own_); }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton) on_click_();
    }

  private:
    void paint_with(const Color& background) {
        setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; padding-left: 10px; }")
                          .arg(QString::fromStdString(background), QString::fromStdString(fg_)));
    }
    Color own_, hover_, fg_;
    std::function<void()> on_click_;
    bool marked_ = false;
};

// The select's face: keys go to the select, and assistive technology hears a combo box with its value.
class SelectButton : public AAButton {
  public:
    SelectButton(AASelect* select, ThemeManager& tm, ButtonOptions options)
        : AAButton(select, tm, std::move(options)), select_(select) {}

    QAccessible::Role accessible_role() const override { return QAccessible::ComboBox; }
    // A name given to the select wins; without one the value itself is read out.
    QString accessible_text() const override {
        return select_->accessibleName().isEmpty() ? select_->get() : select_->accessibleName();
    }
    QString accessible_value() const override { return select_->get(); }
    void accessible_state(QAccessible::State& state) const override {
        AAButton::accessible_state(state);
        state.expandable = true;
        state.expanded = select_->panel() != nullptr;
        state.collapsed = !state.expanded;
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        // The select gets the first turn. What it declines, such as Space while the panel is
        // closed, falls through to the ordinary button handling.
        if (!select_->handle_key(event)) AAButton::keyPressEvent(event);
    }
    // Switching to another window or opening a popup keeps the panel; losing the focus for another
    // reason closes it.
    void focusOutEvent(QFocusEvent* event) override {
        AAButton::focusOutEvent(event);
        // Tab moves on before the key reaches the button; the panel goes with the focus.
        if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) select_->close();
    }

  private:
    AASelect* select_;
};

// A steady clock, so a change of the system time cannot lengthen or shorten the guard after
// opening.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

AASelect::AASelect(QWidget* parent, ThemeManager& tm, SelectOptions options)
    : QWidget(parent),
      tm_(tm),
      tm_alive_(tm.lifetime()),
      o_(std::move(options)),
      bg_(o_.bg ? *o_.bg : resolve_bg(parent, tm)),
      clock_(monotonic_seconds) {
    // An initial value missing from the list is ignored and the first entry is taken instead.
    if (o_.initial && o_.values.contains(*o_.initial))
        value_ = *o_.initial;
    else if (!o_.values.isEmpty())
        value_ = o_.values.first();
    setProperty("bg", QString::fromStdString(bg_));
    button_ = new SelectButton(this, tm,
                               {.text = value_,
                                .command = [this] { toggle(); },
                                .kind = "soft",
                                .width = o_.width,
                                .height = o_.height,
                                .radius = 9,
                                .icon = icon_bitmap("chevron", 15, tm.palette().muted),
                                .icon_size = 15,
                                .font_size = 10,
                                .bold = false,
                                .bg = bg_,
                                .anchor = "w",
                                .icon_right = true});
    button_->move(0, 0);
    setFixedSize(o_.width, o_.height);
    // An open panel has the old palette's colours fixed in its rows and backdrop, so a theme
    // switch closes it and the next opening uses the new ones.
    subscription_ = tm_.subscribe([self = QPointer<AASelect>(this)](const Palette&) {
        if (self) self->close();
    });
}

// The panel is not a child of the select and would outlive it with rows that call back into it, so
// it is closed here. The theme manager may already be gone, hence the check before unsubscribing.
AASelect::~AASelect() {
    close();
    if (!tm_alive_.expired()) tm_.unsubscribe(subscription_);
}

// Does not run the command, unlike a choice made by the user; a value outside the list changes
// nothing.
void AASelect::set(const QString& value) {
    if (!o_.values.contains(value)) return;
    value_ = value;
    button_->set_text(value_);
}

// Closes first, because the open rows and the marked index belong to the old list. A value missing
// from the new list gives way to its first entry, or to an empty string, without running the
// command: with "b" selected, the list "a", "c" selects "a".
void AASelect::set_values(const QStringList& values) {
    close();
    o_.values = values;
    if (!o_.values.contains(value_)) value_ = o_.values.isEmpty() ? QString() : o_.values.first();
    button_->set_text(value_);
}

void AASelect::toggle() {
    if (panel_)
        close();
    else
        open();
}

void AASelect::open() {
    close();
    const Palette& p = tm_.palette();
    QWidget* top = window();
    // Used only when the select is itself the top-level widget and has no surrounding window to be
    // placed in.
    QPoint at(40, 120);
    if (top && top != this) at = button_->mapTo(top, QPoint(0, button_->height() + 4));
    const int width = o_.width;
    // Each value takes 32 pixels and 10 go to the inset: five values give 170, and from ten on the
    // height stays at 300.
    const int height = std::min(300, 32 * static_cast<int>(o_.values.size()) + 10);
    // A select near the window's bottom edge opens upwards, where its rows can be seen and chosen.
    if (top && top != this) {
        // Going back over the gap and the button gives the button's top, then another gap and the
        // panel's height come off. With a 36 pixel button, at.y() 540 and height 170 this is 326;
        // in a 600 pixel window the panel then spans 326 to 496. When neither side has room it
        // stays below.
        const int above = at.y() - 4 - button_->height() - 4 - height;
        if (at.y() + height > top->height() && above >= 0) at.setY(above);
    }

    auto* panel = new QFrame(top && top != this ? top : parentWidget());
    panel->setFrameShape(QFrame::NoFrame);
    panel->setGeometry(at.x(), at.y(), width, height);
    auto* backdrop = new QLabel(panel);
    backdrop->setGeometry(0, 0, width, height);
    backdrop->setPixmap(photo(rounded_image(width, height, 10, p.surface, p.border, 1, bg_, devicePixelRatioF())));

    auto* list = new QWidget(panel);
    list->setGeometry(4, 4, std::max(0, width - 8), std::max(0, height - 8));
    list->setAutoFillBackground(true);
    QPalette lp = list->palette();
    lp.setColor(QPalette::Window, qcolor(p.surface));
    list->setPalette(lp);
    auto* layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (const QString& value : o_.values) {
        auto* row = new SelectRow(value, value == value_, p, list, [this, value] { _choose(value); });
        row->setFixedHeight(30);
        // The slot's margins of 1 above and below bring the 30 pixel row to the 32 counted in the
        // panel's height; change them together.
        auto* slot = new QWidget(list);
        auto* slot_layout = new QVBoxLayout(slot);
        slot_layout->setContentsMargins(0, 1, 0, 1);
        slot_layout->addWidget(row);
        layout->addWidget(slot);
    }
    layout->addStretch(1);
    // Nothing is marked at first, so Enter straight after opening closes the panel without
    // choosing.
    marked_ = -1;
    panel->show();
    panel->raise();
    panel_ = panel;
    opened_at_ = clock_();
    watcher_ = std::make_unique<OutsidePressWatcher>(this);
}

// Returns true when the key was used up. While closed only Alt+Down and F4 are taken, and both
// open the panel.
bool AASelect::handle_key(QKeyEvent* event) {
    const int key = event->key();
    const bool alt = event->modifiers() & Qt::AltModifier;
    if (!panel_) {
        if ((key == Qt::Key_Down && alt) || key == Qt::Key_F4) {
            open();
            return true;
        }
        return false;
    }
    const int count = static_cast<int>(o_.values.size());
    switch (key) {
        case Qt::Key_Down:
        case Qt::Key_Up: {
            if (alt && key == Qt::Key_Up) {
                close();
                return true;
            }
            // The first arrow key starts from the current value: with index 2 selected, Down marks
            // 3. The clamp stops at both ends without wrapping, and an empty list yields 0, which
            // mark_row rejects.
            const int from = marked_ >= 0 ? marked_ : static_cast<int>(o_.values.indexOf(value_));
            mark_row(std::clamp(from + (key == Qt::Key_Down ? 1 : -1), 0, std::max(0, count - 1)));
            return true;
        }
        case Qt::Key_Home:
        case Qt::Key_End:
            mark_row(key == Qt::Key_Home ? 0 : count - 1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            if (marked_ >= 0 && marked_ < count)
                _choose(o_.values[marked_]);
            else
                close();
            return true;
        case Qt::Key_Escape:
            close();
            return true;
        default:
            return false;
    }
}

// Relies on rows() returning the rows in the order of o_.values, since the same index later picks
// the value.
void AASelect::mark_row(int index) {
    const QList<QLabel*> all = rows();
    if (index < 0 || index >= all.size()) return;
    marked_ = index;
    for (int i = 0; i < all.size(); ++i)
        static_cast<SelectRow*>(all[i])->set_marked(i == index);
}

void AASelect::close() {
    marked_ = -1;
    watcher_.reset();
    if (panel_) {
        // Deferred: the press that closes it may still be travelling through one of its rows.
        panel_->hide();
        panel_->deleteLater();
        // Cleared at once rather than when the deletion happens, so toggle() and the accessible
        // state see a closed select immediately.
        panel_ = nullptr;
    }
}

QWidget* AASelect::panel() const {
    return panel_.data();
}

QList<QLabel*> AASelect::rows() const {
    QList<QLabel*> out;
    if (!panel_) return out;
    // The backdrop is a QLabel too, and SelectRow has no meta-object of its own to search by, so
    // the cast sorts the rows out.
    for (auto* label : panel_->findChildren<QLabel*>())
        if (dynamic_cast<SelectRow*>(label)) out.push_back(label);
    return out;
}

// The command comes last, when the new value is in place and the panel closed, so it may read the
// select or replace its list. It also runs when the current value is chosen again.
void AASelect::_choose(const QString& value) {
    value_ = value;
    button_->set_text(value_);
    close();
    announce_value(button_);
    if (o_.command) {
        // A local copy keeps the function alive for the whole call, whatever happens to o_
        // meanwhile.
        auto command = o_.command;
        command(value);
    }
}

void AASelect::_on_outside_press(const QPointF& global, QWidget* target) {
    if (!panel_) return;
    // Presses within OPEN_GUARD_S seconds of opening are ignored, so the action that opened the
    // panel cannot dismiss it as well.
    if (clock_() - opened_at_ < OPEN_GUARD_S) return;
    // The select's own button closes the panel through its click; closing here too would reopen it on release.
    if (target == button_ || button_->isAncestorOf(target)) return;
    // Compared in global coordinates, with the right and bottom edges outside: a panel at x 100,
    // 200 wide, covers 100 to 299.
    const QRect r(panel_->mapToGlobal(QPoint(0, 0)), panel_->size());
    const QPoint g = global.toPoint();
    const bool inside =
        g.x() >= r.left() && g.y() >= r.top() && g.x() < r.left() + r.width() && g.y() < r.top() + r.height();
    if (!inside) close();
}

}  // namespace nimbrel::ui
