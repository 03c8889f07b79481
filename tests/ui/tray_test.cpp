// The tray driven through a recording host: tooltip, redraws, menu, notifications, stopping; and
// the icon by its pixels.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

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

// A point of the disc that no glyph reaches: the icon's colour.
Pixel disc_colour(const Image& image) { return at(image, 10, 32); }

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
  // Whether the calling thread is the tray's own: not the test's (which plays the host's loop),
  // and on Linux, where threads carry names, the one named "tray".
  bool on_the_tray_thread() const {
    if (std::this_thread::get_id() == test_thread) return false;
#if defined(__linux__)
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string(name) != "tray") return false;
#endif
    return true;
  }

  const std::thread::id test_thread = std::this_thread::get_id();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::atomic<int> opened{0}, backups{0}, toggles{0}, quits{0};
  std::atomic<bool> on_tray_thread{true};
  std::atomic<int> stops_seen_by_quit{-1};
  Tray tray{host,
            [this] {
              ++opened;
              if (!on_the_tray_thread()) on_tray_thread = false;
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
  EXPECT_EQ(disc_colour(host->images[0]), opaque(tone_colour("protected")));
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
  EXPECT_EQ(disc_colour(host->images.back()), opaque(tone_colour("attention")));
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
  EXPECT_EQ(disc_colour(host->images.back()), opaque(tone_colour("working")));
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

using Spots = std::vector<std::pair<int, int>>;

TEST(TrayIcon, PixelsOfEachTone) {
  // Per tone: its colour, pixels the glyph covers (white) and pixels inside the disc it leaves
  // alone (the tone's colour); any word that is not a tone draws as "paused".
  struct Case {
    const char* tone;
    Rgb colour;
    Spots glyph, bare;
  };
  const Spots check_glyph{{25, 39}, {40, 31}, {31, 45}, {20, 34}, {46, 22}};
  const Spots check_bare{{32, 32}, {26, 26}, {40, 44}};
  const Spots bars_glyph{{25, 32}, {38, 32}, {23, 20}, {41, 44}};
  const Spots bars_bare{{32, 32}, {32, 20}, {25, 17}, {25, 46}};
  const Case cases[] = {
      {"protected", {16, 124, 16}, check_glyph, check_bare},
      // Both arrows' bodies (below right, above left), both heads; the hub and the gaps between them.
      {"working", {15, 108, 189}, {{36, 45}, {27, 18}, {23, 42}, {22, 41}, {40, 21}, {41, 22}},
       {{32, 32}, {32, 38}, {18, 32}, {46, 32}}},
      // The bar's top, middle and foot, and the dot; the gap between them and either side of the bar.
      {"attention", {196, 89, 17}, {{32, 12}, {31, 26}, {31, 37}, {31, 46}}, {{31, 39}, {31, 40}, {24, 26}, {39, 26}}},
      {"paused", {120, 120, 120}, bars_glyph, bars_bare},
      {"sleeping", {120, 120, 120}, bars_glyph, bars_bare},
      {"", {120, 120, 120}, bars_glyph, bars_bare},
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
    for (auto [x, y] : c.glyph) EXPECT_EQ(at(image, x, y), white) << "glyph " << x << "," << y;
    for (auto [x, y] : c.bare) EXPECT_EQ(at(image, x, y), opaque(c.colour)) << "bare " << x << "," << y;
    // The disc just inside its top, left, right and bottom edges.
    for (auto [x, y] : {std::pair{32, 6}, {6, 32}, {57, 32}, {32, 57}})
      EXPECT_EQ(at(image, x, y), opaque(c.colour)) << x << "," << y;
    // Transparent around the disc: the corners, and just outside its edges.
    for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {8, 8}, {55, 55}, {32, 2}, {61, 32}})
      EXPECT_EQ(at(image, x, y), clear) << x << "," << y;
  }
}

TEST(TrayIcon, GlyphsDifferInShapeNotOnlyInColour) {
  // Told apart by someone who can't tell the colours: most of the white of any two icons lies in
  // only one of them.
  const char* tones[] = {"protected", "working", "attention", "paused"};
  auto white = [](const Image& image) {
    std::vector<bool> mask;
    for (std::size_t i = 0; i < image.rgba.size(); i += 4)
      mask.push_back(std::all_of(&image.rgba[i], &image.rgba[i] + 4, [](std::uint8_t v) { return v == 255; }));
    return mask;
  };
  for (std::size_t i = 0; i < std::size(tones); ++i) {
    for (std::size_t j = i + 1; j < std::size(tones); ++j) {
      const auto a = white(_icon_image(tones[i])), b = white(_icon_image(tones[j]));
      int only_one = 0, either = 0;
      for (std::size_t p = 0; p < a.size(); ++p) {
        only_one += a[p] != b[p];
        either += a[p] || b[p];
      }
      EXPECT_GT(either, 400) << tones[i] << " / " << tones[j];
      EXPECT_GT(2 * only_one, either) << tones[i] << " / " << tones[j] << ": " << only_one << " of " << either;
    }
  }
}

}  // namespace
}  // namespace vellowen::ui
