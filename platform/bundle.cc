/*
 * Opens resource directories as bundles and finds files and translated strings in them by
 * language. One process-wide registry, under its own lock, holds the main bundle and the bundles
 * opened by path; each bundle has a second lock for its cache of parsed string tables. File and
 * string lookups both follow localizationSearchOrder(), which matches the .lproj folders on disk
 * against the user's languages again on each call. The parsers in the second half feed the first:
 * parseJSON() supplies the information dictionary and parseStringsTable() the string tables, both
 * reading through Cursor and readQuoted().
 */
#include "platform/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/locale.h"
#include "platform/utf.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(Bundle, Object, "NSBundle")

namespace {

// stat() follows symbolic links, so a link to a directory counts as one. A failing stat() reads as
// "not a directory".
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty file gives an empty string, not nullopt: inserting zero characters sets the fail bit on
// the output stream, while the check below looks at the input stream.
std::optional<std::string> readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// An empty second part returns the first unchanged, so callers can pass an empty subdirectory
// without getting a trailing slash.
std::string joinPath(const std::string& a, const std::string& b) {
  if (b.empty()) return a;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

// Brings tags to one form for comparison: "en_GB" becomes "en-gb". The cast to unsigned char is
// needed because tolower() is undefined for negative char values.
std::string lowerTag(std::string s) {
  for (char& c : s) {
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Without a separator find_first_of() gives npos and substr() keeps the whole tag: "zh-hant" gives
// "zh", "de" gives "de".
std::string languagePart(const std::string& tag) { return tag.substr(0, tag.find_first_of("-_")); }

// The override and the default are separate fields so that clearing the override brings back the
// same default object. Entries of byPath are keyed by canonical path and stay once added.
struct Registry {
  platform::Mutex mutex;
  Ref<Bundle> mainOverride PLATFORM_GUARDED_BY(mutex);
  Ref<Bundle> defaultMain PLATFORM_GUARDED_BY(mutex);
  std::map<std::string, Ref<Bundle>> byPath PLATFORM_GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: bundles may be asked for during exit
  return *r;
}

// Falls back to the current directory when the /proc link can't be read.
std::string executableDirectory() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

// A missing, unreadable or malformed Info.json, or one whose top level is not an object, gives an
// empty dictionary, so opening a bundle doesn't fail because of it. The dictionary is returned as
// a copy because the parsed value ends with the if statement.
Dictionary readInfo(const std::string& path) {
  if (auto text = readTextFile(joinPath(path, "Info.json"))) {
    if (auto value = detail::parseJSON(*text); value && value->dictionary()) return *value->dictionary();
  }
  return {};
}

}  // namespace

// The default bundle is built on the first call that finds no override, under the lock, so
// concurrent first callers get one object.
Ref<Bundle> Bundle::mainBundle() {
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  if (r.mainOverride) return r.mainOverride;
  if (!r.defaultMain) {
    std::string dir = executableDirectory();
    r.defaultMain = Ref<Bundle>(new Bundle(dir, readInfo(dir)));
  }
  return r.defaultMain;
}

void Bundle::setMainBundle(Ref<Bundle> bundle) {
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  r.mainOverride = std::move(bundle);
}

// The directory test comes before the registry lookup, so a bundle opened earlier is not returned
// once its directory is gone.
Ref<Bundle> Bundle::bundleWithPath(const std::string& path) {
  if (path.empty() || !isDirectory(path)) return nullptr;
  std::error_code ec;
  // Canonical keys make different spellings of one directory, such as a trailing slash or a
  // symbolic link, share a bundle. The key also becomes the bundle's path, so bundlePath() may
  // differ from the argument.
  std::string key = std::filesystem::weakly_canonical(path, ec).string();
  if (ec || key.empty()) key = path;
  Registry& r = registry();
  // Held from the lookup to the insertion; otherwise two threads could each create a bundle for
  // the same path.
  platform::MutexLock lock(r.mutex);
  auto it = r.byPath.find(key);
  if (it != r.byPath.end()) return it->second;
  Ref<Bundle> bundle(new Bundle(key, readInfo(key)));
  r.byPath.emplace(key, bundle);
  return bundle;
}

// Makes a new object on each call and doesn't register it, so bundleWithIdentifier() finds it only
// while it is the main bundle.
Ref<Bundle> Bundle::bundleWithInfoDictionary(const std::string& path, Dictionary info) {
  return Ref<Bundle>(new Bundle(path, std::move(info)));
}

Ref<Bundle> Bundle::bundleWithIdentifier(const std::string& identifier) {
  // mainBundle() takes the registry lock itself, so it has to finish before the lock is taken
  // below.
  Ref<Bundle> main = mainBundle();
  if (main->bundleIdentifier() == identifier) return main;
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  for (auto& [path, bundle] : r.byPath) {
    // A bundle without an identifier yields nullopt, which equals no string, not even an empty
    // one. If several bundles share the identifier, the first in path order wins.
    if (bundle->bundleIdentifier() == identifier && isDirectory(path)) return bundle;
  }
  return nullptr;
}

Value Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  auto it = info_.find(key);
  return it == info_.end() ? Value() : it->second;
}

// A missing key, a value that holds no string and an empty string all give nullopt, so callers
// have a single "not there" case to handle.
std::optional<std::string> Bundle::infoString(const char* key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  const std::string* s = it->second.string();
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

std::optional<std::string> Bundle::bundleIdentifier() const { return infoString(kBundleIdentifierKey); }

std::vector<std::string> Bundle::localizations() const {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code, a directory that can't be opened gives an empty range, and so an empty
  // list.
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
    std::string name = entry.path().filename().string();
    // The suffix has 6 characters, so a folder named just ".lproj" is skipped; "de.lproj" has 8
    // and leaves "de".
    if (name.size() > 6 && name.ends_with(".lproj") && entry.is_directory(ec)) {
      std::string loc = name.substr(0, name.size() - 6);
      if (loc != "Base") out.push_back(loc);
    }
  }
  // Directory order is unspecified; sorting also makes the choice between equally good
  // localizations repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Each preference goes through all its stages before the next is tried, so a same-language match
// for the first beats an exact match for the second. With "pt-BR" and "en" available, the
// preferences "pt-PT", "en" give "pt-BR". Within a stage the earlier array entry wins, and the
// result keeps the array's own spelling.
std::vector<std::string> Bundle::preferredLocalizationsFromArray(const std::vector<std::string>& localizations,
                                                                 const std::vector<std::string>& preferences) {
  for (const std::string& preference : preferences) {
    std::string wanted = lowerTag(preference);
    while (!wanted.empty()) {
      for (const std::string& loc : localizations) {
        if (lowerTag(loc) == wanted) return {loc};
      }
      std::size_t dash = wanted.rfind('-');
      if (dash == std::string::npos) break;
      // Drops the last part: "zh-hant-hk" becomes "zh-hant", then "zh". A tag that starts with a
      // dash shrinks to nothing, which the loop condition catches.
      wanted.resize(dash);
    }
    std::string language = languagePart(lowerTag(preference));
    for (const std::string& loc : localizations) {
      if (languagePart(lowerTag(loc)) == language) return {loc};
    }
  }
  return {};
}

std::vector<std::string> Bundle::preferredLocalizations() const {
  std::vector<std::string> found = preferredLocalizationsFromArray(localizations(), Locale::preferredLanguages());
  if (found.empty()) {
    // The development localization is used as declared, whether or not a folder for it exists.
    if (auto development = developmentLocalization()) found.push_back(*development);
  }
  return found;
}

std::vector<std::string> Bundle::localizationSearchOrder() const {
  std::vector<std::string> order = preferredLocalizations();
  if (auto development = developmentLocalization()) {
    // Keeps a folder from being searched twice when the preferred localization is already the
    // development one.
    if (std::find(order.begin(), order.end(), *development) == order.end()) order.push_back(*development);
  }
  order.push_back("Base");
  return order;
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& extension,
                                                   const std::string& subdirectory) const {
  if (name.empty()) return std::nullopt;
  std::string file = extension.empty() ? name : name + "." + extension;
  // The subdirectory goes inside the language folder too: "sub" is tried as <bundle>/sub first and
  // later as <bundle>/de.lproj/sub.
  std::string candidate = joinPath(joinPath(path_, subdirectory), file);
  if (isRegularFile(candidate)) return candidate;
  for (const std::string& loc : localizationSearchOrder()) {
    candidate = joinPath(joinPath(joinPath(path_, loc + ".lproj"), subdirectory), file);
    if (isRegularFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> Bundle::pathsForResourcesOfType(const std::string& extension,
                                                         const std::string& subdirectory) const {
  std::vector<std::string> out;
  std::error_code ec;
  // With an empty extension the suffix is empty and every regular file matches. Otherwise the size
  // test below leaves out a file whose whole name is the suffix, such as ".png".
  std::string suffix = extension.empty() ? "" : "." + extension;
  for (const auto& entry : std::filesystem::directory_iterator(joinPath(path_, subdirectory), ec)) {
    std::string name = entry.path().filename().string();
    if (entry.is_regular_file(ec) && name.size() > suffix.size() && name.ends_with(suffix)) {
      out.push_back(entry.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The caller holds mutex_. The returned pointer outlives later insertions because std::map nodes
// don't move and entries are not erased.
const std::map<std::string, std::string>* Bundle::stringsTable(const std::string& localization,
                                                               const std::string& table) const {
  std::string key = localization + "/" + table;
  auto it = tables_.find(key);
  if (it == tables_.end()) {
    std::string dir = localization.empty() ? path_ : joinPath(path_, localization + ".lproj");
    std::optional<std::map<std::string, std::string>> parsed;
    if (auto text = readTextFile(joinPath(dir, table + ".strings"))) parsed = detail::parseStringsTable(*text);
    // Failures are cached as nullopt as well, so a missing or malformed table is read from disk
    // once, and a file added or changed later is not noticed by this bundle.
    it = tables_.emplace(key, std::move(parsed)).first;
  }
  return it->second ? &*it->second : nullptr;
}

std::string Bundle::localizedStringForKey(const std::string& key, const std::optional<std::string>& value,
                                          const std::string& table) const {
  std::string name = table.empty() ? "Localizable" : table;
  // Computed before locking, as it scans the disk and uses nothing that mutex_ guards.
  std::vector<std::string> order = localizationSearchOrder();
  order.push_back("");  // a table outside the .lproj folders comes last
  platform::MutexLock lock(mutex_);
  // The fallback works per key, not per table: a key absent from the "de" table is still looked
  // for in "en". An entry with an empty translation counts as found.
  for (const std::string& loc : order) {
    if (const auto* strings = stringsTable(loc, name)) {
      auto hit = strings->find(key);
      if (hit != strings->end()) return hit->second;
    }
  }
  return value && !value->empty() ? *value : key;
}

std::string Bundle::description() const { return "NSBundle <" + path_ + "> (loaded)"; }

// ---------------------------------------------------------------------------
// Text formats

namespace detail {

namespace {

// Forward reader over text it doesn't own, so the text must outlive it. pos_ must not pass the
// end, since substr() throws beyond it. At the end peek() and take() give '\0' without moving, and
// a failed consume() leaves the position alone, so alternatives can be tried in turn.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  char take() { return atEnd() ? '\0' : text_[pos_++]; }
  bool consume(char c) {
    // The end test matters for c == '\0', which peek() also returns at the end.
    if (peek() != c || atEnd()) return false;
    ++pos_;
    return true;
  }
  bool consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  std::size_t pos() const { return pos_; }
  std::string_view rest() const { return text_.substr(pos_); }
  // Not range-checked: callers pass at most the length of rest().
  void advance(std::size_t n) { pos_ += n; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly four digits: "00e4" gives 0xE4. At the end of the text take() returns '\0', which
// is no hex digit, so a cut-off escape fails too.
std::optional<char32_t> readHex4(Cursor& in) {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexDigit(in.take());
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

// Reads a \u escape (after the "u"), joining a surrogate pair.
bool readUnicodeEscape(Cursor& in, std::string& out, bool (*nextEscape)(Cursor&)) {
  auto unit = readHex4(in);
  if (!unit) return false;
  char32_t cp = *unit;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate is half a character. nextEscape consumes the opening of the second escape,
    // in whichever spellings the dialect allows.
    if (!nextEscape(in)) return false;
    auto low = readHex4(in);
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
    // For D83D DE00: 0x3D shifted left by 10 is 0xF400, the low half adds 0x200, and with 0x10000
    // the result is 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    // A low surrogate with no high one before it stands for no character.
    return false;
  }
  appendUTF8(out, cp);
  return true;
}

void skipSpaceAndComments(Cursor& in) {
  for (;;) {
    while (!in.atEnd() && std::isspace(static_cast<unsigned char>(in.peek()))) in.take();
    if (in.consume("//")) {
      while (!in.atEnd() && in.peek() != '\n') in.take();
    } else if (in.consume("/*")) {
      std::size_t end = in.rest().find("*/");
      in.advance(end == std::string_view::npos ? in.rest().size() : end + 2);
    } else {
      return;
    }
  }
}

enum class Dialect { Strings, JSON };

// A quoted string of either text format; they differ only in their escapes
// and in JSON refusing raw control characters.
std::optional<std::string> readQuoted(Cursor& in, Dialect dialect) {
  const bool json = dialect == Dialect::JSON;
  if (!in.consume('"')) return std::nullopt;
  std::string out;
  for (;;) {
    if (in.atEnd()) return std::nullopt;
    char c = in.take();
    if (c == '"') return out;
    // Without the cast, bytes of multi-byte UTF-8 characters would be negative where char is
    // signed, and would be refused as control characters.
    if (json && static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // After a backslash at the very end this is '\0', which the default case refuses.
    char e = in.take();
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\'':
        if (json) return std::nullopt;
        out += '\'';
        break;
      case '/':
      case 'b':
      case 'f':
        if (!json) return std::nullopt;
        out += e == '/' ? '/' : e == 'b' ? '\b' : '\f';
        break;
      case 'U':
        if (json) return std::nullopt;
        [[fallthrough]];
      case 'u': {
        bool ok = json ? readUnicodeEscape(in, out, [](Cursor& c) { return c.consume("\\u"); })
                       : readUnicodeEscape(in, out, [](Cursor& c) { return c.consume("\\U") || c.consume("\\u"); });
        if (!ok) return std::nullopt;
        break;
      }
      default: return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Checked once up front, because readQuoted() copies unescaped bytes without looking at their
  // encoding.
  if (!isValidUTF8(text)) return std::nullopt;
  Cursor in(text);
  std::map<std::string, std::string> table;
  for (;;) {
    skipSpaceAndComments(in);
    // Reaching the end between entries is the one successful exit, so empty text gives an empty
    // table. An error anywhere discards the entries already read.
    if (in.atEnd()) return table;
    auto key = readQuoted(in, Dialect::Strings);
    if (!key) return std::nullopt;
    skipSpaceAndComments(in);
    std::string value = *key;  // `"key";` alone maps the key to itself
    if (in.consume('=')) {
      skipSpaceAndComments(in);
      auto v = readQuoted(in, Dialect::Strings);
      if (!v) return std::nullopt;
      value = std::move(*v);
      skipSpaceAndComments(in);
    }
    if (!in.consume(';')) return std::nullopt;
    // The last of several entries with the same key wins.
    table[*key] = std::move(value);
  }
}

namespace {

// Bounds the recursion of readJSONValue(), and so its stack use. The outermost value has depth 0,
// so a value at depth 200 is still read and one at 201 fails the parse.
constexpr int kMaxJSONDepth = 200;

// JSON allows just these four characters; isspace() would also accept vertical tab and form feed.
void skipJSONSpace(Cursor& in) {
  while (in.peek() == ' ' || in.peek() == '\t' || in.peek() == '\n' || in.peek() == '\r') in.take();
}

// Measures the token by JSON's grammar first and converts it afterwards, because strtod() alone
// would accept forms JSON forbids, such as hexadecimal.
std::optional<Value> readJSONNumber(Cursor& in) {
  std::string_view rest = in.rest();
  std::size_t n = 0;
  bool integral = true;
  if (n < rest.size() && rest[n] == '-') ++n;
  if (n >= rest.size() || !std::isdigit(static_cast<unsigned char>(rest[n]))) return std::nullopt;
  // A leading zero ends the integer part: "01" reads as 0, and the leftover "1" makes the caller
  // fail.
  if (rest[n] == '0') {
    ++n;
  } else {
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
  }
  if (n < rest.size() && rest[n] == '.') {
    integral = false;
    ++n;
    if (n >= rest.size() || !std::isdigit(static_cast<unsigned char>(rest[n]))) return std::nullopt;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
  }
  if (n < rest.size() && (rest[n] == 'e' || rest[n] == 'E')) {
    integral = false;
    ++n;
    if (n < rest.size() && (rest[n] == '+' || rest[n] == '-')) ++n;
    if (n >= rest.size() || !std::isdigit(static_cast<unsigned char>(rest[n]))) return std::nullopt;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
  }
  std::string number(rest.substr(0, n));
  in.advance(n);
  if (integral) {
    // strtoll() sets errno on overflow but doesn't clear it on success. An integer beyond 64 bits
    // falls through to a double.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(number.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') return Value(static_cast<std::int64_t>(v));
  }
  double d = std::strtod(number.c_str(), nullptr);
  // A number too large for a double, such as 1e999, converts to infinity and is refused.
  if (!std::isfinite(d)) return std::nullopt;
  return Value(d);
}

std::optional<Value> readJSONValue(Cursor& in, int depth) {
  if (depth > kMaxJSONDepth) return std::nullopt;
  skipJSONSpace(in);
  char c = in.peek();
  if (c == '{') {
    in.take();
    Dictionary dict;
    skipJSONSpace(in);
    // The empty object is handled here because the loop insists on a key, which also makes a
    // trailing comma an error.
    if (in.consume('}')) return Value(std::move(dict));
    for (;;) {
      skipJSONSpace(in);
      auto key = readQuoted(in, Dialect::JSON);
      if (!key) return std::nullopt;
      skipJSONSpace(in);
      if (!in.consume(':')) return std::nullopt;
      auto value = readJSONValue(in, depth + 1);
      if (!value) return std::nullopt;
      // A repeated key keeps its last value.
      dict[*key] = std::move(*value);
      skipJSONSpace(in);
      if (in.consume('}')) return Value(std::move(dict));
      if (!in.consume(',')) return std::nullopt;
    }
  }
  if (c == '[') {
    in.take();
    Array array;
    skipJSONSpace(in);
    if (in.consume(']')) return Value(std::move(array));
    for (;;) {
      auto value = readJSONValue(in, depth + 1);
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
      skipJSONSpace(in);
      if (in.consume(']')) return Value(std::move(array));
      if (!in.consume(',')) return std::nullopt;
    }
  }
  if (c == '"') {
    auto s = readQuoted(in, Dialect::JSON);
    if (!s) return std::nullopt;
    return Value(std::move(*s));
  }
  if (in.consume("true")) return Value(true);
  if (in.consume("false")) return Value(false);
  // A null Value inside the optional is a success, distinct from nullopt, which means malformed.
  if (in.consume("null")) return Value();
  // Whatever is left must be a number; a stray character or the end of the text fails there.
  return readJSONNumber(in);
}

}  // namespace

std::optional<Value> parseJSON(std::string_view text) {
  if (!isValidUTF8(text)) return std::nullopt;
  Cursor in(text);
  auto value = readJSONValue(in, 0);
  if (!value) return std::nullopt;
  skipJSONSpace(in);
  // The text must hold exactly one value: "1 2" stops after the 1 and is refused.
  if (!in.atEnd()) return std::nullopt;
  return value;
}

}  // namespace detail

}  // namespace platform
