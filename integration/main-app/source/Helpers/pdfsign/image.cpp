#include "image.hpp"

#include <png.h>

#include <memory>

#include "appearance.hpp"

namespace quilla::pdfsign {

namespace {

Result<PdfImage> jpegImage(const Bytes& d) {
    // Walk the markers up to the first start-of-frame for size and components.
    size_t p = 2;
    while (p + 4 <= d.size()) {
        if (d[p] != 0xFF) {
            return fail("signature image: malformed JPEG");
        }
        uint8_t marker = d[p + 1];
        if (marker == 0xFF) {
            ++p;
            continue;
        }
        size_t len = static_cast<size_t>(d[p + 2] << 8 | d[p + 3]);
        bool sof =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) {
            if (p + 10 > d.size()) {
                break;
            }
            PdfImage img;
            img.height = d[p + 5] << 8 | d[p + 6];
            img.width = d[p + 7] << 8 | d[p + 8];
            int comps = d[p + 9];
            const char* space = comps == 1   ? "/DeviceGray"
                                : comps == 3 ? "/DeviceRGB"
                                : comps == 4 ? "/DeviceCMYK"
                                             : nullptr;
            if (!space || img.width == 0 || img.height == 0 || d[p + 4] != 8) {
                return fail("signature image: unsupported JPEG");
            }
            img.dict = strformat(
                "/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
                "/BitsPerComponent 8 /Filter /DCTDecode%s",
                img.width, img.height, space, comps == 4 ? " /Decode [1 0 1 0 1 0 1 0]" : "");
            img.data.assign(d.begin(), d.end());
            return img;
        }
        p += 2 + len;
    }
    return fail("signature image: malformed JPEG");
}

Result<PdfImage> pngImage(const Bytes& d) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, d.data(), d.size())) {
        std::string why = png.message;
        png_image_free(&png);
        return fail("signature image: " + why);
    }
    if (static_cast<uint64_t>(png.width) * png.height > kMaxImagePixels) {
        png_image_free(&png);
        return fail("signature image: too many pixels");
    }
    bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    png.format = PNG_FORMAT_RGBA;
    std::string rgba(PNG_IMAGE_SIZE(png), '\0');
    if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
        std::string why = png.message;
        png_image_free(&png);
        return fail("signature image: " + why);
    }
    PdfImage img;
    img.width = static_cast<int>(png.width);
    img.height = static_cast<int>(png.height);
    std::string rgb, a;
    rgb.reserve(rgba.size() / 4 * 3);
    a.reserve(rgba.size() / 4);
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        rgb.append(rgba, i, 3);
        a.push_back(rgba[i + 3]);
    }
    img.dict = strformat(
        "/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Filter /FlateDecode",
        img.width, img.height);
    img.data = deflate(rgb);
    if (alpha) {
        img.alpha = deflate(a);
    }
    return img;
}

}  // namespace

Result<PdfImage> pdfImage(const Bytes& image) {
    if (image.size() >= 3 && image[0] == 0xFF && image[1] == 0xD8 && image[2] == 0xFF) {
        return jpegImage(image);
    }
    static const uint8_t pngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (image.size() >= 8 && std::equal(pngMagic, pngMagic + 8, image.begin())) {
        return pngImage(image);
    }
    return fail("signature image: only PNG and JPEG are supported");
}

}  // namespace quilla::pdfsign
