#pragma once

// platform::FileManager: the application's directories and the file
// operations the library needs.
//
// Every directory lives under one application home that the host may set
// (setHomeDirectory); by default it is $XDG_DATA_HOME (or ~/.local/share)
// /qvtcore/<main bundle identifier or executable name>. Under it:
//   Library/Caches, Library/Application Support, Library/Preferences (the
//   user defaults' files), Documents, and tmp: the private temporary
//   directory (mode 0700, owned by this user) for everything the library
//   writes temporarily. Nothing is ever written to a shared, world-writable
//   temporary directory.
//
// Files are replaced atomically: the new contents go to a temporary file in
// the same directory, are flushed to the disk, and are renamed over the old
// file, so a reader sees the old or the new contents, never a part.
//
//   platform::Error error;
//   auto caches = platform::FileManager::defaultManager()->directoryPath(
//       platform::SearchPathDirectory::Caches, /*create=*/true, &error);
//   platform::writeFileAtomically(*caches + "/state", bytes, 0600, &error);
//
// Exclusion from backup and file protection have no equivalent on Linux:
// they are recorded on the file (an extended attribute, or a note kept by the
// process where the file system has none) and read back, and otherwise do
// nothing.
//
// Errors are in kCocoaErrorDomain with the file codes below, the POSIX
// error under them as the underlying error ("NSPOSIXErrorDomain", errno).
//
// Threading: every function may be called from any thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/class_info.h"
#include "platform/error.h"
#include "platform/object.h"
#include "platform/property_list.h"
#include "platform/ref.h"
#include "platform/value.h"

namespace platform {

inline constexpr std::int64_t kFileNoSuchFileError = 4;
inline constexpr std::int64_t kFileReadUnknownError = 256;
inline constexpr std::int64_t kFileWriteUnknownError = 512;
inline constexpr std::int64_t kFileWriteNoPermissionError = 513;
inline constexpr std::int64_t kFileWriteFileExistsError = 516;
inline constexpr std::int64_t kFileWriteOutOfSpaceError = 640;

// Attribute keys of attributesOfItemAtPath / setAttributes.
inline constexpr const char* kFileSize = "NSFileSize";
inline constexpr const char* kFileType = "NSFileType";
inline constexpr const char* kFileTypeRegular = "NSFileTypeRegular";
inline constexpr const char* kFileTypeDirectory = "NSFileTypeDirectory";
inline constexpr const char* kFileTypeSymbolicLink = "NSFileTypeSymbolicLink";
inline constexpr const char* kFileTypeUnknown = "NSFileTypeUnknown";
inline constexpr const char* kFileModificationDate = "NSFileModificationDate";
inline constexpr const char* kFilePosixPermissions = "NSFilePosixPermissions";
inline constexpr const char* kFileProtectionKey = "NSFileProtectionKey";
inline constexpr const char* kFileSystemSize = "NSFileSystemSize";
inline constexpr const char* kFileSystemFreeSize = "NSFileSystemFreeSize";

// File protection classes (recorded only).
inline constexpr const char* kFileProtectionNone = "NSFileProtectionNone";
inline constexpr const char* kFileProtectionComplete = "NSFileProtectionComplete";
inline constexpr const char* kFileProtectionCompleteUntilFirstUserAuthentication =
    "NSFileProtectionCompleteUntilFirstUserAuthentication";

enum class SearchPathDirectory { Caches, ApplicationSupport, Documents, Library, Preferences, Temporary };

class FileManager : public Object {
  PLATFORM_OBJECT(FileManager, Object)

 public:
  static Ref<FileManager> defaultManager();

  // The application home; nullopt restores the default.
  static void setHomeDirectory(std::optional<std::string> path);
  static std::string homeDirectory();

  // The directory of the kind, created (with its parents) when `create` is
  // set; nullopt when it cannot be created. The temporary directory is
  // always created, and refused when it is not a directory of this user's
  // that only this user may enter.
  std::optional<std::string> directoryPath(SearchPathDirectory kind, bool create, Error* error = nullptr) const;
  std::optional<std::string> temporaryDirectory(Error* error = nullptr) const {
    return directoryPath(SearchPathDirectory::Temporary, true, error);
  }

  bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr) const;
  // Creates the directory (and its parents when asked, each mode 0755 less
  // the umask, or `mode`). True only when a directory exists there
  // afterwards; an existing directory is success.
  bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error = nullptr,
                             mode_t mode = 0755) const;
  // Removes a file, or a directory with everything in it (symbolic links are
  // removed, never followed).
  bool removeItemAtPath(const std::string& path, Error* error = nullptr) const;
  // The names directly inside the directory (hidden ones included, "." and
  // ".." not), sorted; nullopt when it cannot be listed.
  std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                    Error* error = nullptr) const;
  // Renames `from` over `to` (atomic when both are on one file system).
  bool moveItemAtPath(const std::string& from, const std::string& to, Error* error = nullptr) const;

  std::optional<Bytes> contentsAtPath(const std::string& path, Error* error = nullptr) const;

  // Size, type, modification date, permissions and the recorded protection;
  // nullopt when the item cannot be read (symbolic links are not followed).
  std::optional<Dictionary> attributesOfItemAtPath(const std::string& path, Error* error = nullptr) const;
  // Applies kFileModificationDate, kFilePosixPermissions and
  // kFileProtectionKey; other keys are ignored.
  bool setAttributes(const Dictionary& attributes, const std::string& path, Error* error = nullptr) const;
  // Size and free size (available to this user) of the file system holding
  // the path.
  std::optional<Dictionary> attributesOfFileSystemForPath(const std::string& path, Error* error = nullptr) const;

  // The shared container directory of an application group, as the host
  // declared it (created when missing); nullopt for a group the host did not
  // declare, as for an application that may not use that group.
  static void setContainerPathForApplicationGroup(const std::string& group, std::optional<std::string> path);
  std::optional<std::string> containerPathForApplicationGroup(const std::string& group) const;

  // Recorded attributes (see above). The item must exist.
  bool setExcludedFromBackup(const std::string& path, bool excluded, Error* error = nullptr) const;
  bool isExcludedFromBackup(const std::string& path) const;
  bool setFileProtection(const std::string& path, const std::string& protection, Error* error = nullptr) const;
  std::optional<std::string> fileProtection(const std::string& path) const;
};

// Replaces the file at `path` with `contents` atomically (temporary file in
// the same directory, fsync, rename, fsync of the directory); the file gets
// `mode`. On failure the old file is untouched and no temporary file stays.
bool writeFileAtomically(const std::string& path, const Bytes& contents, mode_t mode, Error* error = nullptr);

// An error of kCocoaErrorDomain for the errno of a failed call on `path`.
Error fileErrorFromErrno(int errnoValue, const std::string& path, bool writing);

namespace detail {
// A hook the tests use to make the next atomic writes fail after part of the
// data is written (as a full disk would); nullptr removes it. The hook gets
// the final path and answers the errno to fail with, or 0 to go on.
using AtomicWriteFaultHook = std::function<int(const std::string& path)>;
void setAtomicWriteFaultHook(AtomicWriteFaultHook hook);
}  // namespace detail

}  // namespace platform
