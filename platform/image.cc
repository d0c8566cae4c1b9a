/*
 * Turns PNG and JPEG bytes into immutable bitmaps of premultiplied RGBA, and finds image files in
 * a bundle by name. A lookup by name ends in loading a file, whose bytes go to imageWithData,
 * which picks a decoder by the leading bytes. Both decoders read the header, pass its dimensions
 * through withinLimits, only then size the pixel vector, and finish in imageWithPixels, which
 * checks the buffer against the dimensions again. The decode limits are shared by all threads and
 * copied in and out under a mutex.
 */
#include "platform/image.h"

#include <png.h>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "platform/bundle.h"
#include "platform/class_info.h"
#include "platform/device.h"
#include "platform/file_manager.h"
#include "platform/format.h"
#include "platform/thread_annotations.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(Image, Object, "UIImage")

namespace {

// Guards the three limits as one unit, so that a decode cannot see the width of one setting
// together with the pixel count of another.
platform::Mutex limitsMutex;
ImageDecodeLimits currentLimits PLATFORM_GUARDED_BY(limitsMutex);

Error imageError(std::int64_t code, const std::string& reason) {
  return Error(kImageErrorDomain, code, {{kLocalizedDescriptionKey, reason}});
}

// Checked against the limits before anything is allocated for pixels.
bool withinLimits(std::uint64_t width, std::uint64_t height, Error* error) {
  const ImageDecodeLimits limits = Image::decodeLimits();
  if (width == 0 || height == 0) {
    setError(error, imageError(kImageErrorDamaged, "The image has no pixels."));
    return false;
  }
  // Both sides come from 32-bit header fields, so their 64-bit product cannot wrap. With the
  // default limits 16384 x 1024 is exactly 16777216 pixels and passes; 16384 x 1025 passes on each
  // side but fails on the total.
  if (width > limits.maxWidth || height > limits.maxHeight || width * height > limits.maxPixels) {
    setError(error, imageError(kImageErrorTooLarge,
                               stringWithFormat("The image is too large (%llu x %llu pixels).",
                                                static_cast<unsigned long long>(width),
                                                static_cast<unsigned long long>(height))));
    return false;
  }
  return true;
}

// Scales the colours by their pixel's alpha in place. Adding 127 before the division rounds to the
// nearest value: 3 at alpha 128 gives (384 + 127) / 255 = 2, where plain truncation would give 1.
// Opaque pixels are skipped because the formula would return them unchanged.
void premultiply(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    if (a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * a + 127) / 255);
  }
}

// libpng's simplified interface reports failures by its return value (it
// catches its own long jumps), so nothing here jumps over C++ objects.
Ref<Image> decodePNG(const Bytes& data, double scale, Error* error) {
  png_image image;
  // libpng wants the struct zeroed and its version set before the begin call, which then fills in
  // width and height from the header.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    setError(error, imageError(kImageErrorDamaged, std::string("The PNG stream is damaged: ") + image.message));
    png_image_free(&image);
    return nullptr;
  }
  if (!withinLimits(image.width, image.height, error)) {
    png_image_free(&image);
    return nullptr;
  }
  // Asking for RGBA makes libpng expand grey, palette and RGB sources and supply alpha 255 where
  // the stream has no transparency. This format leaves the colours unmultiplied, hence the
  // premultiply step at the end.
  image.format = PNG_FORMAT_RGBA;
  // Sized in size_t here: libpng's own size macro multiplies in 32 bits,
  // which limits set high enough would let wrap.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(image.width) * image.height * 4);
  // A row stride of 0 means tightly packed rows, which is the layout the vector was sized for. No
  // background is needed since alpha is kept, and no colour map since the format has none.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    setError(error, imageError(kImageErrorDamaged, std::string("The PNG stream is damaged: ") + image.message));
    png_image_free(&image);
    return nullptr;
  }
  const std::uint32_t width = image.width, height = image.height;
  png_image_free(&image);
  premultiply(pixels);
  return Image::imageWithPixels(width, height, scale, std::move(pixels));
}

// libjpeg gives its callbacks only the jpeg_error_mgr pointer, so base must stay the first member
// for the casts below to reach the other fields.
struct JPEGErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool warned;
};

// libjpeg relies on this handler not returning. The jump resumes at setjmp in decodeJPEGInto,
// which picks up the message formatted here.
void jpegErrorExit(j_common_ptr info) {
  auto* manager = reinterpret_cast<JPEGErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// libjpeg only warns about corrupt or truncated data and fills in the rest;
// for bytes from outside, such a stream counts as damaged.
void jpegMessage(j_common_ptr info, int level) {
  auto* manager = reinterpret_cast<JPEGErrorManager*>(info->err);
  // Negative levels are warnings; the rest are trace messages and are dropped. The first warning's
  // text is kept and decoding runs on, with the flag turning the result into Damaged after the
  // last row.
  if (level < 0 && !manager->warned) {
    manager->warned = true;
    (*info->err->format_message)(info, manager->message);
  }
}

// The long jump of libjpeg's error exit lands in this frame, which holds
// only C structs; the pixels live in the caller's vector, reached through a
// pointer, so no C++ object of this frame is crossed or left stale by it.
enum class JPEGResult { Decoded, Damaged, TooLarge };

JPEGResult decodeJPEGInto(const Bytes& data, std::vector<std::uint8_t>* pixels, std::uint32_t* width,
                          std::uint32_t* height, char* message, Error* error) {
  jpeg_decompress_struct info;
  JPEGErrorManager manager;
  // This fills in the default handlers, so the two overrides must follow it. The default
  // error_exit would end the process.
  info.err = jpeg_std_error(&manager.base);
  manager.base.error_exit = jpegErrorExit;
  manager.base.emit_message = jpegMessage;
  manager.message[0] = '\0';
  manager.warned = false;
  // Set before the first library call that can fail: an error in a later call arrives here as a
  // second, nonzero return. The message is copied out because manager dies with this frame.
  if (setjmp(manager.jump)) {
    std::memcpy(message, manager.message, JMSG_LENGTH_MAX);
    jpeg_destroy_decompress(&info);
    return JPEGResult::Damaged;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  // No scaling is requested, so the output dimensions equal these and the check also bounds the
  // resize below.
  if (!withinLimits(info.image_width, info.image_height, error)) {
    jpeg_destroy_decompress(&info);
    return JPEGResult::TooLarge;
  }
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  // libjpeg does not convert CMYK to RGB, so CMYK and YCCK come out as four ink channels and are
  // converted after decoding. Both output formats take four bytes a pixel, so one buffer size fits
  // either.
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  *width = info.output_width;
  *height = info.output_height;
  pixels->resize(static_cast<std::size_t>(info.output_width) * info.output_height * 4);
  while (info.output_scanline < info.output_height) {
    // output_scanline counts the rows already read and so indexes the next one: at 16 pixels wide,
    // row 3 starts at byte 3 * 16 * 4 = 192.
    JSAMPROW out = pixels->data() + static_cast<std::size_t>(info.output_scanline) * info.output_width * 4;
    jpeg_read_scanlines(&info, &out, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  // Tested only after the finish call, which reads on to the end marker and can still warn that it
  // is missing.
  if (manager.warned) {
    std::memcpy(message, manager.message, JMSG_LENGTH_MAX);
    return JPEGResult::Damaged;
  }
  // Adobe's CMYK JPEGs store the inks inverted (255 minus the ink), so red is
  // C' * K' / 255.
  if (cmyk) {
    std::vector<std::uint8_t>& p = *pixels;
    // Converts in place: stored bytes 200, 100, 50 with black 128 become 100, 50, 25, and the
    // black byte is replaced by an opaque alpha.
    for (std::size_t i = 0; i < p.size(); i += 4) {
      const unsigned k = p[i + 3];
      for (std::size_t c = 0; c < 3; ++c) p[i + c] = static_cast<std::uint8_t>((p[i + c] * k + 127) / 255);
      p[i + 3] = 255;
    }
  }
  return JPEGResult::Decoded;
}

Ref<Image> decodeJPEG(const Bytes& data, double scale, Error* error) {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  char message[JMSG_LENGTH_MAX] = {};
  switch (decodeJPEGInto(data, &pixels, &width, &height, message, error)) {
    case JPEGResult::Decoded:
      return Image::imageWithPixels(width, height, scale, std::move(pixels));
    case JPEGResult::Damaged:
      setError(error, imageError(kImageErrorDamaged, std::string("The JPEG stream is damaged: ") + message));
      return nullptr;
    // withinLimits has already filled in the error, which a message set here would replace.
    case JPEGResult::TooLarge:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

ImageDecodeLimits Image::decodeLimits() {
  platform::MutexLock lock(limitsMutex);
  return currentLimits;
}

void Image::setDecodeLimits(ImageDecodeLimits limits) {
  platform::MutexLock lock(limitsMutex);
  currentLimits = limits;
}

Ref<Image> Image::imageWithPixels(std::uint32_t width, std::uint32_t height, double scale,
                                  std::vector<std::uint8_t> pixels) {
  if (width == 0 || height == 0 || !(scale > 0)) return nullptr;
  // The division comes first because it cannot overflow, while the product could wrap in a 32-bit
  // size_t. The exact comparison then catches stray bytes: for 2 x 1, 9 bytes pass the division (9
  // / 4 / 2 = 1) but are not 8.
  if (pixels.size() / 4 / width != height || pixels.size() != static_cast<std::size_t>(width) * height * 4) return nullptr;
  return Ref<Image>(new Image(width, height, scale, std::move(pixels)));
}

Ref<Image> Image::imageWithData(const Bytes& data, double scale, Error* error) {
  static constexpr std::uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // A zero, negative or NaN scale becomes 1 here, whereas imageWithPixels refuses it.
  if (!(scale > 0)) scale = 1.0;
  // Only the leading bytes are judged here, so a PNG cut right after its signature is reported as
  // damaged, not as an unknown format.
  if (data.size() >= 8 && std::memcmp(data.data(), kPNGSignature, 8) == 0) return decodePNG(data, scale, error);
  if (data.size() >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff) return decodeJPEG(data, scale, error);
  setError(error, imageError(kImageErrorUnknownFormat, "The data is neither a PNG nor a JPEG stream."));
  return nullptr;
}

Ref<Image> Image::imageWithContentsOfFile(const std::string& path, double scale, Error* error) {
  std::optional<Bytes> data = FileManager::defaultManager()->contentsAtPath(path, error);
  if (!data) return nullptr;
  return imageWithData(*data, scale, error);
}

Ref<Image> Image::imageNamed(const std::string& name, const Bundle& bundle) {
  if (name.empty()) return nullptr;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.find('/', dot) == std::string::npos) {
    auto path = bundle.pathForResource(name.substr(0, dot), name.substr(dot + 1));
    return path ? imageWithContentsOfFile(*path) : nullptr;
  }
  const double screenScale = mainScreenScale();
  // The range test comes before the cast, which is undefined for values an int cannot hold.
  // Fractions are dropped, so 2.6 looks for "@2x".
  const int wanted = screenScale >= 1 && screenScale <= 4 ? static_cast<int>(screenScale) : 1;
  if (wanted > 1) {
    if (auto path = bundle.pathForResource(name + "@" + std::to_string(wanted) + "x", "png")) {
      // Once the scaled file is found its result is final: if it fails to decode, the plain file
      // is not tried.
      return imageWithContentsOfFile(*path, wanted);
    }
  }
  auto path = bundle.pathForResource(name, "png");
  return path ? imageWithContentsOfFile(*path) : nullptr;
}

std::array<std::uint8_t, 4> Image::pixelAt(std::uint32_t x, std::uint32_t y) const {
  // x and y must lie inside the image. In an image 40 pixels wide, pixel (3, 2) starts at byte (2
  // * 40 + 3) * 4 = 332.
  const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 4;
  return {pixels_[i], pixels_[i + 1], pixels_[i + 2], pixels_[i + 3]};
}

std::string Image::description() const {
  return stringWithFormat("<UIImage: %p> size {%g, %g} scale %g", static_cast<const void*>(this), size().width,
                          size().height, scale_);
}

}  // namespace platform
