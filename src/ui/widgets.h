/*
 * Declares the parts that screens are assembled from: `Widgets` is a factory bound to one theme
 * manager, and `MetricCard` is a composite widget it can build. Card and button options travel in
 * small structs with defaults, so a caller names just what differs. The factory hands the given
 * parent to what it creates and keeps no record of it.
 */
#pragma once

#include <QFrame>
#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

#include "palette.h"

// Declared outside the namespace on purpose of scope: inside it, this would name a different type
// from Qt's QLabel.
class QLabel;

namespace nimbrel::ui {

// Names are enough here, since the header uses these types only through pointers and references.
// Code that calls into a returned control must include that control's own header.
class AABadge;
class AAButton;
class AACard;
class AAEntry;
class AASelect;
class AASwitch;
class ThemeManager;

// A small figure card: a coloured strip, a caption, and a value with its unit. Plain toolkit parts; it does
// not follow theme switches (the screens rebuild it).
class MetricCard : public QFrame {
    Q_OBJECT

  public:
    MetricCard(QWidget* parent, const Palette& p, const QString& label, const QString& unit,
               const std::string& color_key);
    // These three return widgets that Qt destroys together with the card, so a stored pointer is
    // good only as long as the card exists.
    QLabel* value_label() const { return value_; }
    QLabel* caption_label() const { return caption_; }
    QWidget* strip() const { return strip_; }

  private:
    QLabel* value_;
    QLabel* caption_;
    QWidget* strip_;
};

// Ready-styled parts over the current palette. Screens build one per palette and again after a theme switch.
class Widgets {
  public:
    // Keeps a reference, so the manager must outlive this object.
    explicit Widgets(ThemeManager& tm) : tm_(tm) {}

    const Palette& p() const;

    // An empty `bg` is handed to the card as it is; no colour is filled in on the way.
    struct CardArgs {
        int radius = 14;
        bool elevated = false;
        std::optional<Color> bg{};
        int pad = 6;
        std::optional<std::string> fill_key{};
    };
    AACard* card(QWidget* parent, const CardArgs& args);
    // Merging this into the overload above with `= {}` does not compile on GCC or Clang, which
    // reject a nested struct's member defaults in a default argument of the enclosing class.
    // Inside a function body they are allowed. The same holds for the button overloads below.
    AACard* card(QWidget* parent) { return card(parent, CardArgs{}); }

    QLabel* h1(QWidget* parent, const QString& text) const;
    QLabel* h2(QWidget* parent, const QString& text) const;
    QLabel* section_title(QWidget* parent, const QString& text) const;
    QLabel* body(QWidget* parent, const QString& text, int wrap = 640) const;
    QLabel* muted(QWidget* parent, const QString& text, int size = 10) const;

    // Taken by const reference and copied into the button's options, so one object can be reused
    // for several buttons, each with its own copy of `command`.
    struct ButtonArgs {
        std::function<void()> command{};
        std::optional<int> width{};
        std::optional<int> height{};  // preset default when absent
        std::optional<Color> bg{};
        std::optional<QImage> icon{};
        std::string state = "normal";
    };
    AAButton* primary(QWidget* parent, const QString& text, const ButtonArgs& args);
    AAButton* ghost(QWidget* parent, const QString& text, const ButtonArgs& args);
    AAButton* soft(QWidget* parent, const QString& text, const ButtonArgs& args);
    AAButton* danger(QWidget* parent, const QString& text, const ButtonArgs& args);
    AAButton* primary(QWidget* parent, const QString& text) { return primary(parent, text, ButtonArgs{}); }
    AAButton* ghost(QWidget* parent, const QString& text) { return ghost(parent, text, ButtonArgs{}); }
    AAButton* soft(QWidget* parent, const QString& text) { return soft(parent, text, ButtonArgs{}); }
    AAButton* danger(QWidget* parent, const QString& text) { return danger(parent, text, ButtonArgs{}); }

    // `color_key` affects the strip alone; the card's background, border and text use fixed
    // palette entries.
    MetricCard* metric(QWidget* parent, const QString& label, const QString& unit,
                       const std::string& color_key = "accent") const;

    // Leaving out `command` passes an empty std::function to the control.
    AASwitch* switch_(QWidget* parent, const QString& text, std::function<void()> command = {}, bool initial = false,
                      const std::optional<Color>& bg = {});
    AAEntry* entry(QWidget* parent, const QString& placeholder, const QString& show = {},
                   const std::optional<Color>& bg = {}, int height = 44);
    AASelect* select(QWidget* parent, const QStringList& values, std::function<void(const QString&)> command = {},
                     int width = 200, const std::optional<QString>& initial = {}, const std::optional<Color>& bg = {});
    AABadge* badge(QWidget* parent, const QString& text, const std::string& color_key = "accent",
                   const std::optional<Color>& bg = {});
    AABadge* pill(QWidget* parent, const QString& text, int size = 10, const std::optional<Color>& bg = {});

  private:
    AAButton* button(QWidget* parent, const QString& text, const ButtonArgs& args, const char* kind, int height,
                     int font_size, bool bold);
    QLabel* label(QWidget* parent, const QString& text, const QFont& font, const Color& color) const;

    // Being a reference, this allows copies of the object, which then share the manager, but rules
    // out assignment.
    ThemeManager& tm_;
};

}  // namespace nimbrel::ui
