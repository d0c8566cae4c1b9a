/*
 * Stores property-list values by string key, one file per suite, and answers reads from memory.
 * Each UserDefaults pairs a suite, shared with other objects on the same path, with a registration
 * dictionary that answers for keys the suite lacks. A change goes into the suite's values and its
 * pending list, then flushLocked takes the lock file, rereads the file if it has changed, lays the
 * pending changes on top and replaces it. The registry mutex is taken before a suite's mutex when
 * a suite is opened, so suite code must not call back into the registry.
 */
#include "platform/user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/bundle.h"
#include "platform/console.h"
#include "platform/exception.h"
#include "platform/file_manager.h"
#include "platform/locale.h"
#include "platform/property_list.h"
#include "platform/thread_annotations.h"

namespace platform {

PLATFORM_DEFINE_CLASS_NAMED(UserDefaults, Object, "NSUserDefaults")

namespace detail {

// Fallback values that are never written to a file. Objects on the standard suite share one
// instance; every other object gets its own, so what it registers stays invisible to its siblings
// on the same suite.
struct DefaultsRegistration {
  platform::Mutex mutex;
  Dictionary values PLATFORM_GUARDED_BY(mutex);
};

// The state of one suite, shared by every UserDefaults object opened on it.
class DefaultsSuite {
 public:
  DefaultsSuite(std::string name, std::optional<std::string> path) : name_(std::move(name)), path_(std::move(path)) {
    if (path_) {
      // No other thread can see the object yet, but reloadLocked() demands the mutex.
      platform::MutexLock lock(mutex_);
      reloadLocked();
    }
  }

  const std::string& name() const { return name_; }

  // Hands back a null value for a missing key. That is unambiguous because set() erases on null
  // instead of storing it.
  Value get(const std::string& key) {
    platform::MutexLock lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? Value() : it->second;
  }

  Dictionary all() {
    platform::MutexLock lock(mutex_);
    return values_;
  }

  void set(const std::string& key, const Value& value) {
    platform::MutexLock lock(mutex_);
    if (value.isNull()) {
      values_.erase(key);
    } else {
      values_[key] = value;
    }
    if (!path_) return;
    // Removals are recorded as well. If the file holds a and another process adds b while a is
    // being removed here, the reload yields both, and the null entry then erases a and leaves b.
    pending_[key] = value;
    // A failed write keeps the change pending; synchronize() reports it.
    flushLocked(nullptr);
  }

  // With nothing pending this still takes the lock file and rereads a changed file, but writes
  // nothing.
  bool synchronize(Error* error) {
    platform::MutexLock lock(mutex_);
    if (!path_) return true;
    return flushLocked(error);
  }

 private:
  // Identifies the file contents that values_ was last built from or written to. The defaults
  // describe a missing file, so a file that appears or vanishes also counts as a change.
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };

  Stamp stampOfFile() const {
    struct stat st;
    Stamp s;
    if (::stat(path_->c_str(), &st) == 0) {
      // Seconds and nanoseconds are folded into one number: 2 s and 5 ns give 2000000005. Any
      // failure of stat leaves the "missing" stamp.
      s = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return s;
  }

  // Reads the file into values_ and lays the pending changes over it. A file
  // that cannot be read as ours is moved aside first (the next write would
  // otherwise replace the only copy of what it held), and the suite starts
  // empty.
  void reloadLocked() PLATFORM_REQUIRES(mutex_) {
    // The stamp is taken before reading. If the file is replaced in between, the stamp is merely
    // too old and the next flush reads again; taken afterwards, it would hide that change.
    stamp_ = stampOfFile();
    Dictionary disk;
    if (stamp_.exists) {
      Error error;
      std::optional<Value> plist;
      if (auto data = FileManager::defaultManager()->contentsAtPath(*path_, &error)) {
        plist = propertyListWithData(*data, &error);
        // A file that parses but has, say, an array at its root is handled like one that does not
        // parse, so both take the path that keeps the file aside.
        if (plist && !plist->dictionary()) {
          plist.reset();
          error = Error(kCocoaErrorDomain, kPropertyListReadCorruptError,
                        {{kLocalizedDescriptionKey, "The data couldn't be read: the root is not a dictionary."}});
        }
      }
      if (plist) {
        disk = *plist->dictionary();
      } else {
        keepDamagedFileAside(error);
        // The rename has just changed what is at the path. Without a new stamp the next flush
        // would see that as someone else's change.
        stamp_ = stampOfFile();
      }
    }
    // Pending changes go on last, so an unsaved local change wins over the file for the same key
    // while all other keys come from the file.
    for (const auto& [key, value] : pending_) {
      if (value.isNull()) {
        disk.erase(key);
      } else {
        disk[key] = value;
      }
    }
    values_ = std::move(disk);
  }

  // Renames the unreadable file beside the suite under a name no other file
  // has, owner-only, and says so once on the console. Callers hold the
  // suite's lock file or are opening the suite.
  void keepDamagedFileAside(const Error& error) {
    std::string aside;
    struct stat st;
    // The empty name forces a first round, which tries ".damaged", then ".damaged-1" and so on.
    // lstat also counts a dangling symbolic link as a name already taken.
    for (int i = 0; aside.empty() || ::lstat(aside.c_str(), &st) == 0; ++i) {
      aside = *path_ + ".damaged" + (i == 0 ? "" : "-" + std::to_string(i));
    }
    // Where even the rename fails, so does every atomic replace of the file.
    if (::rename(path_->c_str(), aside.c_str()) != 0) {
      consoleWriteLine("User defaults of suite " + name_ + " could not be read nor kept aside (" +
                       std::strerror(errno) + "): " + error.description());
      return;
    }
    ::chmod(aside.c_str(), 0600);
    consoleWriteLine("User defaults of suite " + name_ + " could not be read; the file was kept as " + aside +
                     " and the suite starts empty: " + error.description());
  }

  // Brings file and memory into agreement; needs a path and accepts a null error. Every failing
  // return leaves pending_ as it was, so a later call tries again.
  bool flushLocked(Error* error) PLATFORM_REQUIRES(mutex_) {
    std::string dir = path_->substr(0, path_->rfind('/'));
    if (!FileManager::defaultManager()->createDirectoryAtPath(dir, true, error, 0700)) return false;
    // The lock file orders writers of this suite across processes.
    std::string lockPath = *path_ + ".lock";
    // The lock lives in a file of its own because the data file is replaced: a lock on the old
    // inode would not stop a process that opens the new one. O_CLOEXEC matters since an inherited
    // descriptor would keep the lock held after the close below.
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) {
      setError(error, fileErrorFromErrno(errno, lockPath, true));
      return false;
    }
    // Waits for as long as another holder keeps the lock; a signal only restarts the wait.
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool ok = true;
    // Compared only once the lock is held, so no other writer that honours the lock can slip in
    // between this check and the replacement.
    if (!(stampOfFile() == stamp_)) reloadLocked();
    if (!pending_.empty()) {
      // The whole dictionary is written, not just the changes. values_ already contains them,
      // either from set() or from the reload above.
      std::optional<Bytes> data = dataWithPropertyList(Value(values_), error);
      ok = data && writeFileAtomically(*path_, *data, 0600, error);
      if (ok) {
        // Cleared only after a successful write. The new stamp is taken while still holding the
        // lock, so the suite does not mistake its own write for a foreign one.
        pending_.clear();
        stamp_ = stampOfFile();
      }
    }
    ::close(lockFd);  // releases the lock
    return ok;
  }

  const std::string name_;
  const std::optional<std::string> path_;  // nullopt: memory only
  platform::Mutex mutex_;
  Dictionary values_ PLATFORM_GUARDED_BY(mutex_);
  // Changes not yet in the file; a null value is a removal.
  std::map<std::string, Value> pending_ PLATFORM_GUARDED_BY(mutex_);
  Stamp stamp_ PLATFORM_GUARDED_BY(mutex_);
};

}  // namespace detail

namespace {

// Process-wide bookkeeping. Entries in open are weak: a suite goes away with its last user, and
// the next opening reads the file again.
struct Registry {
  platform::Mutex mutex;
  std::optional<std::string> directory PLATFORM_GUARDED_BY(mutex);
  bool persistent PLATFORM_GUARDED_BY(mutex) = true;
  std::map<std::string, std::weak_ptr<detail::DefaultsSuite>> open PLATFORM_GUARDED_BY(mutex);
  // Memory-only suites live as long as the process (or the next
  // setStorageDirectory).
  std::map<std::string, std::shared_ptr<detail::DefaultsSuite>> memory PLATFORM_GUARDED_BY(mutex);
  Ref<UserDefaults> standard PLATFORM_GUARDED_BY(mutex);
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: defaults may be used during exit
  return *r;
}

// Built once, on first use, so the language list reflects the environment at that moment.
std::shared_ptr<detail::DefaultsRegistration> standardRegistration() {
  static std::shared_ptr<detail::DefaultsRegistration> registration = [] {
    auto r = std::make_shared<detail::DefaultsRegistration>();
    Array languages;
    for (const std::string& language : Locale::preferredLanguagesFromEnvironment()) languages.emplace_back(language);
    platform::MutexLock lock(r->mutex);
    r->values[kAppleLanguagesKey] = Value(std::move(languages));
    return r;
  }();
  return registration;
}

// The name becomes a file name, so "/" must not lead out of the directory, and refusing a leading
// "." also covers "..". With at most 200 bytes, the longest lock file name is 200 + 12 + 5 = 217,
// within the usual limit of 255.
bool validSuiteName(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.size() > 200) return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  bool allSpace = true;
  for (char c : name) allSpace = allSpace && std::isspace(static_cast<unsigned char>(c));
  return !allSpace;
}

std::string directoryLocked(const Registry& r) PLATFORM_REQUIRES(r.mutex) {
  if (r.directory) return *r.directory;
  return FileManager::homeDirectory() + "/Library/Preferences";
}

// The registry stays locked while the suite is built, so two threads opening the same path get one
// object. Two suites on one file would each hold their own values. File suites are keyed by full
// path, memory suites by name.
std::shared_ptr<detail::DefaultsSuite> openSuite(const std::string& name) {
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  if (!r.persistent) {
    auto& suite = r.memory[name];
    if (!suite) suite = std::make_shared<detail::DefaultsSuite>(name, std::nullopt);
    return suite;
  }
  std::string path = directoryLocked(r) + "/" + name + ".qvtdefaults";
  // lock() gives null both for a path never opened and for a suite that has since been released.
  if (auto existing = r.open[path].lock()) return existing;
  auto suite = std::make_shared<detail::DefaultsSuite>(name, path);
  r.open[path] = suite;
  return suite;
}

// Skips spaces, one sign and leading zeros, then lets the next character decide. " +007" arrives
// at "7" and is true, "no" stops at "n" and is false, and "0" runs out of text and is false.
std::optional<bool> boolFromString(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  if (i >= s.size()) return false;
  char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

UserDefaults::UserDefaults(std::shared_ptr<detail::DefaultsSuite> suite,
                           std::shared_ptr<detail::DefaultsRegistration> registration)
    : suite_(std::move(suite)), registration_(std::move(registration)) {}

UserDefaults::~UserDefaults() = default;

std::string UserDefaults::standardSuiteName() {
  std::optional<std::string> identifier = Bundle::mainBundle()->bundleIdentifier();
  return identifier && validSuiteName(*identifier) ? *identifier : "standard";
}

Ref<UserDefaults> UserDefaults::standardUserDefaults() {
  {
    Registry& r = registry();
    platform::MutexLock lock(r.mutex);
    if (r.standard) return r.standard;
  }
  // Made outside the lock because openSuite() takes the same mutex. Two threads may both get here;
  // the second check keeps the first object stored, and the other is dropped.
  Ref<UserDefaults> made(new UserDefaults(openSuite(standardSuiteName()), standardRegistration()));
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  if (!r.standard) r.standard = made;
  return r.standard;
}

void UserDefaults::resetStandardUserDefaults() {
  // Declared before the lock so that it is destroyed after the mutex is released.
  Ref<UserDefaults> old;
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  old = std::move(r.standard);
  r.standard = nullptr;
}

// Naming the standard suite explicitly also shares its registered values, exactly as passing no
// name does.
Ref<UserDefaults> UserDefaults::initWithSuiteName(const std::optional<std::string>& suiteName) {
  std::string standardName = standardSuiteName();
  if (!suiteName || *suiteName == standardName) {
    return Ref<UserDefaults>(new UserDefaults(openSuite(standardName), standardRegistration()));
  }
  if (!validSuiteName(*suiteName)) return nullptr;
  return Ref<UserDefaults>(
      new UserDefaults(openSuite(*suiteName), std::make_shared<detail::DefaultsRegistration>()));
}

// Never entered in the registry, so no later call can open the same store.
Ref<UserDefaults> UserDefaults::inMemoryUserDefaults() {
  return Ref<UserDefaults>(new UserDefaults(std::make_shared<detail::DefaultsSuite>("", std::nullopt),
                                            std::make_shared<detail::DefaultsRegistration>()));
}

void UserDefaults::setStorageDirectory(std::optional<std::string> directory, bool persistent) {
  Ref<UserDefaults> oldStandard;
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  r.directory = std::move(directory);
  r.persistent = persistent;
  // Objects already handed out keep their suite and its old path; only later openings see the new
  // settings.
  r.open.clear();
  r.memory.clear();
  oldStandard = std::move(r.standard);
  r.standard = nullptr;
}

std::string UserDefaults::storageDirectory() {
  Registry& r = registry();
  platform::MutexLock lock(r.mutex);
  return directoryLocked(r);
}

std::string UserDefaults::pathForSuite(const std::string& suiteName) {
  // Must build the same path as openSuite().
  return storageDirectory() + "/" + (suiteName.empty() ? standardSuiteName() : suiteName) + ".qvtdefaults";
}

const std::string& UserDefaults::suiteName() const { return suite_->name(); }

// The two locks are taken one after the other, never together.
Value UserDefaults::objectForKey(const std::string& key) const {
  Value value = suite_->get(key);
  if (!value.isNull()) return value;
  platform::MutexLock lock(registration_->mutex);
  auto it = registration_->values.find(key);
  return it == registration_->values.end() ? Value() : it->second;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  Value value = objectForKey(key);
  if (const std::string* s = value.string()) return *s;
  // The platform answers numbers by their text.
  if (value.type() == Value::Type::Integer || value.type() == Value::Type::Double) return value.description();
  return std::nullopt;
}

std::optional<Bytes> UserDefaults::dataForKey(const std::string& key) const {
  Value value = objectForKey(key);
  if (const Bytes* b = value.data()) return *b;
  return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(const std::string& key) const {
  Value value = objectForKey(key);
  if (const Array* a = value.array()) return *a;
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
  Value value = objectForKey(key);
  if (const Dictionary* d = value.dictionary()) return *d;
  return std::nullopt;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  Value value = objectForKey(key);
  if (auto b = value.boolValue()) return *b;
  if (const std::string* s = value.string()) return boolFromString(*s).value_or(false);
  return false;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
  Value value = objectForKey(key);
  if (auto i = value.integerValue()) return *i;
  // Reads the leading number only: "12abc" gives 12 and "YES" gives 0. Values out of range stop at
  // the limits of the type.
  if (const std::string* s = value.string()) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
  Value value = objectForKey(key);
  if (auto d = value.doubleValue()) return *d;
  if (const std::string* s = value.string()) return std::strtod(s->c_str(), nullptr);
  return 0;
}

void UserDefaults::setObject(const Value& value, const std::string& key) {
  // Checked before the suite is touched, so a refused value leaves the store unchanged.
  if (!isPropertyList(value)) {
    throw Exception(kInvalidArgumentException,
                    "Attempt to insert non-property list object " + value.description() + " for key " + key);
  }
  suite_->set(key, value);
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  platform::MutexLock lock(registration_->mutex);
  for (const auto& [key, value] : defaults) registration_->values[key] = value;
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  Dictionary out;
  {
    platform::MutexLock lock(registration_->mutex);
    out = registration_->values;
  }
  // Set values overwrite registered ones. Each half is copied under its own lock, so a change made
  // in between can show in the result.
  for (auto& [key, value] : suite_->all()) out[key] = value;
  return out;
}

bool UserDefaults::synchronize(Error* error) { return suite_->synchronize(error); }

}  // namespace platform
