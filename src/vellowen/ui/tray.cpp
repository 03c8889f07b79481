#include "vellowen/ui/tray.h"

#include <cairo.h>

#include <cmath>
#include <stdexcept>

#include "vellowen/app_info.h"
#include "vellowen/log.h"
#include "vellowen/text.h"

#include <fmt/format.h>

namespace vellowen::ui {
namespace {

constexpr const char* LABEL_OPEN = "Open Vellowen";
constexpr const char* LABEL_BACKUP = "Back up now";
constexpr const char* LABEL_PAUSE = "Pause backups";
constexpr const char* LABEL_RESUME = "Resume backups";
constexpr const char* LABEL_QUIT = "Quit";

auto tray_log() { return log::get("vellowen.ui.tray"); }

// Runs a host call whose failure only costs its effect.
template <typename Call>
void ignoring_failure(const char* what, Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    tray_log()->warn("the tray couldn't {}: {}", what, e.what());
  }
}

}  // namespace

Rgb tone_colour(std::string_view tone) {
  if (tone == "protected") return {16, 124, 16};
  if (tone == "working") return {15, 108, 189};
  if (tone == "attention") return {196, 89, 17};
  return {120, 120, 120};
}

Image _icon_image(std::string_view tone) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ICON_SIZE, ICON_SIZE);
  cairo_t* cr = cairo_create(surface);
  // A new image surface is fully transparent.
  const auto colour = tone_colour(tone);
  cairo_set_source_rgb(cr, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0);
  cairo_arc(cr, 32.0, 32.0, 28.0, 0.0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
  cairo_set_line_width(cr, 7.0);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, 20.0, 34.0);
  cairo_line_to(cr, 31.0, 45.0);
  cairo_line_to(cr, 46.0, 22.0);
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);

  Image image{ICON_SIZE, ICON_SIZE, std::vector<std::uint8_t>(ICON_SIZE * ICON_SIZE * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < ICON_SIZE; ++y) {
    for (int x = 0; x < ICON_SIZE; ++x) {
      // Cairo keeps premultiplied ARGB in one native 32-bit word per pixel.
      const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      const unsigned a = pixel >> 24;
      auto unpremultiply = [a](unsigned c) { return a == 0 ? 0u : (c * 255 + a / 2) / a; };
      auto* out = &image.rgba[(y * ICON_SIZE + x) * 4];
      out[0] = static_cast<std::uint8_t>(unpremultiply((pixel >> 16) & 0xff));
      out[1] = static_cast<std::uint8_t>(unpremultiply((pixel >> 8) & 0xff));
      out[2] = static_cast<std::uint8_t>(unpremultiply(pixel & 0xff));
      out[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);
  return image;
}

std::string png_bytes(const Image& image) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const auto* in = &image.rgba[(y * image.width + x) * 4];
      const unsigned a = in[3];
      auto premultiply = [a](unsigned c) { return (c * a + 127) / 255; };
      *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4) =
          (a << 24) | (premultiply(in[0]) << 16) | (premultiply(in[1]) << 8) | premultiply(in[2]);
    }
  }
  cairo_surface_mark_dirty(surface);
  std::string out;
  const auto status = cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* bytes, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
  return out;
}

Tray::Tray(std::shared_ptr<TrayHost> host, std::function<void()> open, std::function<void()> backup_now,
           std::function<void()> toggle_pause, std::function<void()> quit)
    : host_(std::move(host)),
      open_(std::move(open)),
      backup_now_(std::move(backup_now)),
      toggle_pause_(std::move(toggle_pause)),
      quit_(std::move(quit)) {}

Tray::~Tray() { stop(); }

std::string Tray::pause_label() const {
  std::lock_guard guard(lock_);
  return paused_ ? LABEL_RESUME : LABEL_PAUSE;
}

void Tray::post(const std::function<void()>& action) {
  if (worker_) worker_->post(action);
}

bool Tray::start() {
  if (!host_) return false;
  bool available = false;
  ignoring_failure("look for the desktop's tray", [&] { available = host_->available(); });
  if (!available) return false;

  // The menu's actions run away from the host's loop, so that the window never freezes meanwhile.
  worker_ = std::make_unique<WorkQueue>("tray", 1);
  auto label = [](const char* text) { return [text] { return std::string(text); }; };
  std::vector<TrayMenuItem> menu{
      {label(LABEL_OPEN), [this] { post(open_); }, true},
      {label(LABEL_BACKUP), [this] { post(backup_now_); }, false},
      {[this] { return pause_label(); }, [this] { post(toggle_pause_); }, false},
      {{}, {}, false},
      {label(LABEL_QUIT), [this] { post([this] { quit_item(); }); }, false},
  };
  std::string tone;
  {
    std::lock_guard guard(lock_);
    tone = tone_;
  }
  std::lock_guard icon(icon_mutex_);
  try {
    host_->start(APP_NAME, _icon_image(tone), APP_NAME, std::move(menu));
  } catch (const std::exception& e) {
    tray_log()->warn("the tray icon couldn't be shown: {}", e.what());
    worker_->close(false);
    return false;
  }
  icon_ = true;
  return true;
}

void Tray::quit_item() {
  stop();
  quit_();
}

void Tray::stop() {
  {
    std::lock_guard icon(icon_mutex_);
    if (icon_) {
      icon_ = false;
      ignoring_failure("remove its icon", [&] { host_->stop(); });
    }
  }
  if (worker_) worker_->close(false);
}

void Tray::update(const std::string& tone, const std::string& headline, const std::string& detail, bool paused) {
  bool tone_changed = false;
  bool paused_changed = false;
  {
    std::lock_guard guard(lock_);
    tone_changed = tone != tone_;
    paused_changed = paused != paused_;
    tone_ = tone;
    paused_ = paused;
  }
  std::lock_guard icon(icon_mutex_);
  if (!icon_) return;
  const auto tooltip = text::encode(
      text::decode(fmt::format("{}\n{}\n{}", APP_NAME, headline, detail)).substr(0, TOOLTIP_CHARS));
  ignoring_failure("set its tooltip", [&] { host_->set_tooltip(tooltip); });
  if (tone_changed) ignoring_failure("redraw its icon", [&] { host_->set_image(_icon_image(tone)); });
  // The pause item's label is read when the menu is built: rebuilt also when only the flag moved,
  // or it would lag while the tone stays (everything paused while a job needs attention).
  if (tone_changed || paused_changed) ignoring_failure("rebuild its menu", [&] { host_->rebuild_menu(); });
}

void Tray::notify_problem(const std::string& key, const std::string& message) {
  {
    std::lock_guard guard(lock_);
    if (!notified_.insert(key).second) return;
  }
  std::lock_guard icon(icon_mutex_);
  if (icon_) ignoring_failure("show a notification", [&] { host_->notify(APP_NAME, message); });
}

void Tray::clear_problem(const std::string& key) {
  std::lock_guard guard(lock_);
  notified_.erase(key);
}

}  // namespace vellowen::ui
