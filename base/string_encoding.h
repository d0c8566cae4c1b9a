#pragma once

// QVTx_PLWStringEncoding: a table-driven encoder between bytes and text in
// any power-of-two base from 2 to 128.
//
// The alphabet fixes everything: its length gives the bits per character
// (log2 of the length) and the padding block (the characters that carry a
// whole number of bytes). Bits are taken most significant first. Factories
// make the alphabets the library uses; each call answers a new encoder, so a
// caller may switch its padding without affecting anyone else.
//
//   platform::Ref<QVTx_PLWStringEncoding> b64 = QVTx_PLWStringEncoding::rfc4648Base64WebsafeStringEncoding();
//   b64->setDoPad(false);
//   std::optional<std::string> header = b64->encode(bytes);   // "YWI", not "YWI="
//
// Decoding is strict about what matters for the bytes (unknown characters,
// data after padding, non-zero leftover bits) and lenient about padding
// itself: missing padding is accepted, and padding may repeat as long as only
// padding or ignored characters follow it. The whole text is decoded; a NUL
// is a bad character like any other, not the end of the text.
//
// Failures never throw: they answer nullopt and, when the caller passed an
// out-pointer, an error of QVTx_PLWStringEncodingErrorDomain (no message):
//   1024  the output cannot be ASCII (a non-ASCII padding character), or the
//         text to decode is absent or not ASCII
//   1025  the string to encode is not valid UTF-8
//   1026  a character that is not in the alphabet, not a synonym, not padding
//         and not ignored (user info: QVTx_PLWStringEncodingBadCharacterIndexKey)
//   1027  an alphabet character after padding (the same key)
//   1028  the final partial character carries non-zero bits
//
// Threading: encoding and decoding do not change the encoder, so a configured
// encoder may be shared across threads; finish configuring it first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base64.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/object.h"
#include "platform/ref.h"

extern const char* const QVTx_PLWStringEncodingErrorDomain;
extern const char* const QVTx_PLWStringEncodingBadCharacterIndexKey;

class QVTx_PLWStringEncoding : public platform::Object {
  PLATFORM_OBJECT(QVTx_PLWStringEncoding, platform::Object)

 public:
  // Null unless the alphabet is ASCII, of a power-of-two length from 2 to
  // 128, with no character twice.
  static platform::Ref<QVTx_PLWStringEncoding> stringEncodingWithString(std::string_view alphabet);

  static platform::Ref<QVTx_PLWStringEncoding> binaryStringEncoding();
  // Encodes upper case, decodes either case.
  static platform::Ref<QVTx_PLWStringEncoding> hexStringEncoding();
  static platform::Ref<QVTx_PLWStringEncoding> rfc4648Base32StringEncoding();
  static platform::Ref<QVTx_PLWStringEncoding> rfc4648Base32HexStringEncoding();
  // Unpadded; decodes o and O as 0, i, I, l and L as 1, and either case.
  static platform::Ref<QVTx_PLWStringEncoding> crockfordBase32StringEncoding();
  static platform::Ref<QVTx_PLWStringEncoding> rfc4648Base64StringEncoding();
  static platform::Ref<QVTx_PLWStringEncoding> rfc4648Base64WebsafeStringEncoding();

  // Each character decodes as the nearest alphabet, padding, ignored or
  // earlier synonym character before it in `synonyms`: "AaBb" makes a decode
  // as A and b as B.
  void addDecodeSynonyms(std::string_view synonyms);
  // Skipped when decoding, even a character of the alphabet.
  void ignoreCharacters(std::string_view characters);
  void setPaddingChar(char c);
  bool doPad() const { return doPad_; }
  void setDoPad(bool doPad);

  std::optional<std::string> encode(const platform::Bytes& data, platform::Error* error = nullptr) const;
  // The string's UTF-8 bytes.
  std::optional<std::string> encodeString(std::string_view string, platform::Error* error = nullptr) const;
  // nullopt text stands for an absent text (error 1024).
  std::optional<platform::Bytes> decode(std::optional<std::string_view> text, platform::Error* error = nullptr) const;
  // The decoded bytes read as UTF-8; nullopt without an error when they are not UTF-8.
  std::optional<std::string> stringByDecoding(std::optional<std::string_view> text,
                                              platform::Error* error = nullptr) const;

  // "<Base64 StringEncoder: <41424344 ...>>"
  std::string description() const override;

 private:
  QVTx_PLWStringEncoding() = default;
  static platform::Ref<QVTx_PLWStringEncoding> padded(std::string_view alphabet);
  // Remakes base64_ from the tables after each change of configuration.
  void configurationChanged();

  platform::Bytes charMapData_;
  const char* charMap_ = nullptr;
  // Per byte: its alphabet index (0-127) or a negative marker. Bytes above
  // 127 stay unknown, so a decode that succeeds has seen only ASCII.
  std::int8_t reverseCharMap_[256];
  std::int32_t shift_ = 0;
  std::int32_t mask_ = 0;
  bool doPad_ = false;
  char paddingChar_ = 0;
  std::int32_t padLen_ = 0;
  // Base-64 alphabets run on the platform's codec with these tables; the
  // other bases take the general path.
  std::unique_ptr<const platform::Base64> base64_;
  // Hexadecimal whose table gives every digit, in either case, its plain
  // value: decoding then takes sixteen digits at a time.
  bool plainHexDigits_ = false;
  // Hexadecimal on a host with 256-bit vectors: encoding (any alphabet) and
  // decoding (plain digits, as above) take thirty-two at a time.
  bool wideHex_ = false;
};
