/*
 * Resamples a QImage through pixman with a Lanczos-3 kernel. The constructor does all the setup,
 * so run() performs only the composite and can be timed alone. The pixman images work directly on
 * the pixel buffers of src_ and dst_, which therefore have to live as long as the handles do.
 */
#include "pixman_lanczos.h"

#include <pixman.h>

#include <cstdlib>

namespace nimbrel::ui::reference {

PixmanLanczos::PixmanLanczos(const QImage& src, int dst_w, int dst_h, int subsample_bits) {
    const bool opaque = src.format() == QImage::Format_RGB32;
    // pixman's a8r8g8b8 expects premultiplied alpha, so any format but RGB32 is converted to that.
    src_ = src.convertToFormat(opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    dst_ = QImage(dst_w, dst_h, src_.format());
    dst_.fill(0);
    const pixman_format_code_t fmt = opaque ? PIXMAN_x8r8g8b8 : PIXMAN_a8r8g8b8;
    auto* s = pixman_image_create_bits(fmt, src_.width(), src_.height(), reinterpret_cast<uint32_t*>(src_.bits()),
                                       static_cast<int>(src_.bytesPerLine()));
    auto* d = pixman_image_create_bits(fmt, dst_w, dst_h, reinterpret_cast<uint32_t*>(dst_.bits()),
                                       static_cast<int>(dst_.bytesPerLine()));
    // Source over destination, because pixman's transform maps destination pixels back to the
    // source: 300 px reduced to 100 gives 3.0.
    const double sx = static_cast<double>(src_.width()) / dst_w, sy = static_cast<double>(src_.height()) / dst_h;
    pixman_transform_t t;
    pixman_transform_init_scale(&t, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    pixman_image_set_transform(s, &t);
    int n = 0;
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &n, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE,
        PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_LANCZOS3, subsample_bits, subsample_bits);
    pixman_image_set_filter(s, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n);
    // pixman_image_set_filter has taken its own copy of the parameters, so the array is released
    // here.
    std::free(params);
    pixman_image_set_repeat(s, PIXMAN_REPEAT_PAD);
    src_image_ = s;
    dst_image_ = d;
}

PixmanLanczos::~PixmanLanczos() {
    pixman_image_unref(static_cast<pixman_image_t*>(src_image_));
    pixman_image_unref(static_cast<pixman_image_t*>(dst_image_));
}

void PixmanLanczos::run() {
    pixman_image_composite32(PIXMAN_OP_SRC, static_cast<pixman_image_t*>(src_image_), nullptr,
                             static_cast<pixman_image_t*>(dst_image_), 0, 0, 0, 0, 0, 0, dst_.width(), dst_.height());
}

// The returned QImage shares the pixel data by reference count, so it outlives the local filter.
QImage pixman_lanczos(const QImage& src, int dst_w, int dst_h, int subsample_bits) {
    PixmanLanczos f(src, dst_w, dst_h, subsample_bits);
    f.run();
    return f.result();
}

}  // namespace nimbrel::ui::reference
