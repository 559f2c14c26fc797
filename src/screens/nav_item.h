// One sidebar navigation entry: icon, label and an accent bar marking the shown page.
#pragma once

#include <QFrame>
#include <QString>
#include <functional>
#include <string>

#include "accessibility.h"
#include "focus_ring.h"
#include "palette.h"

class QLabel;

namespace nimbrel::ui {
class ThemeManager;
}

namespace nimbrel::screens {

// Running the command does not select the entry. active_ changes only through set_active(), so
// whoever switches pages must clear the old entry and mark the new one.
class NavItem : public QFrame, public ui::AccessibleControl {
    Q_OBJECT

  public:
    NavItem(QWidget* parent, ui::ThemeManager& tm, const QString& label, const std::string& icon,
            std::function<void()> command);

    void set_active(bool active);
    bool active() const { return active_; }
    bool hovered() const { return hover_; }
    QLabel* image_label() const { return image_; }
    QWidget* bar() const { return bar_; }
    // Counts finished redraws, including the one in the constructor; setting a state to the value
    // it already has adds none.
    int render_count() const { return renders_; }
    bool focus_ring_shown() const { return ring_.shown(); }

    QAccessible::Role accessible_role() const override { return QAccessible::PageTab; }
    QString accessible_text() const override { return label_; }
    void accessible_state(QAccessible::State& state) const override;
    // Returns false when there is no command to run; the activation keys use this same path.
    bool accessible_press() override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

  private:
    void render();
    void set_hover(bool hover);

    ui::ThemeManager& tm_;
    // Taken from the palette at construction; render() fills the idle entry with it and mixes the
    // hover colour from it.
    ui::Color background_;
    QString label_;
    std::string icon_;
    std::function<void()> command_;
    // Both are Qt children of the frame, which deletes them. The bar is declared and created
    // second, so it starts out stacked above the image.
    QLabel* image_;
    QWidget* bar_;
    bool active_ = false;
    bool hover_ = false;
    int renders_ = 0;
    ui::FocusRing ring_;
};

}  // namespace nimbrel::screens
