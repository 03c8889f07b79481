// The tray icon: its colour and glyph tell at a glance whether everything is protected, its
// tooltip gives the headline and detail, its menu opens the window, backs up at once, pauses or
// resumes and quits, and it raises a notification when a job first needs the user's attention.
// The icon itself is drawn here; showing it is the tray host's part, so the same Tray runs on any
// desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vellowen/ui/image.h"
#include "vellowen/ui/work_queue.h"

namespace vellowen::ui {

inline constexpr int ICON_SIZE = 64;
inline constexpr std::size_t TOOLTIP_CHARS = 127;

// The colour of a tone word; any word that is not a tone draws as "paused".
Rgb tone_colour(std::string_view tone);

// The tray icon for a tone: 64 x 64, transparent, a disc of the tone's colour inscribed in the
// square (4, 4)-(60, 60), and on it a white glyph of the tone, so that the state is told by shape
// as well as by colour:
//   protected  a check mark of two 7-pixel strokes (20, 34)-(31, 45)-(46, 22)
//   working    two arrows chasing each other round a ring about the centre
//   attention  an exclamation mark: a bar from y 11 to 38 and a dot about (32, 46)
//   paused     two upright bars, x 22-29 and 35-42, y 19-45 (also any word that is not a tone)
// The same pixels on every platform.
Image _icon_image(std::string_view tone);

// One entry of the tray's menu.
struct TrayMenuItem {
  std::function<std::string()> label;  // read each time the host builds the menu; empty: separator
  std::function<void()> action;        // runs on the thread named "tray"
  bool is_default = false;             // what activating the icon itself runs
};

// A desktop's system-tray facility. Its calls may come from any thread and never block on the
// user; the icon lives in the host's own loop. Failures throw.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Whether the desktop shows tray icons at all.
  virtual bool available() = 0;
  // Shows the icon with its internal name, image, tooltip and menu.
  virtual void start(const std::string& name, const Image& image, const std::string& tooltip,
                     std::vector<TrayMenuItem> menu) = 0;
  // Removes the icon.
  virtual void stop() = 0;
  virtual void set_image(const Image& image) = 0;
  // Where the desktop shows no tooltips, the icon's title.
  virtual void set_tooltip(const std::string& text) = 0;
  // Builds the menu again, reading every label afresh.
  virtual void rebuild_menu() = 0;
  virtual void notify(const std::string& title, const std::string& text) = 0;
};

class Tray {
 public:
  // The four menu actions: open the window, back up now, pause or resume everything, quit.
  // host may be null: no tray on this system.
  Tray(std::shared_ptr<TrayHost> host, std::function<void()> open, std::function<void()> backup_now,
       std::function<void()> toggle_pause, std::function<void()> quit);
  // Stops the icon and waits for the "tray" thread.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the icon ("protected" until the first update) and starts the "tray" thread that runs the
  // menu's actions. False, with nothing started, when the system has no tray. Call once.
  bool start();
  // Removes the icon and ends the "tray" thread once its current action is done (waiting for it
  // unless called from that thread). Safe before start and more than once.
  void stop();
  // Records tone and paused flag; with an icon, sets the tooltip ("Vellowen", headline, detail on
  // three lines, cut to 127 characters), redraws the icon when the tone changed and rebuilds the
  // menu when the tone or the paused flag changed.
  void update(const std::string& tone, const std::string& headline, const std::string& detail,
              bool paused = false);
  // Notifies once per key until the key is cleared; the key is recorded even without an icon.
  void notify_problem(const std::string& key, const std::string& message);
  void clear_problem(const std::string& key);
  // Shows a notification of something that happened, once (nothing without an icon).
  void notify(const std::string& message);

  // The label the pause item shows now.
  std::string pause_label() const;

 private:
  void post(const std::function<void()>& action);
  void quit_item();

  std::shared_ptr<TrayHost> host_;
  std::function<void()> open_, backup_now_, toggle_pause_, quit_;

  mutable std::mutex lock_;  // the tray lock: tone_, paused_, notified_
  std::string tone_ = "protected";
  bool paused_ = false;
  std::set<std::string> notified_;

  // The icon's presence and every call into the host; never held with lock_.
  std::mutex icon_mutex_;
  bool icon_ = false;

  std::unique_ptr<WorkQueue> worker_;  // the "tray" thread
};

}  // namespace vellowen::ui
