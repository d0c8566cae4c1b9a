#pragma once

// platform::UserDefaults: persistent string-keyed stores of property-list
// values, one per suite.
//
// The standard defaults belong to the application; a suite by name (an
// application group's, for example) is shared by every object opened with
// that name, in this process and in any other using the same directory. Each
// suite is one file, <directory>/<suite>.qvtdefaults, in the property-list
// form of platform/property_list.h, mode 0600 (the suites hold cookies and
// tokens), replaced atomically on every change: a reader or a crash never
// sees half a file. The directory is the application home's
// Library/Preferences unless set with setStorageDirectory.
//
// A change is written at once, under a lock on the suite's file that other
// processes honour too: the file is read again first when someone else
// changed it, so two writers never lose each other's keys. When a write
// fails, the change stays in memory and is written by the next change or
// synchronize(), which reports the failure. synchronize() also picks up
// what other processes wrote.
//
// Values set here are looked up first; the registration domain
// (registerDefaults, never persisted) answers for keys nobody set.
//
//   auto defaults = platform::UserDefaults::initWithSuiteName("group.example");
//   defaults->setObject("abc", "token");
//   defaults->stringForKey("token");   // "abc"
//
// In-memory defaults (inMemoryUserDefaults, or every suite opened after
// setStorageDirectory(..., /*persistent=*/false)) never touch the disk.
//
// Threading: every function may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/class_info.h"
#include "platform/error.h"
#include "platform/object.h"
#include "platform/ref.h"
#include "platform/value.h"

namespace platform {

namespace detail {
class DefaultsSuite;
struct DefaultsRegistration;
}  // namespace detail

class UserDefaults : public Object {
  PLATFORM_OBJECT(UserDefaults, Object)

 public:
  ~UserDefaults() override;

  // The application's own defaults (one shared object).
  static Ref<UserDefaults> standardUserDefaults();
  // Drops the shared standard object (the next call opens the suite again).
  static void resetStandardUserDefaults();

  // Defaults of a named suite. No name, or the standard suite's name, opens
  // the standard suite. Names that cannot be a plain file name (empty after
  // trimming, containing "/" or NUL, starting with ".") give nullptr.
  static Ref<UserDefaults> initWithSuiteName(const std::optional<std::string>& suiteName);
  // A private store that lives only as long as the object.
  static Ref<UserDefaults> inMemoryUserDefaults();

  // Where suites opened from now on keep their files. nullopt returns to the
  // default directory. With `persistent` false, suites opened from now on
  // live in memory only (shared by name, gone with the process), which is
  // what tests that do not look at files want.
  static void setStorageDirectory(std::optional<std::string> directory, bool persistent = true);
  static std::string storageDirectory();
  // The file of a suite ("" for the standard suite) under the current
  // directory.
  static std::string pathForSuite(const std::string& suiteName);

  // The name of the standard suite: the main bundle's identifier, else
  // "standard".
  static std::string standardSuiteName();

  const std::string& suiteName() const;

  // The value set for the key, else the registered one, else null.
  Value objectForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<Bytes> dataForKey(const std::string& key) const;
  std::optional<Array> arrayForKey(const std::string& key) const;
  std::optional<Dictionary> dictionaryForKey(const std::string& key) const;
  // Numbers (and the strings "YES"/"true"/a number, as the platform reads
  // them) convert; anything else reads as false / 0.
  bool boolForKey(const std::string& key) const;
  std::int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;

  // Stores a property-list value; a null value removes the key. A value
  // holding an object throws platform::Exception (kInvalidArgumentException).
  void setObject(const Value& value, const std::string& key);
  void setBool(bool value, const std::string& key) { setObject(Value(value), key); }
  void setInteger(std::int64_t value, const std::string& key) { setObject(Value(value), key); }
  void setDouble(double value, const std::string& key) { setObject(Value(value), key); }
  void removeObjectForKey(const std::string& key) { setObject(Value(), key); }

  // Values used when nobody set the key; kept in memory only. Values already
  // registered for other keys stay.
  void registerDefaults(const Dictionary& defaults);

  // Everything set, over the registration domain.
  Dictionary dictionaryRepresentation() const;

  // Writes pending changes and reads what other processes wrote. False (and
  // the error) when the file cannot be written.
  bool synchronize(Error* error = nullptr);

 private:
  UserDefaults(std::shared_ptr<detail::DefaultsSuite> suite, std::shared_ptr<detail::DefaultsRegistration> registration);

  std::shared_ptr<detail::DefaultsSuite> suite_;
  std::shared_ptr<detail::DefaultsRegistration> registration_;
};

}  // namespace platform
