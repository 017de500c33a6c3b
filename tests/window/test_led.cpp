/*
 * Compares the lamp and refresh pictures with expected colours and shapes, then checks that the
 * LED control shows the right one. The picture tests call a drawing function, take the wxImage it
 * returns and sample pixels by their distance or angle from the centre, with expected lamp colours
 * taken from one table. The control tests build LEDs on a frame that their fixture creates and
 * destroys around each test, and compare the control's bitmap with the same drawing functions. A
 * wrong drawing therefore shows in the first group, and a wrong choice of picture in the second.
 */
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/image.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include "window/gui_test_support.h"
#include "window/led.h"
#include "window/led_images.h"
#include "window/refresh_icon.h"

namespace {

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
  // Serves as the brightness measure: 0 for black up to 765 for white.
  int sum() const { return r + g + b; }
  int channel(int i) const { return i == 0 ? r : i == 1 ? g : b; }
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

Rgb pixel(const wxImage& image, int x, int y) {
  return {image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)};
}

// Unpacks red from the highest of the three bytes: 0x14C814 becomes rgb(20,200,20).
Rgb hex(unsigned v) { return {int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF}; }

// Takes the worst channel, not an average, so a tolerance holds for red, green and blue
// separately.
int max_channel_difference(Rgb a, Rgb b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

constexpr int kRed = 0;
constexpr int kGreen = 1;

struct Lamp {
  const char* name;
  wxImage (*draw)();
  Rgb body;
  Rgb highlight;
  // Index for Rgb::channel, so it must be kRed or kGreen as long as the lamps have these colours.
  int dominant;
};

// The order counts: the test of the off shades picks its pairs by index, 0 with 1 and 2 with 3, so
// an on row must stay directly before its off row.
const std::array<Lamp, 4> kLamps{{
    {"green on", window::led_green_on, hex(0x14C814), hex(0x4AD44A), kGreen},
    {"green off", window::led_green_off, hex(0x0A3C0A), hex(0x426942), kGreen},
    {"red on", window::led_red_on, hex(0xC81414), hex(0xD44A4A), kRed},
    {"red off", window::led_red_off, hex(0x3C0A0A), hex(0x694242), kRed},
}};

// Measures from the middle of the pixel, hence the 0.5, to the middle of a 16 by 16 picture, which
// lies on the corner between pixels 7 and 8. Pixel (7,7) is about 0.71 away and pixel (0,7) about
// 7.52.
double distance_from_lamp_centre(int x, int y) { return std::hypot(x + 0.5 - 8.0, y + 0.5 - 8.0); }

TEST(LedImages, AreDiscsWithTransparentCornersAndOpaqueMiddle) {
  for (const Lamp& lamp : kLamps) {
    SCOPED_TRACE(lamp.name);
    const wxImage image = lamp.draw();
    ASSERT_TRUE(image.IsOk());
    ASSERT_EQ(image.GetWidth(), 16);
    ASSERT_EQ(image.GetHeight(), 16);
    ASSERT_TRUE(image.HasAlpha());
    for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}, {1, 1}, {14, 14}}) {
      EXPECT_EQ(image.GetAlpha(x, y), 0) << "corner " << x << "," << y;
    }
    int partly_transparent = 0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const double d = distance_from_lamp_centre(x, y);
        // Distances between 7.0 and 8.8 are left unchecked here because the soft edge lies there
        // and may have any alpha.
        if (d <= 7.0) {
          EXPECT_EQ(image.GetAlpha(x, y), 255) << "inside at " << x << "," << y;
        } else if (d >= 8.8) {
          EXPECT_EQ(image.GetAlpha(x, y), 0) << "outside at " << x << "," << y;
        }
        const int a = image.GetAlpha(x, y);
        if (a > 0 && a < 255) ++partly_transparent;
      }
    }
    // The soft outer edge: a hard-edged disc would have none.
    EXPECT_GE(partly_transparent, 12);
  }
}

TEST(LedImages, LayersRunFromBlackRimThroughDarkRingToBody) {
  for (const Lamp& lamp : kLamps) {
    SCOPED_TRACE(lamp.name);
    const wxImage image = lamp.draw();
    int rim_pixels = 0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const double d = distance_from_lamp_centre(x, y);
        // Fully transparent pixels are skipped, as their stored colour is never seen. A sum of 30
        // allows an average of 10 for each channel, which still looks black.
        if (d >= 6.9 && image.GetAlpha(x, y) > 0) {
          ++rim_pixels;
          EXPECT_LE(pixel(image, x, y).sum(), 30) << "rim not black at " << x << "," << y;
        }
      }
    }
    // Without a minimum count the loop would also pass for a picture that has no rim at all.
    EXPECT_GE(rim_pixels, 40);

    // The dark ring is a third of the body colour in whole numbers: rgb(20,200,20) gives
    // rgb(6,66,6). The probes below lie about 6.5 from the centre, just inside the rim, and the
    // tolerance of 2 absorbs rounding.
    const Rgb shade{lamp.body.r / 3, lamp.body.g / 3, lamp.body.b / 3};
    for (auto [x, y] : {std::pair{1, 7}, {14, 8}, {7, 1}, {8, 14}}) {
      EXPECT_LE(max_channel_difference(pixel(image, x, y), shade), 2)
          << "dark ring at " << x << "," << y << " is " << pixel(image, x, y);
    }
    // The lower middle, away from the gloss, is the plain body colour.
    for (auto [x, y] : {std::pair{7, 11}, {8, 11}, {7, 12}, {5, 10}, {10, 10}}) {
      EXPECT_EQ(pixel(image, x, y), lamp.body) << "body at " << x << "," << y;
    }
  }
}

TEST(LedImages, BrightestPixelIsTheHighlightInTheUpperPart) {
  for (const Lamp& lamp : kLamps) {
    SCOPED_TRACE(lamp.name);
    const wxImage image = lamp.draw();
    int best_x = -1, best_y = -1, best = -1;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        // The strict comparison keeps the first of equally bright pixels, so best_y is the topmost
        // row in which the highest brightness occurs.
        if (image.GetAlpha(x, y) == 255 && pixel(image, x, y).sum() > best) {
          best = pixel(image, x, y).sum();
          best_x = x;
          best_y = y;
        }
      }
    }
    // Still -1 if no pixel was opaque; stopping here keeps the next line from reading outside the
    // image.
    ASSERT_GE(best_x, 0);
    EXPECT_EQ(pixel(image, best_x, best_y), lamp.highlight);
    EXPECT_GE(best_y, 2) << "the gloss sits below the rim";
    EXPECT_LT(best_y, 7) << "the gloss sits in the upper part";
    EXPECT_GT(lamp.highlight.sum(), lamp.body.sum());
  }
}

TEST(LedImages, OffIsADarkerShadeOfTheSameColourNotGrey) {
  // Pairs of (on, off) from the lamp table.
  for (auto [on_index, off_index] : {std::pair{0, 1}, {2, 3}}) {
    const Lamp& on = kLamps[on_index];
    const Lamp& off = kLamps[off_index];
    SCOPED_TRACE(off.name);
    const wxImage on_image = on.draw();
    const wxImage off_image = off.draw();
    long on_total = 0, off_total = 0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        // The off picture's alpha selects the pixels for both totals, so the sums cover the same
        // area and can be compared.
        if (off_image.GetAlpha(x, y) != 255) continue;
        on_total += pixel(on_image, x, y).sum();
        off_total += pixel(off_image, x, y).sum();
      }
    }
    EXPECT_LT(off_total * 2, on_total) << "off should be much darker than on";
    const int d = off.dominant;
    // Grey would have all three channels alike.
    const Rgb body = pixel(off_image, 7, 11);
    for (int c = 0; c < 3; ++c) {
      if (c != d) {
        // For the green off body, rgb(10,60,10), this asks 60 >= 40 against red and against blue.
        EXPECT_GE(body.channel(d), body.channel(c) + 30) << body;
      }
    }
  }
}

TEST(LedImages, EachLampShowsItsOwnColourOverall) {
  for (const Lamp& lamp : kLamps) {
    SCOPED_TRACE(lamp.name);
    const wxImage image = lamp.draw();
    // Summing over the opaque area, rim and gloss included, tests the impression of the whole lamp
    // where other tests look at single points.
    std::array<long, 3> channels{};
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        if (image.GetAlpha(x, y) != 255) continue;
        for (int c = 0; c < 3; ++c) channels[c] += pixel(image, x, y).channel(c);
      }
    }
    const int d = lamp.dominant;
    for (int c = 0; c < 3; ++c) {
      if (c != d) {
        EXPECT_GT(channels[d], 2 * channels[c]) << "channel " << c;
      }
    }
  }
}

// Probes of the refresh picture in ring coordinates: angles anticlockwise from the right.
constexpr double kRing = 9.0;

// Image rows grow downwards, so the sine is subtracted to make angles run anticlockwise. The floor
// picks the pixel that contains the point: radius 9 at 20 degrees is (23.46, 11.92), which is
// pixel (23,11).
wxPoint ring_pixel(double radius, double deg) {
  const double a = deg * std::numbers::pi / 180.0;
  return {int(std::floor(15.0 + radius * std::cos(a))),
          int(std::floor(15.0 - radius * std::sin(a)))};
}

TEST(RefreshImage, IsAGreenRingOnATransparentGround) {
  const wxImage image = window::refresh_image();
  ASSERT_TRUE(image.IsOk());
  ASSERT_EQ(image.GetWidth(), 30);
  ASSERT_EQ(image.GetHeight(), 30);
  ASSERT_TRUE(image.HasAlpha());
  // The four corners lie outside the ring, and the four pixels around the centre show that it is
  // hollow.
  for (auto [x, y] :
       {std::pair{0, 0}, {29, 0}, {0, 29}, {29, 29}, {14, 14}, {15, 15}, {14, 15}, {15, 14}}) {
    EXPECT_EQ(image.GetAlpha(x, y), 0) << x << "," << y;
  }
  // These angles keep clear of the arrowheads and gaps probed in the next test; the last three are
  // the first three turned by 180 degrees.
  for (double deg : {20.0, 60.0, 100.0, 200.0, 240.0, 280.0}) {
    const wxPoint p = ring_pixel(kRing, deg);
    EXPECT_EQ(image.GetAlpha(p.x, p.y), 255) << "ring at " << deg;
    EXPECT_LE(max_channel_difference(pixel(image, p.x, p.y), hex(0x0B801E)), 8)
        << "ring at " << deg << " is " << pixel(image, p.x, p.y);
  }
  int soft = 0;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 30; ++x) {
      if (image.GetAlpha(x, y) > 0 && image.GetAlpha(x, y) < 255) ++soft;
    }
  }
  EXPECT_GE(soft, 30) << "edges should be anti-aliased";
}

TEST(RefreshImage, ArrowheadsAtUpperLeftAndLowerRightPointAnticlockwise) {
  const wxImage image = window::refresh_image();
  struct Probe {
    double radius, deg;
    bool filled;
    const char* what;
  };
  // Outside the stroke, only an arrowhead can fill a pixel; its wide end trails
  // clockwise and the gap to the other arc opens anticlockwise of its point.
  const Probe upper_left[] = {
      {11.5, 132.0, true, "outer side of the head"},
      {6.5, 132.0, true, "inner side of the head"},
      {11.5, 112.0, false, "plain arc just clockwise of the head"},
      {kRing, 112.0, true, "arc leading into the head"},
      {kRing, 166.0, false, "gap anticlockwise of the point"},
      {11.5, 45.0, false, "plain arc at the upper right"},
  };
  // Adding half a turn reuses the same probes for the second arrowhead: 132 degrees becomes 312.
  for (double turn : {0.0, 180.0}) {
    SCOPED_TRACE(turn == 0.0 ? "upper left" : "lower right");
    for (const Probe& probe : upper_left) {
      const wxPoint p = ring_pixel(probe.radius, probe.deg + turn);
      // A probed pixel may touch a soft edge, so filled means at least about half opaque and empty
      // means nearly transparent, rather than exactly 255 and 0.
      if (probe.filled) {
        EXPECT_GE(image.GetAlpha(p.x, p.y), 128) << probe.what;
      } else {
        EXPECT_LE(image.GetAlpha(p.x, p.y), 32) << probe.what;
      }
    }
  }
}

TEST(RefreshImage, LooksTheSameTurnedHalfWay) {
  const wxImage image = window::refresh_image();
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 30; ++x) {
      // Mirroring both axes is a half turn: (3,5) is compared with (26,24). One step of alpha is
      // allowed for rounding.
      ASSERT_NEAR(image.GetAlpha(x, y), image.GetAlpha(29 - x, 29 - y), 1) << x << "," << y;
    }
  }
}

TEST(RefreshImage, BitmapKeepsSizeAndTransparency) {
  const wxBitmap bitmap = window::refresh_bitmap();
  ASSERT_TRUE(bitmap.IsOk());
  EXPECT_EQ(bitmap.GetSize(), wxSize(30, 30));
  const wxImage back = bitmap.ConvertToImage();
  ASSERT_TRUE(back.HasAlpha());
  EXPECT_EQ(back.GetAlpha(0, 0), 0);
  // The top of the ring, pixel (15,6), shows that full opacity survives the conversion as well as
  // the transparent corner does.
  const wxPoint p = ring_pixel(kRing, 90.0);
  EXPECT_EQ(back.GetAlpha(p.x, p.y), 255);
}

// How many pixels of the control's current picture differ from `expected`. Colour is only
// compared where the pixel is opaque: bitmaps may store partly transparent pixels
// premultiplied, which rounds their colour.
int picture_mismatches(window::LED& led, const wxImage& expected) {
  const wxImage shown = led.GetBitmap().ConvertToImage();
  // Pictures that cannot be compared give -1, which fails both kinds of caller: those that expect
  // 0 and the one that expects more than 100.
  if (!shown.IsOk() || shown.GetSize() != expected.GetSize() || !shown.HasAlpha()) return -1;
  int mismatches = 0;
  for (int y = 0; y < expected.GetHeight(); ++y) {
    for (int x = 0; x < expected.GetWidth(); ++x) {
      const int a = expected.GetAlpha(x, y);
      bool same = std::abs(shown.GetAlpha(x, y) - a) <= 1;
      if (a == 255) same = same && pixel(shown, x, y) == pixel(expected, x, y);
      if (!same) ++mismatches;
    }
  }
  return mismatches;
}

class LedControl : public ::testing::Test {
 protected:
  // The frame is the parent of the LEDs under test and is created anew for each test.
  void SetUp() override { frame_ = new wxFrame(nullptr, wxID_ANY, "lamp"); }
  void TearDown() override {
    // Destroying a top-level window only queues it for deletion, which happens in idle time.
    // Pumping until it has left the queue keeps the frame from living on into the next test.
    frame_->Destroy();
    EXPECT_TRUE(guitest::pump_until([this] {
      wxTheApp->ProcessIdle();
      return !wxTheApp->IsScheduledForDestruction(frame_);
    }));
  }
  wxFrame* frame_ = nullptr;
};

TEST_F(LedControl, ShowsOffAtFirstThenFollowsTheState) {
  // The last three rows hold values that are neither colour constant; they must show the green
  // pictures.
  const struct {
    int color;
    wxImage (*on)();
    wxImage (*off)();
  } cases[] = {
      {window::LED_COLOR_GREEN, window::led_green_on, window::led_green_off},
      {window::LED_COLOR_RED, window::led_red_on, window::led_red_off},
      {0, window::led_green_on, window::led_green_off},
      {3, window::led_green_on, window::led_green_off},
      {-1, window::led_green_on, window::led_green_off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("colour value " + std::to_string(c.color));
    auto* led = new window::LED(frame_, wxID_ANY, c.color);
    const wxImage on = c.on();
    const wxImage off = c.off();
    // Otherwise "shows the on picture" could hold for either picture.
    ASSERT_GT(picture_mismatches(*led, on), 100);

    EXPECT_FALSE(led->GetState());
    EXPECT_EQ(picture_mismatches(*led, off), 0);

    // Each state given twice: a repeat must leave the same picture.
    for (const bool state : {true, true, false, false}) {
      SCOPED_TRACE(state ? "on" : "off");
      led->SetState(state);
      EXPECT_EQ(led->GetState(), state);
      EXPECT_EQ(picture_mismatches(*led, state ? on : off), 0);
    }
    // A child window is deleted at once, so the frame holds one LED at a time.
    led->Destroy();
  }
}

TEST_F(LedControl, IsLampSizedAndKeepsBothPictures) {
  // Made without a colour argument, so the green check at the end also covers the default. Both
  // LEDs live on the stack and go before TearDown destroys the frame; a child's destructor takes
  // it off its parent's list, so it is not deleted twice.
  window::LED led_green(frame_);
  window::LED led_red(frame_, wxID_ANY, window::LED_COLOR_RED);
  for (window::LED* led : {&led_green, &led_red}) {
    EXPECT_EQ(led->GetMinSize(), wxSize(16, 16));
    EXPECT_EQ(led->GetSize(), wxSize(16, 16));
    ASSERT_TRUE(led->ledOn.IsOk());
    ASSERT_TRUE(led->ledOff.IsOk());
    EXPECT_EQ(led->ledOn.GetSize(), wxSize(16, 16));
    EXPECT_EQ(led->ledOff.GetSize(), wxSize(16, 16));
  }
  const wxImage green_on = led_green.ledOn.ConvertToImage();
  const wxImage red_on = led_red.ledOn.ConvertToImage();
  // Pixel (7,11) is one of the plain body points of the picture tests, away from gloss and rim.
  EXPECT_GT(green_on.GetGreen(7, 11), green_on.GetRed(7, 11));
  EXPECT_GT(red_on.GetRed(7, 11), red_on.GetGreen(7, 11));
}

}  // namespace
