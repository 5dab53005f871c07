// The main page's zoom follows the window's logical width, so the web UI grows on wide screens.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace quorvane::shell {
class App;
}

namespace quorvane {

// The bits of the zoom factor last chosen for the main web view (starts at 1.0, a new view's zoom).
std::atomic<std::uint64_t>& main_zoom_bits();

// 1.0, 1.12 from 1800 logical pixels, 1.18 from 2200; nullopt for a zero width or a scale factor
// that is not a finite number above 0.
std::optional<double> zoom_factor(std::uint32_t physical_width, double scale_factor);

// Chooses the factor and calls `set_zoom` only when it differs from the one stored in `bits`;
// the new factor is stored even when setting it fails, so it is not retried until another one
// was chosen in between.
void apply_zoom_rule(std::uint32_t physical_width, double scale_factor, const std::function<void(double)>& set_zoom,
                     std::atomic<std::uint64_t>& bits = main_zoom_bits());

// The same rule for the main window as it is now (the setup hook's last step); skipped when the
// window, its web view or its size is not to be had.
void zoom_main_window(shell::App& app);

}  // namespace quorvane
