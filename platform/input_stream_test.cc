/*
 * Checks the memory and file streams from before open() to their end, a file that cannot be
 * opened, and a subclass that supplies its own bytes. The drain helper reads a stream to its end
 * in chunks of a chosen size, so that the tests can compare whole contents and then look at the
 * status left behind.
 */
#include "platform/input_stream.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace platform {
namespace {

// An error ends the loop just as the end does, so only the status tells them apart. The chunk must
// be above 0, or nothing is read.
std::string drain(InputStream& stream, std::size_t chunk) {
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    ssize_t n = stream.read(buffer.data(), buffer.size());
    if (n <= 0) break;
    out.append(reinterpret_cast<char*>(buffer.data()), std::size_t(n));
  }
  return out;
}

TEST(InputStreamTest, MemoryAndFileStreamsReadToTheirEnd) {
  testing_support::ScopedTempDir dir;
  std::string path = dir.file("body");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(path) << std::string(1000, 'x');

  auto memory = InputStream::inputStreamWithData(Bytes::fromString("abcdef"));
  EXPECT_EQ(memory->streamStatus(), StreamStatus::NotOpen);
  std::uint8_t b[4];
  EXPECT_EQ(memory->read(b, 4), -1);  // not open yet
  memory->open();
  EXPECT_TRUE(memory->hasBytesAvailable());
  EXPECT_EQ(memory->read(b, 4), 4);
  EXPECT_EQ(memory->read(b, 4), 2);
  // The end shows as soon as the last byte has been read.
  EXPECT_EQ(memory->streamStatus(), StreamStatus::AtEnd);
  EXPECT_FALSE(memory->hasBytesAvailable());
  EXPECT_EQ(memory->read(b, 4), 0);

  auto file = InputStream::inputStreamWithFileAtPath(path);
  file->open();
  // 1000 bytes in chunks of 64 take 15 full reads, one of 40, and one answering 0 that sets AtEnd.
  EXPECT_EQ(drain(*file, 64), std::string(1000, 'x'));
  EXPECT_EQ(file->streamStatus(), StreamStatus::AtEnd);
  file->close();
  EXPECT_EQ(file->streamStatus(), StreamStatus::Closed);
}

TEST(InputStreamTest, AMissingFileFailsAtOpenWithAnError) {
  auto stream = InputStream::inputStreamWithFileAtPath("/nonexistent/qvt/body");
  // Creating the stream only stores the path, so the missing file first shows here. An empty path
  // is refused earlier, by the factory.
  stream->open();
  EXPECT_EQ(stream->streamStatus(), StreamStatus::Error);
  ASSERT_TRUE(stream->streamError());
  EXPECT_EQ(stream->streamError()->domain(), kPOSIXErrorDomain);
  std::uint8_t b[1];
  EXPECT_EQ(stream->read(b, 1), -1);
  EXPECT_FALSE(InputStream::inputStreamWithFileAtPath(""));
}

// A subclass supplies its bytes by overriding read, as stream-built request
// bodies do; the base keeps status, properties and delegate.
class Countdown : public InputStream, public StreamDelegate {
 public:
  ssize_t read(std::uint8_t* buffer, std::size_t max) override {
    if (left_ == 0) return 0;
    // Bounded by the caller's buffer: chunks of 3 give 3, 3, 3, 1 and then 0.
    std::size_t n = std::min<std::size_t>(max, left_);
    std::fill(buffer, buffer + n, 'c');
    left_ -= n;
    return ssize_t(n);
  }
  void streamHandleEvent(InputStream*, StreamEvent event) override { events |= event; }
  unsigned events = 0;

 private:
  std::size_t left_ = 10;
};

TEST(InputStreamTest, SubclassesKeepTheBaseStatusPropertiesAndDelegate) {
  Ref<Countdown> stream(new Countdown());
  // The stream is its own delegate. The pointer does not own it, so no reference cycle arises.
  stream->setDelegate(stream.get());
  stream->open();
  EXPECT_EQ(stream->events & StreamEventOpenCompleted, StreamEventOpenCompleted);
  EXPECT_EQ(drain(*stream, 3), "cccccccccc");
  EXPECT_TRUE(stream->setProperty(Value("v"), "k"));
  EXPECT_EQ(*stream->propertyForKey("k").string(), "v");
  stream->setDelegate(nullptr);
}

}  // namespace
}  // namespace platform
