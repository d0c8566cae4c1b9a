#pragma once

// platform::Base64: the library's one base-64 codec. Everything that reads or
// writes base 64 (data URLs, Basic credentials, web-safe message text, the
// configurable string encodings of base/) goes through it; what differs
// between those callers is spelled out in Options, not in copies.
//
//   static const platform::Base64 kDataURL(platform::Base64::Options::lenient());
//   std::optional<platform::Bytes> bytes = kDataURL.decode(text);   // nullopt: not base 64
//
//   platform::Base64::Options options = platform::Base64::Options::strict(platform::Base64::Alphabet::webSafe);
//   options.pad = false;
//   std::string text = platform::Base64(options).encode(bytes);    // "YWI", not "YWI="
//
// Decoding always refuses a character it does not know (one outside the
// alphabet that is neither padding nor ignored) and an alphabet character
// after padding. The options decide the rest: which of the two alphabets (or
// both), whether padding may only complete the last group, which characters
// are skipped, and what the unused bits of the last character must be.
//
// A codec of a caller's own tables (a 64-character alphabet of its choosing,
// synonyms, a padding character other than "=") is made from Custom; that is
// how the string encodings run their base-64 alphabets on this engine.
//
// Threading: a codec does not change after construction; share it freely.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace platform {

class Base64 {
 public:
  // "+/" or "-_" for the values 62 and 63.
  enum class Alphabet { standard, webSafe };

  // What decoding asks of the last character's unused bits.
  enum class FinalBits {
    // Dropped whatever they are; a lone last character (six bits, no whole
    // byte) is refused.
    dropped,
    // They must be zero; a lone last character whose six bits are zero is
    // then accepted and adds nothing.
    zero,
  };

  struct Options {
    Alphabet alphabet = Alphabet::standard;
    // Encoding: "=" completes the last group of four.
    bool pad = true;
    // Decoding also takes the other alphabet's two characters, so text in
    // either alphabet, or a mix, decodes.
    bool eitherAlphabet = false;
    // Decoding: padding is optional, but when present it ends the text and is
    // no more than completes the last group ("QQ", "QQ=" and "QQ==" decode,
    // "QQ===" and "QUJD=" do not). Otherwise any number of "=" may appear
    // anywhere, as long as only padding and ignored characters follow them.
    bool strictPadding = true;
    // Decoding skips these (ASCII) characters anywhere, even after padding.
    std::string_view ignored;
    FinalBits finalBits = FinalBits::dropped;

    // Padding only at the end, nothing skipped, one alphabet.
    static Options strict(Alphabet alphabet = Alphabet::standard);
    // Both alphabets, padding anywhere after the data, white space (space,
    // tab, CR, LF) skipped: text as people and other programs write it.
    static Options lenient(Alphabet alphabet = Alphabet::standard);
  };

  // A table value of Custom::values other than 0-63.
  static constexpr std::int8_t kUnknown = -1;
  static constexpr std::int8_t kPadding = -2;
  static constexpr std::int8_t kIgnored = -3;

  struct Custom {
    // The 64 characters encoding writes, by value.
    std::string_view alphabet;
    // What each byte of the text decodes as: 0-63, kUnknown, kPadding or
    // kIgnored. Bytes above 127 should stay unknown.
    const std::int8_t* values = nullptr;
    // Written to complete the last group when `pad` is set.
    char padding = '=';
    bool pad = true;
    bool strictPadding = false;
    FinalBits finalBits = FinalBits::zero;
  };

  enum class Fault {
    none,
    badCharacter,      // not in the alphabet, not padding, not ignored
    dataAfterPadding,  // an alphabet character after padding
    excessPadding,     // strict padding: more than completes the last group
    loneCharacter,     // FinalBits::dropped: six bits that make no byte
    nonZeroFinalBits,  // FinalBits::zero
  };
  struct DecodeError {
    Fault fault = Fault::none;
    // The character at fault; the text's length for the faults of its end
    // (excess padding, the final bits, a lone character).
    std::size_t index = 0;
  };

  explicit Base64(const Options& options);
  // `custom.alphabet` must hold 64 characters and `custom.values` 256
  // entries; both are copied.
  explicit Base64(const Custom& custom);

  std::string encode(const Bytes& data) const { return encode(data.data(), data.size()); }
  std::string encode(std::string_view data) const {
    return encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  std::string encode(const std::uint8_t* data, std::size_t size) const;

  // The whole text is decoded: a NUL is a character like any other.
  std::optional<Bytes> decode(std::string_view text, DecodeError* error = nullptr) const;

 private:
  struct PairTable;
  // Shared for the two alphabets of Options, made for any other.
  static std::shared_ptr<const PairTable> pairsFor(std::string_view alphabet);
  void initialize(std::string_view alphabet, const std::int8_t* values);

  char alphabet_[64];
  // The two characters of every twelve bits; shared by the codecs of one
  // alphabet.
  std::shared_ptr<const PairTable> pairs_;
  std::int8_t values_[256];
  char padding_ = '=';
  bool pad_ = true;
  bool strictPadding_ = true;
  FinalBits finalBits_ = FinalBits::dropped;
  // 256-bit vectors run here: encoding and decoding take 24 bytes, 32
  // characters, at a time.
  bool wide_ = false;
};

}  // namespace platform
