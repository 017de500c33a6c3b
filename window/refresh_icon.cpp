#include "window/refresh_icon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace window {
namespace {

constexpr int kSize = 30;
constexpr double kCentre = kSize / 2.0;
constexpr double kRingRadius = 9.0;
constexpr double kStrokeHalf = 1.7;
constexpr double kHeadHalf = 4.2;
// Where each arrowhead's wide end sits and how far round the ring its point reaches.
constexpr double kHeadBaseDeg = 124.0;
constexpr double kHeadSweepDeg = 32.0;
// Space between one arrow's point and the tail of the other arc.
constexpr double kGapDeg = 20.0;
constexpr unsigned char kGreen[3] = {0x0B, 0x80, 0x1E};

constexpr double kPi = std::numbers::pi;

struct Point {
  double x, y;
};

// Angles run anticlockwise as seen on screen, so y grows downwards here.
Point on_ring(double radius, double deg) {
  const double a = deg * kPi / 180.0;
  return {kCentre + radius * std::cos(a), kCentre - radius * std::sin(a)};
}

double cross(Point o, Point a, Point b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

bool in_triangle(Point p, const std::array<Point, 3>& t) {
  const double c0 = cross(t[0], t[1], p);
  const double c1 = cross(t[1], t[2], p);
  const double c2 = cross(t[2], t[0], p);
  return (c0 >= 0 && c1 >= 0 && c2 >= 0) || (c0 <= 0 && c1 <= 0 && c2 <= 0);
}

// Anticlockwise distance in degrees from `from` to `to`, in [0, 360).
double sweep(double from, double to) {
  const double s = std::fmod(to - from, 360.0);
  return s < 0 ? s + 360.0 : s;
}

struct Arrow {
  double tail_deg;  // where the arc starts
  double base_deg;  // where the arc meets the arrowhead
  std::array<Point, 3> head;
};

Arrow make_arrow(double base_deg) {
  const double tail = base_deg + kHeadSweepDeg + kGapDeg + 180.0;
  return {tail,
          base_deg,
          {on_ring(kRingRadius - kHeadHalf, base_deg), on_ring(kRingRadius + kHeadHalf, base_deg),
           on_ring(kRingRadius, base_deg + kHeadSweepDeg)}};
}

bool in_arrow(const Arrow& arrow, Point p) {
  const double dx = p.x - kCentre;
  const double dy = kCentre - p.y;
  const double r = std::hypot(dx, dy);
  if (std::abs(r - kRingRadius) <= kStrokeHalf) {
    const double deg = std::atan2(dy, dx) * 180.0 / kPi;
    // A sliver of overlap into the head hides the seam between arc and triangle.
    if (sweep(arrow.tail_deg, deg) <= sweep(arrow.tail_deg, arrow.base_deg) + 1.0) return true;
  }
  return in_triangle(p, arrow.head);
}

}  // namespace

wxImage refresh_image() {
  // The two arrows are the same shape half a turn apart.
  const std::array<Arrow, 2> arrows{make_arrow(kHeadBaseDeg), make_arrow(kHeadBaseDeg + 180.0)};

  wxImage image(kSize, kSize, false);
  image.InitAlpha();
  unsigned char* rgb = image.GetData();
  unsigned char* alpha = image.GetAlpha();
  // Coverage from a grid of samples per pixel gives the soft edges; a single flat colour
  // keeps the partly covered pixels from darkening into a fringe.
  constexpr int kSamples = 8;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int inside = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Point p{x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples};
          if (in_arrow(arrows[0], p) || in_arrow(arrows[1], p)) ++inside;
        }
      }
      const int i = y * kSize + x;
      std::copy(kGreen, kGreen + 3, rgb + 3 * i);
      alpha[i] = static_cast<unsigned char>((inside * 255 + kSamples * kSamples / 2) /
                                            (kSamples * kSamples));
    }
  }
  return image;
}

wxBitmap refresh_bitmap() { return wxBitmap(refresh_image()); }

}  // namespace window
