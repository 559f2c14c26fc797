#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "image_widget.h"

class QLabel;
class QLineEdit;
class QTimer;

namespace nimbrel::ui {

struct EntryOptions {
    QString placeholder{};
    QString show{};  // empty, or the character that masks every typed character
    int height = 44;
    int radius = 10;
    int font_size = 11;
    std::optional<Color> bg{};
};

struct EntryConfig {
    std::optional<QString> placeholder_text{};
    std::optional<std::string> state{};  // "disabled" or "normal"
    std::optional<QString> show{};
};

// Single-line input: a real toolkit text field on a supersampled rounded backdrop, with a placeholder caption
// that stays while the empty field has the focus and goes with the first character.
class AAEntry : public ImageWidget {
    Q_OBJECT

  public:
    AAEntry(QWidget* parent, ThemeManager& tm, EntryOptions options = {});

    QString get() const;
    // Indices as in the field; -1 means the end.
    void insert(int index, const QString& text);
    // Deletes the character at `first`, or the range [first, last) when `last` is given.
    void delete_range(int first, std::optional<int> last = std::nullopt);
    // Sequences: "<Return>", "<KeyRelease>", "<FocusIn>", "<FocusOut>". Handlers run for events of the field.
    void bind(const QString& sequence, std::function<void()> handler);
    void focus_set();
    void configure(const EntryConfig& config);
    void config(const EntryConfig& c) { configure(c); }

    QLineEdit* field() const { return field_; }
    QLabel* placeholder() const { return placeholder_; }
    bool placeholder_shown() const;
    QSize sizeHint() const override;

    static constexpr int RESIZE_MS = 24;
    QTimer* resize_timer() const { return resize_timer_; }

  protected:
    void render() override;
    void on_theme_switch() override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    double focus_radius() const override { return o_.radius; }

  private:
    void style_children();
    void _place_children();
    void _update_placeholder();
    void _resize_check();

    EntryOptions o_;
    QLineEdit* field_;
    QLabel* placeholder_;
    QTimer* resize_timer_;
    int last_width_ = 0;
    std::vector<std::pair<QString, std::function<void()>>> bindings_;
};

}  // namespace nimbrel::ui
