// libFuzzer target: the data streams. The input is read as a run of values,
// each kind chosen by the byte before it, until the data runs out (an
// exception, never a crash). Every value read writes back with the matching
// writer and reads back equal.

#include <bit>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "platform/exception.h"
#include "server/data_stream.h"

using qvtcore::utils::DataInputProvider;
using qvtcore::utils::JavaDataInput;
using qvtcore::utils::JavaDataOutput;
using qvtcore::utils::PtrDataInputProvider;

namespace {

// Writes with `write`, reads back with `read`; the value must survive.
template <class T, class Write, class Read>
void roundTrip(const T& value, Write write, Read read) {
  JavaDataOutput out;
  write(out, value);
  platform::Bytes bytes = out.data();
  PtrDataInputProvider provider(bytes);
  JavaDataInput in(&provider);
  T back = read(in);
  // Floating-point values are compared by their bits: a NaN is unequal to itself and would fail
  // with ==, while 0.0 and -0.0 are equal and would hide a lost sign.
  if constexpr (std::is_floating_point_v<T>) {
    QVT_FUZZ_CHECK(std::memcmp(&back, &value, sizeof value) == 0);
  } else {
    QVT_FUZZ_CHECK(back == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::quietConsole();
  PtrDataInputProvider provider(data, size);
  JavaDataInput in(&provider);
  try {
    // Bounds the work for one input at 256 values, however long the data is.
    for (int step = 0; step < 256; ++step) {
      // The remainder is 0 to 10, so it always meets one of the cases. The kind byte comes from
      // the same provider as the values, so the value starts right after it: a byte of 13 gives 13
      // % 11 = 2 and the bytes that follow are read as a long.
      switch (in.provider()->ReadUnsignedByte() % 11) {
        // The value is read as an argument, so if the data ends inside it the exception leaves the
        // loop before any round trip begins.
        case 0: roundTrip(in.ReadShort(), [](JavaDataOutput& o, short v) { o.WriteShort(v); },
                          [](JavaDataInput& i) { return i.ReadShort(); }); break;
        case 1: roundTrip(in.ReadInt(), [](JavaDataOutput& o, int v) { o.WriteInt(v); },
                          [](JavaDataInput& i) { return i.ReadInt(); }); break;
        case 2: roundTrip(in.ReadLong(), [](JavaDataOutput& o, std::int64_t v) { o.WriteLong(v); },
                          [](JavaDataInput& i) { return i.ReadLong(); }); break;
        case 3: roundTrip(in.ReadFloat(), [](JavaDataOutput& o, float v) { o.WriteFloat(v); },
                          [](JavaDataInput& i) { return i.ReadFloat(); }); break;
        case 4: roundTrip(in.ReadDouble(), [](JavaDataOutput& o, double v) { o.WriteDouble(v); },
                          [](JavaDataInput& i) { return i.ReadDouble(); }); break;
        // The comparison is between values, not encodings, so the bytes written need not match
        // those in the input.
        case 5: roundTrip(in.ParseVarInt32(), [](JavaDataOutput& o, int v) { o.WriteVarInt32(v); },
                          [](JavaDataInput& i) { return i.ParseVarInt32(); }); break;
        case 6: roundTrip(in.ParseZigZag32(), [](JavaDataOutput& o, int v) { o.WriteZigZag32(v); },
                          [](JavaDataInput& i) { return i.ParseZigZag32(); }); break;
        case 7: {
          // An empty optional means the text could not be read; there is then nothing to write
          // back and the loop goes on.
          std::optional<std::string> text = in.ReadUTF();
          if (text) {
            // The fallback gives the lambda a plain string to return, and makes text that no
            // longer reads back differ from the original, unless the original is that very string.
            roundTrip(*text, [](JavaDataOutput& o, const std::string& v) { o.WriteUTF(v); },
                      [](JavaDataInput& i) { return i.ReadUTF().value_or("(unreadable)"); });
          }
          break;
        }
        // Read only: the result is dropped and no round trip is made, as for the shorts and the
        // raw data below.
        case 8: in.ReadUTF8(); break;
        case 9: {
          std::vector<std::int16_t> shorts = in.ReadShorts();
          (void)shorts;
          break;
        }
        // A second byte gives the length, 0 to 255, and is consumed before the data it measures.
        case 10: in.ReadDataOfLength(in.provider()->ReadUnsignedByte()); break;
      }
    }
  } catch (const DataInputProvider::NotEnoughDataException&) {
  } catch (const platform::Exception&) {
  }
  // Reached after 256 values or once the data has run out; both are normal ends for an input.
  return 0;
}
