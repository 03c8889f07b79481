/*
 * Draws the tray icon for a tone word and keeps the desktop's tray host in step with the state
 * given to update(). Menu clicks arrive from the host and are queued on a one-thread WorkQueue,
 * while state changes travel the other way, into the host, under icon_mutex_. Tone and paused flag
 * are recorded under lock_ even with no icon, so that start() can draw the current tone. lock_ is
 * released before icon_mutex_ is taken, because a host building its menu calls back into
 * pause_label().
 */
#include "vellowen/ui/tray.h"

#include <cmath>
#include <numbers>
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

// ---- The icon's drawing, on a 64 x 64 grid
constexpr Point CENTRE{32, 32};
constexpr double DISC_RADIUS = 28;
constexpr Rgb WHITE{255, 255, 255};

std::vector<Shape> check_mark() {
  constexpr double HALF_STROKE = 3.5;
  return {Capsule{{20, 34}, {31, 45}, HALF_STROKE}, Capsule{{31, 45}, {46, 22}, HALF_STROKE}};
}

// Two arrows on a ring about the centre, each half a turn long, running clockwise: a body of the
// ring and a head whose base spans the ring and whose tip lies ahead on the ring's middle.
std::vector<Shape> circling_arrows() {
  constexpr double MIDDLE = 14, HALF_BODY = 3, HALF_HEAD = 7;
  constexpr double BODY_DEGREES = 105, HEAD_DEGREES = 35;
  auto on_ring = [](double radius, double degrees) {
    // Since y grows downwards, rising degrees run clockwise: radius 14 at 90 degrees gives (32,
    // 46), below the centre.
    const double a = degrees * std::numbers::pi / 180;
    return Point{CENTRE.x + radius * std::cos(a), CENTRE.y + radius * std::sin(a)};
  };
  std::vector<Shape> shapes;
  // The first arrow's body spans 20 to 125 degrees and its tip reaches 160, leaving a 40-degree
  // gap before the second starts at 200.
  for (const double start : {20.0, 200.0}) {
    const double end = start + BODY_DEGREES;
    shapes.push_back(RingSector{CENTRE, MIDDLE - HALF_BODY, MIDDLE + HALF_BODY, start, end});
    shapes.push_back(Polygon{{on_ring(MIDDLE - HALF_HEAD, end), on_ring(MIDDLE + HALF_HEAD, end),
                              on_ring(MIDDLE, end + HEAD_DEGREES)}});
  }
  return shapes;
}

std::vector<Shape> exclamation_mark() {
  // The bar's round ends add 4 to each side, so it covers y 11 to 38; the dot begins at 41.5,
  // which keeps them apart.
  return {Capsule{{32, 15}, {32, 34}, 4}, Disc{{32, 46}, 4.5}};
}

std::vector<Shape> pause_bars() { return {rectangle(22, 19, 29, 45), rectangle(35, 19, 42, 45)}; }

std::vector<Shape> glyph(std::string_view tone) {
  if (tone == "protected") return check_mark();
  if (tone == "working") return circling_arrows();
  if (tone == "attention") return exclamation_mark();
  return pause_bars();
}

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
  return rasterise(ICON_SIZE, ICON_SIZE, {{tone_colour(tone), {Disc{CENTRE, DISC_RADIUS}}}, {WHITE, glyph(tone)}});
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
  // Called by the host while update() may be writing paused_ on another thread.
  std::lock_guard guard(lock_);
  return paused_ ? LABEL_RESUME : LABEL_PAUSE;
}

void Tray::post(const std::function<void()>& action) {
  // There is no worker before start(), and a closed one ignores the work.
  if (worker_) worker_->post(action);
}

bool Tray::start() {
  if (!host_) return false;
  bool available = false;
  // If the host throws here, available stays false and the system counts as having no tray.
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
  // Held across the host's start, so a concurrent update() or stop() waits until icon_ is settled.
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
  // This runs on the "tray" thread, where close() returns without joining; quit_ can therefore
  // still run after the icon is gone.
  stop();
  quit_();
}

void Tray::stop() {
  {
    std::lock_guard icon(icon_mutex_);
    if (icon_) {
      // Cleared first, so a failed removal still counts as gone and a second stop() doesn't call
      // the host again.
      icon_ = false;
      ignoring_failure("remove its icon", [&] { host_->stop(); });
    }
  }
  // Done after icon_mutex_ is released: the join may wait for a menu action that itself needs that
  // mutex. Actions already queued still run.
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
  // The cut counts decoded characters, not bytes, and takes from the end, so the detail is
  // shortened first.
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
    // A key already in the set makes insert report false, which ends the repeat here.
    if (!notified_.insert(key).second) return;
  }
  std::lock_guard icon(icon_mutex_);
  if (icon_) ignoring_failure("show a notification", [&] { host_->notify(APP_NAME, message); });
}

void Tray::notify(const std::string& message) {
  std::lock_guard icon(icon_mutex_);
  if (icon_) ignoring_failure("show a notification", [&] { host_->notify(APP_NAME, message); });
}

void Tray::clear_problem(const std::string& key) {
  std::lock_guard guard(lock_);
  // Erasing an unknown key does nothing.
  notified_.erase(key);
}

}  // namespace vellowen::ui
