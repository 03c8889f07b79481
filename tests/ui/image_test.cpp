// The rasteriser by the area each kind of shape fills and by its edge pixels, and the PNG bytes
// read back by an independent decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#if VELLOWEN_TEST_CAIRO
#include <cairo.h>
#endif

#include "vellowen/ui/image.h"

namespace vellowen::ui {
namespace {

constexpr Rgb RED{200, 30, 40};
constexpr Rgb BLUE{10, 20, 250};

const std::uint8_t* pixel(const Image& image, int x, int y) { return &image.rgba[(y * image.width + x) * 4]; }

// The area the image covers in square pixels: its alpha summed.
double covered_area(const Image& image) {
  double sum = 0;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) sum += image.rgba[i] / 255.0;
  return sum;
}

TEST(Rasterise, EachShapeFillsItsArea) {
  constexpr double PI = std::numbers::pi;
  struct Case {
    const char* name;
    Shape shape;
    double area, edge;  // the shape's area and the length of its outline
  };
  const double ring = 14 * 14 - 6 * 6;  // r² - r² of the rings below
  const double sector = 100.0 / 360;     // the share of a turn the 100-degree sectors take
  const std::vector<Point> ell{{4, 4}, {34, 4}, {34, 12}, {14, 12}, {14, 34}, {4, 34}};
  const Case cases[] = {
      {"disc", Disc{{20, 21}, 10}, PI * 100, 2 * PI * 10},
      {"capsule", Capsule{{8, 30}, {30, 8}, 3}, std::hypot(22, 22) * 6 + PI * 9, 2 * std::hypot(22, 22) + 6 * PI},
      {"rectangle off the grid", rectangle(3.5, 2.25, 13.25, 7.75), 9.75 * 5.5, 2 * (9.75 + 5.5)},
      {"triangle", Polygon{{{5, 5}, {35, 5}, {5, 25}}}, 30 * 20 / 2.0, 30 + 20 + std::hypot(30, 20)},
      // An L, corners clockwise on screen, then the same counter-clockwise: concave either way.
      {"concave polygon", Polygon{ell}, 30 * 8 + 10 * 22, 120},
      {"concave polygon reversed", Polygon{{ell.rbegin(), ell.rend()}}, 30 * 8 + 10 * 22, 120},
      {"ring sector", RingSector{{20, 20}, 6, 14, -45, 225}, 0.75 * PI * ring, 0.75 * 2 * PI * 20 + 16},
      // Across the half turn where the angle's sign flips, and given below -180.
      {"ring sector across 180", RingSector{{20, 20}, 6, 14, 150, 250}, sector * PI * ring, sector * 2 * PI * 20 + 16},
      {"ring sector from below -180", RingSector{{20, 20}, 6, 14, -210, -110}, sector * PI * ring, sector * 2 * PI * 20 + 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = rasterise(40, 40, {{RED, {c.shape}}});
    ASSERT_EQ(image.rgba.size(), 40u * 40u * 4u);
    // 4 x 4 samples place an edge within a tenth of a pixel (worst on diagonals, whose samples
    // line up): the area is off by at most that much along the outline.
    EXPECT_NEAR(covered_area(image), c.area, 0.1 * c.edge);
  }
}

TEST(Rasterise, EdgesAreBlendedAndLayersPaintInOrder) {
  // Half a pixel of red, then blue over the lower half of the image.
  const auto half = rasterise(3, 2, {{RED, {rectangle(0, 0, 1.5, 2)}}});
  EXPECT_EQ(pixel(half, 0, 0)[3], 255);
  EXPECT_EQ(pixel(half, 1, 1)[3], 128);
  EXPECT_EQ(std::memcmp(pixel(half, 1, 1), pixel(half, 0, 0), 3), 0) << "colour stays unpremultiplied";
  EXPECT_EQ(pixel(half, 2, 0)[3], 0);

  // Overlapping shapes of one layer are painted once; a later layer covers an earlier one, and a
  // pixel shared between them takes the mean of its samples.
  const auto layered = rasterise(4, 1, {{RED, {rectangle(0, 0, 3, 1), rectangle(0, 0, 2, 1)}},
                                        {BLUE, {rectangle(1.5, 0, 4, 1)}}});
  const std::uint8_t expected[4][4] = {
      {200, 30, 40, 255}, {105, 25, 145, 255}, {10, 20, 250, 255}, {10, 20, 250, 255}};
  for (int x = 0; x < 4; ++x)
    EXPECT_EQ(std::memcmp(pixel(layered, x, 0), expected[x], 4), 0)
        << x << ": " << int(pixel(layered, x, 0)[0]) << "," << int(pixel(layered, x, 0)[1]) << ","
        << int(pixel(layered, x, 0)[2]) << "," << int(pixel(layered, x, 0)[3]);
}

#if VELLOWEN_TEST_CAIRO
// Cairo (through libpng) reads the file: chunk checksums, the zlib stream and its Adler-32 are
// checked by code that is not ours.
TEST(Png, DecoderReadsBackEveryPixel) {
  // The icon's size, and one whose pixel data needs more than one stored block.
  for (auto [width, height] : {std::pair{64, 64}, {150, 120}}) {
    SCOPED_TRACE(width);
    Image image{width, height, std::vector<std::uint8_t>(width * height * 4)};
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        auto* p = &image.rgba[(y * width + x) * 4];
        p[0] = static_cast<std::uint8_t>(x * 7);
        p[1] = static_cast<std::uint8_t>(y * 5);
        p[2] = static_cast<std::uint8_t>(x ^ y);
        p[3] = static_cast<std::uint8_t>((x + 3 * y) % 5 == 0 ? 0 : x * 3 + y);
      }
    }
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
    ASSERT_EQ(cairo_image_surface_get_width(decoded), width);
    ASSERT_EQ(cairo_image_surface_get_height(decoded), height);
    const auto* data = cairo_image_surface_get_data(decoded);
    const int stride = cairo_image_surface_get_stride(decoded);
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Cairo keeps premultiplied ARGB in one native word, rounded to nearest.
        const auto* p = &image.rgba[(y * width + x) * 4];
        const unsigned a = p[3];
        auto premultiply = [a](unsigned c) { return (c * a + 127) / 255; };
        const std::uint32_t expected =
            (a << 24) | (premultiply(p[0]) << 16) | (premultiply(p[1]) << 8) | premultiply(p[2]);
        std::uint32_t word;
        std::memcpy(&word, data + y * stride + x * 4, 4);
        if (word != expected && ++wrong <= 5)
          ADD_FAILURE() << x << "," << y << ": " << std::hex << word << " != " << expected;
      }
    }
    EXPECT_EQ(wrong, 0);
    cairo_surface_destroy(decoded);
  }
}
#endif

TEST(Png, RefusesAnImageWhosePixelsDoNotMatchItsSize) {
  EXPECT_THROW(png_bytes(Image{2, 2, std::vector<std::uint8_t>(15)}), std::invalid_argument);
  EXPECT_THROW(png_bytes(Image{}), std::invalid_argument);
}

}  // namespace
}  // namespace vellowen::ui
