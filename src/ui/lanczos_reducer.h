#pragma once

#include <QImage>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel::ui {

// Lanczos-3 resampling of premultiplied 32-bit pixels as two separable passes (vertical, then horizontal)
// with fixed-point weights computed once per geometry. Edges repeat the border pixel. The gauge redraws 25
// times a second during a measurement, so the per-frame cost is only the two convolutions.
class LanczosReducer {
  public:
    LanczosReducer(int src_w, int src_h, int dst_w, int dst_h);

    int src_width() const { return src_w_; }
    int src_height() const { return src_h_; }
    int dst_width() const { return dst_w_; }
    int dst_height() const { return dst_h_; }

    // `alpha_byte` is the byte offset of alpha inside a pixel; colour channels are kept at or below it so the
    // result stays valid premultiplied data.
    void run(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst, std::ptrdiff_t dst_stride,
             int alpha_byte);

    // Accepts any format; returns ARGB32_Premultiplied (RGB32 stays RGB32).
    QImage run(const QImage& src);

    // Resizes with a reducer taken from a small per-thread cache of geometries.
    static QImage resize(const QImage& src, int dst_w, int dst_h);

  private:
    struct Axis {
        int taps = 0;
        std::vector<int> start;
        std::vector<std::int16_t> weights;  // taps per destination index, 14 fractional bits
    };
    static Axis make_axis(int src_len, int dst_len);

    int src_w_, src_h_, dst_w_, dst_h_;
    Axis x_, y_;
    std::vector<std::int32_t> acc_;
    std::vector<std::int16_t> mid_;
};

}  // namespace nimbrel::ui
