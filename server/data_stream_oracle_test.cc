// Cross-checks the data streams against the JDK's DataOutputStream and
// DataInputStream: every fixed-width write and every counted string must give
// the same bytes, and each side must read the other's bytes back to the value
// written. One JVM runs all the cases; without a JDK the test is skipped.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/exception.h"
#include "platform/format.h"
#include "platform/utf.h"
#include "server/data_stream.h"
#include "testing/temp_dir.h"

namespace qvtcore::utils {
namespace {

// Two lowercase digits per byte, so 0x0A gives "0a". No bytes give "-" rather than empty text,
// because the results are compared as blank-separated fields and an empty field would be lost.
std::string hex(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return "-";
  std::string out;
  for (std::uint8_t b : bytes) out += platform::stringWithFormat("%02x", b);
  return out;
}

// The inverse of hex: "-" gives no bytes, and "1234" gives 0x12, 0x34. The loop takes whole pairs,
// so an odd last digit is dropped. std::stoul throws when a pair does not start with a hex digit,
// which fails the test.
std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  if (text == "-") return out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Spells text as its UTF-16 code units, four digits each, so U+10000 comes out as "d800dc00". That
// keeps NULs, blanks and line breaks out of the case file, where each case is one line.
std::string unitsHex(const std::string& utf8) {
  std::optional<std::u16string> units = platform::utf8ToUTF16(utf8);
  if (!units) return "invalid";
  if (units->empty()) return "-";
  std::string out;
  for (char16_t u : *units) out += platform::stringWithFormat("%04x", static_cast<unsigned>(u));
  return out;
}

// Answers the first executable match, trying JAVA_HOME, then PATH in order, then the fixed
// directory.
std::optional<std::string> findTool(const char* name) {
  std::vector<std::string> dirs;
  if (const char* home = std::getenv("JAVA_HOME")) dirs.push_back(std::string(home) + "/bin");
  if (const char* path = std::getenv("PATH")) {
    std::stringstream parts(path);
    for (std::string dir; std::getline(parts, dir, ':');) dirs.push_back(dir);
  }
  dirs.push_back("/usr/lib/jvm/default-java/bin");
  for (const std::string& dir : dirs) {
    std::string candidate = dir + "/" + name;
    // An empty PATH entry would otherwise turn into "/" + name, at the root of the file system.
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// True when `a` must be processed again to bring `b` up to date. A missing `b` counts as out of
// date; a missing `a` answers false, as there is nothing to build from. Equal times also answer
// false.
bool isNewer(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (stat(a.c_str(), &sa) != 0) return false;
  if (stat(b.c_str(), &sb) != 0) return true;
  return sa.st_mtim.tv_sec > sb.st_mtim.tv_sec ||
         (sa.st_mtim.tv_sec == sb.st_mtim.tv_sec && sa.st_mtim.tv_nsec > sb.st_mtim.tv_nsec);
}

// One case: what to ask the JVM, our own bytes for it, the text the value
// reads back as, and how our reader reads Java's bytes into that text.
struct OracleCase {
  std::string line;
  // The bytes in hex, or "TOOLONG" when our writer refused the string.
  std::string ourBytes;
  std::string value;
  // Kept until the JVM has run, long after the case was built, so it must not hold references to
  // locals of the builder.
  std::function<std::string(JavaDataInput&)> readBack;
};

class OracleCases {
 public:
  // Runs `write` at once on a fresh output, so the recorded bytes are those of this value alone,
  // and stores `readBack` for later. With kind "short" and 4660 the line is "short 4660" and the
  // bytes are "1234".
  template <class Write>
  void add(const std::string& kind, const std::string& arg, const std::string& value, Write write,
           std::function<std::string(JavaDataInput&)> readBack) {
    JavaDataOutput out;
    std::string bytes;
    try {
      write(out);
      bytes = hex(out.buffer());
    } catch (const platform::Exception& e) {
      // Only the length limit is an expected refusal. Any other platform exception fails here,
      // though the case is still recorded so that the lines stay paired.
      EXPECT_EQ(e.name(), "JavaDataOutput_Error_StringTooLong");
      bytes = "TOOLONG";
    }
    cases_.push_back({kind + " " + arg, bytes, value, std::move(readBack)});
  }

  // The decimal text is both the argument sent and the value expected back. `read` is captured by
  // copy because the stored lambda outlives this call.
  void addInteger(const std::string& kind, long long v, std::function<void(JavaDataOutput&)> write,
                  std::function<long long(JavaDataInput&)> read) {
    add(kind, std::to_string(v), std::to_string(v), write,
        [read](JavaDataInput& in) { return std::to_string(read(in)); });
  }

  void addUTF(const std::string& text) {
    const std::string units = unitsHex(text);
    // Capturing `text` by reference is fine for the writer, since add calls it before returning;
    // the reader below is stored and captures nothing.
    add("utf", units, units, [&](JavaDataOutput& out) { out.WriteUTF(text); },
        [](JavaDataInput& in) {
          std::optional<std::string> back = in.ReadUTF();
          // "none" can never equal a string of hex digits, so a failed conversion shows up as a
          // mismatch.
          return back ? unitsHex(*back) : std::string("none");
        });
  }

  const std::vector<OracleCase>& cases() const { return cases_; }

 private:
  std::vector<OracleCase> cases_;
};

OracleCases buildCases() {
  OracleCases c;
  for (long long v : {0, 1}) {
    c.addInteger("boolean", v, [v](JavaDataOutput& o) { o.WriteBoolean(v != 0); },
                 [](JavaDataInput& in) -> long long { return in.provider()->ReadUnsignedByte() != 0; });
  }
  for (long long v : {-128, -1, 0, 1, 127}) {
    // The cast back to signed char restores the sign: -1 is written as FF, which reads as 255
    // without it.
    c.addInteger("byte", v, [v](JavaDataOutput& o) { o.WriteByte(static_cast<signed char>(v)); },
                 [](JavaDataInput& in) -> long long { return static_cast<signed char>(in.provider()->ReadUnsignedByte()); });
  }
  for (long long v : {0, 1, 0x7F, 0x80, 0x7FF, 0x800, 0xD800, 0xFFFF}) {
    c.addInteger("char", v, [v](JavaDataOutput& o) { o.WriteChar(static_cast<unsigned short>(v)); },
                 [](JavaDataInput& in) -> long long { return in.ReadUnsignedShort(); });
  }
  for (long long v : {-32768, -2, -1, 0, 1, 0x1234, 32767}) {
    c.addInteger("short", v, [v](JavaDataOutput& o) { o.WriteShort(static_cast<short>(v)); },
                 [](JavaDataInput& in) -> long long { return in.ReadShort(); });
  }
  for (long long v : {static_cast<long long>(INT32_MIN), -1LL, 0LL, 1LL, 0x12345678LL, -0x789ABCDLL,
                      static_cast<long long>(INT32_MAX)}) {
    c.addInteger("int", v, [v](JavaDataOutput& o) { o.WriteInt(static_cast<int>(v)); },
                 [](JavaDataInput& in) -> long long { return in.ReadInt(); });
  }
  for (long long v : {std::numeric_limits<long long>::min(), -1LL, 0LL, 1LL, 0x0123456789ABCDEFLL,
                      -0x0123456789ABCDEFLL, std::numeric_limits<long long>::max()}) {
    c.addInteger("long", v, [v](JavaDataOutput& o) { o.WriteLong(v); },
                 [](JavaDataInput& in) -> long long { return in.ReadLong(); });
  }
  // Floats travel as bit patterns, so 0.0 and -0.0 stay distinct and a NaN can be compared. The
  // NaN here is the canonical 7fc00000: Java's writeFloat turns every NaN into that pattern, while
  // WriteFloat keeps the bits it is given.
  for (std::uint32_t bits : {0x00000000u, 0x80000000u, 0x3F800000u, 0xBF800000u, 0x7F800000u, 0xFF800000u,
                             0x7FC00000u, 0x00000001u, 0x7F7FFFFFu, 0x40490FDBu}) {
    const std::string text = platform::stringWithFormat("%08x", bits);
    c.add("float", text, text, [bits](JavaDataOutput& o) { o.WriteFloat(std::bit_cast<float>(bits)); },
          [](JavaDataInput& in) {
            return platform::stringWithFormat("%08x", std::bit_cast<std::uint32_t>(in.ReadFloat()));
          });
  }
  for (std::uint64_t bits : {0x0000000000000000ull, 0x8000000000000000ull, 0x3FF0000000000000ull,
                             0xC000000000000000ull, 0x7FF0000000000000ull, 0xFFF0000000000000ull,
                             0x7FF8000000000000ull, 0x0000000000000001ull, 0x400921FB54442D18ull}) {
    const std::string text = platform::stringWithFormat("%016" PRIx64, bits);
    c.add("double", text, text, [bits](JavaDataOutput& o) { o.WriteDouble(std::bit_cast<double>(bits)); },
          [](JavaDataInput& in) {
            return platform::stringWithFormat("%016" PRIx64, std::bit_cast<std::uint64_t>(in.ReadDouble()));
          });
  }

  const std::string u0800 = "\xE0\xA0\x80";
  std::string repeated0800, tooMany0800, nuls, tooManyNuls;
  // U+0800 takes three bytes, so 21845 of them fill the limit exactly (65535). One more makes
  // 65538, which must be refused.
  for (int i = 0; i < 21845; ++i) repeated0800 += u0800;
  tooMany0800 = repeated0800 + u0800;
  // Each NUL is written as two bytes: 32767 of them take 65534 and fit, 32768 take 65536 and do
  // not, although the text itself is far below the limit.
  nuls.assign(32767, '\0');
  tooManyNuls.assign(32768, '\0');
  // The explicit length 10 keeps the text after the embedded NUL, which a plain literal would
  // lose.
  for (const std::string& text : {
           std::string(),
           std::string("a"),
           std::string(1, '\0'),
           std::string("nul\0inside", 10),
           std::string("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"),  // U+007F U+0080 U+07FF U+0800 U+FFFF
           std::string("\xED\x9F\xBF\xEE\x80\x80"),                      // U+D7FF U+E000 around the surrogates
           std::string("\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"),              // U+10000 U+10FFFF
           std::string("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end"),
           std::string(150, 'x'),
           std::string(151, 'y'),
           std::string(65535, 'a'),
           std::string(65536, 'a'),
           repeated0800,
           tooMany0800,
           nuls,
           tooManyNuls,
       }) {
    c.addUTF(text);
  }
  return c;
}

TEST(JavaDataStreamOracle, AgreesWithTheJDKByteForByte) {
  std::optional<std::string> javac = findTool("javac");
  std::optional<std::string> java = findTool("java");
  if (!javac || !java) GTEST_SKIP() << "no JDK found";

  const std::string source = std::string(QVT_SOURCE_DIR) + "/server/testdata/DataStreamOracle.java";
  const std::string classDir = std::string(QVT_BINARY_DIR) + "/java_oracle";
  const std::string classFile = classDir + "/DataStreamOracle.class";
  if (isNewer(source, classFile)) {
    const std::string compile = "'" + *javac + "' -nowarn -d '" + classDir + "' '" + source + "'";
    ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
  }

  const OracleCases cases = buildCases();
  testing_support::ScopedTempDir temp;
  const std::string caseFile = temp.file("cases.txt");
  {
    // The enclosing block closes the stream, so the cases are flushed to disk before the JVM opens
    // the file.
    std::ofstream out(caseFile);
    for (const OracleCase& c : cases.cases()) out << c.line << "\n";
  }
  const std::string run = "'" + *java + "' -Xshare:auto -XX:TieredStopAtLevel=1 -cp '" + classDir +
                          "' DataStreamOracle '" + caseFile + "'";
  int status = -1;
  const std::string current = testing_support::runCommand(run, &status);
  ASSERT_EQ(status, 0) << run;
  std::vector<std::string> lines;
  std::stringstream output(current);
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  // Output lines are matched to cases by index alone, so a missing or extra line would shift every
  // later comparison.
  ASSERT_EQ(lines.size(), cases.cases().size());

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const OracleCase& c = cases.cases()[i];
    // The longest utf lines run to over 262,000 characters, too many for a failure message.
    const std::string caseName = c.line.substr(0, 48);
    // Without a blank, `find` gives npos and the whole line becomes javaBytes, as a bare "TOOLONG"
    // needs.
    const std::size_t blank = lines[i].find(' ');
    const std::string javaBytes = lines[i].substr(0, blank);
    EXPECT_EQ(javaBytes, c.ourBytes) << caseName;
    // There are no bytes to read back. Had only one side refused, the comparison above has already
    // failed.
    if (javaBytes == "TOOLONG") continue;
    EXPECT_EQ(lines[i].substr(blank + 1), c.value) << caseName << ": Java read back";
    const std::vector<std::uint8_t> bytes = unhex(javaBytes);
    PtrDataInputProvider provider(bytes.data(), bytes.size());
    JavaDataInput input(&provider);
    EXPECT_EQ(c.readBack(input), c.value) << caseName << ": we read Java's bytes back";
    // Catches a reader that gets the right value but leaves bytes behind, which would misplace the
    // next field in a real stream.
    EXPECT_TRUE(provider.IsAtEnd()) << caseName;
  }
}

}  // namespace
}  // namespace qvtcore::utils
