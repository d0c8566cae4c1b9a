#pragma once

// QVTx_PLWGatherInputStream: an input stream that reads a list of byte
// buffers one after another, as if they were one, without joining them.
// The MIME document hands its body out this way; it finds the class by name
// ("PLWGatherInputStream", tried with the "QVTx_" prefix first) and makes it
// through the class method "streamWithArray:" (an array of data values), so
// the class is registered under that name with that method.
//
//   auto stream = QVTx_PLWGatherInputStream::streamWithArray({head, body, tail});
//   stream->open();
//   while ((n = stream->read(buffer, sizeof buffer)) > 0) ...
//
// Threading: one reader at a time, like every input stream.

#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/bytes.h"
#include "platform/input_stream.h"

class QVTx_PLWGatherInputStream : public platform::InputStream {
  PLATFORM_OBJECT(QVTx_PLWGatherInputStream, platform::InputStream)

 public:
  static platform::Ref<QVTx_PLWGatherInputStream> streamWithArray(std::vector<platform::Bytes> dataArray);

  void open() override;
  ssize_t read(std::uint8_t* buffer, std::size_t maxLength) override;
  bool hasBytesAvailable() const override;

 private:
  explicit QVTx_PLWGatherInputStream(std::vector<platform::Bytes> dataArray);

  const std::vector<platform::Bytes> dataArray_;
  // Where the next read starts: a buffer and the offset inside it.
  std::size_t arrayIndex_ = 0;
  std::size_t dataOffset_ = 0;
  std::atomic<std::size_t> remaining_{0};
};
