// libFuzzer target: the MIME reader. The first input line is the boundary,
// the rest the body, split in two regions at a point the first byte picks
// (a boundary may straddle regions). The parts found, written again as a
// document with its own boundary, read back as the same parts (the same
// bodies and headers).

#include "fuzz/fuzz_support.h"
#include "transport/mime_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto [boundary, body] = fuzz_support::splitAt(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), '\n');
  if (boundary.empty()) return 0;
  const std::size_t cut = body.empty() ? 0 : data[0] % (body.size() + 1);
  platform::DispatchData regions(std::vector<platform::Bytes>{
      platform::Bytes::fromString(std::string(body.substr(0, cut))),
      platform::Bytes::fromString(std::string(body.substr(cut)))});
  auto parts = QVTx_PLWMIMEDocument::MIMEPartsWithBoundary(std::string(boundary), regions);
  if (!parts) return 0;
  auto document = QVTx_PLWMIMEDocument::MIMEDocument();
  document->seedRandomWith(1);
  for (const auto& part : *parts) document->addPartWithHeaders(part->headers(), part->body());
  platform::DispatchData written;
  std::string writtenBoundary;
  document->generateDispatchData(&written, nullptr, &writtenBoundary);
  auto back = QVTx_PLWMIMEDocument::MIMEPartsWithBoundary(writtenBoundary, written);
  QVT_FUZZ_CHECK(back && back->size() == parts->size());
  // A part read without a header separator has neither headers nor body,
  // and is written with empty ones.
  for (std::size_t i = 0; i < parts->size(); ++i) {
    QVT_FUZZ_CHECK((*back)[i]->body().value_or(platform::Bytes()) == (*parts)[i]->body().value_or(platform::Bytes()));
    QVT_FUZZ_CHECK((*back)[i]->headers().value_or(QVTx_PLWMIMEHeaders{}) ==
                   (*parts)[i]->headers().value_or(QVTx_PLWMIMEHeaders{}));
  }
  return 0;
}
