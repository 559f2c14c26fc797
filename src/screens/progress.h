// A thin rounded progress bar in palette colours.
#pragma once

#include <QWidget>
#include <optional>

#include "accessibility.h"
#include "palette.h"
#include "theme_manager.h"

class QLabel;

namespace nimbrel::screens {

class Progress : public QWidget, public ui::AccessibleControl {
    Q_OBJECT

  public:
    // Without `bg` the colour behind the rounded corners is resolved from the parent.
    Progress(QWidget* parent, ui::ThemeManager& tm, int height = 7, const std::optional<ui::Color>& bg = {});
    ~Progress() override;

    // Clamped to [0, 1].
    void set(double value);
    double value() const { return value_; }
    const QImage& image() const { return image_; }

    QAccessible::Role accessible_role() const override { return QAccessible::ProgressBar; }
    QString accessible_value() const override;
    // Not rounded, unlike the text: a value of 0.504 gives 50.4 here and "50 %" in
    // accessible_value().
    std::optional<Range> accessible_range() const override { return Range{value_ * 100, 0, 100}; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void render();

    ui::ThemeManager& tm_;
    // Expires with the manager, which tells the destructor whether tm_ may still be used.
    std::weak_ptr<const void> tm_alive_;
    ui::ThemeManager::SubscriptionId subscription_ = 0;
    int height_;
    // Set once in the constructor; a theme change redraws the bar over the same colour.
    ui::Color bg_;
    double value_ = 0;
    QImage image_;
};

}  // namespace nimbrel::screens
