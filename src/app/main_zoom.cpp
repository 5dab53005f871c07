/*
 * Picks the main web view's zoom from the window's logical width and applies it only when the
 * choice changes. zoom_factor maps physical pixels and scale to a factor, apply_zoom_rule compares
 * that factor's bit pattern with the one held in a shared atomic before calling the setter, and
 * zoom_main_window feeds in the main window's current size.
 */
#include "src/app/main_zoom.hpp"

#include <bit>
#include <cmath>

#include "shell/app.hpp"

namespace quorvane {

std::atomic<std::uint64_t>& main_zoom_bits() {
  static std::atomic<std::uint64_t> bits{std::bit_cast<std::uint64_t>(1.0)};
  return bits;
}

std::optional<double> zoom_factor(std::uint32_t physical_width, double scale_factor) {
  if (physical_width == 0 || !std::isfinite(scale_factor) || scale_factor <= 0) return std::nullopt;
  // Example: 3840 physical pixels at scale 2.0 give 1920 logical pixels, so the factor is 1.12.
  double logical = static_cast<double>(physical_width) / scale_factor;
  if (logical >= 2200) return 1.18;
  if (logical >= 1800) return 1.12;
  return 1.0;
}

void apply_zoom_rule(std::uint32_t physical_width, double scale_factor, const std::function<void(double)>& set_zoom,
                     std::atomic<std::uint64_t>& bits) {
  auto factor = zoom_factor(physical_width, scale_factor);
  if (!factor) return;
  std::uint64_t next = std::bit_cast<std::uint64_t>(*factor);
  // exchange stores the new bits and returns the old ones, so an unchanged factor never reaches
  // the setter.
  if (bits.exchange(next) == next) return;
  set_zoom(*factor);
}

void zoom_main_window(shell::App& app) {
  shell::Window* main = app.window("main");
  if (!main || !main->web_view()) return;
  auto width = main->inner_width();
  auto scale = main->scale_factor();
  if (!width || !scale) return;
  apply_zoom_rule(*width, *scale, [main](double factor) { (void)main->set_zoom(factor); });
}

}  // namespace quorvane
