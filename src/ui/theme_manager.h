#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "palette.h"

namespace nimbrel::ui {

class ThemeManager {
  public:
    using Callback = std::function<void(const Palette&)>;
    using SubscriptionId = std::uint64_t;

    explicit ThemeManager(bool dark = true);

    // Both palettes stay alive for the manager's lifetime, so a reference kept across a switch still reads
    // the old colours instead of dangling.
    const Palette& palette() const { return *palette_; }

    // Appends; the same callback may be subscribed more than once and is then called once per entry.
    SubscriptionId subscribe(Callback callback);
    // Unknown ids are ignored.
    void unsubscribe(SubscriptionId id);
    std::size_t subscriber_count() const { return subscribers_.size(); }

    // No-op when `dark` is current. Otherwise switches the palette, the toolkit's appearance, and calls a
    // snapshot of the subscribers in order; a throwing subscriber does not stop the others.
    void set_dark(bool dark);

    // Expires with the manager, so a widget can tell whether there is still a manager to unsubscribe from.
    std::weak_ptr<const void> lifetime() const { return alive_; }

    // Pushes the current palette into the toolkit so its own widgets (text fields, scroll areas) follow.
    void apply_appearance() const;

  private:
    struct Entry {
        SubscriptionId id;
        Callback callback;
        bool active = true;
    };

    std::shared_ptr<const Palette> dark_;
    std::shared_ptr<const Palette> light_;
    std::shared_ptr<const Palette> palette_;
    std::vector<std::shared_ptr<Entry>> subscribers_;
    SubscriptionId next_id_ = 1;
    std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace nimbrel::ui
