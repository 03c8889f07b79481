#include "vellowen/ui/host/tray_appindicator.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "vellowen/app_info.h"
#include "vellowen/log.h"
#include "vellowen/ui/host/main_loop_gtk.h"
#include "vellowen/ui/instance.h"

namespace vellowen::ui::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr int BUS_TIMEOUT_MS = 2000;

auto tray_host_log() { return log::get("vellowen.ui.tray"); }

// Main thread only, except what notify() reads (the icon folder, set before start).
struct IndicatorState {
  AppIndicator* indicator = nullptr;
  std::vector<TrayMenuItem> menu;
  fs::path icon_dir;
  int generation = 0;  // a new icon name for every image: indicators cache by name
};

// Writes the image where the indicator reads it, under a fresh name; returns that name.
std::string write_icon(IndicatorState& state, const Image& image) {
  std::error_code ec;
  fs::create_directories(state.icon_dir, ec);
  ::chmod(state.icon_dir.c_str(), 0700);
  const auto name = std::string("vellowen-tray-") + std::to_string(++state.generation);
  const auto file = state.icon_dir / (name + ".png");
  const auto temporary = state.icon_dir / (name + ".png.tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << png_bytes(image);
    if (!out) throw std::runtime_error("can't write " + temporary.string());
  }
  fs::rename(temporary, file);
  // The one before is no longer shown.
  fs::remove(state.icon_dir / ("vellowen-tray-" + std::to_string(state.generation - 1) + ".png"), ec);
  return name;
}

void build_menu(const std::shared_ptr<IndicatorState>& state) {
  auto* menu = gtk_menu_new();
  for (std::size_t i = 0; i < state->menu.size(); ++i) {
    const auto& entry = state->menu[i];
    GtkWidget* item = entry.label ? gtk_menu_item_new_with_label(entry.label().c_str()) : gtk_separator_menu_item_new();
    if (entry.action) {
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
          new std::function<void()>(entry.action),
          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (entry.is_default) app_indicator_set_secondary_activate_target(state->indicator, item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(state->indicator, GTK_MENU(menu));
}

class AppIndicatorHost final : public TrayHost {
 public:
  AppIndicatorHost() : state_(std::make_shared<IndicatorState>()) {
    state_->icon_dir = instance_dir() / "vellowen-tray";
  }

  bool available() override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      tray_host_log()->info("no session bus, so no tray: {}", error ? error->message : "");
      if (error) g_error_free(error);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
      if (error) g_error_free(error);
      return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  void start(const std::string& name, const Image& image, const std::string& tooltip,
             std::vector<TrayMenuItem> menu) override {
    notify_init(APP_NAME);
    run_on_main([state = state_, name, image, tooltip, menu = std::move(menu)]() mutable {
      state->menu = std::move(menu);
      const auto icon = write_icon(*state, image);
      std::string id = name;
      for (auto& c : id) c = static_cast<char>(g_ascii_tolower(c));
      state->indicator = app_indicator_new_with_path(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                     state->icon_dir.c_str());
      app_indicator_set_title(state->indicator, tooltip.c_str());
      build_menu(state);
      app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
    });
  }

  void stop() override {
    run_on_main([state = state_] {
      if (!state->indicator) return;
      app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(state->indicator);
      state->indicator = nullptr;
    });
  }

  void set_image(const Image& image) override {
    run_on_main([state = state_, image] {
      if (!state->indicator) return;
      const auto icon = write_icon(*state, image);
      app_indicator_set_icon_full(state->indicator, icon.c_str(), APP_NAME);
    });
  }

  void set_tooltip(const std::string& text) override {
    run_on_main([state = state_, text] {
      if (state->indicator) app_indicator_set_title(state->indicator, text.c_str());
    });
  }

  void rebuild_menu() override {
    run_on_main([state = state_] {
      if (state->indicator) build_menu(state);
    });
  }

  void notify(const std::string& title, const std::string& text) override {
    // libnotify talks to the notification daemon over the bus; it may block a moment, so it runs
    // on the caller's thread (the status loop), not in the window's loop.
    NotifyNotification* notification = notify_notification_new(title.c_str(), text.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
      const std::string why = error ? error->message : "unknown";
      if (error) g_error_free(error);
      throw std::runtime_error("the notification couldn't be shown: " + why);
    }
  }

 private:
  std::shared_ptr<IndicatorState> state_;
};

}  // namespace

std::shared_ptr<TrayHost> appindicator_tray_host() { return std::make_shared<AppIndicatorHost>(); }

}  // namespace vellowen::ui::host
