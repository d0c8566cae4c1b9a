#pragma once

// Runs byte codecs of Debian's Python (zlib, gzip, base64, urllib.parse) as
// an independent reference for the library's own codecs.
//
// Queue any number of requests, then run() them all in one interpreter, so an
// oracle test costs one process start however many cases it checks.
//
//   testing_support::CodecOracle oracle;
//   std::size_t i = oracle.add("b64encode", bytes);
//   ASSERT_TRUE(oracle.run());
//   EXPECT_EQ(oracle.output(i), ours);
//
// Operations (see codec_oracle.py): zlib, gzip, raw (compress at `level`),
// inflate, rawinflate, b16encode, b16decode, b32encode, b32decode,
// b32hexencode, b32hexdecode, b64encode, b64decode, urlsafe_b64encode,
// urlsafe_b64decode, quote (urllib.parse.quote with safe='').

#include <cstddef>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace testing_support {

class CodecOracle {
 public:
  // `script` is a file in testing/ that speaks the same request protocol
  // (protobuf_oracle.py does).
  explicit CodecOracle(std::string script = "codec_oracle.py") : script_(std::move(script)) {}

  std::size_t add(const std::string& op, const std::string& input, int level = 0);
  // False when the interpreter could not run the batch.
  bool run();
  // The reference's answer; failed() when the reference refused the input.
  const std::string& output(std::size_t i) const { return outputs_.at(i); }
  bool failed(std::size_t i) const { return failed_.at(i); }

 private:
  struct Request {
    std::string op;
    int level;
  };
  std::string script_;
  ScopedTempDir dir_;
  std::vector<Request> requests_;
  std::vector<std::string> outputs_;
  std::vector<bool> failed_;
};

}  // namespace testing_support
