// Pictures the program draws itself, the same on every platform: an RGBA image, a small
// anti-aliased rasteriser of filled shapes (enough for the tray icon's disc and glyphs), and the
// image as PNG bytes for desktops that take icons as files.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vellowen::ui {

// A picture as 8-bit red, green, blue and alpha per pixel (not premultiplied), rows top down.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct Rgb {
  std::uint8_t red, green, blue;
  bool operator==(const Rgb&) const = default;
};

// Coordinates in pixels: x to the right, y down; pixel (i, j) covers [i, i+1) x [j, j+1), so a
// shape's edge at a whole number falls between two pixels.
struct Point {
  double x = 0, y = 0;
};

struct Disc {
  Point centre;
  double radius = 0;
};

// A thick segment with round ends: every point within `radius` of the segment a-b. A stroke of
// width w is a capsule of radius w / 2; consecutive capsules sharing an end make a round join.
struct Capsule {
  Point a, b;
  double radius = 0;
};

// A polygon given by its corners in order (either direction, convex or not, not crossing itself).
struct Polygon {
  std::vector<Point> corners;
};

// Part of a ring: the points between `inner` and `outer` radius whose angle lies from `from` to
// `to` degrees, measured from the x axis towards y (clockwise on screen) and `to` > `from`.
struct RingSector {
  Point centre;
  double inner = 0, outer = 0;
  double from = 0, to = 0;
};

using Shape = std::variant<Disc, Capsule, Polygon, RingSector>;

// A rectangle as a polygon.
Polygon rectangle(double left, double top, double right, double bottom);

// Whether a point lies inside a shape (edges count as inside).
bool contains(const Shape& shape, Point p);

// Shapes filled with one opaque colour; where they overlap they are one area, painted once.
struct Layer {
  Rgb colour;
  std::vector<Shape> shapes;
};

// A transparent width x height image with the layers painted in order, each over the ones before.
// Anti-aliased by 4 x 4 samples per pixel: a pixel's alpha is the share of its samples some layer
// covers, its colour the mean colour of those samples.
Image rasterise(int width, int height, const std::vector<Layer>& layers);

// The image as a PNG file's bytes: 8-bit RGBA, not interlaced, the pixel data in stored (not
// compressed) deflate blocks. Icon-sized images make small files either way.
std::string png_bytes(const Image& image);

}  // namespace vellowen::ui
