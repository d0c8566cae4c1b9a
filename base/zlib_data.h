#pragma once

// Byte-buffer compression helpers over zlib: gzip, zlib and raw deflate
// streams out, and inflation of gzip or zlib streams (header detected) or of
// raw deflate streams back.
//
// Every entry point comes with and without a compression level (without one,
// zlib's default level is used; any other level is clamped into 1..9) and
// with an optional error out-pointer. Empty or absent input answers nullopt
// and stores no error. Failures never throw: they answer nullopt and, when the
// caller passed an out-pointer, an error of QVTx_PLWNSDataZlibErrorDomain:
//   1024  more than 4,294,967,295 bytes to compress (zlib's counters are 32-bit)
//   1025  zlib failed; QVTx_PLWNSDataZlibErrorKey holds zlib's result code, and
//         for a failure during inflation the localized description holds
//         zlib's message when it gave one
//   1026  the stream ended with input left over (for example a second gzip
//         member); QVTx_PLWNSDataZlibRemainingBytesKey holds the count
// A partial result is never returned.
//
//   std::optional<platform::Bytes> body = QVTx_plw_dataByGzippingData(json);
//   platform::Error error;
//   auto text = QVTx_plw_dataByInflatingData(*body, &error);
//
// Threading: stateless; call from any thread.

#include <cstddef>
#include <optional>

#include "platform/bytes.h"
#include "platform/error.h"

extern const char* const QVTx_PLWNSDataZlibErrorDomain;
extern const char* const QVTx_PLWNSDataZlibErrorKey;
extern const char* const QVTx_PLWNSDataZlibRemainingBytesKey;

// gzip streams.
std::optional<platform::Bytes> QVTx_plw_dataByGzippingBytes(const void* bytes, std::size_t length,
                                                            platform::Error* error = nullptr);
std::optional<platform::Bytes> QVTx_plw_dataByGzippingData(const platform::Bytes& data,
                                                           platform::Error* error = nullptr);
std::optional<platform::Bytes> QVTx_plw_dataByGzippingBytes(const void* bytes, std::size_t length,
                                                            int compressionLevel,
                                                            platform::Error* error = nullptr);
std::optional<platform::Bytes> QVTx_plw_dataByGzippingData(const platform::Bytes& data, int compressionLevel,
                                                           platform::Error* error = nullptr);

// zlib streams.
std::optional<platform::Bytes> QVTx_plw_dataByDeflatingBytes(const void* bytes, std::size_t length,
                                                             platform::Error* error = nullptr);
std::optional<platform::Bytes> QVTx_plw_dataByDeflatingData(const platform::Bytes& data,
                                                            platform::Error* error = nullptr);
std::optional<platform::Bytes> QVTx_plw_dataByDeflatingBytes(const void* bytes, std::size_t length,
                                                             int compressionLevel,
                                                             platform::Error* error = nullptr);
std::optional<platform::Bytes> QVTx_plw_dataByDeflatingData(const platform::Bytes& data, int compressionLevel,
                                                            platform::Error* error = nullptr);

// Raw deflate streams: no header, no trailer.
std::optional<platform::Bytes> QVTx_plw_dataByRawDeflatingBytes(const void* bytes, std::size_t length,
                                                                platform::Error* error = nullptr);
std::optional<platform::Bytes> QVTx_plw_dataByRawDeflatingData(const platform::Bytes& data,
                                                               platform::Error* error = nullptr);
std::optional<platform::Bytes> QVTx_plw_dataByRawDeflatingBytes(const void* bytes, std::size_t length,
                                                                int compressionLevel,
                                                                platform::Error* error = nullptr);
std::optional<platform::Bytes> QVTx_plw_dataByRawDeflatingData(const platform::Bytes& data,
                                                               int compressionLevel,
                                                               platform::Error* error = nullptr);

// A gzip or a zlib stream, told apart by its header.
std::optional<platform::Bytes> QVTx_plw_dataByInflatingBytes(const void* bytes, std::size_t length,
                                                             platform::Error* error = nullptr);
std::optional<platform::Bytes> QVTx_plw_dataByInflatingData(const platform::Bytes& data,
                                                            platform::Error* error = nullptr);

// A raw deflate stream only.
std::optional<platform::Bytes> QVTx_plw_dataByRawInflatingBytes(const void* bytes, std::size_t length,
                                                                platform::Error* error = nullptr);
std::optional<platform::Bytes> QVTx_plw_dataByRawInflatingData(const platform::Bytes& data,
                                                               platform::Error* error = nullptr);
