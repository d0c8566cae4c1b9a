/*
 * Builds PNG and JPEG streams in memory from raw 8-bit samples. The PNG side frames header,
 * compressed rows and end marker through chunk(), which relies on put32() for big-endian numbers;
 * the JPEG side feeds rows to libjpeg.
 */
#include "testing/image_fixtures.h"

#include <zlib.h>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <cstdlib>
#include <string>

namespace testing_support {

namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  // Taken after the length field, because a PNG checksum covers the type and body but not the
  // length.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

int channels(int colorType) {
  switch (colorType) {
    case 0: return 1;
    case 2: return 3;
    case 4: return 2;
    default: return 4;
  }
}

}  // namespace

platform::Bytes encodePNG(std::uint32_t width, std::uint32_t height, int colorType,
                          const std::vector<std::uint8_t>& samples, std::optional<std::uint32_t> declaredWidth,
                          std::optional<std::uint32_t> declaredHeight) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  // Only the header uses the declared size. The rows below follow the real one, so a larger
  // declared height yields a stream that runs out of data.
  put32(header, declaredWidth.value_or(width));
  put32(header, declaredHeight.value_or(height));
  header.insert(header.end(), {8, static_cast<std::uint8_t>(colorType), 0, 0, 0});
  chunk(out, "IHDR", header);

  // For 2x1 RGBA, rowBytes is 2 * 4 = 8 and raw ends up with 9 bytes, one being the filter byte.
  // The samples must hold at least height * rowBytes values.
  const std::size_t rowBytes = static_cast<std::size_t>(width) * channels(colorType);
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), samples.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
               samples.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
  }
  // Worst-case room, so compress() cannot run out of space; it then overwrites packedSize with the
  // real length.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packedSize);
  compress(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(packedSize);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return platform::Bytes(std::move(out));
}

platform::Bytes encodeJPEG(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgb,
                           int quality) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Needs in_color_space already set, and resets the quality tables, so jpeg_set_quality comes
  // after it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(rgb.data()) + static_cast<std::size_t>(info.next_scanline) * width * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // buffer and size are final only once jpeg_finish_compress has run; libjpeg allocates the buffer
  // with malloc and leaves freeing it to the caller.
  platform::Bytes bytes(buffer, size);
  std::free(buffer);
  return bytes;
}

}  // namespace testing_support
