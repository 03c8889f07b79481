#include "vellowen/ui/image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vellowen::ui {
namespace {

constexpr int SAMPLES = 4;  // per pixel and axis

double squared(double v) { return v * v; }

bool inside(const Disc& d, Point p) {
  return squared(p.x - d.centre.x) + squared(p.y - d.centre.y) <= squared(d.radius);
}

bool inside(const Capsule& c, Point p) {
  // The distance to the nearest point of the segment.
  const double dx = c.b.x - c.a.x, dy = c.b.y - c.a.y;
  const double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? ((p.x - c.a.x) * dx + (p.y - c.a.y) * dy) / length2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return squared(p.x - (c.a.x + t * dx)) + squared(p.y - (c.a.y + t * dy)) <= squared(c.radius);
}

bool inside(const Polygon& polygon, Point p) {
  // Crossings of a ray towards +x: odd means inside. Each edge holds its lower end and not its
  // upper one, so a ray through a corner counts it once.
  const auto& c = polygon.corners;
  bool in = false;
  for (std::size_t i = 0, j = c.size() - 1; i < c.size(); j = i++) {
    if ((c[i].y > p.y) == (c[j].y > p.y)) continue;
    const double x = c[j].x + (p.y - c[j].y) * (c[i].x - c[j].x) / (c[i].y - c[j].y);
    if (p.x < x) in = !in;
  }
  return in;
}

bool inside(const RingSector& s, Point p) {
  const double dx = p.x - s.centre.x, dy = p.y - s.centre.y;
  const double r2 = dx * dx + dy * dy;
  if (r2 < squared(s.inner) || r2 > squared(s.outer)) return false;
  double angle = std::atan2(dy, dx) * 180.0 / std::numbers::pi;  // (-180, 180]
  // The first turn at or after `from`, so that a sector may run past 180 or start below -180.
  angle += 360.0 * std::ceil((s.from - angle) / 360.0);
  return angle <= s.to;
}

// CRC-32 as PNG chunks use it (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t adler32(const std::vector<std::uint8_t>& data) {
  constexpr std::uint32_t MOD = 65521;
  std::uint32_t a = 1, b = 0;
  for (const auto byte : data) {
    a = (a + byte) % MOD;
    b = (b + a) % MOD;
  }
  return (b << 16) | a;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(std::string& png, const char (&type)[5], const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  std::vector<std::uint8_t> chunk;
  put32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), body.begin(), body.end());
  put32(chunk, crc32(body.data(), body.size()));
  png.append(chunk.begin(), chunk.end());
}

}  // namespace

Polygon rectangle(double left, double top, double right, double bottom) {
  return {{{left, top}, {right, top}, {right, bottom}, {left, bottom}}};
}

bool contains(const Shape& shape, Point p) {
  return std::visit([p](const auto& s) { return inside(s, p); }, shape);
}

Image rasterise(int width, int height, const std::vector<Layer>& layers) {
  if (width < 0 || height < 0) throw std::invalid_argument("an image can't have a negative size");
  Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned covered = 0, red = 0, green = 0, blue = 0;
      for (int sy = 0; sy < SAMPLES; ++sy) {
        for (int sx = 0; sx < SAMPLES; ++sx) {
          const Point p{x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES};
          // The topmost layer that covers the sample gives its colour.
          for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
            const bool hit = std::any_of(layer->shapes.begin(), layer->shapes.end(),
                                         [p](const Shape& s) { return contains(s, p); });
            if (!hit) continue;
            ++covered;
            red += layer->colour.red;
            green += layer->colour.green;
            blue += layer->colour.blue;
            break;
          }
        }
      }
      if (covered == 0) continue;  // transparent black, as the image starts
      auto mean = [covered](unsigned sum) { return static_cast<std::uint8_t>((sum + covered / 2) / covered); };
      constexpr unsigned ALL = SAMPLES * SAMPLES;
      auto* out = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      out[0] = mean(red);
      out[1] = mean(green);
      out[2] = mean(blue);
      out[3] = static_cast<std::uint8_t>((covered * 255 + ALL / 2) / ALL);
    }
  }
  return image;
}

std::string png_bytes(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    throw std::invalid_argument("the image's size doesn't match its pixels");
  std::string png("\x89PNG\r\n\x1a\n", 8);

  std::vector<std::uint8_t> header;
  put32(header, static_cast<std::uint32_t>(image.width));
  put32(header, static_cast<std::uint32_t>(image.height));
  // 8 bits per channel, colour type 6 (RGBA), deflate, adaptive filtering, no interlace.
  header.insert(header.end(), {8, 6, 0, 0, 0});
  put_chunk(png, "IHDR", header);

  // Each row after the filter type 0 (the bytes as they are).
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  std::vector<std::uint8_t> raw;
  raw.reserve((row_bytes + 1) * image.height);
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);
    const auto* row = image.rgba.data() + y * row_bytes;
    raw.insert(raw.end(), row, row + row_bytes);
  }

  // A zlib stream (deflate with a 32K window, no dictionary) of stored blocks of at most 65535
  // bytes each, the last one marked final, then the Adler-32 of the raw data.
  std::vector<std::uint8_t> zlib{0x78, 0x01};
  constexpr std::size_t BLOCK = 65535;
  for (std::size_t at = 0; at < raw.size(); at += BLOCK) {
    const auto length = static_cast<std::uint16_t>(std::min(BLOCK, raw.size() - at));
    const bool last = at + length == raw.size();
    zlib.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
    const auto check = static_cast<std::uint16_t>(~length);  // NLEN, the length's complement
    for (const std::uint16_t v : {length, check}) {
      zlib.push_back(static_cast<std::uint8_t>(v));
      zlib.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    zlib.insert(zlib.end(), raw.begin() + at, raw.begin() + at + length);
  }
  put32(zlib, adler32(raw));
  put_chunk(png, "IDAT", zlib);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace vellowen::ui
