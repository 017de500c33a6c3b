#include "window/led_images.h"

#include <algorithm>
#include <cmath>

namespace window {
namespace {

constexpr int kSize = 16;
constexpr double kCentre = kSize / 2.0;
constexpr double kRadius = kSize / 2.0;

struct Rgb {
  double r, g, b;
};

constexpr Rgb rgb(unsigned value) {
  return {double((value >> 16) & 0xFF), double((value >> 8) & 0xFF), double(value & 0xFF)};
}

Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

double smoothstep(double edge0, double edge1, double x) {
  const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

unsigned char to_byte(double v) {
  return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 255.0)));
}

// Fraction of the pixel inside the disc; sampling a grid gives the rim a soft outer edge
// instead of the staircase a plain inside/outside test would leave at this small size.
double disc_coverage(int x, int y) {
  constexpr int kSamples = 8;
  int inside = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const double px = x + (sx + 0.5) / kSamples - kCentre;
      const double py = y + (sy + 0.5) / kSamples - kCentre;
      if (px * px + py * py <= kRadius * kRadius) ++inside;
    }
  }
  return double(inside) / (kSamples * kSamples);
}

wxImage draw_lamp(unsigned body_hex, unsigned highlight_hex) {
  const Rgb body = rgb(body_hex);
  const Rgb highlight = rgb(highlight_hex);
  // A ring of the body colour at a third of its brightness gives the lamp depth without
  // turning an off lamp grey.
  const Rgb shade{body.r / 3.0, body.g / 3.0, body.b / 3.0};
  const Rgb black{0.0, 0.0, 0.0};

  wxImage image(kSize, kSize, false);
  image.InitAlpha();
  unsigned char* rgb_out = image.GetData();
  unsigned char* alpha_out = image.GetAlpha();
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const double dx = x + 0.5 - kCentre;
      const double dy = y + 0.5 - kCentre;
      const double d = std::hypot(dx, dy);

      // The gloss sits above the middle, as if lit from above; a flat plateau in its
      // middle keeps at least one pixel at the exact highlight colour.
      const double gx = dx / 4.2;
      const double gy = (y + 0.5 - 4.5) / 2.1;
      const double gloss = 1.0 - smoothstep(0.3, 1.0, std::hypot(gx, gy));

      Rgb c = mix(body, highlight, gloss);
      c = mix(c, shade, smoothstep(5.3, 6.1, d));
      c = mix(c, black, smoothstep(6.6, 7.0, d));

      const int i = y * kSize + x;
      rgb_out[3 * i + 0] = to_byte(c.r);
      rgb_out[3 * i + 1] = to_byte(c.g);
      rgb_out[3 * i + 2] = to_byte(c.b);
      alpha_out[i] = to_byte(255.0 * disc_coverage(x, y));
    }
  }
  return image;
}

}  // namespace

wxImage led_green_on() { return draw_lamp(0x14C814, 0x4AD44A); }
wxImage led_green_off() { return draw_lamp(0x0A3C0A, 0x426942); }
wxImage led_red_on() { return draw_lamp(0xC81414, 0xD44A4A); }
wxImage led_red_off() { return draw_lamp(0x3C0A0A, 0x694242); }

}  // namespace window
