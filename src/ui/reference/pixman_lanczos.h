#pragma once

#include <QImage>

namespace nimbrel::ui::reference {

// pixman's separable-convolution filter with a Lanczos-3 sampling kernel and edge padding. Returns an image of
// the source's format (RGB32 or ARGB32_Premultiplied).
QImage pixman_lanczos(const QImage& src, int dst_w, int dst_h, int subsample_bits = 4);

// The same filter prepared once for one geometry, for measuring the resampling alone.
class PixmanLanczos {
  public:
    PixmanLanczos(const QImage& src, int dst_w, int dst_h, int subsample_bits = 4);
    ~PixmanLanczos();
    PixmanLanczos(const PixmanLanczos&) = delete;
    PixmanLanczos& operator=(const PixmanLanczos&) = delete;
    void run();
    const QImage& result() const { return dst_; }

  private:
    QImage src_;
    QImage dst_;
    void* src_image_ = nullptr;
    void* dst_image_ = nullptr;
};

}  // namespace nimbrel::ui::reference
