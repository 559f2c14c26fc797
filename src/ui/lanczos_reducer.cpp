/*
 * Resizes 32-bit images by convolving rows and columns with precomputed integer weights. make_axis
 * works out one weight table per axis when a reducer is built; `run` then applies the vertical
 * table into `mid_` and the horizontal one from there into the destination. Both passes use
 * scratch buffers owned by the object, so one reducer must not run on two threads at once.
 * `resize` respects this by keeping its reducers per thread.
 */
#include "lanczos_reducer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <tuple>

namespace nimbrel::ui {

namespace {

// A weight of 1.0 is stored as 16384, which leaves an int16 room for values up to almost 2.
constexpr int WEIGHT_BITS = 14;
// A full 255 becomes 255 * 16384 >> 8 = 16320, so `mid_` can hold the filter's overshoot in 16
// bits, negative values included.
constexpr int MID_SHIFT = 8;                            // vertical pass keeps 6 fractional bits
// The 6 bits kept by the first pass plus the 14 of the second weight are removed at the end.
constexpr int OUT_SHIFT = 2 * WEIGHT_BITS - MID_SHIFT;  // 20

double sinc(double x) {
    // The formula would divide zero by zero here; 1 is its limit.
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) {
    return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

}  // namespace

LanczosReducer::Axis LanczosReducer::make_axis(int src_len, int dst_len) {
    const double scale = static_cast<double>(src_len) / dst_len;
    // When shrinking, the kernel widens with the scale so that every source pixel contributes: 88
    // to 22 gives scale 4 and a reach of 12 source pixels to each side.
    const double stretch = std::max(1.0, scale);  // enlarging keeps the plain 3-lobe kernel
    const double support = 3.0 * stretch;

    // Per destination index: the first source index of its window and the normalised weights from there.
    std::vector<std::vector<double>> dense(dst_len);
    std::vector<int> lo(dst_len), hi(dst_len);
    int taps = 1;
    for (int i = 0; i < dst_len; ++i) {
        // Pixel centres sit at half positions: at scale 4, destination 0 is centred on 2.0,
        // between source pixels 1 and 2.
        const double centre = (i + 0.5) * scale;
        const int first = static_cast<int>(std::floor(centre - support)) - 1;
        const int last = static_cast<int>(std::ceil(centre + support)) + 1;
        const int base = std::clamp(first, 0, src_len - 1);
        std::vector<double> w(std::clamp(last, 0, src_len - 1) - base + 1, 0.0);
        double sum = 0.0;
        for (int x = first; x <= last; ++x) {
            const double v = lanczos3((x + 0.5 - centre) / stretch);
            if (v == 0.0) continue;
            // Positions outside the source add their weight to the nearest border pixel, which is
            // what repeats the edge. At scale 4, destination 0 piles the weights of -10 to -1 onto
            // pixel 0.
            w[std::clamp(x, 0, src_len - 1) - base] += v;
            sum += v;
        }
        int l = src_len, h = -1;
        for (int k = 0; k < static_cast<int>(w.size()); ++k) {
            if (sum != 0.0) w[k] /= sum;
            if (w[k] != 0.0) l = std::min(l, base + k), h = std::max(h, base + k);
        }
        std::vector<double> window;
        // With no usable weight, the source pixel under the centre is taken alone.
        if (h < 0) {
            l = h = std::clamp(static_cast<int>(centre), 0, src_len - 1);
            window = {1.0};
        } else {
            window.assign(w.begin() + (l - base), w.begin() + (h - base) + 1);
        }
        lo[i] = l;
        hi[i] = h;
        taps = std::max(taps, h - l + 1);
        dense[i] = std::move(window);
    }

    Axis axis;
    axis.taps = taps;
    axis.start.resize(dst_len);
    axis.weights.assign(static_cast<size_t>(dst_len) * taps, 0);
    for (int i = 0; i < dst_len; ++i) {
        // Every window is padded to `taps` entries, so one near the end slides back to stay inside
        // the source. With 10 source pixels, 6 taps and a window starting at 7, the start becomes
        // 4 and the first three weights are 0.
        const int start = std::max(0, std::min(lo[i], src_len - taps));
        axis.start[i] = start;
        std::int16_t* q = &axis.weights[static_cast<size_t>(i) * taps];
        // `biggest` marks the weight that absorbs the rounding error, where the change is
        // relatively smallest.
        int total = 0, biggest = 0;
        for (int t = 0; t < taps; ++t) {
            const int k = start + t - lo[i];
            const double v = k >= 0 && k <= hi[i] - lo[i] ? dense[i][k] : 0.0;
            q[t] = static_cast<std::int16_t>(std::lround(v * (1 << WEIGHT_BITS)));
            total += q[t];
            if (q[t] > q[biggest]) biggest = t;
        }
        // Rounding must not change the sum, or flat areas would drift by a level.
        q[biggest] = static_cast<std::int16_t>(q[biggest] + ((1 << WEIGHT_BITS) - total));
    }
    return axis;
}

// The tables are built from the clamped sizes, which works because the size members are declared
// before `x_` and `y_`.
LanczosReducer::LanczosReducer(int src_w, int src_h, int dst_w, int dst_h)
    : src_w_(std::max(1, src_w)),
      src_h_(std::max(1, src_h)),
      dst_w_(std::max(1, dst_w)),
      dst_h_(std::max(1, dst_h)),
      x_(make_axis(src_w_, dst_w_)),
      y_(make_axis(src_h_, dst_h_)) {}

void LanczosReducer::run(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                         std::ptrdiff_t dst_stride, int alpha_byte) {
    const int row_len = src_w_ * 4;
    // Both buffers keep their size between calls, so only the first run allocates.
    acc_.resize(row_len);
    mid_.resize(static_cast<size_t>(row_len) * dst_h_);

    // Vertical pass first: it runs over whole contiguous rows, which vectorises well, and it is the larger.
    for (int y = 0; y < dst_h_; ++y) {
        std::int32_t* acc = acc_.data();
        std::fill(acc, acc + row_len, 0);
        const std::int16_t* w = &y_.weights[static_cast<size_t>(y) * y_.taps];
        for (int t = 0; t < y_.taps; ++t) {
            const std::int32_t wt = w[t];
            // Padding and rounding produce zero weights; skipping one saves a pass over a whole
            // row.
            if (wt == 0) continue;
            const std::uint8_t* row = src + (y_.start[y] + t) * src_stride;
            for (int j = 0; j < row_len; ++j)
                acc[j] += wt * row[j];
        }
        std::int16_t* out = &mid_[static_cast<size_t>(y) * row_len];
        for (int j = 0; j < row_len; ++j)
            out[j] = static_cast<std::int16_t>((acc[j] + (1 << (MID_SHIFT - 1))) >> MID_SHIFT);
    }

    const int taps = x_.taps;
    for (int y = 0; y < dst_h_; ++y) {
        const std::int16_t* row = &mid_[static_cast<size_t>(y) * row_len];
        std::uint8_t* out = dst + y * dst_stride;
        for (int x = 0; x < dst_w_; ++x) {
            const std::int16_t* w = &x_.weights[static_cast<size_t>(x) * taps];
            const std::int16_t* p = row + x_.start[x] * 4;
            std::int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            for (int t = 0; t < taps; ++t) {
                const std::int32_t wt = w[t];
                a0 += wt * p[4 * t + 0];
                a1 += wt * p[4 * t + 1];
                a2 += wt * p[4 * t + 2];
                a3 += wt * p[4 * t + 3];
            }
            // Negative lobes can push a sum below 0 or above 255, so each channel is rounded and
            // clamped before it is narrowed to a byte.
            int v[4] = {a0, a1, a2, a3};
            for (int& c : v)
                c = std::clamp((c + (1 << (OUT_SHIFT - 1))) >> OUT_SHIFT, 0, 255);
            const int alpha = v[alpha_byte];
            std::uint8_t* px = out + 4 * x;
            for (int c = 0; c < 4; ++c)
                px[c] = static_cast<std::uint8_t>(c == alpha_byte ? alpha : std::min(v[c], alpha));
        }
    }
}

QImage LanczosReducer::run(const QImage& src) {
    QImage in = src;
    if (in.format() != QImage::Format_RGB32 && in.format() != QImage::Format_ARGB32_Premultiplied)
        in = in.convertToFormat(in.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    QImage out(dst_w_, dst_h_, in.format());
    if (in.width() != src_w_ || in.height() != src_h_ || out.isNull()) return out;
    // These formats store a pixel as a native 32-bit integer with alpha in the top byte, so its
    // offset depends on byte order.
    const int alpha_byte = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? 3 : 0;
    run(in.constBits(), in.bytesPerLine(), out.bits(), out.bytesPerLine(), alpha_byte);
    return out;
}

QImage LanczosReducer::resize(const QImage& src, int dst_w, int dst_h) {
    using Key = std::tuple<int, int, int, int>;
    // One cache per thread, since `run` writes to the reducer's buffers.
    thread_local std::map<Key, std::unique_ptr<LanczosReducer>> cache;
    const Key key{src.width(), src.height(), std::max(1, dst_w), std::max(1, dst_h)};
    auto it = cache.find(key);
    if (it == cache.end()) {
        // At 48 geometries the whole cache is dropped, which bounds memory when sizes keep
        // changing; those still in use are rebuilt on demand.
        if (cache.size() >= 48) cache.clear();
        it = cache.emplace(key, std::make_unique<LanczosReducer>(src.width(), src.height(), dst_w, dst_h)).first;
    }
    return it->second->run(src);
}

}  // namespace nimbrel::ui
