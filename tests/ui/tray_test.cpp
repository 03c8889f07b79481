// The tray driven through a recording host: tooltip, redraws, menu, notifications, stopping; and
// the icon by its pixels.
#include <gtest/gtest.h>

#include <cairo.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "support/eventually.h"
#include "vellowen/text.h"
#include "vellowen/ui/tray.h"

namespace vellowen::ui {
namespace {

using testing::eventually;

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  return out << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

Pixel at(const Image& image, int x, int y) {
  const auto* p = &image.rgba[(y * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

Pixel opaque(Rgb c) { return {c.red, c.green, c.blue, 255}; }

// Records what the tray asked of it; its menu is kept so the test can click items.
class RecordingHost final : public TrayHost {
 public:
  bool available() override { return is_available; }
  void start(const std::string& name, const Image& image, const std::string& tooltip,
             std::vector<TrayMenuItem> items) override {
    if (fail_start) throw std::runtime_error("no icon today");
    started_name = name;
    images.push_back(image);
    tooltips.push_back(tooltip);
    menu = std::move(items);
  }
  void stop() override {
    ++stops;
    if (fail_stop) throw std::runtime_error("already gone");
  }
  void set_image(const Image& image) override { images.push_back(image); }
  void set_tooltip(const std::string& text) override { tooltips.push_back(text); }
  void rebuild_menu() override {
    ++rebuilds;
    if (fail_rebuild) throw std::runtime_error("menu refused");
  }
  void notify(const std::string& title, const std::string& text) override {
    notifications.push_back(title + "|" + text);
    if (fail_notify) throw std::runtime_error("no daemon");
  }

  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.label ? item.label() : "---");
    return out;
  }

  bool is_available = true;
  bool fail_start = false, fail_stop = false, fail_rebuild = false, fail_notify = false;
  std::string started_name;
  std::vector<Image> images;
  std::vector<std::string> tooltips;
  std::vector<TrayMenuItem> menu;
  int stops = 0;
  int rebuilds = 0;
  std::vector<std::string> notifications;
};

class TrayTest : public ::testing::Test {
 protected:
  std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
  }

  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::atomic<int> opened{0}, backups{0}, toggles{0}, quits{0};
  std::atomic<bool> on_tray_thread{true};
  std::atomic<int> stops_seen_by_quit{-1};
  Tray tray{host,
            [this] {
              ++opened;
              if (thread_name() != "tray") on_tray_thread = false;
            },
            [this] { ++backups; },
            [this] { ++toggles; },
            [this] {
              stops_seen_by_quit = host->stops;
              ++quits;
            }};
};

TEST_F(TrayTest, StartsWithTheProtectedIconItsNameAndTheMenu) {
  ASSERT_TRUE(tray.start());
  EXPECT_EQ(host->started_name, "Vellowen");
  EXPECT_EQ(host->tooltips, std::vector<std::string>{"Vellowen"});
  ASSERT_EQ(host->images.size(), 1u);
  EXPECT_EQ(at(host->images[0], 32, 32), opaque(tone_colour("protected")));
  EXPECT_EQ(host->labels(), (std::vector<std::string>{"Open Vellowen", "Back up now", "Pause backups", "---", "Quit"}));
  ASSERT_EQ(host->menu.size(), 5u);
  for (std::size_t i = 0; i < host->menu.size(); ++i) EXPECT_EQ(host->menu[i].is_default, i == 0) << i;
  EXPECT_FALSE(host->menu[3].action);
}

TEST_F(TrayTest, MenuActionsRunOnTheTrayThreadAndQuitStopsTheIconFirst) {
  ASSERT_TRUE(tray.start());
  host->menu[0].action();
  host->menu[1].action();
  host->menu[2].action();
  EXPECT_TRUE(eventually([&] { return opened == 1 && backups == 1 && toggles == 1; }));
  EXPECT_TRUE(on_tray_thread);
  host->menu[4].action();
  EXPECT_TRUE(eventually([&] { return quits == 1; }));
  EXPECT_EQ(stops_seen_by_quit, 1);
  tray.stop();  // the shell's shutdown stops it again: nothing more happens
  EXPECT_EQ(host->stops, 1);
}

TEST_F(TrayTest, TooltipIsCutTo127Characters) {
  ASSERT_TRUE(tray.start());
  const std::string detail(200, 'x');
  tray.update("protected", "All good", detail);
  const auto tooltip = host->tooltips.back();
  EXPECT_EQ(tooltip.size(), 127u);
  EXPECT_EQ(tooltip.rfind("Vellowen\nAll good\nxxx", 0), 0u);
  // Characters, not bytes: a long detail of two-byte letters is cut whole.
  tray.update("protected", "\u00e9t\u00e9", std::string(150, 'a') + "\u00e9\u00e9\u00e9");
  EXPECT_EQ(text::length(host->tooltips.back()), 127u);
  tray.update("protected", "Short", "Done.");
  EXPECT_EQ(host->tooltips.back(), "Vellowen\nShort\nDone.");
}

TEST_F(TrayTest, RedrawsOnlyWhenTheToneChangesAndRebuildsTheMenuWhenToneOrPauseChanges) {
  ASSERT_TRUE(tray.start());
  tray.update("protected", "h", "d");
  tray.update("protected", "h", "d2");
  EXPECT_EQ(host->images.size(), 1u);
  EXPECT_EQ(host->rebuilds, 0);

  tray.update("attention", "h", "d");
  ASSERT_EQ(host->images.size(), 2u);
  EXPECT_EQ(at(host->images.back(), 32, 32), opaque(tone_colour("attention")));
  EXPECT_EQ(host->rebuilds, 1);

  // Paused while the tone stays: the pause item's label must not lag.
  tray.update("attention", "h", "d", true);
  EXPECT_EQ(host->images.size(), 2u);
  EXPECT_EQ(host->rebuilds, 2);
  EXPECT_EQ(host->labels()[2], "Resume backups");
  tray.update("attention", "h", "d", false);
  EXPECT_EQ(host->labels()[2], "Pause backups");

  host->fail_rebuild = true;  // ignored
  tray.update("working", "h", "d");
  EXPECT_EQ(at(host->images.back(), 32, 32), opaque(tone_colour("working")));
}

TEST_F(TrayTest, NotifiesOncePerKeyUntilCleared) {
  ASSERT_TRUE(tray.start());
  tray.notify_problem("a:attention", "Photos: The backup drive isn't connected.");
  tray.notify_problem("a:attention", "Photos: something else now");
  tray.notify_problem("b:attention", "Work: Couldn't be started.");
  EXPECT_EQ(host->notifications, (std::vector<std::string>{"Vellowen|Photos: The backup drive isn't connected.",
                                                           "Vellowen|Work: Couldn't be started."}));
  tray.clear_problem("a:attention");
  tray.clear_problem("never-seen");
  host->fail_notify = true;  // a failing daemon costs only the balloon
  tray.notify_problem("a:attention", "Photos: again");
  EXPECT_EQ(host->notifications.size(), 3u);
  EXPECT_EQ(host->notifications.back(), "Vellowen|Photos: again");
}

TEST_F(TrayTest, WithoutATrayOnlyRecords) {
  host->is_available = false;
  EXPECT_FALSE(tray.start());
  tray.update("attention", "h", "d", true);
  EXPECT_EQ(tray.pause_label(), "Resume backups");
  tray.notify_problem("a:attention", "Photos: trouble");
  tray.stop();
  tray.stop();
  EXPECT_TRUE(host->images.empty());
  EXPECT_TRUE(host->tooltips.empty());
  EXPECT_TRUE(host->notifications.empty());
  EXPECT_EQ(host->stops, 0);
}

TEST_F(TrayTest, KeyRecordedBeforeTheIconIsNotAnnouncedLater) {
  tray.notify_problem("a:attention", "Photos: trouble");
  ASSERT_TRUE(tray.start());
  tray.notify_problem("a:attention", "Photos: trouble");
  EXPECT_TRUE(host->notifications.empty());
}

TEST_F(TrayTest, StopIsSafeBeforeStartTwiceAndWhenTheHostFails) {
  tray.stop();
  EXPECT_EQ(host->stops, 0);
  ASSERT_TRUE(tray.start());
  host->fail_stop = true;
  tray.stop();
  tray.stop();
  EXPECT_EQ(host->stops, 1);
  tray.update("working", "h", "d");  // no icon any more: recorded only
  EXPECT_EQ(host->images.size(), 1u);
}

TEST_F(TrayTest, AnIconThatCannotBeShownIsNoTray) {
  host->fail_start = true;
  EXPECT_FALSE(tray.start());
  tray.update("working", "h", "d");
  EXPECT_TRUE(host->tooltips.empty());
}

TEST(TrayIcon, PixelsOfEachTone) {
  struct Case {
    const char* tone;
    Rgb colour;
  };
  const Case cases[] = {
      {"protected", {16, 124, 16}}, {"working", {15, 108, 189}}, {"attention", {196, 89, 17}},
      {"paused", {120, 120, 120}},  {"sleeping", {120, 120, 120}}, {"", {120, 120, 120}},
  };
  const Pixel white{255, 255, 255, 255};
  const Pixel clear{0, 0, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tone);
    EXPECT_EQ(tone_colour(c.tone), c.colour);
    const auto image = _icon_image(c.tone);
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 64);
    ASSERT_EQ(image.rgba.size(), 64u * 64u * 4u);
    // The disc: its centre, and just inside its top, left, right and bottom edges.
    for (auto [x, y] : {std::pair{32, 32}, {32, 6}, {6, 32}, {57, 32}, {32, 57}})
      EXPECT_EQ(at(image, x, y), opaque(c.colour)) << x << "," << y;
    // The check: on each stroke, at the bend, and at both ends.
    for (auto [x, y] : {std::pair{25, 39}, {40, 31}, {31, 45}, {20, 34}, {46, 22}})
      EXPECT_EQ(at(image, x, y), white) << x << "," << y;
    // Transparent around the disc: the corners, and just outside its edges.
    for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {8, 8}, {55, 55}, {32, 2}, {61, 32}})
      EXPECT_EQ(at(image, x, y), clear) << x << "," << y;
  }
}

TEST(TrayIcon, PngHoldsTheSamePixels) {
  const auto image = _icon_image("working");
  const auto png = png_bytes(image);
  ASSERT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  struct Reader {
    const std::string* data;
    std::size_t at = 0;
  } reader{&png};
  cairo_surface_t* decoded = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->at + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  ASSERT_EQ(cairo_surface_status(decoded), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(decoded), 64);
  const auto* data = cairo_image_surface_get_data(decoded);
  const int stride = cairo_image_surface_get_stride(decoded);
  auto word = [&](int x, int y) { return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4); };
  EXPECT_EQ(word(32, 32), 0xFF0F6CBDu);  // opaque, so premultiplying changes nothing
  EXPECT_EQ(word(25, 39), 0xFFFFFFFFu);
  EXPECT_EQ(word(0, 0), 0u);
  cairo_surface_destroy(decoded);
}

}  // namespace
}  // namespace vellowen::ui
